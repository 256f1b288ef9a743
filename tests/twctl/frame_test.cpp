/*
 * Pins down the parts of twctl that can be called as functions: splitting arguments, choosing the
 * data directory, reading option values, printing results and building the usage text.
 * Table-driven tests push each row through one function and compare with the expected value in the
 * row. Environment lookups go through a lambda over a map, so the real variables of the test
 * process play no part. Error texts and layouts are compared exactly, so a change of wording or
 * spacing fails here. The tests share no fixture and need no order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "bin/twctl/options.hpp"
#include "bin/twctl/usage.hpp"
#include "records/convert.hpp"

using namespace tw;
using namespace tw::cli;
using Args = std::vector<std::string>;

// No arguments at all count as a request for help. The two exact spellings work at any position,
// even where -h would otherwise be the value of --content; -help and --h are not accepted.
TEST(Args, HelpAnywhere) {
  EXPECT_TRUE(wants_help({}));
  EXPECT_TRUE(wants_help({"event-publish", "--content", "-h"}));
  EXPECT_TRUE(wants_help({"--help"}));
  EXPECT_FALSE(wants_help({"role-get", "-help", "--h"}));
}

// An option takes the next argument as its value unless that begins with "--" or is absent; then
// the value is "true". So -5, a lone dash and an empty string are values. The sign = does not
// split: --kind=1 is an option named "kind=1", and placed first it swallows the command name. A
// repeated option keeps its last value. Empty words are skipped before the command but are surplus
// after it.
TEST(Args, Scan) {
  struct Case {
    Args args;
    std::string command;
    std::map<std::string, std::string> options;
    std::string error;
  };
  const Case cases[] = {
      {{"--password", "--label", "x", "identity-create"}, "identity-create", {{"password", "true"}, {"label", "x"}}, ""},
      {{"role-set", "--role"}, "role-set", {{"role", "true"}}, ""},
      {{"event-publish", "--kind=1"}, "event-publish", {{"kind=1", "true"}}, ""},
      {{"--kind=1", "event-publish"}, "", {}, "не указана команда"},
      {{"x", "--", "v"}, "x", {{"", "v"}}, ""},
      {{"x", "--n", "-5", "--e", ""}, "x", {{"n", "-5"}, {"e", ""}}, ""},
      {{"x", "--a", "1", "--a", "2"}, "x", {{"a", "2"}}, ""},
      {{"x", "--a", "-"}, "x", {{"a", "-"}}, ""},
      {{"", "identity-status"}, "identity-status", {}, ""},
      {{"identity-status", ""}, "", {}, "лишний аргумент: "},
      {{"identity-status", "extra"}, "", {}, "лишний аргумент: extra"},
      {{"--data-dir", "/tmp/x"}, "", {}, "не указана команда"},
      {{""}, "", {}, "не указана команда"},
      {{"--data-dir"}, "", {}, "не указана команда"},
  };
  for (const Case& c : cases) {
    ArgScan s = scan_args(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.usage_error.value_or(""), c.error) << label;
    // After a usage error the command and options are left unchecked, so the error rows carry
    // empty ones.
    if (c.error.empty()) {
      EXPECT_EQ(s.command, c.command) << label;
      EXPECT_EQ(s.options, (OptionMap(c.options.begin(), c.options.end()))) << label;
    }
  }
}

// The order is --data-dir, TW_DATA_DIR, XDG_DATA_HOME, HOME, then a relative fallback. A variable
// that is set but empty still wins its turn: an empty TW_DATA_DIR gives an empty path and an empty
// XDG_DATA_HOME a relative one. A TW_DATA_DIR that is not UTF-8 is passed over.
TEST(Args, DataDirChain) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    OptionMap options;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {{{"data-dir", "rel/d"}}, {{"TW_DATA_DIR", "/t"}, {"HOME", "/h"}}, "rel/d"},
      {{{"data-dir", "true"}}, {}, "true"},
      {{}, {{"TW_DATA_DIR", "/t"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/t"},
      {{}, {{"TW_DATA_DIR", ""}, {"HOME", "/h"}}, ""},
      {{}, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/ruz.izazover.evov"},
      {{}, {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "ruz.izazover.evov"},
      {{}, {{"HOME", "/h"}}, "/h/.local/share/ruz.izazover.evov"},
      {{}, {{"TW_DATA_DIR", "/bad\xff"}, {"HOME", "/h"}}, "/h/.local/share/ruz.izazover.evov"},
      {{}, {}, "./tarnwick-node-data"},
  };
  for (const Case& c : cases) {
    // Keeps "not set" (nullopt) apart from "set to an empty string", a difference several rows
    // depend on.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(resolve_data_dir(c.options, env).string(), c.want);
  }
}

TEST(Options, Readers) {
  const OptionMap o = {{"empty", ""},   {"f", "false"},   {"F", "False"},   {"z", "0"},
                       {"t", "true"},   {"yes1", " TRUE "}, {"yes2", "Да"}, {"no", "no"},
                       {"n", "+42"},    {"sp", " 7"},     {"neg", "-3"},    {"big", "4294967296"},
                       {"bad", "1.5"},  {"list", " a, ,b ,,"}, {"tags", "a=b; c = d;;e;=x"},
                       {"kw", "  MiXeD Ёж "}};
  // Required options treat empty and missing alike, while option_text keeps them apart: an empty
  // string against no value.
  EXPECT_EQ(required_option(o, "missing").error(), "нужна опция --missing");
  EXPECT_EQ(required_option(o, "empty").error(), "нужна опция --empty");
  EXPECT_EQ(*required_option(o, "n"), "+42");
  EXPECT_EQ(option_text(o, "empty"), "");
  EXPECT_FALSE(option_text(o, "missing"));
  EXPECT_EQ(option_keyword(o, "kw"), "mixed ёж");

  EXPECT_TRUE(option_present(o, "f"));
  EXPECT_FALSE(option_present(o, "missing"));
  // Only the exact text "false" switches a given flag off, so "False" and "0" leave it on. A
  // missing flag is off.
  EXPECT_FALSE(option_flag(o, "f"));
  EXPECT_TRUE(option_flag(o, "F"));
  EXPECT_TRUE(option_flag(o, "z"));
  EXPECT_TRUE(option_flag(o, "t"));
  EXPECT_FALSE(option_flag(o, "missing"));

  // Unlike option_flag, this reader trims, ignores case, takes the Russian yes, and reads "0" as
  // false. A missing option gives no value instead of false.
  EXPECT_EQ(option_yes_no(o, "yes1"), true);
  EXPECT_EQ(option_yes_no(o, "yes2"), true);
  EXPECT_EQ(option_yes_no(o, "no"), false);
  EXPECT_EQ(option_yes_no(o, "z"), false);
  EXPECT_FALSE(option_yes_no(o, "missing"));

  EXPECT_EQ(option_u64(o, "n"), 42u);
  EXPECT_FALSE(option_u64(o, "sp"));  // not trimmed
  EXPECT_EQ(option_u32(o, "sp"), 7u);  // trimmed
  // 4294967296 is 2^32, one more than a 32-bit value can hold, so the same text fails here and
  // passes as 64-bit.
  EXPECT_FALSE(option_u32(o, "big"));
  EXPECT_EQ(option_u64(o, "big"), 4294967296u);
  EXPECT_FALSE(option_u64(o, "neg"));
  EXPECT_EQ(option_i64(o, "neg"), -3);
  EXPECT_FALSE(option_i64(o, "bad"));
  EXPECT_FALSE(option_i64(o, "sp"));
  // This check trims, so " 7" counts as an integer although option_i64 refuses it.
  EXPECT_TRUE(option_is_integer(o, "sp"));
  EXPECT_FALSE(option_is_integer(o, "bad"));
  EXPECT_FALSE(option_is_integer(o, "missing"));

  // Pieces are trimmed and empty ones dropped, so " a, ,b ,," leaves a and b. A given but empty
  // option is an empty list; a missing one is no value.
  EXPECT_EQ(option_list(o, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(option_list(o, "empty"), std::vector<std::string>{});
  EXPECT_FALSE(option_list(o, "missing"));
  // Pairs split at semicolons, then at the equals sign. A name without a value gets an empty one
  // ("e"), and a value without a name ("=x") is dropped.
  EXPECT_EQ(option_tags(o, "tags"),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c", "d"}, {"e", ""}}));
  EXPECT_FALSE(option_tags(o, "missing"));
}

TEST(Output, PrettyLayoutAndRecordConversion) {
  struct Inner {
    double stars;
  };
  // Keys print in byte order whatever the order of adding, so "Zeta" comes before "count". NaN and
  // infinity become null, 4.0 keeps its fraction, and the largest 64-bit count prints digit for
  // digit. An empty optional prints null through add, but through add_if its key is left out.
  Json v = records::Object()
               .add("relays", std::vector<std::string>{})
               .add("lane", "private")
               .add("detectedBits", std::optional<uint32_t>())
               .add("rating", 4.0)
               .add("weight", std::numeric_limits<double>::quiet_NaN())
               .add("quality", std::numeric_limits<double>::infinity())
               .add("count", uint64_t{18446744073709551615u})
               .add("delta", int64_t{-5})
               .add("Zeta", Json::object())
               .add("text", "Привет \"мир\"\\\n\x01/\x7f")
               .add("tiny", 0.1)
               .add("generic", Json::parse(R"({"b":[1.5,{"x":null}],"a":true})"))
               .add_if("skippedReason", std::optional<std::string>());
  EXPECT_EQ(render_result(v),
            "{\n"
            "  \"Zeta\": {},\n"
            "  \"count\": 18446744073709551615,\n"
            "  \"delta\": -5,\n"
            "  \"detectedBits\": null,\n"
            "  \"generic\": {\n"
            "    \"a\": true,\n"
            "    \"b\": [\n"
            "      1.5,\n"
            "      {\n"
            "        \"x\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"lane\": \"private\",\n"
            "  \"quality\": null,\n"
            "  \"rating\": 4.0,\n"
            "  \"relays\": [],\n"
            "  \"text\": \"Привет \\\"мир\\\"\\\\\\n\\u0001/\x7f\",\n"
            "  \"tiny\": 0.1,\n"
            "  \"weight\": null\n"
            "}\n");
  EXPECT_EQ(render_result(Json::array()), "[]\n");
  EXPECT_EQ(render_result(records::value(1e300)), "1e+300\n");
  // C1 controls from relays and peers reach the terminal escaped.
  EXPECT_EQ(render_result(Json("\xC2\x9B" "2J\xC2\x9D" "0;t\x07")), "\"\\u009b2J\\u009d0;t\\u0007\"\n");
  // A record in declared order prints sorted.
  OJson rec = OJson::object();
  rec["z"] = 1;
  rec["a"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(dump_compact(records::value(rec)), R"({"a":null,"z":1})");
}

TEST(Usage, ShapeAndCommandTable) {
  const std::string& u = usage_text();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this header.
  EXPECT_EQ(u.rfind("twctl — headless-интерфейс узла tarnwick v0.1\n\n"
                    "Использование: twctl <команда> [--опция значение]… [--data-dir DIR]\n\nКоманды:\n",
                    0),
            0u);
  const std::string tail =
      "\nКаталог данных: --data-dir DIR, переменная TW_DATA_DIR или\n"
      "                $XDG_DATA_HOME/ruz.izazover.evov (по умолчанию ~/.local/share/ruz.izazover.evov)\n";
  // Without this check a shorter text would make the subtraction below wrap around.
  ASSERT_GE(u.size(), tail.size());
  EXPECT_EQ(u.substr(u.size() - tail.size()), tail);
  const auto& names = command_names();
  // The set having the same size as the list shows that no name repeats. Adding or removing a
  // command means changing both numbers.
  EXPECT_EQ(names.size(), 97u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 97u);
  // Every command has its block, in table order.
  std::size_t pos = 0;
  // The search goes on from just behind the last match, so a block out of table order is not
  // found. The trailing space stops a name from matching a longer one that begins with it.
  for (const auto& n : names) {
    const std::size_t at = u.find("\n  " + n + " ", pos);
    ASSERT_NE(at, std::string::npos) << n;
    pos = at + 1;
  }
  EXPECT_NE(u.find("  identity-import  --secret NSEC --password PW [--label L]\n" + std::string(43, ' ') +
                   "восстановить ключ из nsec/hex в новый keystore\n"),
            std::string::npos);
  // Only names of the table may be registered.
  const std::set<std::string> known(names.begin(), names.end());
  // Checks one direction: a handler without a listed name fails, a listed name without a handler
  // does not.
  for (const auto& [name, handler] : command_table()) EXPECT_TRUE(known.count(name)) << name;
}
