// The identity key of a guarded command: the password argument, the session guard, then the
// keystore opened with the password the guard returns.
#pragma once
#include <optional>

#include "commands/app_state.hpp"
#include "commands/binder.hpp"
#include "crypto/keys.hpp"
#include "util/result.hpp"

namespace tw::app {

// A password argument read into a SecretText; the plain copy is wiped. `required` false makes
// a missing key and null mean "no password".
Result<std::optional<SecretText>> password_arg(const Args& args, const char* key = "password",
                                               bool required = true);

// session_password with the given password (none: the session road), then keystore_open.
Result<KeyPair> open_session_keys(AppState& state, const std::optional<SecretText>& password);

}  // namespace tw::app
