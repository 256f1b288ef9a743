/*
 * Checks the three-way merge of a published card into the local rows, from comparing single values
 * up to the saved database. merge_side works on the JSON of one side and appends to the caller's
 * lists of taken fields and conflicts. merge_cards_against takes the base from the
 * last_published_cards key and the local sides from the rows, leaves out sides marked as deleted,
 * and saves unless it is a dry run. A test therefore has to store a readable base before it can
 * expect an applied merge.
 */
#include <gtest/gtest.h>

#include "actions/card_content.hpp"
#include "actions/marks.hpp"
#include "actions/merge.hpp"
#include "cards_test_util.hpp"

using namespace tw;
using namespace tw::testing_cards;

namespace {

// Builds the published input with the same writers that produce the member form, so an unchanged
// row compares equal to its base. A null pointer leaves that side out altogether.
OwnCard published(const ProfileRow* w, const CompanyRow* c, const char* id = "ev1") {
  Json sides = Json::object();
  if (w) sides["worker"] = card_fields_to_json(*w);
  if (c) sides["employer"] = company_fields_to_json(*c);
  return OwnCard{id, "2026-01-01T00:00:00+00:00", sides, {}};
}

// Returns void because ASSERT_TRUE needs it. A failure leaves only this helper, not the test that
// called it.
void set_base(Db& db, const ProfileRow& w) {
  Json base = Json::object();
  base["worker"] = card_fields_to_json(w);
  ASSERT_TRUE(meta_set(db, "last_published_cards", dump_compact(base)));
}

}  // namespace

TEST(CardMergeValues, BlankAndConflictText) {
  // Blankness looks inside objects: one whose members are all blank is blank itself. A no-break
  // space counts as white space.
  for (const char* blank : {"null", "\" \\u00a0\"", "[]", "{}", R"({"a":" ","b":[]})"})
    EXPECT_TRUE(value_is_blank(Json::parse(blank))) << blank;
  // False and 0 are real values. An array is blank only when it has no elements, so one holding a
  // null is not.
  for (const char* value : {"false", "0", "\"x\"", "[null]", R"({"a":false})"})
    EXPECT_FALSE(value_is_blank(Json::parse(value))) << value;

  // Only the strings of an array are shown, so the number 1 disappears from the text.
  EXPECT_EQ(conflict_text(Json::parse(R"(["go",1,"sql"])")), "go, sql");
  EXPECT_EQ(conflict_text(Json::parse("true")), "true");
  EXPECT_EQ(conflict_text(Json::parse(R"({"a":1})")), R"({"a":1})");
  // The limit is 80 characters, not bytes. These 82 characters are cut to 79 letters a, one
  // two-byte ж and an ellipsis; a cut at 80 bytes would split that ж in half.
  std::string long_text(79, 'a');
  long_text += "жжж";
  EXPECT_EQ(conflict_text(Json(long_text)), std::string(79, 'a') + "ж…");
  EXPECT_EQ(conflict_text(Json(std::string(80, 'b'))), std::string(80, 'b'));

  // The comparison is strict about the kind of number, so 1 and 1.0 differ, but signed and
  // unsigned 5 are equal. Element order and trailing blanks count as well.
  EXPECT_FALSE(json_exact_equal(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(json_exact_equal(Json(int64_t{5}), Json(uint64_t{5})));
  EXPECT_FALSE(json_exact_equal(Json::parse(R"(["a","b"])"), Json::parse(R"(["b","a"])")));
  EXPECT_FALSE(json_exact_equal(Json("a "), Json("a")));
}

TEST(CardMergeSide, ThreeWayRules) {
  std::vector<std::string> taken;
  std::vector<MergeConflict> conflicts;
  const std::vector<std::string> fields = {"headline", "salary", "skills", "remote"};
  // Each field is one case against this base: the headline changes only in the published side, the
  // salary changes on both sides (1 to 2 and 1 to 3), the skills are only reordered there, and
  // remote is the same everywhere.
  Json base = Json::parse(R"({"headline":"Dev","salary":"1","skills":["go","sql"],"remote":true})");
  Json local = Json::parse(R"({"headline":"Dev","salary":"2","skills":["go","sql"],"remote":true})");
  Json remote = Json::parse(R"({"headline":"Lead","salary":"3","skills":["sql","go"],"remote":true,)"
                            R"("telegram":"@x","blank":" "})");
  auto out = merge_side("worker", fields, base, local, remote, false, taken, conflicts);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["headline"], "Lead");                          // only published changed
  EXPECT_EQ((*out)["salary"], "2");                               // conflict, local kept
  EXPECT_EQ((*out)["skills"], Json::parse(R"(["sql","go"])"));  // order change on one side
  // Telegram is not among the listed fields, yet a published member that is not blank is still
  // carried over. It comes after the listed fields in the taken list.
  EXPECT_EQ((*out)["telegram"], "@x");
  EXPECT_FALSE(out->contains("blank"));
  EXPECT_EQ(taken, (std::vector<std::string>{"worker.headline", "worker.skills", "worker.telegram"}));
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].field, "salary");
  EXPECT_EQ(conflicts[0].local, "2");
  EXPECT_EQ(conflicts[0].remote, "3");
  EXPECT_EQ(conflicts[0].kept, "local");

  // The lists are appended to, so without clearing them conflicts[0] would still be the entry from
  // the first run. The true flag now lets the published value win a conflict.
  taken.clear();
  conflicts.clear();
  out = merge_side("worker", fields, base, local, remote, true, taken, conflicts);
  EXPECT_EQ((*out)["salary"], "3");
  EXPECT_EQ(conflicts[0].kept, "remote");
  // A conflict won by the published side is reported twice, as a conflict and as a taken field.
  EXPECT_NE(std::find(taken.begin(), taken.end(), "worker.salary"), taken.end());
}

TEST(CardMergeSide, NoBaseValueTakesOnlyIntoBlanks) {
  std::vector<std::string> taken;
  std::vector<MergeConflict> conflicts;
  const std::vector<std::string> fields = {"headline", "about", "remote"};
  Json local = Json::parse(R"({"headline":"","about":"Lead","remote":false})");
  Json remote = Json::parse(R"({"headline":"Dev","about":"Other","remote":true})");
  // With no base nobody can tell which side changed, so only blank local fields are filled. The
  // differing about text is kept without a conflict, and remote stays because false is not blank.
  auto out = merge_side("worker", fields, Json(nullptr), local, remote, false, taken, conflicts);
  EXPECT_EQ((*out)["headline"], "Dev");
  EXPECT_EQ((*out)["about"], "Lead");
  EXPECT_EQ((*out)["remote"], false);
  EXPECT_TRUE(conflicts.empty());
  EXPECT_EQ(taken, (std::vector<std::string>{"worker.headline"}));

  // A base null member counts as a base value.
  taken.clear();
  // Both A and B differ from the base null, which makes a conflict. If the member were absent from
  // the base, A would simply be kept.
  out = merge_side("worker", {"headline"}, Json::parse(R"({"headline":null})"), Json::parse(R"({"headline":"A"})"),
                   Json::parse(R"({"headline":"B"})"), false, taken, conflicts);
  EXPECT_EQ(conflicts.size(), 1u);

  // A missing local side takes the whole published side.
  taken.clear();
  // A side taken whole is reported as one entry with a star, not field by field.
  out = merge_side("employer", {"name"}, std::nullopt, std::nullopt, Json::parse(R"({"name":"A"})"), false, taken,
                   conflicts);
  EXPECT_EQ(taken, (std::vector<std::string>{"employer.*"}));
  EXPECT_EQ((*out)["name"], "A");
  // With no base, local or published side there is nothing to build, and the result is empty
  // rather than an empty object.
  EXPECT_FALSE(merge_side("employer", {"name"}, std::nullopt, std::nullopt, std::nullopt, false, taken, conflicts));
}

TEST(CardMerge, NothingPublishedOrNoBase) {
  Db db = memory_db();
  auto r = merge_cards_against(db, std::nullopt, false, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->applied);
  EXPECT_FALSE(r->base_known);
  EXPECT_EQ(r->summary, "опубликованная карточка не найдена в релеях — сливать не с чем");
  ASSERT_TRUE(meta_set(db, "last_published_cards", "null"));
  // The stored text null is valid JSON, so the base counts as known. What makes it unknown is a
  // missing key or, as below, text that does not parse.
  EXPECT_TRUE(merge_cards_against(db, std::nullopt, false, false)->base_known);

  ASSERT_TRUE(meta_set(db, "last_published_cards", "{broken"));
  ProfileRow w = sample_worker();
  r = merge_cards_against(db, published(&w, nullptr), false, false);
  EXPECT_FALSE(r->applied);
  EXPECT_FALSE(r->base_known);
  EXPECT_EQ(*r->remote_event_id, "ev1");
  EXPECT_EQ(r->summary, "база неизвестна — слияние пропущено; сначала «Заполнить из опубликованного»");
  EXPECT_FALSE(*read_profile_row(db));  // nothing saved
}

TEST(CardMerge, AppliesPublishedChangesAndReportsConflicts) {
  Db db = memory_db();
  ProfileRow base = sample_worker();
  set_base(db, base);
  ASSERT_TRUE(save_profile_row(db, base));

  // Everything equal: saved again, nothing listed.
  auto r = merge_cards_against(db, published(&base, nullptr), false, false);
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->summary, "слияние применено: расхождений нет");

  ProfileRow remote = base;
  // Base and local salary are both 300k, so the published 500k is the only change and is taken
  // without a conflict.
  remote.salary = "500k";
  r = merge_cards_against(db, published(&remote, nullptr), false, false);
  EXPECT_EQ(r->taken_from_remote, (std::vector<std::string>{"worker.salary"}));
  EXPECT_EQ((*read_profile_row(db))->salary, "500k");

  // Both changed: conflict; dry run touches nothing.
  ProfileRow local = base;
  local.salary = "400k";
  ASSERT_TRUE(save_profile_row(db, local));
  // The base is 300k, local 400k and published 500k. The conflict also shows that the merge above
  // left the stored base alone: with a base of 500k only the local side would differ.
  r = merge_cards_against(db, published(&remote, nullptr), true, true);
  EXPECT_FALSE(r->applied);
  EXPECT_EQ(r->summary, "проверка слияния: взято из опубликованного: worker.salary; конфликтов: 1");
  EXPECT_EQ((*read_profile_row(db))->salary, "400k");
  r = merge_cards_against(db, published(&remote, nullptr), false, false);
  EXPECT_EQ(r->conflicts.at(0).kept, "local");
  EXPECT_EQ((*read_profile_row(db))->salary, "400k");

  // The JSON form lists members as the report declares them.
  EXPECT_EQ(dump_compact(merge_report_to_json(*r)).substr(0, 40), R"({"applied":true,"baseKnown":true,"remote)");
}

TEST(CardMerge, PublishedCompanyWithBadInnIsSavedWithoutIt) {
  Db db = memory_db();
  // An empty object is a known base without sides. Without this key the merge would stop before it
  // reached the company.
  ASSERT_TRUE(meta_set(db, "last_published_cards", "{}"));
  CompanyRow c = sample_company();
  c.inn = "1234567890";

  auto r = merge_cards_against(db, published(nullptr, &c), false, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->taken_from_remote, (std::vector<std::string>{"employer.*"}));
  auto stored = *read_company_row(db);
  EXPECT_EQ(stored->inn, "");
  EXPECT_EQ(stored->name, "Acme");

  // A published size outside the buckets fails the save.
  ASSERT_TRUE(db.exec("DELETE FROM company"));
  // The company row was deleted first so that the published side is taken whole again. With a row
  // present and no base, a local size that is not blank would be kept and the bad one would never
  // reach the save.
  c.size = "huge";
  auto bad = merge_cards_against(db, published(nullptr, &c), false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("размер компании: ", 0), 0u);
}

TEST(CardMerge, DeletedMarksHideTheMarkedSide) {
  Db db = memory_db();
  ProfileRow w = sample_worker();
  CompanyRow c = sample_company();
  ASSERT_TRUE(meta_set(db, "last_published_cards", "{}"));
  // A mark needs both the side and the event id to match. The worker of ev1 is hidden, while the
  // employer from the same event is merged.
  ASSERT_TRUE(record_deleted_marks(db, {"worker"}, {"ev1"}));
  auto r = merge_cards_against(db, published(&w, &c), false, false);
  EXPECT_FALSE(*read_profile_row(db));
  EXPECT_TRUE(*read_company_row(db));
  EXPECT_EQ(r->summary,
            "слияние применено: взято из опубликованного: employer.*; опубликованное событие помечено удалённым — "
            "секции не возвращаются");
  // Another event id is not affected by the marks.
  r = merge_cards_against(db, published(&w, &c, "ev2"), false, false);
  EXPECT_TRUE(*read_profile_row(db));
}
