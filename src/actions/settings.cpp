/*
 * Reads and writes the node's interface settings: the role, the setup wizard's progress, the
 * autolock delay and the notification switches, kept as text in meta. User input goes through the
 * parsers, which map synonyms to one canonical form and return an error for unknown words. Loading
 * is lenient instead: an unusable stored value becomes none, zero or a default, so the loaders
 * return plain values rather than results. own_card_field also serves other code that needs one
 * column of the node's own cards.
 */
#include "actions/settings.hpp"

#include <algorithm>
#include <system_error>

#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "records/convert.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {

// Trims and lowercases before matching, so " Employer " gives CardSide::Company.
Result<CardSide> parse_side(std::string_view text) {
  const std::string s = ascii_lower(trim_ws(text));
  if (s == "worker" || s == "profile" || s == "соискатель") return CardSide::Worker;
  if (s == "company" || s == "employer" || s == "компания") return CardSide::Company;
  if (s == "both" || s == "all" || s == "обе") return CardSide::Both;
  return err("сторона карточки: worker | company | both");
}

// The company side is called "employer" here, not "company". Both leaves the switch and shares the
// final return with any unexpected value.
std::vector<std::string> side_list(CardSide side) {
  switch (side) {
    case CardSide::Worker: return {"worker"};
    case CardSide::Company: return {"employer"};
    case CardSide::Both: break;
  }
  return {"worker", "employer"};
}

// Lowercasing covers Cyrillic too, so "Работник" becomes "работник" and returns "worker". Callers
// store and compare only the three canonical words; the error quotes the lowercased input.
Result<std::string> parse_role(std::string_view text) {
  const std::string s = unicode_lower(trim_ws(text));
  if (s.empty()) return err("роль не указана: worker|employer|both");
  static const char* const kWorker[] = {"worker", "работник", "кандидат", "соискатель", "исполнитель", "работа"};
  static const char* const kEmployer[] = {"employer", "заказчик", "наниматель", "найм", "работодатель"};
  static const char* const kBoth[] = {"both", "оба", "обе", "все", "две-стороны", "универсал"};
  for (const char* w : kWorker)
    if (s == w) return std::string("worker");
  for (const char* w : kEmployer)
    if (s == w) return std::string("employer");
  for (const char* w : kBoth)
    if (s == w) return std::string("both");
  return errf("неизвестная роль «{}»: worker|employer|both", s);
}

// Expects a canonical role; no role and any other text both read as not chosen.
std::string role_label(const std::optional<std::string>& role) {
  if (role == "worker") return "работник";
  if (role == "employer") return "работодатель";
  if (role == "both") return "две стороны";
  return "не выбрана";
}

// Table and column names cannot be bound as SQL parameters and are joined into the statement, so
// pass only constants. An empty result may mean an empty field, no row with id 1 or a failed
// query.
std::string own_card_field(Db& db, const char* table, const char* column) {
  auto st = db.prepare(std::string("SELECT ") + column + " FROM " + table + " WHERE id = 1");
  if (!st) return "";
  auto row = st->step();
  if (!row || !*row) return "";
  return st->text(0);
}

namespace {

bool keystore_file_present(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // The error_code overload reports a file system error as false instead of throwing.
  return std::filesystem::exists(data_dir / "keystore.json", ec);
}

// Parsing again on read turns a stored synonym into its canonical word and an unknown one into
// none.
std::optional<std::string> stored_role(Db& db, const char* key) {
  auto v = meta_get_nonempty(db, key);
  if (!v) return std::nullopt;
  auto r = parse_role(*v);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

OJson ui_prefs_to_json(const UiPrefs& p) {
  // Absent values are written as null, so the set of keys stays the same.
  auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); };
  OJson o = OJson::object();
  o["role"] = opt(p.role);
  o["roleLabel"] = p.role_label;
  o["roleSetAt"] = opt(p.role_set_at);
  o["wizardDone"] = p.wizard_done;
  o["wizardStep"] = p.wizard_step;
  o["wizardSteps"] = p.wizard_steps;
  o["wizardRole"] = opt(p.wizard_role);
  o["existingNode"] = p.existing_node;
  o["keystore"] = p.keystore;
  o["npub"] = opt(p.npub);
  o["profileHeadline"] = p.profile_headline;
  return o;
}

Json to_value(const UiPrefs& p) { return records::value(ui_prefs_to_json(p)); }

UiPrefs ui_prefs_load(Db& db, const std::filesystem::path& data_dir) {
  UiPrefs p;
  p.role = stored_role(db, "ui_role");
  p.wizard_role = stored_role(db, "ui_wizard_role");
  p.wizard_done = meta_get(db, "ui_wizard_done") == "1";
  if (auto step = meta_get(db, "ui_wizard_step")) {
    auto n = parse_i64(*step);
    // A stored "-3" or unreadable text gives step 0, and a number past the end gives
    // kWizardLastStep.
    p.wizard_step = n ? std::clamp<int64_t>(*n, 0, kWizardLastStep) : 0;
  }
  p.role_label = role_label(p.role);
  if (auto at = meta_get_nonempty(db, "ui_role_set_at")) p.role_set_at = utf8_lossy(*at);
  p.keystore = keystore_file_present(data_dir);
  const std::string headline = own_card_field(db, "profile", "headline");
  // Any one trace of earlier use is enough: a keystore file, a headline or about text that is not
  // blank, or a stored public key.
  p.existing_node = p.keystore || !trim_ws(headline).empty() ||
                    !trim_ws(own_card_field(db, "profile", "about")).empty() ||
                    !meta_get(db, "nostr_pubkey").value_or("").empty();
  if (auto npub = meta_get_nonempty(db, "nostr_npub")) p.npub = utf8_lossy(*npub);
  // Lenient: bytes stored by another program that are not UTF-8 read as U+FFFD.
  p.profile_headline = utf8_lossy(headline);
  return p;
}

Result<std::string> ui_role_set(Db& db, std::string_view role) {
  // Parsing comes before the transaction, so an invalid role writes nothing.
  TW_TRY(std::string canonical, parse_role(role));
  TW_CHECK(immediate_transaction(db, [&]() -> Status {
    TW_CHECK(meta_set(db, "ui_role", canonical));
    TW_CHECK(meta_set(db, "ui_role_set_at", rfc3339_now()));
    // The wizard role is filled in only when it has no value, so changing the role later does not
    // overwrite the wizard's own choice.
    if (!meta_get_nonempty(db, "ui_wizard_role")) TW_CHECK(meta_set(db, "ui_wizard_role", canonical));
    return ok_status();
  }));
  return canonical;
}

// An argument left out keeps its stored value.
Status ui_wizard_set(Db& db, std::optional<int64_t> step, std::optional<std::string_view> role,
                     std::optional<bool> done) {
  if (step) TW_CHECK(meta_set(db, "ui_wizard_step", std::to_string(std::clamp<int64_t>(*step, 0, kWizardLastStep))));
  if (role) {
    TW_TRY(std::string canonical, parse_role(*role));
    TW_CHECK(meta_set(db, "ui_wizard_role", canonical));
  }
  if (done) {
    if (*done) {
      TW_CHECK(meta_set(db, "ui_wizard_done", "1"));
      TW_CHECK(meta_set(db, "ui_wizard_done_at", rfc3339_now()));
    } else {
      // Only the flag is reset; the time of the last completion stays stored.
      TW_CHECK(meta_set(db, "ui_wizard_done", "0"));
    }
  }
  return ok_status();
}

// A missing or unreadable value gives the default, while zero or a negative number means off: "
// 600 " gives 600 and "-5" gives 0.
int64_t read_autolock_secs(Db& db) {
  auto v = meta_get(db, "session_autolock_secs");
  if (!v) return kAutolockDefaultSecs;
  auto n = parse_i64(trim_ws(*v));
  if (!n) return kAutolockDefaultSecs;
  return *n > 0 ? *n : 0;
}

namespace {

// Loading and saving address these keys by position, so a new order must be matched in both.
constexpr const char* kNotifyKeys[5] = {"notify_desktop", "notify_chat", "notify_requests", "notify_quals",
                                        "notify_sound"};

// Only "0" and "false" in any letter case switch off; any other stored text, even an empty one,
// means on.
bool notify_switch(Db& db, const char* key, bool fallback) {
  auto v = meta_get(db, key);
  if (!v) return fallback;
  if (*v == "0" || ascii_lower(*v) == "false") return false;
  return true;
}

}  // namespace

OJson to_json(const NotifySettings& n) {
  OJson o = OJson::object();
  o["desktop"] = n.desktop;
  o["chat"] = n.chat;
  o["requests"] = n.requests;
  o["quals"] = n.quals;
  o["sound"] = n.sound;
  return o;
}

NotifySettings notify_settings_load(Db& db) {
  NotifySettings n;
  n.desktop = notify_switch(db, kNotifyKeys[0], true);
  n.chat = notify_switch(db, kNotifyKeys[1], true);
  n.requests = notify_switch(db, kNotifyKeys[2], true);
  n.quals = notify_switch(db, kNotifyKeys[3], true);
  // Sound is the one switch that stays off until it is stored as on.
  n.sound = notify_switch(db, kNotifyKeys[4], false);
  return n;
}

Status notify_settings_save(Db& db, const NotifySettings& n) {
  // Same order as kNotifyKeys, since the loop pairs them by index.
  const bool values[5] = {n.desktop, n.chat, n.requests, n.quals, n.sound};
  for (int i = 0; i < 5; ++i) TW_CHECK(meta_set(db, kNotifyKeys[i], values[i] ? "1" : "0"));
  return ok_status();
}

}  // namespace tw
