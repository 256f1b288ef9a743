// The AI assistant: settings ("ai.json" + environment), the one chat-completions call,
// and the JSON-out-of-prose reader used by the planning operations.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/access.hpp"
#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::ai {

// Neutral identification of the node sent with every request.
inline constexpr const char* kDefaultBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr const char* kDefaultModel = "openai/gpt-4o-mini";
inline constexpr const char* kAppReferer = "https://tarnwick.invalid";
inline constexpr const char* kAppTitle = "tarnwick Node";
inline constexpr const char* kConfigFile = "ai.json";

inline constexpr const char* kErrNoKey = "не задан API-ключ OpenRouter (Настройки ИИ → «Ключ API»)";
inline constexpr const char* kErrNoModel = "не задана модель";

// Largest reply body the client accepts; a completion of 1500 tokens is a few kilobytes.
inline constexpr std::size_t kMaxReplyBytes = 2u << 20;

struct AiConfig {
  std::string apiKey;
  std::string model = kDefaultModel;
  std::string baseUrl = kDefaultBaseUrl;
  std::string proxy;
};

struct AiMessage {
  std::string role;
  std::string content;
};

struct AiReply {
  std::string content;
  std::string model;
  uint64_t promptTokens = 0;
  uint64_t completionTokens = 0;
  uint64_t totalTokens = 0;
  int64_t elapsedMs = 0;
};
OJson to_json(const AiReply& r);

struct AiProfileSuggestion {
  std::string headline, about;
  std::vector<std::string> roles, skills;
  std::string salary, location;
  std::vector<std::string> tips;
  std::string raw, model;
  uint64_t totalTokens = 0;
  int64_t elapsedMs = 0;
};
OJson to_json(const AiProfileSuggestion& s);

// What the model is asked to return for a search.
struct AiSearchPlan {
  std::string q;
  bool remote = false;
  std::string location;
  std::string explain;
};

// The settings of one request, completed from the environment.
struct AiSettings {
  std::string key;
  std::string model;  // trimmed
  std::string base;   // trailing "/" removed
  std::optional<std::string> proxy;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_env(const char* name);

AiConfig ai_config_default();
// Never fails: a missing, unreadable or malformed file gives the defaults.
AiConfig ai_config_read(const std::filesystem::path& data_dir);
// Parses the file text; none when it is not the settings object.
std::optional<AiConfig> ai_config_parse(std::string_view text);
// Writes "ai.json" atomically, owner-only from creation, pretty with a two-space indent.
Status ai_config_save(const std::filesystem::path& data_dir, const AiConfig& cfg);

// The configuration every operation works with: the file's (or the defaults), the key of
// OPENROUTER_API_KEY when the file's is blank, the model of ZOZERADI_VA_ZOZAZ when that is set.
AiConfig ai_config_effective(const AiConfig& file, const EnvLookup& env = process_env);
AiConfig load_ai_config(const std::filesystem::path& data_dir, const EnvLookup& env = process_env);
// The configuration's proxy trimmed, else the first http:// proxy of HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy; "" for none.
std::string ai_effective_proxy(const AiConfig& cfg, const EnvLookup& env = process_env);

AiSettings ai_effective_settings(const AiConfig& cfg, const EnvLookup& env = process_env);

// The settings as the user sees them: never the key, only a hint of its end.
struct AiConfigView {
  bool hasKey = false;
  std::string keyHint;
  std::string model;
  std::string baseUrl;
  std::string proxy;
};
OJson to_json(const AiConfigView& v);
AiConfigView ai_config_view(const AiConfig& effective, const EnvLookup& env = process_env);

// Members to change: key, model and base address when given and not blank (trimmed); the
// proxy whenever given (trimmed; empty clears it). A key "***" is refused; a base address or
// proxy shown with its password hidden keeps the current one when that is shown so and is
// refused otherwise (url_given_back).
struct AiConfigUpdate {
  std::optional<std::string> apiKey, model, baseUrl, proxy;
};
// Starts from the effective configuration, writes "ai.json" and answers the view read afresh.
Result<AiConfigView> ai_config_update(const std::filesystem::path& data_dir, const AiConfigUpdate& update,
                                      const EnvLookup& env = process_env);

// The request body: {"max_tokens":1500,"messages":[...],"model":...,"temperature":0.4}.
std::string ai_request_body(const std::string& model, const std::vector<AiMessage>& messages);
// The error text of a response with status >= 400.
std::string ai_status_error(long status, std::string_view body);
// Reads a successful reply body.
Result<AiReply> ai_parse_reply(std::string_view body, const std::string& model, int64_t elapsed_ms);

struct AiRequestOptions {
  std::chrono::milliseconds timeout{120000};
  EnvLookup env = process_env;
};

// One chat-completions call. Touches no database.
Result<AiReply> ai_request(const std::filesystem::path& data_dir, const std::vector<AiMessage>& messages,
                           const AiRequestOptions& opts = {});

// Takes a JSON value out of a model's answer (fences, prose around an object).
std::optional<Json> strip_json_fence(std::string_view text);

// The messages and the reading of the answer for the search planner.
inline constexpr const char* kErrShortRequest =
    "опишите, кого ищем (например: «backend разработчик на Go удалённо»)";
std::vector<AiMessage> ai_search_messages(const std::string& request);
AiSearchPlan ai_plan_from_answer(std::string_view content, const std::string& request);

// The messages and the reading of the answer for the card suggestion.
inline constexpr const char* kErrNoCard = "сначала заполните и сохраните карточку в разделе «Профиль»";
std::vector<AiMessage> ai_improve_messages(const std::string& card_json);
Result<AiProfileSuggestion> ai_suggestion_from_reply(const AiReply& reply);
// Reads the own worker card as the compact JSON the model gets.
Result<std::string> ai_card_json(Db& db);
// Asks the model to improve the own worker card. Nothing is written to the card.
Result<AiProfileSuggestion> ai_improve_card(Db& db, const std::filesystem::path& data_dir,
                                            const AiRequestOptions& opts = {});
// The same with the card read in one step: the database is not held while the service answers
// (here and in the other DbAccess forms below).
Result<AiProfileSuggestion> ai_improve_card(DbAccess& db, const std::filesystem::path& data_dir,
                                            const AiRequestOptions& opts = {});

// Free questions: the system line with the current time, then the prompt as sent.
inline constexpr const char* kErrEmptyPrompt = "пустой запрос";
std::vector<AiMessage> ai_chat_messages(const std::string& prompt, const std::string& now_rfc3339);
Result<AiReply> ai_chat(const std::filesystem::path& data_dir, const std::string& prompt,
                        const AiRequestOptions& opts = {});

// A vacancy measured against the own worker card.
inline constexpr const char* kErrShortVacancy = "вставьте текст вакансии (минимум 20 символов)";
struct AiJobResult {
  int64_t matchPercent = 0;
  std::string summary;
  std::vector<std::string> mustHave, gaps;
  std::string coverLetter;
  std::string raw, model;
  uint64_t totalTokens = 0;
  int64_t elapsedMs = 0;
};
OJson to_json(const AiJobResult& r);
std::vector<AiMessage> ai_job_messages(const std::string& card_json, const std::string& vacancy);
Result<AiJobResult> ai_job_from_reply(const AiReply& reply);
// The vacancy is checked (20 characters after trimming) before the card is read; nothing is written.
Result<AiJobResult> ai_analyze_job(Db& db, const std::filesystem::path& data_dir, const std::string& vacancy,
                                   const AiRequestOptions& opts = {});
Result<AiJobResult> ai_analyze_job(DbAccess& db, const std::filesystem::path& data_dir, const std::string& vacancy,
                                   const AiRequestOptions& opts = {});

}  // namespace tw::ai
