// Trusted issuers and the listing of indexed qualifications.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cards/search.hpp"  // QualificationView
#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct TrustedIssuer {
  std::string pubkey;
  std::string name;
  std::string added_at;
};

struct TrustedIssuerView {
  std::string pubkey;
  std::string npub;
  std::string name;
};
Json to_value(const TrustedIssuerView& v);

Result<bool> trusted_issuer_add(Db& db, std::string_view pubkey, std::string_view name);
Result<bool> trusted_issuer_remove(Db& db, std::string_view pubkey);
Result<std::vector<TrustedIssuer>> trusted_issuers_list(Db& db);
TrustedIssuerView trusted_issuer_view(const TrustedIssuer& t);

// Newest first; an empty subject lists all.
Result<std::vector<QualificationView>> quals_list(Db& db, std::string_view subject, int64_t now);

}  // namespace tw
