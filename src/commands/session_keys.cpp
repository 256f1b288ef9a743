/*
 * Reads a password argument into a SecretText and opens the keystore through session_password, for
 * callers that hold the password as an optional SecretText.
 */
#include "commands/session_keys.hpp"

#include "commands/session.hpp"
#include "keystore/keystore.hpp"

namespace tw::app {

Result<std::optional<SecretText>> password_arg(const Args& args, const char* key, bool required) {
  std::optional<std::string> v;
  if (required) {
    TW_TRY(std::string s, args.text(key));
    v = std::move(s);
  } else {
    TW_TRY(v, args.opt_text(key));
  }
  if (!v) return std::optional<SecretText>();
  std::optional<SecretText> out{SecretText(*v)};
  // The SecretText holds its own copy, so the plain string is overwritten before its memory is
  // released.
  secure_zero(v->data(), v->size());
  return out;
}

Result<KeyPair> open_session_keys(AppState& state, const std::optional<SecretText>& password) {
  std::optional<std::string_view> given;
  if (password) given = password->view();
  TW_TRY(SecretText pw, session_password(state, given));
  return keystore_open(state.data_dir, pw.view());
}

}  // namespace tw::app
