/*
 * Gathers the counters for relays and for the node, lists the inbox and marks its items read,
 * starts the cleanup jobs, and seeds or clears demo rows. The counters are separate COUNT queries,
 * and the first that fails ends the read with its error. The demo part is driven by two tables of
 * SQL text: seeding writes rows with demo = 1 in one transaction, and clearing deletes by that
 * flag. The to_json functions only rename the fields for output.
 */
#include "actions/overview.hpp"

#include "cards/pictures.hpp"
#include "db/rows.hpp"
#include "files/gc.hpp"
#include "pack/ops.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// One demo statement: its text and which times (T0, T4, T7) fill ?1 and ?2.
enum class T { Now, In4Days, In7Days };
// The times stand in placeholder order: {In4Days, Now} puts the deadline into ?1 and the creation
// time into ?2. Their number must match the placeholders, because SQLite reads an unbound one as
// NULL.
struct DemoRow {
  const char* sql;
  std::vector<T> times;
};

// The ids are fixed and the statements replace, so seeding again renews the times instead of
// adding rows. Each row sets demo to 1, which is what clearing looks for. The receipt names
// demo-order-3, which is inserted before it.
const DemoRow kDemoRows[] = {
    {"INSERT OR REPLACE INTO orders(id, role, peer, title, price, currency, status, deadline, created_at, demo)\n"
     "             VALUES ('demo-order-1','customer','did:key:z6MkWorkerDemo111','Сверстать лендинг сервиса','35000',"
     "'RUB','in_progress',?1,?2,1)",
     {T::In4Days, T::Now}},
    {"INSERT OR REPLACE INTO orders(id, role, peer, title, price, currency, status, deadline, created_at, demo)\n"
     "             VALUES ('demo-order-2','worker','did:key:z6MkCustomerDemo222','Починить парсер выдачи','12000',"
     "'RUB','delivered',?1,?2,1)",
     {T::In4Days, T::Now}},
    {"INSERT OR REPLACE INTO orders(id, role, peer, title, price, currency, status, deadline, created_at, demo)\n"
     "             VALUES ('demo-order-3','customer','did:key:z6MkDesignDemo333','Иконка трея и мини-брендбук','8000',"
     "'RUB','completed',NULL,?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO grants(id, peer_did, scope, mode, state, expires_at, created_at, demo)\n"
     "             VALUES ('demo-grant-1','did:key:z6MkEmployerDemo444','[\"cv.summary\",\"cv.experience\"]','M1',"
     "'active',?1,?2,1)",
     {T::In7Days, T::Now}},
    {"INSERT OR REPLACE INTO receipts(id, order_id, amount, currency, method, status, ts, demo)\n"
     "             VALUES ('demo-receipt-1','demo-order-3','8000','RUB','escrow_ledger_v0','released',?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO inbox(id, from_did, kind, preview, read, received_at, demo)\n"
     "             VALUES ('demo-inbox-1','did:key:z6MkEmployerDemo444','access_request','Просит CV и контакты для "
     "вакансии backend, срок доступа 7 дней',0,?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO inbox(id, from_did, kind, preview, read, received_at, demo)\n"
     "             VALUES ('demo-inbox-2','did:key:z6MkHRDemo555','access_request','Запрос только на подтверждение "
     "квалификации CKA',1,?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO trust_events(id, subject, kind, weight, note, created_at, demo)\n"
     "             VALUES ('demo-trust-1','me','order_completed',20,'Заказ «Иконка трея» завершён',?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO trust_events(id, subject, kind, weight, note, created_at, demo)\n"
     "             VALUES ('demo-trust-2','me','rating',4.8,'Оценка заказчика после обеих сторон',?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO trust_events(id, subject, kind, weight, note, created_at, demo)\n"
     "             VALUES ('demo-trust-3','me','verification',1,'Подтверждён домен и навык kubernetes',?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO trust_events(id, subject, kind, weight, note, created_at, demo)\n"
     "             VALUES ('demo-trust-4','me','dispute_lost',-1,'Демо-штраф: проигранный спор (для вида штрафов)',"
     "?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO pack_files(id, name, size, cid, state, updated_at, demo)\n"
     "             VALUES ('demo-pack-1','CV_2026.pdf',254300,'bafybeidemo0001','local',?1,1)",
     {T::Now}},
    {"INSERT OR REPLACE INTO pack_files(id, name, size, cid, state, updated_at, demo)\n"
     "             VALUES ('demo-pack-2','diploma.pdf',841200,'bafybeidemo0002','backed_up',?1,1)",
     {T::Now}},
};

// Each table seeded above has its line here; a demo row for a further table needs one too, or it
// would outlive the clearing.
const char* const kDemoClear[] = {
    "DELETE FROM orders WHERE demo = 1",      "DELETE FROM grants WHERE demo = 1",
    "DELETE FROM receipts WHERE demo = 1",    "DELETE FROM trust_events WHERE demo = 1",
    "DELETE FROM pack_files WHERE demo = 1",  "DELETE FROM inbox WHERE demo = 1",
};

}  // namespace

OJson to_json(const RelayCounts& r) {
  OJson o = OJson::object();
  o["total"] = r.total;
  o["online"] = r.online;
  o["read"] = r.read;
  o["write"] = r.write;
  return o;
}

OJson to_json(const NodeCounts& c) {
  OJson o = OJson::object();
  o["events"] = c.events;
  o["inboxUnread"] = c.inbox_unread;
  o["chatUnread"] = c.chat_unread;
  o["ordersActive"] = c.orders_active;
  o["ordersCompleted"] = c.orders_completed;
  o["grantsActive"] = c.grants_active;
  o["trustEvents"] = c.trust_events;
  o["packFiles"] = c.pack_files;
  return o;
}

// The counts overlap: a relay that can be both read and written is in both read and write, so the
// two may add up to more than total.
Result<RelayCounts> read_relay_counts(Db& db) {
  RelayCounts r;
  TW_TRY(r.total, count_of(db, "SELECT COUNT(*) FROM relays"));
  TW_TRY(r.online, count_of(db, "SELECT COUNT(*) FROM relays WHERE status = 'online'"));
  TW_TRY(r.read, count_of(db, "SELECT COUNT(*) FROM relays WHERE can_read = 1"));
  TW_TRY(r.write, count_of(db, "SELECT COUNT(*) FROM relays WHERE can_write = 1"));
  return r;
}

Result<NodeCounts> read_node_counts(Db& db, const std::filesystem::path& data_dir) {
  NodeCounts c;
  TW_TRY(c.events, count_of(db, "SELECT COUNT(*) FROM events"));
  TW_TRY(c.inbox_unread, count_of(db, "SELECT COUNT(*) FROM inbox WHERE read = 0"));
  // Demo messages are left out here by their flag. The other counters do not look at it, so seeded
  // rows show up in them.
  TW_TRY(c.chat_unread,
         count_of(db, "SELECT COUNT(*) FROM messages WHERE demo = 0 AND direction = 'in' AND read = 0"));
  // Active means one of the statuses listed, so a new status is not counted until it is added
  // here. Of the three seeded orders, 'in_progress' and 'delivered' count as active and the third
  // as completed.
  TW_TRY(c.orders_active,
         count_of(db, "SELECT COUNT(*) FROM orders WHERE status IN "
                      "('draft','published','accepted','funded','in_progress','delivered')"));
  TW_TRY(c.orders_completed, count_of(db, "SELECT COUNT(*) FROM orders WHERE status = 'completed'"));
  // While a pack withdrawal is pending, grants with the role 'issued' are not counted, though
  // their state still says 'active'.
  TW_TRY(c.grants_active, count_of(db, pack_withdrawal_pending(db, data_dir)
                                            ? "SELECT COUNT(*) FROM grants WHERE state = 'active' AND role != 'issued'"
                                            : "SELECT COUNT(*) FROM grants WHERE state = 'active'"));
  TW_TRY(c.trust_events, count_of(db, "SELECT COUNT(*) FROM trust_events"));
  TW_TRY(c.pack_files, count_of(db, "SELECT COUNT(*) FROM pack_files"));
  return c;
}

// Both results are dropped on purpose of the cast: an error from the pictures step does not keep
// the chunks step from running, and the caller learns of neither.
void run_daily_collections(Db& db, const std::filesystem::path& data_dir) {
  (void)run_pictures_gc(db, data_dir);
  (void)auto_chunks_gc(db, data_dir);
}

OJson to_json(const InboxItem& i) {
  OJson o = OJson::object();
  o["id"] = i.id;
  o["from"] = i.from;
  o["kind"] = i.kind;
  o["preview"] = i.preview;
  o["read"] = i.read;
  o["receivedAt"] = i.received_at;
  return o;
}

// Newest first by comparing received_at as text, which follows time as long as the rows share one
// UTC form. The list stops at 200 items while the unread counter covers the whole table, so the
// counter can exceed what is listed.
Result<std::vector<InboxItem>> list_inbox(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT id, from_did, kind, preview, read, received_at FROM inbox\n"
                             "             ORDER BY received_at DESC LIMIT 200"));
  return collect_rows<InboxItem>(st, [](const Stmt& r) -> Result<InboxItem> {
    InboxItem i;
    i.id = r.text(0);
    i.from = r.text(1);
    i.kind = r.text(2);
    i.preview = r.text(3);
    i.read = r.i64(4) != 0;
    i.received_at = r.text(5);
    return i;
  });
}

// An id without a row matches nothing, and marking an item twice leaves it read.
Status mark_inbox_read(Db& db, const std::string& id) {
  return db_exec(db, "UPDATE inbox SET read = 1 WHERE id = ?1", id);
}

Status seed_demo_data(Db& db, int64_t now) {
  // All rows share one starting moment. The offsets are in seconds: 345600 is 4 × 86400 and 604800
  // is 7 × 86400.
  const std::string t0 = rfc3339(now);
  const std::string t4 = rfc3339(sat_add(now, 345600));
  const std::string t7 = rfc3339(sat_add(now, 604800));
  // SQLite refuses a BEGIN inside an open transaction, so the caller must not hold one.
  TW_CHECK(db.exec("BEGIN"));
  for (const auto& row : kDemoRows) {
    // The lambda catches the early return of TW_TRY, so a failed prepare reaches the rollback
    // below instead of leaving the function with the transaction open. It also ends the
    // statement's scope before the rollback or commit.
    Status st = [&]() -> Status {
      TW_TRY(Stmt s, db.prepare(row.sql));
      int i = 1;
      // SQLite numbers parameters from 1, so the first time goes to ?1.
      for (T t : row.times) s.bind(i++, t == T::Now ? t0 : t == T::In4Days ? t4 : t7);
      return s.run();
    }();
    if (!st) {
      (void)db.exec("ROLLBACK");
      // The caller gets the error of the failed row, not the outcome of the rollback.
      return st;
    }
  }
  Status done = db.exec("COMMIT");
  // A commit that failed (busy) leaves the transaction open: end it so nothing half-seeded stays.
  if (!done && sqlite3_get_autocommit(db.raw()) == 0) (void)db.exec("ROLLBACK");
  return done;
}

Status clear_demo_data(Db& db) {
  // The first failure ends the loop. Repeating the call is harmless, as the deletes match only
  // rows still flagged as demo.
  for (const char* sql : kDemoClear) TW_CHECK(db.exec(sql));
  return ok_status();
}

}  // namespace tw
