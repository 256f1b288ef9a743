// IdentityStatus: the identity's public facts as twctl and the desktop program print them.
#pragma once
#include <optional>
#include <string>

#include "util/json.hpp"

namespace tw {

struct IdentityStatus {
  bool exists = false;
  std::optional<std::string> pubkey;
  std::optional<std::string> npub;
  std::optional<std::string> did;
  std::optional<std::string> label;
  std::optional<std::string> created_at;  // "createdAt"
  std::string keystore_path;              // "keystorePath"
};

// Members exists, pubkey, npub, did, label, createdAt, keystorePath (absent facts as null).
OJson to_json(const IdentityStatus& s);

}  // namespace tw
