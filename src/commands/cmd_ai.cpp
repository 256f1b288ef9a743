// ai_config_get, ai_config_set, ai_improve_profile, ai_analyze_job, ai_search_cards, ai_chat.
#include "ai/ai.hpp"
#include "ai/search.hpp"
#include "commands/dispatch.hpp"

namespace tw::app {
namespace {

// Works from the data directory alone, without the database. The loaded configuration goes through
// ai_config_view first, so the page receives the view and not the loaded record.
Answer ai_config_get(CommandContext& c) {
  return answer(ai::to_json(ai::ai_config_view(ai::load_ai_config(c.state.data_dir))));
}

// A missing or null argument leaves its member of the update unset, while an empty string is
// passed on as a value, so the two stay distinct for ai_config_update.
Answer ai_config_set(CommandContext& c) {
  ai::AiConfigUpdate u;
  TW_TRY(u.apiKey, c.args.opt_text("apiKey"));
  TW_TRY(u.model, c.args.opt_text("model"));
  TW_TRY(u.baseUrl, c.args.opt_text("baseUrl"));
  TW_TRY(u.proxy, c.args.opt_text("proxy"));
  Result<ai::AiConfigView> view = ai::ai_config_update(c.state.data_dir, u);
  // The result is kept above and checked below, so this overwrite of the key text runs for a
  // failed update as well.
  if (u.apiKey) std::fill(u.apiKey->begin(), u.apiKey->end(), '\0');
  TW_CHECK(view);
  return answer(ai::to_json(*view));
}

// The AI commands take the database for their reads only, never while the service answers.
Answer ai_improve_profile(CommandContext& c) {
  LockedDb access(c.state.db);
  TW_TRY(ai::AiProfileSuggestion s, ai::ai_improve_card(access, c.state.data_dir));
  return answer(ai::to_json(s));
}

Answer ai_analyze_job(CommandContext& c) {
  TW_TRY(std::string vacancy, c.args.text("vacancy"));
  LockedDb access(c.state.db);
  TW_TRY(ai::AiJobResult r, ai::ai_analyze_job(access, c.state.data_dir, vacancy));
  return answer(ai::to_json(r));
}

Answer ai_search_cards(CommandContext& c) {
  TW_TRY(std::string query, c.args.text("query"));
  LockedDb access(c.state.db);
  TW_TRY(ai::AiSearchResult r, ai::ai_plan_search(access, c.state.data_dir, query));
  return answer(ai::to_json(r));
}

// Needs no LockedDb: the call gets the directory and the prompt, nothing from the database.
Answer ai_chat(CommandContext& c) {
  TW_TRY(std::string prompt, c.args.text("prompt"));
  TW_TRY(ai::AiReply r, ai::ai_chat(c.state.data_dir, prompt));
  return answer(ai::to_json(r));
}

}  // namespace

// The two configuration commands are Sync; the four that ask the service are Async.
void register_ai_commands(CommandTable& t) {
  t["ai_config_get"] = {Mode::Sync, ai_config_get};
  t["ai_config_set"] = {Mode::Sync, ai_config_set};
  t["ai_improve_profile"] = {Mode::Async, ai_improve_profile};
  t["ai_analyze_job"] = {Mode::Async, ai_analyze_job};
  t["ai_search_cards"] = {Mode::Async, ai_search_cards};
  t["ai_chat"] = {Mode::Async, ai_chat};
}

}  // namespace tw::app
