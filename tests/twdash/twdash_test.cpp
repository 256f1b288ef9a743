// twdash: command line, readers, aggregation, JSON text and page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/temp_dir.hpp"
#include "../support/test_data.hpp"
#include "../twmod/twmod_test_util.hpp"
#include "bin/twdash/dash.hpp"
#include "bin/twmod/attest.hpp"

namespace {

using namespace tw::twdash;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1797249600;  // 2026-12-14 12:00:00 UTC
// Longer than the 12 bytes at which the dashboard cuts keys, so expected rows show
// "bbbbbbbbbbbb…".
const std::string kKey = std::string(64, 'b');

struct Outcome {
  int code;
  std::string out, err;
};

// The clock is an argument, so window limits and printed dates do not depend on when the tests
// run.
Outcome run_dash(std::vector<std::string> args, int64_t now = kNow) {
  std::ostringstream out, err;
  int code = run(args, out, err, now);
  return {code, out.str(), err.str()};
}

// A file that cannot be opened yields an empty string, so an output that was not written shows up
// as a mismatch in the comparison.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Opening truncates, so a test can call this again on the same path to replace the contents. The
// stream closes within the statement, before the dashboard reads the file.
void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string line(const tw::Json& v) { return tw::dump_compact(v) + "\n"; }

// A spool entry blocking the target of 64 `c`s.
tw::twmod::Pending spam_block(char c) {
  tw::twmod::Pending p;
  p.ts = 100;
  p.target = std::string(64, c);
  p.action = "block";
  p.reason = "spam";
  // Lies far beyond kNow, so the block has not run out at the tests' fixed time.
  p.until = 4000000000;
  return p;
}

// Takes the options by value and overwrites state_dir in its own copy, so a test can reuse one
// DashOptions for several builds.
Dashboard dash_of(const fs::path& dir, DashOptions o = {}) {
  o.state_dir = dir.string();
  return build_dashboard(o, kNow);
}

TEST(TwdashArgs, ParsesAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    ParsedArgs::Kind kind;
    std::string error;
  };
  // The numeric limits are probed one step outside: 18446744073709551616 is 2^64, one above the
  // largest unsigned 64-bit value, and -9223372036854775809 is one below the smallest signed one.
  // The last two rows show that parsing stops at the first argument that settles the outcome: an
  // unknown argument before -h is an error, while --help hides a later unknown one.
  const std::vector<Case> cases = {
      {{}, ParsedArgs::Kind::run, ""},
      {{"--window-hours", "-3", "--limit", "+5", "--json"}, ParsedArgs::Kind::run, ""},
      {{"--relay", "--json"}, ParsedArgs::Kind::run, ""},  // a value is taken verbatim
      {{"--limit", "-1"}, ParsedArgs::Kind::usage_error, "invalid digit found in string"},
      {{"--limit", ""}, ParsedArgs::Kind::usage_error, "cannot parse integer from empty string"},
      {{"--limit", "18446744073709551616"}, ParsedArgs::Kind::usage_error, "number too large to fit in target type"},
      {{"--window-hours", "-9223372036854775809"}, ParsedArgs::Kind::usage_error,
       "number too small to fit in target type"},
      {{"--window-hours", " 1"}, ParsedArgs::Kind::usage_error, "invalid digit found in string"},
      {{"--out"}, ParsedArgs::Kind::usage_error, "--out: нужно значение"},
      {{"--out=x"}, ParsedArgs::Kind::usage_error, "неизвестный аргумент: --out=x"},
      {{"state"}, ParsedArgs::Kind::usage_error, "неизвестный аргумент: state"},
      {{"--bogus", "-h"}, ParsedArgs::Kind::usage_error, "неизвестный аргумент: --bogus"},
      {{"--json", "--help", "--bogus"}, ParsedArgs::Kind::help, ""},
  };
  for (const auto& c : cases) {
    ParsedArgs p = parse_args(c.args);
    EXPECT_EQ(p.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error) << ::testing::PrintToString(c.args);
  }
  // A repeated option keeps its last value. The second --relay swallows "--json" as its value,
  // which is why the json flag stays false.
  ParsedArgs p = parse_args({"--relay", "a", "--relay", "--json", "--window-hours", "-3"});
  EXPECT_EQ(p.options.relay, "--json");
  EXPECT_EQ(p.options.window_hours, -3);
  EXPECT_FALSE(p.options.json);

  // Usage errors exit with 2 and put the message and the usage text on the error stream, leaving
  // standard output empty. Requested help goes to standard output with code 0.
  Outcome bad = run_dash({"--limit", "x"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "twdash: invalid digit found in string\n\n" + usage_text() + "\n");
  EXPECT_EQ(bad.out, "");
  Outcome help = run_dash({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usage_text());
}

TEST(TwdashPieces, CategoriesFollowTheOrderOfTests) {
  // Several reasons match more than one category, and the earlier test wins: "blocked: mute; pow
  // too low" is pow, and "blocked: mute, квота" is a quota, although both start with the mute
  // prefix. Letter case is ignored for Latin and Cyrillic alike.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Недостаточно PoW", "pow (недостаточно PoW)"},
      {"blocked: mute; pow too low", "pow (недостаточно PoW)"},
      {"RATE-LIMITED", "rate-limited (квоты)"},
      {"КВОТА исчерпана", "rate-limited (квоты)"},
      {"blocked: mute, квота", "rate-limited (квоты)"},
      {"subnet /24 over", "subnet (квоты подсетей)"},
      {"ПОДСЕТЬ", "subnet (квоты подсетей)"},
      {"BLOCKED: MUTE до утра", "mute (ограничение)"},
      {" blocked: mute", "прочее"},  // a prefix, not a substring
      {"похоже на СПАМ", "block (блокировка)"},
      {"blocked: блок", "block (блокировка)"},
      {"pay-to-relay: нет чека", "pay-to-relay (чек)"},
      {"attestation партнёра", "attestation (партнёры)"},
      {"kind 4", "kind (тип события)"},
      {"много reports", "reports (NIP-56)"},
      {"ЗАКРЫТЫЙ режим", "закрытый режим"},
      {"", "прочее"},
      {"что-то ещё", "прочее"},
  };
  for (const auto& [reason, label] : cases) EXPECT_EQ(categorize_reason(reason), label) << reason;
}

TEST(TwdashPieces, ShortenFormatTsAndWindow) {
  // The limit counts bytes of the original text and leaves out the added ellipsis. Text of exactly
  // the limit, as in the next check, is returned unchanged.
  EXPECT_EQ(shorten(std::string(64, 'a'), 12), "aaaaaaaaaaaa…");
  EXPECT_EQ(shorten("abcdefghijkl", 12), "abcdefghijkl");
  EXPECT_EQ(shorten("", 0), "");
  EXPECT_EQ(shorten("ab", 0), "…");
  // "абвгдеж" is 14 bytes: byte 12 is the second byte of "ж", so the cut moves back.
  EXPECT_EQ(shorten("абвгдеж", 12), "абвгде…");
  // Each of these letters takes two bytes, so byte limit 11 falls inside the sixth letter. The cut
  // moves back to 10 and leaves five whole letters.
  EXPECT_EQ(shorten("абвгдеж", 11), "абвгд…");
  // The euro sign takes bytes 1 to 3, so a cut at 2 would split it; it moves back to 1 and the
  // result stays valid UTF-8.
  EXPECT_EQ(shorten("a€b", 2), "a…");

  EXPECT_EQ(format_ts(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(format_ts(kNow + 59), "2026-12-14 12:00 UTC");  // seconds dropped, not rounded
  EXPECT_EQ(format_ts(-1), "1969-12-31 23:59 UTC");
  EXPECT_EQ(format_ts(253402300799), "9999-12-31 23:59 UTC");
  // One second past the end of year 9999 there is no four-digit year left, so the number itself is
  // printed. The same happens far below year 0000, as the INT64_MIN check shows.
  EXPECT_EQ(format_ts(253402300800), "253402300800");
  EXPECT_EQ(format_ts(-62167219200), "0000-01-01 00:00 UTC");
  EXPECT_EQ(format_ts(INT64_MIN), "-9223372036854775808");

  EXPECT_EQ(window_start(kNow, 24), kNow - 86400);
  // Fewer than one hour is treated as one hour, so zero and negative settings both start 3600
  // seconds back.
  EXPECT_EQ(window_start(kNow, 0), kNow - 3600);
  EXPECT_EQ(window_start(kNow, -5), kNow - 3600);
  // Hours times 3600 would overflow here, so the product is held at INT64_MAX before the
  // subtraction. With a negative clock, in the next check, the subtraction would overflow too and
  // the result stops at INT64_MIN.
  EXPECT_EQ(window_start(kNow, INT64_MAX), kNow - INT64_MAX);
  EXPECT_EQ(window_start(-kNow, INT64_MAX), INT64_MIN);
  EXPECT_EQ(window_start(INT64_MIN, 1), INT64_MIN);
}

TEST(TwdashPieces, JsonTextNumbersAndEscapes) {
  // Whole values keep a ".0" so that they still read as floating point, and negative zero keeps
  // its sign. The rows also fix where the exponent form begins: 1e15 is written out but 1e16 is
  // not, and 1.25e-5 is written out but 1.25e-6 is not.
  const std::vector<std::pair<double, std::string>> nums = {
      {1.5, "1.5"},       {100.0, "100.0"},   {-0.0, "-0.0"},  {0.0, "0.0"},
      {1e21, "1e21"},     {1e-7, "1e-7"},     {0.0001, "0.0001"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.25e-5, "0.0000125"}, {1.25e-6, "1.25e-6"}, {0.1, "0.1"},    {123456.789, "123456.789"},
  };
  for (const auto& [d, text] : nums) EXPECT_EQ(format_double(d), text) << text;
  tw::Json v = {{"s", "\"\\/\b\t\n\f\r\x01\x7f ё"}, {"a", tw::Json::array()}, {"o", tw::Json::object()},
                {"n", -3}};
  EXPECT_EQ(dashboard_json_text(v),
            "{\n  \"a\": [],\n  \"n\": -3,\n  \"o\": {},\n  \"s\": \"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\x7f ё\"\n}\n");
}

// A realistic state directory (tests/data/twdash/state) against checked-in outputs.
TEST(TwdashRun, RealisticStateDirectoryGivesTheExpectedFiles) {
  twtest::TempDir out;
  std::string state = std::string(TW_SOURCE_DIR) + "/tests/data/twdash/state";
  // Neither "site" nor "public" exists yet, so the run has to create both levels.
  fs::path dir = out.path / "site" / "public";
  Outcome r = run_dash({"--state-dir", state, "--out", dir.string(), "--relay", "relay.example.org"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "twdash: relay.example.org — принято 3, отклонено 15, решений 6, блокировок 3, чеков 3\n");
  EXPECT_EQ(r.err, "twdash: записано " + (dir / "dashboard.json").string() + " и " + (dir / "index.html").string() + "\n");
  std::string json = slurp(dir / "dashboard.json");
  std::string page = slurp(dir / "index.html");
  std::string want_json = read_test_data("twdash/dashboard.json");
  std::string want_page = read_test_data("twdash/index.html");
  // On a mismatch the actual text is kept in the build directory, because the temporary output
  // directory goes away with the test. It can then be compared with the checked-in file.
  if (json != want_json) put(fs::path(TW_BINARY_DIR) / "twdash-actual-dashboard.json", json);
  if (page != want_page) put(fs::path(TW_BINARY_DIR) / "twdash-actual-index.html", page);
  EXPECT_EQ(json, want_json);
  EXPECT_EQ(page, want_page);
  // --json prints the same text that the file holds.
  Outcome j = run_dash({"--state-dir", state, "--json", "--relay", "relay.example.org"});
  EXPECT_EQ(j.out, want_json);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "index.html").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The value
  // belongs to the whole process.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The page must have the mode of an ordinarily created file, for example 0644 under a umask of
  // 022. A writer that goes through a private temporary file would have to widen its mode to pass.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST(TwdashRun, EmptyOrMissingStateDirectory) {
  twtest::TempDir tmp;
  // A state directory that does not exist is no error: it gives the same zero counts and exit code
  // 0 as an empty one.
  for (const fs::path& state : {tmp.path, tmp.path / "missing"}) {
    Outcome r = run_dash({"--state-dir", state.string()});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "twdash: tarnwick relay — принято 0, отклонено 0, решений 0, блокировок 0, чеков 0\n");
    EXPECT_EQ(r.err, "");
  }
  Dashboard d = dash_of(tmp.path);
  tw::Json v = to_value(d);
  EXPECT_EQ(v["payments"], tw::Json::parse(R"({"issued":0,"recent":[],"sats":0,"slotsRemaining":0,"slotsSold":0,"slotsUsed":0})"));
  EXPECT_EQ(v["window"]["since"], "2026-12-13 12:00 UTC");
  std::string page = render_page(d);
  // With nothing to list, the page must say so in words for the refusals, blocks, decisions,
  // attestations and receipts.
  for (const char* placeholder :
       {"за окно отказов не было", "нет активных блокировок", "решений не было", "attestations не публиковались",
        "чеков пока не было"})
    EXPECT_NE(page.find(placeholder), std::string::npos) << placeholder;
  EXPECT_TRUE(page.ends_with("</body></html>"));

  // Empty --out: the files land in the working directory.
  fs::path cwd = fs::current_path();
  // The working directory is shared by the whole process, so it is changed just around the run and
  // restored before the checks. The relative "missing" state path is resolved against it as well.
  fs::current_path(tmp.path);
  Outcome r = run_dash({"--state-dir", "missing", "--out", ""});
  fs::current_path(cwd);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "twdash: записано dashboard.json и index.html\n");
  EXPECT_TRUE(fs::exists(tmp.path / "index.html"));
}

// --json escapes C1 controls on standard output; the value reads back unchanged.
TEST(TwdashRun, PrintedJsonEscapesC1Controls) {
  twtest::TempDir tmp;
  // The literals are split because a hex escape takes in as many hex digits as follow: "\x9B2"
  // would be read as one escape. The two byte pairs are the UTF-8 forms of U+009B and U+009D.
  const std::string relay = "r\xC2\x9B" "2J\xC2\x9D" "0;x";
  Outcome r = run_dash({"--state-dir", tmp.path.string(), "--json", "--relay", relay});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("r\\u009b2J\\u009d0;x"), std::string::npos) << r.out;
  // Escaping must change the spelling alone, so parsing the printed text has to give back the
  // original relay name.
  EXPECT_EQ(tw::Json::parse(r.out)["relay"], relay);
}

TEST(TwdashRun, OutDirectoryThatCannotBeMadeFails) {
  twtest::TempDir tmp;
  // A regular file stands where the output directory should be, so creating the directory fails
  // with "File exists".
  put(tmp.path / "file", "x");
  std::string dir = (tmp.path / "file").string();
  Outcome r = run_dash({"--state-dir", tmp.path.string(), "--out", dir});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "twdash: " + dir + ": уже существует (File exists, os error 17)\n");
  EXPECT_NE(r.out, "");  // the summary went out before any file was touched
  // A directory named index.html makes writing the page fail, while dashboard.json, which is
  // written first, stays behind. A failed run can therefore leave one of the two outputs updated.
  fs::create_directories(tmp.path / "site" / "index.html");
  r = run_dash({"--state-dir", tmp.path.string(), "--out", (tmp.path / "site").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "twdash: " + (tmp.path / "site" / "index.html").string() + ": это каталог (Is a directory, os error 21)\n");
  EXPECT_TRUE(fs::exists(tmp.path / "site" / "dashboard.json"));
}

TEST(TwdashJournal, WindowCountsAndDecisions) {
  twtest::TempDir tmp;
  // The first second of a one-hour window. Lines at exactly this time count as inside and those
  // one second earlier as outside, so the totals are 2 and 2 but the window counts 1 and 1.
  int64_t start = kNow - 3600;
  std::string j;
  j += line({{"ts", start}, {"action", "reject"}, {"reason", "pow"}});
  j += line({{"ts", start - 1}, {"action", "reject"}, {"reason", "pow"}});
  j += line({{"ts", start - 1}, {"action", "accept"}});
  j += line({{"ts", start}, {"action", "accept"}});
  // Five moderate lines follow and all count in the totals, but two become decisions: this one and
  // the "pay" one. Between them, one has an upper-case action, one has no pubkey and one lacks the
  // blank after the colon. Their timestamps lie far before the window, which does not limit the
  // decision list.
  j += line({{"ts", 1}, {"action", "moderate"}, {"reason", "mute"}, {"pubkey", kKey}});
  j += line({{"ts", 2}, {"action", "moderate"}, {"reason", "MUTE: x"}, {"pubkey", kKey}});
  j += line({{"ts", 3}, {"action", "moderate"}, {"reason", "block: a: b"}});
  j += line({{"ts", 4}, {"action", "moderate"}, {"reason", "block:no-blank"}, {"pubkey", kKey}});
  j += line({{"ts", 5}, {"action", "moderate"}, {"reason", "pay: " + std::string(300, 'x')}, {"pubkey", kKey}});
  // Actions are matched with their letter case, so this line adds nothing to the accept total of
  // 2.
  j += line({{"ts", 6}, {"action", "Accept"}});
  put(tmp.path / "journal.jsonl", j);
  // All three settings lead to the same one-hour window, yet windowHours reports the number as it
  // was given.
  for (int64_t hours : {0, -7, 1}) {
    DashOptions o;
    o.window_hours = hours;
    Dashboard d = dash_of(tmp.path, o);
    EXPECT_EQ(d.totals.accept, 2u);
    EXPECT_EQ(d.totals.reject, 2u);
    EXPECT_EQ(d.totals.moderate, 5u);
    EXPECT_EQ(d.window.accept, 1u);
    EXPECT_EQ(d.window.reject, 1u);
    EXPECT_EQ(d.windowHours, hours);
    // Stops the test here if the count is wrong, since the checks below index into the vector. The
    // newest decision comes first.
    ASSERT_EQ(d.recentDecisions.size(), 2u);
    EXPECT_EQ(d.recentDecisions[0].action, "pay");
    EXPECT_EQ(d.recentDecisions[0].reason, std::string(160, 'x') + "…");
    EXPECT_EQ(d.recentDecisions[0].pubkey, "bbbbbbbbbbbb…");
    EXPECT_EQ(d.recentDecisions[1].action, "mute");
    EXPECT_EQ(d.recentDecisions[1].reason, "");
    EXPECT_EQ(d.recentDecisions[1].at, "1970-01-01 00:00 UTC");
  }
  DashOptions zero;
  // A limit of zero empties the lists it governs instead of meaning "no limit".
  zero.limit = 0;
  Dashboard d = dash_of(tmp.path, zero);
  EXPECT_TRUE(d.recentDecisions.empty());
  EXPECT_EQ(d.topReasons.size(), 1u);  // not cut by the limit
}

TEST(TwdashJournal, TopReasonsByCountThenLabel) {
  twtest::TempDir tmp;
  std::string j;
  // Gives two categories with two hits and two with one. Equal counts are ordered by the bytes of
  // the label, so Latin "kind" and "pow" come before the Cyrillic labels they tie with.
  for (const char* r : {"прочее?", "закрытый", "kind", "pow", "kind", "закрытый"})
    j += line({{"ts", kNow}, {"action", "reject"}, {"reason", r}});
  put(tmp.path / "journal.jsonl", j);
  tw::Json v = to_value(dash_of(tmp.path))["topReasons"];
  EXPECT_EQ(v, tw::Json::parse(R"J([{"count":2,"reason":"kind (тип события)"},{"count":2,"reason":"закрытый режим"},
    {"count":1,"reason":"pow (недостаточно PoW)"},{"count":1,"reason":"прочее"}])J"));
}

// Lines of every broken kind are skipped; members of the wrong kind read as their default.
TEST(TwdashJournal, BadLinesAreSkipped) {
  twtest::TempDir tmp;
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // Of the lines below, the ones with a repeated "action" show that the last value wins: 5
  // followed by "accept" counts as an accept, and "accept" followed by null does not. Members of a
  // nested object are not mistaken for those of the line itself.
  std::string j = "not json\n"
                  "{\"ts\":1,\"action\":\"accept\"\n"  // truncated
                  "\n  \t\r\n"
                  "42\n\"accept\"\n[{\"action\":\"accept\"}]\n" +
                  deep + "\n" +
                  "{\"action\":\"accept\",\"ts\":1e400}\n"  // does not fit a double
                  "{\"action\":\"reject\",\"ts\":99999999999999999999,\"reason\":\"pow\"}\n"
                  "{\"action\":\"reject\",\"ts\":1.0,\"reason\":{\"x\":\"pow\"}}\n"
                  "{\"action\":\"moderate\",\"reason\":\"mute: a\",\"pubkey\":7}\n"
                  "{\"action\":\"moderate\",\"reason\":\"mute: a\",\"pubkey\":\"\"}\n"
                  "{\"action\":5,\"action\":\"accept\",\"ts\":" +
                  std::to_string(kNow) + ",\"x\":{\"ts\":0,\"action\":\"reject\"}}\r\n" +
                  "{\"action\":\"accept\",\"action\":null}\n"
                  "{\"action\":\"accept\",\"ts\":\"" + std::to_string(kNow) + "\"}";  // no final line feed
  put(tmp.path / "journal.jsonl", j);
  Dashboard d = dash_of(tmp.path);
  // The two are the line with the repeated action and the final one without a line feed. The final
  // one has its time as a string, which reads as 0, so it falls outside the window and the next
  // check expects 1.
  EXPECT_EQ(d.totals.accept, 2u);
  EXPECT_EQ(d.window.accept, 1u);
  EXPECT_EQ(d.totals.reject, 2u);
  EXPECT_EQ(d.window.reject, 0u);  // ts reads as 0
  EXPECT_EQ(d.totals.moderate, 2u);
  // Both moderate lines are counted above, but a numeric or empty pubkey names nobody, so neither
  // becomes a decision.
  EXPECT_TRUE(d.recentDecisions.empty());
}

TEST(TwdashJournal, InvalidUtf8AnywhereEmptiesTheFile) {
  twtest::TempDir tmp;
  std::string good = line({{"ts", kNow}, {"action", "accept"}});
  // An overlong encoding of zero, an encoded surrogate and a byte that cannot occur in UTF-8.
  // Unlike a JSON syntax error, which costs one line, each of them discards the valid lines before
  // and after it too.
  for (std::string bad : {std::string("{\"action\":\"accept\",\"reason\":\"\xC0\x80\"}"),
                          std::string("{\"action\":\"accept\",\"reason\":\"\xED\xA0\x80\"}"), std::string("\xFF")}) {
    put(tmp.path / "journal.jsonl", good + bad + "\n" + good);
    EXPECT_EQ(dash_of(tmp.path).totals.accept, 0u);
    // The payment inbox follows the same rule: the valid line ahead of the bad bytes is not
    // counted either.
    put(tmp.path / "payments-inbox.jsonl", line({{"slots", 5}}) + bad + "\n");
    EXPECT_EQ(dash_of(tmp.path).payments.issued, 0u);
  }
  // The same reader agrees with the whole-value reader on what parses.
  EXPECT_FALSE(parse_journal_line("{\"a\":\"\xC0\x80\"}"));
  EXPECT_FALSE(parse_value("{\"a\":\"\xC0\x80\"}"));
}

TEST(TwdashState, CountsAndLists) {
  twtest::TempDir tmp;
  // Values of the wrong kind are mixed in on purpose. A string or a float reads as 0, so the block
  // with "x" dates from 1970, and k3 does not count as muted although 1.0e12 lies far ahead of
  // kNow.
  tw::Json state = {
      {"blocked", {{std::string(64, 'c'), 100}, {std::string(64, 'a'), "x"}, {"short", -1}}},
      {"muted_until", {{"k1", kNow}, {"k2", kNow + 1}, {"k3", 1.0e12}}},
      {"throttled_until", {{"k1", kNow + 5}}},
      {"peer_actions",
       {{"t1", {{"e1", {{"action", "block"}, {"until", 0}}}, {"e2", {{"action", "mute"}, {"until", kNow}}}}},
        {"t2", {{"e3", {{"action", "mute"}, {"until", kNow + 1}}}, {"e4", {{"action", "Block"}}}, {"e5", 3}}},
        {"t3", "x"}}},
      {"payments",
       {{"aa", {{"slots", 10}, {"used", 1}, {"sats", 5}, {"payer", std::string(64, 'f')}}},
        {"bb", {{"slots", 20}, {"used", 30}, {"sats", -5}, {"payer", ""}}},
        {"cc", {{"slots", 1.0}, {"used", 30}, {"sats", UINT64_MAX}}}}}};
  put(tmp.path / "state.json", state.dump());
  Dashboard d = dash_of(tmp.path);
  // Keys are listed in sorted order, so the "a" key comes first and "short" last; its time of -1
  // gives the date in 1969.
  EXPECT_EQ(d.moderation.blocked, 3u);
  ASSERT_EQ(d.blockedKeys.size(), 3u);
  EXPECT_EQ(d.blockedKeys[0].pubkey, "aaaaaaaaaaaa…");
  EXPECT_EQ(d.blockedKeys[0].since, "1970-01-01 00:00 UTC");
  EXPECT_EQ(d.blockedKeys[2].since, "1969-12-31 23:59 UTC");
  EXPECT_EQ(d.moderation.muted, 1u);  // equal to now has ended; a float reads as 0
  EXPECT_EQ(d.moderation.throttled, 1u);
  // Targets are counted even when their value is no object, like t3. An action with "until" 0 has
  // no end, so e1 is an active block; e2 ended exactly at kNow, and "Block" in e4 does not match
  // because of its capital letter.
  EXPECT_EQ(d.peerActions.targets, 3u);
  EXPECT_EQ(d.peerActions.activeBlocks, 1u);
  EXPECT_EQ(d.peerActions.activeMutes, 1u);
  // Slots add up as 10 + 20 + 0, since the float 1.0 reads as 0. Used slots are 1 + 30 + 30 = 61,
  // more than were sold, so the remainder stops at 0 instead of wrapping around.
  EXPECT_EQ(d.payments.slotsSold, 30u);
  EXPECT_EQ(d.payments.slotsUsed, 61u);
  EXPECT_EQ(d.payments.slotsRemaining, 0u);
  EXPECT_EQ(d.payments.sats, UINT64_MAX);  // sums saturate
  ASSERT_EQ(d.payments.recent.size(), 3u);
  EXPECT_EQ(d.payments.recent[0].hash, "bb");  // by used, ties in hash order
  EXPECT_EQ(d.payments.recent[1].hash, "cc");
  // An empty payer is treated as no payer at all.
  EXPECT_FALSE(d.payments.recent[0].payer);
  EXPECT_EQ(d.payments.recent[2].payer, std::optional<std::string>("ffffffffffff…"));

  DashOptions one;
  one.limit = 1;
  Dashboard c = dash_of(tmp.path, one);
  ASSERT_EQ(c.payments.recent.size(), 1u);
  EXPECT_EQ(c.payments.recent[0].hash, "aa");  // cut in hash order before the sort by used
  EXPECT_EQ(c.blockedKeys.size(), 1u);

  // A root that is no object, a member of the wrong type, truncated text and invalid UTF-8 all
  // read as an empty state. The dashboard is still built.
  for (const char* text : {"[]", "null", "{\"blocked\":[1]}", "{", "\xFF"}) {
    put(tmp.path / "state.json", text);
    Dashboard e = dash_of(tmp.path);
    EXPECT_EQ(e.moderation.blocked, 0u) << text;
    EXPECT_TRUE(e.payments.recent.empty());
  }
}

TEST(TwdashInbox, StandsInForSoldSlotsOnlyWithoutState) {
  twtest::TempDir tmp;
  put(tmp.path / "payments-inbox.jsonl",
      line({{"slots", 0}, {"sats", 7}}) + line({{"slots", 100}, {"sats", 1000}}) + line({{"slots", 50}, {"sats", 500}}) +
          "{broken\n" + line(5));
  // Sold slots come from the inbox: 0 + 100 + 50 = 150, and sats 7 + 1000 + 500 = 1507. Issued is
  // 4 because the bare number 5 is valid JSON and counts as an entry, while the broken line does
  // not.
  Dashboard d = dash_of(tmp.path);
  EXPECT_EQ(d.payments.issued, 4u);
  EXPECT_EQ(d.payments.slotsSold, 150u);
  EXPECT_EQ(d.payments.sats, 1507u);
  EXPECT_EQ(d.payments.slotsRemaining, 150u);
  // The inbox is still on disk, but once the state has payments its sums replace those of the
  // inbox and are not added to them. Remaining slots are 10 - 4 = 6.
  put(tmp.path / "state.json", R"({"payments":{"h":{"slots":10,"used":4,"sats":3}}})");
  d = dash_of(tmp.path);
  EXPECT_EQ(d.payments.slotsSold, 10u);
  EXPECT_EQ(d.payments.sats, 3u);
  EXPECT_EQ(d.payments.slotsRemaining, 6u);
}

TEST(TwdashPublications, NewestFirstWithCopiedMembers) {
  twtest::TempDir tmp;
  // Four entries, oldest first: a complete one, one with members of the wrong kind, a sparse one
  // and an array. Even the array gets a row, with null or empty members.
  std::string log = line({{"ts", 1}, {"action", "block"}, {"ok", true}, {"readBack", true}, {"target", kKey},
                          {"id", std::string(64, 'e')}, {"until", 0}}) +
                    line({{"ts", "x"}, {"action", 5}, {"ok", false}, {"readBack", true}, {"until", 2.5}}) +
                    line({{"ts", 1.5}, {"ok", true}}) + line(tw::Json::array());
  put(tmp.path / "attestations-published.jsonl", log);
  DashOptions o;
  // Leaves room for the three newest entries, so the complete one at the start of the log drops
  // out until the limit is raised below.
  o.limit = 3;
  Dashboard d = dash_of(tmp.path, o);
  tw::Json v = to_value(d)["attestations"]["published"];
  // The ts, action, ok and readBack members are copied as they stand, while the display fields are
  // filled from usable values alone. Thus ts 1.5 is kept but its "at" is empty.
  EXPECT_EQ(v, tw::Json::parse(R"([
    {"action":null,"at":"","id":"","ok":null,"readBack":null,"target":"","ts":null,"until":""},
    {"action":null,"at":"","id":"","ok":true,"readBack":null,"target":"","ts":1.5,"until":""},
    {"action":5,"at":"","id":"","ok":false,"readBack":true,"target":"","ts":"x","until":""}])"));
  std::string page = render_page(d);
  EXPECT_NE(page.find("<td>опубликовано</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>не опубликовано</td>"), std::string::npos);  // ok false, whatever readBack says
  o.limit = 20;
  d = dash_of(tmp.path, o);
  // An id is cut at 16 bytes, not at 12 like the public keys.
  EXPECT_EQ(d.attestations.back().id, "eeeeeeeeeeeeeeee…");
  EXPECT_EQ(d.attestations.back().at, "1970-01-01 00:00 UTC");
  EXPECT_EQ(d.attestations.back().until, "1970-01-01 00:00 UTC");
  EXPECT_NE(render_page(d).find("<td>опубликовано, чтение подтверждено</td>"), std::string::npos);
}

// Texts from the journal, the state, the publication log and the command line are escaped,
// and only [a-z0-9-] reaches a class attribute.
TEST(TwdashPage, EscapesEveryInsertedText) {
  twtest::TempDir tmp;
  // Holds an element, a closing quote for an attribute, and each of the five characters that need
  // escaping in HTML.
  const std::string evil = "<script>alert(1)</script>\"><img src=x onerror=alert(2)>'&";
  put(tmp.path / "journal.jsonl",
      line({{"ts", kNow}, {"action", "moderate"}, {"reason", "block: " + evil}, {"pubkey", "<b>k"}}) +
          line({{"ts", kNow}, {"action", "reject"}, {"reason", evil}}));
  put(tmp.path / "attestations-published.jsonl",
      line({{"ts", kNow}, {"action", "x\" onmouseover=\"alert(3)"}, {"ok", true}, {"target", "<i>"}}) +
          line({{"ts", kNow}, {"action", "throttle"}, {"ok", true}}));
  put(tmp.path / "state.json",
      tw::Json({{"blocked", {{"<k>", 1}}}, {"payments", {{"<h>", {{"payer", "'p'"}, {"slots", 3}, {"used", 1}}}}}})
          .dump());
  DashOptions o;
  // The relay name is inserted in both the title and the heading, so both are checked below.
  o.relay = "<r&d>";
  std::string page = render_page(dash_of(tmp.path, o));
  // The search covers the whole page, so this check also requires that the page has no plain
  // script element of its own.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("onmouseover=\""), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;&lt;img src=x onerror=alert(2)&gt;&#39;&amp;"),
            std::string::npos);
  EXPECT_NE(page.find("<title>Модерация релея &lt;r&amp;d&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Модерация релея &lt;r&amp;d&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"act block\">block</span></td><td class=\"mono\">&lt;b&gt;k</td>"),
            std::string::npos);
  // An action with characters outside the permitted set leaves the class name blank; it is not
  // reduced to its permitted letters. The visible text still shows the action, escaped.
  EXPECT_NE(page.find("<span class=\"act \">x&quot; onmouseover=&quot;alert(3)</span></td><td class=\"mono\">&lt;i&gt;"),
            std::string::npos);
  EXPECT_NE(page.find("<span class=\"act throttle\">throttle</span>"), std::string::npos);
  // The slots cell reads used/sold, here 1/3, and the absent sats member is shown as 0.
  EXPECT_NE(page.find("<td class=\"mono\">&lt;h&gt;</td><td class=\"num\">1/3</td><td class=\"num\">0</td><td class=\"mono\">&#39;p&#39;</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<td class=\"mono\">&lt;k&gt;</td>"), std::string::npos);
}

// An attestation one relay serves from the first pass and another keeps nothing of, sent again
// there by later passes (their log lines cover that relay alone): one row, published, naming
// the relay still pending; an attestation no relay serves stays "не опубликовано".
TEST(TwdashPublications, AReSentAttestationStaysPublishedWithThePendingRelayNamed) {
  tw::test::PeerProcess real("real-relay.mjs");
  tw::test::PeerProcess scripted("relay.mjs");
  const std::string dropper = scripted.url("/okdrop");
  tw::twmod::test::Pass run({real.url(), dropper});
  tw::twmod::Context& ctx = run.start();
  tw::twmod::Pending p = spam_block('a');
  // The result is 1 because one relay serves the attestation, even though the other keeps nothing
  // of it.
  ASSERT_EQ(*tw::twmod::publish_attestations(ctx, {p}), 1u);
  // No new attestation is passed in, so these passes merely send the old one again to the relay
  // that lacks it, and report 0.
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(*tw::twmod::publish_attestations(ctx, {}), 0u);
  // Another attestation to the second relay alone, which sends the first there once more.
  run.opts.relays = {dropper};
  p.target = std::string(64, 'b');
  ASSERT_EQ(*tw::twmod::publish_attestations(ctx, {p}), 0u);
  // One line from the first pass, one from each of the two repeats and two from the last, which
  // handled both attestations. The check makes sure that the dashboard really has several lines to
  // merge for one attestation.
  ASSERT_EQ(tw::twmod::test::lines_of(run.file(tw::twmod::kLogFile)).size(), 5u);

  Dashboard d = dash_of(run.dir.path());
  // Five log lines must give two rows, one per attestation. The later lines, which cover the
  // dropping relay alone, must not turn the first attestation's ok and readBack to false.
  ASSERT_EQ(d.attestations.size(), 2u);
  EXPECT_EQ(d.attestations[0].target, "aaaaaaaaaaaa…");
  EXPECT_EQ(d.attestations[0].ok, true);
  EXPECT_EQ(d.attestations[0].readBack, true);
  EXPECT_EQ(d.attestations[0].pending, std::vector<std::string>{dropper});
  EXPECT_EQ(d.attestations[1].target, "bbbbbbbbbbbb…");
  EXPECT_EQ(d.attestations[1].ok, false);
  // The JSON carries the pending relays as well, so its readers see the same state as the page.
  EXPECT_EQ(to_value(d)["attestations"]["published"][0]["pending"], tw::Json::array({dropper}));
  const std::string page = render_page(d);
  EXPECT_NE(page.find("<td>опубликовано, чтение подтверждено; ждут релеи: " + dropper + "</td>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>не опубликовано; ждут релеи: " + dropper + "</td>"), std::string::npos) << page;
}

// An attestation every relay refused for good, found again by a later pass that sends it nowhere:
// its row says it was refused, with each relay and its answer (escaped), and nothing pending.
TEST(TwdashPublications, AnAttestationEveryRelayRefusedIsShownRefused) {
  tw::test::PeerProcess scripted("relay.mjs");
  // The reason is percent-encoded in the URL; decoded it is "restricted: <members> only". The
  // angle brackets let the page check below prove that a relay's answer is escaped.
  const std::string members = scripted.url("/okfalse?reason=restricted:%20%3Cmembers%3E%20only");
  const std::string late = scripted.url("/okfalse?reason=invalid:%20too%20late");
  tw::twmod::test::Pass run({members, late});
  tw::twmod::Context& ctx = run.start();
  tw::twmod::Pending p = spam_block('a');
  ASSERT_EQ(*tw::twmod::publish_attestations(ctx, {p}), 0u);
  // The second pass has nothing to send, but the refusal must still be shown after it.
  ASSERT_EQ(*tw::twmod::publish_attestations(ctx, {}), 0u);

  Dashboard d = dash_of(run.dir.path());
  ASSERT_EQ(d.attestations.size(), 1u);
  const tw::Json row = to_value(d)["attestations"]["published"][0];
  // With no relay left to wait for, the member is left out altogether instead of being an empty
  // array.
  EXPECT_FALSE(row.contains("pending"));
  EXPECT_EQ(row["ok"], false);
  // Reading through value() with a null default makes an absent "refused" member a plain failed
  // comparison; operator[] on a const object requires the key to exist.
  EXPECT_EQ(row.value("refused", tw::Json()),
            tw::Json::parse(R"([{"reason":"restricted: <members> only","relay":")" + members +
                            R"("},{"reason":"invalid: too late","relay":")" + late + R"("}])"));
  const std::string page = render_page(d);
  // The page holds the answers in escaped form, while the JSON row above keeps the raw angle
  // brackets.
  EXPECT_NE(page.find("<td>отклонено релеями; отказ окончательный: " + members +
                      " (restricted: &lt;members&gt; only), " + late + " (invalid: too late)</td>"),
            std::string::npos)
      << page;
}

}  // namespace
