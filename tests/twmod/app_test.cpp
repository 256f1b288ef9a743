#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bin/twmod/app.hpp"
#include "bin/twmod/spool.hpp"
#include "keystore/keystore.hpp"
#include "twmod_test_util.hpp"
#include "util/time.hpp"

using namespace tw::twmod;
using namespace tw::twmod::test;

namespace {

const std::string kSecretHex(64, '1');

struct Program {
  std::ostringstream out, err;
  Io io{out, err};
  std::vector<uint64_t> sleeps;
  int run(std::vector<std::string> args, std::function<bool(int)> keep_going = [](int) { return false; }) {
    Waiter w;
    w.stop_requested = [] { return false; };
    w.sleep = [this, keep_going](uint64_t s) {
      sleeps.push_back(s);
      return keep_going(static_cast<int>(sleeps.size()));
    };
    return run_twmod(args, io, w);
  }
};

// JSON lines reach standard output with C1 controls escaped, message lines with every control
// and without the user information of the URLs they name.
TEST(TwmodProgram, OutputEscapesC1Controls) {
  std::ostringstream out, err;
  Io io{out, err};
  io.out_json("{\"reason\":\"\xC2\x9B" "2J\xC2\x9D" "0;x\"}");
  io.err("релей wss://op:s3cret@r.example: \xC2\x9B" "2J");
  EXPECT_EQ(out.str(), "{\"reason\":\"\\u009b2J\\u009d0;x\"}\n");
  EXPECT_EQ(err.str(), "релей wss://op:***@r.example: \\u009b2J\n");
}

TEST(TwmodProgram, KeySourcesAndTheirErrors) {
  tw::test::TempDir dir;
  const std::string state = dir.path();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "twmod: нужен ключ: --key-file, --nsec или --keystore+--password\n"},
      {{"--keystore", state}, "twmod: --keystore требует --password\n"},
      {{"--keystore", state, "--password", "x"},
       "twmod: чтение " + dir.file("keystore.json") + ": нет такого файла или каталога (No such file or directory, os error 2)\n"},
      {{"--key-file", dir.file("none")}, "twmod: ключ " + dir.file("none") + ": нет такого файла или каталога (No such file or directory, os error 2)\n"},
      {{"--nsec", "zz" + kSecretHex.substr(2)}, "twmod: секретный ключ: недопустимый символ в шестнадцатеричной записи (Invalid character 'z' at position 0)\n"},
      {{"--nsec", std::string(64, '0')}, "twmod: секретный ключ: malformed or out-of-range secret key\n"},
      {{"--nsec", "nsec1qqqq"}, "twmod: nsec: неверная контрольная сумма bech32 (invalid checksum (too short))\n"},
  };
  for (const auto& c : cases) {
    Program p;
    auto args = c.args;
    args.insert(args.end(), {"--state-dir", state, "--once"});
    EXPECT_EQ(p.run(args), 2);
    EXPECT_EQ(p.err.str(), c.err);
    EXPECT_EQ(p.out.str(), "");
  }
}

TEST(TwmodProgram, KeyFileKeystoreAndStartLines) {
  tw::test::TempDir dir;
  auto key = keys_of(0x11);
  const std::string hex = pubkey_hex(key);
  const std::string key_line = "twmod: операторский ключ " + *tw::npub_encode(hex) + " (" + hex + ")";
  const std::string file = dir.file("op.key");
  std::ofstream(file) << "\n " << kSecretHex << " \n";
  for (mode_t mode : {0600, 0640}) {
    ::chmod(file.c_str(), mode);
    Program p;
    ASSERT_EQ(p.run({"--key-file", file, "--state-dir", dir.path(), "--relay", ",", "--once", "--fetch-peer", ","}), 0);
    auto err = lines_of(p.err.str());
    if (mode == 0600) {
      EXPECT_EQ(err[0], key_line);
    } else {
      EXPECT_EQ(err[0], "twmod: внимание: файл ключа " + file + " доступен группе или другим — нужны права 0600");
      EXPECT_EQ(err[1], key_line);
    }
    EXPECT_EQ(p.err.str().find(kSecretHex), std::string::npos);
  }

  tw::KdfParams kdf{"argon2id", "", 64, 1, 1};
  tw::Secret32 secret = key.secret();
  tw::KdfParams params = tw::kdf_params_default();
  params.m = 64;
  params.t = 1;
  auto created = tw::keystore_create(dir.path(), secret, "пароль-оператора", "op", params);
  ASSERT_TRUE(created.ok()) << created.error();
  {
    Program p;
    EXPECT_EQ(p.run({"--keystore", dir.path(), "--password", "неверный", "--state-dir", dir.path(), "--once"}), 2);
    EXPECT_EQ(p.err.str(), "twmod: неверный пароль или повреждённый keystore\n");
  }
  {
    Program p;
    EXPECT_EQ(p.run({"--keystore", dir.path(), "--password", "пароль-оператора", "--state-dir", dir.path(), "--once",
                     "--fetch-peer", "ws://127.0.0.1:1", "--relay", "ws://a, ws://b"}),
              0);
    auto err = lines_of(p.err.str());
    EXPECT_EQ(err[0], key_line);
    EXPECT_EQ(err[1], "twmod: pull-обмен attestations: 1 партнёр(ов) → ws://a, ws://b");
    EXPECT_EQ(err[2], "twmod: аттестаций в очереди: 0");
  }
}

TEST(TwmodProgram, FetchOnlyManualSpoolErrorsAndMissingStateDir) {
  tw::test::TempDir dir;
  {
    Program p;  // no key needed; the spool is not read, nothing is written
    std::ofstream(dir.file(kSpoolFile)) << "\xff\n";
    EXPECT_EQ(p.run({"--fetch-only", "--state-dir", dir.path(), "--once"}), 0);
    EXPECT_EQ(p.err.str(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file(kPublishedFile)));
  }
  {
    Program p;  // a spool line that is not UTF-8 ends the program
    EXPECT_EQ(p.run({"--nsec", kSecretHex, "--state-dir", dir.path()}), 1);
    EXPECT_EQ(lines_of(p.err.str()).back(), "twmod: spool: stream did not contain valid UTF-8");
    EXPECT_TRUE(p.sleeps.empty());
  }
  {
    Program p;  // --manual: the spool is still read (and its errors still count)
    EXPECT_EQ(p.run({"--nsec", kSecretHex, "--state-dir", dir.path(), "--manual", std::string(64, 'A'), "--dry-run"}),
              1);
  }
  std::filesystem::remove(dir.file(kSpoolFile));
  {
    Program p;
    const int64_t before = tw::unix_now();
    EXPECT_EQ(p.run({"--nsec", kSecretHex, "--state-dir", dir.path(), "--manual", std::string(64, 'A'), "--dry-run",
                     "--relay", "ws://x"}),
              0);
    auto out = p.out.str();
    EXPECT_EQ(out.rfind("twmod[dry-run]: warn " + std::string(64, 'a') + " until=", 0), 0u) << out;
    int64_t until = std::stoll(out.substr(out.find("until=") + 6));
    EXPECT_GE(until, before + 604800);
    EXPECT_LE(until, tw::unix_now() + 604800);
  }
  {
    Program p;  // a state directory that does not exist is not created; every pass says so
    const std::string missing = dir.file("nope");
    EXPECT_EQ(p.run({"--nsec", kSecretHex, "--state-dir", missing, "--interval", "0"},
                    [](int n) { return n < 2; }),
              0);
    EXPECT_EQ(p.sleeps, (std::vector<uint64_t>{5, 5}));
    const std::string failed =
        "twmod: " + missing + "/attestations-published.json: нет такого файла или каталога (No such file or directory, os error 2)";
    auto err = lines_of(p.err.str());
    EXPECT_EQ(std::count(err.begin(), err.end(), failed), 2);
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// Relay and partner passwords that the free-text hider would read as host and port ("op:2024")
// are hidden where the configured URLs are written into a line.
TEST(TwmodProgram, RelayPasswordsAreNeverPrinted) {
  tw::test::TempDir dir;
  Program p;
  p.run({"--fetch-only", "--state-dir", dir.path(), "--once", "--relay", "ws://op:777 888@127.0.0.1:1", "--fetch-peer",
         "ws://op:2024 summer@127.0.0.1:1"});
  const std::string all = p.out.str() + p.err.str();
  // Each part of a password beside the marks of its URL, as a leak would show it: the digits alone
  // could be part of a port or an id.
  for (const char* leak : {"op:777", "777 888", "888@", "op:2024", "2024 summer", "summer"})
    EXPECT_EQ(all.find(leak), std::string::npos) << leak << " in " << all;
  EXPECT_NE(all.find("→ ws://op:***@127.0.0.1:1\n"), std::string::npos) << all;
  EXPECT_NE(all.find("twmod: ws://op:***@127.0.0.1:1: "), std::string::npos) << all;
}

// The daemon reads the spool afresh on every pass and keeps its state in memory.
TEST(TwmodProgram, DaemonRereadsTheSpool) {
  tw::test::TempDir dir;
  tw::test::PeerProcess relay("real-relay.mjs");
  const std::string a(64, 'a'), b(64, 'b');
  auto line = [](const std::string& t) {
    return R"({"ts":1,"target":")" + t + R"(","action":"mute","reason":"r","until":4000000000})" "\n";
  };
  std::ofstream(dir.file(kSpoolFile)) << line(a);
  Program p;
  int code = p.run({"--nsec", kSecretHex, "--state-dir", dir.path(), "--relay", relay.url(), "--interval", "7"},
                   [&](int n) {
                     std::ofstream(dir.file(kSpoolFile), std::ios::app) << line(b);
                     return n < 2;
                   });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(p.sleeps, (std::vector<uint64_t>{7, 7}));
  auto out = lines_of(p.out.str());
  ASSERT_EQ(out.size(), 3u) << p.out.str() << p.err.str();
  EXPECT_EQ(out[1], "twmod: mute " + a + " — пропускаю (уже опубликовано)");
  EXPECT_EQ(out[2].rfind("twmod: опубликовано mute " + b, 0), 0u);
  auto state = parse_published_state(slurp(dir.file(kPublishedFile)));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->entries.size(), 2u);
}

// --manual to a relay that answers OK and keeps nothing: not published, and the status says so.
TEST(TwmodProgram, ManualAttestationNoRelayServesExitsOne) {
  tw::test::TempDir dir;
  tw::test::PeerProcess scripted("relay.mjs");
  const std::string url = scripted.url("/okdrop");
  Program p;
  EXPECT_EQ(p.run({"--nsec", kSecretHex, "--state-dir", dir.path(), "--manual", std::string(64, 'c'), "--action",
                   "block", "--relay", url, "--json"}),
            1);
  EXPECT_EQ(p.out.str(), "");
  auto log = tw::Json::parse(slurp(dir.file(kLogFile)));
  EXPECT_EQ(log["ok"], false);
  EXPECT_EQ(log["readBack"], false);
  EXPECT_EQ(log["pending"], tw::Json::array({url}));
  auto state = parse_published_state(slurp(dir.file(kPublishedFile)));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->entries.empty());
  auto err = lines_of(p.err.str());
  EXPECT_NE(std::find(err.begin(), err.end(), "twmod: НЕ опубликовано block " + std::string(64, 'c') +
                                                  " ни в один из релеев"),
            err.end())
      << p.err.str();
  auto kept = parse_pending_state(slurp(dir.file(kPendingFile)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->entries.size(), 1u);
}

// An attestation every relay refuses for good ("restricted:", "invalid:"), from --manual or from
// the spool: every pass that finds it exits 1 naming each relay's answer; it is held refused and
// sent nowhere again, until a new attestation for the target (another --manual, a changed
// decision) goes to every relay.
TEST(TwmodProgram, AnAttestationEveryRelayRefusesStaysInSight) {
  tw::test::TempDir logs;
  const std::string relay_log = logs.file("relay.log");
  tw::test::PeerProcess scripted("relay.mjs", {"--log", relay_log});
  const std::string members = scripted.url("/okfalse?reason=restricted:%20members%20only");
  const std::string late = scripted.url("/okfalse?reason=invalid:%20created_at%20too%20late");
  auto sends = [&](const std::string& target) {
    int n = 0;
    for (const auto& l : lines_of(slurp(relay_log))) {
      auto j = tw::Json::parse(l);
      if (j.contains("msg") && j["msg"][0] == "EVENT" && j["msg"][1]["tags"][0][1] == target) ++n;
    }
    return n;
  };
  char fill = 'a';
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "--manual" : "spool");
    const std::string target(64, fill++);
    tw::test::TempDir dir;
    auto spool = [&](const std::string& action) {
      std::ofstream(dir.file(kSpoolFile)) << R"({"ts":1,"target":")" + target + R"(","action":")" + action +
                                                 R"(","reason":"r","until":4000000000})" "\n";
    };
    const std::vector<std::string> once = {"--nsec", kSecretHex, "--state-dir", dir.path(),
                                           "--relay", members,   "--relay",     late,       "--once"};
    std::vector<std::string> first = once;
    if (manual)
      first.insert(first.end(), {"--manual", target, "--action", "block", "--until", "4000000000"});
    else
      spool("block");
    const std::string told = "twmod: block " + target + " не опубликовано: окончательный отказ — " + members +
                             ": restricted: members only | " + late +
                             ": invalid: created_at too late; туда не повторяется (отправить снова: --manual)";
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      Program p;
      EXPECT_EQ(p.run(pass == 0 ? first : once), 1) << p.err.str();
      auto err = lines_of(p.err.str());
      EXPECT_NE(std::find(err.begin(), err.end(), told), err.end()) << p.err.str();
      EXPECT_EQ(sends(target), 2);  // once to each relay
      if (!manual && pass > 0) {
        EXPECT_EQ(lines_of(p.out.str()),
                  (std::vector<std::string>{"twmod: block " + target + " — пропускаю (релеи отказали окончательно)"}));
      }
    }
    const tw::Json held = tw::Json::parse(slurp(dir.file(kPendingFile)))["entries"][target];
    EXPECT_EQ(held["relays"], tw::Json::array());
    const tw::Json refused = tw::Json::parse(R"([{"reason":"restricted: members only","relay":")" + members +
                                             R"("},{"reason":"invalid: created_at too late","relay":")" + late +
                                             R"("}])");
    EXPECT_EQ(held["refused"], refused);
    auto log = lines_of(slurp(dir.file(kLogFile)));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(tw::Json::parse(log[0])["refused"], refused);
    EXPECT_FALSE(tw::Json::parse(log[0]).contains("pending"));
    EXPECT_TRUE(parse_published_state(slurp(dir.file(kPublishedFile)))->entries.empty());

    Program again;
    if (!manual) spool("mute");
    EXPECT_EQ(again.run(manual ? first : once), 1) << again.err.str();
    EXPECT_EQ(sends(target), 4);
  }
}

}  // namespace

namespace {

// The messages of one kind ("EVENT", "AUTH") a scripted relay logged.
std::vector<tw::Json> logged(const std::string& relay_log, const std::string& kind) {
  std::vector<tw::Json> out;
  for (const auto& l : lines_of(slurp(relay_log))) {
    auto j = tw::Json::parse(l);
    if (j.contains("msg") && j["msg"].is_array() && j["msg"][0] == kind) out.push_back(j["msg"]);
  }
  return out;
}

}  // namespace

// The Auth column of the relay tables, for twmod: a relay that takes EVENTs from anyone and asks
// NIP-42 for every REQ. The read-back answers its challenge with the operator's key, so the first
// pass counts the attestation and the next sends nothing again; the sending is never authenticated.
TEST(TwmodRelayReach, AuthColumnReadBackAnswersWithTheOperatorKey) {
  tw::test::TempDir dir, logs;
  const std::string relay_log = logs.file("relay.log");
  tw::test::PeerProcess scripted("relay.mjs", {"--log", relay_log});
  const std::string url = scripted.url("/auth?authfor=req");
  const std::string target(64, 'e');
  std::ofstream(dir.file(kSpoolFile)) << R"({"ts":1,"target":")" + target +
                                             R"(","action":"block","reason":"r","until":4000000000})" "\n";
  const std::vector<std::string> args = {"--nsec", kSecretHex, "--state-dir", dir.path(), "--relay", url, "--once"};
  Program first;
  EXPECT_EQ(first.run(args), 0) << first.err.str();
  auto state = parse_published_state(slurp(dir.file(kPublishedFile)));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->entries.count(target), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file(kPendingFile)));
  Program second;
  EXPECT_EQ(second.run(args), 0) << second.err.str();
  EXPECT_EQ(lines_of(second.out.str()), (std::vector<std::string>{"twmod: block " + target +
                                                                  " — пропускаю (уже опубликовано)"}));
  EXPECT_EQ(logged(relay_log, "EVENT").size(), 1u);
  auto auths = logged(relay_log, "AUTH");
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0][1]["pubkey"], pubkey_hex(keys_of(0x11)));
}

// A pending file with entries that cannot be used beside a good one: the good one is sent, each
// other is named on standard error with why, and the file is kept aside as it was.
TEST(TwmodProgram, DamagedPendingEntriesAreNamedAndTheGoodOneIsSent) {
  tw::test::TempDir dir;
  tw::test::PeerProcess real("real-relay.mjs");
  const tw::KeyPair key = keys_of(0x11);
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c'), d(64, 'd');
  const tw::Event good = tw::sign_event(key, 30078, {{"d", a}}, "{}", static_cast<uint64_t>(tw::unix_now()));
  tw::Event forged = tw::sign_event(key, 30078, {{"d", b}}, "{}", static_cast<uint64_t>(tw::unix_now()));
  forged.sig[0] = forged.sig[0] == '0' ? '1' : '0';
  auto entry = [&](const tw::Event& ev, tw::Json relays) {
    return tw::Json{{"event", tw::event_to_value(ev)}, {"relays", std::move(relays)}};
  };
  const std::string text = tw::Json{{"entries",
                                     {{a, entry(good, {real.url()})},
                                      {b, entry(forged, {real.url()})},
                                      {c, entry(good, "x")},
                                      {d, 5}}}}
                               .dump(2);
  const std::string path = dir.file(kPendingFile);
  std::ofstream(path) << text;
  Program p;
  EXPECT_EQ(p.run({"--nsec", kSecretHex, "--state-dir", dir.path(), "--relay", real.url(), "--once"}), 0)
      << p.err.str();
  const std::string dropped = "twmod: " + path + ": запись отброшена: ";
  const std::vector<std::string> why = {b + ": событие не проходит проверку: ", c + ": \"relays\" не список строк",
                                        d + ": запись не объект"};
  auto err = lines_of(p.err.str());
  for (const std::string& w : why)
    EXPECT_NE(std::find_if(err.begin(), err.end(), [&](const std::string& l) { return l.rfind(dropped + w, 0) == 0; }),
              err.end())
        << w << "\n" << p.err.str();
  EXPECT_EQ(held(real.url(), {good.id}).size(), 1u);
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(std::string(kPendingFile) + ".bad-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), text);
  EXPECT_NE(std::find(err.begin(), err.end(), "twmod: " + path + ": повреждённый файл сохранён как " + aside[0]),
            err.end())
      << p.err.str();
  EXPECT_TRUE(parse_pending_state(slurp(path))->entries.empty());
}
