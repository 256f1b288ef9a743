// Reads of a relay that asks NIP-42 for every request: every read of both fronts answers it
// with the node's key and reads; twctl without a password names the relay as asking for it; a
// refused AUTH is named with the relay's reason; the live watches sign one AUTH a connection
// however often the relay challenges. The directory and own-card reads follow the configured
// polling stages.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "../support/peer_process.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "commands/watcher.hpp"
#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/meta.hpp"
#include "exchange/access_requests.hpp"
#include "keystore/keystore.hpp"
#include "relay/publish.hpp"
#include "relay/relays.hpp"
#include "util/time.hpp"
#include "node_fixture.hpp"
#include "twctl_capture.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace relay_auth {

using namespace std::chrono_literals;

constexpr const char* kAuthPass = "пароль-авторизации";

// A node with its own key and its session open, its watcher stopped.
struct AuthNode {
  DesktopNode n;
  tw::KeyPair keys = tw::KeyPair::generate();
  AuthNode() {
    tw::KdfParams k;
    k.m = 64;
    k.t = 1;
    k.p = 1;
    auto c = tw::keystore_create(n.state->data_dir, keys.secret(), kAuthPass, "тест", k);
    if (!c) throw std::runtime_error(c.error());
    {
      auto db = n.state->db.lock();
      if (!tw::identity_meta_save(**db, c->file)) throw std::runtime_error("identity meta");
    }
    if (!n.call("unlock_session", {{"password", kAuthPass}}).ok) throw std::runtime_error("unlock");
    if (!n.call("watch_stop").ok) throw std::runtime_error("watch_stop");
    tw::app::wait_for_watchers(*n.state);
  }
  // The relay list `url` alone, with these stage time-outs.
  void only(const std::string& url, uint64_t fast = 500, uint64_t slow = 500) {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::relays_replace(**db, {url}, "public"));
    ASSERT_TRUE(tw::relay_timeouts_set(**db, fast, slow));
  }
  std::string me() const { return tw::pubkey_hex(keys); }
};

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// On the relay's store: an open access request to the node and the node's own card, published
// by the desktop through a relay that asks nothing. Gives the request's id.
std::string arrange(AuthNode& a, tw::test::PeerProcess& relay) {
  const tw::KeyPair employer = tw::KeyPair::generate();
  tw::RequestPayload p;
  p.id = "0123456789abcdef";
  p.employer = tw::pubkey_hex(employer);
  p.scope = {"summary"};
  p.createdAt = tw::unix_now();
  p.expiresAt = tw::unix_now() + 3600;
  twtest::store_on_relay(relay.url("/ok"), tw::sign_event(employer, 30079, {{"p", a.me()}}, tw::serialize_request_payload(p),
                                          static_cast<uint64_t>(tw::unix_now())));
  a.only(relay.url("/ok"));
  const Json card = {{"headline", "Иван"}, {"about", "Go и SQL"}, {"roles", "dev"}, {"skills", "go"},
                     {"location", "Kazan"}, {"remote", true}, {"salary", ""}, {"experienceYears", 3}};
  twtest::prepared_call(a.n, "profile_save", {{"input", card}});
  twtest::prepared_call(a.n, "profile_publish", {{"password", kAuthPass}});
  return p.id;
}

// The state (and message) of `url` once a desktop watch is online or in error.
std::string desktop_watch_settles(DesktopNode& n, const std::string& url) {
  std::mutex m;
  std::condition_variable cv;
  std::string state;
  n.state->emit = [&](std::string_view name, const std::string& payload) {
    if (name != "watch-status") return;
    const Json s = Json::parse(payload, nullptr, false);
    if (!s.is_object() || !s.contains("relays")) return;
    std::lock_guard lk(m);
    for (const auto& r : s["relays"])
      if (r.value("url", "") == url) state = r.value("state", "") + " " + r.value("message", "");
    cv.notify_all();
  };
  EXPECT_TRUE(n.call("watch_start").ok);
  std::string got;
  {
    std::unique_lock lk(m);
    cv.wait_for(lk, 30s, [&] { return state.rfind("online", 0) == 0 || state.rfind("error", 0) == 0; });
    got = state;
  }
  n.call("watch_stop");
  tw::app::wait_for_watchers(*n.state);
  n.state->emit = nullptr;
  return got;
}

}  // namespace relay_auth

using namespace relay_auth;

TEST(RelayAuth, EveryReadOfBothFrontsAuthenticatesAndReads) {
  tw::test::PeerProcess relay("relay.mjs");
  AuthNode a;
  const std::string request = arrange(a, relay);
  const std::string url = relay.url("/auth");
  a.only(url);
  DesktopNode& n = a.n;

  // The desktop, its session open.
  for (const char* cmd : {"requests_fetch", "grants_fetch", "chat_fetch"}) {
    SCOPED_TRACE(cmd);
    auto r = n.call(cmd, {{"password", kAuthPass}, {"withReport", true}});
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_TRUE(r.json()["unanswered"].empty()) << r.payload;
    if (std::string(cmd) == "requests_fetch") {
      EXPECT_TRUE(holds(r.payload, request)) << r.payload;
    }
  }
  auto sync = n.call("profiles_sync");
  ASSERT_TRUE(sync.ok) << sync.payload;
  EXPECT_EQ(sync.json()["relays"][0]["error"], nullptr) << sync.payload;
  EXPECT_GE(sync.json()["relays"][0]["profiles"].get<int>(), 1) << sync.payload;
  auto own = n.call("profile_fetch");
  ASSERT_TRUE(own.ok) << own.payload;
  EXPECT_TRUE(own.json()["unanswered"].empty()) << own.payload;
  EXPECT_EQ(own.json()["relaysOk"], 1) << own.payload;
  EXPECT_EQ(own.json()["events"].size(), 1u) << own.payload;
  auto fill = n.call("card_fill_from_published", {{"remote", true}, {"overwrite", true}});
  ASSERT_TRUE(fill.ok) << fill.payload;
  EXPECT_EQ(fill.json()["source"], "relay") << fill.payload;
  auto merge = n.call("cards_merge", {{"dryRun", true}});
  ASSERT_TRUE(merge.ok) << merge.payload;
  EXPECT_FALSE(holds(merge.payload, "не ответили")) << merge.payload;
  const std::string watch = desktop_watch_settles(n, url);
  EXPECT_EQ(watch.rfind("online", 0), 0u) << watch;

  // twctl with the password: each read answers, nothing said of the relay.
  for (const char* cmd : {"requests-fetch", "grants-fetch", "chat-fetch", "cards-sync", "profile-fetch", "cards-fill",
                          "cards-merge"}) {
    SCOPED_TRACE(cmd);
    tw::cli::OptionMap o{{"password", kAuthPass}};
    if (std::string(cmd) == "cards-fill") o["remote"] = o["overwrite"] = "";
    if (std::string(cmd) == "cards-merge") o["dry-run"] = "";
    auto t = twtest::twctl_captured(n, cmd, o);
    EXPECT_TRUE(t.ok) << t.text;
    EXPECT_FALSE(holds(t.err, "127.0.0.1")) << t.err;
  }
  auto watched = twtest::twctl_captured(n, "chat-watch", {{"password", kAuthPass}, {"seconds", "3"}});
  EXPECT_TRUE(watched.ok) << watched.text;
  EXPECT_TRUE(holds(watched.out, "\"online\"")) << watched.out;
  EXPECT_FALSE(holds(watched.out, "\"error\"")) << watched.out;

  // twctl without a password: the relay is named as asking for authentication.
  for (const char* cmd : {"cards-sync", "profile-fetch", "cards-fill", "cards-merge", "requests-fetch"}) {
    SCOPED_TRACE(cmd);
    tw::cli::OptionMap o;
    if (std::string(cmd) == "cards-fill") o["remote"] = "";
    auto t = twtest::twctl_captured(n, cmd, o);
    EXPECT_FALSE(t.ok) << t.text;
    EXPECT_TRUE(holds(t.text, url)) << t.text;
    EXPECT_TRUE(holds(t.text, "релей просит авторизацию NIP-42, а ключ узла для неё не открыт (нужен пароль)")) << t.text;
  }
}

// A relay that sends a fresh challenge before its answer to every message: the live watch of
// either front (the window's, twctl chat-watch) signs one AUTH on its connection and comes online.
TEST(RelayAuth, BothWatchesSignOnceForARelayThatKeepsChallenging) {
  tw::test::TempDir dir;
  const std::string log = dir.file("relay.log");
  tw::test::PeerProcess relay("relay.mjs", {"--log", log});
  AuthNode a;
  const std::string url = relay.url("/auth?rechallenge=1");
  a.only(url);
  const std::string watch = desktop_watch_settles(a.n, url);
  EXPECT_EQ(watch.rfind("online", 0), 0u) << watch;
  auto watched = twtest::twctl_captured(a.n, "chat-watch", {{"password", kAuthPass}, {"seconds", "3"}});
  EXPECT_TRUE(watched.ok) << watched.text;
  EXPECT_TRUE(holds(watched.out, "\"online\"")) << watched.out;
  EXPECT_FALSE(holds(watched.out, "\"error\"")) << watched.out;
  std::map<int, int> auths;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const Json l = Json::parse(line, nullptr, false);
    if (l.is_object() && l.contains("msg") && l["msg"].is_array() && !l["msg"].empty() && l["msg"][0] == "AUTH")
      ++auths[l["conn"].get<int>()];
  }
  EXPECT_EQ(auths.size(), 2u) << "one connection a front";
  for (auto [conn, n] : auths) EXPECT_EQ(n, 1) << "connection " << conn;
}

// A relay that refuses the AUTH is named with its reason by the reads that gave it.
TEST(RelayAuth, ARefusedAuthIsNamedWithTheRelaysReason) {
  tw::test::PeerProcess relay("relay.mjs");
  AuthNode a;
  arrange(a, relay);
  const std::string url = relay.url("/auth?authok=0&reason=restricted:%20not%20listed");
  a.only(url);
  DesktopNode& n = a.n;
  const std::string why = "релей отклонил AUTH: restricted: not listed";
  auto sync = n.call("profiles_sync");
  ASSERT_TRUE(sync.ok) << sync.payload;
  EXPECT_TRUE(holds(sync.json()["relays"][0]["error"].dump(), why)) << sync.payload;
  auto own = n.call("profile_fetch");
  ASSERT_TRUE(own.ok) << own.payload;
  ASSERT_EQ(own.json()["unanswered"].size(), 1u) << own.payload;
  EXPECT_TRUE(holds(own.json()["unanswered"][0]["error"].get<std::string>(), why)) << own.payload;
  auto requests = n.call("requests_fetch", {{"password", kAuthPass}, {"withReport", true}});
  ASSERT_TRUE(requests.ok) << requests.payload;
  EXPECT_TRUE(holds(requests.json()["unanswered"].dump(), "открытые заявки: " + why)) << requests.payload;
  for (const char* cmd : {"cards-sync", "profile-fetch"}) {
    SCOPED_TRACE(cmd);
    auto t = twtest::twctl_captured(n, cmd, {{"password", kAuthPass}});
    EXPECT_FALSE(t.ok) << t.text;
    EXPECT_TRUE(holds(t.text, url + ": ")) << t.text;
    EXPECT_TRUE(holds(t.text, why)) << t.text;
  }
}

// The directory and own-card reads follow the configured stages: a silent relay is given up
// after the stages (named with their sum, the time waited), and a relay answering only after
// the first stage has answered.
TEST(RelayAuth, DirectoryAndOwnCardReadsFollowTheStages) {
  tw::test::PeerProcess relay("relay.mjs");
  AuthNode a;
  arrange(a, relay);
  DesktopNode& n = a.n;
  a.only(relay.url("/late?after=600000&on=all&then=none"), 500, 700);
  auto sync = n.call("profiles_sync");
  ASSERT_TRUE(sync.ok) << sync.payload;
  const std::string sync_error = sync.json()["relays"][0]["error"].dump();
  EXPECT_TRUE(holds(sync_error, "карточки: таймаут чтения 1900 мс: релей не прислал EOSE")) << sync_error;
  EXPECT_TRUE(holds(sync_error, "оценки: таймаут чтения 1900 мс")) << sync_error;
  auto own = n.call("profile_fetch");
  ASSERT_TRUE(own.ok) << own.payload;
  EXPECT_TRUE(holds(own.json()["unanswered"].dump(), "таймаут чтения 1900 мс: релей не прислал EOSE")) << own.payload;
  auto t = twtest::twctl_captured(n, "cards-sync", {});
  EXPECT_FALSE(t.ok);
  EXPECT_TRUE(holds(t.text, "таймаут чтения 1900 мс")) << t.text;

  // The first stage (500 ms) ends before the answer; the second (2000 ms) has it.
  a.only(relay.url("/late?after=900&on=all&then=eose"), 500, 2000);
  auto later = n.call("profiles_sync");
  ASSERT_TRUE(later.ok) << later.payload;
  EXPECT_EQ(later.json()["relays"][0]["error"], nullptr) << later.payload;
  EXPECT_GE(later.json()["relays"][0]["profiles"].get<int>(), 1) << later.payload;
  auto own_later = n.call("profile_fetch");
  ASSERT_TRUE(own_later.ok) << own_later.payload;
  EXPECT_EQ(own_later.json()["relaysOk"], 1) << own_later.payload;
}

// twctl's public reads derive the key from --password beside the reads: a wrong one is named
// every time (the keystore's refusal, exit 1), beside relays that ask nothing as well; a relay
// that asks gets the refusal as its reason, named.
TEST(RelayAuth, AWrongPasswordIsNamedByEveryPublicRead) {
  tw::test::PeerProcess relay("relay.mjs");
  AuthNode a;
  arrange(a, relay);
  DesktopNode& n = a.n;
  const tw::cli::OptionMap wrong{{"password", "не-тот-пароль"}};
  for (const char* cmd : {"cards-sync", "profile-fetch", "cards-merge", "cards-fill"}) {
    SCOPED_TRACE(cmd);
    tw::cli::OptionMap o = wrong;
    if (std::string(cmd) == "cards-merge") o["dry-run"] = "";
    if (std::string(cmd) == "cards-fill") o["remote"] = "";
    auto open = twtest::twctl_captured(n, cmd, o);
    EXPECT_FALSE(open.ok) << open.text;
    EXPECT_TRUE(holds(open.text, "неверный пароль или повреждённый keystore")) << open.text << open.err;
  }
  const std::string url = relay.url("/auth");
  a.only(url);
  for (const char* cmd : {"cards-sync", "profile-fetch"}) {
    SCOPED_TRACE(cmd);
    auto asked = twtest::twctl_captured(n, cmd, wrong);
    EXPECT_FALSE(asked.ok) << asked.text;
    EXPECT_TRUE(holds(asked.text, url + ": ")) << asked.text;
    EXPECT_TRUE(holds(asked.text, "неверный пароль или повреждённый keystore")) << asked.text;
  }
}
