// The directory commands through twctl's handler table.
#include <gtest/gtest.h>

#include <fstream>

#include "bin/twctl/command.hpp"
#include "cards/index.hpp"
#include "../support/directory_fixture.hpp"
#include "util/encoding.hpp"

using namespace tw;
using namespace twtest;

namespace {

// Calls a command's handler directly, so errors come back as a Result and not as process output.
// The database and directory are shared by all runs in a test, so a command sees what earlier ones
// changed. The name must be one registered in the table.
struct Cli {
  Db db = memory_db();
  TempDir dir;
  Result<Json> run(const std::string& name, cli::OptionMap opts = {}) {
    cli::CommandContext ctx{name, db, dir.path, std::move(opts)};
    auto it = cli::command_table().find(name);
    EXPECT_NE(it, cli::command_table().end()) << name;
    return it->second(ctx);
  }
  // Builds and stores the card with the same directory that the commands get, so an inline picture
  // lands where card-picture later looks for it. A failed ASSERT leaves just this method; the test
  // goes on.
  void add(uint8_t n, const std::string& content, uint64_t at = 1000) {
    Event ev = signed_event(n, 0, {{"t", "tarnwick"}}, content, at);
    ASSERT_TRUE(store_directory_card(db, directory_card_from_event(ev, "wss://r", dir.path)));
  }
};

}  // namespace

TEST(TwctlDirectory, SearchOptions) {
  Cli c;
  c.add(1, R"({"tarnwick":{"worker":{"headline":"Сварщик"}}})");
  c.add(2, R"({"tarnwick":{"employer":{"name":"Завод"}}})");
  auto all = c.run("cards-search");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 1u);  // worker side by default
  EXPECT_EQ((*all)[0]["headline"], "Сварщик");
  EXPECT_TRUE((*all)[0]["did"].is_null());
  EXPECT_EQ(c.run("cards-search", {{"side", "any"}})->size(), 2u);
  // Side names are case-sensitive, and an unknown one is an error, not a fallback to the default.
  EXPECT_EQ(c.run("cards-search", {{"side", "Employer"}}).error(), "--side: worker | employer | any");
  EXPECT_EQ(c.run("cards-search", {{"side", "any"}, {"limit", "0x10"}})->size(), 2u);
  // A blank qualification sets no filter: the worker card is found although it has no
  // qualification.
  EXPECT_EQ(c.run("cards-search", {{"qualification", "   "}})->size(), 1u);
  // The unbalanced quote and the NEAR( operator would be a syntax error if handed to full-text
  // search as typed. The query must still find the employer, in spite of the lower-case spelling.
  EXPECT_EQ(c.run("cards-search", {{"query", "\"NEAR( завод"}, {"side", "any"}})->size(), 1u);
}

TEST(TwctlDirectory, DetailHideAndStats) {
  Cli c;
  c.add(1, R"({"name":"Иван"})");
  // An unknown author is a null result, not an error.
  EXPECT_TRUE(c.run("cards-detail", {{"pubkey", pub(9)}})->is_null());
  auto d = c.run("cards-detail", {{"pubkey", pub(1)}});
  ASSERT_TRUE(d);
  // The card has just a plain name and no worker or employer side, so the name serves as headline.
  EXPECT_EQ((*d)["hit"]["headline"], "Иван");
  EXPECT_FALSE((*d)["raw"].get<std::string>().empty());
  EXPECT_EQ(c.run("cards-detail").error(), "нужна опция --pubkey");

  auto h = c.run("cards-hide", {{"pubkey", pub(1)}, {"days", "3"}});
  ASSERT_TRUE(h);
  EXPECT_GT((*h)["until"].get<int64_t>(), 0);
  // A number of days that cannot be read does not fail the command. The author is hidden with
  // until 0 and counts among the two hidden below.
  EXPECT_EQ(c.run("cards-hide", {{"pubkey", pub(2)}, {"days", "x"}}).value()["until"], 0);
  EXPECT_EQ(c.run("cards-hidden")->size(), 2u);
  EXPECT_EQ(*c.run("cards-unhide", {{"pubkey", pub(5)}}), Json({{"unhidden", false}}));
  // It is the presence of the option that clears the list; its value "false" is not looked at.
  EXPECT_EQ(*c.run("cards-hidden", {{"clear", "false"}}), Json({{"cleared", 2}}));
  auto s = c.run("profiles-stats");
  EXPECT_EQ((*s)["profiles"], 1);
  // The card was stored directly and no sync has run, so there is no time to show.
  EXPECT_TRUE((*s)["lastSyncAt"].is_null());
}

TEST(TwctlDirectory, PicturesAndRatings) {
  Cli c;
  c.add(1, R"({"name":"С картинкой","picture":"data:image/png;base64,iVBORw=="})");
  c.add(2, R"({"name":"Со ссылкой","picture":"https://x.org/p.png"})");
  auto view = c.run("card-picture", {{"pubkey", pub(1)}});
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["dataUrl"], "data:image/png;base64,iVBORw==");
  EXPECT_EQ((*view)["ref"].get<std::string>().rfind("cache:", 0), 0u);
  auto none = c.run("card-picture", {{"pubkey", pub(7)}});
  EXPECT_TRUE((*none)["ref"].is_null());
  const std::string out = (c.dir.path / "p.png").string();
  auto saved = c.run("card-picture", {{"pubkey", pub(1)}, {"out", out}});
  ASSERT_TRUE(saved) << saved.error();
  // Eight base64 characters with two of padding decode to 4 bytes: 8 / 4 * 3 - 2.
  EXPECT_EQ((*saved)["bytes"], 4);
  EXPECT_EQ(c.run("card-picture", {{"pubkey", pub(2)}, {"out", out}}).error(),
            "миниатюры нет (или она по внешней ссылке)");
  // A minimum age of 0 rules out that the new file is kept for being recent. It is kept because
  // card 1 refers to it.
  auto gc = c.run("pictures-gc", {{"dry-run", ""}, {"min-age-sec", "0"}});
  EXPECT_EQ((*gc)["kept"], 1);
  EXPECT_EQ((*gc)["dryRun"], true);
  // The first automatic run goes ahead; the second, straight after it, declines.
  EXPECT_EQ((*c.run("pictures-gc", {{"auto", ""}}))["ran"], true);
  EXPECT_EQ((*c.run("pictures-gc", {{"auto", ""}}))["ran"], false);

  EXPECT_TRUE(c.run("rating-list")->empty());
  auto summary = c.run("rating-summary", {{"subject", pub(1)}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)["count"], 0);
  EXPECT_EQ(c.run("rating-summary").error(), "нужна опция --subject");
  // A valid key without ratings gives a summary with count 0, but a malformed key is an error.
  EXPECT_FALSE(c.run("rating-summary", {{"subject", "zz"}}));
}
