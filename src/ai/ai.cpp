/*
 * Sends prompts to a chat-completions HTTP API and turns the answers into card suggestions, search
 * plans and vacancy assessments. Settings come from a JSON file in the data directory, combined
 * with environment values, and are read again for each request. A message builder writes the
 * prompt, ai_request sends it, ai_parse_reply unpacks the API envelope, and strip_json_fence then
 * finds the JSON inside the model's own text. Each prompt names the members that its matching
 * reader looks up, so the two must change together. Features that need the user's card read it
 * from the database before the network call starts.
 */
#include "ai/ai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "net/http.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::ai {
namespace {


// ai_request appends a path that begins with a slash, so "a/v1//" must become "a/v1" to avoid a
// doubled one. Text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Decodes UTF-8 leniently (invalid bytes become U+FFFD) and keeps the first `n` characters.
std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t i = 0, chars = 0;
  // The bounds test makes a sequence cut off at the end of the input count as invalid instead of
  // being read past.
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size() && chars < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF keep length 0: none of them can start a valid character.
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool good = len > 0;
    for (std::size_t k = 1; good && k < len; ++k) good = cont(i + k);
    // Refuses overlong forms after 0xE0 and the surrogate range U+D800 to U+DFFF after 0xED.
    if (good && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      good = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    // Refuses overlong forms after 0xF0 and anything above U+10FFFF after 0xF4.
    if (good && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      good = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a valid character right after a broken sequence survives.
      // Bytes E2 82 41 give two replacement characters and then "A". Each replacement counts
      // towards the limit.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
    ++chars;
  }
  return out;
}

// A missing or odd "usage" block must not spoil a good answer, so a wrong type, a fraction or a
// negative count all read as 0.
uint64_t token_count(const Json& reply, const char* name) {
  if (!reply.is_object()) return 0;
  auto u = reply.find("usage");
  if (u == reply.end() || !u->is_object()) return 0;
  auto v = u->find(name);
  if (v == u->end()) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // The unsigned case is handled above because is_number_integer is true for unsigned values too,
  // and a large one would not fit int64_t.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}

ParseLimits lenient_limits() {
  ParseLimits l;
  l.max_bytes = kMaxReplyBytes;
  l.refuse_duplicates = false;  // the last of repeated members wins, as for any JSON value
  return l;
}

// Anything but an array gives an empty list. Non-string and blank items are dropped, the rest
// trimmed and kept in order: ["Go ", "", 5] gives ["Go"].
std::vector<std::string> string_items(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    std::string t = trimmed(item.get<std::string>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A missing member and one of another type both read as empty; the text is not trimmed.
std::string string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The value is copied because the pointer from getenv may stop being valid once the environment
// changes. A variable set to nothing gives an empty string, not nullopt, so callers check for
// blanks themselves.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

OJson to_json(const AiReply& r) {
  OJson o = OJson::object();
  o["content"] = r.content;
  o["model"] = r.model;
  o["promptTokens"] = r.promptTokens;
  o["completionTokens"] = r.completionTokens;
  o["totalTokens"] = r.totalTokens;
  o["elapsedMs"] = r.elapsedMs;
  return o;
}

OJson to_json(const AiProfileSuggestion& s) {
  OJson o = OJson::object();
  o["headline"] = s.headline;
  o["about"] = s.about;
  o["roles"] = s.roles;
  o["skills"] = s.skills;
  o["salary"] = s.salary;
  o["location"] = s.location;
  o["tips"] = s.tips;
  o["raw"] = s.raw;
  o["model"] = s.model;
  o["totalTokens"] = s.totalTokens;
  o["elapsedMs"] = s.elapsedMs;
  return o;
}

AiConfig ai_config_default() { return AiConfig{}; }

// A member that is absent keeps its default and unknown ones are ignored, but a known member that
// is not a string rejects the whole text. The caller thus never gets a half-read config.
std::optional<AiConfig> ai_config_parse(std::string_view text) {
  auto v = parse_json(text, ParseLimits{.max_bytes = kAiConfigMaxBytes});
  if (!v || !v->is_object()) return std::nullopt;
  AiConfig cfg;
  struct Member {
    const char* name;
    std::string AiConfig::*field;
  };
  // Pairs each JSON name with a pointer to its field. A new setting needs a row here and a line in
  // ai_config_save.
  static constexpr Member kMembers[] = {{"apiKey", &AiConfig::apiKey},
                                        {"model", &AiConfig::model},
                                        {"baseUrl", &AiConfig::baseUrl},
                                        {"proxy", &AiConfig::proxy}};
  for (const auto& m : kMembers) {
    auto it = v->find(m.name);
    if (it == v->end()) continue;
    if (!it->is_string()) return std::nullopt;
    cfg.*(m.field) = it->get<std::string>();
  }
  return cfg;
}

// Gives no error: a file that can't be read, is over the size limit or does not parse counts as
// the default config.
AiConfig ai_config_read(const std::filesystem::path& data_dir) {
  auto text = read_data_file(data_dir / kConfigFile, kAiConfigMaxBytes);
  if (!text) return ai_config_default();
  return ai_config_parse(*text).value_or(ai_config_default());
}

Status ai_config_save(const std::filesystem::path& data_dir, const AiConfig& cfg) {
  OJson o = OJson::object();
  o["apiKey"] = cfg.apiKey;
  o["model"] = cfg.model;
  o["baseUrl"] = cfg.baseUrl;
  o["proxy"] = cfg.proxy;
  // Mode 0600 limits the file to its owner, since the API key is stored in it as plain text.
  return write_file_atomic(data_dir / kConfigFile, dump_pretty(o), 0600);
}

// The two overrides work in opposite directions: the environment key is used only when the file
// has none, while a non-blank environment model replaces the one in the file.
AiConfig ai_config_effective(const AiConfig& file, const EnvLookup& env) {
  AiConfig cfg = file;
  if (trim_ws(cfg.apiKey).empty()) {
    if (auto k = env("OPENROUTER_API_KEY")) cfg.apiKey = trimmed(*k);
  }
  if (auto m = env("ZOZERADI_VA_ZOZAZ")) {
    std::string t = trimmed(*m);
    if (!t.empty()) cfg.model = t;
  }
  return cfg;
}

AiConfig load_ai_config(const std::filesystem::path& data_dir, const EnvLookup& env) {
  return ai_config_effective(ai_config_read(data_dir), env);
}

// The configured proxy wins and is returned whatever its scheme. Environment values count only
// with the plain http scheme; others are passed over and the next name is tried. An empty result
// means no proxy.
std::string ai_effective_proxy(const AiConfig& cfg, const EnvLookup& env) {
  std::string p = trimmed(cfg.proxy);
  if (!p.empty()) return p;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto v = env(name);
    if (!v) continue;
    std::string t = trimmed(*v);
    if (t.size() > 6 && t.starts_with("http://")) return t;
  }
  return {};
}

AiSettings ai_effective_settings(const AiConfig& file, const EnvLookup& env) {
  const AiConfig cfg = ai_config_effective(file, env);
  AiSettings s;
  // Trimming here makes a key or model of blanks empty, which is what the checks at the start of
  // ai_request test for.
  s.key = trimmed(cfg.apiKey);
  s.model = trimmed(cfg.model);
  s.base = strip_trailing_slashes(cfg.baseUrl);
  std::string p = ai_effective_proxy(cfg, env);
  // Left unset when there is no proxy, because ai_request tests whether the optional holds a
  // value, not whether the text is empty.
  if (!p.empty()) s.proxy = strip_trailing_slashes(p);
  return s;
}

OJson to_json(const AiConfigView& v) {
  OJson o = OJson::object();
  o["hasKey"] = v.hasKey;
  o["keyHint"] = v.keyHint;
  o["model"] = v.model;
  o["baseUrl"] = v.baseUrl;
  o["proxy"] = v.proxy;
  return o;
}

// Carries whether a key is set and a short hint of its end, not the key itself.
AiConfigView ai_config_view(const AiConfig& effective, const EnvLookup& env) {
  AiConfigView v;
  const std::string& key = effective.apiKey;
  v.hasKey = !key.empty();
  // With nine characters as the minimum, at least five stay hidden; a shorter key gets no hint at
  // all.
  if (utf8_length(key) >= 9) {
    // The last four characters, whole.
    std::size_t start = key.size(), chars = 0;
    // Walks back byte by byte and counts only bytes that begin a character, so the cut can't fall
    // inside one. For "abcdefgh1234" start moves from 12 to 8 and the hint ends in "1234".
    while (start > 0 && chars < 4) {
      --start;
      if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++chars;
    }
    v.keyHint = "\u2026" + key.substr(start);
  }
  v.model = effective.model;
  v.baseUrl = effective.baseUrl;
  v.proxy = ai_effective_proxy(effective, env);
  return v;
}

// An absent field is left alone. All checks come before the first change to cfg, so one refused
// field means that nothing is written.
Result<AiConfigView> ai_config_update(const std::filesystem::path& data_dir, const AiConfigUpdate& u,
                                      const EnvLookup& env) {
  AiConfig cfg = load_ai_config(data_dir, env);
  // A blank value is treated as not given, so the key, model and base URL can be replaced here but
  // not emptied.
  auto set_if_given = [](std::string& member, const std::optional<std::string>& value) {
    if (!value) return;
    std::string t = trimmed(*value);
    if (!t.empty()) member = std::move(t);
  };
  // A key or a URL shown hidden is never taken as one: a URL shown so keeps the current one.
  if (u.apiKey) TW_CHECK(hidden_secret_check("ключ API", *u.apiKey));
  std::optional<std::string> base_url, proxy;
  if (u.baseUrl) {
    auto url = url_given_back(*u.baseUrl, {cfg.baseUrl});
    if (!url) return errf("адрес API: {}", url.error());
    base_url = std::move(*url);
  }
  if (u.proxy) {
    auto url = url_given_back(*u.proxy, {cfg.proxy});
    if (!url) return errf("прокси: {}", url.error());
    proxy = std::move(*url);
  }
  set_if_given(cfg.apiKey, u.apiKey);
  set_if_given(cfg.model, u.model);
  set_if_given(cfg.baseUrl, base_url);
  // Assigned even when blank, unlike the other three: that is how the configured proxy is cleared.
  // ai_effective_proxy then falls back to the environment.
  if (proxy) cfg.proxy = trimmed(*proxy);
  // The status is held until the key has been overwritten, so that a failed save does not return
  // ahead of that step.
  Status saved = ai_config_save(data_dir, cfg);
  std::fill(cfg.apiKey.begin(), cfg.apiKey.end(), '\0');
  TW_CHECK(saved);
  // Loaded again from disk, so the view shows what the next request will use, environment values
  // included.
  return ai_config_view(load_ai_config(data_dir, env), env);
}

// Keeps the messages in the given order. max_tokens caps the answer, so a long one can arrive cut
// off, and cut JSON is then refused by strip_json_fence.
std::string ai_request_body(const std::string& model, const std::vector<AiMessage>& messages) {
  Json body = Json::object();
  body["model"] = model;
  body["temperature"] = 0.4;
  body["max_tokens"] = 1500;
  Json msgs = Json::array();
  for (const auto& m : messages) msgs.push_back(Json{{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(msgs);
  return dump_compact(body);
}

std::string ai_status_error(long status, std::string_view body) {
  std::string detail;
  // Separates an empty error message from a missing one: only when no message string is present
  // does the raw body take its place.
  bool found = false;
  if (auto v = parse_json(body, lenient_limits()); v && v->is_object()) {
    auto e = v->find("error");
    if (e != v->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) {
        detail = m->get<std::string>();
        found = true;
      }
    }
  }
  // Covers bodies that are not JSON, such as a proxy's HTML page, and an "error" that is not an
  // object. The cut keeps the message short and valid UTF-8.
  if (!found) detail = utf8_prefix(body, 200);
  switch (status) {
    case 401: return fmt::format("неверный API-ключ (401): {}", detail);
    case 402: return fmt::format("недостаточно средств на счёте OpenRouter (402): {}", detail);
    case 403: return fmt::format("доступ запрещён (403): {}", detail);
    case 404: return fmt::format("модель или endpoint не найдены (404): {}", detail);
    case 429: return fmt::format("слишком много запросов (429): {}", detail);
    default: break;
  }
  // Codes without a case of their own arrive here: 503 is reported as a provider error, 400 by the
  // general line below.
  if (status >= 500 && status <= 599) return fmt::format("ошибка провайдера ({}): {}", status, detail);
  return fmt::format("ошибка API ({}): {}", status, detail);
}

// Reads only the first choice. Each level is checked for its type before the next lookup, so an
// unexpected shape ends as the "empty answer" error with an excerpt of the reply.
Result<AiReply> ai_parse_reply(std::string_view body, const std::string& model, int64_t elapsed_ms) {
  auto v = parse_json(body, lenient_limits());
  if (!v) return errf("ответ API: {}", v.error());
  const Json& reply = *v;
  std::string content;
  if (reply.is_object()) {
    auto ch = reply.find("choices");
    if (ch != reply.end() && ch->is_array() && !ch->empty()) {
      const Json& first = (*ch)[0];
      if (first.is_object()) {
        auto msg = first.find("message");
        if (msg != first.end() && msg->is_object()) {
          auto c = msg->find("content");
          if (c != msg->end() && c->is_string()) content = c->get<std::string>();
        }
      }
    }
  }
  // Null or non-text content also ends here. Content made of blanks passes, since nothing is
  // trimmed.
  if (content.empty()) return errf("пустой ответ модели: {}", utf8_prefix(dump_compact(reply), 200));
  AiReply r;
  r.content = std::move(content);
  auto m = reply.is_object() ? reply.find("model") : reply.end();
  // The API may name a different model from the one asked for; the requested name is used only
  // when the reply has none.
  r.model = (reply.is_object() && m != reply.end() && m->is_string()) ? m->get<std::string>() : model;
  r.promptTokens = token_count(reply, "prompt_tokens");
  r.completionTokens = token_count(reply, "completion_tokens");
  r.totalTokens = token_count(reply, "total_tokens");
  r.elapsedMs = elapsed_ms;
  return r;
}

// Fails before any network use when the key or model is missing. The given messages go out as they
// are, and the answer's text is returned without looking inside it.
Result<AiReply> ai_request(const std::filesystem::path& data_dir, const std::vector<AiMessage>& messages,
                           const AiRequestOptions& opts) {
  AiSettings s = ai_effective_settings(ai_config_read(data_dir), opts.env);
  if (s.key.empty()) return err(kErrNoKey);
  if (s.model.empty()) return err(kErrNoModel);

  net::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/chat/completions", s.base);
  req.body = ai_request_body(s.model, messages);
  req.timeout = opts.timeout;
  // Connecting may take up to 30 seconds but no longer than the whole request: a 10 second timeout
  // also gives 10 seconds to connect.
  req.connect_timeout = std::min(opts.timeout, std::chrono::milliseconds(30000));
  req.max_body = kMaxReplyBytes;
  // Lets an oversized body come back cut and marked, so that an error status can still be
  // reported; a cut success is refused below.
  req.truncate_body = true;
  // The steady clock is not moved by changes to the system time, so the elapsed time can't come
  // out negative.
  auto start = std::chrono::steady_clock::now();
  if (s.proxy) {
    // The proxy URL may hold a user name and password, so the error text shows it only after
    // hide_url_userinfo.
    if (auto st = net::check_proxy_url(*s.proxy); !st) return errf("прокси {}: {}", hide_url_userinfo(*s.proxy), st.error());
    req.proxy = s.proxy;
  }
  req.headers = {{"Authorization", "Bearer " + s.key},
                 {"Content-Type", "application/json"},
                 {"HTTP-Referer", kAppReferer},
                 {"X-Title", kAppTitle}};
  auto resp = net::http_request(req);
  // The key is in the request headers: clear it before anything else can copy them.
  for (auto& h : req.headers) std::fill(h.second.begin(), h.second.end(), '\0');
  std::fill(s.key.begin(), s.key.end(), '\0');
  if (!resp) return errf("сеть: {}", resp.error());
  // Tested before truncation, so a very large error page still gives the message for its status.
  if (resp->status >= 400) return err(ai_status_error(resp->status, resp->body));
  if (resp->truncated) return errf("ответ API: ответ больше {} байт", kMaxReplyBytes);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ai_parse_reply(resp->body, s.model, elapsed.count());
}

// Models often wrap JSON in code fences or prose. The first try parses the text without its
// fences, the second the span between the outermost braces. Any JSON value can result, so callers
// must check for an object themselves.
std::optional<Json> strip_json_fence(std::string_view text) {
  std::string_view t = trim_ws(text);
  while (t.starts_with("```json")) t.remove_prefix(7);
  while (t.starts_with("```")) t.remove_prefix(3);
  while (t.ends_with("```")) t.remove_suffix(3);
  t = trim_ws(t);
  if (auto v = parse_json(t, lenient_limits())) return std::move(*v);
  // Searches the original text, not the stripped view. 'Here: {"q":"go"} done' yields the object,
  // while two separate objects with words between them form one invalid span and give nullopt.
  auto a = text.find('{');
  auto b = text.rfind('}');
  if (a == std::string_view::npos || b == std::string_view::npos || b < a) return std::nullopt;
  if (auto v = parse_json(text.substr(a, b - a + 1), lenient_limits())) return std::move(*v);
  return std::nullopt;
}

// Doubled braces are fmt escapes for single ones; a lone brace added to this template would break
// the format string. ai_plan_from_answer reads the four members named here.
std::vector<AiMessage> ai_search_messages(const std::string& request) {
  std::string user = fmt::format(
      "Запрос работодателя: «{}»\n"
      "\n"
      "Верни JSON строго такого вида:\n"
      "{{\"q\":\"…\",\"remote\":true|false,\"location\":\"…\",\"explain\":\"…\"}}\n"
      "q — 2–5 ключевых слов, которые реально встречаются в карточках: названия технологий, систем, роль. \n"
      "         Не добавляй общие слова («инженер», «опыт», «работа»), если без них можно обойтись: строгий поиск "
      "ищет все слова сразу. remote — требовать ли удалёнку; location — город/регион или пустая строка; explain — "
      "одна фраза, как понят запрос.",
      request);
  return {{"system", "Ты помощник рекрутера. Отвечай ТОЛЬКО валидным JSON без пояснений."}, {"user", std::move(user)}};
}

// Never reports an error: when the answer holds no JSON object, the plan is the user's own request
// as the query with no remote filter.
AiSearchPlan ai_plan_from_answer(std::string_view content, const std::string& request) {
  AiSearchPlan p;
  p.q = request;
  auto v = strip_json_fence(content);
  if (!v || !v->is_object()) return p;
  auto q = v->find("q");
  if (q != v->end() && q->is_string()) p.q = q->get<std::string>();
  auto r = v->find("remote");
  // Only a JSON true counts; the string "true" or a number reads as false.
  p.remote = r != v->end() && r->is_boolean() && r->get<bool>();
  p.location = string_member(*v, "location");
  p.explain = string_member(*v, "explain");
  return p;
}

// The lengths and counts asked for here are requests to the model; ai_suggestion_from_reply
// doesn't enforce them, so longer texts and lists can come back.
std::vector<AiMessage> ai_improve_messages(const std::string& card_json) {
  std::string user = fmt::format(
      "Вот публичная карточка соискателя (JSON):\n"
      "{}\n"
      "\n"
      "Верни JSON строго такого вида:\n"
      "{{\"headline\":\"…\",\"about\":\"…\",\"roles\":[\"…\"],\"skills\":[\"…\"],\"salary\":\"…\",\"location\":\"…\","
      "\"tips\":[\"…\"]}}\n"
      "Требования: headline — конкретно и по делу (до 120 символов); about — 1–2 предложения о специализации (до 300 "
      "символов); roles — 3–6 ключевых ролей; skills — 8–15 технологий/навыков (по одному слову или короткой фразе); "
      "salary — вилка, если её нет — предложи ориентир по рынку РФ; location — оставь как было, если пусто — не "
      "выдумывай; tips — 2–4 коротких совета, что улучшить в карточке. Без воды и без выдуманных фактов.",
      card_json);
  return {{"system", "Ты редактор профилей соискателей на рынке РФ. Отвечай ТОЛЬКО валидным JSON без пояснений."},
          {"user", std::move(user)}};
}

// Only an answer without JSON is an error. An array or a number gives a suggestion with empty
// fields, and the full answer is still available in raw.
Result<AiProfileSuggestion> ai_suggestion_from_reply(const AiReply& reply) {
  auto v = strip_json_fence(reply.content);
  if (!v) return errf("модель вернула не JSON: {}", utf8_prefix(reply.content, 200));
  AiProfileSuggestion s;
  if (v->is_object()) {
    s.headline = string_member(*v, "headline");
    s.about = string_member(*v, "about");
    s.salary = string_member(*v, "salary");
    s.location = string_member(*v, "location");
    s.roles = string_items(*v, "roles");
    s.skills = string_items(*v, "skills");
    s.tips = string_items(*v, "tips");
  }
  s.raw = reply.content;
  s.model = reply.model;
  s.totalTokens = reply.totalTokens;
  s.elapsedMs = reply.elapsedMs;
  return s;
}

// These six columns are all of the card that goes to the AI service, so adding one here sends it
// out too. Roles and skills are passed as the stored text, not as arrays.
Result<std::string> ai_card_json(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT headline, roles, skills, location, remote, salary FROM profile WHERE id = 1"));
  TW_TRY(bool row, st.step());
  if (!row) return err(kErrNoCard);
  Json card = Json::object();
  card["headline"] = st.text(0);
  card["roles"] = st.text(1);
  card["skills"] = st.text(2);
  card["location"] = st.text(3);
  card["remote"] = st.i64(4) != 0;
  card["salary"] = st.text(5);
  return dump_compact(card);
}

Result<AiProfileSuggestion> ai_improve_card(DbAccess& dba, const std::filesystem::path& data_dir,
                                            const AiRequestOptions& opts) {
  std::string card;
  // The callback only copies the card out. It has returned before ai_request starts, so a slow
  // answer does not keep the database access open.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(card, ai_card_json(db));
    return {};
  }));
  TW_TRY(AiReply reply, ai_request(data_dir, ai_improve_messages(card), opts));
  return ai_suggestion_from_reply(reply);
}

// For callers that already hold a Db: wraps it in DirectDb and runs the overload above, which
// keeps the logic in one place.
Result<AiProfileSuggestion> ai_improve_card(Db& db, const std::filesystem::path& data_dir,
                                            const AiRequestOptions& opts) {
  DirectDb direct(db);
  return ai_improve_card(direct, data_dir, opts);
}

// The time is a parameter because a model doesn't know the current date; it also makes the result
// depend on the arguments alone.
std::vector<AiMessage> ai_chat_messages(const std::string& prompt, const std::string& now_rfc3339) {
  return {{"system", fmt::format("Ты помощник в приложении tarnwick Node (поиск работы). Сегодня {}. Отвечай "
                                 "по-русски, кратко и по делу.",
                                 now_rfc3339)},
          {"user", prompt}};
}

// The answer is plain text for the user, so no JSON is looked for in it. A blank prompt is refused
// before the settings are read.
Result<AiReply> ai_chat(const std::filesystem::path& data_dir, const std::string& prompt,
                        const AiRequestOptions& opts) {
  if (trim_ws(prompt).empty()) return err(kErrEmptyPrompt);
  return ai_request(data_dir, ai_chat_messages(prompt, rfc3339_now()), opts);
}

OJson to_json(const AiJobResult& r) {
  OJson o = OJson::object();
  o["matchPercent"] = r.matchPercent;
  o["summary"] = r.summary;
  o["mustHave"] = r.mustHave;
  o["gaps"] = r.gaps;
  o["coverLetter"] = r.coverLetter;
  o["raw"] = r.raw;
  o["model"] = r.model;
  o["totalTokens"] = r.totalTokens;
  o["elapsedMs"] = r.elapsedMs;
  return o;
}

// The model is asked for snake_case names, which ai_job_from_reply reads; the camelCase names in
// to_json belong to the output only.
std::vector<AiMessage> ai_job_messages(const std::string& card_json, const std::string& vacancy) {
  std::string user = fmt::format(
      "Моя карточка (JSON):\n"
      "{}\n"
      "\n"
      "Текст вакансии:\n"
      "{}\n"
      "\n"
      "Верни JSON строго такого вида:\n"
      "{{\"match_percent\":0-100,\"summary\":\"…\",\"must_have\":[\"…\"],\"gaps\":[\"…\"],\"cover_letter\":\"…\"}}\n"
      "match_percent — честная оценка соответствия; must_have — требования вакансии, которым я соответствую; gaps "
      "— чего не хватает; cover_letter — короткое сопроводительное письмо (до 800 символов) от первого лица, без "
      "выдуманных фактов обо мне.",
      card_json, vacancy);
  return {{"system", "Ты карьерный консультант. Отвечай ТОЛЬКО валидным JSON без пояснений."}, {"user", std::move(user)}};
}

Result<AiJobResult> ai_job_from_reply(const AiReply& reply) {
  auto v = strip_json_fence(reply.content);
  if (!v) return errf("модель вернула не JSON: {}", utf8_prefix(reply.content, 200));
  AiJobResult r;
  if (v->is_object()) {
    auto pct = v->find("match_percent");
    // Only a whole number is taken: 87.5 or "87" leaves matchPercent at its initial value.
    if (pct != v->end() && pct->is_number_integer()) {
      if (pct->is_number_unsigned()) {
        uint64_t n = pct->get<uint64_t>();
        // 250 becomes 100, but a number too large for int64_t becomes 0.
        r.matchPercent = n <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(std::min<uint64_t>(n, 100)) : 0;
      } else {
        // Reached only by negative numbers from the parser, so the clamp makes them 0.
        r.matchPercent = std::clamp<int64_t>(pct->get<int64_t>(), 0, 100);
      }
    }
    r.summary = string_member(*v, "summary");
    r.coverLetter = string_member(*v, "cover_letter");
    // Unlike the card suggestion, empty items stay.
    for (const char* key : {"must_have", "gaps"}) {
      // The reference selects the target list, so both members go through the same loop.
      auto& out = std::string_view(key) == "must_have" ? r.mustHave : r.gaps;
      auto it = v->find(key);
      if (it == v->end() || !it->is_array()) continue;
      for (const auto& item : *it)
        if (item.is_string()) out.push_back(trimmed(item.get<std::string>()));
    }
  }
  r.raw = reply.content;
  r.model = reply.model;
  r.totalTokens = reply.totalTokens;
  r.elapsedMs = reply.elapsedMs;
  return r;
}

Result<AiJobResult> ai_analyze_job(DbAccess& dba, const std::filesystem::path& data_dir, const std::string& vacancy,
                                   const AiRequestOptions& opts) {
  // Counts characters, not bytes: twelve Cyrillic letters take 24 bytes and are still refused.
  // Checking first spares the database read and the request.
  if (utf8_length(trim_ws(vacancy)) < 20) return err(kErrShortVacancy);
  std::string card;
  // As in ai_improve_card, the card is copied out and the callback finished before the request
  // goes out. A missing card ends the call here.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(card, ai_card_json(db));
    return {};
  }));
  TW_TRY(AiReply reply, ai_request(data_dir, ai_job_messages(card, vacancy), opts));
  return ai_job_from_reply(reply);
}

Result<AiJobResult> ai_analyze_job(Db& db, const std::filesystem::path& data_dir, const std::string& vacancy,
                                   const AiRequestOptions& opts) {
  DirectDb direct(db);
  return ai_analyze_job(direct, data_dir, vacancy, opts);
}

}  // namespace tw::ai
