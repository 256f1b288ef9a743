// twctl: the AI assistant commands (ai-test, ai-improve, ai-search).
#include <string>

#include "ai/ai.hpp"
#include "ai/search.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "records/convert.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::cli {
namespace {

const char* kDefaultPrompt = "Ответь одним коротким предложением: интеграция работает?";

Result<Json> ai_test(CommandContext& ctx) {
  // The default replaces only an absent option: an empty text returned by option_text goes on to
  // ai_chat as it is.
  std::string prompt = option_text(ctx, "prompt").value_or(kDefaultPrompt);
  // No request options are passed here or in the two commands below, so the 120000 ms timeout of
  // AiRequestOptions applies.
  TW_TRY(ai::AiReply reply, ai::ai_chat(ctx.data_dir, prompt));
  return records::value(ai::to_json(reply));
}

Result<Json> ai_improve(CommandContext& ctx) {
  TW_TRY(ai::AiProfileSuggestion s, ai::ai_improve_card(ctx.db, ctx.data_dir));
  return records::value(ai::to_json(s));
}

Result<Json> ai_search(CommandContext& ctx) {
  TW_TRY(std::string query, required_option(ctx, "query"));
  // The length is checked inside the call, so a query under three characters fails before the
  // model is asked.
  TW_TRY(ai::AiSearchResult r, ai::ai_plan_search(ctx.db, ctx.data_dir, query));
  return records::value(ai::to_json(r));
}

const Registrar reg_ai_test("ai-test", ai_test);
const Registrar reg_ai_improve("ai-improve", ai_improve);
const Registrar reg_ai_search("ai-search", ai_search);

}  // namespace
}  // namespace tw::cli
