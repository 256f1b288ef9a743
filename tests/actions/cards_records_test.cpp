/*
 * Checks the two card records: INN validation, saving and reading rows, comma-separated lists, the
 * test for an empty card, and two JSON forms. The member form, written and read by the card_fields
 * and company_fields functions, is read leniently and turns unusable values into defaults. The
 * record form, handled by the profile_row and company_row functions, is read strictly and returns
 * an error instead. The database tests chain saves on one database, so later expectations rest on
 * what earlier calls wrote or refused to write.
 */
#include <gtest/gtest.h>

#include "actions/cards.hpp"
#include "cards_test_util.hpp"

using namespace tw;
using namespace tw::testing_cards;

TEST(CardInn, ChecksDigitsLengthAndChecksums) {
  // For 7707083893 the weighted sum of the first nine digits is 267, and 267 mod 11 is 3, the last
  // digit. Twelve digits carry two check digits: for 500100732259 the sums 148 and 141 leave 5 and
  // 9, and both must match.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"7707083893", true},          // valid 10 digits
      {"  7707083893\t", true},      // blanks around
      {"7707-083893", false},        // hyphen inside
      {"770708389３", false},        // full-width digit
      {"77070838931", false},        // 11 digits
      {"7707083894", false},         // wrong last digit
      {"500100732259", true},        // valid 12 digits
      {"500100732258", false},       // 12th digit wrong
      {"500100732269", false},       // 11th digit wrong
      {"", false},
      {"0000000000", true},          // zero sums
  };
  for (const auto& c : cases) EXPECT_EQ(check_inn(c.text), c.ok) << c.text;
}

TEST(CardInn, RemainderTenNeedsCheckDigitZero) {
  // Weights 2,4,10,3,5,9,4,6,8 over 1,0,0,0,0,0,0,0,1 give 2 + 8 = 10 -> 10 mod 11 = 10 -> 0.
  EXPECT_TRUE(check_inn("1000000010"));
  EXPECT_FALSE(check_inn("1000000011"));
}

TEST(CardRows, SaveCompanyValidatesBeforeWriting) {
  Db db = memory_db();
  CompanyRow c;
  EXPECT_TRUE(save_company_row(db, c));  // empty inn and size pass

  c = sample_company();
  // The size is trimmed before it is compared with the allowed buckets, and the trimmed text is
  // what gets stored.
  c.size = " 51-200 ";
  c.name = "  Acme  ";
  ASSERT_TRUE(save_company_row(db, c));
  auto stored = read_company_row(db);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size, "51-200");
  EXPECT_EQ((*stored)->name, "Acme");

  const std::string size_error = "размер компании: 1-10 | 11-50 | 51-200 | 201-1000 | 1000+";
  // Only outer blanks are forgiven: the space inside the second value makes it differ from 1000+.
  for (const char* bad : {"50-200", "1000 +"}) {
    CompanyRow b = sample_company();
    b.size = bad;
    b.name = "Changed";
    auto r = save_company_row(db, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), size_error);
  }
  CompanyRow both = sample_company();
  // Both fields are wrong, and the INN error is the one returned, so the INN is checked before the
  // size.
  both.inn = "123";
  both.size = "huge";
  auto r = save_company_row(db, both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kInnError);
  EXPECT_EQ((*read_company_row(db))->name, "Acme");  // refused saves left the row alone
}

TEST(CardRows, SaveProfileKeepsTextsClampsYearsAndUpserts) {
  Db db = memory_db();
  // The result has two levels: the outer one tells whether the read worked, the inner one whether
  // there is a row. Here the read succeeds and finds none.
  EXPECT_FALSE(*read_profile_row(db));
  ProfileRow p = sample_worker();
  // Unlike the company save, the profile save keeps the text as typed, blanks included. Trimming
  // happens when the member form is written.
  p.headline = "  Dev  ";
  p.experience_years = -4;
  ASSERT_TRUE(save_profile_row(db, p));
  // Plants an old time and a DID by hand, so the second save can show that it renews the time,
  // keeps the DID and updates the row instead of adding another.
  ASSERT_TRUE(db.exec("UPDATE profile SET updated_at = '2000-01-01T00:00:00+00:00', did = 'did:key:zX'"));
  p.about = "second";
  ASSERT_TRUE(save_profile_row(db, p));
  auto got = *read_profile_row(db);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->headline, "  Dev  ");
  EXPECT_EQ(got->experience_years, 0);
  EXPECT_EQ(got->about, "second");
  auto st = db.prepare("SELECT COUNT(*), MAX(updated_at), MAX(did) FROM profile");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->i64(0), 1);
  // Comparing as text is enough here, because times in this format start with the year and sort in
  // time order.
  EXPECT_GT(st->text(1), "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(st->text(2), "did:key:zX");
}

TEST(CardRows, IdentityOnlyRowReadsAsEmptyRemoteCard) {
  Db db = memory_db();
  ASSERT_TRUE(db.exec("INSERT INTO profile(id, did, updated_at) VALUES (1, 'did:key:z1', 'x')"));
  auto row = *read_profile_row(db);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->remote);
  EXPECT_TRUE(profile_row_is_empty(*row));
}

TEST(CardRows, ReadRefusesForeignColumnValues) {
  Db db = memory_db();
  ASSERT_TRUE(save_profile_row(db, sample_worker()));
  // Text in a number column makes the read fail instead of being turned into some value, so a
  // damaged row cannot pass for a real card.
  ASSERT_TRUE(db.exec("UPDATE profile SET remote = 'yes'"));
  EXPECT_FALSE(read_profile_row(db));
  // The byte ff is not valid UTF-8. Remote is put back to 1 so that the headline alone can cause
  // this failure.
  ASSERT_TRUE(db.exec("UPDATE profile SET remote = 1, headline = CAST(x'ff' AS TEXT)"));
  EXPECT_FALSE(read_profile_row(db));
}

TEST(CardLists, SplitTrimsAndDropsEmpty) {
  EXPECT_EQ(split_card_list("sales,  marketing ,, support"),
            (std::vector<std::string>{"sales", "marketing", "support"}));
  EXPECT_EQ(split_card_list(", ,a,,b , "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join_card_list(split_card_list("sales,  marketing ,, support")), "sales, marketing, support");
}

TEST(CardEmptiness, OnlyTheMainFieldsCount) {
  // Education, languages, relocation and years are all set, yet the card still counts as empty. A
  // salary alone is enough to change that.
  ProfileRow p;
  p.education = "x";
  p.languages = "ru";
  p.relocation = true;
  p.experience_years = 3;
  EXPECT_TRUE(profile_row_is_empty(p));
  p.salary = " 1 ";
  EXPECT_FALSE(profile_row_is_empty(p));

  // The same holds for a company: an INN and a website do not make a card, but one city does.
  CompanyRow c;
  c.inn = "7707083893";
  c.website = "x";
  EXPECT_TRUE(company_card_is_empty(c));
  c.cities = "Kazan";
  EXPECT_FALSE(company_card_is_empty(c));
}

TEST(CardMembers, WorkerAboutFallsBackToRolesAndSkills) {
  ProfileRow p;
  p.roles = "dev,lead";
  p.skills = "sql";
  // The about text is blank here, so it is composed from the roles and skills. The dot is written
  // only between two parts that are both present.
  EXPECT_EQ(card_fields_to_json(p)["about"], "dev, lead · sql");
  p.skills = "";
  EXPECT_EQ(card_fields_to_json(p)["about"], "dev, lead");
  p.roles = "";
  p.skills = "sql";
  EXPECT_EQ(card_fields_to_json(p)["about"], "sql");
}

TEST(CardMembers, WrittenSortedWithArraysAndTrimmedTexts) {
  ProfileRow p = sample_worker();
  p.headline = " Dev ";
  p.experience_years = -2;
  // The negative years are written as 0 and the comma-separated texts become arrays, while the row
  // itself keeps plain text.
  EXPECT_EQ(dump_compact(card_fields_to_json(p)),
            R"({"about":"Go and SQL","education":"KFU","employment":["full","part"],"experienceYears":0,)"
            R"("extras":"—","headline":"Dev","languages":["ru","en"],"location":"Kazan","relocation":false,)"
            R"("remote":true,"roles":["dev","lead"],"salary":"300k","schedule":"5/2","skills":["go","sql"]})");
  Json e = company_fields_to_json(sample_company());
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"about", "benefits", "cities", "directions", "domain", "format",
                                            "industry", "inn", "legalName", "name", "remote", "salaryRange",
                                            "size", "website"}));
  EXPECT_EQ(e["format"], Json::parse(R"(["office","remote"])"));
}

TEST(CardMembers, ReadBackIsLenient) {
  // Bad parts are dropped without an error: the blank and the 3 leave the list, remote becomes
  // false because 1 is not a boolean, and the numeric name becomes empty text.
  Json e = Json::parse(R"({"format":["office"," remote ","  ",3],"remote":1,"name":5})");
  CompanyRow c = company_fields_from_json(e);
  EXPECT_EQ(c.work_format, "office, remote");
  EXPECT_FALSE(c.remote);
  EXPECT_EQ(c.name, "");

  // Only a whole number that is not negative is accepted as years; a fraction, a negative number
  // and a quoted number all read as 0.
  for (const char* years : {"2.5", "-3", "\"5\""}) {
    Json w = Json::parse(std::string(R"({"experienceYears":)") + years + "}");
    EXPECT_EQ(card_fields_from_json(w).experience_years, 0) << years;
  }
  EXPECT_EQ(card_fields_from_json(Json::parse(R"({"experienceYears":12})")).experience_years, 12);
  EXPECT_EQ(card_fields_from_json(Json::parse(R"({"skills":" a, b "})")).skills, "a, b");
  EXPECT_EQ(card_fields_from_json(Json::parse("[]")), ProfileRow{});

  // Round trip of the member form keeps every field.
  ProfileRow w = sample_worker();
  w.skills = "go, sql";  // lists come back joined with ", "
  // The sample has an about text of its own. With a blank one the writer would compose it from
  // roles and skills, and the row read back would differ.
  EXPECT_EQ(card_fields_from_json(card_fields_to_json(w)), w);
  CompanyRow co = sample_company();
  EXPECT_EQ(company_fields_from_json(company_fields_to_json(co)), co);
}

TEST(CardRecordForm, StrictReader) {
  ProfileRow w = sample_worker();
  Json full = to_generic(profile_row_to_json(w));
  EXPECT_EQ(*profile_row_from_json(full), w);

  // Even a plain text member must be present; the strict reader names the missing one instead of
  // assuming an empty value.
  Json missing = full;
  missing.erase("extras");
  EXPECT_EQ(profile_row_from_json(missing).error(), "missing field `extras`");

  Json neg = full;
  // The lenient reader turns such values into 0 or false, while this one refuses them.
  neg["experienceYears"] = -1;
  EXPECT_FALSE(profile_row_from_json(neg));
  Json frac = full;
  frac["experienceYears"] = 1.5;
  EXPECT_FALSE(profile_row_from_json(frac));
  Json flag = full;
  flag["remote"] = 1;
  EXPECT_FALSE(profile_row_from_json(flag));

  // The repeated key is refused while the text is parsed, before any row reader sees it, because a
  // finished object can hold only one of the two values.
  auto dup = parse_json(R"({"headline":"a","headline":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `headline`");

  // The array form in declared order, and unknown members ignored.
  Json arr = Json::array();
  // The array form is positional, so its values must come from the ordered record. The generic
  // object sorts its keys and would put them in the wrong places.
  OJson record = profile_row_to_json(w);
  for (const auto& value : record) arr.push_back(to_generic(value));
  EXPECT_EQ(*profile_row_from_json(arr), w);
  Json extra = full;
  extra["telegram"] = "@x";
  EXPECT_TRUE(profile_row_from_json(extra));

  CompanyRow c = sample_company();
  EXPECT_EQ(*company_row_from_json(to_generic(company_row_to_json(c))), c);
}
