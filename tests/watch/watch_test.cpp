#include "watch/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "../relay/relay_test_util.hpp"
#include "crypto/aead.hpp"
#include "nip59/gift_wrap.hpp"
#include "peer/peer.hpp"
#include "relay/connection.hpp"
#include "relay/message.hpp"
#include "util/encoding.hpp"
#include "util/text.hpp"

using namespace std::chrono_literals;
using tw::test::PeerProcess;
using tw::test::TempDir;

namespace {

const tw::KeyPair own_keys = tw::test::test_keys(7);
const tw::KeyPair peer_keys = tw::test::test_keys(8);
const tw::KeyPair other_keys = tw::test::test_keys(9);
const std::string own = tw::pubkey_hex(own_keys);
const std::string peer = tw::pubkey_hex(peer_keys);
const std::string other = tw::pubkey_hex(other_keys);

std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Ids in the shapes nodes make unless one is given.
tw::Event chat_wrap(const tw::KeyPair& from, const std::string& sender, const std::string& recipient,
                    const std::string& text, uint64_t expiry, std::string id = {}) {
  tw::MessagePayload p;
  if (id.empty()) id = (tw::hex_encode(tw::as_bytes(text)) + std::string(32, '0')).substr(0, 32);
  p.id = id;
  p.sender = sender;
  p.recipient = recipient;
  p.text = text;
  p.createdAt = 1700000000;
  return *tw::gift_wrap(from, own, 14, tw::serialize_message_payload(p), 0, false,
                        expiry ? std::optional<uint64_t>(expiry) : std::nullopt);
}

tw::Event request_wrap(const tw::KeyPair& from, const std::string& employer, std::string id = {}) {
  tw::RequestPayload p;
  p.id = id.empty() ? tw::ascii_lower(employer.substr(0, 16)) : id;
  p.employer = employer;
  p.scope = {"summary"};
  p.createdAt = 1700000000;
  return *tw::gift_wrap_request(from, own, tw::serialize_request_payload(p), 0, false);
}

tw::Event grant_wrap(const tw::KeyPair& from, const std::string& candidate, const std::string& employer,
                     std::string id = {}, std::string pack = "0123456789abcdef") {
  tw::GrantPayload p;
  p.id = id.empty() ? tw::ascii_lower(candidate.substr(0, 8) + employer.substr(0, 8)) : id;
  p.candidate = candidate;
  p.employer = employer;
  p.packId = pack;
  p.scope = {"summary"};
  p.createdAt = 1700000000;
  return *tw::gift_wrap_grant(from, own, tw::serialize_grant_payload(p), 0, false);
}

tw::Event qualification(const tw::Tags& tags) {
  return tw::sign_event(other_keys, 30081, tags, "{}", 1700000000);
}

// Records every status snapshot and item; lets the test wait for a condition.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<tw::WatchStatus> snapshots;
  std::vector<tw::WatchEvent> items;
  std::vector<std::chrono::milliseconds> waits;

  tw::WatchStatusFn on_status = [this](const tw::WatchStatus& s) {
    std::lock_guard lk(m);
    snapshots.push_back(s);
    cv.notify_all();
  };
  tw::WatchEventFn on_event = [this](const tw::WatchEvent& e) {
    std::lock_guard lk(m);
    items.push_back(e);
    cv.notify_all();
  };

  // States of relay `i`, one per snapshot, with consecutive repeats from other relays' lines kept.
  std::vector<std::string> states(std::size_t i = 0) {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (auto& s : snapshots)
      if (i < s.relays.size()) out.push_back(s.relays[i].state);
    return out;
  }
  template <class P>
  bool wait_for(P pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
  std::size_t count_state(const std::string& st) {
    std::size_t n = 0;
    for (auto& s : snapshots)
      if (!s.relays.empty() && s.relays[0].state == st) ++n;
    return n;
  }
};

// One run on its own thread, stopped by the test.
struct WatchRun {
  Recorder rec;
  tw::SharedWatchStatus status;
  std::atomic<bool> stop_flag{false};
  tw::WatchStopFn stop = [this] { return stop_flag.load(); };
  tw::WatchTiming timing;
  std::thread th;
  std::chrono::steady_clock::time_point stopped_at;
  std::chrono::steady_clock::time_point returned_at;

  void start(std::vector<std::string> urls) {
    th = std::thread([this, urls] {
      tw::run_watch(urls, own, own_keys, stop, rec.on_status, status, rec.on_event, timing);
      returned_at = std::chrono::steady_clock::now();
    });
  }
  // Stops and joins; the time from the stop to the return.
  std::chrono::milliseconds finish() {
    stopped_at = std::chrono::steady_clock::now();
    stop_flag = true;
    if (th.joinable()) th.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - stopped_at);
  }
  ~WatchRun() { finish(); }
};

struct ScriptedRelay {
  TempDir dir;
  std::string log = dir.file("relay.log");
  PeerProcess peer{"relay.mjs", {"--log", log}};
};

// Stores events in the scriptable relay (served to later subscriptions).
void put_events(const std::string& url, const std::vector<tw::Event>& events) {
  auto c = tw::relay_connect(url, 5s);
  ASSERT_TRUE(c.ok()) << c.error();
  for (auto& e : events) {
    ASSERT_TRUE(tw::send_json(*c, tw::event_message(tw::event_to_value(e))).ok());
    for (;;) {
      auto text = tw::read_relay_text(*c, tw::RelayClock::now() + 5s);
      ASSERT_TRUE(text.ok() && *text) << "no OK";
      auto m = tw::parse_relay_message(**text);
      if (m && m->name == "OK") break;
    }
  }
  tw::relay_close(*c);
}

bool ends_with_stopped(const std::vector<std::string>& s) {
  return s.size() >= 2 && s[s.size() - 1] == "stopped" && s[s.size() - 2] == "stopped";
}

}  // namespace

TEST(WatchItems, SenderChecksAndPayloadReaders) {
  tw::WatchSeenSet seen;
  struct Case {
    const char* name;
    tw::Event ev;
    int variant;  // -1: dropped
  } cases[] = {
      {"chat from its sender", chat_wrap(peer_keys, peer, own, "hi", 0), 0},
      {"self-copy from another device", chat_wrap(own_keys, own, peer, "mine", 0), 0},
      {"chat naming neither side", chat_wrap(peer_keys, peer, other, "x", 0), -1},
      {"chat whose payload sender is not the signer", chat_wrap(peer_keys, other, own, "y", 0), -1},
      {"request by its employer", request_wrap(peer_keys, peer), 1},
      {"request naming another employer", request_wrap(peer_keys, other), -1},
      {"grant from its candidate to us", grant_wrap(peer_keys, peer, own), 2},
      {"grant for another employer", grant_wrap(peer_keys, peer, other), -1},
      {"grant whose candidate is not the sender", grant_wrap(peer_keys, other, own), -1},
      {"grant with an upper-case employer", grant_wrap(peer_keys, peer, upper(own)), 2},
      {"qualification for us", qualification({{"d", "x"}, {"p"}, {"p", other}, {"p", own}}), 3},
      {"qualification for another key", qualification({{"p", other}}), -1},
      {"qualification with an upper-case key", qualification({{"p", upper(own)}}), -1},
      {"other kinds", tw::sign_event(peer_keys, 1, {{"p", own}}, "note", 1), -1},
      {"wrap that does not decrypt", tw::sign_event(other_keys, 1059, {{"p", own}}, "AgAAAA==", 1), -1},
      {"wrap of an unknown rumor kind", *tw::gift_wrap(peer_keys, own, 7, "x", 0, false, std::nullopt), -1},
      // Ids not in the shapes nodes make: refused and named (4), never handed on as items.
      {"chat with a markup id", chat_wrap(peer_keys, peer, own, "z", 0, "<b>1</b>"), 4},
      {"request with a shell id", request_wrap(peer_keys, peer, "r1$(reboot)"), 4},
      {"grant with a selector-breaking id", grant_wrap(peer_keys, peer, own, "aa11bb22cc33dd4\"]"), 4},
      {"grant with an upper-case id", grant_wrap(peer_keys, peer, own, "AA11BB22CC33DD44"), 4},
      {"grant with a path for a pack id", grant_wrap(peer_keys, peer, own, "", "../pack"), 4},
      {"refused only after the sender checks", grant_wrap(peer_keys, peer, other, "x y"), -1},
  };
  for (auto& c : cases) {
    auto item = tw::watch_item_from_event(c.ev, own_keys, own, seen);
    EXPECT_EQ(item ? static_cast<int>(item->index()) : -1, c.variant) << c.name;
    if (item && item->index() == 4) {
      const std::string& text = std::get<tw::WatchRefused>(*item).text;
      EXPECT_TRUE(text.starts_with("отклонено — ") && text.find(tw::npub_or_empty(peer)) != std::string::npos &&
                  text.find(c.ev.id.substr(0, 16)) != std::string::npos && text.find("не того вида") != std::string::npos)
          << c.name << ": " << text;
    }
  }
  // Expiry: the rumor's expiration tag, 0 without one.
  auto with = tw::watch_item_from_event(chat_wrap(peer_keys, peer, own, "e", 1900000000), own_keys, own, seen);
  ASSERT_TRUE(with);
  EXPECT_EQ(std::get<tw::WatchMessage>(*with).expiry, 1900000000);
  auto without = tw::watch_item_from_event(chat_wrap(peer_keys, peer, own, "n", 0), own_keys, own, seen);
  EXPECT_EQ(std::get<tw::WatchMessage>(*without).expiry, 0);

  // A refused wrap that comes again (after AUTH, on reconnection) is not named again.
  const auto hostile = request_wrap(peer_keys, peer, "r2$(reboot)");
  EXPECT_TRUE(tw::watch_item_from_event(hostile, own_keys, own, seen));
  EXPECT_FALSE(tw::watch_item_from_event(hostile, own_keys, own, seen));

  // A qualification goes up once while the seen-set remembers it.
  const auto q = qualification({{"p", own}, {"d", "seen"}});
  EXPECT_TRUE(tw::watch_item_from_event(q, own_keys, own, seen));
  EXPECT_FALSE(tw::watch_item_from_event(q, own_keys, own, seen));
}

// Distinct wraps of one refused request.
std::vector<tw::Event> refused_wraps(std::size_t n, const std::string& id) {
  std::vector<tw::Event> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(request_wrap(peer_keys, peer, id));
  return out;
}

TEST(WatchItems, RefusalAndQualificationsOncePastFourThousand) {
  // A refused wrap and 4300 distinct qualifications, all delivered again (a reconnection, a
  // second relay): each goes up once; a set emptied at 4096 let every one up twice. The
  // qualifications differ in their stamp only (this step does not check signatures).
  const auto hostile = request_wrap(peer_keys, peer, "r3$(reboot)");
  const auto base = qualification({{"p", own}, {"d", "many"}});
  tw::WatchSeenSet seen;
  std::size_t refusals = 0;
  std::set<std::string> quals;
  std::size_t up = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (auto item = tw::watch_item_from_event(hostile, own_keys, own, seen)) refusals += item->index() == 4;
    for (uint64_t i = 0; i < 4300; ++i) {
      tw::Event q = base;
      q.created_at = 1700000000 + i;
      q.id = tw::event_id(q.pubkey, q.created_at, q.kind, q.tags, q.content);
      if (auto item = tw::watch_item_from_event(q, own_keys, own, seen)) {
        ++up;
        quals.insert(std::get<tw::WatchQualification>(*item).event.id);
      }
    }
  }
  EXPECT_EQ(refusals, 1u);
  EXPECT_EQ(up, 4300u);
  EXPECT_EQ(quals.size(), 4300u);
}

TEST(WatchItems, SeenSetLetsItsOldestGo) {
  const auto id = [](std::size_t i) { return tw::sha256_hex("id " + std::to_string(i)); };
  // The real bound: one past it lets the first id go and keeps every later one.
  tw::WatchSeen big;
  for (std::size_t i = 0; i <= tw::kWatchSeenMax; ++i) ASSERT_TRUE(big.first_sight(id(i)));
  EXPECT_EQ(big.size(), tw::kWatchSeenMax);
  EXPECT_FALSE(big.first_sight(id(tw::kWatchSeenMax)));
  EXPECT_FALSE(big.first_sight(id(1)));
  EXPECT_TRUE(big.first_sight(id(0)));  // back as new, and now the newest; id 1 is the oldest
  EXPECT_TRUE(big.first_sight(id(1)));

  // A flood of new ids: the latest 8 stay known, none comes twice while it is remembered.
  tw::WatchSeen small(8);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_TRUE(small.first_sight(id(i)));
    for (std::size_t j = i >= 7 ? i - 7 : 0; j <= i; ++j) EXPECT_FALSE(small.first_sight(id(j))) << i << " " << j;
  }
  EXPECT_EQ(small.size(), 8u);
  EXPECT_TRUE(small.first_sight(id(91)));

  // A qualification pushed out by a flood of refused wraps comes up again from the watch; the
  // callers' stores keep it from being taken as new (tests/commands).
  tw::WatchSeenSet seen(4);
  const auto q = qualification({{"p", own}, {"d", "flood"}});
  EXPECT_TRUE(tw::watch_item_from_event(q, own_keys, own, seen));
  const auto hostile = refused_wraps(4, "r4$(reboot)");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(tw::watch_item_from_event(hostile[i], own_keys, own, seen));
  EXPECT_FALSE(tw::watch_item_from_event(q, own_keys, own, seen));
  EXPECT_TRUE(tw::watch_item_from_event(hostile[3], own_keys, own, seen));
  EXPECT_TRUE(tw::watch_item_from_event(q, own_keys, own, seen));
}

namespace {

struct FrameLog : tw::WatchFrameSink {
  std::vector<tw::Json> sent;
  std::vector<std::string> states;
  std::vector<tw::Event> events;
  bool fail_sends = false;
  tw::Status send(const tw::Json& m) override {
    if (fail_sends) return tw::err("отправка: сломано");
    sent.push_back(m);
    return tw::ok_status();
  }
  void state(std::string_view s, std::string_view msg) override {
    states.push_back(std::string(s) + (msg.empty() ? "" : ":" + std::string(msg)));
  }
  void event(const tw::Event& e) override { events.push_back(e); }
};

}  // namespace

TEST(WatchFrames, ProtocolTable) {
  auto c = tw::new_watch_connection("ws://r", own, false);
  EXPECT_EQ(c.priv_id.substr(8), c.pub_id.substr(7)) << "one stamp for both ids";
  EXPECT_EQ(c.priv_filter.dump(), R"({"#p":[")" + own + R"("],"kinds":[1059],"limit":200})");
  EXPECT_EQ(c.pub_filter.dump(), R"({"#p":[")" + own + R"("],"kinds":[30081],"limit":50})");
  FrameLog log;
  auto frame = [&](const tw::Json& m) { return tw::handle_watch_frame(c, own_keys, m.dump(), log); };
  const auto good = qualification({{"p", own}});

  // Skipped without a word.
  for (std::string_view junk : {"не JSON", "", "[]", "[1,2]", "{\"EVENT\":1}", "[\"NOTICE\",\"x\"]", "\"EOSE\"",
                                "[\"EOSE\"]", "[\"EVENT\",\"tw-priv-0\"]", "[\"CLOSED\"]", "[\"OK\",1,true]"}) {
    EXPECT_TRUE(tw::handle_watch_frame(c, own_keys, junk, log).ok()) << junk;
  }
  EXPECT_TRUE(frame({"EVENT", "unknown-sub", tw::event_to_value(good)}).ok());
  auto forged = tw::event_to_value(good);
  forged["content"] = "{\"x\":1}";
  EXPECT_TRUE(frame({"EVENT", c.pub_id, forged}).ok());
  EXPECT_TRUE(frame({"EVENT", c.pub_id, {{"id", "x"}}}).ok());
  EXPECT_TRUE(log.events.empty() && log.sent.empty() && log.states.empty());

  EXPECT_TRUE(frame({"EVENT", c.priv_id, tw::event_to_value(good)}).ok());
  EXPECT_TRUE(frame({"EOSE", c.pub_id}).ok());
  EXPECT_TRUE(frame({"EOSE", "other"}).ok());
  EXPECT_EQ(log.events.size(), 1u);
  // Online only once the gift-wrap subscription has answered too.
  EXPECT_TRUE(log.states.empty());
  EXPECT_TRUE(frame({"EOSE", c.priv_id}).ok());
  EXPECT_EQ(log.states, std::vector<std::string>{"online"});

  // A challenge storm: the first challenge is answered, the others only kept while it is out.
  EXPECT_TRUE(frame({"CLOSED", c.priv_id, "auth-required: войдите"}).ok());
  EXPECT_TRUE(frame({"AUTH", ""}).ok());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(frame({"AUTH", "ch-" + std::to_string(i)}).ok());
  ASSERT_EQ(log.sent.size(), 1u);
  EXPECT_EQ(log.sent.back()[0], "AUTH");
  EXPECT_EQ(log.sent.back()[1]["kind"], 22242);
  EXPECT_EQ(log.sent.back()[1]["tags"][1], tw::Json::array({"challenge", "ch-0"}));
  const std::string auth_id = log.sent.back()[1]["id"];
  EXPECT_EQ(*c.pending_auth, auth_id);
  // An OK for another id is ignored; the AUTH's own opens the connection.
  EXPECT_TRUE(frame({"OK", std::string(64, 'e'), false, "нет"}).ok());
  EXPECT_TRUE(frame({"OK", auth_id, true, ""}).ok());
  EXPECT_TRUE(c.authed);
  EXPECT_FALSE(c.pending_auth);
  ASSERT_EQ(log.sent.size(), 3u);
  EXPECT_EQ(log.sent[1], tw::req_message(c.priv_id, c.priv_filter));
  EXPECT_EQ(log.sent[2], tw::req_message(c.pub_id, c.pub_filter));
  // After authentication: challenges ignored, a private auth-required CLOSED no longer "auth"
  // but the relay asking again, named.
  EXPECT_TRUE(frame({"AUTH", "again"}).ok());
  EXPECT_TRUE(frame({"CLOSED", c.priv_id, "auth-required: x"}).ok());
  EXPECT_EQ(log.sent.size(), 3u);
  EXPECT_EQ(log.states,
            (std::vector<std::string>{"online", "auth:NIP-42", "auth:NIP-42", "auth-ok",
                                      "error:релей снова просит AUTH после принятого и закрыл подписку на обёртки: "
                                      "auth-required: x"}));

  // The public subscription closed ends the connection; so does a refused AUTH.
  auto closed = frame({"CLOSED", c.pub_id, "blocked: нет"});
  EXPECT_EQ(closed.error(), "релей закрыл подписку: blocked: нет");
  EXPECT_EQ(frame({"CLOSED", c.pub_id}).error(), "релей закрыл подписку: ");
  auto c2 = tw::new_watch_connection("ws://r", own, false);
  FrameLog log2;
  ASSERT_TRUE(tw::handle_watch_frame(c2, own_keys, tw::Json::array({"AUTH", "a"}).dump(), log2).ok());
  const std::string id = log2.sent.back()[1]["id"];
  EXPECT_EQ(tw::handle_watch_frame(c2, own_keys, tw::Json::array({"OK", id, "true", "нет"}).dump(), log2).error(),
            "релей отклонил AUTH: нет");
  // Refused after newer challenges came: the newest is answered, once; a second refusal ends it.
  auto c4 = tw::new_watch_connection("ws://r", own, false);
  FrameLog log4;
  auto frame4 = [&](const tw::Json& m) { return tw::handle_watch_frame(c4, own_keys, m.dump(), log4); };
  for (const char* ch : {"a", "b", "c"}) ASSERT_TRUE(frame4({"AUTH", ch}).ok());
  ASSERT_EQ(log4.sent.size(), 1u);
  ASSERT_TRUE(frame4({"OK", log4.sent[0][1]["id"], false, "auth-required: старый вызов"}).ok());
  ASSERT_EQ(log4.sent.size(), 2u);
  EXPECT_EQ(log4.sent[1][1]["tags"][1], tw::Json::array({"challenge", "c"}));
  ASSERT_TRUE(frame4({"AUTH", "d"}).ok());
  EXPECT_EQ(frame4({"OK", log4.sent[1][1]["id"], false, "нет"}).error(), "релей отклонил AUTH: нет");
  EXPECT_EQ(log4.sent.size(), 2u);
  // A failed send after an accepted AUTH is an error too.
  auto c3 = tw::new_watch_connection("ws://r", own, false);
  FrameLog log3;
  ASSERT_TRUE(tw::handle_watch_frame(c3, own_keys, tw::Json::array({"AUTH", "a"}).dump(), log3).ok());
  const std::string id3 = log3.sent.back()[1]["id"];
  log3.fail_sends = true;
  EXPECT_EQ(tw::handle_watch_frame(c3, own_keys, tw::Json::array({"OK", id3, true}).dump(), log3).error(),
            "отправка: сломано");
  EXPECT_EQ(tw::handle_watch_frame(c3, own_keys, tw::Json::array({"AUTH", "b"}).dump(), log3).error(),
            "отправка: сломано");
}

// A relay that closes the open subscription too until the node authenticates: both wait for
// the AUTH, are asked again after it, and the relay is online once both answered again. A
// CLOSED "auth-required" after the AUTH is the relay's refusal and is named.
TEST(WatchFrames, BothSubscriptionsWaitForTheAuth) {
  auto c = tw::new_watch_connection("ws://r", own, false);
  FrameLog log;
  auto frame = [&](const tw::Json& m) { return tw::handle_watch_frame(c, own_keys, m.dump(), log); };
  ASSERT_TRUE(frame({"CLOSED", c.priv_id, "auth-required: войдите"}).ok());
  ASSERT_TRUE(frame({"AUTH", "ch-1"}).ok());
  auto pub_closed = frame({"CLOSED", c.pub_id, "auth-required: войдите"});
  ASSERT_TRUE(pub_closed.ok()) << pub_closed.error();
  ASSERT_TRUE(frame({"OK", log.sent.back()[1]["id"], true, ""}).ok());
  ASSERT_EQ(log.sent.size(), 3u);
  EXPECT_EQ(log.sent[1], tw::req_message(c.priv_id, c.priv_filter));
  EXPECT_EQ(log.sent[2], tw::req_message(c.pub_id, c.pub_filter));
  ASSERT_TRUE(frame({"EOSE", c.pub_id}).ok());
  EXPECT_EQ(log.states, (std::vector<std::string>{"auth:NIP-42", "auth:NIP-42", "auth:NIP-42", "auth-ok"}));
  ASSERT_TRUE(frame({"EOSE", c.priv_id}).ok());
  EXPECT_EQ(log.states.back(), "online");
  // Refused after the AUTH: the gift wraps named, the open subscription ends the connection.
  ASSERT_TRUE(frame({"CLOSED", c.priv_id, "auth-required: не в списке"}).ok());
  EXPECT_EQ(log.states.back(),
            "error:релей снова просит AUTH после принятого и закрыл подписку на обёртки: auth-required: не в списке");
  EXPECT_EQ(frame({"CLOSED", c.pub_id, "auth-required: не в списке"}).error(),
            "релей снова просит AUTH после принятого и закрыл подписку: auth-required: не в списке");
}

TEST(WatchBackoff, DoublesToTheCapAndResetsAfterALongConnection) {
  tw::WatchTiming t;
  auto b = t.backoff_start;
  std::vector<long> waits;
  // Three quick failures, a connection of two minutes, then another quick failure.
  for (auto lasted : {0s, 0s, 0s, 120s, 0s, 0s}) {
    waits.push_back(b.count());
    b = tw::next_watch_backoff(b, lasted, t);
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 1000, 2000}));
  for (int i = 0; i < 10; ++i) b = tw::next_watch_backoff(b, 59s, t);
  EXPECT_EQ(b, 30000ms);
  EXPECT_EQ(tw::next_watch_backoff(b, 60s, t), 1000ms);
  for (int i = 0; i < 200; ++i) {
    auto j = tw::watch_jitter(1000ms);
    EXPECT_TRUE(j >= 0ms && j <= 250ms) << j.count();
  }
  EXPECT_EQ(tw::watch_jitter(3ms), 0ms);
}

TEST(WatchRun, OnlineItemsAndTimestamps) {
  ScriptedRelay r;
  put_events(r.peer.url("/ok"), {chat_wrap(peer_keys, peer, own, "привет", 0), request_wrap(peer_keys, peer),
                                  grant_wrap(peer_keys, other, own), qualification({{"p", own}})});
  WatchRun run;
  // /dup serves every stored event twice: wraps go up twice (the caller's store dedupes),
  // the qualification once per run.
  run.start({r.peer.url("/ok"), r.peer.url("/dup")});
  ASSERT_TRUE(run.rec.wait_for([&] {
    if (run.rec.items.size() < 7 || run.rec.snapshots.empty()) return false;
    std::size_t online = 0;
    for (auto& s : run.rec.snapshots)
      for (std::size_t i = 0; i < s.relays.size(); ++i) online += s.relays[i].state == "online";
    auto& last = run.rec.snapshots.back().relays;
    return last[0].state == "online" && last[1].state == "online" && run.rec.snapshots.size() >= 5;
  }));
  run.finish();
  std::vector<int> kinds(std::variant_size_v<tw::WatchEvent>);
  for (auto& i : run.rec.items) ++kinds[i.index()];
  EXPECT_EQ(kinds, (std::vector<int>{3, 3, 0, 1, 0})) << "the grant's candidate is not its sender";
  auto s0 = run.rec.states(0);
  EXPECT_EQ(std::vector<std::string>(s0.begin(), s0.begin() + 1), std::vector<std::string>{"connecting"});
  EXPECT_TRUE(ends_with_stopped(s0));
  auto& last = run.rec.snapshots.back();
  EXPECT_FALSE(last.running);
  ASSERT_TRUE(last.startedAt && last.lastEventAt);
  EXPECT_TRUE(last.relays[0].lastEventAt && last.relays[1].lastEventAt);
  for (auto& rs : last.relays) EXPECT_EQ(rs.message, "");
  // Items trigger no status line: start, connecting, online (once both subscriptions answered)
  // and stopped per relay, end.
  EXPECT_EQ(run.rec.snapshots.size(), 8u);
  // Each connection sent both subscriptions on one stamp, each with its own stamp.
  std::map<int, std::vector<std::string>> ids;
  for (auto& l : tw::test::read_log(r.log))
    if (l.contains("msg") && l["msg"].is_array() && l["msg"][0] == "REQ") ids[l["conn"]].push_back(l["msg"][1]);
  ASSERT_EQ(ids.size(), 2u);
  for (auto& [conn, v] : ids) {
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].rfind("tw-priv-", 0), 0u);
    EXPECT_EQ(v[1], "tw-pub-" + v[0].substr(8));
  }
}

TEST(WatchRun, AuthChallengeAndPrivateAuthRequired) {
  ScriptedRelay r;
  WatchRun run;
  run.start({r.peer.url("/authpriv?again=1")});
  ASSERT_TRUE(run.rec.wait_for([&] { return run.rec.count_state("online") >= 2; }));
  run.finish();
  auto s = run.rec.states();
  // connecting, auth (CLOSED auth-required), auth (challenge answered) in either order with the
  // public EOSE, then auth-ok and online.
  std::vector<std::string> without_online;
  for (auto& x : s)
    if (x != "online") without_online.push_back(x);
  EXPECT_EQ(without_online,
            (std::vector<std::string>{"connecting", "connecting", "auth", "auth", "auth-ok", "stopped", "stopped"}));
  for (auto& snap : run.rec.snapshots) {
    if (snap.relays[0].state == "auth") {
      EXPECT_EQ(snap.relays[0].message, "NIP-42");
    }
  }
  // Both REQs sent again with the same ids; one AUTH only (the second challenge is ignored).
  auto reqs = tw::test::logged(r.log, "REQ");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2], reqs[0]);
  EXPECT_EQ(reqs[3], reqs[1]);
  EXPECT_EQ(tw::test::logged(r.log, "AUTH").size(), 1u);
  EXPECT_EQ(tw::test::logged_at_least(r.log, "CLOSE", 2).size(), 2u);
}

// A relay that asks NIP-42 for every subscription is online after the AUTH, never in error.
TEST(WatchRun, ARelayAskingAuthForEverySubscriptionIsOnlineAfterIt) {
  ScriptedRelay r;
  WatchRun run;
  run.start({r.peer.url("/auth")});
  ASSERT_TRUE(run.rec.wait_for([&] { return run.rec.count_state("online") >= 1 || run.rec.count_state("error") >= 1; }));
  run.finish();
  EXPECT_EQ(run.rec.count_state("error"), 0u);
  EXPECT_GE(run.rec.count_state("online"), 1u);
  auto reqs = tw::test::logged(r.log, "REQ");
  ASSERT_EQ(reqs.size(), 4u) << "both subscriptions, then both again after the AUTH";
  EXPECT_EQ(reqs[2], reqs[0]);
  EXPECT_EQ(reqs[3], reqs[1]);
}

namespace {

// How many AUTH messages each connection of the scripted relay got.
std::map<int, int> auths_per_connection(const std::string& log) {
  std::map<int, int> out;
  for (auto& l : tw::test::read_log(log)) {
    if (!l.contains("msg")) continue;
    int& n = out[l["conn"].get<int>()];
    if (l["msg"].is_array() && !l["msg"].empty() && l["msg"][0] == "AUTH") ++n;
  }
  return out;
}

}  // namespace

// A relay that challenges afresh before its answer to every message gets one AUTH a connection
// and is online once both subscriptions answer; one that keeps refusing them as "auth-required"
// after the AUTH it took is named in error, each connection signing once.
TEST(WatchRun, ARelayThatKeepsChallengingGetsOneAuthAConnection) {
  const struct {
    const char* path;
    bool online;
  } cases[] = {
      {"/auth?rechallenge=1", true},
      {"/authpriv?rechallenge=1", true},
      {"/auth?rechallenge=1&reauth=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedRelay r;
    WatchRun run;
    run.timing.backoff_start = 10ms;
    run.start({r.peer.url(c.path)});
    ASSERT_TRUE(run.rec.wait_for(
        [&] { return c.online ? run.rec.count_state("online") >= 1 : run.rec.count_state("error") >= 2; }));
    run.finish();
    std::size_t signed_once = 0;
    for (auto [conn, auths] : auths_per_connection(r.log)) {
      EXPECT_LE(auths, 1) << "connection " << conn;
      signed_once += auths == 1;
    }
    EXPECT_GE(signed_once, c.online ? 1u : 2u);
    if (c.online) {
      EXPECT_EQ(run.rec.count_state("error"), 0u);
      continue;
    }
    EXPECT_EQ(run.rec.count_state("online"), 0u);
    for (auto& snap : run.rec.snapshots)
      if (snap.relays[0].state == "error") {
        EXPECT_EQ(snap.relays[0].message,
                  "релей снова просит AUTH после принятого и закрыл подписку: auth-required: сначала NIP-42");
      }
  }
}

// A relay that answers the open subscription at once and the gift-wrap one only late, with
// CLOSED: it is never "online", and ends named with the gift-wrap reason.
TEST(WatchRun, NotOnlineBeforeTheGiftWrapSubscriptionAnswers) {
  ScriptedRelay r;
  WatchRun run;
  run.start({r.peer.url("/late?after=300&then=closed")});
  ASSERT_TRUE(run.rec.wait_for([&] { return run.rec.count_state("error") >= 1; }));
  run.finish();
  EXPECT_EQ(run.rec.count_state("online"), 0u);
  for (auto& snap : run.rec.snapshots) {
    if (!snap.relays.empty() && snap.relays[0].state == "error") {
      EXPECT_EQ(snap.relays[0].message, "релей закрыл подписку на обёртки: blocked: нет доступа");
    }
  }
}

TEST(WatchRun, ConnectionErrorsBackOffAndReconnect) {
  ScriptedRelay r;
  struct Case {
    std::string path;
    std::string error_prefix;
  } cases[] = {
      {"/closed", "релей закрыл подписку: blocked: нет доступа"},
      {"/authpriv?authok=0&reason=denied", "релей отклонил AUTH: denied"},
      {"/drop", ""},
      {"/oversize", "чтение: "},
  };
  for (auto& c : cases) {
    WatchRun run;
    run.timing.backoff_start = 40ms;
    run.timing.backoff_max = 160ms;
    std::mutex wm;
    run.timing.on_backoff = [&](std::chrono::milliseconds w) {
      std::lock_guard lk(wm);
      run.rec.waits.push_back(w);
    };
    run.start({r.peer.url(c.path)});
    ASSERT_TRUE(run.rec.wait_for([&] { return run.rec.count_state("error") >= 5; }, 60s)) << c.path;
    run.finish();
    for (auto& snap : run.rec.snapshots) {
      if (snap.relays.empty() || snap.relays[0].state != "error") continue;
      const auto& msg = snap.relays[0].message;
      if (c.path == "/drop") {
        EXPECT_TRUE(msg == "релей закрыл соединение" || msg.rfind("чтение: ", 0) == 0 ||
                    msg.rfind("отправка: ", 0) == 0)
            << msg;
      } else {
        EXPECT_EQ(msg.rfind(c.error_prefix, 0), 0u) << c.path << ": " << msg;
      }
    }
    std::lock_guard lk(wm);
    ASSERT_GE(run.rec.waits.size(), 4u);
    const long base[] = {40, 80, 160, 160};
    for (int i = 0; i < 4; ++i) {
      EXPECT_GE(run.rec.waits[i].count(), base[i]) << c.path << " wait " << i;
      EXPECT_LE(run.rec.waits[i].count(), base[i] + base[i] / 4) << c.path << " wait " << i;
    }
    auto s = run.rec.states();
    EXPECT_EQ(s[0], "connecting");
    EXPECT_TRUE(ends_with_stopped(s));
  }
}

TEST(WatchRun, LongConnectionsKeepTheBackoffAtItsStart) {
  ScriptedRelay r;
  WatchRun run;
  run.timing.backoff_start = 40ms;
  run.timing.long_connection = 150ms;
  std::mutex wm;
  run.timing.on_backoff = [&](std::chrono::milliseconds w) {
    std::lock_guard lk(wm);
    run.rec.waits.push_back(w);
  };
  run.start({r.peer.url("/ok?dropafter=300")});
  ASSERT_TRUE(run.rec.wait_for([&] { return run.rec.count_state("error") >= 3; }, 60s));
  run.finish();
  std::lock_guard lk(wm);
  for (auto w : run.rec.waits) EXPECT_LE(w.count(), 50) << "reset after every long connection";
  // Every connection subscribed with fresh ids.
  std::set<std::string> ids;
  auto reqs = tw::test::logged(r.log, "REQ");
  for (auto& q : reqs) ids.insert(q[1].get<std::string>());
  EXPECT_GE(reqs.size(), 6u);
  EXPECT_EQ(ids.size(), reqs.size());
}

TEST(WatchRun, StopIsHonouredInEveryPhase) {
  ScriptedRelay r;
  struct Case {
    const char* name;
    std::string url;
    const char* wait_state;
    std::size_t wait_count;
    const char* inside;  // what the relay logs once the run is inside the phase ("hang": the upgrade
                         // it holds; "REQ": a subscription it leaves unanswered), awaited
  } cases[] = {
      {"connect (handshake never answered)", r.peer.url("/hang"), "connecting", 2, "hang"},
      {"read (silent relay)", r.peer.url("/silent"), "connecting", 2, "REQ"},
      {"read (online)", r.peer.url("/ok"), "online", 1, nullptr},
      {"back-off", r.peer.url("/drop"), "error", 1, nullptr},
  };
  // The relay's log lines of `what`, once there are `count` of them or 20 s have passed (it
  // writes each as it reads it).
  auto logged_lines = [&](const std::string& what, std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::size_t n = 0;
      for (auto& l : tw::test::read_log(r.log))
        n += what == "hang" ? l.contains("hang") : l.contains("msg") && l["msg"].is_array() && l["msg"][0] == what;
      if (n >= count || std::chrono::steady_clock::now() >= end) return n;
      std::this_thread::sleep_for(10ms);
    }
  };
  for (auto& c : cases) {
    const std::size_t before = c.inside ? logged_lines(c.inside, 0) : 0;
    WatchRun run;
    run.timing.backoff_start = 60s;  // a back-off the stop must cut short
    run.start({c.url});
    ASSERT_TRUE(run.rec.wait_for([&] { return run.rec.count_state(c.wait_state) >= c.wait_count; })) << c.name;
    if (c.inside) {
      ASSERT_GT(logged_lines(c.inside, before + 1), before) << c.name << ": the run never got that far";
    }
    auto latency = run.finish();
    EXPECT_LT(latency, 5s) << c.name;
    auto s = run.rec.states();
    EXPECT_TRUE(ends_with_stopped(s)) << c.name;
    EXPECT_EQ(run.rec.count_state("error"), std::string(c.wait_state) == "error" ? 1u : 0u) << c.name;
  }
  // The silent and online relays got CLOSE for both subscriptions.
  EXPECT_EQ(tw::test::logged_at_least(r.log, "CLOSE", 4).size(), 4u);
}

TEST(WatchRun, StopBeforeStartAndPoisonedStatus) {
  ScriptedRelay r;
  WatchRun run;
  run.stop_flag = true;
  run.start({r.peer.url("/ok"), r.peer.url("/ok")});
  run.finish();
  // Start and end reported; the thread's own "stopped" goes to the first entry of the URL.
  ASSERT_EQ(run.rec.snapshots.size(), 4u);
  EXPECT_EQ(run.rec.snapshots[0].relays[1].state, "connecting");
  EXPECT_EQ(run.rec.snapshots[2].relays[1].state, "connecting");
  EXPECT_EQ(run.rec.snapshots[3].relays[1].state, "stopped");
  EXPECT_TRUE(tw::test::read_log(r.log).empty()) << "no connection made";

  tw::SharedWatchStatus poisoned;
  try {
    auto lk = poisoned.lock();
    throw std::runtime_error("x");
  } catch (const std::exception&) {
  }
  Recorder rec;
  tw::run_watch({r.peer.url("/ok")}, own, own_keys, [] { return false; }, rec.on_status, poisoned, rec.on_event);
  EXPECT_TRUE(rec.snapshots.empty());

  Recorder none;
  tw::SharedWatchStatus empty;
  tw::run_watch({}, own, own_keys, [] { return false; }, none.on_status, empty, none.on_event);
  ASSERT_EQ(none.snapshots.size(), 2u);
  EXPECT_TRUE(none.snapshots[0].running);
  EXPECT_FALSE(none.snapshots[1].running);
}

TEST(WatchRun, ThrowingCallbackEndsOnlyItsRelay) {
  ScriptedRelay r;
  put_events(r.peer.url("/ok"), {qualification({{"p", own}, {"d", "boom"}})});
  tw::SharedWatchStatus status;
  Recorder rec;
  std::atomic<bool> stop{false};
  tw::WatchEventFn boom = [](const tw::WatchEvent&) { throw std::runtime_error("сбой обработчика"); };
  std::thread th([&] {
    tw::run_watch({r.peer.url("/ok")}, own, own_keys, [&] { return stop.load(); }, rec.on_status, status, boom);
  });
  ASSERT_TRUE(rec.wait_for([&] { return rec.count_state("error") >= 1; }));
  stop = true;
  th.join();
  auto s = rec.states();
  EXPECT_EQ(rec.snapshots.back().relays[0].state, "stopped");
  bool saw = false;
  for (auto& snap : rec.snapshots) saw |= snap.relays[0].message == "сбой обработчика";
  EXPECT_TRUE(saw);
}
