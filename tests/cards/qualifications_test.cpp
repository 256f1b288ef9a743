/*
 * Qualification events are parsed into fields and a slot, then stored one row per slot. The slot
 * comes from the d tag or is built from recipient, type and title, and it decides whether a later
 * event replaces, revokes or stands beside an earlier one. Storing parses the event itself, so the
 * parse rules checked first also decide what the store tests write.
 */
#include <gtest/gtest.h>

#include "cards/qualifications.hpp"
#include "../support/directory_fixture.hpp"

using namespace tw;
using namespace twtest;

namespace {
Event qual(Tags tags, std::string content, uint64_t at = 1000, uint8_t issuer = 5) {
  return signed_event(issuer, 30081, std::move(tags), std::move(content), at);
}
}  // namespace

TEST(Qualifications, ParseRules) {
  const std::string s = pub(9);
  // With no type in the content the t tag supplies it, trimmed and lower-cased.
  auto t = parse_qualification_event(qual({{"p", s}, {"t", " Skill "}}, R"({"title":"Linux"})"));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->qtype, "skill");
  EXPECT_EQ(t->slot, s + ":skill:linux");

  auto bad = parse_qualification_event(qual({{"p", s}}, R"({"type":"diploma","title":"x"})"));
  EXPECT_EQ(bad.error(), "тип должен быть одним из: education, certificate, license, skill, award");
  EXPECT_EQ(parse_qualification_event(qual({{"p", "zz"}}, "{}")).error(), "нет тега p с ключом получателя");
  EXPECT_EQ(parse_qualification_event(qual({{"p", s}}, R"({"type":"skill"})")).error(), "в контенте нет title");
  EXPECT_EQ(parse_qualification_event(signed_event(5, 1, {{"p", s}}, "{}", 1)).error(),
            "kind 1 — не квалификация (ожидается 30081)");
  EXPECT_EQ(parse_qualification_event(qual({{"p", s}}, "{")).error().rfind("контент: ", 0), 0u);

  // The repeated "Linux" appears once, and neither the type nor "DOCKER" adds an entry beside
  // "docker".
  auto tags = parse_qualification_event(qual({{"p", s}, {"t", "skill"}, {"t", "DOCKER"}},
                                             R"({"type":"skill","title":"T","tags":["Linux","docker","Linux"]})"));
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->tags, (std::vector<std::string>{"Linux", "docker"}));

  // Runs of spaces and punctuation become one dash, Cyrillic letters stay, and nothing is left
  // dangling at the end.
  auto slot = parse_qualification_event(qual({{"p", s}}, R"({"type":"skill","title":"Linux — продвинутый уровень!"})"));
  EXPECT_EQ(slot->slot, s + ":skill:linux-продвинутый-уровень");
  // A title with no usable characters still needs a slot, so a fixed word takes its place.
  EXPECT_EQ(qualification_slot("s", "award", "!!! ... ???"), "s:award:qual");
  EXPECT_EQ(qualification_slot("s", "award", std::string(70, 'a')), "s:award:" + std::string(64, 'a'));
  // The slug would be 63 letters, a dash and "b". Cutting it at 64 leaves the dash last, and that
  // is removed too.
  EXPECT_EQ(qualification_slot("s", "award", std::string(63, 'a') + " b"), "s:award:" + std::string(63, 'a'));

  // A fractional valid_until is not used, so the expires tag gives 777. A negative issued_at is
  // kept as it is.
  auto until = parse_qualification_event(
      qual({{"p", s}, {"expires", " 777 "}}, R"({"type":"license","title":"x","valid_until":1.5,"issued_at":-5})"));
  EXPECT_EQ(until->valid_until, 777);
  EXPECT_EQ(until->issued_at, -5);
  // A blank d tag counts as absent, so the slot is built from the title. The missing issued_at is
  // taken from the event time.
  auto dflt = parse_qualification_event(qual({{"p", s}, {"d", "  "}}, R"({"type":"award","title":"x","status":"Suspended"})"));
  EXPECT_EQ(dflt->issued_at, 1000);
  EXPECT_EQ(dflt->status, "suspended");
  EXPECT_EQ(dflt->slot, s + ":award:x");
}

TEST(Qualifications, StoreReplaceRevoke) {
  Db db = memory_db();
  const std::string s = pub(9);
  Event newer = qual({{"p", s}, {"d", "slot1"}}, R"({"type":"skill","title":"Ёмкость","status":"suspended"})", 2000);
  Event older = qual({{"p", s}, {"d", "slot1"}}, R"({"type":"skill","title":"Старое"})", 1000);
  EXPECT_TRUE(*store_qualification(db, newer, "wss://q"));
  // The parser keeps "suspended", but the stored row says "active".
  EXPECT_EQ(text_of(db, "SELECT status FROM qualifications"), "active");
  // The older event arrives later and wins: the slot is replaced without comparing times.
  EXPECT_TRUE(*store_qualification(db, older, "wss://q"));
  EXPECT_EQ(text_of(db, "SELECT title FROM qualifications"), "Старое");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qualifications_fts"), 1);
  EXPECT_EQ(scalar(db, "SELECT rowid FROM qualifications_fts"), scalar(db, "SELECT rowid FROM qualifications"));

  // Revoking an empty slot is no error, just false. A matching one removes both the row and its
  // full-text copy.
  Event revoke_other = qual({{"p", s}, {"d", "nope"}}, R"({"type":"skill","title":"x","status":"revoked"})");
  EXPECT_FALSE(*store_qualification(db, revoke_other, "wss://q"));
  Event revoke = qual({{"p", s}, {"d", "slot1"}}, R"({"type":"skill","title":"x","status":" Revoked "})");
  EXPECT_TRUE(*store_qualification(db, revoke, "wss://q"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qualifications"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM qualifications_fts"), 0);

  // The content was changed after signing, so the outer result is an error, unlike the false
  // inside a successful result above.
  Event forged = newer;
  forged.content = R"({"type":"skill","title":"подделка"})";
  EXPECT_FALSE(store_qualification(db, forged, "wss://q"));
}
