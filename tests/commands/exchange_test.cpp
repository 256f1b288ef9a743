// The background watcher, its UI events, and the chat and access commands: item handling on a
// plain data directory, the network roads between two desktop nodes over a real relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>

#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "chat/chat.hpp"
#include "peer/peer.hpp"
#include "commands/session.hpp"
#include "commands/watcher.hpp"
#include "crypto/event.hpp"
#include "db/meta.hpp"
#include "nip59/gift_wrap.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_journal.hpp"
#include "pack/manifest.hpp"
#include "pack/ops.hpp"
#include "cards/ratings.hpp"
#include "ratings/commit_reveal.hpp"
#include "relay/publish.hpp"
#include "relay/relays.hpp"
#include "util/fs.hpp"
#include "../support/peer_process.hpp"
#include "exchange_fixture.hpp"
#include "node_fixture.hpp"

using namespace std::chrono_literals;
using tw::Json;
using twtest::DesktopNode;
using twtest::prepared_call;
using twtest::due_rating_to_reveal;
using twtest::with_card;

namespace {

constexpr const char* kPassword = "пароль-обмена";

// Records the UI events of one node; tests wait for the one they need.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> seen;

  static std::shared_ptr<Events> attach(DesktopNode& n) {
    auto e = std::make_shared<Events>();
    n.state->emit = [e](std::string_view name, const std::string& payload) {
      std::lock_guard lk(e->m);
      e->seen.emplace_back(std::string(name), Json::parse(payload));
      e->cv.notify_all();
    };
    return e;
  }

  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lk(m);
    return seen;
  }
  std::vector<Json> named(const std::string& name) {
    std::vector<Json> out;
    for (auto& [n, p] : all())
      if (n == name) out.push_back(p);
    return out;
  }
  // The first event of that name (from index `from` on) that satisfies `pred`.
  Json wait(const std::string& name, const std::function<bool(const Json&)>& pred, std::size_t from = 0) {
    std::unique_lock lk(m);
    Json found;
    const bool ok = cv.wait_for(lk, 30s, [&] {
      for (std::size_t i = from; i < seen.size(); ++i)
        if (seen[i].first == name && pred(seen[i].second)) {
          found = seen[i].second;
          return true;
        }
      return false;
    });
    if (!ok) ADD_FAILURE() << "no " << name << " event came";
    return found;
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return seen.size();
  }
};

bool all_relays(const Json& status, const std::string& state) {
  if (status["relays"].empty()) return false;
  for (const auto& r : status["relays"])
    if (r["state"] != state) return false;
  return true;
}

// A keystore (cheap key derivation) and the identity rows in meta; the key pair comes back.
tw::KeyPair make_identity(DesktopNode& n) {
  tw::KdfParams k;
  k.m = 64;
  k.t = 1;
  k.p = 1;
  tw::KeyPair kp = tw::KeyPair::generate();
  auto c = tw::keystore_create(n.state->data_dir, kp.secret(), kPassword, "тест", k);
  if (!c) throw std::runtime_error(c.error());
  auto db = n.state->db.lock();
  if (!tw::identity_meta_save(**db, c->file)) throw std::runtime_error("identity meta");
  return kp;
}

void use_relays(DesktopNode& n, const std::vector<std::string>& urls) {
  auto db = n.state->db.lock();
  ASSERT_TRUE(tw::relays_replace(**db, urls, "public"));
}

tw::Event some_wrap(const std::string& id) {
  tw::Event e;
  e.id = id;
  e.pubkey = std::string(64, 'a');
  e.kind = 1059;
  e.tags = {{"p", std::string(64, 'b')}};
  return e;
}

tw::MessagePayload message(const std::string& id, const std::string& from, const std::string& to, std::string text) {
  tw::MessagePayload p;
  p.id = id;
  p.sender = from;
  p.recipient = to;
  p.text = std::move(text);
  p.createdAt = tw::unix_now();
  return p;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(WatcherItems, EachItemIsStoredOnceAndAnnouncedAsThePageExpects) {
  DesktopNode n;
  const std::string own = tw::pubkey_hex(make_identity(n));
  auto events = Events::attach(n);
  const std::string peer(64, 'c');
  auto count = [&](const char* name) { return events->named(name).size(); };

  // Requests: the body names the sections, or the whole pack; a repeat is silent.
  tw::RequestPayload req;
  req.id = "r1";
  req.employer = peer;
  req.scope = {"summary", "experience"};
  tw::app::handle_watch_event(*n.state, tw::WatchRequest{req, some_wrap(std::string(64, '1'))});
  tw::app::handle_watch_event(*n.state, tw::WatchRequest{req, some_wrap(std::string(64, '1'))});
  req.id = "r2";
  req.scope.clear();
  tw::app::handle_watch_event(*n.state, tw::WatchRequest{req, some_wrap(std::string(64, '2'))});
  auto apps = events->named("app-event");
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["kind"], "request");
  EXPECT_EQ(apps[0]["title"], "Новая заявка на доступ");
  EXPECT_EQ(apps[0]["body"], "Разделы: summary, experience");
  EXPECT_EQ(apps[0]["peer"], peer);
  EXPECT_EQ(apps[1]["body"], "Разделы: доступ к пакету");
  auto listed = n.call("requests_list").json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["state"], "pending");

  // A grant with no sections named; stored as received and active.
  tw::GrantPayload g;
  g.id = "g1";
  g.candidate = peer;
  g.employer = own;
  g.packId = "p";
  g.createdAt = tw::unix_now();
  g.expiresAt = 1;  // long past: the watcher still stores it active
  tw::app::handle_watch_event(*n.state, tw::WatchGrant{g, some_wrap(std::string(64, '3'))});
  apps = events->named("app-event");
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[2], (Json{{"at", apps[2]["at"]},
                           {"body", "Разделы: все выданные разделы"},
                           {"kind", "grant"},
                           {"peer", peer},
                           {"title", "Получен грант доступа"}}));
  auto grants = n.call("grants_list").json();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["role"], "received");
  EXPECT_EQ(grants[0]["state"], "active");

  // An incoming message of 200 Cyrillic letters: the notification holds the first 180.
  const std::string long_text = repeat("ж", 200);
  tw::app::handle_watch_event(*n.state,
                              tw::WatchMessage{message(std::string(32, 'a'), peer, own, long_text),
                                               some_wrap(std::string(64, '4')), 0});
  auto chats = events->named("chat-message");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["direction"], "in");
  EXPECT_EQ(chats[0]["read"], false);
  EXPECT_EQ(chats[0]["text"], long_text);
  EXPECT_EQ(chats[0]["eventId"], std::string(64, '4'));
  apps = events->named("app-event");
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[3]["kind"], "chat");
  EXPECT_EQ(apps[3]["title"], "Новое сообщение");
  EXPECT_EQ(apps[3]["body"], repeat("ж", 180));
  EXPECT_EQ(apps[3]["body"].get<std::string>().size(), 360u);

  // Sent from another device of the same key (sender in upper case): "out", read, no toast.
  std::string upper = own;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  tw::app::handle_watch_event(*n.state, tw::WatchMessage{message(std::string(32, 'b'), upper, peer, "с телефона"),
                                                         some_wrap(std::string(64, '5')), 0});
  chats = events->named("chat-message");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[1]["direction"], "out");
  EXPECT_EQ(chats[1]["read"], true);
  EXPECT_EQ(chats[1]["peer"], peer);
  EXPECT_EQ(count("app-event"), 4u);

  // A message already in the journal (stored by chat_send) sends nothing at all.
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::insert_chat_message(**db, message(std::string(32, 'c'), own, peer, "уже"), "out",
                                        std::string(64, '6'), true, 0));
  }
  tw::app::handle_watch_event(*n.state, tw::WatchMessage{message(std::string(32, 'c'), own, peer, "уже"),
                                                         some_wrap(std::string(64, '7')), 0});
  EXPECT_EQ(events->size(), 6u);
}

TEST(WatcherItems, QualificationOfKnownIssuerAndSlotIsIgnored) {
  DesktopNode n;
  const std::string own = tw::pubkey_hex(make_identity(n));
  auto events = Events::attach(n);
  tw::KeyPair issuer = tw::KeyPair::generate();
  auto qual = [&](const std::string& content, int64_t at) {
    return tw::sign_event(issuer, 30081, {{"p", own}, {"d", "slot-1"}}, content, at);
  };
  const std::string issued = R"({"type":"certificate","title":"Сварщик","tags":["a"]})";
  tw::app::handle_watch_event(*n.state, tw::WatchQualification{qual(issued, 1700000000)});
  // The stored one again, as the watch hands it up once a flood pushed it out of its seen-set.
  tw::app::handle_watch_event(*n.state, tw::WatchQualification{qual(issued, 1700000000)});
  tw::app::handle_watch_event(
      *n.state, tw::WatchQualification{qual(R"({"type":"certificate","title":"Сварщик","tags":["b"]})", 1700000001)});
  tw::KeyPair other = tw::KeyPair::generate();
  tw::app::handle_watch_event(
      *n.state, tw::WatchQualification{tw::sign_event(
                    other, 30081, {{"p", own}}, R"({"type":"skill","title":"Отозвано","status":"revoked"})", 1)});
  auto apps = events->named("app-event");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["kind"], "qualification");
  EXPECT_EQ(apps[0]["title"], "Новая квалификация");
  EXPECT_EQ(apps[0]["body"], "Сварщик");
  EXPECT_EQ(apps[0]["peer"], tw::pubkey_hex(issuer));
  auto db = n.state->db.lock();
  auto st = (*db)->prepare("SELECT relay, tags FROM qualifications");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "live");
  EXPECT_EQ(st->text(1), "a");
  EXPECT_FALSE(*st->step());
}

TEST(Watcher, GivesUpQuietlyWithoutReadableRelayAndTriesAgainLater) {
  DesktopNode n;
  make_identity(n);
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE((*db)->exec("UPDATE relays SET can_read = 0"));
  }
  auto events = Events::attach(n);
  auto u = n.call("unlock_session", {{"password", kPassword}});
  ASSERT_TRUE(u.ok) << u.payload;
  tw::app::wait_for_watchers(*n.state);
  const std::string idle = R"({"running":false,"relays":[],"lastEventAt":null,"startedAt":null})";
  EXPECT_EQ(n.call("watch_status").payload, idle);
  EXPECT_EQ(n.call("watch_start").payload, idle);
  tw::app::wait_for_watchers(*n.state);
  {
    auto w = n.state->watch.lock();
    EXPECT_FALSE((*w)->running);
    EXPECT_FALSE((*w)->stop_flag);
  }
  EXPECT_EQ(events->size(), 0u);
}

TEST(Watcher, StopsOnItsOwnWhenTheSessionIsLocked) {
  DesktopNode n;
  make_identity(n);
  use_relays(n, {"ws://127.0.0.1:9"});
  // The supervisor finds no session and ends; watch_start leaves only the status of that moment.
  auto s = n.call("watch_start");
  ASSERT_TRUE(s.ok) << s.payload;
  EXPECT_EQ(s.json()["running"], false);
  tw::app::wait_for_watchers(*n.state);
  auto w = n.state->watch.lock();
  EXPECT_FALSE((*w)->running);
}

// Two desktop nodes on one real relay: the candidate's watcher receives chat, a request and,
// on the employer's side, the grant; the commands drive every step.
TEST(ExchangeLive, ChatRequestGrantThroughWatcherAndCommands) {
  tw::test::PeerProcess relay("real-relay.mjs", {"--auth"});
  DesktopNode cand, emp;
  const std::string cand_key = tw::pubkey_hex(make_identity(cand));
  const tw::KeyPair emp_keys = make_identity(emp);
  const std::string emp_key = tw::pubkey_hex(emp_keys);
  use_relays(cand, {relay.url()});
  use_relays(emp, {relay.url()});
  auto ce = Events::attach(cand);
  auto ee = Events::attach(emp);

  ASSERT_TRUE(cand.call("unlock_session", {{"password", kPassword}}).ok);
  ce->wait("watch-status", [](const Json& s) { return s["running"] == true && all_relays(s, "online"); });
  // A second start only reports the status.
  auto again = cand.call("watch_start").json();
  EXPECT_EQ(again["running"], true);
  EXPECT_EQ(again["relays"][0]["url"], relay.url());
  {
    std::lock_guard lk(cand.state->watcher_threads.m);
    EXPECT_EQ(cand.state->watcher_threads.alive, 1);
  }

  // Chat: the sender gets its stored row, the candidate's watcher the message and a toast.
  auto sent = emp.call("chat_send", {{"password", kPassword}, {"peer", "  " + cand_key + " "}, {"text", "  Привет!  "}});
  ASSERT_TRUE(sent.ok) << sent.payload;
  const Json view = sent.json();
  EXPECT_EQ(view["direction"], "out");
  EXPECT_EQ(view["text"], "Привет!");
  EXPECT_EQ(view["peer"], cand_key);
  EXPECT_EQ(view["read"], true);
  EXPECT_GT(view["expiresAt"].get<int64_t>(), tw::unix_now() + 29 * 86400);
  const std::string keys_order = sent.payload.substr(0, sent.payload.find(','));
  EXPECT_EQ(keys_order, "{\"id\":\"" + view["id"].get<std::string>() + "\"");
  auto got = ce->wait("chat-message", [&](const Json& m) { return m["id"] == view["id"]; });
  EXPECT_EQ(got["direction"], "in");
  EXPECT_EQ(got["peer"], emp_key);
  auto toast = ce->wait("app-event", [](const Json& a) { return a["kind"] == "chat"; });
  EXPECT_EQ(toast["body"], "Привет!");
  auto conv = cand.call("chat_conversations").json();
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0]["unread"], 1);
  EXPECT_EQ(cand.call("chat_read", {{"peer", emp_key}}).payload, "null");
  EXPECT_EQ(cand.call("chat_conversations").json()[0]["unread"], 0);
  // The employer's own fetch finds its self-copy already stored.
  auto fetched = emp.call("chat_fetch", {{"password", ""}});
  ASSERT_TRUE(fetched.ok) << fetched.payload;
  EXPECT_EQ(fetched.json()["new"], 0);
  EXPECT_EQ(fetched.payload.rfind("{\"new\":0,\"conversations\":[{\"peer\":", 0), 0u) << fetched.payload;

  // Request: sent with the default lifetime, stored on the candidate by the watcher.
  auto req = emp.call("request_send", {{"password", ""},
                                       {"candidate", cand_key},
                                       {"scope", {"summary"}},
                                       {"purpose", "вакансия"},
                                       {"ttlSeconds", nullptr}});
  ASSERT_TRUE(req.ok) << req.payload;
  EXPECT_EQ(req.json()["okCount"], 1);
  EXPECT_EQ(req.payload.rfind("{\"okCount\":1,\"total\":1,\"readBack\":0,\"summary\":", 0), 0u) << req.payload;
  auto out = emp.call("requests_outgoing").json();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["state"], "sent");
  EXPECT_EQ(out[0]["candidate"], cand_key);
  EXPECT_EQ(out[0]["grantId"], nullptr);
  auto asked = ce->wait("app-event", [](const Json& a) { return a["kind"] == "request"; });
  EXPECT_EQ(asked["body"], "Разделы: summary");
  EXPECT_EQ(asked["peer"], emp_key);
  auto incoming = cand.call("requests_list").json();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0]["state"], "pending");
  EXPECT_EQ(incoming[0]["expiresAt"].get<int64_t>() - out[0]["expiresAt"].get<int64_t>(), 0);
  EXPECT_EQ(out[0]["expiresAt"].get<int64_t>(), *tw::parse_rfc3339(out[0]["createdAt"].get<std::string>()) + 1209600);

  // Approve: the candidate's pack, a grant published; the employer's watcher is off, so it fetches.
  {
    auto db = cand.state->db.lock();
    auto keys = tw::keystore_open(cand.state->data_dir, kPassword);
    ASSERT_TRUE(keys);
    ASSERT_TRUE(tw::save_pack(**db, cand.state->data_dir, keys->secret(),
                              {{"summary", "Иван, сварщик"}, {"experience", "10 лет"}}));
  }
  auto approved = cand.call("request_approve", {{"password", ""},
                                                {"requestId", incoming[0]["id"]},
                                                {"scope", {"summary"}},
                                                {"files", nullptr}});
  ASSERT_TRUE(approved.ok) << approved.payload;
  EXPECT_EQ(approved.json()["okCount"], 1);
  EXPECT_EQ(cand.call("requests_list").json()[0]["state"], "approved");
  auto issued = cand.call("grants_list").json();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]["role"], "issued");
  EXPECT_EQ(issued[0]["ranges"], Json::object());

  auto grants = emp.call("grants_fetch", {{"password", nullptr}});
  ASSERT_TRUE(grants.ok) << grants.payload;
  ASSERT_EQ(grants.json().size(), 1u);
  EXPECT_EQ(grants.json()[0]["role"], "received");
  EXPECT_EQ(grants.json()[0]["state"], "active");
  EXPECT_EQ(grants.json()[0]["npub"], "");
  out = emp.call("requests_outgoing").json();
  EXPECT_EQ(out[0]["state"], "granted");
  EXPECT_EQ(out[0]["grantId"], grants.json()[0]["id"]);
  auto opened = emp.call("grant_open", {{"password", ""},
                                        {"grantId", grants.json()[0]["id"]},
                                        {"packPath", (cand.state->data_dir / "pack.enc.json").string()}});
  ASSERT_TRUE(opened.ok) << opened.payload;
  EXPECT_EQ(opened.payload, R"([{"id":"summary","title":"О себе и контакты","content":"Иван, сварщик"}])");
  // A forged copy of the candidate's file (one byte of the summary changed, no key check, dated
  // far ahead) is named as not the candidate's, and the grant stays active.
  {
    Json file = Json::parse(*tw::read_file(cand.state->data_dir / "pack.enc.json"));
    for (auto& env : file["envelopes"])
      if (env["id"] == "summary") {
        std::string ct = env["ciphertext"];
        ct[4] = ct[4] == 'A' ? 'B' : 'A';
        env["ciphertext"] = ct;
        env.erase("keyCheck");
      }
    file["updatedAt"] = "2099-01-01T00:00:00Z";
    const auto forged = emp.dir.path / "forged.json";
    ASSERT_TRUE(tw::write_file_atomic(forged, file.dump(2), 0600));
    auto refused = emp.call("grant_open", {{"password", ""},
                                           {"grantId", grants.json()[0]["id"]},
                                           {"packPath", forged.string()}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.payload.find("файл повреждён или не от кандидата"), std::string::npos) << refused.payload;
    EXPECT_EQ(emp.call("grants_list").json()[0]["state"], "active");
  }
  // Blanks mean the own pack, which the employer does not have.
  auto own_pack = emp.call("grant_open", {{"password", ""}, {"grantId", grants.json()[0]["id"]}, {"packPath", "  "}});
  EXPECT_FALSE(own_pack.ok);
  EXPECT_EQ(emp.call("request_deny", {{"requestId", "нет-такой"}}).payload, "null");

  // Stop: null at once, the status no longer running, then every relay "stopped".
  const std::size_t mark = ce->size();
  EXPECT_EQ(cand.call("watch_stop").payload, "null");
  auto st = cand.call("watch_status").json();
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["relays"][0]["state"], "online");
  EXPECT_NE(st["lastEventAt"], nullptr);
  ce->wait("watch-status", [](const Json& s) { return all_relays(s, "stopped"); }, mark);
  tw::app::wait_for_watchers(*cand.state);

  // Started again, it ends once the guard expires the idle session.
  cand.state->autolock_secs = 60;
  const std::size_t mark2 = ce->size();
  ASSERT_TRUE(cand.call("watch_start").ok);
  ce->wait("watch-status", [](const Json& s) { return all_relays(s, "online"); }, mark2);
  cand.advance(61s);
  auto expired = tw::app::session_password(*cand.state, std::nullopt);
  EXPECT_EQ(expired.error(), tw::app::kSessionIdle);
  ce->wait("watch-status", [](const Json& s) { return s["running"] == false && all_relays(s, "stopped"); }, mark2);
  tw::app::wait_for_watchers(*cand.state);
  EXPECT_FALSE(cand.call("watch_status").json()["running"]);
}

TEST(ChatCommands, SendRefusalsTtlAndListing) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  const std::string own = tw::pubkey_hex(make_identity(n));
  const std::string peer(64, 'd');
  auto send = [&](const std::string& to, const std::string& text) {
    auto r = n.call("chat_send", {{"password", kPassword}, {"peer", to}, {"text", text}});
    return r.ok ? std::string("ok") : r.payload;
  };
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE((*db)->exec("UPDATE relays SET can_write = 0, can_read = 0"));
  }
  const std::string npub = n.call("lock_status").json()["npub"];
  EXPECT_EQ(send(peer, " \n "), "сообщение пустое");
  EXPECT_EQ(send(peer, repeat("я", 4001)), "сообщение длиннее 4000 символов");
  EXPECT_EQ(send(npub, "себе"), "нельзя писать самому себе");
  EXPECT_EQ(send("npub1xyz", "x"), tw::parse_peer_pubkey("npub1xyz").error());
  EXPECT_EQ(send(peer, repeat("я", 4000)), "нет релеев с включённой записью — добавьте релей на вкладке «Релеи»");

  // Every relay refuses (a private wrap needs NIP-42, which these relays never offer): a
  // failure naming each relay with its message, yet the message is kept as sent.
  const std::string a = relay.url("/okfalse"), b = relay.url("/noreadback");
  use_relays(n, {a, b});
  const std::string why = "NIP-42 AUTH не пройден: релей не прислал челлендж";
  EXPECT_EQ(send(peer, "  тест  "), "сообщение не принято релеями: " + a + ": " + why + "; " + b + ": " + why);
  auto rows = n.call("chat_list", {{"peer", peer}}).json();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["direction"], "out");
  EXPECT_EQ(rows[0]["text"], "тест");
  EXPECT_EQ(n.call("chat_list", {{"peer", nullptr}}).payload, n.call("chat_list", {{"peer", " "}}).payload);
  EXPECT_EQ(n.call("chat_list", {{"peer", "кто-то"}}).payload, "собеседник должен быть npub1… или hex (64 символа)");
  EXPECT_EQ(n.call("chat_read", {{"peer", std::string(64, 'e')}}).payload, "null");

  EXPECT_EQ(n.call("chat_ttl_get").payload, "30");
  for (auto [given, stored] : std::vector<std::pair<int, int>>{{3, 7}, {400, 365}, {30, 30}})
    EXPECT_EQ(n.call("chat_ttl_set", {{"days", given}}).payload, std::to_string(stored));
}

// «Повторить» on a message no relay took sends it again under its id: the journal keeps one row,
// which takes the new wrap; the self-copy read back later adds none.
TEST(ChatCommands, ARetryOfAMessageNoRelayTookStaysOneRow) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  make_identity(n);
  const std::string peer(64, 'd');
  auto send = [&](const std::string& text, std::optional<std::string> retry) {
    Json args{{"password", kPassword}, {"peer", peer}, {"text", text}};
    if (retry) args["retryId"] = *retry;
    return n.call("chat_send", args);
  };
  use_relays(n, {relay.url("/okfalse")});
  ASSERT_FALSE(send("привет", std::nullopt).ok);
  auto rows = n.call("chat_list", {{"peer", peer}}).json();
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0]["id"], lost = rows[0]["eventId"];

  use_relays(n, {relay.url("/auth")});
  for (auto [text, retry] : std::vector<std::pair<std::string, std::string>>{{"другой текст", id}, {"привет", "нет-такого"}})
    EXPECT_EQ(send(text, retry).payload, "сообщение для повтора не найдено в журнале: " + retry);
  auto again = send("привет", id);
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(again.json()["id"], id);
  EXPECT_NE(again.json()["eventId"], lost);
  ASSERT_TRUE(n.call("chat_fetch", {{"password", kPassword}}).ok);
  rows = n.call("chat_list", {{"peer", peer}}).json();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["eventId"], again.json()["eventId"]);
  EXPECT_EQ(n.call("chat_conversations").json().size(), 1u);
}

// The relays' answers to an unsent request and to an unsent chat message name each relay with
// its password hidden.
TEST(ChatCommands, RelayAnswersHidePasswords) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  make_identity(n);
  const std::string plain = relay.url("/okfalse");
  const std::string url = "ws://op:Zq9secret@" + plain.substr(5);
  const std::string shown = "ws://op:***@" + plain.substr(5);
  use_relays(n, {url});
  const std::string peer = tw::pubkey_hex(tw::KeyPair::generate());
  auto req = n.call("request_send", {{"password", kPassword},
                                     {"candidate", peer},
                                     {"scope", {"summary"}},
                                     {"purpose", "вакансия"},
                                     {"ttlSeconds", nullptr}});
  ASSERT_TRUE(req.ok) << req.payload;
  EXPECT_EQ(req.json()["okCount"], 0);
  EXPECT_EQ(req.json()["relays"][0]["url"], shown);
  auto chat = n.call("chat_send", {{"password", kPassword}, {"peer", peer}, {"text", "привет"}});
  EXPECT_FALSE(chat.ok);
  EXPECT_EQ(chat.payload.rfind("сообщение не принято релеями: " + shown + ": ", 0), 0u) << chat.payload;
  for (const auto& r : {req, chat}) EXPECT_EQ(r.payload.find("Zq9secret"), std::string::npos) << r.payload;
}

TEST(AccessCommands, OutgoingRequestShowsGrantAndExpiry) {
  DesktopNode n;
  const std::string own = tw::pubkey_hex(make_identity(n));
  const std::string cand(64, 'c');
  auto store_request = [&](const std::string& id, int64_t expires) {
    tw::RequestPayload p;
    p.id = id;
    p.employer = own;
    p.scope = {"summary"};
    p.createdAt = tw::unix_now();
    p.expiresAt = expires;
    auto wrap = some_wrap(std::string(63, '0') + id.substr(0, 1));
    wrap.tags = {{"p", cand}};
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::upsert_access_request(**db, wrap, p, "sent"));
  };
  store_request("1-live", tw::unix_now() + 3600);
  store_request("2-old", 1000);
  EXPECT_EQ(n.call("requests_outgoing").json()[0]["state"], "sent");
  tw::GrantPayload g;
  g.id = "grant-1";
  g.candidate = cand;
  g.employer = own;
  g.packId = "p";
  g.createdAt = tw::unix_now();
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::upsert_grant(**db, g, "received", "active"));
  }
  auto rows = n.call("requests_outgoing").json();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, Json> by_id;
  for (const auto& r : rows) by_id[r["id"]] = r;
  EXPECT_EQ(by_id["1-live"]["state"], "granted");
  EXPECT_EQ(by_id["1-live"]["grantId"], "grant-1");
  EXPECT_EQ(by_id["2-old"]["state"], "expired");
  EXPECT_EQ(by_id["2-old"]["grantId"], "grant-1");
  EXPECT_EQ(by_id["1-live"]["candidateNpub"].get<std::string>().rfind("npub1", 0), 0u);
}

namespace {

// The inbox rows of a node by id: (kind, from, preview, read).
std::map<std::string, std::tuple<std::string, std::string, std::string, bool>> inbox_of(DesktopNode& n) {
  std::map<std::string, std::tuple<std::string, std::string, std::string, bool>> rows;
  for (const auto& r : n.call("inbox_list").json())
    rows[r["id"]] = {r["kind"], r["from"], r["preview"], r["read"]};
  return rows;
}

int64_t inbox_unread(DesktopNode& n) { return n.call("node_overview").json()["counts"]["inboxUnread"]; }

}  // namespace

// Every incoming request and received grant leaves one unread inbox row, whichever road stored
// it (the watcher, a fetch, a re-delivery after a restart); own sent requests and issued grants
// leave none; marking reads it; demo rows come and go beside it.
TEST(ExchangeLive, IncomingRequestsAndGrantsLeaveOneInboxRowEach) {
  tw::test::PeerProcess relay("real-relay.mjs", {"--auth"});
  DesktopNode cand, emp;
  const std::string cand_key = tw::pubkey_hex(make_identity(cand));
  const std::string emp_key = tw::pubkey_hex(make_identity(emp));
  use_relays(cand, {relay.url()});
  use_relays(emp, {relay.url()});
  auto ce = Events::attach(cand);
  ASSERT_TRUE(cand.call("unlock_session", {{"password", kPassword}}).ok);
  ASSERT_TRUE(emp.call("unlock_session", {{"password", kPassword}}).ok);
  ASSERT_TRUE(emp.call("watch_stop").ok);  // the employer reads its grants by fetching
  tw::app::wait_for_watchers(*emp.state);
  ce->wait("watch-status", [](const Json& s) { return all_relays(s, "online"); });

  auto req = emp.call("request_send", {{"password", ""},
                                       {"candidate", cand_key},
                                       {"scope", {"summary", "experience"}},
                                       {"purpose", "  Вакансия в штат "},
                                       {"ttlSeconds", nullptr}});
  ASSERT_TRUE(req.ok) << req.payload;
  ce->wait("app-event", [](const Json& a) { return a["kind"] == "request"; });
  const std::string request_id = cand.call("requests_list").json()[0]["id"];
  using Row = std::tuple<std::string, std::string, std::string, bool>;
  const std::map<std::string, Row> one_request{
      {"request:" + request_id, Row{"access_request", emp_key, "Разделы: summary, experience · Вакансия в штат", false}}};
  EXPECT_EQ(inbox_of(cand), one_request);
  EXPECT_EQ(inbox_unread(cand), 1);
  EXPECT_TRUE(inbox_of(emp).empty()) << "a sent request is no inbox item";

  // Delivered again by a fetch and by a restarted watcher: still one row.
  ASSERT_TRUE(cand.call("requests_fetch", {{"password", nullptr}}).ok);
  ASSERT_TRUE(cand.call("watch_stop").ok);
  tw::app::wait_for_watchers(*cand.state);
  const std::size_t mark = ce->size();
  ASSERT_TRUE(cand.call("watch_start").ok);
  ce->wait("watch-status", [](const Json& s) { return all_relays(s, "online"); }, mark);
  EXPECT_EQ(inbox_of(cand), one_request);

  EXPECT_EQ(cand.call("inbox_mark_read", {{"id", "request:" + request_id}}).payload, "null");
  EXPECT_EQ(inbox_unread(cand), 0);
  ASSERT_TRUE(cand.call("requests_fetch", {{"password", nullptr}}).ok);
  EXPECT_EQ(inbox_unread(cand), 0) << "a re-delivery never makes a read row unread";

  // The grant: none on the issuing side, one on the receiving side however often it is fetched.
  {
    auto db = cand.state->db.lock();
    auto keys = tw::keystore_open(cand.state->data_dir, kPassword);
    ASSERT_TRUE(keys);
    ASSERT_TRUE(tw::save_pack(**db, cand.state->data_dir, keys->secret(), {{"summary", "Иван"}}));
  }
  auto approved = cand.call("request_approve", {{"password", ""},
                                                {"requestId", request_id},
                                                {"scope", {"summary"}},
                                                {"files", nullptr}});
  ASSERT_TRUE(approved.ok) << approved.payload;
  EXPECT_EQ(inbox_of(cand).size(), 1u);
  auto grants = emp.call("grants_fetch", {{"password", nullptr}});
  ASSERT_TRUE(grants.ok) << grants.payload;
  const std::string grant_id = grants.json()[0]["id"];
  ASSERT_TRUE(emp.call("grants_fetch", {{"password", nullptr}}).ok);
  const std::map<std::string, Row> one_grant{
      {"grant:" + grant_id, Row{"grant", cand_key, "Разделы: summary", false}}};
  EXPECT_EQ(inbox_of(emp), one_grant);

  // Demo rows count beside it and leave it alone when cleared.
  ASSERT_TRUE(emp.call("demo_seed").ok);
  EXPECT_EQ(inbox_unread(emp), 2);
  ASSERT_TRUE(emp.call("demo_clear").ok);
  EXPECT_EQ(inbox_of(emp), one_grant);
}

// A running watcher takes up relays added, switched and removed on the relay list at once,
// without a restart: a request sent over a newly added relay arrives live.
TEST(ExchangeLive, WatcherFollowsTheRelayList) {
  tw::test::PeerProcess relays("real-relay.mjs", {"--count", "2", "--auth"});
  const std::string a = relays.info()["urls"][0], b = relays.info()["urls"][1];
  DesktopNode cand, emp;
  const std::string cand_key = tw::pubkey_hex(make_identity(cand));
  make_identity(emp);
  use_relays(cand, {a});
  use_relays(emp, {b});
  auto ce = Events::attach(cand);
  ASSERT_TRUE(cand.call("unlock_session", {{"password", kPassword}}).ok);
  ASSERT_TRUE(emp.call("unlock_session", {{"password", kPassword}}).ok);
  auto urls_are = [](const Json& s, std::vector<std::string> want) {
    std::vector<std::string> got;
    for (const auto& r : s["relays"]) got.push_back(r["url"]);
    return s["running"] == true && got == want;
  };
  ce->wait("watch-status", [&](const Json& s) { return urls_are(s, {a}) && all_relays(s, "online"); });
  const std::string started = cand.call("watch_status").json()["startedAt"];

  auto added = cand.call("relay_add", {{"url", b}, {"lane", "public"}});
  ASSERT_TRUE(added.ok) << added.payload;
  std::size_t mark = ce->size();
  ce->wait("watch-status", [&](const Json& s) { return urls_are(s, {a, b}) && all_relays(s, "online"); }, mark);
  ASSERT_TRUE(emp.call("request_send", {{"password", ""},
                                        {"candidate", cand_key},
                                        {"scope", {"experience"}},
                                        {"purpose", ""},
                                        {"ttlSeconds", nullptr}})
                  .ok);
  ce->wait("app-event", [](const Json& e) { return e["kind"] == "request"; });
  EXPECT_EQ(cand.call("watch_status").json()["startedAt"], started) << "the same run, not a restart";

  // Reading switched off for the first relay, then the second removed: the run goes on.
  int64_t id_a = 0, id_b = 0;
  for (const auto& r : added.json()) (r["url"] == a ? id_a : id_b) = r["id"];
  mark = ce->size();
  ASSERT_TRUE(cand.call("relay_toggle", {{"id", id_a}, {"field", "read"}}).ok);
  ce->wait("watch-status", [&](const Json& s) { return urls_are(s, {b}); }, mark);
  mark = ce->size();
  ASSERT_TRUE(cand.call("relay_remove", {{"id", id_b}}).ok);
  ce->wait("watch-status", [&](const Json& s) { return urls_are(s, {}); }, mark);
  mark = ce->size();
  ASSERT_TRUE(cand.call("relay_toggle", {{"id", id_a}, {"field", "read"}}).ok);
  ce->wait("watch-status", [&](const Json& s) { return urls_are(s, {a}) && all_relays(s, "online"); }, mark);
  EXPECT_EQ(cand.call("watch_status").json()["startedAt"], started);
}

// A command that waits on a relay holds the database only for its own steps, never across the
// relay's answer: the Relays screen's list answers while the relay holds the command's page
// (fetches) or the OK of its event (publishes).
struct RelayWaitCase {
  const char* command;
  const char* relay_path;  // how the test relay holds the command
  // The command's arguments, after what it needs (the relay serves without holding meanwhile).
  std::function<Json(DesktopNode&)> prepare;
};

// A pending request from some employer and a saved pack: what an approval needs.
Json pending_request_to_approve(DesktopNode& n) {
  twtest::arrange_pending_request(n, kPassword, "req-held");
  return Json{{"password", kPassword}, {"requestId", "req-held"}, {"scope", {"summary"}}, {"files", nullptr}};
}

TEST(RelayWaitLock, OtherCommandsAnswerWhileACommandWaitsOnARelay) {
  tw::test::PeerProcess relay("relay.mjs");
  const std::string peer = tw::pubkey_hex(tw::KeyPair::generate());
  auto password_only = [](DesktopNode&) { return Json{{"password", kPassword}}; };
  const std::vector<RelayWaitCase> cases = {
      {"chat_fetch", "/hold", password_only},
      {"requests_fetch", "/hold", password_only},
      {"grants_fetch", "/hold", password_only},
      {"chat_send", "/authpriv?hold=event",
       [&](DesktopNode&) { return Json{{"password", kPassword}, {"peer", peer}, {"text", "привет"}}; }},
      {"request_send", "/authpriv?hold=event",
       [&](DesktopNode&) {
         return Json{{"password", kPassword}, {"candidate", peer}, {"scope", {"summary"}}, {"purpose", ""}};
       }},
      {"request_approve", "/authpriv?hold=event", pending_request_to_approve},
      {"profile_publish", "/ok?hold=event", with_card({{"password", kPassword}})},
      {"profile_fetch", "/ok?hold=req", with_card(Json::object())},
      {"cards_merge", "/ok?hold=req", with_card({{"dryRun", true}})},
      {"card_fill_from_published", "/ok?hold=req",
       with_card({{"remote", true}}, "profile_publish", {{"password", kPassword}, {"merge", false}})},
      {"cards_pause", "/ok?hold=event", with_card({{"side", "worker"}, {"kind5", false}})},
      {"cards_delete", "/ok?hold=event", with_card({{"side", "worker"}, {"kind5", false}})},
      {"cards_resume", "/ok?hold=event",
       with_card({{"side", "worker"}}, "cards_pause", {{"side", "worker"}, {"kind5", false}})},
      {"profiles_sync", "/ok?hold=req", [](DesktopNode&) { return Json::object(); }},
      {"rating_set", "/ok?hold=event", [&](DesktopNode&) { return Json{{"subject", peer}, {"rating", 4}}; }},
      {"rating_reveal", "/ok?hold=event", due_rating_to_reveal},
  };
  relay.send_line("release");  // holding starts with each case's command
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    DesktopNode n;
    make_identity(n);
    // Unlocked before the relay is listed, the watcher stopped: only the command talks to it.
    ASSERT_TRUE(n.call("unlock_session", {{"password", kPassword}}).ok);
    ASSERT_TRUE(n.call("watch_stop").ok);
    tw::app::wait_for_watchers(*n.state);
    use_relays(n, {relay.url(c.relay_path)});
    {  // the stage time-outs well past the test's own steps
      auto db = n.state->db.lock();
      ASSERT_TRUE(tw::relay_timeouts_set(**db, 30000, 30000));
    }
    const Json args = c.prepare(n);
    relay.send_line("hold");
    // Lines a failed case left (a later publish held) come before the answer.
    std::string line;
    do line = relay.next_line();
    while (!line.empty() && line.find("holding") == std::string::npos);
    ASSERT_FALSE(line.empty()) << "the relay did not start holding";
    auto p = std::make_shared<std::promise<twtest::Outcome>>();
    auto finished = p->get_future();
    ASSERT_TRUE(n.dispatcher->invoke(tw::app::Call{c.command, args}, [p](bool ok, std::string payload) {
      p->set_value(twtest::Outcome{ok, std::move(payload)});
    }));
    ASSERT_NE(relay.next_line().find("held"), std::string::npos);
    auto listed = n.call("relays_list");
    ASSERT_TRUE(listed.ok) << listed.payload;
    EXPECT_EQ(listed.json().size(), 1u);
    EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout) << "the list waited for the command to end";
    relay.send_line("release");
    auto done = finished.get();
    EXPECT_TRUE(done.ok) << done.payload;
    if (done.ok && std::string(c.command) == "chat_fetch") {
      EXPECT_EQ(done.json()["warnings"], Json::array());
    }
  }
}

// An approval whose grant is on its way while the pack's keys are rotated: the grant was
// journalled before its wrap left, so the rotation withdraws it, and the approval keeps it
// withdrawn and says so, never "active" under keys the employer can no longer open. An approval
// after the rotation stands.
TEST(ApprovalMeetsRotation, GrantSealedUnderReplacedKeysIsRecordedWithdrawn) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  make_identity(n);
  ASSERT_TRUE(n.call("unlock_session", {{"password", kPassword}}).ok);
  ASSERT_TRUE(n.call("watch_stop").ok);
  tw::app::wait_for_watchers(*n.state);
  use_relays(n, {relay.url("/authpriv?hold=event")});
  {
    auto db = n.state->db.lock();
    ASSERT_TRUE(tw::relay_timeouts_set(**db, 30000, 30000));
  }
  const Json args = pending_request_to_approve(n);
  relay.send_line("release");
  relay.send_line("hold");
  std::string line;
  do line = relay.next_line();
  while (!line.empty() && line.find("holding") == std::string::npos);
  ASSERT_FALSE(line.empty()) << "the relay did not start holding";

  auto p = std::make_shared<std::promise<twtest::Outcome>>();
  auto finished = p->get_future();
  ASSERT_TRUE(n.dispatcher->invoke(tw::app::Call{"request_approve", args}, [p](bool ok, std::string payload) {
    p->set_value(twtest::Outcome{ok, std::move(payload)});
  }));
  // The grant wrap is at the relay: the grant is built and the pack's lock let go.
  ASSERT_NE(relay.next_line().find("held"), std::string::npos);
  auto rotated =
      n.call("pack_rotate", {{"password", kPassword}, {"scope", {"summary", "education"}}, {"files", false}});
  ASSERT_TRUE(rotated.ok) << rotated.payload;
  EXPECT_EQ(rotated.json()["revokedGrants"], 1);
  relay.send_line("release");
  auto done = finished.get();
  ASSERT_TRUE(done.ok) << done.payload;
  const std::string summary = done.json()["summary"];
  EXPECT_NE(summary.find("ключи пакета сменились"), std::string::npos) << summary;
  EXPECT_NE(summary.find("записан отозванным"), std::string::npos) << summary;
  auto issued_states = [&] {
    std::vector<std::string> out;
    for (const auto& g : n.call("grants_list").json()) out.push_back(g["state"]);
    return out;
  };
  EXPECT_EQ(issued_states(), std::vector<std::string>{"revoked"});

  // Built after the rotation, the next grant carries the new keys and stays active.
  auto again = n.call("request_approve", args);
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(again.json()["summary"].get<std::string>().find("предупреждение"), std::string::npos);
  auto states = issued_states();
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"active", "revoked"}));
}

// The requests and grants fetches answer the journal's list and tell the page what they left
// unread: a relay serving full gift-wrap pages without end is named with the paging bound, a
// fetch that read everything clears it with an empty list.
TEST(FetchWarnings, RequestsAndGrantsFetchesTellThePageWhatTheyLeftUnread) {
  tw::test::PeerProcess relay("relay.mjs");
  for (const std::string cmd : {"requests_fetch", "grants_fetch"}) {
    SCOPED_TRACE(cmd);
    DesktopNode n;
    make_identity(n);
    auto events = Events::attach(n);
    use_relays(n, {relay.url("/flood")});
    auto flooded = n.call(cmd, {{"password", kPassword}});
    ASSERT_TRUE(flooded.ok) << flooded.payload;
    EXPECT_TRUE(flooded.json().is_array());
    auto told = events->named("fetch-warnings");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["command"], cmd);
    ASSERT_EQ(told[0]["warnings"].size(), 1u);
    const std::string w = told[0]["warnings"][0];
    for (const std::string& part :
         std::vector<std::string>{relay.url("/flood"), "прочитан предел в 50 страниц по 200",
                                  "более ранние обёртки не прочитаны"})
      EXPECT_NE(w.find(part), std::string::npos) << part << " in " << w;

    use_relays(n, {relay.url()});
    ASSERT_TRUE(n.call(cmd, {{"password", kPassword}}).ok);
    told = events->named("fetch-warnings");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], (Json{{"command", cmd}, {"warnings", Json::array()}}));
  }
}

// A read that a relay did not answer names it (its password hidden) beside the relays asked, so
// the page never says a read worked when none answered: the journal fetches with withReport, the
// chat fetch and the own card read back. Without withReport the journal fetches answer the list.
TEST(ReadReports, FetchesNameTheRelaysThatDidNotAnswer) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  make_identity(n);
  use_relays(n, {relay.url(), "ws://op:Zq9secret@127.0.0.1:9"});
  auto missed_only_dead = [](const Json& o) {
    EXPECT_EQ(o["relays"], 2);
    ASSERT_EQ(o["unanswered"].size(), 1u) << o.dump();
    EXPECT_EQ(o["unanswered"][0]["url"], "ws://op:***@127.0.0.1:9");
    EXPECT_FALSE(o["unanswered"][0]["error"].get<std::string>().empty());
  };
  for (const std::string cmd : {"requests_fetch", "grants_fetch"}) {
    SCOPED_TRACE(cmd);
    auto bare = n.call(cmd, {{"password", kPassword}});
    ASSERT_TRUE(bare.ok) << bare.payload;
    EXPECT_TRUE(bare.json().is_array());
    auto got = n.call(cmd, {{"password", kPassword}, {"withReport", true}});
    ASSERT_TRUE(got.ok) << got.payload;
    EXPECT_TRUE(got.json()["items"].is_array());
    EXPECT_TRUE(got.json()["warnings"].is_array());
    missed_only_dead(got.json());
    EXPECT_EQ(got.payload.find("Zq9secret"), std::string::npos) << got.payload;
  }
  auto chat = n.call("chat_fetch", {{"password", kPassword}});
  ASSERT_TRUE(chat.ok) << chat.payload;
  missed_only_dead(chat.json());
  auto own = n.call("profile_fetch");
  ASSERT_TRUE(own.ok) << own.payload;
  EXPECT_EQ(own.json()["relaysOk"], 1);
  Json o = own.json();
  o["relays"] = o["relaysTotal"];
  missed_only_dead(o);
  for (const auto& r : {chat, own}) EXPECT_EQ(r.payload.find("Zq9secret"), std::string::npos) << r.payload;
}

// The open poll of a relay that never sends EOSE ends at the stages' deadline: it did not
// answer, and the relay is named with the poll and the time-out, not warned about.
TEST(FetchWarnings, OpenPollCutByItsDeadlineIsNoAnswer) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  make_identity(n);
  use_relays(n, {relay.url("/noeose")});
  put_meta(n, "relay_timeout_fast_ms", "500");
  put_meta(n, "relay_timeout_slow_ms", "500");
  tw::LockedDb access(n.state->db);
  for (bool grants : {false, true}) {
    auto got = grants ? tw::fetch_grants(access, n.state->data_dir, std::nullopt)
                      : tw::fetch_access_requests(access, n.state->data_dir, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->warnings.empty()) << got->warnings[0];
    ASSERT_EQ(got->unanswered.size(), 1u) << grants;
    EXPECT_EQ(got->unanswered[0].url, relay.url("/noeose"));
    EXPECT_EQ(got->unanswered[0].error, std::string(grants ? "открытые гранты" : "открытые заявки") +
                                            ": таймаут чтения 1500 мс: релей не прислал EOSE");
  }
}

// Ids are a peer's choice: a grant, a request and a chat message whose ids are not in the shapes
// nodes make (shell code, a selector breaker, markup, a path) are refused by the live watch and
// by every fetch, each named by its sender and event, and nothing of them is stored; a
// well-formed grant sent beside them is taken.
TEST(ReceivedIds, HostileIdsAreRefusedAtReceiptAndNamed) {
  tw::test::PeerProcess relay("real-relay.mjs", {"--auth"});
  DesktopNode cand, emp;
  const tw::KeyPair cand_keys = make_identity(cand);
  const std::string cand_npub = tw::npub_or_empty(tw::pubkey_hex(cand_keys));
  const std::string emp_key = tw::pubkey_hex(make_identity(emp));
  use_relays(cand, {relay.url()});
  use_relays(emp, {relay.url()});
  auto ee = Events::attach(emp);
  ASSERT_TRUE(emp.call("unlock_session", {{"password", kPassword}}).ok);
  ee->wait("watch-status", [](const Json& s) { return all_relays(s, "online"); });

  auto send = [&](uint64_t kind, const std::string& content) {
    auto db = cand.state->db.lock();
    tw::PrivateWrapRequest req;
    req.sender = &cand_keys;
    req.recipient = emp_key;
    req.content = content;
    req.kind = kind;
    auto sent = tw::publish_private_wrap(**db, cand_keys, req);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(sent->relays.at(0).publishOk) << sent->relays[0].publishMessage;
  };
  tw::GrantPayload good;
  {
    auto db = cand.state->db.lock();
    ASSERT_TRUE(tw::save_pack(**db, cand.state->data_dir, cand_keys.secret(), {{"summary", "Иван"}}));
    auto manifest = tw::pack_manifest_from_file(cand.state->data_dir);
    ASSERT_TRUE(manifest);
    auto built = tw::build_grant(cand.state->data_dir, cand_keys, emp_key, manifest->id, {"summary"}, 86400, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    good = built->payload;
  }
  struct Spoiled {
    const char* name;
    std::function<void(tw::GrantPayload&)> spoil;
    const char* reason;
  };
  const Spoiled spoiled[] = {
      {"shell code", [](tw::GrantPayload& g) { g.id = "g1$(touch pwned)"; }, "id гранта не того вида"},
      {"selector breaker", [](tw::GrantPayload& g) { g.id = "aa11bb22cc33dd4\"]"; }, "id гранта не того вида"},
      {"pack id", [](tw::GrantPayload& g) { g.packId = "'; rm -rf ~ #"; }, "id пакета не того вида"},
      {"file id", [](tw::GrantPayload& g) { g.files = tw::GrantFiles{{"../../.bashrc"}, {}, "", "", "", ""}; },
       "id файла не того вида"},
  };
  for (const auto& c : spoiled) {
    tw::GrantPayload g = good;
    c.spoil(g);
    send(30080, tw::serialize_grant_payload(g));
  }
  tw::RequestPayload request;
  request.id = "r1 `reboot`";
  request.employer = tw::pubkey_hex(cand_keys);
  send(30079, tw::serialize_request_payload(request));
  tw::MessagePayload message;
  message.id = "<img src=x onerror=alert(1)>";
  message.sender = tw::pubkey_hex(cand_keys);
  message.recipient = emp_key;
  message.text = "привет";
  send(14, tw::serialize_message_payload(message));
  send(30080, tw::serialize_grant_payload(good));

  // Whether `lines` names each refusal once, by its sender and one of the reasons, in any order
  // (relays hand wraps back by their randomized times).
  auto names_all = [&](const Json& lines, std::vector<std::string> reasons) {
    if (lines.size() != reasons.size()) return false;
    for (const auto& line : lines) {
      const std::string l = line;
      if (!l.starts_with("отклонено — ") || l.find(cand_npub) == std::string::npos) return false;
      auto r = std::find_if(reasons.begin(), reasons.end(), [&](const std::string& x) { return l.find(x) != std::string::npos; });
      if (r == reasons.end()) return false;
      reasons.erase(r);
    }
    return true;
  };
  std::vector<std::string> grant_reasons;
  for (const auto& c : spoiled) grant_reasons.push_back(c.reason);

  // Live: each refusal named as it comes, the good grant announced and stored alone.
  ee->wait("app-event", [](const Json& a) { return a["kind"] == "grant"; });
  Json watched = Json::array();
  for (const auto& w : ee->named("fetch-warnings"))
    if (w["command"] == "watch") watched.push_back(w["warnings"].at(0));
  std::vector<std::string> live_reasons = grant_reasons;
  live_reasons.push_back("id заявки не того вида");
  live_reasons.push_back("id сообщения не того вида");
  EXPECT_TRUE(names_all(watched, live_reasons)) << watched.dump();
  auto stored = emp.call("grants_list").json();
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["id"], good.id);
  EXPECT_EQ(emp.call("requests_list").json(), Json::array());
  EXPECT_EQ(emp.call("chat_conversations").json(), Json::array());

  // The fetches refuse the same and say so.
  ASSERT_TRUE(emp.call("watch_stop").ok);
  tw::app::wait_for_watchers(*emp.state);
  for (const std::string cmd : {"grants_fetch", "requests_fetch"}) {
    SCOPED_TRACE(cmd);
    const std::size_t mark = ee->size();
    auto fetched = emp.call(cmd, {{"password", nullptr}});
    ASSERT_TRUE(fetched.ok) << fetched.payload;
    auto told = ee->wait("fetch-warnings", [&](const Json& w) { return w["command"] == cmd; }, mark);
    EXPECT_TRUE(names_all(told["warnings"], cmd == "grants_fetch" ? grant_reasons
                                                                 : std::vector<std::string>{"id заявки не того вида"}))
        << told.dump();
  }
  EXPECT_EQ(emp.call("grants_list").json().size(), 1u);
  EXPECT_EQ(emp.call("requests_list").json(), Json::array());
  auto chat = emp.call("chat_fetch", {{"password", ""}});
  ASSERT_TRUE(chat.ok) << chat.payload;
  EXPECT_EQ(chat.json()["new"], 0);
  EXPECT_TRUE(names_all(chat.json()["warnings"], {"id сообщения не того вида"})) << chat.payload;

  // A new run meets the stored wraps before AUTH and again after it (each round ends with an
  // EOSE per subscription, four in all; the relay is online from the second on): each refusal is
  // named once.
  const std::size_t mark = ee->size();
  ASSERT_TRUE(emp.call("watch_start").ok);
  {
    std::unique_lock lk(ee->m);
    ASSERT_TRUE(ee->cv.wait_for(lk, 30s, [&] {
      return std::count_if(ee->seen.begin() + static_cast<std::ptrdiff_t>(mark), ee->seen.end(), [](const auto& e) {
               return e.first == "watch-status" && all_relays(e.second, "online");
             }) >= 3;
    }));
  }
  ASSERT_TRUE(emp.call("watch_stop").ok);
  tw::app::wait_for_watchers(*emp.state);
  Json again = Json::array();
  const auto since = ee->all();
  for (std::size_t i = mark; i < since.size(); ++i)
    if (since[i].first == "fetch-warnings" && since[i].second["command"] == "watch")
      again.push_back(since[i].second["warnings"].at(0));
  EXPECT_TRUE(names_all(again, live_reasons)) << again.dump();
}

// A relay that answers the open poll but closes the gift-wrap subscription did not answer the
// fetch: it is named with the gift-wrap reason, and the open requests it gave are kept.
TEST(ReadReports, AClosedGiftWrapPollLeavesTheRelayUnansweredAndKeepsTheOpenItems) {
  tw::test::PeerProcess relay("relay.mjs");
  DesktopNode n;
  const tw::KeyPair own = make_identity(n);
  const tw::KeyPair employer = tw::KeyPair::generate();
  tw::RequestPayload p;
  p.id = "0123456789abcdef";
  p.employer = tw::pubkey_hex(employer);
  p.scope = {"summary"};
  p.createdAt = tw::unix_now();
  p.expiresAt = tw::unix_now() + 3600;
  const tw::Event open = tw::sign_event(employer, 30079, {{"p", tw::pubkey_hex(own)}}, tw::serialize_request_payload(p),
                                        static_cast<uint64_t>(tw::unix_now()));
  auto sent = tw::publish_to_relays({tw::RelayRow{relay.url("/ok"), true, true}}, open);
  ASSERT_TRUE(sent && (*sent)[0].publishOk) << (sent ? (*sent)[0].publishMessage : sent.error());
  use_relays(n, {relay.url("/closedwrap")});
  auto got = n.call("requests_fetch", {{"password", kPassword}, {"withReport", true}});
  ASSERT_TRUE(got.ok) << got.payload;
  const Json o = got.json();
  ASSERT_EQ(o["items"].size(), 1u) << o.dump();
  EXPECT_EQ(o["items"][0]["id"], p.id);
  ASSERT_EQ(o["unanswered"].size(), 1u) << o.dump();
  EXPECT_EQ(o["unanswered"][0]["url"], relay.url("/closedwrap"));
  EXPECT_EQ(o["unanswered"][0]["error"].get<std::string>().rfind("gift wrap: ", 0), 0u) << o.dump();
  EXPECT_NE(o["unanswered"][0]["error"].get<std::string>().find("blocked: нет доступа"), std::string::npos) << o.dump();
}
