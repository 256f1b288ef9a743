/*
 * Checks the reading of the spool, a text with one JSON object per line, at three levels:
 * parse_pending for a single line, SpoolReader for a stream of pieces, and read_spool for a file.
 * SpoolReader takes bytes through feed, must be closed with finish so that a last line without a
 * newline counts, and then gives its entries. Lines that do not parse go to the callback and
 * reading goes on, but broken UTF-8 makes feed fail.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../support/peer_process.hpp"
#include "bin/twmod/spool.hpp"

using tw::twmod::Pending;
using tw::twmod::SpoolReader;

namespace {

const std::string kTargetA(64, 'a');
const std::string kTargetB(64, 'b');

// The extra text must start with a comma and lands after "until", just before the closing brace.
// Repeating a member there is how the tests get duplicate fields. Nothing is escaped, so the
// target has to be plain text.
std::string line(const std::string& target, int64_t ts, const std::string& extra = "") {
  return R"({"ts":)" + std::to_string(ts) + R"(,"target":")" + target +
         R"(","action":"block","reason":"спам","until":100)" + extra + "}";
}

TEST(TwmodSpool, PendingMembersTypesAndErrors) {
  // The member "other" is unknown to the parser and is read past, nested value included.
  auto p = tw::twmod::parse_pending(
      line(kTargetA, 5, R"(,"reports":3,"weight":1.5,"reporters":2,"evidence":["e1","e2"],"other":{"x":[1]})"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->ts, 5);
  EXPECT_EQ(p->reason, "спам");
  EXPECT_EQ(p->reports, 3u);
  EXPECT_EQ(p->weight, 1.5);
  EXPECT_EQ(p->reporters, 2u);
  EXPECT_EQ(p->evidence, (std::vector<std::string>{"e1", "e2"}));

  // Columns count bytes from 1: the valid line is 133 bytes long, with two for each Cyrillic
  // letter, then comes a space, so the stray "{" is at 135. A repeated member is reported as a
  // duplicate even when its value also has the wrong type, as with "target":5.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"ts":1,"target":"t","action":"a","reason":"r"})", "missing field `until`"},
      {R"({"ts":1,"ts":2,"target":"t","action":"a","reason":"r","until":1})", "duplicate field `ts`"},
      {R"({"ts":1.5,"target":"t","action":"a","reason":"r","until":1})", "invalid type: floating point `1.5`, expected i64"},
      {line(kTargetA, 1, R"(,"reports":-1)"), "invalid value: integer `-1`, expected u64"},
      {line(kTargetA, 1, R"(,"weight":null)"), "invalid type: null, expected f64"},
      {line(kTargetA, 1, R"(,"evidence":"e1")"), "invalid type: string \"e1\", expected a sequence"},
      {line(kTargetA, 1, R"(,"target":5)"), "duplicate field `target`"},
      {line(kTargetA, 1) + " {}", "trailing characters at line 1 column 135"},
      {"[1]", "invalid type: sequence, expected struct Pending"},
  };
  for (const auto& [text, message] : bad) {
    auto r = tw::twmod::parse_pending(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

// The same bytes give the same entries however they are split into reads.
TEST(TwmodSpool, LinesLatestPerTargetAndSkips) {
  // Blank lines pass silently. The upper-case target and the short one are counted in bad_targets
  // and not reported, while the two lines that fail to parse are reported and not counted there.
  std::string text = line(kTargetB, 9) + "\r\n" + "  \t\r\n" + "\n" + line(kTargetA, 7) + "\n" + "not json\n" +
                     line(kTargetA, 3) + "\n" +
                     line(std::string(64, 'C'), 1) + "\n" + line("abc", 1) + "\n" + line(kTargetB, 10, R"(,"until":5)");
  // The duplicate "until" above makes the last line invalid: B stays at ts 9.
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), text.size()}) {
    std::vector<std::string> skips;
    SpoolReader r([&](const std::string& s) { skips.push_back(s); });
    // With one-byte pieces both the "\r\n" and the two-byte letters are cut in half, so feed has
    // to hold an unfinished character until the next call instead of refusing it.
    for (std::size_t i = 0; i < text.size(); i += chunk) ASSERT_TRUE(r.feed(text.substr(i, chunk)).ok());
    // The last line has no newline, so its end is known only here.
    ASSERT_TRUE(r.finish().ok());
    auto e = r.entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].target, kTargetA);
    EXPECT_EQ(e[0].ts, 3);  // the later line wins, whatever its ts
    EXPECT_EQ(e[1].target, kTargetB);
    EXPECT_EQ(e[1].ts, 9);
    EXPECT_EQ(r.bad_targets(), 2u);
    EXPECT_EQ(skips, (std::vector<std::string>{"syntax error at line 1 column 2", "duplicate field `until`"}));
  }
}

TEST(TwmodSpool, InvalidUtf8EndsReadingAndLongLinesAreSkipped) {
  {
    SpoolReader r([](const std::string&) {});
    ASSERT_TRUE(r.feed(line(kTargetA, 1) + "\n").ok());
    auto st = r.feed("{\"x\":\"\xff\"}\n");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "stream did not contain valid UTF-8");
  }
  // A line over the cap is skipped without being kept; the next line is read as usual.
  std::string huge = R"({"ts":1,"target":")" + kTargetA + R"(","action":"a","until":1,"reason":")" +
                     std::string(tw::twmod::kSpoolLineMax, 'x') + "\"}";
  for (const std::string& tail : {std::string("я"), std::string("\xd1")}) {
    std::vector<std::string> skips;
    SpoolReader r([&](const std::string& s) { skips.push_back(s); });
    // The long line has no newline yet, so it passes the cap while still open, and feed must go on
    // returning ok.
    for (std::size_t i = 0; i < huge.size(); i += 65536) ASSERT_TRUE(r.feed(huge.substr(i, 65536)).ok());
    auto st = r.feed(tail + "\n" + line(kTargetB, 2) + "\n");
    if (tail == "я") {
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(r.finish().ok());
      EXPECT_EQ(skips, (std::vector<std::string>{"JSON больше 16777216 байт"}));
      ASSERT_EQ(r.entries().size(), 1u);
      EXPECT_EQ(r.entries()[0].target, kTargetB);
    } else {
      EXPECT_FALSE(st.ok());  // a broken character inside the skipped part still counts
    }
  }
}

TEST(TwmodSpool, FileMissingOrUnreadable) {
  tw::test::TempDir dir;
  auto missing = tw::twmod::read_spool(dir.file("none.jsonl"), [](const std::string&) {});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->entries.empty());
  // A directory in place of the file: refused before a byte is read, naming it.
  auto as_dir = tw::twmod::read_spool(dir.path(), [](const std::string&) {});
  ASSERT_FALSE(as_dir.ok());
  EXPECT_EQ(as_dir.error(), std::filesystem::path(dir.path()).string() + ": это каталог (Is a directory, os error 21)");
  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // read_spool opens it.
  std::ofstream(dir.file("s.jsonl")) << line(kTargetA, 1) << "\n" << line(kTargetB, 2);
  auto two = tw::twmod::read_spool(dir.file("s.jsonl"), [](const std::string&) {});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->entries.size(), 2u);
}

}  // namespace
