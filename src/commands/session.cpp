/*
 * Keeps the keystore password in memory between commands and ends that session after idle time. A
 * command's password goes through session_password, which either stores a given one once it is
 * known to be right or falls back to the stored one after the idle test. The password and the last
 * activity time have separate locks; where both are held, the session lock is taken first.
 */
#include "commands/session.hpp"

#include <chrono>

#include "crypto/keys.hpp"
#include "keystore/keystore.hpp"
#include "util/text.hpp"

namespace tw::app {

void session_set(AppState& state, std::string_view password) {
  if (auto s = state.session.lock_unless_poisoned()) **s = SecretText(password);
  if (auto a = state.last_activity.lock_unless_poisoned()) **a = state.now();
}

void session_clear(AppState& state) {
  if (auto s = state.session.lock_unless_poisoned()) s->operator*().reset();
  if (auto a = state.last_activity.lock_unless_poisoned()) a->operator*().reset();
}

Result<SecretText> password_arg(const Args& args, const char* key) {
  TW_TRY(std::string v, args.text(key));
  SecretText s(v);
  secure_zero(v.data(), v.size());
  return s;
}

Result<std::optional<SecretText>> opt_password_arg(const Args& args, const char* key) {
  TW_TRY(std::optional<std::string> v, args.opt_text(key));
  if (!v) return std::optional<SecretText>{};
  std::optional<SecretText> s(std::in_place, *v);
  secure_zero(v->data(), v->size());
  return s;
}

Result<KeyPair> open_session_keys(AppState& state, std::optional<std::string_view> password) {
  TW_TRY(SecretText pw, session_password(state, password));
  return keystore_open(state.data_dir, pw.view());
}

// Works on a copy of the password, so the session lock is not held while the keystore is opened.
// An expired session only gives none here; the reset is left to session_password.
std::optional<KeyPair> session_keys_if_unlocked(AppState& state) {
  std::optional<SecretText> password;
  if (auto s = state.session.lock_unless_poisoned())
    if ((*s)->has_value()) password = **(*s);
  if (!password) return std::nullopt;
  const int64_t autolock = state.autolock_secs.load();
  if (autolock > 0) {
    std::optional<MonoClock::time_point> last;
    if (auto a = state.last_activity.lock_unless_poisoned()) last = **a;
    if (!last) return std::nullopt;
    const auto elapsed = state.now() - *last;
    if (elapsed.count() > 0 && std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >= autolock)
      return std::nullopt;
  }
  auto keys = keystore_open(state.data_dir, password->view());
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

int64_t clamp_autolock(int64_t seconds) {
  if (seconds <= 0) return 0;
  // For example 30 becomes 60 and 100000 becomes 86400, while -5 becomes 0, which switches the
  // auto-lock off.
  if (seconds < kAutolockMin) return kAutolockMin;
  if (seconds > kAutolockMax) return kAutolockMax;
  return seconds;
}

Result<SecretText> session_password(AppState& state, std::optional<std::string_view> password) {
  if (password) {
    const std::string_view trimmed = trim_ws(*password);
    if (!trimmed.empty()) {
      // The password already in the session skips the keystore check. Another one is stored only
      // after it has opened the keystore, so a wrong password leaves the current session as it
      // was.
      bool same = false;
      if (auto s = state.session.lock_unless_poisoned()) same = (*s)->has_value() && **(*s) == trimmed;
      if (!same) {
        auto opened = keystore_open(state.data_dir, trimmed);
        if (!opened) return Error{std::move(opened).error()};
      }
      session_set(state, trimmed);
      return SecretText(trimmed);
    }
  }

  const int64_t autolock = state.autolock_secs.load();
  TW_TRY(auto session, state.session.lock());
  if (!session->has_value()) return err(kSessionLocked);
  SecretText copy = **session;
  if (autolock > 0) {
    std::optional<MonoClock::time_point> last;
    bool readable = false;
    if (auto a = state.last_activity.lock_unless_poisoned()) {
      last = **a;
      readable = true;
    }
    // With auto-lock on, an activity time that is missing or cannot be read counts as expired.
    bool expired = !readable || !last;
    if (!expired) {
      const auto elapsed = state.now() - *last;
      // Whole seconds: with an auto-lock of 60, 59.9 idle seconds count as 59 and pass, while 60
      // expire.
      const int64_t idle =
          elapsed.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      expired = idle >= autolock;
    }
    if (expired) {
      session->reset();
      if (auto a = state.last_activity.lock_unless_poisoned()) a->operator*().reset();
      return err(kSessionIdle);
    }
  }
  // Each successful use restarts the idle clock.
  if (auto a = state.last_activity.lock_unless_poisoned()) **a = state.now();
  return copy;
}

}  // namespace tw::app
