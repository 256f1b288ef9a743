// Interface role, card side and the first-run wizard, kept in meta rows.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

enum class CardSide { Worker, Company, Both };

// "worker"/"profile"/"соискатель", "company"/"employer"/"компания", "both"/"all"/"обе";
// trimmed, ASCII letters lower-cased. Error "сторона карточки: worker | company | both".
Result<CardSide> parse_side(std::string_view text);

// Side names inside card content: worker -> ["worker"], company -> ["employer"], both -> both.
std::vector<std::string> side_list(CardSide side);

// Canonical role "worker", "employer" or "both" from the role or one of its synonyms
// (trimmed, every letter lower-cased).
Result<std::string> parse_role(std::string_view text);

// "работник", "работодатель", "две стороны"; "не выбрана" for none or anything else.
std::string role_label(const std::optional<std::string>& role);

// Text of `column` in row 1 of "profile" or "company"; "" when absent or unreadable.
// Both names are put into the SQL text: pass fixed names only.
std::string own_card_field(Db& db, const char* table, const char* column);

inline constexpr int kWizardLastStep = 6;

// The role and wizard state as the interface reads it.
struct UiPrefs {
  std::optional<std::string> role;
  std::string role_label;
  std::optional<std::string> role_set_at;
  bool wizard_done = false;
  int64_t wizard_step = 0;
  int64_t wizard_steps = kWizardLastStep;
  std::optional<std::string> wizard_role;
  bool existing_node = false;
  bool keystore = false;
  std::optional<std::string> npub;
  std::string profile_headline;
};

// Members in declared order: role, roleLabel, roleSetAt, wizardDone, wizardStep,
// wizardSteps, wizardRole, existingNode, keystore, npub, profileHeadline.
OJson ui_prefs_to_json(const UiPrefs& p);
// The generic value (members sorted) that twctl prints.
Json to_value(const UiPrefs& p);

// Never fails: unreadable rows read as absent.
UiPrefs ui_prefs_load(Db& db, const std::filesystem::path& data_dir);

// Stores the role (and the wizard role when none is stored yet); gives the canonical role.
Result<std::string> ui_role_set(Db& db, std::string_view role);

// Each given part is stored: step clamped to 0..6, role parsed, done "1" with its time or "0".
Status ui_wizard_set(Db& db, std::optional<int64_t> step, std::optional<std::string_view> role,
                     std::optional<bool> done);

// Idle auto-lock time from meta `session_autolock_secs`: whole seconds, 0 = off. No row, a
// NULL value, a read error or text that is not one signed decimal integer (blanks trimmed)
// give 1800; zero and negative values give 0. No clamping here.
inline constexpr int64_t kAutolockDefaultSecs = 1800;
int64_t read_autolock_secs(Db& db);

// The five notification switches (meta notify_desktop, notify_chat, notify_requests,
// notify_quals, notify_sound).
struct NotifySettings {
  bool desktop = true;
  bool chat = true;
  bool requests = true;
  bool quals = true;
  bool sound = false;
};

// Members desktop, chat, requests, quals, sound.
OJson to_json(const NotifySettings& n);
// A stored switch: no row or an unreadable one gives the default, "0" and "false" in any
// ASCII case give off, anything else on (not trimmed).
NotifySettings notify_settings_load(Db& db);
// Writes the five rows in the order above as "1" or "0"; the first database error ends it.
Status notify_settings_save(Db& db, const NotifySettings& n);

}  // namespace tw
