// twpay: command line, the mock provider, the inbox line and the listing.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/temp_dir.hpp"
#include "bin/twpay/pay.hpp"
#include "util/encoding.hpp"

namespace {

using namespace tw::twpay;
namespace fs = std::filesystem;

struct Outcome {
  int code;
  std::string out, err;
};

// Runs the tool inside the test process with its streams captured. Environment variables are
// therefore shared with the tests, which have to set and clear them themselves.
Outcome run_pay(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = run(args, out, err);
  return {code, out.str(), err.str()};
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces what the file held. The directory must exist, since a failed open is not reported.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(TwpayArgs, ParsesAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    ParsedArgs::Kind kind;
    std::string error;
  };
  // Sats and slots are unsigned, so "-5" stops at the minus sign, while days are signed and accept
  // it. Limits are tested one step outside: 4294967296 is 2^32, too big for 32-bit slots, and
  // -9223372036854775809 is one below the smallest 64-bit value. As in any left-to-right reading,
  // "--bogus" before "-h" gives the error, not the help.
  const std::vector<Case> cases = {
      {{}, ParsedArgs::Kind::usage_error, "укажите команду: issue или list"},
      {{"--json"}, ParsedArgs::Kind::usage_error, "укажите команду: issue или list"},
      {{"list", "-h"}, ParsedArgs::Kind::help, ""},
      {{"--bogus", "-h"}, ParsedArgs::Kind::usage_error, "неизвестный аргумент: --bogus"},
      {{"issue", "extra"}, ParsedArgs::Kind::usage_error, "неизвестный аргумент: extra"},
      {{"issue", "--note"}, ParsedArgs::Kind::usage_error, "--note: нужно значение"},
      {{"issue", "--sats"}, ParsedArgs::Kind::usage_error, "--sats: нужно значение"},
      {{"issue", "--sats", "-5"}, ParsedArgs::Kind::usage_error, "invalid digit found in string"},
      {{"issue", "--sats", ""}, ParsedArgs::Kind::usage_error, "cannot parse integer from empty string"},
      {{"issue", "--slots", "4294967296"}, ParsedArgs::Kind::usage_error, "number too large to fit in target type"},
      {{"issue", "--days", "-9223372036854775809"}, ParsedArgs::Kind::usage_error,
       "number too small to fit in target type"},
      {{"issue", "--days", "1.5"}, ParsedArgs::Kind::usage_error, "invalid digit found in string"},
      {{"issue", "--days", "-5", "--sats", "+7", "--slots", "+1"}, ParsedArgs::Kind::run, ""},
  };
  for (const auto& c : cases) {
    ParsedArgs p = parse_args(c.args);
    // The whole list is printed as the label because the first case has no arguments to index.
    EXPECT_EQ(p.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error) << ::testing::PrintToString(c.args);
  }
  // Read step by step: issue is the command, --note swallows "--json", list replaces issue, and
  // the second --inbox replaces the first.
  ParsedArgs p = parse_args({"issue", "--note", "--json", "list", "--inbox", "a", "--inbox", "b"});
  EXPECT_EQ(p.options.command, "list");  // a later command word replaces an earlier one
  EXPECT_EQ(p.options.note, "--json");   // a value is taken verbatim
  EXPECT_FALSE(p.options.json);
  EXPECT_EQ(p.options.inbox, std::optional<std::string>("b"));
  // An explicit --inbox wins. Without it the path is the state directory, "." by default, joined
  // with the fixed file name.
  EXPECT_EQ(inbox_path(p.options), "b");
  EXPECT_EQ(inbox_path(parse_args({"list", "--state-dir", "/s"}).options), "/s/payments-inbox.jsonl");
  EXPECT_EQ(inbox_path(parse_args({"list"}).options), "./payments-inbox.jsonl");
}

// Three exit codes are kept apart: 2 for a bad command line, with the usage text added to the
// error stream, 0 for help, printed to the normal output, and 1 for a failure while carrying out a
// valid command.
TEST(TwpayRun, ExitCodesAndMessages) {
  twtest::TempDir tmp;
  std::string dir = tmp.path.string();
  Outcome none = run_pay({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "twpay: укажите команду: issue или list\n\n" + usage_text() + "\n");
  Outcome help = run_pay({"list", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usage_text());
  EXPECT_TRUE(usage_text().ends_with("по умолчанию http://127.0.0.1:5000),\nLNBITS_INVOICE_KEY (invoice key кошелька релея).\n"));

  // The slots check comes before the provider.
  Outcome slots = run_pay({"issue", "--slots", "0", "--provider", "nope", "--state-dir", dir});
  EXPECT_EQ(slots.code, 1);
  EXPECT_EQ(slots.err, "twpay: --slots должен быть больше нуля\n");
  // Provider names are matched exactly, so "Mock" with a capital is refused.
  Outcome provider = run_pay({"issue", "--provider", "Mock", "--state-dir", dir});
  EXPECT_EQ(provider.code, 1);
  EXPECT_EQ(provider.err, "twpay: провайдер «Mock»: поддерживаются lnbits и mock\n");
  ::unsetenv("LNBITS_INVOICE_KEY");
  // No provider is named, and the default one needs the key. The variable is cleared first so that
  // the result does not depend on the environment the tests were started in.
  Outcome key = run_pay({"issue", "--state-dir", dir});
  EXPECT_EQ(key.code, 1);
  EXPECT_EQ(key.err, "twpay: нужен LNBITS_INVOICE_KEY (invoice key кошелька релея)\n");
  ::setenv("LNBITS_INVOICE_KEY", "k\xFF", 1);
  // A key that is not valid UTF-8 is treated like a missing one, with the same message. The
  // variable is cleared again afterwards because later tests run in the same process.
  EXPECT_EQ(run_pay({"issue", "--state-dir", dir}).err, key.err);
  ::unsetenv("LNBITS_INVOICE_KEY");
  EXPECT_FALSE(fs::exists(tmp.path / "payments-inbox.jsonl"));  // no failure writes the inbox

  // The inbox cannot be opened: path and system error.
  fs::create_directories(tmp.path / "inbox-dir");
  std::string bad = (tmp.path / "inbox-dir").string();
  Outcome open = run_pay({"issue", "--provider", "mock", "--inbox", bad});
  EXPECT_EQ(open.code, 1);
  EXPECT_EQ(open.err, "twpay: " + bad + ": это каталог (Is a directory, os error 21)\n");
  put(tmp.path / "file", "x");
  // "file" is a regular file, so the directory "file/x" cannot be created. The message names that
  // directory, not the inbox; the system's own wording is left unchecked.
  std::string under_file = (tmp.path / "file" / "x" / "inbox.jsonl").string();
  Outcome mk = run_pay({"issue", "--provider", "mock", "--inbox", under_file});
  EXPECT_EQ(mk.code, 1);
  EXPECT_TRUE(mk.err.starts_with("twpay: " + (tmp.path / "file" / "x").string() + ": ")) << mk.err;
}

TEST(TwpayIssue, MockAppendsTheLineByteExact) {
  twtest::TempDir tmp;
  fs::path inbox = tmp.path / "a" / "b" / "inbox.jsonl";  // two missing levels
  // The note holds quotes, a backslash and a tab, each of which needs an escape in the stored
  // line.
  const std::string note = "пакет \"весна\"\\\t";
  Outcome r = run_pay({"issue", "--provider", "mock", "--inbox", inbox.string(), "--note", note, "--sats", "2100",
                       "--slots", "7", "--days", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));
  tw::Json res = tw::Json::parse(r.out);
  // Parsing the output and printing it again must give the same bytes, which pins the indented
  // form and the single newline at the end.
  EXPECT_EQ(r.out, tw::dump_pretty(res) + "\n");
  const std::string pre = res["preimage"];
  auto bytes = tw::hex_decode(pre);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 32u);
  unsigned char md[32];
  // The hash is taken over the 32 decoded bytes, not over their 64 hex characters.
  SHA256(bytes->data(), 32, md);
  EXPECT_EQ(res["paymentHash"], tw::hex_encode({md, 32}));
  EXPECT_EQ(res["bolt11"], "mock:" + pre);
  EXPECT_EQ(res["provider"], "mock");
  EXPECT_EQ(res["hint"], "mock: счёт «оплачен» сразу; используйте preimage из ответа");
  EXPECT_EQ(res["inbox"], inbox.string());
  EXPECT_EQ(res["sats"], 2100);
  EXPECT_EQ(res["slots"], 7);

  std::string text = slurp(inbox);
  int64_t expires = res["expiresAt"];
  // issuedAt is read after expiresAt: the same second or the next one.
  int64_t issued = expires - 3 * 86400;
  std::string want_a = "{\"expiresAt\":" + std::to_string(expires) + ",\"issuedAt\":" + std::to_string(issued) +
                       ",\"note\":\"пакет \\\"весна\\\"\\\\\\t\",\"paymentHash\":\"" +
                       res["paymentHash"].get<std::string>() + "\",\"sats\":2100,\"slots\":7}\n";
  std::string want_b = want_a;
  // The first match is the issuedAt value: expiresAt stands earlier in the line, but its digits
  // differ.
  want_b.replace(want_b.find(std::to_string(issued)), std::to_string(issued).size(), std::to_string(issued + 1));
  EXPECT_TRUE(text == want_a || text == want_b) << text;

  // A second invoice is appended; no expiry for zero or negative days; compact output.
  Outcome again = run_pay({"issue", "--provider", "mock", "--inbox", inbox.string(), "--days", "-5", "--json"});
  ASSERT_EQ(again.code, 0);
  // With --json the only newline is the one that ends the output, so the result takes exactly one
  // line.
  EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 1);
  tw::Json second = tw::Json::parse(again.out);
  EXPECT_EQ(second["expiresAt"], 0);
  std::string both = slurp(inbox);
  // The earlier record must still be there unchanged, which shows that the file is appended to and
  // not rewritten.
  EXPECT_TRUE(both.starts_with(text));
  EXPECT_NE(both.find("\"note\":\"\",\"paymentHash\":\"" + second["paymentHash"].get<std::string>()), std::string::npos);

  EXPECT_EQ(expires_at(100, 0), 0);
  // One day adds 86400 to 100. With INT64_MAX days the product would overflow, so the result stops
  // at INT64_MAX; zero days give 0, meaning no expiry.
  EXPECT_EQ(expires_at(100, 1), 86500);
  EXPECT_EQ(expires_at(100, INT64_MAX), INT64_MAX);
  // The note is added in brackets only when there is one.
  EXPECT_EQ(build_memo(100, ""), "tarnwick relay: 100 публикаций");
  EXPECT_EQ(build_memo(3, "весна"), "tarnwick relay: 3 публикаций (весна)");
}

// Printed results escape C1 controls (here in the inbox path) and read back unchanged.
TEST(TwpayIssue, PrintedResultEscapesC1Controls) {
  twtest::TempDir tmp;
  // The literal is split after each \x9B and \x9D because a hex escape takes every hex digit that
  // follows: "\x9B2" would be read as one escape. The bytes C2 9B and C2 9D are U+009B and U+009D.
  const std::string inbox = (tmp.path / "in\xC2\x9B" "2J\xC2\x9D" "0;x.jsonl").string();
  // Indented and compact output are both checked, since each must escape these characters.
  for (bool compact : {false, true}) {
    std::vector<std::string> args{"issue", "--provider", "mock", "--inbox", inbox};
    if (compact) args.push_back("--json");
    Outcome r = run_pay(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("in\\u009b2J\\u009d0;x.jsonl"), std::string::npos) << r.out;
    // Only the printed form changes; parsing it returns the real path.
    EXPECT_EQ(tw::Json::parse(r.out)["inbox"], inbox);
  }
}

TEST(TwpayList, PassesLinesAndPaymentsThrough) {
  twtest::TempDir tmp;
  std::string dir = tmp.path.string();
  Outcome empty = run_pay({"list", "--state-dir", dir, "--json"});
  EXPECT_EQ(empty.code, 0);
  // Neither file exists yet, and that is no error: the list is empty and the payments are an empty
  // object.
  EXPECT_EQ(empty.out, "{\"inbox\":\"" + dir + "/payments-inbox.jsonl\",\"issued\":[],\"payments\":{}}\n");

  put(tmp.path / "payments-inbox.jsonl",
      "{\"slots\":1,\"z\":[1.5,null]}\r\n\n   \n{\"slots\":2\n42\n \t{\"a\":\"б\"}\u00a0\nnot json\n\"x\"");
  put(tmp.path / "state.json", R"({"payments":[{"h":1}],"blocked":{}})");
  // Four of the lines survive, in file order: the first object without its "\r", the bare 42, the
  // object with a tab before it and U+00A0 after it, and "x" without a final newline. The cut-off
  // object and "not json" are dropped silently. A record may be any JSON value, and "payments" is
  // copied as it stands, here as an array.
  Outcome r = run_pay({"list", "--state-dir", dir, "--json"});
  EXPECT_EQ(r.out, "{\"inbox\":\"" + dir +
                       "/payments-inbox.jsonl\",\"issued\":[{\"slots\":1,\"z\":[1.5,null]},42,{\"a\":\"б\"},\"x\"],"
                       "\"payments\":[{\"h\":1}]}\n");
  // An unusable state file never fails the listing: a root that is no object, cut-off JSON, no
  // "payments" member and a byte that is not UTF-8 all give the empty object.
  for (const char* state : {"[]", "{\"payments\":", "{}", "\xFF"}) {
    put(tmp.path / "state.json", state);
    EXPECT_NE(run_pay({"list", "--state-dir", dir, "--json"}).out.find("\"payments\":{}"), std::string::npos) << state;
  }
  put(tmp.path / "payments-inbox.jsonl", "{\"slots\":1}\n\"\xC3\"\n");  // not UTF-8: counts as empty
  // The valid first line is lost as well: one bad byte discards the whole inbox, unlike a line
  // that merely fails to parse.
  EXPECT_NE(run_pay({"list", "--state-dir", dir, "--json"}).out.find("\"issued\":[]"), std::string::npos);
}

}  // namespace
