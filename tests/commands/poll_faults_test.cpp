// Relays that answer the gift-wrap poll late, never, or cut its page while serving the open lane
// at once: the open items are read and stored, and every fetch of both fronts names the relay as
// not answered, with the poll and the reason. Reads of the own cards and the directory that a
// relay closed are named the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "crypto/event.hpp"
#include "crypto/keys.hpp"
#include "db/access.hpp"
#include "db/meta.hpp"
#include "exchange/access_requests.hpp"
#include "nip59/gift_wrap.hpp"
#include "relay/publish.hpp"
#include "relay/relays.hpp"
#include "relay/wrap_pages.hpp"
#include "util/time.hpp"
#include "../support/peer_process.hpp"
#include "node_fixture.hpp"
#include "twctl_capture.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace poll_faults {

constexpr const char* kPass = "пароль-опроса";

tw::KeyPair own_identity(DesktopNode& n) {
  tw::KdfParams k;
  k.m = 64;
  k.t = 1;
  k.p = 1;
  tw::KeyPair kp = tw::KeyPair::generate();
  auto c = tw::keystore_create(n.state->data_dir, kp.secret(), kPass, "тест", k);
  if (!c) throw std::runtime_error(c.error());
  auto db = n.state->db.lock();
  if (!tw::identity_meta_save(**db, c->file)) throw std::runtime_error("identity meta");
  return kp;
}

// The only readable relay, with the shortest poll time-outs.
void only_relay(DesktopNode& n, const std::string& url) {
  auto db = n.state->db.lock();
  ASSERT_TRUE(tw::relays_replace(**db, {url}, "public"));
  ASSERT_TRUE(tw::relay_timeouts_set(**db, 500, 500));
}

tw::RequestPayload request_to(const std::string& id, const tw::KeyPair& employer) {
  tw::RequestPayload p;
  p.id = id;
  p.employer = tw::pubkey_hex(employer);
  p.scope = {"summary"};
  p.createdAt = tw::unix_now();
  p.expiresAt = tw::unix_now() + 3600;
  return p;
}

// A request id in the shape nodes make: 16 lowercase hex.
std::string fresh_id() {
  unsigned char b[8];
  tw::random_bytes(b, sizeof b);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The relay of a desktop answer's "unanswered", alone, with the poll and its reason.
void named_alone(const Json& o, const std::string& url, const std::string& why) {
  ASSERT_TRUE(o.contains("unanswered")) << o.dump();
  ASSERT_EQ(o["unanswered"].size(), 1u) << o.dump();
  EXPECT_EQ(o["unanswered"][0]["url"], url);
  EXPECT_TRUE(has(o["unanswered"][0]["error"].get<std::string>(), why)) << why << " in " << o.dump();
}

}  // namespace poll_faults

using namespace poll_faults;

TEST(PollFaults, AGiftWrapPollThatDoesNotAnswerLeavesTheRelayUnansweredAndTheOpenLaneRead) {
  tw::test::PeerProcess relay("relay.mjs");
  // The stages are 3 × 500 ms: a page still unanswered at their sum is cut there.
  const std::string cut_page = "gift wrap, страница 1: таймаут чтения 1500 мс: релей не прислал EOSE";
  struct Fault {
    const char* name;
    std::string path;
    std::string why;        // in the relay's reason
    bool wrap_read = false;  // the wrapped request came before the page was cut
  };
  const Fault faults[] = {
      {"CLOSED after the stages' time-outs", "/late?after=3000&then=closed", cut_page},
      {"EOSE after the stages' time-outs", "/late?after=3000&then=eose", cut_page},
      {"never answered", "/late?after=600000&then=none", cut_page},
      {"page cut mid-way", "/cut", cut_page, true},
      {"page cut by a dropped connection", "/cut?drop=1", "gift wrap: "},
      {"CLOSED at once", "/closedwrap", "gift wrap: релей закрыл подписку: blocked: нет доступа"},
  };
  // Each fault on its own: a failed assertion ends that fault only.
  auto check = [&](const Fault& f) {
    DesktopNode n;
    const tw::KeyPair own = own_identity(n);
    const std::string me = tw::pubkey_hex(own);
    const tw::KeyPair employer = tw::KeyPair::generate();
    // One request on the open lane, one gift-wrapped; the relay serves the open one at once.
    const auto open = request_to(fresh_id(), employer);
    twtest::store_on_relay(relay.url("/ok"), tw::sign_event(employer, 30079, {{"p", me}}, tw::serialize_request_payload(open),
                                                static_cast<uint64_t>(tw::unix_now())));
    const auto wrapped = request_to(fresh_id(), employer);
    auto wrap = tw::gift_wrap_request(employer, me, tw::serialize_request_payload(wrapped), 0, false);
    ASSERT_TRUE(wrap) << wrap.error();
    twtest::store_on_relay(relay.url("/ok"), *wrap);
    const std::string url = relay.url(f.path);
    only_relay(n, url);

    auto got = n.call("requests_fetch", {{"password", kPass}, {"withReport", true}});
    ASSERT_TRUE(got.ok) << got.payload;
    Json o = got.json();
    std::vector<std::string> ids;
    for (const auto& item : o["items"]) ids.push_back(item["id"]);
    std::vector<std::string> want{open.id};
    if (f.wrap_read) want.push_back(wrapped.id);
    std::sort(ids.begin(), ids.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want) << o.dump();
    named_alone(o, url, f.why);
    for (const auto& w : o["warnings"]) EXPECT_FALSE(has(w.get<std::string>(), "более ранние обёртки")) << w;
    if (f.wrap_read) {
      // Asked in every stage, the cut page's request is handed on once.
      tw::LockedDb access(n.state->db);
      auto again = tw::fetch_access_requests(access, n.state->data_dir, std::string_view(kPass));
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->items, 2u);
    }
    // Nothing moved the gift-wrap marks of a poll that did not answer.
    EXPECT_FALSE(twtest::get_meta(n, "wraps_resume_requests").has_value());
    auto polled = twtest::get_meta(n, "wraps_polled_requests");
    EXPECT_TRUE(!polled || *polled == "{}") << *polled;

    for (const char* cmd : {"grants_fetch", "chat_fetch"}) {
      SCOPED_TRACE(cmd);
      Json args = {{"password", kPass}};
      if (std::string(cmd) == "grants_fetch") args["withReport"] = true;
      auto r = n.call(cmd, args);
      ASSERT_TRUE(r.ok) << r.payload;
      named_alone(r.json(), url, std::string(f.why).substr(0, 9));
    }

    // twctl: exit 1 naming the relay, and what was read and stored still on standard output.
    struct Cli {
      const char* name;
      const char* what;
    };
    for (const Cli c : {Cli{"requests-fetch", "заявки"}, Cli{"grants-fetch", "гранты"}, Cli{"chat-fetch", "сообщения чата"}}) {
      SCOPED_TRACE(c.name);
      auto t = twtest::twctl_captured(n, c.name, {{"password", kPass}});
      EXPECT_FALSE(t.ok) << t.text;
      EXPECT_TRUE(has(t.text, std::string(c.what) + " не прочитаны: ни один релей с включённым чтением не ответил"))
          << t.text;
      EXPECT_TRUE(has(t.text, url + ": " + std::string(f.why).substr(0, 9))) << t.text;
      const Json shown = Json::parse(t.out, nullptr, false);
      ASSERT_FALSE(shown.is_discarded()) << "standard output: " << t.out;
      if (std::string(c.name) == "requests-fetch") {
        ASSERT_EQ(shown.size(), want.size()) << t.out;
        EXPECT_TRUE(has(t.out, open.id)) << t.out;
      }
    }
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    check(f);
  }
}

// A gift-wrap poll that does not answer in the first stage is asked again in the next: once it
// answers there, the relay has answered, its item is stored and its marks move.
TEST(PollFaults, APollAnsweringInALaterStageCounts) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  const tw::KeyPair own = own_identity(n);
  const std::string me = tw::pubkey_hex(own);
  const tw::KeyPair employer = tw::KeyPair::generate();
  const auto wrapped = request_to(fresh_id(), employer);
  auto wrap = tw::gift_wrap_request(employer, me, tw::serialize_request_payload(wrapped), 0, false);
  ASSERT_TRUE(wrap) << wrap.error();
  twtest::store_on_relay(relay.url("/ok"), *wrap);
  // The first stage (500 ms) ends before the answer; the second (2000 ms) has it.
  const std::string url = relay.url("/late?after=900&then=eose");
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::relays_replace(**db, {url}, "public"));
    ASSERT_TRUE(tw::relay_timeouts_set(**db, 500, 2000));
  }
  tw::LockedDb access(n.state->db);
  auto got = tw::fetch_access_requests(access, n.state->data_dir, std::string_view(kPass));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->unanswered.empty()) << got->unanswered[0].error;
  EXPECT_EQ(got->items, 1u);
  EXPECT_TRUE(twtest::get_meta(n, "wraps_polled_requests").value_or("").find(url) != std::string::npos);
}

// The own cards and the directory read from a relay that closes every subscription: the read
// did not answer, and twctl says so (exit 1, the relay and its reason), the answer still printed.
TEST(PollFaults, OwnCardsAndDirectoryReadsAClosedRelayAreNamed) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  own_identity(n);
  const std::string url = relay.url("/closed");
  only_relay(n, url);
  auto own = n.call("profile_fetch");
  ASSERT_TRUE(own.ok) << own.payload;
  named_alone(own.json(), url, "релей закрыл подписку до EOSE: blocked: нет доступа");
  EXPECT_EQ(own.json()["relaysOk"], 0);
  auto sync = n.call("profiles_sync");
  ASSERT_TRUE(sync.ok) << sync.payload;
  ASSERT_EQ(sync.json()["relays"].size(), 1u);
  EXPECT_TRUE(has(sync.json()["relays"][0]["error"].get<std::string>(), "карточки: релей закрыл подписку до EOSE: blocked"))
      << sync.payload;
  struct Cli {
    const char* name;
    const char* what;
    const char* shown;
  };
  for (const Cli c : {Cli{"profile-fetch", "события карточки", "relaysTotal"},
                      Cli{"cards-sync", "карточки каталога", "profilesTotal"}}) {
    SCOPED_TRACE(c.name);
    auto t = twtest::twctl_captured(n, c.name, {});
    EXPECT_FALSE(t.ok) << t.text;
    EXPECT_TRUE(has(t.text, std::string(c.what) + " не прочитаны: ни один релей")) << t.text;
    EXPECT_TRUE(has(t.text, url + ": ")) << t.text;
    EXPECT_TRUE(has(t.text, "blocked: нет доступа")) << t.text;
    EXPECT_TRUE(has(t.out, c.shown)) << t.out;
  }
}
