/*
 * Checks the readiness report, a checklist worked out from the database, the node's directory, an
 * optional role and an optional word from the live connection. Tests write rows and meta values,
 * ask for a new report after each change, and look at single items, the counts and the item named
 * as next. The report is computed afresh on each call, so a test can walk one database through
 * several states, and later checks build on rows written earlier. Item order matters as well,
 * since next follows it.
 */
#include <gtest/gtest.h>

#include "actions/readiness.hpp"
#include "cards_test_util.hpp"
#include "db/open.hpp"
#include "util/fs.hpp"
#include "../support/temp_dir.hpp"

using namespace tw;
using namespace tw::testing_cards;

namespace {
Db seeded_db() {
  Db db = memory_db();
  EXPECT_TRUE(seed_defaults(db));
  return db;
}
std::vector<std::string> ids(const ReadinessReport& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.id);
  return out;
}
// Returns a reference into the report, so the report must outlive it. item(*readiness_report(...),
// "x").done is fine, as the temporary lives to the end of the full expression, but anything kept
// longer must be copied. An unknown id throws, which gtest reports as a failed test.
const ReadinessItem& item(const ReadinessReport& r, const std::string& id) {
  for (const auto& i : r.items)
    if (i.id == id) return i;
  throw std::runtime_error("no item " + id);
}
}  // namespace

TEST(Readiness, NewWorkerNode) {
  Db db = seeded_db();
  // The directory need not exist: the report still comes back, with identity and pack simply open.
  // No role is given or stored, so it falls back to worker.
  auto r = readiness_report(db, "/nonexistent-dir", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, "worker");
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"identity", "card", "relays", "published", "pack", "security"}));
  EXPECT_TRUE(item(*r, "relays").done);
  EXPECT_TRUE(item(*r, "security").done);
  EXPECT_EQ(r->done, 2);
  EXPECT_EQ(r->total, 6);
  EXPECT_EQ(r->required_done, 1);
  EXPECT_EQ(r->required_total, 3);
  EXPECT_EQ(r->percent, 33);
  EXPECT_EQ(r->next, "identity");
  EXPECT_EQ(r->next_hint, item(*r, "identity").hint);
  EXPECT_EQ(item(*r, "card").hint,
            "Пусто: Специализация, О себе, Навыки, Роли, Город, Ожидания по оплате. Публичный слой видят все — "
            "контакты и документы сюда не пишите.");
}

TEST(Readiness, RolesAndCompleteness) {
  Db db = seeded_db();
  CompanyRow c;
  c.name = "Acme";
  ASSERT_TRUE(save_company_row(db, c));
  // The given role is trimmed and lower-cased, Cyrillic letters included, before it is matched,
  // and a synonym maps to its canonical name.
  auto r = readiness_report(db, "/nonexistent-dir", std::string(" Работодатель "));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, "employer");
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"identity", "card", "company", "relays", "index", "request", "grant"}));
  EXPECT_FALSE(item(*r, "company").optional);
  EXPECT_TRUE(item(*r, "index").optional);
  EXPECT_EQ(r->profile.filled, 1);  // the company card for an employer
  EXPECT_EQ(r->profile.missing.front(), "О компании и вакансиях");
  // The worker's list has 6 items and the employer's 7; identity, card and relays are in both, so
  // the union is 6 + 7 - 3 = 10.
  EXPECT_EQ(ids(*readiness_report(db, "/x", std::string("both"))).size(), 10u);
  EXPECT_TRUE(item(*readiness_report(db, "/x", std::string("both")), "company").optional);

  ProfileRow w;
  w.headline = "Dev";
  ASSERT_TRUE(save_profile_row(db, w));
  auto one = readiness_report(db, "/x", std::nullopt);
  // One filled field of the six does not complete the card; adding the salary makes two, and the
  // item is ticked below with the hint changing from what is empty to what could be added.
  EXPECT_FALSE(item(*one, "card").done);
  EXPECT_EQ(item(*one, "card").hint.rfind("Пусто: О себе, Навыки, Роли, Город, Ожидания по оплате.", 0), 0u);
  w.salary = "1";
  ASSERT_TRUE(save_profile_row(db, w));
  auto two = readiness_report(db, "/x", std::nullopt);
  EXPECT_TRUE(item(*two, "card").done);
  EXPECT_EQ(item(*two, "card").hint.rfind("Заполнено 2/6 полей. Можно добавить: О себе, Навыки, Роли, Город.", 0), 0u);

  auto bad = readiness_report(db, "/x", std::string(" Boss "));
  ASSERT_FALSE(bad);
  // The message quotes the role after trimming and lower-casing, not as it was typed.
  EXPECT_EQ(bad.error(), "неизвестная роль «boss»: worker|employer|both");
}

TEST(Readiness, PublishedCountAutolockAndNext) {
  Db db = seeded_db();
  const std::string key(64, 'a');
  ASSERT_TRUE(meta_set(db, "nostr_pubkey", key));
  // The author has to equal the nostr_pubkey set above and the kind has to be 0, or the row would
  // not count as this node's published card.
  ASSERT_TRUE(db.exec(("INSERT INTO events(id, kind, author, created_at) VALUES ('e', '0', '" + key + "', 'x')").c_str()));
  EXPECT_TRUE(readiness_report(db, "/x", std::nullopt)->counts.published);
  // A recorded count of 0 relays overrides the stored event: the card was signed but nobody took
  // it. A value that is not a number, such as "three", is ignored and the event alone decides
  // again.
  ASSERT_TRUE(meta_set(db, "profile_publish_relays", "0"));
  EXPECT_FALSE(readiness_report(db, "/x", std::nullopt)->counts.published);
  ASSERT_TRUE(meta_set(db, "profile_publish_relays", "three"));
  EXPECT_TRUE(readiness_report(db, "/x", std::nullopt)->counts.published);
  ASSERT_TRUE(meta_set(db, "profile_publish_relays", "3"));
  EXPECT_EQ(item(*readiness_report(db, "/x", std::nullopt), "published").hint,
            "Подписанная карточка (kind 0) принята релеями: 3. Такой её видят работодатели.");

  // Only a number of zero or less unticks the item. Blank or unreadable values leave it ticked, as
  // on a new node where nothing is stored.
  for (const char* v : {"0", "-5"}) {
    ASSERT_TRUE(meta_set(db, "session_autolock_secs", v));
    EXPECT_FALSE(item(*readiness_report(db, "/x", std::nullopt), "security").done) << v;
  }
  for (const char* v : {"", "+", "abc", " 60 "}) {
    ASSERT_TRUE(meta_set(db, "session_autolock_secs", v));
    EXPECT_TRUE(item(*readiness_report(db, "/x", std::nullopt), "security").done) << v;
  }

  // All required done, an optional one open: next names it.
  ProfileRow w = sample_worker();
  ASSERT_TRUE(save_profile_row(db, w));
  auto r = readiness_report(db, "/x", std::nullopt);
  EXPECT_EQ(r->required_done, r->required_total);
  // This leans on the state left by the steps above: the key, the event with 3 relays and the last
  // autolock value tick the other items, so pack is the first one open.
  EXPECT_EQ(r->next, "pack");

  ASSERT_TRUE(meta_set(db, "pack_manifest",
                       R"({"v":"1","id":"p","updatedAt":"t","sections":[{"id":"summary","title":"S","size":0,)"
                       R"("hash":"h"},{"id":"files","title":"F","size":0,"hash":"h","filesCount":1}]})"));
  // The stored manifest alone does not count: the sections come from the pack file.
  EXPECT_EQ(readiness_report(db, "/x", std::nullopt)->counts.pack_sections, 0);

  // Uses the report taken before the manifest was stored. The size pins the number of counters in
  // the JSON, so adding one means changing this line.
  Json v = to_value(*r);
  EXPECT_TRUE(v["next"].is_string());
  EXPECT_EQ(v["counts"].size(), 10u);
}

// The relays item is ticked only while some write relay may answer: the live connection's word
// when it has one, else the last check; read-only relays never count.
TEST(Readiness, RelaysItemNeedsARelayThatAnswers) {
  struct Case {
    const char* statuses;  // write relays' last check, comma-separated
    RelaysAnswer live;
    bool done;
  };
  // The live word wins in both directions: true ticks the item although both checks say offline,
  // and false unticks it although one says online. Without it, one relay that is not offline is
  // enough.
  const Case cases[] = {
      {"unknown,unknown", std::nullopt, true},  // never checked: may answer
      {"offline,online", std::nullopt, true},
      {"offline,offline", std::nullopt, false},
      {"offline,offline", true, true},  // the live connection is newer than the check
      {"online,unknown", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.statuses) + (c.live ? (*c.live ? " live" : " dead") : ""));
    Db db = memory_db();
    // Clears whatever relays the new database holds, so the hint's count of 2 covers just the rows
    // added here.
    ASSERT_TRUE(db.exec("DELETE FROM relays"));
    int n = 0;
    for (const auto& st : split_list(c.statuses))
      ASSERT_TRUE(db_exec(db, "INSERT INTO relays (url, status, created_at) VALUES (?1, ?2, 'x')",
                          "ws://r" + std::to_string(++n), st));
    // A read-only relay that answers does not publish anything.
    ASSERT_TRUE(db.exec("INSERT INTO relays (url, can_write, status, created_at) VALUES ('ws://ro', 0, 'online', 'x')"));
    auto r = readiness_report(db, "/nonexistent-dir", std::string("worker"), c.live);
    ASSERT_TRUE(r);
    const auto& it = item(*r, "relays");
    EXPECT_EQ(it.done, c.done);
    if (!c.done) {
      EXPECT_EQ(it.hint, "Релеи с записью есть (2), но ни один не отвечает: нет сети или релеи недоступны. "
                         "Пока связи нет, карточка не публикуется и заявки не читаются.");
      // The open relays item does not jump the queue, because identity is open too and stands
      // before it.
      EXPECT_EQ(r->next, "identity");  // still in list order
    }
  }
}

// A pack file that is there but does not read is said so with its reason, not as a pack to make.
TEST(Readiness, UnreadablePackFileIsNamedAsSuch) {
  Db db = seeded_db();
  ASSERT_TRUE(save_profile_row(db, sample_worker()));
  twtest::TempDir tmp{"tw-readiness"};
  const auto dir = tmp.path;
  const auto pack = dir / "pack.enc.json";
  // The file exists but its text is not JSON, so reading fails at the parsing step rather than for
  // want of a file.
  ASSERT_TRUE(write_file_atomic(pack, "не JSON", 0600));
  const std::string hint = item(*readiness_report(db, dir, std::string("worker")), "pack").hint;
  // Only the start is compared: the reader's own reason follows the path, and its wording is not
  // pinned here.
  EXPECT_EQ(hint.rfind("Файл пакета есть, но не читается: " + pack.string() + ": ", 0), 0u) << hint;
  std::filesystem::remove(pack);
  // With the file gone the same call suggests making a pack again, so the unreadable state is not
  // remembered anywhere.
  EXPECT_EQ(item(*readiness_report(db, dir, std::string("worker")), "pack").hint,
            "Соберите резюме и файлы в приватный пакет: их увидят только по вашему одобрению.");
}
