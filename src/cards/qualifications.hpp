// Qualifications index: kind 30081 events read into records, one row per (issuer, slot),
// with a full-text companion row under the same rowid.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/event.hpp"
#include "db/db.hpp"
#include "util/result.hpp"

namespace tw {

inline constexpr uint64_t kKindQualification = 30081;

struct QualificationRecord {
  std::string event_id;
  std::string slot;
  std::string subject;
  std::string issuer;
  std::string issuer_name;
  std::string issuer_domain;
  std::string qtype;
  std::string title;
  std::vector<std::string> tags;
  int64_t issued_at = 0;
  int64_t valid_until = 0;
  std::string status;  // parsed status; the table always holds 'active'
};

// The first tag whose first element is exactly `name`; its value is the second element.
const std::vector<std::string>* first_tag(const Tags& tags, std::string_view name);

Result<QualificationRecord> parse_qualification_event(const Event& ev);

// Whether the index changed, or an error text.
Result<bool> store_qualification(Db& db, const Event& ev, const std::string& relay);
// Same, for an event whose signature the caller has already checked.
Result<bool> store_qualification_checked(Db& db, const Event& ev, const std::string& relay);

// Whether a qualification of this issuer (hex, any case) and slot is indexed; a failed lookup
// counts as no.
bool qualification_slot_known(Db& db, std::string_view issuer, std::string_view slot);

// Every pubkey of trusted_issuers (stored lower-case).
Result<std::set<std::string>> trusted_issuer_keys(Db& db);

std::string qualification_slot(std::string_view subject, std::string_view qtype, std::string_view title);

}  // namespace tw
