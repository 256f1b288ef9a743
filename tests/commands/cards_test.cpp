/*
 * Runs the card commands of a DesktopNode by name and compares their answers: saving the worker
 * and company cards, publishing, merging, pausing, resuming and deleting them on relays, and
 * moving them between nodes as encrypted files. Steps inside a test share the node's database and
 * relay, so each one relies on what the earlier ones stored. The publishing tests create a
 * keystore, cut the relay list down to loopback and only then unlock the session. Direct SQL and
 * meta access set up or inspect states that the commands would not produce or show by themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../support/loopback_socket.hpp"
#include "../support/peer_process.hpp"
#include "db/meta.hpp"
#include "node_fixture.hpp"
#include "util/time.hpp"

using tw::Json;
using twtest::DesktopNode;

namespace {

// The outer spaces of the headline let the save test see that they are kept. Optional members such
// as relocation and extras are left out and take their defaults.
const tw::Json kWorker = {{"headline", "  Backend developer  "},
                          {"about", "Go и SQL"},
                          {"roles", "dev"},
                          {"skills", "go, sql"},
                          {"location", "Kazan"},
                          {"remote", true},
                          {"salary", "300k"},
                          {"experienceYears", 7}};
// The INN satisfies its check digit and the size is one of the accepted ranges, so company_save
// takes this card as it stands.
const tw::Json kCompany = {{"name", "Acme"}, {"inn", "7707083893"}, {"size", "51-200"}, {"cities", "Moscow"}};

// The database lock ends when the helper returns, so the next command can take it. A failed
// assertion leaves this helper but not the test that called it.
void exec(DesktopNode& n, const char* sql) {
  auto db = n.state->db.lock();
  ASSERT_TRUE(tw::db_exec(**db, sql)) << sql;
}

// An absent key gives nullopt, which the tests use to show that nothing was recorded.
std::optional<std::string> meta(DesktopNode& n, const char* key) {
  auto db = n.state->db.lock();
  return tw::meta_get(**db, key);
}

// A keystore of the given key and password, with cheap key derivation.
void keystore(DesktopNode& n, const tw::KeyPair& keys, const std::string& password) {
  // Memory 64 and a single pass keep each keystore creation and unlock quick; the tests do not
  // depend on the strength of the derivation.
  tw::KdfParams k;
  k.m = 64;
  k.t = 1;
  auto c = tw::keystore_create(n.state->data_dir, keys.secret(), password, "тест", k);
  ASSERT_TRUE(c.ok()) << c.error();
}

// Only the given relays, so nothing reaches beyond loopback.
void relays(DesktopNode& n, const std::vector<std::string>& urls) {
  // The relays already in the table go first. An empty list leaves the node with none, as the
  // tests without a write relay and of bundles need.
  exec(n, "DELETE FROM relays");
  for (const auto& u : urls) ASSERT_TRUE(n.call("relay_add", {{"url", u}}).ok) << u;
}

// Returns the raw outcome, not parsed JSON, because many checks compare the payload's text or its
// member order. A failure is recorded and the test goes on.
twtest::Outcome ok(DesktopNode& n, const std::string& cmd, Json args = Json::object()) {
  auto r = n.call(cmd, std::move(args));
  EXPECT_TRUE(r.ok) << cmd << ": " << r.payload;
  return r;
}

// The member names of a compact record in the order written.
std::vector<std::string> written_order(const std::string& payload) {
  // OJson keeps members in the order read, whereas Json sorts them by name and would hide a change
  // of order.
  auto o = tw::OJson::parse(payload);
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

// Covers the three states of the worker card: no row reads as null, a row with only did and
// updated_at reads as a card of defaults, and a save fills the card while did stays.
TEST(CardCommands, WorkerCardReadAndSave) {
  DesktopNode n;
  EXPECT_EQ(ok(n, "profile_get").payload, "null");

  // The row identity creation leaves: only did and updated_at.
  exec(n, "INSERT INTO profile(id, did, updated_at) VALUES (1, 'did:key:z6Mk', '2026-01-01T00:00:00+00:00')");
  auto fresh = ok(n, "profile_get");
  // The whole list is compared, so an added, dropped or moved member fails the test.
  EXPECT_EQ(written_order(fresh.payload),
            (std::vector<std::string>{"did", "headline", "about", "roles", "skills", "location", "remote", "salary",
                                      "experienceYears", "education", "employment", "schedule", "relocation",
                                      "languages", "extras", "updatedAt"}));
  Json v = fresh.json();
  EXPECT_EQ(v["did"], "did:key:z6Mk");
  EXPECT_EQ(v["headline"], "");
  // The inserted row names neither remote nor relocation, so these are the defaults: remote starts
  // true and relocation false.
  EXPECT_EQ(v["remote"], true);
  EXPECT_EQ(v["experienceYears"], 0);
  EXPECT_EQ(v["relocation"], false);
  EXPECT_EQ(v["updatedAt"], "2026-01-01T00:00:00+00:00");

  Json input = kWorker;
  // Negative years are accepted and stored as 0. The unknown member set next is ignored, not
  // refused.
  input["experienceYears"] = -3;
  input["unknownMember"] = 1;
  auto saved = ok(n, "profile_save", {{"input", input}});
  v = saved.json();
  EXPECT_EQ(v["headline"], "  Backend developer  ");  // stored untrimmed
  EXPECT_EQ(v["experienceYears"], 0);
  EXPECT_EQ(v["relocation"], false);
  EXPECT_EQ(v["did"], "did:key:z6Mk");  // kept
  EXPECT_NE(v["updatedAt"], "2026-01-01T00:00:00+00:00");
  // The save's answer and a later read are the same text, so a caller may use the answer without
  // asking again.
  EXPECT_EQ(ok(n, "profile_get").payload, saved.payload);

  // Pairs arguments with the tail of the expected message. The first three cases change one member
  // of a valid card, so the message can only concern that member.
  struct Bad {
    Json args;
    const char* cause;
  };
  Json fraction = kWorker;
  fraction["experienceYears"] = 2.5;
  Json no_remote = kWorker;
  no_remote.erase("remote");
  // Leaving extras out is fine, as kWorker does, but an explicit null is refused: absent and null
  // are not the same here.
  Json null_extras = kWorker;
  null_extras["extras"] = nullptr;
  const Bad bad[] = {
      {{{"input", fraction}}, "invalid type: floating point `2.5`, expected i64"},
      {{{"input", no_remote}}, "missing field `remote`"},
      {{{"input", null_extras}}, "invalid type: null, expected a string"},
      {{{"input", Json::array()}}, "invalid type: sequence, expected struct"},
      {Json::object(), "command profile_save missing required key input"},
  };
  for (const auto& b : bad) {
    auto r = n.call("profile_save", b.args);
    EXPECT_FALSE(r.ok);
    // The prefix is the same for all five, even when input is missing altogether; only the cause
    // after it differs.
    EXPECT_EQ(r.payload, std::string("invalid args `input` for command `profile_save`: ") + b.cause) << b.args.dump();
  }
  // After the five refusals the stored card is still the one saved above.
  EXPECT_EQ(ok(n, "profile_get").payload, saved.payload);
}

// Unlike the worker card, an unsaved company card reads as a full record of blanks with updatedAt
// null, not as null.
TEST(CardCommands, CompanyCardChecksAndTrims) {
  DesktopNode n;
  EXPECT_EQ(ok(n, "company_get").payload,
            R"({"name":"","legalName":"","industry":"","about":"","website":"","domain":"","inn":"","size":"",)"
            R"("cities":"","workFormat":"","directions":"","benefits":"","salaryRange":"","remote":false,"updatedAt":null})");

  // The name alone is enough: the rest takes defaults. The name is trimmed, while the worker's
  // headline is not.
  auto only_name = ok(n, "company_save", {{"input", {{"name", " Acme "}}}}).json();
  EXPECT_EQ(only_name["name"], "Acme");
  EXPECT_EQ(only_name["remote"], false);
  EXPECT_TRUE(only_name["updatedAt"].is_string());

  // A std::string that the table below points into through c_str(), so it must outlive the loop.
  const std::string size_error = "размер компании: 1-10 | 11-50 | 51-200 | 201-1000 | 1000+";
  const char* inn_error = "ИНН неверный: нужно 10 или 12 цифр с корректной контрольной суммой";
  // A null error marks a row that must be saved. Refused rows leave the stored values null, and
  // the loop does not read them.
  struct Case {
    const char* inn;
    const char* size;
    const char* error;  // nullptr: saved
    const char* stored_inn;
    const char* stored_size;
  } cases[] = {
      {" 7707083893 ", " 51-200 ", nullptr, "7707083893", "51-200"},
      {"7707083894", "", inn_error, nullptr, nullptr},
      {"77070838931", "", inn_error, nullptr, nullptr},
      {"500100732259", "1000+", nullptr, "500100732259", "1000+"},
      {"", "", nullptr, "", ""},
      {"", "10-50", size_error.c_str(), nullptr, nullptr},
      {"7707083894", "10-50", inn_error, nullptr, nullptr},  // the INN is checked first
  };
  // For 7707083893 the first nine digits times the weights 2, 4, 10, 3, 5, 9, 4, 6, 8 sum to 267,
  // and 267 mod 11 is 3, the last digit; ending in 4 it fails. Eleven digits is no valid length,
  // twelve digits have two check digits, and an empty INN or size is allowed.
  for (const auto& c : cases) {
    // Read again for each row, because an accepted row changes the stored card that a later
    // refusal must leave alone.
    const std::string before = ok(n, "company_get").payload;
    auto r = n.call("company_save", {{"input", {{"name", "Acme"}, {"inn", c.inn}, {"size", c.size}, {"remote", true}}}});
    if (c.error) {
      EXPECT_FALSE(r.ok) << c.inn;
      EXPECT_EQ(r.payload, c.error) << c.inn;
      EXPECT_EQ(ok(n, "company_get").payload, before);  // nothing written
    } else {
      ASSERT_TRUE(r.ok) << c.inn << ": " << r.payload;
      EXPECT_EQ(r.json()["inn"], c.stored_inn);
      EXPECT_EQ(r.json()["size"], c.stored_size);
      EXPECT_EQ(r.json()["remote"], true);
    }
  }
  // A missing name is caught while the arguments are read, so the answer is an argument error,
  // although the INN is valid.
  EXPECT_EQ(n.call("company_save", {{"input", {{"inn", "7707083893"}}}}).payload,
            "invalid args `input` for command `company_save`: missing field `name`");
}

// Follows one card through its life on a relay: refused while locked, published, published again
// after a change, fetched, used for filling and merged as a dry run. A silent second relay shows
// how each step reports one that does not answer.
TEST(CardCommands, PublishFetchFillAndMergeThroughARealRelay) {
  tw::test::PeerProcess relay("real-relay.mjs");
  DesktopNode n;
  const tw::KeyPair keys = tw::KeyPair::generate();
  keystore(n, keys, "пароль-1");
  // A second, unreachable relay: read only, so publishing goes to the real one alone.
  tw::test::LoopbackSocket dead(false);
  relays(n, {relay.url(), "ws://127.0.0.1:" + std::to_string(dead.port)});
  const Json listed = ok(n, "relays_list").json();
  // Turns writing off and leaves reading on. The silent relay therefore counts in the reading
  // steps, one of two answering, but is absent from the list of relays published to.
  ok(n, "relay_toggle", {{"id", listed[1]["id"]}, {"field", "write"}});
  ok(n, "profile_save", {{"input", kWorker}});

  // Locked: the guard refuses before anything is signed.
  auto locked = n.call("profile_publish", {{"password", ""}});
  EXPECT_EQ(locked.payload, "приложение заблокировано: введите пароль keystore на экране разблокировки");
  // No last event id means that the refused call recorded no publication.
  EXPECT_FALSE(meta(n, "last_event_id"));
  // The session is still locked here, yet the answer is about the missing password: arguments are
  // checked before the lock.
  EXPECT_EQ(n.call("profile_publish", {{"powBits", 0}}).payload,
            "invalid args `password` for command `profile_publish`: command profile_publish missing required key "
            "password");

  // From here an empty password is enough, since the open session supplies the key.
  ok(n, "unlock_session", {{"password", "пароль-1"}});
  // A null merge counts as not given, and merging is on by default: the answer carries a merge
  // object instead of null.
  auto first = ok(n, "profile_publish", {{"password", ""}, {"powBits", 4}, {"merge", nullptr}});
  EXPECT_EQ(written_order(first.payload),
            (std::vector<std::string>{"event", "relays", "publishedCount", "readBackCount", "summary", "pow", "merge",
                                      "warnings", "aheadWarnings"}));
  Json p = first.json();
  EXPECT_EQ(written_order(tw::OJson::parse(first.payload)["event"].dump()),
            (std::vector<std::string>{"id", "pubkey", "created_at", "kind", "tags", "content", "sig"}));
  EXPECT_EQ(p["publishedCount"], 1);
  EXPECT_EQ(p["readBackCount"], 1);
  EXPECT_EQ(p["relays"].size(), 1u);
  // The card is read back from the relay after publishing, and the id found there must be that of
  // the event just sent.
  EXPECT_EQ(p["relays"][0]["readBackId"], p["event"]["id"]);
  EXPECT_EQ(p["event"]["pubkey"], tw::pubkey_hex(keys));
  EXPECT_EQ(p["pow"]["bits"], 4);
  // Nothing had been published before, so the merge ran but found no remote card to take from.
  EXPECT_EQ(p["merge"]["applied"], false);
  // The relay that did not answer is named beside it.
  const std::string dead_url = "ws://127.0.0.1:" + std::to_string(dead.port);
  // Only the beginning is compared: after the relay's address comes the connection error, whose
  // wording depends on the system.
  EXPECT_EQ(p["merge"]["summary"].get<std::string>().rfind(
                "опубликованная карточка не найдена в релеях — сливать не с чем; не ответили релеи (1 из 2): " +
                    dead_url + ": ",
                0),
            0u)
      << p["merge"]["summary"];
  EXPECT_EQ(written_order(tw::OJson::parse(first.payload)["merge"].dump()),
            (std::vector<std::string>{"applied", "baseKnown", "remoteEventId", "remoteCreatedAt", "takenFromRemote",
                                      "conflicts", "summary"}));

  // Without merge and the cache: a new event, merge null, dated after the first (no waiting).
  exec(n, "UPDATE profile SET salary = '350k'");
  // The salary was changed directly in the table, so the content differs from the first card. With
  // useCache false the proof of work is computed anew, and with merge false the merge member is
  // null.
  auto second = ok(n, "profile_publish", {{"password", ""}, {"useCache", false}, {"merge", false}});
  Json s = second.json();
  EXPECT_TRUE(s["merge"].is_null());
  EXPECT_EQ(s["pow"]["cached"], false);
  EXPECT_NE(s["event"]["id"], p["event"]["id"]);
  // A relay keeps the replaceable event with the later date, and on equal dates the one with the
  // lower id. Two publishes within one second therefore need different dates, or the older card
  // could stay.
  EXPECT_GT(s["event"]["created_at"], p["event"]["created_at"]);

  auto fetched = ok(n, "profile_fetch");
  EXPECT_EQ(written_order(fetched.payload),
            (std::vector<std::string>{"pubkey", "npub", "relaysOk", "relaysTotal", "events", "summary", "unanswered",
                                      "warnings"}));
  Json f = fetched.json();
  // The relay that did not answer is named.
  ASSERT_EQ(f["unanswered"].size(), 1u);
  EXPECT_EQ(f["unanswered"][0]["url"], "ws://127.0.0.1:" + std::to_string(dead.port));
  EXPECT_EQ(f["warnings"], Json::array());  // both relays answered whole (or not at all)
  EXPECT_EQ(f["relaysOk"], 1);
  EXPECT_EQ(f["relaysTotal"], 2);
  ASSERT_GE(f["events"].size(), 1u);
  EXPECT_EQ(f["events"][0]["id"], s["event"]["id"]);  // the relay keeps the newest replaceable card
  // matchesLast ties the fetched event to the one this node published last, here the second.
  EXPECT_EQ(f["events"][0]["matchesLast"], true);
  EXPECT_EQ(f["events"][0]["verified"], true);

  // From the relays although a local copy exists; the filled worker card stays.
  auto filled = ok(n, "card_fill_from_published", {{"remote", true}});
  Json fill = filled.json();
  EXPECT_EQ(fill["source"], "relay");
  EXPECT_EQ(fill["eventId"], s["event"]["id"]);
  EXPECT_EQ(fill["workerSkipped"], true);
  EXPECT_EQ(fill["workerFilled"], false);
  // createdAt is text in this answer while the event holds seconds, so it is parsed before the
  // comparison.
  auto fetched_at = tw::parse_rfc3339(fill["createdAt"].get<std::string>());
  ASSERT_TRUE(fetched_at);
  EXPECT_GE(*fetched_at, p["event"]["created_at"].get<int64_t>());  // the second card may be dated ahead
  // Without remote the card comes from the local copy, and no relay is needed.
  EXPECT_EQ(ok(n, "card_fill_from_published").json()["source"], "local");

  // Kept to prove below that the direct edit changed what profile_get returns; otherwise an
  // unchanged card after the dry run would show nothing.
  const std::string card = ok(n, "profile_get").payload;
  exec(n, "UPDATE profile SET location = 'Perm'");
  const std::string edited = ok(n, "profile_get").payload;
  // The location now differs from the published card. The dry run finds the remote event and the
  // common base but writes nothing, so the edited card must read the same afterwards.
  auto dry = ok(n, "cards_merge", {{"dryRun", true}, {"preferRemote", nullptr}});
  EXPECT_EQ(dry.json()["applied"], false);
  EXPECT_EQ(dry.json()["baseKnown"], true);
  EXPECT_EQ(dry.json()["remoteEventId"], s["event"]["id"]);
  EXPECT_EQ(ok(n, "profile_get").payload, edited);
  EXPECT_NE(edited, card);

  // No relay answers: merge and fill say so instead of "not found".
  relays(n, {dead_url});
  // Stops after the address and colon, because the reason that follows depends on the system.
  const std::string unread =
      "опубликованная карточка не прочитана: ни один релей с включённым чтением не ответил (" + dead_url + ": ";
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
           {"cards_merge", {{"dryRun", true}, {"preferRemote", nullptr}}}, {"card_fill_from_published", {{"remote", true}}}}) {
    // When no relay answers, nobody can tell whether a card exists, so both commands must fail
    // instead of reporting an empty result.
    auto r = n.call(cmd, args);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_NE(r.payload.find(unread), std::string::npos) << cmd << ": " << r.payload;
  }
}

// Pauses both sides, pauses one again, resumes, then deletes the company card. The relay and the
// recorded pause carry over from step to step, so the order matters.
TEST(CardCommands, PauseResumeAndDeleteThroughARealRelay) {
  tw::test::PeerProcess relay("real-relay.mjs");
  DesktopNode n;
  keystore(n, tw::KeyPair::generate(), "пароль-2");
  relays(n, {relay.url()});
  ok(n, "profile_save", {{"input", kWorker}});
  ok(n, "company_save", {{"input", kCompany}});
  ok(n, "unlock_session", {{"password", "пароль-2"}});
  ok(n, "profile_publish", {{"password", ""}, {"merge", false}});

  // An unknown side is refused with the list of accepted names.
  EXPECT_EQ(n.call("cards_pause", {{"side", "никакая"}}).payload, "сторона карточки: worker | company | both");

  // The side is trimmed and its Russian name is accepted as both. With kind5 false no deletion
  // event is made, so its id is null and the summary speaks of the replacement alone.
  auto paused = ok(n, "cards_pause", {{"side", " обе "}, {"kind5", false}, {"reason", ""}});
  EXPECT_EQ(written_order(paused.payload),
            (std::vector<std::string>{"side", "pausedSides", "replacementEventId", "replacementPublished",
                                      "replacementError", "kind5EventId", "kind5Published", "kind5Error", "summary",
                                      "warnings", "error"}));
  Json pz = paused.json();
  EXPECT_EQ(pz["side"], "both");
  // The company side is called employer in this list, although the commands take it as company.
  EXPECT_EQ(pz["pausedSides"], Json({"worker", "employer"}));
  EXPECT_TRUE(pz["kind5EventId"].is_null());
  EXPECT_EQ(pz["summary"],
            "заменяющее kind 0 принято релеев: 1; карточка сохранена локально — «Вернуть в поиск» восстановит "
            "публикацию");
  // Pausing a side that is already paused succeeds and does not drop the other one: both stay
  // listed.
  auto again = ok(n, "cards_pause", {{"side", "worker"}}).json();  // kind5 defaults to on
  EXPECT_EQ(again["pausedSides"], Json({"worker", "employer"}));
  EXPECT_TRUE(again["kind5EventId"].is_string());
  // NIP-09 is the deletion request, kind 5, which this second pause sends besides the replacement.
  EXPECT_NE(again["summary"].get<std::string>().find("NIP-09 принято релеев: 1"), std::string::npos);
  Json list = ok(n, "cards_paused").json();
  EXPECT_EQ(list["sides"], Json({"worker", "employer"}));
  EXPECT_TRUE(list["pausedAt"].is_string());
  EXPECT_TRUE(ok(n, "profile_get").json()["headline"].is_string());  // kept locally

  // Naming one side still brings back both paused sides, since resumedSides lists the two and
  // stillPaused is empty.
  auto resumed = ok(n, "cards_resume", {{"side", "worker"}}).json();
  EXPECT_EQ(resumed["side"], "worker");
  EXPECT_EQ(resumed["resumedSides"], Json({"worker", "employer"}));
  EXPECT_EQ(resumed["stillPaused"], Json::array());
  EXPECT_EQ(resumed["published"], 1);
  EXPECT_TRUE(resumed["error"].is_null());
  EXPECT_EQ(resumed["summary"], "карточка опубликована снова, принято релеев: 1");
  // The date is cleared together with the sides, so no pause is left half recorded.
  EXPECT_EQ(ok(n, "cards_paused").payload, R"({"sides":[],"pausedAt":null})");
  // With no pause recorded a resume is an error, not a silent repeat of the publication.
  EXPECT_EQ(n.call("cards_resume", {{"side", "both"}}).payload, "паузы нет: карточка и так публикуется");

  // Only the company side goes: its local card becomes blank, the worker card stays, and the relay
  // takes one replacement event.
  auto deleted = ok(n, "cards_delete", {{"side", "company"}, {"kind5", nullptr}, {"reason", "  закрыто  "}});
  Json d = deleted.json();
  EXPECT_EQ(written_order(deleted.payload).back(), "warnings");
  EXPECT_EQ(d["companyDeleted"], true);
  EXPECT_EQ(d["workerDeleted"], false);
  EXPECT_EQ(d["indexDeleted"], false);
  EXPECT_EQ(d["replacementPublished"], 1);
  EXPECT_FALSE(d["kind5Targets"].empty());
  EXPECT_EQ(ok(n, "company_get").json()["name"], "");
  EXPECT_EQ(ok(n, "profile_get").json()["location"], "Kazan");

  ok(n, "lock_session");
  EXPECT_EQ(n.call("cards_delete", {{"side", "both"}}).payload,
            "приложение заблокировано: введите пароль keystore на экране разблокировки");
  // The refusal comes before any local deletion, so the worker card can still be read.
  EXPECT_TRUE(ok(n, "profile_get").json().is_object());
}

// Without a write relay nothing is withdrawn: the pause is not recorded; a pause recorded before
// stays when the resume cannot publish.
TEST(CardCommands, PauseWithoutWriteRelayIsNotRecorded) {
  // Both commands answer ok and put the failure into the record, so a caller has to look at error
  // and not only at the outcome.
  DesktopNode n;
  keystore(n, tw::KeyPair::generate(), "пароль-3");
  // The empty list leaves no relay to write to, so publishing fails without any network traffic.
  relays(n, {});
  ok(n, "profile_save", {{"input", kWorker}});
  ok(n, "unlock_session", {{"password", "пароль-3"}});
  const char* no_relay = "нет релеев с включённой записью — добавьте релей на вкладке «Релеи»";

  Json p = ok(n, "cards_pause", {{"side", "worker"}}).json();
  EXPECT_EQ(p["summary"].get<std::string>().rfind("заменяющее событие не принял ни один релей", 0), 0u);
  EXPECT_EQ(p["replacementError"], no_relay);
  EXPECT_TRUE(p["replacementEventId"].is_null());
  // The local record changes only once a relay has taken the replacement. Otherwise the node would
  // show a pause while the card was still being served.
  EXPECT_EQ(p["pausedSides"], Json::array());
  EXPECT_EQ(p["error"], std::string("пауза не записана: заменяющее событие не опубликовано (") + no_relay + ")");
  EXPECT_FALSE(meta(n, "cards_paused_sides"));

  // Written by hand, because cards_pause cannot record a pause on this node.
  twtest::put_meta(n, "cards_paused_sides", "worker");
  twtest::put_meta(n, "cards_paused_at", "2026-01-01T00:00:00Z");
  const auto paused_at = meta(n, "cards_paused_at");
  ASSERT_TRUE(paused_at);

  // The worker side is paused and the company side is asked for. The attempt fails for want of a
  // relay, and both the side and the date of the pause must stay as they were.
  Json r = ok(n, "cards_resume", {{"side", "company"}}).json();
  EXPECT_EQ(r["side"], "company");
  EXPECT_EQ(r["error"], no_relay);
  EXPECT_EQ(r["summary"], std::string("вернуть не удалось: ") + no_relay);
  EXPECT_EQ(r["stillPaused"], Json({"worker"}));
  EXPECT_TRUE(r["eventId"].is_null());
  EXPECT_EQ(meta(n, "cards_paused_at"), paused_at);
  EXPECT_EQ(meta(n, "cards_paused_sides"), "worker");
}

// Node a exports; b has the same key but another password, c the same key and password with a
// worker card of its own, and d another key. Each importing node thus meets a different obstacle.
TEST(CardCommands, BundlesExportInfoAndImport) {
  const tw::KeyPair keys = tw::KeyPair::generate();
  DesktopNode a;
  keystore(a, keys, "пароль-а");
  relays(a, {});  // unlocking starts the watcher: no relay beyond loopback
  ok(a, "unlock_session", {{"password", "пароль-а"}});
  // An open session is not enough: with both cards empty there is nothing to put into a file.
  EXPECT_EQ(a.call("cards_export").payload, "карточки пусты — экспортировать нечего");
  ok(a, "profile_save", {{"input", kWorker}});
  ok(a, "company_save", {{"input", kCompany}});

  // A blank path counts as none, so the command picks a name in the data directory itself. The
  // hint is stored trimmed, as the header shows later.
  auto exported = ok(a, "cards_export", {{"path", "   "}, {"hint", "  подсказка  "}});
  EXPECT_EQ(written_order(exported.payload),
            (std::vector<std::string>{"path", "bytes", "pubkey", "npub", "hasWorker", "hasCompany", "summary"}));
  Json e = exported.json();
  const std::filesystem::path file = e["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), a.state->data_dir);
  EXPECT_EQ(file.filename().string().rfind("tarnwick-cards-", 0), 0u);
  EXPECT_TRUE(file.filename().string().ends_with(".zarerud.json"));
  EXPECT_EQ(e["bytes"], std::filesystem::file_size(file));
  EXPECT_TRUE(e["hasWorker"] && e["hasCompany"]);
  // The size is divided as an integer, so a file of 1500 bytes would be reported as 1 KiB.
  EXPECT_EQ(e["summary"], "экспортировано в " + file.string() + " (" +
                              std::to_string(std::filesystem::file_size(file) / 1024) +
                              " КиБ, зашифровано паролем)");

  // The header needs no password, not even an open session.
  ok(a, "lock_session");
  // Everything listed is readable without decryption, the hint and the owner's key included; the
  // cards themselves are inside ciphertext.
  auto info = ok(a, "cards_bundle_info", {{"path", file.string()}});
  EXPECT_EQ(written_order(info.payload),
            (std::vector<std::string>{"format", "version", "pubkey", "npub", "createdAt", "kdf", "cipher", "nonce",
                                      "hint", "ciphertext"}));
  EXPECT_EQ(info.json()["hint"], "подсказка");
  EXPECT_EQ(info.json()["pubkey"], tw::pubkey_hex(keys));
  // Only the prefix is compared, because the rest names the path and the failure.
  EXPECT_EQ(a.call("cards_bundle_info", {{"path", (a.dir.path / "nope.json").string()}}).payload.rfind("чтение ", 0),
            0u);

  // Same key under another password: the bundle does not open.
  DesktopNode b;
  // The file was encrypted under the password of node a. The matching key does not help: the
  // import reports a failed decryption.
  keystore(b, keys, "пароль-б");
  auto wrong = b.call("cards_import", {{"password", " пароль-б "}, {"path", file.string()}});
  EXPECT_EQ(wrong.payload, "не удалось расшифровать: неверный пароль или файл повреждён");

  // Same key and password, worker card filled: only the company card comes in.
  DesktopNode c;
  keystore(c, keys, "пароль-а");
  ok(c, "profile_save", {{"input", {{"headline", "Своя"}, {"about", ""}, {"roles", ""}, {"skills", ""},
                                    {"location", ""}, {"remote", false}, {"salary", ""}}}});
  relays(c, {});
  ok(c, "unlock_session", {{"password", "пароль-а"}});
  // A null overwrite counts as not set, so the filled worker card is left alone while the blank
  // company card is filled.
  auto imported = ok(c, "cards_import", {{"path", file.string()}, {"overwrite", nullptr}});
  Json i = imported.json();
  EXPECT_EQ(written_order(imported.payload).front(), "path");
  EXPECT_EQ(i["sameIdentity"], true);
  EXPECT_EQ(i["companyImported"], true);
  EXPECT_EQ(i["workerSkipped"], true);
  EXPECT_EQ(i["summary"], "карточка компании импортирована; карточка соискателя пропущена (уже заполнена); "
                          "публикация не выполнялась");
  EXPECT_EQ(ok(c, "profile_get").json()["headline"], "Своя");
  EXPECT_EQ(ok(c, "company_get").json()["inn"], "7707083893");

  // Another key: refused unless overwrite.
  DesktopNode d;
  // The password equals that of node a, so the differing key is what the refusal is about.
  keystore(d, tw::KeyPair::generate(), "пароль-а");
  ok(d, "unlock_session", {{"password", "пароль-а"}});
  const std::string npub = e["npub"];
  EXPECT_EQ(d.call("cards_import", {{"path", file.string()}}).payload,
            "файл от другого ключа (" + npub + "), для импорта в текущую личность добавьте --overwrite");
  // With overwrite both cards come in, but the answer still reports the foreign key, and the
  // summary says that nothing was published.
  Json forced = ok(d, "cards_import", {{"path", file.string()}, {"overwrite", true}}).json();
  EXPECT_EQ(forced["sameIdentity"], false);
  EXPECT_EQ(forced["summary"], "карточка соискателя импортирована; карточка компании импортирована; внимание: файл "
                               "от другого ключа (" + npub + "); публикация не выполнялась");
}
