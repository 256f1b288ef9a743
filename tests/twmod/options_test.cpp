/*
 * Checks how twmod's command line becomes a ParsedArgs, which carries a kind, the options and an
 * error text. The first and last tests run tables of argument lists through parse_args, and the
 * middle one sends one long list and looks at many options together. Arguments take effect from
 * left to right, so an earlier one can decide what a later one means.
 */
#include <gtest/gtest.h>

#include "bin/twmod/options.hpp"

using tw::twmod::ParsedArgs;
using tw::twmod::parse_args;

namespace {

using Args = std::vector<std::string>;

TEST(TwmodOptions, RelayAndPeerLists) {
  struct Case {
    Args args;
    std::vector<std::string> relays;
    std::vector<std::string> peers;
  };
  // The default relay gives way to a named one: the default followed by "c" leaves just "c", while
  // "a,b" followed by "c" adds up to three. Values are split at commas, trimmed (U+00A0 and U+3000
  // too) and rid of empty pieces, so "," leaves no relay and does not bring the default back.
  const std::vector<Case> cases = {
      {{}, {"ws://127.0.0.1:7777"}, {}},
      {{"--relay", "a,b", "--relay", "c"}, {"a", "b", "c"}, {}},
      {{"--relay", "ws://127.0.0.1:7777", "--relay", "c"}, {"c"}, {}},
      {{"--relay", " a ,, b "}, {"a", "b"}, {}},
      {{"--relay", "\u00a0a\u3000"}, {"a"}, {}},
      {{"--relay", ","}, {}, {}},
      {{"--fetch-peer", "x", "--fetch-peer", "y, z"}, {"ws://127.0.0.1:7777"}, {"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    ParsedArgs p = parse_args(c.args);
    ASSERT_EQ(p.kind, ParsedArgs::Kind::Run);
    EXPECT_EQ(p.options.relays, c.relays);
    EXPECT_EQ(p.options.peers, c.peers);
    EXPECT_EQ(p.options.state_dir, ".");
  }
}

TEST(TwmodOptions, ValuesFlagsAndLastValueWins) {
  ParsedArgs p = parse_args({"--state-dir", "a", "--state-dir", "b", "--interval", "+7", "--until", "-5", "--once",
                             "--once", "--json", "--manual", "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789",
                             "--action", "--all"});
  ASSERT_EQ(p.kind, ParsedArgs::Kind::Run) << p.error;
  EXPECT_EQ(p.options.state_dir, "b");
  EXPECT_EQ(p.options.interval, 7u);
  EXPECT_EQ(p.options.until, -5);
  EXPECT_TRUE(p.options.once && p.options.json);
  EXPECT_FALSE(p.options.all);  // "--all" was the value of --action
  EXPECT_EQ(p.options.action, "--all");
  // A mixed-case key is accepted and kept in lower case.
  EXPECT_EQ(p.options.manual_target, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_TRUE(p.options.single_pass());
}

TEST(TwmodOptions, UsageErrorsAndHelp) {
  struct Case {
    Args args;
    ParsedArgs::Kind kind;
    std::string error;
  };
  const std::string secret(64, '1');
  // Help wins only if it is reached first: "-h" before "bogus" gives Help, "bogus" before "--help"
  // gives the error, and after --reason it is a plain value.
  const std::vector<Case> cases = {
      {{"--state-dir"}, ParsedArgs::Kind::UsageError, "--state-dir: нужно значение"},
      {{"bogus"}, ParsedArgs::Kind::UsageError, "неизвестный аргумент: bogus"},
      {{"--relay=x"}, ParsedArgs::Kind::UsageError, "неизвестный аргумент: --relay=x"},
      {{"--interval", "-1"}, ParsedArgs::Kind::UsageError, "invalid digit found in string"},
      {{"--interval", "1.5"}, ParsedArgs::Kind::UsageError, "invalid digit found in string"},
      {{"--until", "99999999999999999999"}, ParsedArgs::Kind::UsageError, "number too large to fit in target type"},
      {{"--until", ""}, ParsedArgs::Kind::UsageError, "cannot parse integer from empty string"},
      {{"--manual", "npub1xyz"}, ParsedArgs::Kind::UsageError, "--manual: нужен публичный ключ из 64 hex-символов"},
      {{"--manual", secret + "0"}, ParsedArgs::Kind::UsageError, "--manual: нужен публичный ключ из 64 hex-символов"},
      // A secret typed without its option is not echoed back.
      {{secret}, ParsedArgs::Kind::UsageError, "неизвестный аргумент: (похож на ключ, не показан)"},
      {{"--once", "-h", "bogus"}, ParsedArgs::Kind::Help, ""},
      {{"bogus", "--help"}, ParsedArgs::Kind::UsageError, "неизвестный аргумент: bogus"},
      {{"--reason", "-h"}, ParsedArgs::Kind::Run, ""},
  };
  for (const auto& c : cases) {
    ParsedArgs p = parse_args(c.args);
    // The label reads args[0], so a case added here needs at least one argument.
    EXPECT_EQ(p.kind, c.kind) << c.args[0];
    EXPECT_EQ(p.error, c.error) << c.args[0];
  }
}

}  // namespace
