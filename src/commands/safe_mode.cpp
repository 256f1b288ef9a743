/*
 * Turns one environment setting into up to two WebKit variables, through callbacks so that the
 * same decision can run on something other than the process environment.
 */
#include "commands/safe_mode.hpp"

#include <cstdlib>

#include "commands/app_state.hpp"
#include "util/text.hpp"

namespace tw::app {

void apply_webkit_safe_mode(const SafeModeEnv& env) {
  bool dmabuf = true;
  bool compositing = false;
  if (auto v = env.get("TARNWICK_WEBKIT_SAFE")) {
    const std::string lower = ascii_lower(*v);
    // A value such as "2" matches neither branch and acts like a missing one: only the DMABUF
    // variable is set.
    if (*v == "0" || lower == "off") {
      dmabuf = false;
    } else if (*v == "1" || lower == "all" || lower == "full") {
      compositing = true;
    }
  }
  if (dmabuf && !env.get("WEBKIT_DISABLE_DMABUF_RENDERER")) env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  if (compositing && !env.get("WEBKIT_DISABLE_COMPOSITING_MODE")) env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
}

void apply_webkit_safe_mode() {
  apply_webkit_safe_mode(SafeModeEnv{process_env, [](const char* k, const char* v) { ::setenv(k, v, 0); }});
}

}  // namespace tw::app
