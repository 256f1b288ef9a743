// The onboarding checklist of a node: which steps are done for a role, the next step and the
// counters behind it. Only reads; never touches the network.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct ReadinessItem {
  std::string id;
  std::string title;
  std::string hint;
  bool done = false;
  bool optional = false;
  std::string view;
  std::string action;
};

struct Completeness {
  int64_t filled = 0;
  int64_t total = 6;
  std::vector<std::string> missing;
};

struct ReadinessCounts {
  int64_t relays_write = 0;
  int64_t profiles_indexed = 0;
  int64_t requests_outgoing = 0;
  int64_t requests_incoming_pending = 0;
  int64_t grants_received = 0;
  int64_t grants_issued_active = 0;
  int64_t pack_sections = 0;
  int64_t events = 0;
  bool published = false;
  bool company_card = false;
};

struct ReadinessReport {
  std::string role;
  std::string role_label;
  std::vector<ReadinessItem> items;
  int64_t done = 0;
  int64_t total = 0;
  int64_t required_done = 0;
  int64_t required_total = 0;
  int64_t percent = 0;
  std::optional<std::string> next;
  std::string next_hint;
  Completeness profile;
  Completeness company;
  ReadinessCounts counts;
};

using CardFieldLabels = std::vector<std::pair<const char*, const char*>>;
const CardFieldLabels& worker_card_labels();
const CardFieldLabels& company_card_labels();

// Filled fields of a card: non-empty after trimming. `table` must be "profile" or "company".
Completeness card_completeness(Db& db, const char* table, const CardFieldLabels& fields);
// One SELECT COUNT(*) without parameters; 0 when it fails.
int64_t count_query(Db& db, const char* sql);

// Whether relays answer now, as a live connection sees it: true when one is online, false when
// every one it follows has failed, none when it cannot tell (not running, still connecting).
using RelaysAnswer = std::optional<bool>;

// An invalid role text is the only failure. The relays item is done only while some relay may
// answer: `live` when it knows, else the last check (every write relay found offline: none).
Result<ReadinessReport> readiness_report(Db& db, const std::filesystem::path& data_dir,
                                         const std::optional<std::string>& role, RelaysAnswer live = std::nullopt);

// Records in declared order (the desktop program writes these).
OJson to_json(const ReadinessItem& i);
OJson to_json(const Completeness& c);
OJson to_json(const ReadinessCounts& c);
OJson to_json(const ReadinessReport& r);
// Generic values with sorted members (twctl prints these).
Json to_value(const ReadinessItem& i);
Json to_value(const Completeness& c);
Json to_value(const ReadinessCounts& c);
Json to_value(const ReadinessReport& r);

}  // namespace tw
