// Secret sources for timer-run maintenance commands: options, owner-only files, environment.
#pragma once
#include <optional>
#include <string>

#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "util/result.hpp"

namespace tw::cli {

struct S3Credentials {
  std::string access_key;
  std::string secret_key;
  std::string source;  // "explicit", "file" or "env"
};

// "--token", "--token-file", TARNWICK_IPFS_TOKEN_FILE, TARNWICK_IPFS_TOKEN; none when no source.
Result<std::optional<std::string>> ipfs_token_source(const OptionMap& options, const EnvLookup& env = process_env);

// "--access-key" with "--secret-key", "--creds-file", TARNWICK_S3_ACCESS_KEY with
// TARNWICK_S3_SECRET_KEY; none when no source.
Result<std::optional<S3Credentials>> s3_credentials_source(const OptionMap& options,
                                                           const EnvLookup& env = process_env);

}  // namespace tw::cli
