// The dashboard's figures (relay and table counters), the inbox table, the fixed demo data
// set and the daily automatic collections of card pictures and pack chunks.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

struct RelayCounts {
  int64_t total = 0, online = 0, read = 0, write = 0;
};

// Only the chat counter leaves demo rows out.
struct NodeCounts {
  int64_t events = 0, inbox_unread = 0, chat_unread = 0, orders_active = 0, orders_completed = 0,
          grants_active = 0, trust_events = 0, pack_files = 0;
};

OJson to_json(const RelayCounts& r);
OJson to_json(const NodeCounts& c);

// One query per counter, in a fixed order; the first failure is returned. The grants counter
// settles a rotation cut short first and leaves out the issued grants whose withdrawal is still
// pending (`pack_withdrawal_pending`).
Result<RelayCounts> read_relay_counts(Db& db);
Result<NodeCounts> read_node_counts(Db& db, const std::filesystem::path& data_dir);

// The daily collections: each one runs when its last run ("pictures_gc_at" / "chunks_gc_at")
// is 86400 s or more ago, or unknown; failures are ignored.
void run_daily_collections(Db& db, const std::filesystem::path& data_dir);

struct InboxItem {
  std::string id, from, kind, preview;
  bool read = false;
  std::string received_at;
};
OJson to_json(const InboxItem& i);

// Newest first, at most 200, demo rows included.
Result<std::vector<InboxItem>> list_inbox(Db& db);
// An unknown id changes nothing and is no error.
Status mark_inbox_read(Db& db, const std::string& id);

inline constexpr const char* kDemoSeeded =
    "Демо-данные добавлены: заказы, гранты, квитанция, входящие, события доверия, файлы пакета.";
inline constexpr const char* kDemoCleared = "Демо-данные удалены.";

// The fixed demo rows (demo = 1), all or nothing; times are `now`, now + 4 days and
// now + 7 days. Seeding again replaces the rows.
Status seed_demo_data(Db& db, int64_t now);
// Removes the demo rows table by table; a failure leaves the tables before it cleared.
Status clear_demo_data(Db& db);

}  // namespace tw
