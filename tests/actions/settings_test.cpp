/*
 * Checks how role and card side names are read, and how interface preferences are loaded from and
 * written to the meta table. The parsing tests need no node; the others create a real database
 * file in a fresh directory, since loading also looks at the profile row and at the keystore file
 * beside the database. Tests often put raw text straight into meta and then load, which shows how
 * bad stored values are read, while the setters are checked by reading meta back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "actions/settings.hpp"
#include "db/meta.hpp"
#include "db/open.hpp"

using namespace tw;
namespace fs = std::filesystem;

namespace {
struct SettingsNode {
  fs::path dir;
  Db db;
  SettingsNode() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer of its own, not a
    // temporary string.
    std::string tmpl = (fs::temp_directory_path() / "tw-settings-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto d = db_open(dir / "tarnwick.db");
    EXPECT_TRUE(d);
    db = std::move(*d);
    EXPECT_TRUE(migrate_schema(db));
    EXPECT_TRUE(seed_defaults(db));
  }
  // Runs while db is still open, since members are destroyed after this body; POSIX allows
  // removing open files. The error_code overload keeps a failed removal from throwing out of a
  // destructor.
  ~SettingsNode() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
}  // namespace

TEST(Role, SynonymsCaseAndBlanks) {
  // Covers trimming of blanks, tabs and newlines, and lower-casing of Cyrillic as well as Latin
  // letters.
  const std::pair<const char*, const char*> ok[] = {
      {"worker", "worker"},         {"  Работодатель ", "employer"}, {"НАНИМАТЕЛЬ", "employer"},
      {"исполнитель", "worker"},    {"работа", "worker"},            {"Найм", "employer"},
      {"Две-Стороны", "both"},      {"ВСЕ", "both"},                 {"Both", "both"},
      {"универсал", "both"},        {"\tкандидат\n", "worker"},      {"заказчик", "employer"},
  };
  for (const auto& [in, want] : ok) {
    auto r = parse_role(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, want) << in;
  }
  EXPECT_EQ(parse_role("  ").error(), "роль не указана: worker|employer|both");
  EXPECT_EQ(parse_role(" Админ ").error(), "неизвестная роль «админ»: worker|employer|both");
  // The synonym is spelled with a hyphen. The form with a space is only the label shown for
  // "both", so a label cannot be fed back in as a role.
  EXPECT_EQ(parse_role("две стороны").error(), "неизвестная роль «две стороны»: worker|employer|both");
  EXPECT_EQ(role_label(std::nullopt), "не выбрана");
  EXPECT_EQ(role_label("both"), "две стороны");
  EXPECT_EQ(role_label("boss"), "не выбрана");
}

TEST(Side, AsciiOnlyLowerCase) {
  EXPECT_EQ(*parse_side(" COMPANY "), CardSide::Company);
  EXPECT_EQ(*parse_side("profile"), CardSide::Worker);
  EXPECT_EQ(*parse_side("обе"), CardSide::Both);
  // Only ASCII letters are lower-cased, so a Cyrillic word with a capital letter is not matched,
  // whereas parse_role would fold it.
  EXPECT_EQ(parse_side("Компания").error(), "сторона карточки: worker | company | both");
  EXPECT_EQ(side_list(CardSide::Company), (std::vector<std::string>{"employer"}));
  EXPECT_EQ(side_list(CardSide::Both), (std::vector<std::string>{"worker", "employer"}));
}

TEST(UiPrefs, FreshNodeAndStoredValues) {
  SettingsNode n;
  UiPrefs p = ui_prefs_load(n.db, n.dir);
  EXPECT_FALSE(p.role);
  EXPECT_EQ(p.role_label, "не выбрана");
  EXPECT_FALSE(p.existing_node);
  EXPECT_EQ(p.wizard_steps, 6);
  // Pins the exact text, with its key order and with null rather than left-out keys for unset
  // values, because whoever reads this JSON sees just that shape.
  EXPECT_EQ(dump_compact(ui_prefs_to_json(p)),
            R"({"role":null,"roleLabel":"не выбрана","roleSetAt":null,"wizardDone":false,"wizardStep":0,)"
            R"("wizardSteps":6,"wizardRole":null,"existingNode":false,"keystore":false,"npub":null,)"
            R"("profileHeadline":""})");

  // The stored step is held to the range 0 to 6: "9" becomes 6 and "-3" becomes 0. Text that is
  // not a number gives 0, and blanks are not trimmed, so " 2" gives 0 while "+4" gives 4.
  const std::pair<const char*, int64_t> steps[] = {{"9", 6}, {"-3", 0}, {"x", 0}, {"1", 1}, {"+4", 4}, {" 2", 0}};
  for (const auto& [stored, want] : steps) {
    ASSERT_TRUE(meta_set(n.db, "ui_wizard_step", stored));
    EXPECT_EQ(ui_prefs_load(n.db, n.dir).wizard_step, want) << stored;
  }
  ASSERT_TRUE(meta_set(n.db, "ui_role", "boss"));
  // Only the exact text "1" means done; a trailing blank makes it false. An unknown stored role
  // reads as no role instead of failing the load.
  ASSERT_TRUE(meta_set(n.db, "ui_wizard_done", "1 "));
  p = ui_prefs_load(n.db, n.dir);
  EXPECT_FALSE(p.role);
  EXPECT_EQ(p.role_label, "не выбрана");
  EXPECT_FALSE(p.wizard_done);
}

// Each block has its own node, so just one source at a time can make it count as existing: a
// filled profile, a keystore file or a stored public key.
TEST(UiPrefs, ExistingNodeSources) {
  {
    SettingsNode n;
    ASSERT_TRUE(n.db.exec("INSERT INTO profile(id, about) VALUES (1, ' опыт ')"));
    EXPECT_TRUE(ui_prefs_load(n.db, n.dir).existing_node);
  }
  {
    SettingsNode n;
    // A headline of blanks does not make the node an existing one, yet it is handed on untrimmed.
    ASSERT_TRUE(n.db.exec("INSERT INTO profile(id, headline) VALUES (1, '  ')"));
    UiPrefs p = ui_prefs_load(n.db, n.dir);
    EXPECT_FALSE(p.existing_node);
    EXPECT_EQ(p.profile_headline, "  ");
  }
  {
    SettingsNode n;
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // load. An empty object is enough: the file's presence counts, not its content.
    std::ofstream(n.dir / "keystore.json") << "{}";
    UiPrefs p = ui_prefs_load(n.db, n.dir);
    EXPECT_TRUE(p.existing_node);
    EXPECT_TRUE(p.keystore);
  }
  {
    SettingsNode n;
    ASSERT_TRUE(meta_set(n.db, "nostr_pubkey", std::string(64, 'a')));
    ASSERT_TRUE(meta_set(n.db, "nostr_npub", "npub1xyz"));
    UiPrefs p = ui_prefs_load(n.db, n.dir);
    EXPECT_TRUE(p.existing_node);
    EXPECT_EQ(p.npub, "npub1xyz");
  }
}

TEST(UiPrefs, RoleSetFillsWizardRoleOnlyWhenBlank) {
  SettingsNode n;
  // Blanks count as unset, so the first role chosen also fills the wizard's role. The later switch
  // to worker finds a value there and leaves it, and the two roles then differ.
  ASSERT_TRUE(meta_set(n.db, "ui_wizard_role", "  "));
  auto r = ui_role_set(n.db, "наниматель");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "employer");
  EXPECT_EQ(meta_get(n.db, "ui_role"), "employer");
  EXPECT_EQ(meta_get(n.db, "ui_wizard_role"), "employer");
  ASSERT_TRUE(ui_role_set(n.db, "worker"));
  EXPECT_EQ(meta_get(n.db, "ui_wizard_role"), "employer");
  UiPrefs p = ui_prefs_load(n.db, n.dir);
  EXPECT_EQ(p.role, "worker");
  EXPECT_EQ(p.wizard_role, "employer");
  ASSERT_TRUE(p.role_set_at);
  EXPECT_TRUE(parse_rfc3339(*p.role_set_at));
  EXPECT_EQ(ui_role_set(n.db, "").error(), "роль не указана: worker|employer|both");
}

TEST(UiPrefs, WizardSet) {
  SettingsNode n;
  ASSERT_TRUE(ui_wizard_set(n.db, 7, std::nullopt, true));
  EXPECT_EQ(meta_get(n.db, "ui_wizard_step"), "6");
  EXPECT_EQ(meta_get(n.db, "ui_wizard_done"), "1");
  auto done_at = meta_get(n.db, "ui_wizard_done_at");
  ASSERT_TRUE(done_at);
  // Taking the done mark back resets the flag but keeps the time it was first set. The step is
  // clamped on writing too: 7 is stored as 6 and -1 as 0.
  ASSERT_TRUE(ui_wizard_set(n.db, -1, std::nullopt, false));
  EXPECT_EQ(meta_get(n.db, "ui_wizard_step"), "0");
  EXPECT_EQ(meta_get(n.db, "ui_wizard_done"), "0");
  EXPECT_EQ(meta_get(n.db, "ui_wizard_done_at"), done_at);
  // A bad role stops after the step was already stored.
  auto bad = ui_wizard_set(n.db, 3, std::string_view("x"), std::nullopt);
  EXPECT_EQ(bad.error(), "неизвестная роль «x»: worker|employer|both");
  EXPECT_EQ(meta_get(n.db, "ui_wizard_step"), "3");
  EXPECT_EQ(meta_get(n.db, "ui_wizard_done"), "0");
  // Each nullopt leaves its value as it was, so setting only the role touches neither the step nor
  // the done flag.
  ASSERT_TRUE(ui_wizard_set(n.db, std::nullopt, std::string_view("оба"), std::nullopt));
  EXPECT_EQ(meta_get(n.db, "ui_wizard_role"), "both");
  EXPECT_EQ(meta_get(n.db, "ui_wizard_done"), "0");
}
