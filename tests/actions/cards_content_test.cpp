/*
 * Pins the exact JSON text built from a worker row and a company row, how the sides are read back
 * out of such text, and the marks for paused and deleted sides. The manifest and photo extras are
 * not passed in: they come from the meta table, so a test stores them first and then builds the
 * content. The mark tests write through the helpers and then look at the raw meta keys, since both
 * the stored form and the removal of a key matter. Steps inside a test build on what earlier steps
 * left in the same database.
 */
#include <gtest/gtest.h>

#include "actions/card_content.hpp"
#include "actions/marks.hpp"
#include "cards_test_util.hpp"
#include "files/photo.hpp"
#include "pack/manifest.hpp"

using namespace tw;
using namespace tw::testing_cards;

TEST(CardContent, WithdrawnCardHasFourMembers) {
  Db db = memory_db();
  // The whole text is compared, so an added member, a changed key order or an omitted empty text
  // fails here.
  EXPECT_EQ(build_card_content(db, "did:key:z1", std::nullopt, std::nullopt, false),
            R"({"about":"","location":"","name":"","tarnwick":{"did":"did:key:z1","v":"0.2"}})");
  // Rows that exist but hold nothing give the same shape as absent rows: no worker or employer
  // member appears.
  EXPECT_EQ(build_card_content(db, "d", ProfileRow{}, CompanyRow{}, false),
            R"({"about":"","location":"","name":"","tarnwick":{"did":"d","v":"0.2"}})");
}

TEST(CardContent, TopLevelTextsFollowTheCards) {
  Db db = memory_db();
  ProfileRow w;
  // Only roles are set, so the name stays empty while the about text falls back to the roles.
  w.roles = "dev";
  auto c = parse_json(build_card_content(db, "d", w, std::nullopt, false));
  EXPECT_EQ((*c)["name"], "");
  EXPECT_EQ((*c)["about"], "dev");

  CompanyRow co = sample_company();
  // The location is the first city that is not blank: the list splits into a blank, Kazan and
  // Moscow, which gives Kazan.
  co.cities = " , Kazan, Moscow";
  c = parse_json(build_card_content(db, "d", std::nullopt, co, false));
  EXPECT_EQ((*c)["location"], "Kazan");
  EXPECT_EQ((*c)["name"], "Acme");
  EXPECT_FALSE((*c)["tarnwick"].contains("worker"));
  co.cities = "";
  c = parse_json(build_card_content(db, "d", ProfileRow{}, co, false));
  EXPECT_EQ((*c)["location"], "");
  EXPECT_EQ((*c)["tarnwick"]["employer"]["name"], "Acme");

  ProfileRow full = sample_worker();
  // With both cards present the worker side decides the top-level texts. Its blank location stays
  // blank and is not filled from the company's cities.
  full.location = "";
  c = parse_json(build_card_content(db, "d", full, sample_company(), false));
  EXPECT_EQ((*c)["location"], "");
  EXPECT_EQ((*c)["name"], "Backend developer");
  EXPECT_TRUE((*c)["tarnwick"].contains("worker"));
  EXPECT_TRUE((*c)["tarnwick"].contains("employer"));
}

TEST(CardContent, ExtrasAddManifestAndEnabledPicture) {
  Db db = memory_db();
  ASSERT_TRUE(meta_set(db, "pack_manifest",
                       R"({"v":"1","id":"abcd","updatedAt":"t","sections":[{"id":"files","title":"F","size":3,)"
                       R"("hash":"h","filesCount":2,"bytes":10,"hasPhoto":true},{"id":"summary","title":"S",)"
                       R"("size":0,"hash":"e"}]})"));
  ASSERT_TRUE(meta_set(db, "public_photo",
                       R"({"dataUrl":"data:image/jpeg;base64,AA==","bytes":1,"width":2,"height":3,)"
                       R"("sourceSha256":"x","enabled":false})"));
  ProfileRow w = sample_worker();
  auto c = parse_json(build_card_content(db, "d", w, std::nullopt, true));
  ASSERT_TRUE(c->contains("pack"));
  EXPECT_FALSE(c->contains("picture"));
  // Sections keep their stored order while keys inside each object are sorted. Optional members
  // such as filesCount are left out of the section that lacks them, not written as null.
  EXPECT_EQ(dump_compact((*c)["pack"]),
            R"({"id":"abcd","sections":[{"bytes":10,"filesCount":2,"hasPhoto":true,"hash":"h","id":"files",)"
            R"("size":3,"title":"F"},{"hash":"e","id":"summary","size":0,"title":"S"}],"updatedAt":"t","v":"1"})");

  // The same photo without the enabled member counts as enabled; only the explicit false above
  // kept it out.
  ASSERT_TRUE(meta_set(db, "public_photo",
                       R"({"dataUrl":"data:image/jpeg;base64,AA==","bytes":1,"width":2,"height":3,)"
                       R"("sourceSha256":"x"})"));
  std::string text = build_card_content(db, "d", w, std::nullopt, true);
  c = parse_json(text);
  EXPECT_EQ((*c)["picture"], "data:image/jpeg;base64,AA==");
  // Members stay in byte order at the top level.
  EXPECT_LT(text.find("\"pack\""), text.find("\"picture\""));
  EXPECT_LT(text.find("\"picture\""), text.find("\"tarnwick\""));

  // The manifest and photo are still stored, but the last argument is now false, so neither is
  // added.
  c = parse_json(build_card_content(db, "d", w, std::nullopt, false));
  EXPECT_FALSE(c->contains("pack"));
  EXPECT_FALSE(c->contains("picture"));
}

TEST(CardContent, BrokenStoredExtrasAreSkipped) {
  Db db = memory_db();
  // This manifest lacks updatedAt and sections, and the photo below has bytes as a string. Such
  // values must not fail the build: the extras drop out and the card itself is still produced.
  ASSERT_TRUE(meta_set(db, "pack_manifest", R"({"v":"1","id":"x"})"));
  ASSERT_TRUE(meta_set(db, "public_photo", R"({"dataUrl":"d","bytes":"1"})"));
  auto c = parse_json(build_card_content(db, "d", sample_worker(), std::nullopt, true));
  EXPECT_FALSE(c->contains("pack"));
  EXPECT_FALSE(c->contains("picture"));
  EXPECT_FALSE(stored_pack_manifest(db));
  EXPECT_FALSE(read_public_photo(db));
}

TEST(CardSides, OnlyObjectsWithTarnwickObjectGiveSides) {
  for (const char* text : {"null", "[]", "{}", R"({"tarnwick":"x"})", "not json", ""})
    EXPECT_EQ(parse_card_sides(text), Json::object()) << text;
  // The version is not a side and is dropped, yet a null worker is kept: the presence of the key
  // counts, not the type of its value.
  EXPECT_EQ(dump_compact(parse_card_sides(R"({"tarnwick":{"worker":null,"v":"0.2"}})")), R"({"worker":null})");
  EXPECT_EQ(dump_compact(parse_card_sides(R"({"tarnwick":{"employer":{"name":"A"},"worker":[1]}})")),
            R"({"employer":{"name":"A"},"worker":[1]})");
}

TEST(CardMarks, PausedSidesReadTrimmedAndStoredWithTime) {
  Db db = memory_db();
  EXPECT_EQ(dump_compact(to_generic(paused_view_to_json(read_paused_view(db)))), R"({"pausedAt":null,"sides":[]})");
  ASSERT_TRUE(meta_set(db, "cards_paused_sides", " worker, ,employer "));
  EXPECT_EQ(read_paused_sides(db), (std::vector<std::string>{"worker", "employer"}));
  // A time made only of blanks reads as no time, just as if the key were missing.
  ASSERT_TRUE(meta_set(db, "cards_paused_at", "  "));
  EXPECT_FALSE(read_paused_at(db));

  // Storing a side also writes a fresh time over the blank one set above, which is why a time can
  // be read now.
  ASSERT_TRUE(store_paused_sides(db, {"worker"}));
  EXPECT_EQ(meta_get(db, "cards_paused_sides"), "worker");
  EXPECT_TRUE(read_paused_at(db));
  // An empty list removes both keys instead of storing empty text, so no time outlives the sides
  // it belongs to.
  ASSERT_TRUE(store_paused_sides(db, {}));
  EXPECT_FALSE(meta_get(db, "cards_paused_sides"));
  EXPECT_FALSE(meta_get(db, "cards_paused_at"));
}

TEST(CardMarks, DeletedMarksWriteClearAndRepublish) {
  Db db = memory_db();
  ASSERT_TRUE(record_deleted_marks(db, {"worker", "employer"}, {"e1"}));
  EXPECT_EQ(meta_get(db, "cards_deleted_sides"), "worker,employer");
  EXPECT_EQ(meta_get(db, "cards_deleted_events"), R"(["e1"])");

  // Publishing the worker again clears only that side. The event ids must stay while the employer
  // is still marked, because they say which events the mark applies to.
  ASSERT_TRUE(clear_republished_deleted_marks(db, Json::parse(R"({"worker":{}})")));
  auto m = read_deleted_sides(db);
  EXPECT_EQ(m.sides, (std::vector<std::string>{"employer"}));
  EXPECT_EQ(m.events, (std::vector<std::string>{"e1"}));
  ASSERT_TRUE(clear_republished_deleted_marks(db, Json::parse(R"({"employer":{}})")));
  EXPECT_FALSE(meta_get(db, "cards_deleted_sides"));
  EXPECT_FALSE(meta_get(db, "cards_deleted_events"));

  // Event ids without a side mark nothing, so they are not stored.
  ASSERT_TRUE(record_deleted_marks(db, {}, {"e9"}));
  EXPECT_FALSE(meta_get(db, "cards_deleted_events"));

  // No marked side: nothing is written.
  ASSERT_TRUE(meta_set(db, "cards_deleted_events", "not an array"));
  ASSERT_TRUE(clear_republished_deleted_marks(db, Json::object()));
  EXPECT_EQ(meta_get(db, "cards_deleted_events"), "not an array");
  EXPECT_TRUE(read_deleted_sides(db).events.empty());
  // Recording over an unreadable event list starts afresh: only e2 remains.
  ASSERT_TRUE(record_deleted_marks(db, {"worker"}, {"e2"}));
  EXPECT_EQ(read_deleted_sides(db).events, (std::vector<std::string>{"e2"}));
}
