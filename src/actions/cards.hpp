// The node's own cards: the worker card (table profile) and the company card (table company),
// their typed reads and validated saves, the record JSON form (bundles), the card-member form
// (inside a published card), list texts and the emptiness tests.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

// Worker card. Lists (roles, skills, employment, languages) are comma texts.
struct ProfileRow {
  std::string headline;
  std::string about;
  std::string roles;
  std::string skills;
  std::string location;
  bool remote = false;
  std::string salary;
  int64_t experience_years = 0;
  std::string education;
  std::string employment;
  std::string schedule;
  bool relocation = false;
  std::string languages;
  std::string extras;

  bool operator==(const ProfileRow&) const = default;
};

// Company card. Lists (industry, cities, work_format, directions) are comma texts.
struct CompanyRow {
  std::string name;
  std::string legal_name;
  std::string industry;
  std::string about;
  std::string website;
  std::string domain;
  std::string inn;
  std::string size;
  std::string cities;
  std::string work_format;
  std::string directions;
  std::string benefits;
  std::string salary_range;
  bool remote = false;

  bool operator==(const CompanyRow&) const = default;
};

// The size buckets a company card accepts, in order.
const std::vector<std::string>& company_size_buckets();

inline constexpr const char* kInnError =
    "ИНН неверный: нужно 10 или 12 цифр с корректной контрольной суммой";

// Rows of the single-row tables (id = 1); none when there is no row.
Result<std::optional<ProfileRow>> read_profile_row(Db& db);
Result<std::optional<CompanyRow>> read_company_row(Db& db);
// Upserts as given (no trimming, no checks); negative years are stored as 0; did is kept.
Status save_profile_row(Db& db, const ProfileRow& row);
// Validates INN and size first (nothing written on failure), then stores the trimmed texts.
Status save_company_row(Db& db, const CompanyRow& row);
// Validation alone, as the save does it.
Status validate_company_row(const CompanyRow& row);

// One edited field of an own card: its column (one of the card's own) and the new value.
struct CardFieldEdit {
  std::string column;
  std::variant<std::string, int64_t> value;
};
// Saves only the given columns and updated_at, in one immediate transaction: the row is created
// with the defaults first when missing, other columns keep what another writer stored. The
// company values are trimmed and the INN and size checked as save_company_row does.
Status update_profile_fields(Db& db, const std::vector<CardFieldEdit>& edits);
Status update_company_fields(Db& db, const std::vector<CardFieldEdit>& edits);

// Russian taxpayer number: 10 or 12 ASCII digits with valid check digits (blanks around allowed).
bool check_inn(std::string_view text);

// Record JSON form: the 14 members in declared order, lists as their comma texts.
OJson profile_row_to_json(const ProfileRow& row);
OJson company_row_to_json(const CompanyRow& row);
// Strict readers of the record form: all 14 members required, flags only booleans,
// experienceYears only an integer of 0 or more; also a 14-element array in declared order.
Result<ProfileRow> profile_row_from_json(const Json& v);
Result<CompanyRow> company_row_from_json(const Json& v);

// Card-member form (inside a published card): lists as arrays, texts trimmed.
Json card_fields_to_json(const ProfileRow& row);
Json company_fields_to_json(const CompanyRow& row);
// Lenient readers: whatever is missing or malformed becomes empty text, false or 0.
ProfileRow card_fields_from_json(const Json& obj);
CompanyRow company_fields_from_json(const Json& obj);

// The member as trimmed text; empty when absent or not a string.
std::string json_text_field(const Json& obj, std::string_view key);
// The member as a comma text: a string trimmed whole, an array's trimmed non-empty strings
// joined with ", "; anything else empty.
std::string json_list_field(const Json& obj, std::string_view key);

// Splits a comma text: pieces trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_card_list(std::string_view text);
// Joins items with ", ".
std::string join_card_list(const std::vector<std::string>& items);

// Only headline, about, roles, skills, location and salary count (trimmed).
bool profile_row_is_empty(const ProfileRow& row);
// Only name, about, industry, directions, cities and salaryRange count (trimmed).
bool company_card_is_empty(const CompanyRow& row);

// Present and not empty.
inline bool profile_present(const std::optional<ProfileRow>& r) {
  return r && !profile_row_is_empty(*r);
}
inline bool company_present(const std::optional<CompanyRow>& r) {
  return r && !company_card_is_empty(*r);
}

}  // namespace tw
