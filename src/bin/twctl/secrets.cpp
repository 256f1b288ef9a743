/*
 * Finds the IPFS token or the S3 key pair by trying sources in a fixed order: direct options, then
 * a file, then environment variables. The first usable source wins, and a file that has been
 * selected but cannot be used ends the search with an error instead of falling through. Both
 * lookups read files through one helper that refuses any group or other permission bits before
 * reading the content. Success with an empty optional means no source was configured, which
 * callers must handle separately from an error.
 */
#include "bin/twctl/secrets.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tw::cli {
namespace {

// Reads a secret file that only its owner may read; `what` names the file in the refusal.
Result<std::string> read_owner_only(const std::string& path, const char* what) {
  // Runs before the read, so a file with wider permissions is refused without its content being
  // loaded. stat follows symbolic links, so the mode examined is that of the target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errf("{}: {}", path, errno_text(errno));
  // Keeps only the nine permission bits, dropping the file type and the setuid, setgid and sticky
  // bits. A regular file with st_mode 0100640 is thus reported as 640.
  const unsigned mode = static_cast<unsigned>(st.st_mode) & 0777u;
  // 077 covers all group and other bits. For 0640 the result is 040, so the file is refused; 0600
  // and 0400 give 0 and pass.
  if ((mode & 077u) != 0)
    return errf("{}: права {:o} — {} должен быть доступен только владельцу (chmod 600)", path, mode, what);
  auto text = read_file(path, 1u << 20);
  // The error is passed as an argument rather than as the format string, so braces inside it are
  // not read as placeholders.
  if (!text) return errf("{}", text.error());
  // Invalid bytes stop here, so callers can trim or parse the text as UTF-8.
  if (!is_valid_utf8(*text)) return errf("{}: stream did not contain valid UTF-8", path);
  return std::move(*text);
}

}  // namespace

// Order: --token, --token-file, the file named by TARNWICK_IPFS_TOKEN_FILE, then
// TARNWICK_IPFS_TOKEN. Once a file path is chosen, the function returns either its token or an
// error, and the last variable is not consulted.
Result<std::optional<std::string>> ipfs_token_source(const OptionMap& options, const EnvLookup& env) {
  // An empty --token counts as not given and lets the later sources decide.
  if (auto it = options.find("token"); it != options.end() && !it->second.empty())
    return std::optional<std::string>(it->second);
  std::optional<std::string> file;
  // Presence alone selects this branch. An empty --token-file therefore ends in a file error and
  // does not fall back to the environment, whereas an empty TARNWICK_IPFS_TOKEN_FILE is skipped.
  if (auto it = options.find("token-file"); it != options.end()) {
    file = it->second;
  } else if (auto v = env_text(env, "TARNWICK_IPFS_TOKEN_FILE"); v && !v->empty()) {
    file = *v;
  }
  if (file) {
    TW_TRY(std::string text, read_owner_only(*file, "токен-файл"));
    // Trimming removes the line break that editors usually leave, so "abc\n" yields "abc". The
    // view points into text, hence the copy into a new string on return.
    std::string_view token = trim_ws(text);
    // A blank file is an error and not "no source", because the path was explicitly configured.
    if (token.empty()) return errf("{}: файл пустой", *file);
    return std::optional<std::string>(std::string(token));
  }
  // Trimming here only tests for blank; the variable's value is returned as it is set.
  if (auto v = env_text(env, "TARNWICK_IPFS_TOKEN"); v && !trim_ws(*v).empty()) return std::optional<std::string>(*v);
  return std::optional<std::string>();
}

// Both halves of the pair are always taken from the same source, never combined across sources.
// The source field records which one supplied them.
Result<std::optional<S3Credentials>> s3_credentials_source(const OptionMap& options, const EnvLookup& env) {
  auto ak = options.find("access-key");
  auto sk = options.find("secret-key");
  // With only one of the two options, or with either of them empty, the pair is passed over
  // without an error and the next source is tried.
  if (ak != options.end() && sk != options.end() && !ak->second.empty() && !sk->second.empty())
    return std::optional<S3Credentials>(S3Credentials{ak->second, sk->second, "explicit"});
  // An empty --creds-file is skipped like a missing one; a non-empty path commits to the file, and
  // any problem with it becomes an error.
  if (auto it = options.find("creds-file"); it != options.end() && !it->second.empty()) {
    const std::string& path = it->second;
    TW_TRY(std::string text, read_owner_only(path, "файл с ключами"));
    auto doc = parse_json(text);
    if (!doc) return errf("{}: JSON: {}", path, doc.error());
    // Maps every unusable case to "": a top-level value that is not an object, a missing member,
    // or a member that is not a string. One emptiness check below then covers them all.
    auto member = [&](const char* name) -> std::string {
      if (!doc->is_object()) return "";
      auto m = doc->find(name);
      return m != doc->end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    std::string access = member("accessKey");
    std::string secret = member("secretKey");
    // {"accessKey": "a"} fails here, as does a numeric secretKey. The search does not go on to the
    // environment variables.
    if (access.empty() || secret.empty()) return errf("{}: нужны поля accessKey и secretKey", path);
    return std::optional<S3Credentials>(S3Credentials{std::move(access), std::move(secret), "file"});
  }
  auto ea = env_text(env, "TARNWICK_S3_ACCESS_KEY");
  auto es = env_text(env, "TARNWICK_S3_SECRET_KEY");
  // Both variables must be set and non-blank; one alone is ignored. The optionals are tested first
  // because dereferencing an empty one is undefined. The stored values are trimmed.
  if (ea && es && !trim_ws(*ea).empty() && !trim_ws(*es).empty())
    return std::optional<S3Credentials>(
        S3Credentials{std::string(trim_ws(*ea)), std::string(trim_ws(*es)), "env"});
  // No source at all is a successful result without a value, leaving the caller to decide whether
  // credentials are required.
  return std::optional<S3Credentials>();
}

}  // namespace tw::cli
