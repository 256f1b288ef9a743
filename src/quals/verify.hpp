// Verifying a presented credential against the local index: did:web, revocation and the
// issuer's public fact around the presentation check.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "sdjwt/did_web.hpp"
#include "sdjwt/presentation.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr const char* kNoPublicFactWarning =
    "публичного факта в локальном индексе нет (не синхронизировано или отозвано)";

struct VcVerifyRequest {
  std::optional<std::string> issuer;
  std::optional<std::string> holder;
  std::optional<std::string> aud;
  std::optional<std::string> nonce;
  bool offline = false;
  bool require_fact = false;
  bool require_status = false;
  bool require_did_web = false;
};

using DidWebResolver = std::function<Result<DidWebResolution>(std::string_view did)>;

// The presentation text (untrimmed is fine); prints the verification report.
Result<Json> vc_verify(Db& db, std::string_view text, const VcVerifyRequest& req, int64_t now,
                       const DidWebResolver& resolve = resolve_did_web);

}  // namespace tw
