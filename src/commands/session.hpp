// The unlocked session: the keystore password held in memory, idle auto-lock, and the guard
// that every key-using command passes before it opens the keystore.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "commands/app_state.hpp"
#include "commands/binder.hpp"
#include "commands/secret_text.hpp"
#include "crypto/keys.hpp"
#include "util/result.hpp"

namespace tw::app {

inline constexpr const char* kSessionLocked =
    "приложение заблокировано: введите пароль keystore на экране разблокировки";
inline constexpr const char* kSessionIdle = "сессия истекла по простою — введите пароль заново";
inline constexpr int64_t kAutolockMin = 60;
inline constexpr int64_t kAutolockMax = 86400;

// The password to open the keystore with. An explicit non-blank password is trimmed,
// verified against "keystore.json" unless it equals the session password, and opens or
// refreshes the session; without one the session's password is used, subject to auto-lock.
// Never takes `db`.
Result<SecretText> session_password(AppState& state, std::optional<std::string_view> password);

// Stores the password as the session's and marks now as the last activity.
void session_set(AppState& state, std::string_view password);

// Ends the session; the password's bytes are overwritten.
void session_clear(AppState& state);

// A password argument, wiped from the argument copy once read. The optional form takes a
// missing key and null as "no password".
Result<SecretText> password_arg(const Args& args, const char* key = "password");
Result<std::optional<SecretText>> opt_password_arg(const Args& args, const char* key = "password");

inline std::optional<std::string_view> view_of(const std::optional<SecretText>& s) {
  if (!s) return std::nullopt;
  return s->view();
}

// The identity key of a guarded command: session_password with the given password (none: the
// session road), then the keystore opened with the password the guard returns.
Result<KeyPair> open_session_keys(AppState& state, std::optional<std::string_view> password);

// The identity key while the session is unlocked and not idle past the auto-lock, else none;
// counts as no activity (for reads that authenticate to relays when they can).
std::optional<KeyPair> session_keys_if_unlocked(AppState& state);

// The auto-lock value that session_autolock_set stores for a requested one.
int64_t clamp_autolock(int64_t seconds);

}  // namespace tw::app
