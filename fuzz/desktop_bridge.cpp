// Bridge messages from the page and the argument binder of every parameter kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/binder.hpp"
#include "commands/bridge_message.hpp"

// Parses the input as a bridge message, then reads its arguments through each typed getter and
// builds a failure reply script from its id and command.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tw::app::parse_bridge_message(text);
  // Without a message there are no arguments to bind.
  if (!m) return 0;
  tw::app::Args args(m->call.command, m->call.args, m->call.bytes);
  // Each key is read as every kind in turn, so values also meet getters of the wrong type.
  for (const char* key : {"password", "seconds", "bits", "settings", "role", "wizardDone", "sections", "scope"}) {
    (void)args.text(key);
    (void)args.i64(key);
    (void)args.u64(key);
    (void)args.u32(key);
    (void)args.boolean(key);
    (void)args.object(key);
    (void)args.text_list(key);
    (void)args.text_pairs(key);
    (void)args.opt_text(key);
    (void)args.opt_i64(key);
    (void)args.opt_u32(key);
    (void)args.opt_u64(key);
    (void)args.opt_bool(key);
    (void)args.opt_text_list(key);
  }
  (void)tw::app::bridge_reply_script(m->id, false, m->call.command);
  return 0;
}
