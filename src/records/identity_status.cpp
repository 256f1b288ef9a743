/*
 * Writes the identity's facts as one JSON object in a fixed member order, with null for an absent
 * fact so that each key is present.
 */
#include "records/identity_status.hpp"

namespace tw {

OJson to_json(const IdentityStatus& s) {
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson o = OJson::object();
  o["exists"] = s.exists;
  o["pubkey"] = opt(s.pubkey);
  o["npub"] = opt(s.npub);
  o["did"] = opt(s.did);
  o["label"] = opt(s.label);
  o["createdAt"] = opt(s.created_at);
  o["keystorePath"] = s.keystore_path;
  return o;
}

}  // namespace tw
