/*
 * Moves worker and company cards between three shapes: the single database row with id 1, a strict
 * record form and a lenient card-member form. Record readers return an error for a bad shape,
 * while card-member readers replace unusable values with blanks, zero or false. Lists live in rows
 * as comma-separated text and become arrays only in the card-member form. Full saves upsert the
 * row; field edits pass a column allow-list and first create a blank row when none exists. Company
 * writes must pass the INN and size checks before their SQL runs, while profile writes only clamp
 * negative experience.
 */
#include "actions/cards.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "db/transaction.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {


// Typed column reads: a text column must hold UTF-8 text, a number column an integer.
Result<std::string> col_text(Stmt& st, int i) { return column_text(st, i); }

Result<int64_t> col_int(Stmt& st, int i) { return column_int(st, i); }

// Weighted sum modulo 11, with a remainder of 10 folded to 0 by the second modulo. The caller must
// pass at least as many digits as weights, since `d` is indexed without a bounds check. For
// 1234567894 the nine weights give 279, 279 % 11 = 4, which equals the last digit.
int inn_check_digit(const std::vector<int>& d, std::initializer_list<int> weights) {
  int sum = 0;
  std::size_t k = 0;
  for (int w : weights) sum += w * d[k++];
  return (sum % 11) % 10;
}

// The 14 in the text is a literal, so it has to change together with the size of the name arrays.
Error wrong_length(std::size_t n, const char* record) {
  return errf("invalid length {}, expected struct {} with 14 elements", n, record);
}

// Turns the 14-element array form into the object form.
Result<Json> record_object(const Json& v, const std::array<const char*, 14>& names, const char* record) {
  // An object passes through unchanged, whatever its members; the field reads that follow decide
  // whether it is usable. Only the array form is checked for length here.
  if (v.is_object()) return v;
  if (v.is_array()) {
    if (v.size() != names.size()) return wrong_length(v.size(), record);
    Json o = Json::object();
    // Position alone decides the meaning: element 5 of a profile array becomes `remote`, element 6
    // of a company array becomes `inn`.
    for (std::size_t i = 0; i < names.size(); ++i) o[names[i]] = v[i];
    return o;
  }
  return errf("invalid type: {}, expected struct {}", describe_json_kind(v), record);
}

// The order is the layout of the array form and matches profile_row_to_json. Swapping two text
// names would put values in the wrong fields without an error. It differs from the column order in
// read_profile_row's SELECT.
constexpr std::array<const char*, 14> kProfileNames = {
    "headline", "about",    "roles",    "skills",    "location",   "remote",    "salary",
    "experienceYears", "education", "employment", "schedule", "relocation", "languages", "extras"};
constexpr std::array<const char*, 14> kCompanyNames = {
    "name",   "legalName",  "industry",   "about",    "website",     "domain",      "inn",
    "size",   "cities",     "workFormat", "directions", "benefits", "salaryRange", "remote"};

}  // namespace

// Built once on first use and shared by reference. The same list serves the check and the error
// text in validate_company_row, so a new bucket needs adding only here.
const std::vector<std::string>& company_size_buckets() {
  static const std::vector<std::string> b = {"1-10", "11-50", "51-200", "201-1000", "1000+"};
  return b;
}

// ---- database ----

Result<std::optional<ProfileRow>> read_profile_row(Db& db) {
  // The column numbers below follow this SELECT list, not the order of the struct or of the JSON
  // names; a column added in the middle shifts all later indexes.
  TW_TRY(Stmt st, db.prepare(
                      "SELECT headline, roles, skills, location, remote, salary, about, experience_years, "
                      "education, employment, schedule, relocation, languages, extras FROM profile WHERE id = 1"));
  TW_TRY(bool row, st.step());
  // No row is a normal result, an empty optional, and stays distinct from a failed read, which
  // returns an error.
  if (!row) return std::optional<ProfileRow>{};
  ProfileRow r;
  TW_TRY(r.headline, col_text(st, 0));
  TW_TRY(r.roles, col_text(st, 1));
  TW_TRY(r.skills, col_text(st, 2));
  TW_TRY(r.location, col_text(st, 3));
  TW_TRY(int64_t remote, col_int(st, 4));
  // Any nonzero integer counts as true; the save functions write only 0 or 1.
  r.remote = remote != 0;
  TW_TRY(r.salary, col_text(st, 5));
  TW_TRY(r.about, col_text(st, 6));
  TW_TRY(r.experience_years, col_int(st, 7));
  TW_TRY(r.education, col_text(st, 8));
  TW_TRY(r.employment, col_text(st, 9));
  TW_TRY(r.schedule, col_text(st, 10));
  TW_TRY(int64_t relocation, col_int(st, 11));
  r.relocation = relocation != 0;
  TW_TRY(r.languages, col_text(st, 12));
  TW_TRY(r.extras, col_text(st, 13));
  return std::optional<ProfileRow>{std::move(r)};
}

Result<std::optional<CompanyRow>> read_company_row(Db& db) {
  TW_TRY(Stmt st, db.prepare(
                      "SELECT name, legal_name, industry, about, website, domain, inn, size, cities, "
                      "work_format, directions, benefits, salary_range, remote FROM company WHERE id = 1"));
  // Works as in read_profile_row: a missing row gives an empty optional, and a single column of
  // the wrong type fails the whole read.
  TW_TRY(bool row, st.step());
  if (!row) return std::optional<CompanyRow>{};
  CompanyRow r;
  TW_TRY(r.name, col_text(st, 0));
  TW_TRY(r.legal_name, col_text(st, 1));
  TW_TRY(r.industry, col_text(st, 2));
  TW_TRY(r.about, col_text(st, 3));
  TW_TRY(r.website, col_text(st, 4));
  TW_TRY(r.domain, col_text(st, 5));
  TW_TRY(r.inn, col_text(st, 6));
  TW_TRY(r.size, col_text(st, 7));
  TW_TRY(r.cities, col_text(st, 8));
  TW_TRY(r.work_format, col_text(st, 9));
  TW_TRY(r.directions, col_text(st, 10));
  TW_TRY(r.benefits, col_text(st, 11));
  TW_TRY(r.salary_range, col_text(st, 12));
  TW_TRY(int64_t remote, col_int(st, 13));
  r.remote = remote != 0;
  return std::optional<CompanyRow>{std::move(r)};
}

// Inserts row 1 or overwrites all its fields, so a caller that wants to change a few should use
// update_profile_fields. Texts are stored as given, without the trimming that save_company_row
// does.
Status save_profile_row(Db& db, const ProfileRow& r) {
  TW_TRY(Stmt st, db.prepare(
                      "INSERT INTO profile(id, headline, about, roles, skills, location, remote, salary, "
                      "experience_years, education, employment, schedule, relocation, languages, extras, "
                      "updated_at)\n"
                      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
                      "ON CONFLICT(id) DO UPDATE SET headline = ?1, about = ?2, roles = ?3, skills = ?4, "
                      "location = ?5, remote = ?6, salary = ?7, experience_years = ?8, education = ?9, "
                      "employment = ?10, schedule = ?11, relocation = ?12, languages = ?13, extras = ?14, "
                      "updated_at = ?15"));
  // Insert and update share the numbered placeholders, so each value is bound once. The arguments
  // must follow ?1 to ?15 exactly, with the timestamp last. Negative years are stored as 0.
  st.bind_all(r.headline, r.about, r.roles, r.skills, r.location, int64_t{r.remote ? 1 : 0}, r.salary,
              r.experience_years < 0 ? int64_t{0} : r.experience_years, r.education, r.employment,
              r.schedule, int64_t{r.relocation ? 1 : 0}, r.languages, r.extras, rfc3339_now());
  return st.run();
}

namespace {

// Database column names, which differ from the JSON names in places: `experience_years` here,
// `experienceYears` there. A new editable column must be listed here, or update_card_columns
// refuses it.
constexpr std::array<const char*, 14> kProfileColumns = {
    "headline", "about",    "roles",     "skills",     "location",  "remote",    "salary",
    "experience_years", "education", "employment", "schedule", "relocation", "languages", "extras"};
constexpr std::array<const char*, 14> kCompanyColumns = {
    "name",   "legal_name", "industry",   "about",    "website",     "domain",       "inn",
    "size",   "cities",     "work_format", "directions", "benefits", "salary_range", "remote"};

// Only the card's own column names ever reach the SQL text.
template <std::size_t N>
Status update_card_columns(Db& db, const char* table, const std::array<const char*, N>& allowed,
                           const std::vector<CardFieldEdit>& edits, const std::function<Status()>& create) {
  // Placeholder 1 belongs to the timestamp, so edits are numbered from 2. Edits of headline and
  // salary give "SET updated_at = ?1, headline = ?2, salary = ?3". With no edits the statement
  // still refreshes updated_at.
  std::string sql = fmt::format("UPDATE {} SET updated_at = ?1", table);
  int index = 2;
  for (const auto& e : edits) {
    const bool known = std::find_if(allowed.begin(), allowed.end(),
                                    [&](const char* c) { return e.column == c; }) != allowed.end();
    // Returns before the transaction opens, so one unknown column rejects the whole set and
    // nothing is written.
    if (!known) return errf("неизвестное поле карточки: {}", e.column);
    sql += fmt::format(", {} = ?{}", e.column, index++);
  }
  sql += " WHERE id = 1";
  // Probe, creation and update share one transaction, so a failure in the update does not leave a
  // freshly created blank row behind. Taking the write lock at the start keeps another writer from
  // adding the row between the probe and the insert.
  return immediate_transaction(db, [&]() -> Status {
    TW_TRY(Stmt probe, db.prepare(fmt::format("SELECT 1 FROM {} WHERE id = 1", table)));
    TW_TRY(bool exists, probe.step());
    // An UPDATE that matches no row succeeds without changing anything, so the row has to exist
    // before the edits are applied.
    if (!exists) TW_CHECK(create());
    TW_TRY(Stmt st, db.prepare(sql));
    st.bind(1, rfc3339_now());
    int i = 2;
    // Must walk the edits in the same order as the loop that built the SQL, because the numbers
    // are the only link between value and column.
    for (const auto& e : edits) std::visit([&](const auto& v) { st.bind(i++, v); }, e.value);
    return st.run();
  });
}

}  // namespace

// Works on a copy to apply the same floor of 0 for years as save_profile_row; an edit of -3 is
// stored as 0. The other values go through unchanged, texts untrimmed.
Status update_profile_fields(Db& db, const std::vector<CardFieldEdit>& edits) {
  std::vector<CardFieldEdit> clamped = edits;
  for (auto& e : clamped)
    if (auto* n = std::get_if<int64_t>(&e.value); n && *n < 0 && e.column == "experience_years") *n = 0;
  return update_card_columns(db, "profile", kProfileColumns, clamped,
                             [&] { return save_profile_row(db, ProfileRow{}); });
}

Status update_company_fields(Db& db, const std::vector<CardFieldEdit>& edits) {
  std::vector<CardFieldEdit> trimmed_edits = edits;
  // A scratch row that receives only the edited inn and size. When neither is edited both stay
  // blank, which validate_company_row accepts, so the check never looks at the values already
  // stored.
  CompanyRow checked;
  for (auto& e : trimmed_edits) {
    if (auto* t = std::get_if<std::string>(&e.value)) {
      *t = trimmed(*t);
      if (e.column == "inn") checked.inn = *t;
      if (e.column == "size") checked.size = *t;
    }
  }
  TW_CHECK(validate_company_row(checked));
  // The blank row used for creation also passes validation inside save_company_row, since blank
  // inn and size are allowed.
  return update_card_columns(db, "company", kCompanyColumns, trimmed_edits,
                             [&] { return save_company_row(db, CompanyRow{}); });
}

Status validate_company_row(const CompanyRow& r) {
  std::string inn = trimmed(r.inn);
  // Blank means "not given" and is accepted; it has to be tested first because check_inn returns
  // false for empty text.
  if (!inn.empty() && !check_inn(inn)) return err(kInnError);
  std::string size = trimmed(r.size);
  if (!size.empty()) {
    bool known = false;
    // The match is exact after trimming the ends: "11-50" passes, "11 - 50" does not.
    for (const auto& b : company_size_buckets()) known = known || b == size;
    if (!known) return errf("размер компании: {}", fmt::join(company_size_buckets(), " | "));
  }
  return ok_status();
}

Status save_company_row(Db& db, const CompanyRow& r) {
  // Checks the trimmed inn and size, the same values that are bound below, so surrounding spaces
  // neither fail the check nor reach the table.
  TW_CHECK(validate_company_row(r));
  TW_TRY(Stmt st, db.prepare(
                      "INSERT INTO company(id, name, legal_name, industry, about, website, domain, inn, size, "
                      "cities, work_format, directions, benefits, salary_range, remote, updated_at)\n"
                      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
                      "ON CONFLICT(id) DO UPDATE SET name = ?1, legal_name = ?2, industry = ?3, about = ?4, "
                      "website = ?5, domain = ?6, inn = ?7, size = ?8, cities = ?9, work_format = ?10, "
                      "directions = ?11, benefits = ?12, salary_range = ?13, remote = ?14, updated_at = ?15"));
  st.bind_all(trimmed(r.name), trimmed(r.legal_name), trimmed(r.industry), trimmed(r.about),
              trimmed(r.website), trimmed(r.domain), trimmed(r.inn), trimmed(r.size), trimmed(r.cities),
              trimmed(r.work_format), trimmed(r.directions), trimmed(r.benefits), trimmed(r.salary_range),
              int64_t{r.remote ? 1 : 0}, rfc3339_now());
  return st.run();
}

// Accepts 10 or 12 digits with correct check digits, ignoring whitespace at the ends.
bool check_inn(std::string_view text) {
  std::string_view t = trim_ws(text);
  std::vector<int> d;
  for (char c : t)
    if (c >= '0' && c <= '9') d.push_back(c - '0');
  // Compares digit count with byte count, so any other character inside fails: "12345 67894" has
  // 10 digits in 11 bytes.
  if (d.size() != t.size()) return false;
  if (d.size() == 10) return inn_check_digit(d, {2, 4, 10, 3, 5, 9, 4, 6, 8}) == d[9];
  // The long form has two check digits, and the second sum includes the first one, d[10]. For
  // 123456789047 the sums are 257 and 282, which leave 4 and 7.
  if (d.size() == 12)
    return inn_check_digit(d, {7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == d[10] &&
           inn_check_digit(d, {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) == d[11];
  return false;
}

// ---- record form ----

OJson profile_row_to_json(const ProfileRow& r) {
  // Members keep insertion order, so these lines must stay in step with kProfileNames. Values are
  // written as held in the row, with lists still as one comma-separated string.
  OJson o = OJson::object();
  o["headline"] = r.headline;
  o["about"] = r.about;
  o["roles"] = r.roles;
  o["skills"] = r.skills;
  o["location"] = r.location;
  o["remote"] = r.remote;
  o["salary"] = r.salary;
  o["experienceYears"] = r.experience_years;
  o["education"] = r.education;
  o["employment"] = r.employment;
  o["schedule"] = r.schedule;
  o["relocation"] = r.relocation;
  o["languages"] = r.languages;
  o["extras"] = r.extras;
  return o;
}

OJson company_row_to_json(const CompanyRow& r) {
  OJson o = OJson::object();
  o["name"] = r.name;
  o["legalName"] = r.legal_name;
  o["industry"] = r.industry;
  o["about"] = r.about;
  o["website"] = r.website;
  o["domain"] = r.domain;
  o["inn"] = r.inn;
  o["size"] = r.size;
  o["cities"] = r.cities;
  // The record form says `workFormat`; company_fields_to_json uses `format` for the same field, so
  // the two forms are not interchangeable.
  o["workFormat"] = r.work_format;
  o["directions"] = r.directions;
  o["benefits"] = r.benefits;
  o["salaryRange"] = r.salary_range;
  o["remote"] = r.remote;
  return o;
}

Result<ProfileRow> profile_row_from_json(const Json& v) {
  // Accepts either the object or the 14-element array. The first read that fails ends the function
  // with its error, so a partly filled row is not returned.
  TW_TRY(Json o, record_object(v, kProfileNames, "ProfileRow"));
  Fields f{o};
  ProfileRow r;
  TW_TRY(r.headline, f.str("headline"));
  TW_TRY(r.about, f.str("about"));
  TW_TRY(r.roles, f.str("roles"));
  TW_TRY(r.skills, f.str("skills"));
  TW_TRY(r.location, f.str("location"));
  TW_TRY(r.remote, f.boolean("remote"));
  TW_TRY(r.salary, f.str("salary"));
  TW_TRY(uint64_t years, f.u64("experienceYears"));
  // The largest accepted value is 9223372036854775807; anything above would not fit the signed
  // field. The lenient json_years caps such a number instead of refusing it.
  if (years > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return errf("invalid value: integer `{}`, expected i64", years);
  r.experience_years = static_cast<int64_t>(years);
  TW_TRY(r.education, f.str("education"));
  TW_TRY(r.employment, f.str("employment"));
  TW_TRY(r.schedule, f.str("schedule"));
  TW_TRY(r.relocation, f.boolean("relocation"));
  TW_TRY(r.languages, f.str("languages"));
  TW_TRY(r.extras, f.str("extras"));
  return r;
}

Result<CompanyRow> company_row_from_json(const Json& v) {
  // Only shape and field reads are checked here; inn and size are first validated when the row is
  // saved.
  TW_TRY(Json o, record_object(v, kCompanyNames, "CompanyRow"));
  Fields f{o};
  CompanyRow r;
  TW_TRY(r.name, f.str("name"));
  TW_TRY(r.legal_name, f.str("legalName"));
  TW_TRY(r.industry, f.str("industry"));
  TW_TRY(r.about, f.str("about"));
  TW_TRY(r.website, f.str("website"));
  TW_TRY(r.domain, f.str("domain"));
  TW_TRY(r.inn, f.str("inn"));
  TW_TRY(r.size, f.str("size"));
  TW_TRY(r.cities, f.str("cities"));
  TW_TRY(r.work_format, f.str("workFormat"));
  TW_TRY(r.directions, f.str("directions"));
  TW_TRY(r.benefits, f.str("benefits"));
  TW_TRY(r.salary_range, f.str("salaryRange"));
  TW_TRY(r.remote, f.boolean("remote"));
  return r;
}

// ---- card-member form ----

std::vector<std::string> split_card_list(std::string_view text) { return split_list(text, ','); }

// The comma is the separator, so an item that itself contains one is split in two when the text is
// read back as a list.
std::string join_card_list(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

Json card_fields_to_json(const ProfileRow& r) {
  Json o = Json::object();
  auto roles = split_card_list(r.roles);
  auto skills = split_card_list(r.skills);
  std::string about = trimmed(r.about);
  if (about.empty()) {
    about = join_card_list(roles);
    if (!roles.empty() && !skills.empty()) about += " \u00b7 ";
    about += join_card_list(skills);
  }
  o["headline"] = trimmed(r.headline);
  o["about"] = about;
  o["roles"] = roles;
  o["skills"] = skills;
  o["location"] = trimmed(r.location);
  o["remote"] = r.remote;
  o["salary"] = trimmed(r.salary);
  o["experienceYears"] = r.experience_years < 0 ? int64_t{0} : r.experience_years;
  o["education"] = trimmed(r.education);
  o["employment"] = split_card_list(r.employment);
  o["schedule"] = trimmed(r.schedule);
  o["relocation"] = r.relocation;
  o["languages"] = split_card_list(r.languages);
  o["extras"] = trimmed(r.extras);
  return o;
}

Json company_fields_to_json(const CompanyRow& r) {
  Json o = Json::object();
  o["name"] = trimmed(r.name);
  o["legalName"] = trimmed(r.legal_name);
  // Industry, cities, work format and directions become arrays; the other texts stay single
  // strings. Unlike the worker side, a blank about gets no replacement.
  o["industry"] = split_card_list(r.industry);
  o["about"] = trimmed(r.about);
  o["website"] = trimmed(r.website);
  o["domain"] = trimmed(r.domain);
  o["inn"] = trimmed(r.inn);
  o["size"] = trimmed(r.size);
  o["cities"] = split_card_list(r.cities);
  o["format"] = split_card_list(r.work_format);
  o["directions"] = split_card_list(r.directions);
  o["benefits"] = trimmed(r.benefits);
  o["salaryRange"] = trimmed(r.salary_range);
  o["remote"] = r.remote;
  return o;
}

// A missing key, a value of another type and a non-object all give an empty string, so the caller
// cannot tell them from a blank field.
std::string json_text_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return {};
  return trimmed(it->get_ref<const std::string&>());
}

std::string json_list_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return {};
  // A plain string is taken as an already joined list and only trimmed at the ends.
  if (it->is_string()) return trimmed(it->get_ref<const std::string&>());
  if (!it->is_array()) return {};
  std::vector<std::string> items;
  for (const auto& e : *it) {
    // Items that are not strings or are blank are dropped without failing the rest: ["Kazan ", 5,
    // "", "Omsk"] gives "Kazan, Omsk".
    if (!e.is_string()) continue;
    std::string s = trimmed(e.get_ref<const std::string&>());
    if (!s.empty()) items.push_back(std::move(s));
  }
  return join_card_list(items);
}

namespace {
// Only a JSON true counts; 1 and "true" both read as false.
bool json_flag(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}
int64_t json_years(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Has to come before the signed branch, because is_number_integer is also true for unsigned
  // numbers. Reading a value above the int64_t range as signed there could turn it negative and
  // end up as 0, while here it is capped at the maximum.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    return v < 0 ? 0 : v;
  }
  // Fractions such as 3.5, numeric strings and other types fall through to 0.
  return 0;
}
}  // namespace

// Never reports an error: a non-object gives a default row, and each unusable member is blanked on
// its own without affecting the others.
ProfileRow card_fields_from_json(const Json& o) {
  ProfileRow r;
  if (!o.is_object()) return r;
  r.headline = json_text_field(o, "headline");
  r.about = json_text_field(o, "about");
  r.roles = json_list_field(o, "roles");
  r.skills = json_list_field(o, "skills");
  r.location = json_text_field(o, "location");
  r.remote = json_flag(o, "remote");
  r.salary = json_text_field(o, "salary");
  r.experience_years = json_years(o, "experienceYears");
  r.education = json_text_field(o, "education");
  r.employment = json_list_field(o, "employment");
  r.schedule = json_text_field(o, "schedule");
  r.relocation = json_flag(o, "relocation");
  r.languages = json_list_field(o, "languages");
  r.extras = json_text_field(o, "extras");
  return r;
}

// An unknown size or a wrong inn is kept as read; save_company_row is where such a row gets
// refused.
CompanyRow company_fields_from_json(const Json& o) {
  CompanyRow r;
  if (!o.is_object()) return r;
  r.name = json_text_field(o, "name");
  r.legal_name = json_text_field(o, "legalName");
  r.industry = json_list_field(o, "industry");
  r.about = json_text_field(o, "about");
  r.website = json_text_field(o, "website");
  r.domain = json_text_field(o, "domain");
  r.inn = json_text_field(o, "inn");
  r.size = json_text_field(o, "size");
  r.cities = json_list_field(o, "cities");
  // Reads `format`, the key written by company_fields_to_json, not the record form's `workFormat`.
  r.work_format = json_list_field(o, "format");
  r.directions = json_list_field(o, "directions");
  r.benefits = json_text_field(o, "benefits");
  r.salary_range = json_text_field(o, "salaryRange");
  r.remote = json_flag(o, "remote");
  return r;
}

// Only these six texts count. A row holding nothing but years, education, languages, extras or
// flags is still empty, and so is one with only whitespace.
bool profile_row_is_empty(const ProfileRow& r) {
  for (const std::string* s : {&r.headline, &r.about, &r.roles, &r.skills, &r.location, &r.salary})
    if (!trim_ws(*s).empty()) return false;
  return true;
}

// Here too a subset decides: a company with only an inn, legal name, website or size counts as
// empty.
bool company_card_is_empty(const CompanyRow& r) {
  for (const std::string* s : {&r.name, &r.about, &r.industry, &r.directions, &r.cities, &r.salary_range})
    if (!trim_ws(*s).empty()) return false;
  return true;
}

}  // namespace tw
