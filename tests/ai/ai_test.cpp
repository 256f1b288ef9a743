/*
 * Checks the AI client without any network: reading and saving its config file, merging it with
 * environment values, building the request body, and turning replies and error statuses into
 * results or messages. Requests in these tests stop at a missing key, model or card or at a
 * refused proxy, before a connection is made. The environment is passed in as a lookup function,
 * so the variables of the machine running the tests have no effect. Higher up, search plans and
 * card suggestions are built from reply text given here as literals, which may hold fences, prose
 * or broken JSON.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "ai/ai.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
using namespace tw::ai;

namespace {

// The lambda captures the map by value because it outlives this call. A missing variable gives
// nullopt while a blank one gives its blanks, so tests can tell the two apart.
EnvLookup env_of(std::map<std::string, std::string> m) {
  return [m](const char* name) -> std::optional<std::string> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

struct TempDir : twtest::TempDir {
  TempDir() : twtest::TempDir("tw-ai") {}
  // The temporary stream is closed at the end of the statement, so the text is on disk when write
  // returns.
  void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

}  // namespace

// A config is taken whole or not at all. One field of the wrong type, a null or a repeated key
// fails the parse, and reading the file then gives all defaults, not the fields that were good.
// Unknown keys are ignored.
TEST(AiConfig, ReadingRules) {
  struct Case {
    const char* text;
    bool parsed;
    const char* key;
    const char* model;
  } cases[] = {
      {R"({"apiKey":"k1","model":"m1","extra":5})", true, "k1", "m1"},
      {R"({"apiKey":"k1"})", true, "k1", kDefaultModel},
      {R"({"apiKey":7})", false, "", kDefaultModel},
      {R"({"apiKey":"a","apiKey":"b"})", false, "", kDefaultModel},
      {R"({"proxy":null})", false, "", kDefaultModel},
      {"[1,2]", false, "", kDefaultModel},
      {"{\"apiKey\":\"k", false, "", kDefaultModel},
      {"not json", false, "", kDefaultModel},
  };
  for (const auto& c : cases) {
    auto cfg = ai_config_parse(c.text);
    EXPECT_EQ(cfg.has_value(), c.parsed) << c.text;
    TempDir d;
    d.write("ai.json", c.text);
    AiConfig r = ai_config_read(d.path);
    EXPECT_EQ(r.apiKey, c.key) << c.text;
    EXPECT_EQ(r.model, c.model) << c.text;
    EXPECT_EQ(r.baseUrl, kDefaultBaseUrl) << c.text;
  }
  // An absent file gives the defaults as well, so a caller of ai_config_read cannot tell it from a
  // broken one.
  TempDir none;
  EXPECT_EQ(ai_config_read(none.path).model, kDefaultModel);
}

TEST(AiConfig, SaveIsOwnerOnlyPrettyAndInOrder) {
  TempDir d;
  AiConfig cfg;
  cfg.apiKey = "sk-1";
  cfg.proxy = "http://127.0.0.1:1";
  ASSERT_TRUE(ai_config_save(d.path, cfg));
  struct stat st {};
  ASSERT_EQ(::stat((d.path / "ai.json").c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits. The file
  // contains the API key, hence no access for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(d.path / "ai.json");
  ASSERT_TRUE(text);
  // Pins the key order, the two-space indent and the missing final newline. The default model and
  // address are spelled out, so changing a default breaks this line.
  EXPECT_EQ(*text, "{\n  \"apiKey\": \"sk-1\",\n  \"model\": \"openai/gpt-4o-mini\",\n  \"baseUrl\": "
                   "\"https://openrouter.ai/api/v1\",\n  \"proxy\": \"http://127.0.0.1:1\"\n}");
  EXPECT_EQ(ai_config_read(d.path).apiKey, "sk-1");
}

TEST(AiConfig, EffectiveSettingsFromEnvironment) {
  AiConfig cfg;
  cfg.baseUrl = "http://h/api/v1//";
  // Values are trimmed, and a variable of only blanks counts as unset. Every slash at the end of
  // the base address is cut, not just one.
  auto s = ai_effective_settings(cfg, env_of({{"OPENROUTER_API_KEY", "  envkey "}, {"ZOZERADI_VA_ZOZAZ", "   "}}));
  EXPECT_EQ(s.key, "envkey");
  EXPECT_EQ(s.model, kDefaultModel);  // blank override is ignored
  EXPECT_EQ(s.base, "http://h/api/v1");
  EXPECT_FALSE(s.proxy);

  cfg.apiKey = " filekey ";
  s = ai_effective_settings(cfg, env_of({{"OPENROUTER_API_KEY", "envkey"}, {"ZOZERADI_VA_ZOZAZ", " env/model "}}));
  // The two sources rank differently: for the key the config file beats the environment, while for
  // the model the environment beats the config.
  EXPECT_EQ(s.key, "filekey");
  EXPECT_EQ(s.model, "env/model");

  // Proxy variables: only http:// values, in this order.
  s = ai_effective_settings(cfg, env_of({{"HTTPS_PROXY", "socks5://1.2.3.4:1"},
                                         {"https_proxy", " http://p2:8/ "},
                                         {"HTTP_PROXY", "http://p3:8"},
                                         {"ALL_PROXY", "http://p4:8"}}));
  // HTTPS_PROXY comes first but holds a socks5 address and is passed over, so https_proxy is
  // taken, with its blanks and final slash removed.
  EXPECT_EQ(s.proxy.value_or(""), "http://p2:8");
  s = ai_effective_settings(cfg, env_of({{"ALL_PROXY", "http://p4:8"}, {"HTTPS_PROXY", "https://p5:8"}}));
  // ALL_PROXY has a usable http address here and still gives no proxy, since it is not among the
  // variables consulted.
  EXPECT_FALSE(s.proxy);
  // A proxy from the config file may have any scheme at this point and beats the environment;
  // whether the client can use it is decided only when a request is made.
  cfg.proxy = " socks5://file:1// ";
  s = ai_effective_settings(cfg, env_of({{"HTTPS_PROXY", "http://p2:8"}}));
  EXPECT_EQ(s.proxy.value_or(""), "socks5://file:1");
}

TEST(AiRequest, MissingKeyOrModelFailsBeforeAnyNetwork) {
  TempDir d;
  auto r = ai_request(d.path, {{"user", "hi"}}, {.env = env_of({})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNoKey);
  // A model present but blank is not replaced by the default, which stands in only when the field
  // is absent, so the request fails with the model error.
  d.write("ai.json", R"({"apiKey":"k","model":"  ","baseUrl":"http://127.0.0.1:1"})");
  r = ai_request(d.path, {{"user", "hi"}}, {.env = env_of({})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNoModel);
  // Both missing: the key is named first.
  d.write("ai.json", R"({"apiKey":" ","model":""})");
  r = ai_request(d.path, {{"user", "hi"}}, {.env = env_of({})});
  EXPECT_EQ(r.error(), kErrNoKey);
  // A proxy the client refuses.
  d.write("ai.json", R"({"apiKey":"k","baseUrl":"http://127.0.0.1:1","proxy":" ftp://x:1/ "})");
  r = ai_request(d.path, {{"user", "hi"}}, {.env = env_of({})});
  ASSERT_FALSE(r);
  // Refusing the scheme comes after the key and model checks, so both are set here. The message
  // shows the address trimmed and without its slash.
  EXPECT_EQ(r.error(), "прокси ftp://x:1: unsupported proxy scheme `ftp`");
  // The proxy's password never shows.
  d.write("ai.json", R"({"apiKey":"k","baseUrl":"http://127.0.0.1:1","proxy":"ftp://user:pr0xy-s3cret@x"})");
  r = ai_request(d.path, {{"user", "hi"}}, {.env = env_of({})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "прокси ftp://user:***@x: unsupported proxy scheme `ftp`");
}

TEST(AiRequest, BodyShape) {
  // The keys come out in alphabetical order at each level and Cyrillic stays as UTF-8, so the
  // exact text can be compared. Message order is kept, as it carries the conversation.
  EXPECT_EQ(ai_request_body("m", {{"system", "s\"x"}, {"user", "привет"}}),
            R"({"max_tokens":1500,"messages":[{"content":"s\"x","role":"system"},{"content":"привет","role":"user"}],"model":"m","temperature":0.4})");
}

TEST(AiRequest, StatusErrors) {
  std::string long_body(1000, 'z');
  struct Case {
    long status;
    std::string body;
    std::string text;
  } cases[] = {
      {401, R"({"error":{"message":"No auth","code":401}})", "неверный API-ключ (401): No auth"},
      {402, "low", "недостаточно средств на счёте OpenRouter (402): low"},
      {403, R"({"error":"flat"})", R"(доступ запрещён (403): {"error":"flat"})"},
      {404, R"({"error":{"message":5}})", R"(модель или endpoint не найдены (404): {"error":{"message":5}})"},
      {429, "", "слишком много запросов (429): "},
      {500, R"({"error":{"message":"boom"}})", "ошибка провайдера (500): boom"},
      {503, long_body, "ошибка провайдера (503): " + std::string(200, 'z')},
      {400, "bad", "ошибка API (400): bad"},
      {418, std::string(150, 'a') + std::string(100, 'b'), "ошибка API (418): " + std::string(150, 'a') + std::string(50, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(ai_status_error(c.status, c.body), c.text) << c.status;
  // Characters, not bytes; bad bytes never break the text.
  std::string cyr;
  for (int i = 0; i < 300; ++i) cyr += "ж";
  // The letter takes two bytes in UTF-8, so 200 characters are 400 bytes. A cut by bytes would
  // keep 100 letters.
  EXPECT_EQ(ai_status_error(502, cyr).size(), std::string("ошибка провайдера (502): ").size() + 400);
  // The byte 0xFF is never valid UTF-8 and is replaced by U+FFFD, which is EF BF BD. The literals
  // are split because a hex escape would otherwise take the following b as one more digit.
  EXPECT_EQ(ai_status_error(502, "a\xff" "b"), "ошибка провайдера (502): a\xEF\xBF\xBD" "b");
}

TEST(AiRequest, ReplyParsing) {
  auto ok = ai_parse_reply(
      R"({"model":"x/y","choices":[{"message":{"role":"assistant","content":"Да"}}],"usage":{"prompt_tokens":3,"completion_tokens":-1,"total_tokens":4.0}})",
      "cfg", 12);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content, "Да");
  EXPECT_EQ(ok->model, "x/y");
  EXPECT_EQ(ok->promptTokens, 3u);
  // A count must be a non-negative integer. -1 and 4.0 are read as 0, and the reply is still
  // accepted, as the counts are not needed for its content.
  EXPECT_EQ(ok->completionTokens, 0u);
  EXPECT_EQ(ok->totalTokens, 0u);
  EXPECT_EQ(ok->elapsedMs, 12);
  EXPECT_EQ(dump_compact(to_json(*ok)),
            R"({"content":"Да","model":"x/y","promptTokens":3,"completionTokens":0,"totalTokens":0,"elapsedMs":12})");

  auto nomodel = ai_parse_reply(R"({"model":5,"choices":[{"message":{"content":"a"}}]})", "cfg", 0);
  ASSERT_TRUE(nomodel);
  // A model name that is not a string is replaced by the configured one passed in by the caller.
  EXPECT_EQ(nomodel->model, "cfg");

  EXPECT_EQ(ai_parse_reply(R"({"choices":[]})", "m", 0).error(), R"(пустой ответ модели: {"choices":[]})");
  // All of these are valid JSON without a usable answer: empty or non-string content, no message,
  // or no object at the top. They get the empty-answer error, while text that is not JSON gets the
  // API error below.
  for (const char* body : {R"({"choices":[{"message":{"content":""}}]})", R"({"choices":[{"message":{"content":7}}]})",
                           R"({"choices":[{}]})", "[]", "\"text\""})
    EXPECT_TRUE(ai_parse_reply(body, "m", 0).error().starts_with("пустой ответ модели: ")) << body;
  std::string big = R"({"choices":[],"pad":")" + std::string(500, 'p') + "\"}";
  // At most 200 characters of the body are quoted. It is plain ASCII here, so characters and bytes
  // agree.
  EXPECT_EQ(ai_parse_reply(big, "m", 0).error().size(), std::string("пустой ответ модели: ").size() + 200);
  auto trunc = ai_parse_reply(R"({"choices":[{"mess)", "m", 0);
  ASSERT_FALSE(trunc);
  EXPECT_TRUE(trunc.error().starts_with("ответ API: ")) << trunc.error();
  EXPECT_TRUE(ai_parse_reply("<html>", "m", 0).error().starts_with("ответ API: "));
}

TEST(AiJson, StripFence) {
  struct Case {
    const char* text;
    const char* want;  // compact JSON, or nullptr for none
  } cases[] = {
      {"```json\n{\"q\":\"go\"}\n```", R"({"q":"go"})"},
      {"  ```json```json{\"a\":1}``` ```", R"({"a":1})"},  // a fence left inside: brace rule
      {"```\n[1,2]\n```", "[1,2]"},
      {"Вот план: {\"q\":\"go\", \"remote\": true} — готово", R"({"q":"go","remote":true})"},
      {"} before {", nullptr},
      {"no json at all", nullptr},
      {"42", "42"},
      {"{\"a\":{\"b\":1}} and {\"c\":2}", nullptr},
      {"text {\"a\":1,\"a\":2} text", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    auto v = strip_json_fence(c.text);
    if (!c.want) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(dump_compact(*v), c.want) << c.text;
    }
  }
}

TEST(AiSearch, PlanFromAnswer) {
  auto p = ai_plan_from_answer("```json\n{\"q\":\"golang postgres\",\"remote\":true,\"location\":\"Казань\",\"explain\":\"e\"}\n```", "req");
  EXPECT_EQ(p.q, "golang postgres");
  EXPECT_TRUE(p.remote);
  EXPECT_EQ(p.location, "Казань");
  EXPECT_EQ(p.explain, "e");
  // An answer without JSON makes the employer's own words the query, untrimmed, so a search can
  // still be run.
  p = ai_plan_from_answer("не знаю", " go dev ");
  EXPECT_EQ(p.q, " go dev ");
  EXPECT_FALSE(p.remote);
  EXPECT_EQ(p.location, "");
  // An empty q is a string and is kept, not replaced by the request. "yes" is not a boolean and 3
  // is not a string, so those fields fall back to false and empty.
  p = ai_plan_from_answer(R"({"q":"","remote":"yes","location":3})", "req");
  EXPECT_EQ(p.q, "");
  EXPECT_FALSE(p.remote);
  EXPECT_EQ(p.location, "");
  // Valid JSON that is not an object is handled like no JSON at all: the request becomes the
  // query.
  p = ai_plan_from_answer(R"([1])", "req");
  EXPECT_EQ(p.q, "req");
  auto m = ai_search_messages("x");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].content.substr(0, m[1].content.find('\n')), "Запрос работодателя: «x»");
  // Pins the prompt's exact spacing, with a blank before the line break and nine after it; tidying
  // the source text would change what the model receives.
  EXPECT_NE(m[1].content.find("роль. \n         Не добавляй"), std::string::npos);
}

TEST(AiImprove, SuggestionFromReply) {
  AiReply r;
  // Holds prose before the object, a list with a padded string, a number and an empty string, and
  // a role value that is not a list. Just the trimmed "Docker" survives.
  r.content = "Предлагаю:\n{\"headline\":\"Go\",\"skills\":[\" Docker \",7,\"\"],\"roles\":\"x\",\"tips\":[\"a\"]}";
  r.model = "m";
  r.totalTokens = 9;
  r.elapsedMs = 5;
  auto s = ai_suggestion_from_reply(r);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->headline, "Go");
  EXPECT_EQ(s->skills, std::vector<std::string>{"Docker"});
  EXPECT_TRUE(s->roles.empty());
  // The full reply is kept, prose included, not only the part that was parsed.
  EXPECT_EQ(s->raw, r.content);
  EXPECT_TRUE(dump_compact(to_json(*s)).starts_with(R"({"headline":"Go","about":"","roles":[],"skills":["Docker"],)"));
  // An array is valid JSON, so it gives a suggestion with empty fields. Only text from which no
  // JSON can be taken is an error, and that quotes its first 200 characters.
  r.content = "[1,2]";
  auto arr = ai_suggestion_from_reply(r);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->headline, "");
  r.content = std::string(300, 'n');
  auto bad = ai_suggestion_from_reply(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "модель вернула не JSON: " + std::string(200, 'n'));
}

TEST(AiImprove, NeedsTheOwnCardBeforeAnyRequest) {
  TempDir d;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
  Db db(h);
  // The table has just the columns that go into the card, so reading another profile column for it
  // would fail here. The INSERT below names no columns and depends on this order.
  ASSERT_TRUE(db.exec("CREATE TABLE profile (id INTEGER PRIMARY KEY, headline TEXT, roles TEXT, skills TEXT, "
                      "location TEXT, remote INTEGER, salary TEXT)"));
  // No key configured either: the card is checked first.
  auto r = ai_improve_card(db, d.path, {.env = env_of({})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNoCard);
  ASSERT_TRUE(db.exec("INSERT INTO profile VALUES (1, 'Go dev', 'backend, sre', 'Go, SQL', 'Пермь', 1, '300k')"));
  auto card = ai_card_json(db);
  ASSERT_TRUE(card);
  // The keys are in alphabetical order, and remote, stored as the integer 1, comes out as true.
  EXPECT_EQ(*card,
            R"({"headline":"Go dev","location":"Пермь","remote":true,"roles":"backend, sre","salary":"300k","skills":"Go, SQL"})");
  // With the card in place the same call gets one check further and stops at the missing key,
  // which proves the order of the two checks.
  r = ai_improve_card(db, d.path, {.env = env_of({})});
  EXPECT_EQ(r.error(), kErrNoKey);
}
