/*
 * Works out a trust score from 0 to 1000 with a named level, and lists the orders and trust events
 * behind it. build_trust_snapshot runs five aggregate queries into a TrustInputs, and
 * trust_snapshot_from turns those figures into a score without touching the database. The listings
 * read the same two tables on their own and play no part in the score. The to_json overloads shape
 * the results for output.
 */
#include "actions/trust.hpp"

#include <algorithm>
#include <cmath>

#include "db/rows.hpp"

namespace tw {
namespace {

// Meant for aggregates that give one row even over an empty table, so a missing row counts as an
// error.
Result<double> real_of(Db& db, const char* sql) {
  TW_TRY(Stmt st, db.prepare(sql));
  TW_TRY(bool row, st.step());
  if (!row) return err("нет строки результата");
  return st.f64(0);
}

// Tests run from the highest bound down and each bound belongs to its level: 650 is Pro, 649 is
// Trusted.
std::string level_of(int64_t score) {
  if (score >= 850) return "Elite";
  if (score >= 650) return "Pro";
  if (score >= 400) return "Trusted";
  if (score >= 200) return "Basic";
  return "Newcomer";
}

}  // namespace

OJson to_json(const TrustComponent& c) {
  OJson o = OJson::object();
  o["label"] = c.label;
  // JSON has no NaN or infinity, so such a value goes out as null.
  o["value"] = std::isfinite(c.value) ? OJson(c.value) : OJson(nullptr);
  o["max"] = c.max;
  o["hint"] = c.hint;
  return o;
}

OJson to_json(const TrustSnapshot& s) {
  OJson o = OJson::object();
  o["score"] = s.score;
  o["level"] = s.level;
  OJson list = OJson::array();
  for (const auto& c : s.components) list.push_back(to_json(c));
  o["components"] = std::move(list);
  o["note"] = s.note;
  return o;
}

// Example: 5 completed orders give 50, an average rating of 4 gives 160, one verification 50, no
// stake 0, maturity 50. One lost dispute takes off 40, so the score is 270, level Basic.
TrustSnapshot trust_snapshot_from(const TrustInputs& in) {
  const double deals = static_cast<double>(std::min<int64_t>(in.completed, 20)) * 10.0;
  const double ratings = in.rating_avg > 0 ? std::min(in.rating_avg, 5.0) / 5.0 * 200.0 : 0.0;
  const double verifications = static_cast<double>(std::min<int64_t>(in.verifications, 3)) / 3.0 * 150.0;
  const double stake = std::min(in.stake, 100.0);
  // A fixed grant, so a node with no orders or events scores 50.
  const double maturity = 50.0;
  TrustSnapshot s;
  s.components = {
      {"История сделок", deals, 200, "завершённые заказы, лог-шкала (v0: линейно до 20)"},
      {"Оценки", ratings, 200, "байесовский рейтинг с весами оценщиков (v0: среднее)"},
      {"Граф сделок", 0, 150, "EigenTrust по контрагентам — подключится вместе с событиями сделок"},
      {"Верификации", verifications, 150, "VC/домен/портфолио (v0: счётчик событий verification)"},
      {"Stake", stake, 100, "добровольный залог в LN/стейблкоине — v0.4"},
      {"Созревание", maturity, 50, "возраст аккаунта и вестинг репутации (v0: фикс.)"},
  };
  // The dispute penalty enters only here and has no component, so the listed values can add up to
  // more than the score. The literal 0.0 is the deal graph's share.
  double total = ratings + deals + 0.0 + verifications + stake + maturity - 40.0 * static_cast<double>(in.disputes);
  // Must come before the clamp, which lets NaN through to the integer cast, where the result is
  // undefined.
  if (std::isnan(total)) total = 0;
  total = std::clamp(total, 0.0, 1000.0);
  s.score = static_cast<int64_t>(std::round(total));
  s.level = level_of(s.score);
  s.note = "v0: упрощённый расчёт без графа, внешних аттестаций и слэшинга";
  return s;
}

Result<TrustSnapshot> build_trust_snapshot(Db& db) {
  TrustInputs in;
  TW_TRY(in.completed, count_of(db, "SELECT COUNT(*) FROM orders WHERE status = 'completed'"));
  // AVG over no rows is NULL; COALESCE makes it 0, which trust_snapshot_from scores as no rating.
  TW_TRY(in.rating_avg, real_of(db, "SELECT COALESCE(AVG(weight), 0) FROM trust_events WHERE kind = 'rating'"));
  TW_TRY(in.verifications, count_of(db, "SELECT COUNT(*) FROM trust_events WHERE kind = 'verification'"));
  TW_TRY(in.stake, real_of(db, "SELECT COALESCE(SUM(weight), 0) FROM trust_events WHERE kind = 'stake'"));
  TW_TRY(in.disputes, count_of(db, "SELECT COUNT(*) FROM trust_events WHERE kind = 'dispute_lost'"));
  return trust_snapshot_from(in);
}

OJson to_json(const OrderView& v) {
  OJson o = OJson::object();
  o["id"] = v.id;
  o["role"] = v.role;
  o["peer"] = v.peer;
  o["title"] = v.title;
  o["price"] = v.price;
  o["currency"] = v.currency;
  o["status"] = v.status;
  o["deadline"] = v.deadline ? OJson(*v.deadline) : OJson(nullptr);
  o["createdAt"] = v.created_at;
  o["demo"] = v.demo;
  return o;
}

OJson to_json(const TrustEventView& e) {
  OJson o = OJson::object();
  o["id"] = e.id;
  o["subject"] = e.subject;
  o["kind"] = e.kind;
  o["weight"] = std::isfinite(e.weight) ? OJson(e.weight) : OJson(nullptr);
  o["note"] = e.note;
  o["createdAt"] = e.created_at;
  o["demo"] = e.demo;
  return o;
}

Result<std::vector<OrderView>> list_orders(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT id, role, peer, title, price, currency, status, deadline, created_at, demo\n"
                             "             FROM orders ORDER BY created_at DESC LIMIT 200"));
  // Columns are read by position, so the indexes must follow the SELECT list. Rows with equal
  // created_at come in no fixed order.
  return collect_rows<OrderView>(st, [](const Stmt& r) -> Result<OrderView> {
    OrderView v;
    v.id = r.text(0);
    v.role = r.text(1);
    v.peer = r.text(2);
    v.title = r.text(3);
    v.price = r.text(4);
    v.currency = r.text(5);
    v.status = r.text(6);
    v.deadline = r.opt_text(7);
    v.created_at = r.text(8);
    v.demo = r.i64(9) != 0;
    return v;
  });
}

Result<std::vector<TrustEventView>> list_trust_events(Db& db) {
  TW_TRY(Stmt st, db.prepare("SELECT id, subject, kind, weight, note, created_at, demo FROM trust_events\n"
                             "             ORDER BY created_at DESC LIMIT 200"));
  return collect_rows<TrustEventView>(st, [](const Stmt& r) -> Result<TrustEventView> {
    TrustEventView e;
    e.id = r.text(0);
    e.subject = r.text(1);
    e.kind = r.text(2);
    e.weight = r.f64(3);
    e.note = r.text(4);
    e.created_at = r.text(5);
    e.demo = r.i64(6) != 0;
    return e;
  });
}

}  // namespace tw
