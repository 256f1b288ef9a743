// The node overview with its daily collections, the inbox and the demo data set.
#include <gtest/gtest.h>

#include "db/meta.hpp"
#include "node_fixture.hpp"
#include "util/time.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

// A failed call is reported here but does not stop the test, and an empty object comes back so
// that error text is never parsed as JSON.
Json overview(DesktopNode& n) {
  auto r = n.call("node_overview");
  EXPECT_TRUE(r.ok) << r.payload;
  return r.ok ? r.json() : Json::object();
}

}  // namespace

TEST(OverviewCommands, DailyCollectionsRunWhenDue) {
  DesktopNode n;
  // A collection's time is the clock's between the reads around the call that ran it.
  auto within = [](const std::optional<std::string>& at, int64_t from, int64_t to) {
    // Both ends are inclusive because the clock may show the same value before, during and after
    // the call. The test for an empty optional comes first, as the later terms dereference it.
    return at && std::stoll(*at) >= from && std::stoll(*at) <= to;
  };
  const int64_t before = tw::unix_now();
  auto first = n.call("node_overview");
  const int64_t after = tw::unix_now();
  ASSERT_TRUE(first.ok) << first.payload;
  // Matching the raw text at position 0 pins the order of the leading keys as well as their
  // values.
  EXPECT_EQ(first.payload.find("{\"info\":{\"name\":\"tarnwick Node\",\"version\":\"0.19.2\",\"schema\":16,"), 0u);
  EXPECT_NE(first.payload.find("\"relays\":{\"total\":"), std::string::npos);
  EXPECT_NE(first.payload.find("\"counts\":{\"events\":0,\"inboxUnread\":0,\"chatUnread\":0,"), std::string::npos);
  for (const char* key : {"pictures_gc_at", "chunks_gc_at"}) {
    auto at = get_meta(n, key);
    ASSERT_TRUE(at) << key;
    EXPECT_TRUE(within(at, before, after)) << key << " " << *at;
  }
  EXPECT_EQ(Json::parse(*get_meta(n, "pictures_gc_report"))["dryRun"], false);
  ASSERT_TRUE(get_meta(n, "chunks_gc_report"));

  // A recent or future time skips the collection; anything unreadable, padded or not positive runs it.
  const std::string now = std::to_string(tw::unix_now());
  const std::string future = std::to_string(tw::unix_now() + 5000);
  // The padded case is the same time as the first one with a space in front, so only the space
  // turns a skip into a run.
  const struct {
    std::string stored;
    bool runs;
  } cases[] = {{now, false}, {future, false}, {"abc", true}, {" " + now, true}, {"0", true}, {"-5", true}};
  for (const auto& c : cases) {
    // Both times get the same stored value, so a single overview call below decides both
    // collections for this case.
    for (const char* key : {"pictures_gc_at", "chunks_gc_at"}) put_meta(n, key, c.stored);
    const int64_t from = tw::unix_now();
    overview(n);
    const int64_t to = tw::unix_now();
    for (const char* key : {"pictures_gc_at", "chunks_gc_at"}) {
      auto at = get_meta(n, key);
      // A run replaces the stored text with a time between the two clock reads. A skip must leave
      // exactly the text that was stored, future time included.
      if (c.runs)
        EXPECT_TRUE(within(at, from, to)) << key << " '" << c.stored << "': " << at.value_or("none");
      else
        EXPECT_EQ(at, c.stored) << key;
    }
  }

  // With this row gone node_info still has to answer 16, so the reported schema must not depend on
  // the row being present.
  sql(n, "DELETE FROM meta WHERE key = 'schema_version'");
  EXPECT_EQ(n.call("node_info").json()["schema"], 16);
}

TEST(OverviewCommands, DemoDataSeedsCountsAndClears) {
  DesktopNode n;
  // A real unread row that the demo commands must leave alone. Its date in 2000 makes it older
  // than the seeded items, which puts it last in the list below.
  sql(n, "INSERT INTO inbox(id, from_did, kind, preview, read, received_at) VALUES ('real-1', 'did:x', 'note', 'п', "
         "0, '2000-01-01T00:00:00+00:00')");
  const Json before = overview(n);
  EXPECT_EQ(before["counts"]["inboxUnread"], 1);
  EXPECT_EQ(before["trust"]["score"], 50);

  // The second round seeds over the first and expects the same counts, so seeding again must not
  // double the rows.
  for (int round = 0; round < 2; ++round) {
    auto seeded = n.call("demo_seed");
    ASSERT_TRUE(seeded.ok) << seeded.payload;
    EXPECT_EQ(seeded.json(),
              "Демо-данные добавлены: заказы, гранты, квитанция, входящие, события доверия, файлы пакета.");
    const Json o = overview(n);
    // Two unread items are real-1 and one of the two demo items; the other demo item is already
    // read.
    EXPECT_EQ(o["counts"],
              Json({{"events", 0}, {"inboxUnread", 2}, {"chatUnread", 0}, {"ordersActive", 2}, {"ordersCompleted", 1},
                    {"grantsActive", 1}, {"trustEvents", 4}, {"packFiles", 2}}))
        << round;
    EXPECT_EQ(o["trust"]["score"], 262);
    EXPECT_EQ(o["trust"]["level"], "Basic");
  }

  auto listed = n.call("inbox_list");
  EXPECT_EQ(listed.payload.find("[{\"id\":\"demo-inbox-"), 0u) << listed.payload;  // declared order
  auto inbox = listed.json();
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_EQ(inbox[2]["id"], "real-1");  // the oldest last
  EXPECT_EQ(n.call("inbox_mark_read", {{"id", "demo-inbox-1"}}).payload, "null");
  EXPECT_EQ(n.call("inbox_mark_read", {{"id", "нет-такого"}}).payload, "null");
  // Marking demo-inbox-1 takes the count from 2 to 1, and the unknown id changes nothing although
  // it also answers null.
  EXPECT_EQ(overview(n)["counts"]["inboxUnread"], 1);

  auto cleared = n.call("demo_clear");
  ASSERT_TRUE(cleared.ok) << cleared.payload;
  EXPECT_EQ(cleared.json(), "Демо-данные удалены.");
  const Json after = overview(n);
  // The snapshot was taken with real-1 in place, so equality means the demo rows are gone and the
  // real one is still unread.
  EXPECT_EQ(after["counts"], before["counts"]);
  EXPECT_EQ(after["trust"], before["trust"]);
  EXPECT_EQ(n.call("inbox_list").json().size(), 1u);
}

TEST(OverviewCommands, DemoSeedIsAllOrNothing) {
  DesktopNode n;
  // The trigger fails the seed at its first pack_files row, and the text given to RAISE is what
  // the command must return.
  sql(n, "CREATE TRIGGER no_files BEFORE INSERT ON pack_files BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
  auto r = n.call("demo_seed");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "диск полон");
  // Orders and trust events belong to the same seed, so neither may remain once the file rows have
  // failed.
  const Json o = overview(n);
  EXPECT_EQ(o["counts"]["ordersActive"], 0);
  EXPECT_EQ(o["counts"]["trustEvents"], 0);
  sql(n, "DROP TRIGGER no_files");
  EXPECT_TRUE(n.call("demo_seed").ok);  // no transaction was left open
}
