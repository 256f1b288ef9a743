// The webview safe mode chosen by TARNWICK_WEBKIT_SAFE: which WebKit variables to set.
#pragma once
#include <functional>
#include <optional>
#include <string>

namespace tw::app {

struct SafeModeEnv {
  std::function<std::optional<std::string>(const char*)> get;  // none = not present
  std::function<void(const char*, const char*)> set;
};

// Sets WEBKIT_DISABLE_DMABUF_RENDERER and WEBKIT_DISABLE_COMPOSITING_MODE to "1" where the
// mode asks for them and they are not present; a present variable is never changed.
void apply_webkit_safe_mode(const SafeModeEnv& env);

// The same on the process environment; call before any other thread exists.
void apply_webkit_safe_mode();

}  // namespace tw::app
