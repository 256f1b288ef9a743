// AI provider replies and settings: any bytes give a reply, an error text or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/ai.hpp"

// Feeds the same bytes to the reply parser, the status error text, the settings parser and the
// fence stripper, and passes what parses on to the later readers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = tw::ai::ai_parse_reply(text, "m", 0);
  if (reply) {
    (void)tw::ai::ai_suggestion_from_reply(*reply);
    (void)tw::ai::ai_job_from_reply(*reply);
    (void)tw::ai::ai_plan_from_answer(reply->content, "req");
  }
  (void)tw::ai::ai_status_error(500, text);
  (void)tw::ai::ai_config_parse(text);
  if (auto v = tw::ai::strip_json_fence(text)) (void)tw::dump_compact(*v);
  // Wrapping the bytes directly as content lets the suggestion and job readers see inputs that
  // ai_parse_reply turns down.
  tw::ai::AiReply raw;
  raw.content = std::string(text);
  (void)tw::ai::ai_suggestion_from_reply(raw);
  (void)tw::ai::ai_job_from_reply(raw);
  if (auto cfg = tw::ai::ai_config_parse(text)) (void)tw::ai::ai_config_view(*cfg, [](const char*) {
      return std::optional<std::string>();
    });
  return 0;
}
