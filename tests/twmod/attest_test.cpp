#include <gtest/gtest.h>

#include "bin/twmod/attest.hpp"
#include "twmod_test_util.hpp"
#include "util/time.hpp"

using namespace tw::twmod;
using namespace tw::twmod::test;
using tw::test::PeerProcess;

namespace {

const std::string kTarget(64, 'a');

Pending pending(const std::string& target, int64_t ts, const std::string& action = "block", int64_t until = 4000000000) {
  Pending p;
  p.ts = ts;
  p.target = target;
  p.action = action;
  p.reason = "спам «ссылки»";
  p.until = until;
  return p;
}

TEST(TwmodAttestation, TagsContentAndSignature) {
  Pending p = pending(kTarget, 1700000000, "mute", -7);
  p.reports = 4;
  p.reporters = 3;
  p.weight = 2.5;
  for (int i = 1; i <= 7; ++i) p.evidence.push_back("ev" + std::to_string(i));
  tw::Tags tags = attestation_tags(p);
  ASSERT_EQ(tags.size(), 13u);
  EXPECT_EQ(tags[0], (std::vector<std::string>{"d", kTarget}));
  EXPECT_EQ(tags[1], (std::vector<std::string>{"p", kTarget}));
  EXPECT_EQ(tags[2], (std::vector<std::string>{"action", "mute"}));
  EXPECT_EQ(tags[3], (std::vector<std::string>{"reason", "спам «ссылки»"}));
  EXPECT_EQ(tags[4], (std::vector<std::string>{"antispam", "params.v1"}));
  EXPECT_EQ(tags[5], (std::vector<std::string>{"expires", "-7"}));
  EXPECT_EQ(tags[6], (std::vector<std::string>{"expiration", "-7"}));
  EXPECT_EQ(tags[7], (std::vector<std::string>{"client", "tarnwick-twmod/0.19.2"}));
  EXPECT_EQ(tags[12], (std::vector<std::string>{"e", "ev5"}));
  EXPECT_EQ(attestation_content(p, "ws://r"),
            R"({"action":"mute","reason":"спам «ссылки»","relay":"ws://r","reporters":3,"reports":4,)"
            R"("since":1700000000,"until":-7,"v":"1","weight":2.5})");
  EXPECT_EQ(attestation_content(pending(kTarget, 1), ""),
            R"({"action":"block","reason":"спам «ссылки»","relay":"","reporters":0,"reports":0,"since":1,)"
            R"("until":4000000000,"v":"1","weight":0.0})");

  auto key = keys_of(0x11);
  tw::Event ev = build_attestation(key, p, "ws://r", 1700000100);
  EXPECT_TRUE(tw::verify_event(ev).ok());
  EXPECT_EQ(ev.kind, 30078u);
  EXPECT_EQ(ev.created_at, 1700000100u);
  EXPECT_EQ(build_attestation(key, p, "ws://r", 1700000100).sig, ev.sig);  // no auxiliary randomness
  EXPECT_EQ(build_attestation(key, p, "ws://r", -5).created_at, 0u);
}

// Two real relays: publish with read-back, then the skip rules, --all and a changed decision.
TEST(TwmodAttestation, PublishesOnceThenSkipsUntilChanged) {
  PeerProcess real("real-relay.mjs", {"--count", "2"});
  std::vector<std::string> urls = real.info()["urls"].get<std::vector<std::string>>();
  Pass run(urls);
  Context& ctx = run.start();
  Pending p = pending(kTarget, 100);
  p.evidence = {"x1"};
  auto n = publish_attestations(ctx, {p});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  const PublishedEntry first = ctx.published.entries.at(kTarget);
  auto out = run.out_lines();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "twmod: опубликовано block " + kTarget + " — " + first.id + " (релеев: 2, чтение обратно: ок)");
  EXPECT_EQ(run.err.str(), "");
  auto log = run.file(kLogFile);
  auto entry = tw::Json::parse(log);
  EXPECT_EQ(entry["message"], urls[0] + ": принято релеем | " + urls[1] + ": принято релеем");
  EXPECT_EQ(entry["ok"], true);
  EXPECT_EQ(entry["readBack"], true);
  EXPECT_EQ(entry["ts"], first.ts);
  EXPECT_EQ(run.file(kPublishedFile), published_state_text(ctx.published));
  for (const auto& url : urls) {
    auto got = held(url, {first.id});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].content.find("\"relay\":\"" + urls[0] + "\""), std::string::npos);
  }

  // Same decision again; a new action whose ts is not after the publication.
  run.clear_output();
  Pending same_time = pending(kTarget, first.ts, "clear");
  ASSERT_EQ(*publish_attestations(ctx, {p}), 0u);
  ASSERT_EQ(*publish_attestations(ctx, {same_time}), 0u);
  EXPECT_EQ(run.out_lines(), (std::vector<std::string>{
                                 "twmod: block " + kTarget + " — пропускаю (уже опубликовано)",
                                 "twmod: clear " + kTarget + " — пропускаю (запись старше опубликованной)"}));
  EXPECT_EQ(run.file(kLogFile), log);

  // A later decision goes out; --all sends the same one again.
  Pending later = pending(kTarget, first.ts + 1, "clear");
  ASSERT_EQ(*publish_attestations(ctx, {later}), 1u);
  EXPECT_EQ(ctx.published.entries.at(kTarget).action, "clear");
  run.opts.all = true;
  ASSERT_EQ(*publish_attestations(ctx, {later}), 1u);
  EXPECT_EQ(lines_of(run.file(kLogFile)).size(), 3u);
}

// A relay given with a password: the published content names its public address, the log and
// the output its address with the password hidden.
TEST(TwmodAttestation, RelayPasswordStaysOffContentLogAndOutput) {
  PeerProcess real("real-relay.mjs", {"--count", "1"});
  const std::string plain = real.info()["urls"][0].get<std::string>();
  ASSERT_EQ(plain.rfind("ws://", 0), 0u);
  const std::string url = "ws://op:Zq9secret@" + plain.substr(5);
  Pass run({url});
  Context& ctx = run.start();
  ASSERT_EQ(*publish_attestations(ctx, {pending(kTarget, 100)}), 1u);
  const std::string id = ctx.published.entries.at(kTarget).id;
  auto got = held(plain, {id});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].content.find("\"relay\":\"" + plain + "\""), std::string::npos) << got[0].content;
  const std::string log = run.file(kLogFile);
  EXPECT_EQ(tw::Json::parse(log)["relays"], tw::Json::array({"ws://op:***@" + plain.substr(5)}));
  for (const std::string& text : {log, run.out.str(), run.err.str()})
    EXPECT_EQ(text.find("Zq9secret"), std::string::npos) << text;
}

// A relay that drops the event, one that refuses, one that demands NIP-42: the client answers
// no challenge, sends the event with its members in byte order and never sends CLOSE. None
// serves the attestation, so it is not published and each relay is named.
TEST(TwmodAttestation, RefusalsReadBackMissesAndNoAuth) {
  tw::test::TempDir logs;
  std::string relay_log = logs.file("relay.log");
  PeerProcess scripted("relay.mjs", {"--log", relay_log});
  std::vector<std::string> urls = {scripted.url("/noreadback"), scripted.url("/okfalse"), scripted.url("/auth")};
  Pass run(urls);
  Context& ctx = run.start();
  run.opts.json = true;
  ASSERT_EQ(*publish_attestations(ctx, {pending(kTarget, 100)}), 0u);
  EXPECT_TRUE(ctx.published.entries.empty());
  auto log = tw::Json::parse(run.file(kLogFile));
  EXPECT_EQ(log["ok"], false);
  EXPECT_EQ(log["readBack"], false);
  EXPECT_EQ(log["pending"], tw::Json(urls));
  const std::string unserved = "релей ответил OK, но при чтении обратно события нет";
  auto auth_text = log["message"].get<std::string>();
  EXPECT_EQ(auth_text.rfind(urls[0] + ": " + unserved + " | " + urls[1] + ": релей отклонил событие | " + urls[2] +
                                ": auth-required",
                            0),
            0u)
      << auth_text;
  EXPECT_EQ(run.out.str(), "");
  auto err = run.err_lines();
  ASSERT_EQ(err.size(), 4u);
  EXPECT_EQ(err[0], "twmod: релей " + urls[0] + " не опубликовал block " + kTarget + ": " + unserved);
  EXPECT_EQ(err[1], "twmod: релей " + urls[1] + " не принял block " + kTarget + ": релей отклонил событие");
  EXPECT_EQ(err[2].rfind("twmod: релей " + urls[2] + " не принял block " + kTarget + ": auth-required", 0), 0u);
  EXPECT_EQ(err[3], "twmod: НЕ опубликовано block " + kTarget + " ни в один из релеев");

  std::vector<std::string> kinds;
  for (const auto& line : lines_of(slurp(relay_log))) {
    auto j = tw::Json::parse(line);
    if (!j.contains("msg")) continue;
    kinds.push_back(j["msg"][0]);
    if (j["msg"][0] == "EVENT") {
      // The raw text as sent: members in byte order.
      auto raw = j.contains("raw") ? j["raw"].get<std::string>() : line;
      auto pos = raw.find("{\"content\":");
      EXPECT_NE(pos, std::string::npos) << raw;
      EXPECT_LT(raw.find("\"created_at\""), raw.find("\"id\""));
      EXPECT_LT(raw.find("\"sig\""), raw.find("\"tags\""));
    }
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "AUTH"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "CLOSE"), 0);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "EVENT"), 3);
}

// A refusal carrying terminal controls reaches the terminal escaped, and the log the same
// written-out text (relay words are written out as the frame is read).
TEST(TwmodAttestation, RelayTextWithControlsIsShownEscaped) {
  PeerProcess scripted("relay.mjs");
  const std::string url = scripted.url("/okfalse?reason=blocked:%20%1B%5B2J%20%1B%5D0;pwned%07%C2%9B");
  Pass run({url});
  Context& ctx = run.start();
  ASSERT_EQ(*publish_attestations(ctx, {pending(kTarget, 100)}), 0u);
  auto err = run.err_lines();
  ASSERT_EQ(err.size(), 3u);
  EXPECT_EQ(err[0], "twmod: релей " + url + " не принял block " + kTarget + ": blocked: \\x1b[2J \\x1b]0;pwned\\x07\\u009b");
  // The refusal is for good: named again as what keeps it unpublished.
  EXPECT_NE(err[2].find(url + ": blocked: \\x1b[2J \\x1b]0;pwned\\x07\\u009b;"), std::string::npos) << err[2];
  EXPECT_EQ(tw::Json::parse(run.file(kLogFile))["message"], url + R"(: blocked: \x1b[2J \x1b]0;pwned\x07\u009b)");
}

TEST(TwmodAttestation, NoRelayAcceptsDryRunAndStateWriteFailure) {
  PeerProcess scripted("relay.mjs");
  {
    Pass run({scripted.url("/okfalse?reason=blocked:%20нет")});
    Context& ctx = run.start();
    ASSERT_EQ(*publish_attestations(ctx, {pending(kTarget, 100)}), 0u);
    EXPECT_TRUE(ctx.published.entries.empty());
    auto err = run.err_lines();
    EXPECT_NE(std::find(err.begin(), err.end(), "twmod: НЕ опубликовано block " + kTarget + " ни в один из релеев"),
              err.end())
        << run.err.str();
    EXPECT_EQ(tw::Json::parse(run.file(kLogFile))["ok"], false);
    EXPECT_EQ(run.file(kPublishedFile), "{\n  \"entries\": {}\n}");
  }
  {
    Pass run({});  // empty relay list: nothing sent, an empty message
    Context& ctx = run.start();
    ASSERT_EQ(*publish_attestations(ctx, {pending(kTarget, 100)}), 0u);
    auto log = tw::Json::parse(run.file(kLogFile));
    EXPECT_EQ(log["message"], "");
    EXPECT_EQ(log["relays"], tw::Json::array());
    EXPECT_EQ(run.err_lines().back(), "twmod: НЕ опубликовано block " + kTarget + " ни в один из релеев");
  }
  {
    Pass run({scripted.url("/ok"), scripted.url("/ok")});
    Context& ctx = run.start();
    ctx.published.entries["b"] = {"id", "mute", 1, 2};
    run.opts.dry_run = true;
    run.opts.json = true;
    Pending p = pending(kTarget, 100);
    p.evidence.assign(7, "e");
    ASSERT_EQ(*publish_attestations(ctx, {p}), 0u);
    tw::Event ev = build_attestation(*ctx.key, p, scripted.url("/ok"), tw::unix_now());
    EXPECT_EQ(run.out.str(), "twmod[dry-run]: block " + kTarget + " until=4000000000 event=" + ev.id + " (5 улик), релеев: 2\n");
    EXPECT_FALSE(std::filesystem::exists(run.dir.file(kLogFile)));
    EXPECT_EQ(run.file(kPublishedFile), published_state_text(ctx.published));
  }
  {
    Pass run({scripted.url("/ok")});
    run.opts.state_dir = run.dir.file("missing");
    Context& ctx = run.start();
    auto n = publish_attestations(ctx, {});
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), run.dir.file("missing/attestations-published.json") + ": нет такого файла или каталога (No such file or directory, os error 2)");
    EXPECT_FALSE(std::filesystem::exists(run.dir.file("missing")));
  }
}


// A serving relay beside one that refuses and beside one that answers OK and keeps nothing: the
// attestation counts the serving relay only, names the other with its answer, stays pending for
// it (the same event, sent again there on the next run) and is let go once that relay is no
// longer listed.
TEST(TwmodAttestation, ARelayThatDoesNotServeItKeepsItPendingThere) {
  PeerProcess real("real-relay.mjs");
  tw::test::TempDir logs;
  const std::string relay_log = logs.file("relay.log");
  PeerProcess scripted("relay.mjs", {"--log", relay_log});
  auto sends = [&](const std::string& mode, const std::string& id) {
    int n = 0;
    for (const auto& line : lines_of(slurp(relay_log))) {
      auto j = tw::Json::parse(line);
      if (j.value("mode", "") == mode && j.contains("msg") && j["msg"][0] == "EVENT" && j["msg"][1]["id"] == id) ++n;
    }
    return n;
  };
  struct Fault {
    std::string mode, url, err;
  };
  const Fault faults[] = {
      {"okdrop", scripted.url("/okdrop"), "не опубликовал block " + kTarget + ": релей ответил OK, но при чтении "
                                          "обратно события нет"},
      {"okfalse", scripted.url("/okfalse"), "не принял block " + kTarget + ": релей отклонил событие"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.mode);
    Pass run({real.url(), f.url});
    Context& ctx = run.start();
    const Pending p = pending(kTarget, 100);
    ASSERT_EQ(*publish_attestations(ctx, {p}), 1u);
    const std::string id = ctx.published.entries.at(kTarget).id;
    EXPECT_EQ(ctx.unserved, 1u);
    EXPECT_EQ(run.err_lines(), (std::vector<std::string>{"twmod: релей " + f.url + " " + f.err}));
    EXPECT_EQ(run.out_lines(),
              (std::vector<std::string>{"twmod: опубликовано block " + kTarget + " — " + id +
                                        " (релеев: 1, чтение обратно: ок)"}));
    auto log = tw::Json::parse(lines_of(run.file(kLogFile)).back());
    EXPECT_EQ(log["ok"], true);
    EXPECT_EQ(log["pending"], tw::Json::array({f.url}));
    auto kept = parse_pending_state(run.file(kPendingFile));
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->entries.count(kTarget), 1u);
    EXPECT_EQ(kept->entries.at(kTarget).event.id, id);
    EXPECT_EQ(kept->entries.at(kTarget).relays, std::vector<std::string>{f.url});
    EXPECT_EQ(held(real.url(), {id}).size(), 1u);
    EXPECT_EQ(sends(f.mode, id), 1);

    // The next run, from the files: the decision is skipped as published, and the same event
    // goes to the relay that did not serve it, only there.
    run.clear_output();
    ctx.published = load_published_state(run.dir.file(kPublishedFile));
    ctx.pending = load_pending_state(run.dir.file(kPendingFile));
    ctx.unserved = 0;
    ASSERT_EQ(*publish_attestations(ctx, {p}), 0u);
    EXPECT_EQ(ctx.unserved, 1u);
    EXPECT_EQ(run.err_lines(), (std::vector<std::string>{"twmod: релей " + f.url + " " + f.err}));
    EXPECT_EQ(sends(f.mode, id), 2);
    log = tw::Json::parse(lines_of(run.file(kLogFile)).back());
    EXPECT_EQ(log["id"], id);
    EXPECT_EQ(log["relays"], tw::Json::array({f.url}));
    EXPECT_EQ(log["ok"], false);
    EXPECT_EQ(ctx.pending.entries.at(kTarget).relays, std::vector<std::string>{f.url});

    // Taken off the list: said, and let go.
    run.clear_output();
    run.opts.relays = {real.url()};
    ctx.unserved = 0;
    ASSERT_EQ(*publish_attestations(ctx, {p}), 0u);
    EXPECT_EQ(ctx.unserved, 0u);
    EXPECT_EQ(run.err_lines(), (std::vector<std::string>{"twmod: релея " + f.url +
                                                         " больше нет в списке — аттестация " + kTarget +
                                                         " туда не отправляется"}));
    EXPECT_EQ(sends(f.mode, id), 2);
    EXPECT_TRUE(load_pending_state(run.dir.file(kPendingFile)).entries.empty());
  }
}

// A relay that refuses an attestation for good ("blocked:") is named once and let go there beside
// a relay that serves it; for a send kept pending from an earlier run that no relay serves, it is
// kept as refused with its answer, named on every run and sent there no more. One that may take it
// later ("rate-limited:") keeps it pending and gets it again on the next run.
TEST(TwmodAttestation, ALastingRefusalEndsThePendingSendThere) {
  PeerProcess real("real-relay.mjs");
  tw::test::TempDir logs;
  const std::string relay_log = logs.file("relay.log");
  PeerProcess scripted("relay.mjs", {"--log", relay_log});
  auto sends = [&](const std::string& id) {
    int n = 0;
    for (const auto& line : lines_of(slurp(relay_log))) {
      auto j = tw::Json::parse(line);
      if (j.value("mode", "") == "okfalse" && j.contains("msg") && j["msg"][0] == "EVENT" && j["msg"][1]["id"] == id) ++n;
    }
    return n;
  };
  struct Case {
    std::string reason;
    bool lasting;
  };
  char fill = 'a';
  for (const Case& c : {Case{"blocked: closed", true}, Case{"rate-limited: later", false}}) {
    const std::string refuser = scripted.url("/okfalse?reason=" + c.reason.substr(0, c.reason.find(' ')) + "%20" +
                                             c.reason.substr(c.reason.find(' ') + 1));
    for (bool held_before : {false, true}) {
      SCOPED_TRACE(c.reason + (held_before ? " held before" : " beside a serving relay"));
      const std::string target(64, fill++);
      const bool refused = c.lasting && held_before;  // kept as refused: no relay serves it
      const std::string told = "twmod: block " + target + " не опубликовано: окончательный отказ — " + refuser +
                               ": " + c.reason + "; туда не повторяется (отправить снова: --manual)";
      Pass run(held_before ? std::vector<std::string>{refuser} : std::vector<std::string>{real.url(), refuser});
      Context& ctx = run.start();
      std::string id;
      if (held_before) {
        tw::Event ev = build_attestation(*ctx.key, pending(target, 100), real.url(), tw::unix_now());
        id = ev.id;
        ctx.pending.entries.emplace(target, PendingSend{ev, {refuser}, {}});
        ASSERT_EQ(*publish_attestations(ctx, {}), 0u);
      } else {
        ASSERT_EQ(*publish_attestations(ctx, {pending(target, 100)}), 1u);
        id = ctx.published.entries.at(target).id;
      }
      std::vector<std::string> err{"twmod: релей " + refuser +
                                   (c.lasting && !held_before ? " отказал окончательно — block " + target +
                                                                    " туда больше не отправляется: " + c.reason
                                                              : " не принял block " + target + ": " + c.reason)};
      if (refused) err.push_back(told);
      EXPECT_EQ(run.err_lines(), err);
      EXPECT_EQ(ctx.unserved, c.lasting && !held_before ? 0u : 1u);
      auto log = tw::Json::parse(lines_of(run.file(kLogFile)).back());
      EXPECT_EQ(log.contains("pending"), !c.lasting);
      EXPECT_EQ(log.contains("refused"), refused);

      // The next run, from the files.
      run.clear_output();
      ctx.published = load_published_state(run.dir.file(kPublishedFile));
      ctx.pending = load_pending_state(run.dir.file(kPendingFile));
      EXPECT_EQ(ctx.pending.entries.count(target), c.lasting && !held_before ? 0u : 1u);
      ctx.unserved = 0;
      ASSERT_EQ(*publish_attestations(ctx, {}), 0u);
      EXPECT_EQ(sends(id), c.lasting ? 1 : 2);
      EXPECT_EQ(ctx.unserved, c.lasting && !held_before ? 0u : 1u);
      EXPECT_EQ(run.err_lines(), refused             ? std::vector<std::string>{told}
                                 : c.lasting ? std::vector<std::string>{}
                                             : std::vector<std::string>{err[0]});
      if (refused) {
        EXPECT_EQ(ctx.pending.entries.at(target).refused, (std::vector<Refusal>{{refuser, c.reason}}));
      }
    }
  }
}

}  // namespace
