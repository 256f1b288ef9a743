// Every command of both fronts has a row here, and a command added without one fails. A row says
// what the command does with a relay: nothing (run against a listening relay that must see no
// connection), or it reads or publishes, and then it is run once per relay fault (the columns)
// and its own counts and flags must say whether that relay answered or took what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <thread>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <filesystem>
#include <fstream>

#include "../support/peer_process.hpp"
#include "../support/temp_dir.hpp"
#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "cards/ratings.hpp"
#include "commands/watcher.hpp"
#include "crypto/event.hpp"
#include "exchange/access_requests.hpp"
#include "keystore/keystore.hpp"
#include "pack/ops.hpp"
#include "ratings/commit_reveal.hpp"
#include "relay/relays.hpp"
#include "util/time.hpp"
#include "listening_port.hpp"
#include "exchange_fixture.hpp"
#include "node_fixture.hpp"

using namespace std::chrono_literals;
using tw::Json;
using twtest::DesktopNode;
using twtest::TempDir;
using twtest::prepared_call;
using twtest::with_card;

namespace {

constexpr const char* kReachPassword = "пароль-релеев";
const std::string kReachPeer = tw::pubkey_hex(tw::KeyPair::generate());

// The relay faults, and a relay that serves everything (after NIP-42 for gift wraps), one that
// asks NIP-42 for every REQ and EVENT, one that keeps a replaceable event by its id only and
// serves another version (or none) at its address, one that answers after the first stage but
// within the stages' sum, and one that offers an AUTH challenge at connect and requires it only
// for gift wraps.
enum class Fault {
  Serves, Refused, ClosedAtOnce, ClosedLate, Silent, EoseLate, CutPage, OkNotKept, Auth, Stale, AnswersLate,
  Challenge
};

const char* fault_name(Fault f) {
  switch (f) {
    case Fault::Serves: return "Serves";
    case Fault::Refused: return "Refused";
    case Fault::ClosedAtOnce: return "ClosedAtOnce";
    case Fault::ClosedLate: return "ClosedLate";
    case Fault::Silent: return "Silent";
    case Fault::EoseLate: return "EoseLate";
    case Fault::CutPage: return "CutPage";
    case Fault::OkNotKept: return "OkNotKept";
    case Fault::Auth: return "Auth";
    case Fault::Stale: return "Stale";
    case Fault::AnswersLate: return "AnswersLate";
    case Fault::Challenge: return "Challenge";
  }
  return "?";
}

// What a command does with a relay, and so which of its subscriptions a fault is put on.
enum class Road {
  None,         // touches no relay
  WrapRead,     // reads gift wraps (and the open lane beside them)
  OpenRead,     // reads public events
  Publish,      // publishes a public event and reads it back
  WrapPublish,  // publishes a gift wrap after NIP-42
  Watch,        // the live watch
  Probe,        // connects to see whether the relay is there
};

// The stage time-outs of every node here, and how late a late relay answers: after all of them
// (every read, the own card's and the directory's too, follows the stages).
constexpr uint64_t kStageMs = 1500;
constexpr int kLateMs = 6000;
// Past the first stage, well within the sum of the three.
constexpr int kLateWithinMs = 2500;

// The relay path of a fault for a road. A public publish's read-back is no gift-wrap read, so the late,
// silent and cut faults, put on gift-wrap subscriptions, leave it served.
std::string fault_path(Fault f, Road road) {
  const std::string on = road == Road::OpenRead || road == Road::Probe ? "all" : "wrap";
  const std::string late = "/late?after=" + std::to_string(kLateMs) + "&on=" + on + "&then=";
  switch (f) {
    case Fault::Serves: return "/authpriv";
    case Fault::Refused: return "";
    case Fault::ClosedAtOnce: return on == "all" || road == Road::Publish ? "/closed" : "/closedwrap";
    case Fault::ClosedLate: return late + "closed";
    case Fault::Silent: return late + "none";
    case Fault::EoseLate: return late + "eose";
    case Fault::CutPage: return "/cut?on=" + on;
    case Fault::OkNotKept: return "/okdrop";
    case Fault::Auth: return "/auth";
    case Fault::Stale: return "/stale";
    case Fault::AnswersLate:
      return "/late?after=" + std::to_string(kLateWithinMs) +
             "&then=eose&on=" + (road == Road::OpenRead || road == Road::Probe || road == Road::WrapRead ? "all" : "wrap");
    case Fault::Challenge: return "/authpriv?challenge=1";
  }
  return "";
}

struct ReachRow {
  Road road = Road::None;
  std::function<Json(DesktopNode&)> prepare;  // the arguments (twctl: option → text)
  bool at_address = true;                     // a publish of a replaceable or addressable kind
};

// Whether the relay counts as having answered (a read) or taken and served (a publish) in what
// the command gave back.
bool relay_counts(const ReachRow& row, Fault f) {
  if (f == Fault::Auth || f == Fault::Challenge) return row.road != Road::None;  // the node holds the key
  if (f == Fault::AnswersLate) return row.road != Road::None && row.road != Road::WrapPublish;
  switch (row.road) {
    case Road::None: return false;
    case Road::WrapRead:
    case Road::OpenRead: return f == Fault::Serves || f == Fault::OkNotKept || f == Fault::Stale;
    case Road::Probe: return f != Fault::Refused;  // a probe sees only whether the port answers
    case Road::Publish:
      return f != Fault::Refused && f != Fault::ClosedAtOnce && f != Fault::OkNotKept &&
             !(f == Fault::Stale && row.at_address);
    case Road::WrapPublish: return f == Fault::Serves;  // only after NIP-42 (the Auth column above)
    case Road::Watch: return f == Fault::Serves || f == Fault::OkNotKept || f == Fault::Stale;
  }
  return false;
}

// The columns whose rows also run beside a relay that serves: the command must count that one
// and name the faulty one.
bool paired(Fault f) {
  return f == Fault::Refused || f == Fault::ClosedAtOnce || f == Fault::Silent || f == Fault::CutPage ||
         f == Fault::OkNotKept || f == Fault::Stale;
}

struct ReachOutcome {
  bool ok = false;
  std::string text;  // the answer or the failure
  std::string told;  // twctl: what went to standard error and output beside the answer
  Json answer() const {
    if (!ok) return nullptr;
    return Json::parse(text, nullptr, false);
  }
};

// A member of an object, null when it has none.
const Json& member_of(const Json& j, const char* key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// The relay records of an answer or status: its "relays" objects (none when it is a count).
std::vector<Json> relay_records(const Json& j) {
  std::vector<Json> out;
  for (const auto& r : member_of(j, "relays"))
    if (r.is_object()) out.push_back(r);
  return out;
}

// --- what the rows need made first ---------------------------------------------------------

std::function<Json(DesktopNode&)> reach_args(Json args) {
  return [args](DesktopNode&) { return args; };
}

// A pending request and a saved pack: what an approval needs. The request id comes back.
std::string reach_pending_request(DesktopNode& n) {
  twtest::arrange_pending_request(n, kReachPassword, "0123456789abcdef");
  return "0123456789abcdef";
}

// --- the rows --------------------------------------------------------------------------------

ReachRow road(Road r, std::function<Json(DesktopNode&)> prepare) { return ReachRow{r, std::move(prepare)}; }

const char* const kTwctlNoRelay[] = {
    "requests-list", "request-deny", "requests-outgoing", "grants-list", "grant-open", "ai-test", "ai-improve",
    "ai-search", "blob-set", "blob-status", "blob-ensure", "files-upload", "workers-set", "workers-get",
    "workers-preset", "workers-auto", "rate-set", "rate-get", "s3-presign-refresh", "files-fetch", "chunks-gc",
    "ipfs-gc", "profile-get", "profile-set", "company-get", "company-set", "cards-paused", "cards-export",
    "cards-import", "cards-bundle-info", "chat-ttl", "chat-list", "chat-conversations", "chat-read",
    "profiles-stats", "cards-search", "cards-detail", "cards-hide", "cards-unhide", "cards-hidden", "card-picture",
    "pictures-gc", "rating-list", "rating-summary", "identity-status", "identity-create", "identity-import",
    "identity-nsec", "pack-status", "pack-set", "pack-load", "pack-export", "pack-rotate", "file-add", "file-list",
    "file-remove", "file-export", "photo-set", "photo-get", "photo-remove", "photo-thumb", "quals-list",
    "quals-trust-add", "quals-trust-remove", "quals-trust-list", "rating-pending", "readiness", "relays-list",
    "relays-replace", "relay-timeout-get", "relay-timeout-set", "role-get", "role-set", "wizard-set", "vc-list",
    "vc-present", "vc-verify",
};

std::map<std::string, ReachRow> twctl_reach_rows() {
  const Json pw = {{"password", kReachPassword}};
  auto with = [&](Json extra) {
    Json a = pw;
    a.update(extra);
    return a;
  };
  std::map<std::string, ReachRow> rows;
  for (const char* name : kTwctlNoRelay) rows[name] = ReachRow{};
  for (const char* name : {"requests-fetch", "grants-fetch", "chat-fetch"}) rows[name] = road(Road::WrapRead, reach_args(pw));
  // The open reads take the password to answer a relay that asks NIP-42.
  rows["profile-fetch"] = road(Road::OpenRead, with_card(pw));
  rows["cards-merge"] = road(Road::OpenRead, with_card(with({{"dry-run", "true"}})));
  rows["cards-fill"] = road(Road::OpenRead, with_card(with({{"remote", "true"}}), "profile_publish", pw));
  rows["cards-sync"] = road(Road::OpenRead, reach_args(pw));
  rows["request-access"] = road(Road::WrapPublish, reach_args(with({{"peer", kReachPeer}, {"scope", "summary"}})));
  rows["request-approve"] = road(Road::WrapPublish, [](DesktopNode& n) {
    return Json{{"password", kReachPassword}, {"request", reach_pending_request(n)}, {"scope", "summary"}};
  });
  rows["chat-send"] = road(Road::WrapPublish, reach_args(with({{"peer", kReachPeer}, {"text", "привет"}})));
  rows["profile-publish"] = road(Road::Publish, with_card(with({{"no-merge", "true"}})));
  rows["cards-delete"] = road(Road::Publish, with_card(with({{"side", "worker"}, {"no-kind5", "true"}})));
  rows["cards-pause"] = road(Road::Publish, with_card(with({{"side", "worker"}, {"no-kind5", "true"}})));
  rows["cards-resume"] = road(Road::Publish, with_card(with({{"side", "worker"}}), "cards_pause",
                                                       {{"side", "worker"}, {"kind5", false}}));
  rows["rating-set"] =
      road(Road::Publish, reach_args(with({{"subject", kReachPeer}, {"rating", "4"}, {"publish", "true"}})));
  rows["rating-reveal"] = road(Road::Publish, [pw](DesktopNode& n) {
    twtest::due_rating_to_reveal(n);
    return pw;
  });
  rows["quals-issue"] =
      road(Road::Publish, reach_args(with({{"subject", kReachPeer}, {"title", "Курс"}, {"publish", "true"}})));
  rows["quals-status-set"] = road(Road::Publish, reach_args(with({{"init", "true"}, {"publish", "true"}})));
  rows["event-publish"] = road(Road::Publish, reach_args(with({{"kind", "1"}, {"content", "x"}})));
  rows["event-publish"].at_address = false;
  rows["chat-watch"] = road(Road::Watch, reach_args(with({{"seconds", "3"}})));
  return rows;
}

const char* const kDesktopNoRelay[] = {
    "requests_list", "request_deny", "requests_outgoing", "grants_list", "grant_open", "ai_config_get",
    "ai_config_set", "ai_improve_profile", "ai_analyze_job", "ai_search_cards", "ai_chat", "profile_get",
    "profile_save", "company_get", "company_save", "cards_paused", "cards_bundle_info", "cards_export",
    "cards_import", "chat_list", "chat_conversations", "chat_read", "chat_ttl_get", "chat_ttl_set",
    "profiles_search", "profile_detail", "search_hide", "search_unhide", "search_hidden", "search_hidden_clear",
    "profiles_stats", "moderation_list", "blob_status", "blob_set", "blob_ensure", "files_rate_get",
    "files_rate_set", "chunks_gc_last", "workers_auto", "chunks_gc", "ipfs_gc", "identity_status",
    "identity_create", "identity_import", "identity_unlock", "identity_export_nsec", "node_readiness", "node_info",
    "node_overview", "inbox_list", "inbox_mark_read", "demo_seed", "demo_clear", "pack_status", "pack_list",
    "pack_save", "pack_load", "pack_rotate", "pack_files_report", "pack_file_add", "pack_file_remove",
    "pack_file_export", "files_upload", "files_fetch", "photo_set", "photo_data", "photo_remove", "photo_thumb",
    "photo_public", "card_picture", "pictures_gc", "pictures_gc_last", "relays_list", "relay_add", "relay_remove",
    "relay_set_lane", "relay_toggle", "relay_timeout_get", "relay_timeout_set", "lock_status", "lock_session", "session_autolock_get", "session_autolock_set", "notify_settings_get", "notify_settings_set",
    "ui_prefs_get", "ui_prefs_set", "settings_get", "settings_set", "pow_bits_set", "rating_pending",
    "rating_list", "rating_summary", "trust_snapshot", "trust_events", "orders_list", "watch_stop",
    "watch_status",
};

std::map<std::string, ReachRow> desktop_reach_rows() {
  const Json pw = {{"password", kReachPassword}};
  std::map<std::string, ReachRow> rows;
  for (const char* name : kDesktopNoRelay) rows[name] = ReachRow{};
  Json report = pw;
  report["withReport"] = true;
  for (const char* name : {"requests_fetch", "grants_fetch"}) rows[name] = road(Road::WrapRead, reach_args(report));
  rows["chat_fetch"] = road(Road::WrapRead, reach_args(pw));
  rows["profile_fetch"] = road(Road::OpenRead, with_card(Json::object()));
  rows["cards_merge"] = road(Road::OpenRead, with_card({{"dryRun", true}}));
  rows["card_fill_from_published"] = road(
      Road::OpenRead, with_card({{"remote", true}}, "profile_publish", {{"password", kReachPassword}, {"merge", false}}));
  rows["profiles_sync"] = road(Road::OpenRead, reach_args(Json::object()));
  rows["relays_check"] = road(Road::Probe, reach_args(Json::object()));
  rows["request_send"] = road(Road::WrapPublish, reach_args({{"password", kReachPassword},
                                                             {"candidate", kReachPeer},
                                                             {"scope", {"summary"}},
                                                             {"purpose", ""}}));
  rows["request_approve"] = road(Road::WrapPublish, [](DesktopNode& n) {
    return Json{{"password", kReachPassword}, {"requestId", reach_pending_request(n)}, {"scope", {"summary"}}, {"files", nullptr}};
  });
  rows["chat_send"] =
      road(Road::WrapPublish, reach_args({{"password", kReachPassword}, {"peer", kReachPeer}, {"text", "привет"}}));
  rows["profile_publish"] = road(Road::Publish, with_card({{"password", kReachPassword}, {"merge", false}}));
  rows["cards_pause"] = road(Road::Publish, with_card({{"side", "worker"}, {"kind5", false}}));
  rows["cards_delete"] = road(Road::Publish, with_card({{"side", "worker"}, {"kind5", false}}));
  rows["cards_resume"] = road(Road::Publish, with_card({{"side", "worker"}}, "cards_pause",
                                                             {{"side", "worker"}, {"kind5", false}}));
  rows["rating_set"] = road(Road::Publish, reach_args({{"subject", kReachPeer}, {"rating", 4}}));
  rows["rating_reveal"] = road(Road::Publish, twtest::due_rating_to_reveal);
  rows["watch_start"] = road(Road::Watch, reach_args(Json::object()));
  // Opening the session starts the watch.
  rows["unlock_session"] = road(Road::Watch, [](DesktopNode& n) {
    prepared_call(n, "lock_session", Json::object());
    return Json{{"password", kReachPassword}};
  });
  return rows;
}

// --- running a row ---------------------------------------------------------------------------

// A node with its own key, its session open and its watcher stopped: only the command under
// test talks to a relay.
struct ReachNode {
  DesktopNode n;
  explicit ReachNode(tw::app::CommandTable table = tw::app::build_command_table()) : n(std::move(table)) {
    tw::KdfParams k;
    k.m = 64;
    k.t = 1;
    k.p = 1;
    auto c = tw::keystore_create(n.state->data_dir, tw::KeyPair::generate().secret(), kReachPassword, "тест", k);
    if (!c) throw std::runtime_error(c.error());
    auto db = n.state->db.lock();
    if (!tw::identity_meta_save(**db, c->file)) throw std::runtime_error("identity meta");
  }
  // `default_stages`: the node's own polling stages, as a fresh node has them.
  void start(bool default_stages = false) {
    if (!n.call("unlock_session", {{"password", kReachPassword}}).ok) throw std::runtime_error("unlock");
    if (!n.call("watch_stop").ok) throw std::runtime_error("watch_stop");
    tw::app::wait_for_watchers(*n.state);
    if (default_stages) return;
    auto db = n.state->db.lock();
    if (!tw::relay_timeouts_set(**db, kStageMs, kStageMs)) throw std::runtime_error("time-outs");
  }
  void relays(const std::vector<std::string>& urls) {
    auto db = n.state->db.lock();
    if (!tw::relays_replace(**db, urls, "public")) throw std::runtime_error("relays");
  }
};

ReachOutcome run_twctl(DesktopNode& n, const std::string& name, const Json& args) {
  tw::cli::OptionMap options;
  for (const auto& [k, v] : args.items()) options[k] = v.is_string() ? v.get<std::string>() : v.dump();
  auto db = n.state->db.lock();
  if (!db) return {false, db.error(), ""};
  tw::cli::CommandContext ctx{name, **db, n.state->data_dir, options};
  auto r = tw::cli::run_command(ctx);
  return r ? ReachOutcome{true, r->dump(), ""} : ReachOutcome{false, r.error(), ""};
}

// A relay of a row: its address, how messages name it, and whether it serves the row.
struct ReachRelay {
  std::string url, addr;
  bool want = false;
};

// The faults whose relay says no at once (refused port, CLOSED at once): a watch names it
// "error" with the relay's reason.
bool says_no_at_once(Fault f) { return f == Fault::Refused || f == Fault::ClosedAtOnce; }

// A command that starts the desktop watch, and the watch until its status gives each relay a
// settled state: "online" for one that serves, "error" for one that says no at once (whatever
// came first), any other state after a while; the status comes back as the answer.
ReachOutcome run_desktop_watch(DesktopNode& n, const std::string& name, const Json& args,
                               const std::vector<ReachRelay>& relays, Fault fault) {
  std::mutex m;
  std::condition_variable cv;
  Json last;
  n.state->emit = [&](std::string_view name, const std::string& payload) {
    if (name != "watch-status") return;
    std::lock_guard lk(m);
    last = Json::parse(payload);
    cv.notify_all();
  };
  auto started = n.call(name, args);
  if (!started.ok) return {false, started.payload, ""};
  auto state_of = [&](const Json& s, const std::string& url) -> std::string {
    for (const auto& r : relay_records(s))
      if (r.value("url", "") == url) return r.value("state", "");
    return std::string();
  };
  bool online_expected = false;
  for (const auto& r : relays) online_expected = online_expected || r.want;
  Json got;
  {
    std::unique_lock lk(m);
    cv.wait_for(lk, online_expected ? 30s : 5s, [&] {
      if (last.is_null()) return false;
      for (const auto& r : relays) {
        const std::string st = state_of(last, r.url);
        if (r.want ? st != "online" : (says_no_at_once(fault) || relays.size() == 1) && st != "error") return false;
      }
      return true;
    });
    got = last;
  }
  n.call("watch_stop");
  tw::app::wait_for_watchers(*n.state);
  n.state->emit = nullptr;
  return {true, got.dump(), ""};
}

// Sums every member of that name in an answer.
uint64_t sum_of(const Json& j, const std::string& key) {
  uint64_t s = 0;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == key && v.is_number_unsigned()) s += v.get<uint64_t>();
      else s += sum_of(v, key);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) s += sum_of(v, key);
  }
  return s;
}

// Every member of that name in an answer, as text.
std::string texts_of(const Json& j, const std::string& key) {
  std::string out;
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) out += k == key ? v.dump() : texts_of(v, key);
  } else if (j.is_array()) {
    for (const auto& v : j) out += texts_of(v, key);
  }
  return out;
}

// Every relay record of a publish answer for `url` (an object with that "url" and "publishOk").
void records_of(const Json& j, const std::string& url, std::vector<Json>& out) {
  if (j.is_object()) {
    auto u = j.find("url");
    if (u != j.end() && *u == url && j.contains("publishOk")) out.push_back(j);
    for (const auto& [k, v] : j.items()) records_of(v, url, out);
  } else if (j.is_array()) {
    for (const auto& v : j) records_of(v, url, out);
  }
}

bool lists_url(const Json& list, const std::string& url) {
  if (!list.is_array()) return false;
  for (const auto& u : list)
    if ((u.is_object() && u.value("url", "") == url) || (u.is_string() && u == url)) return true;
  return false;
}

bool reach_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether an item of a list, or a printed line, is about the relay `addr`: it names it, or it
// names no relay at all.
bool about_relay(const std::string& text, const std::string& addr) { return reach_has(text, addr) || !reach_has(text, "127.0.0.1:"); }

// What an answer says was left unread of the relay `addr`: its lists of relays that did not
// answer or ended early, the error or warning of the relay's record, and its summary when that
// names the relay.
std::string unread_in(const Json& a, const std::string& addr) {
  std::string unread;
  for (const char* list : {"unanswered", "warnings"})
    for (const auto& item : member_of(a, list))
      if (about_relay(item.dump(), addr)) unread += item.dump();
  for (const auto& r : relay_records(a))
    if (reach_has(r.value("url", ""), addr))
      for (const char* why : {"error", "warning"})
        if (!member_of(r, why).is_null()) unread += member_of(r, why).dump();
  const Json& summary = member_of(a, "summary");
  if (summary.is_string() && reach_has(summary.get<std::string>(), addr)) unread += summary.get<std::string>();
  return unread;
}

// A public publish's own totals: relays that took it and that served it back, from the answer's
// counts or the count the command keeps for its one event; a reveal counts reveals (one here)
// that some relay serves.
struct PublishCounts {
  std::optional<uint64_t> took, served;
  bool of_relays = true;
};
PublishCounts publish_counts(const Json& a) {
  PublishCounts c;
  if (!a.is_object()) return c;
  if (a.contains("publishedCount") || a.contains("readBackCount")) {
    c.took = sum_of(a, "publishedCount");
    c.served = sum_of(a, "readBackCount");
    return c;
  }
  for (const char* own : {"replacementPublished", "revealed", "published"})
    if (a.contains(own) && a[own].is_number_unsigned()) {
      c.took = a[own].get<uint64_t>();
      c.of_relays = std::string(own) != "revealed";
    }
  for (const char* own : {"replacementReadBack", "readBack"})
    if (a.contains(own) && a[own].is_number_unsigned()) c.served = a[own].get<uint64_t>();
  return c;
}

// One row against one fault, alone or beside a relay that serves: run (on a thread of its own)
// and then judged.
struct ReachRun {
  std::string front, name;
  const ReachRow* row = nullptr;
  bool pair = false;
  std::vector<ReachRelay> relays;  // the faulty relay first, then the serving one of a pair
  // The refused relay's port, held until the run is judged: no other run's server takes it.
  std::shared_ptr<tw::test::RefusedPort> refusing;
  ReachOutcome got;
  std::string broke;  // what went wrong before the command ran
  std::chrono::milliseconds took{0};  // the command alone
  std::string watch_end;  // with the window's watch running: its states of the relays as the command ended
};

// twctl's warning lines (standard error or output) about the relay.
bool warned_of(const ReachOutcome& got, const std::string& addr) {
  std::istringstream lines(got.told);
  for (std::string line; std::getline(lines, line);)
    if (reach_has(line, "предупреждение: ") && reach_has(line, addr)) return true;
  return false;
}

// The states a watch gave the relay ("state: message"), from twctl's status lines or the
// window's last status.
std::vector<std::string> watch_states(const ReachRun& r, const std::string& addr) {
  std::vector<std::string> states;
  auto take = [&](const Json& status) {
    for (const auto& rel : relay_records(status))
      if (reach_has(rel.value("url", ""), addr) && rel.value("state", "") != "stopped")
        states.push_back(rel.value("state", "") + ": " + rel.value("message", ""));
  };
  if (r.front == "twctl") {
    std::istringstream lines(r.got.told);
    for (std::string text; std::getline(lines, text);) take(Json::parse(text, nullptr, false));
  } else {
    take(r.got.answer());
  }
  return states;
}

// Judges one run: every relay the command counted must be one that served, every one that did
// not serve must be named, each by the command's own counts, records, lists and warnings.
void judge_relays(const ReachRun& r, Fault fault, const std::string& shown) {
  const ReachOutcome& got = r.got;
  const Json a = got.answer();
  const bool twctl = r.front == "twctl";
  std::size_t wanted = 0;
  for (const auto& rel : r.relays) wanted += rel.want ? 1 : 0;
  const Road road = r.row->road;
  if (wanted > 0 && road != Road::Watch) {
    EXPECT_TRUE(got.ok) << "a relay served; the command must answer\n" << shown;
  }
  if (road == Road::Publish && got.ok) {
    const PublishCounts c = publish_counts(a);
    bool any_record = false;
    for (const auto& rel : r.relays) {
      std::vector<Json> recs;
      records_of(a, rel.url, recs);
      any_record = any_record || !recs.empty();
    }
    EXPECT_TRUE(c.took || any_record) << "no count of the relays that took it\n" << shown;
    if (c.took) {
      EXPECT_EQ(*c.took, c.of_relays ? wanted : std::min<std::size_t>(wanted, 1)) << "relays counted as having taken and served it\n" << shown;
    }
    if (c.served) {
      EXPECT_EQ(*c.served, wanted) << "relays counted as serving it\n" << shown;
    }
  }
  if (road == Road::WrapPublish && got.ok && !member_of(a, "okCount").is_null()) {
    EXPECT_EQ(sum_of(a, "okCount"), wanted) << "relays counted as having taken it\n" << shown;
  }
  if ((road == Road::WrapRead || road == Road::OpenRead) && got.ok && member_of(a, "relaysOk").is_number()) {
    EXPECT_EQ(member_of(a, "relaysOk"), wanted) << "relays counted as having answered\n" << shown;
  }

  for (const auto& rel : r.relays) {
    SCOPED_TRACE((rel.want ? "serving relay " : "faulty relay ") + rel.url);
    bool counted = false, named = false;
    std::string why;
    switch (road) {
      case Road::WrapRead:
      case Road::OpenRead: {
        const std::string unread = unread_in(a, rel.addr);
        why = unread;
        if (!got.ok) {
          named = reach_has(got.text, rel.addr);
        } else if (twctl) {
          counted = !warned_of(got, rel.addr) && unread.empty();
          named = !counted;
        } else if (a.is_object() && a.contains("unanswered")) {
          named = lists_url(member_of(a, "unanswered"), rel.url);
          counted = !named && unread.empty();
        } else if (member_of(a, "relays").is_array()) {
          // The sync: each relay's record carries its error, or a warning for what it left unread.
          for (const auto& rec : relay_records(a))
            if (rec.value("url", "") == rel.url) {
              named = !rec.value("error", Json()).is_null() || !rec.value("warning", Json()).is_null();
              counted = !named;
            }
        } else {
          // Answers only when a relay answered; one that answered in part is named in the summary.
          counted = unread.empty();
          named = !counted;
        }
        break;
      }
      case Road::Publish: {
        std::vector<Json> recs;
        records_of(a, rel.url, recs);
        for (const auto& rec : recs) {
          EXPECT_EQ(rec.value("publishOk", false), rel.want) << "its record's publishOk\n" << rec.dump() << "\n" << shown;
          const bool not_served = rec.value("notServed", false);
          // A relay that answered OK took it and serves nothing (or another version); one that
          // refused took nothing.
          if (!rel.want && (fault == Fault::OkNotKept || fault == Fault::Stale)) {
            EXPECT_TRUE(not_served) << "took it (OK) and does not serve it\n" << rec.dump() << "\n" << shown;
          }
          if (!rel.want && fault == Fault::Refused) {
            EXPECT_FALSE(not_served) << "took nothing\n" << rec.dump() << "\n" << shown;
          }
        }
        const std::string said = texts_of(a, "warnings") + texts_of(a, "summary");
        if (twctl) {
          named = warned_of(got, rel.addr);
        } else {
          // The window: its warnings or summary, or the relay's own record with its answer.
          named = reach_has(said, rel.addr);
          for (const auto& rec : recs)
            named = named || (!rec.value("publishOk", true) && !rec.value("publishMessage", "").empty());
        }
        counted = got.ok && !named;
        break;
      }
      case Road::WrapPublish: {
        // twctl: a warning line; the window: its warnings, or the relay's record with its answer.
        bool told = twctl ? warned_of(got, rel.addr) : reach_has(texts_of(a, "warnings"), rel.addr);
        std::vector<Json> recs;
        records_of(a, rel.url, recs);
        for (const auto& rec : recs) {
          EXPECT_EQ(rec.value("publishOk", false), rel.want) << "its record's publishOk\n" << rec.dump() << "\n" << shown;
          told = told || (!twctl && !rec.value("publishOk", true) && !rec.value("publishMessage", "").empty());
        }
        named = told || (!got.ok && reach_has(got.text, rel.addr)) ||
                (!r.pair && got.ok && sum_of(a, "okCount") == 0 && reach_has(got.text, rel.addr));
        counted = got.ok && !named;
        break;
      }
      case Road::Watch: {
        const std::vector<std::string> states = watch_states(r, rel.addr);
        for (const auto& st : states) why += st + "; ";
        const bool online = std::any_of(states.begin(), states.end(), [](const std::string& s) { return s.rfind("online:", 0) == 0; });
        counted = got.ok && (twctl ? online : !states.empty() && states.back().rfind("online:", 0) == 0);
        named = got.ok && !states.empty() && !online;
        if (!rel.want && says_no_at_once(fault)) {
          // The relay said no: the watch names it "error" with its reason.
          const std::string reason = fault == Fault::ClosedAtOnce ? ": релей закрыл подписку на обёртки: blocked" : ": ";
          const bool told = std::any_of(states.begin(), states.end(), [&](const std::string& s) {
            return s.rfind("error" + reason, 0) == 0 && s.size() > std::string("error: ").size();
          });
          EXPECT_TRUE(told) << "the relay said no; the watch must give it \"error\" with the relay's reason\n" << why << "\n" << shown;
        }
        break;
      }
      case Road::Probe: {
        for (const auto& rec : got.ok ? a : Json::array())
          if (rec.is_object() && rec.value("url", "") == rel.url) {
            counted = rec.value("status", "") == "online";
            named = !counted;
          }
        break;
      }
      case Road::None: break;
    }
    const std::string told = shown + "\n" + why;
    if (rel.want) {
      EXPECT_TRUE(counted) << "the relay served; the command must count it and not name it\n" << told;
    } else {
      EXPECT_FALSE(counted) << "the relay did not serve; the command counts it\n" << told;
      EXPECT_TRUE(named) << "the relay did not serve; the command must name it\n" << told;
    }
  }
}

// The window's watch, started beside a command and awaited online at every relay of the run;
// `states()` gives what its last status says of each.
class RunningWatch {
 public:
  RunningWatch(DesktopNode& n, const std::vector<ReachRelay>& relays) : n_(n), relays_(relays) {
    n_.state->emit = [this](std::string_view name, const std::string& payload) {
      if (name != "watch-status") return;
      std::lock_guard lk(m_);
      last_ = Json::parse(payload, nullptr, false);
      cv_.notify_all();
    };
    const bool started = n_.call("watch_start").ok;
    bool online = false;
    {
      std::unique_lock lk(m_);
      online = started && cv_.wait_for(lk, 30s, [&] { return all_online(); });
    }
    if (!online) {
      const std::string seen = last_.dump();
      stop();
      throw std::runtime_error("the watch did not come online: " + seen);
    }
  }
  ~RunningWatch() { stop(); }
  RunningWatch(const RunningWatch&) = delete;
  RunningWatch& operator=(const RunningWatch&) = delete;
  std::string states() {
    std::lock_guard lk(m_);
    std::string out;
    for (const auto& rel : relays_) out += state_of(rel.url) + " ";
    return out;
  }

 private:
  std::string state_of(const std::string& url) const {
    for (const auto& r : relay_records(last_))
      if (r.value("url", "") == url) return r.value("state", "");
    return "none";
  }
  void stop() {
    n_.call("watch_stop");
    tw::app::wait_for_watchers(*n_.state);
    n_.state->emit = nullptr;
  }
  bool all_online() const {
    return std::all_of(relays_.begin(), relays_.end(), [&](const ReachRelay& r) { return state_of(r.url) == "online"; });
  }
  DesktopNode& n_;
  const std::vector<ReachRelay>& relays_;
  std::mutex m_;
  std::condition_variable cv_;
  Json last_;
};

// `path`: the faulty relay's path in place of the fault's; `default_stages`: a fresh node's
// polling stages in place of the short ones; `watch_running`: the window's watch runs beside the
// command (a desktop row).
void run_reach_row(ReachRun& r, Fault fault, tw::test::PeerProcess& relay, std::optional<std::string> path_given = {},
                   bool default_stages = false, bool watch_running = false) {
  try {
    const std::string path = path_given ? *path_given : fault_path(fault, r.row->road);
    // Each run's relays have addresses of their own, none a part of another's.
    const std::string mark = std::string(path.find('?') == std::string::npos ? "?" : "&") + (r.pair ? "duo=" : "row=") + r.name;
    ReachRelay faulty;
    if (fault == Fault::Refused) {
      r.refusing = std::make_shared<tw::test::RefusedPort>();
      const std::string port = std::to_string(r.refusing->port);
      faulty.url = "ws://127.0.0.1:" + port + "/" + mark;
      faulty.addr = "127.0.0.1:" + port;
    } else {
      faulty.url = relay.url(path + mark);
      faulty.addr = "127.0.0.1:" + std::to_string(relay.port()) + path + mark;
    }
    faulty.want = path_given ? fault == Fault::Serves : relay_counts(*r.row, fault);
    r.relays = {faulty};
    if (r.pair) {
      // Beside a publish, a store of its own: what it keeps never shows at the faulty relay.
      ReachRelay serving;
      const std::string mate = "/authpriv?" + (r.row->road == Road::Publish ? "store=" + r.front + "-" + r.name + "&" : std::string()) + "mate=" + r.name;
      serving.url = relay.url(mate);
      serving.addr = "127.0.0.1:" + std::to_string(relay.port()) + mate;
      serving.want = true;
      r.relays.push_back(serving);
    }
    ReachNode node;
    node.start(default_stages);
    DesktopNode& n = node.n;
    // What the command needs is made with a relay that serves everything.
    node.relays({relay.url("/authpriv")});
    const Json args = r.row->prepare(n);
    std::vector<std::string> urls;
    for (const auto& rel : r.relays) urls.push_back(rel.url);
    node.relays(urls);
    std::optional<RunningWatch> watch;
    if (watch_running) watch.emplace(n, r.relays);
    const auto began = std::chrono::steady_clock::now();
    if (r.front == "twctl") {
      r.got = run_twctl(n, r.name, args);
    } else if (r.row->road == Road::Watch) {
      r.got = run_desktop_watch(n, r.name, args, r.relays, fault);
    } else {
      auto o = n.call(r.name, args);
      r.got = ReachOutcome{o.ok, o.payload, ""};
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (watch) r.watch_end = watch->states();
  } catch (const std::exception& e) {
    r.broke = e.what();
  }
}

// `printed` is what every twctl row of the column printed: the lines naming one of this run's
// relays are its own.
void judge_reach_row(ReachRun& r, Fault fault, const std::string& printed) {
  SCOPED_TRACE(r.front + " " + r.name + " against " + fault_name(fault) + (r.pair ? " beside a serving relay" : ""));
  ASSERT_TRUE(r.broke.empty()) << r.broke;
  if (r.front == "twctl") {
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);)
      for (const auto& rel : r.relays)
        if (reach_has(line, rel.addr)) {
          r.got.told += line + "\n";
          break;
        }
  }
  const std::string shown = (r.got.ok ? "answered: " : "failed: ") + r.got.text + "\n" + r.got.told;
  judge_relays(r, fault, shown);
}


struct ReachFront {
  std::string name;
  std::vector<std::string> commands;
  std::map<std::string, ReachRow> rows;
};

ReachRun reach_run(const ReachFront& front, const std::string& name, const ReachRow& row, bool pair = false) {
  ReachRun r;
  r.front = front.name;
  r.name = name;
  r.row = &row;
  r.pair = pair;
  return r;
}

std::vector<ReachFront> reach_fronts() {
  std::vector<ReachFront> fronts(2);
  fronts[0].name = "twctl";
  for (const auto& [name, h] : tw::cli::command_table()) fronts[0].commands.push_back(name);
  fronts[0].rows = twctl_reach_rows();
  fronts[1].name = "desktop";
  for (const auto& [name, spec] : tw::app::build_command_table()) fronts[1].commands.push_back(name);
  fronts[1].rows = desktop_reach_rows();
  return fronts;
}

// Runs every run eight (or `workers`) at a time, each on a node and relay addresses of its own;
// what twctl printed meanwhile comes back, to be shared out by relay address.
std::string run_eight_at_a_time(std::vector<ReachRun>& runs, const std::function<void(ReachRun&)>& run,
                                int workers_at_once = 8) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < workers_at_once; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < runs.size();) run(runs[i]);
    });
  for (auto& w : workers) w.join();
  std::string printed = testing::internal::GetCapturedStderr();
  printed += testing::internal::GetCapturedStdout();
  return printed;
}

const Fault kFaults[] = {Fault::Serves,   Fault::Refused, Fault::ClosedAtOnce, Fault::ClosedLate,  Fault::Silent,
                         Fault::EoseLate, Fault::CutPage, Fault::OkNotKept,    Fault::Auth,        Fault::Stale,
                         Fault::AnswersLate, Fault::Challenge};

// The AUTH events the relay got, by the address (path and query) of the connection: from the
// relay's log of every connection and message.
std::map<std::string, int> auths_by_address(const std::filesystem::path& log) {
  std::map<int, std::string> address;
  std::map<std::string, int> auths;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("conn")) continue;
    const int conn = j["conn"].get<int>();
    if (j.contains("open")) address[conn] = j["open"].get<std::string>();
    const Json& msg = member_of(j, "msg");
    if (msg.is_array() && !msg.empty() && msg[0] == "AUTH") ++auths[address[conn]];
  }
  return auths;
}

// The path and query of a relay address.
std::string address_of(const std::string& url) {
  const auto host = url.find("://");
  const auto path = url.find('/', host == std::string::npos ? 0 : host + 3);
  return path == std::string::npos ? "/" : url.substr(path);
}

}  // namespace

// A row for every command, a command for every row.
TEST(RelayReach, EveryCommandOfBothFrontsHasARow) {
  for (auto& front : reach_fronts()) {
    std::sort(front.commands.begin(), front.commands.end());
    for (const auto& [name, row] : front.rows)
      EXPECT_TRUE(std::binary_search(front.commands.begin(), front.commands.end(), name))
          << front.name << ": a row for no command: " << name;
    for (const auto& name : front.commands)
      EXPECT_TRUE(front.rows.count(name)) << front.name << ": no row for " << name << " (does it read or write relays?)";
  }
}

// A command that touches no relay, run with its password against a node whose relay listens and
// counts: no connection comes. Eight rows at a time, each with its own listening relay.
TEST(RelayReach, ACommandThatTouchesNoRelayConnectsToNone) {
  const std::vector<ReachFront> fronts = reach_fronts();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& front : fronts)
    for (const auto& [name, row] : front.rows)
      if (row.road == Road::None) rows.emplace_back(front.name, name);
  std::vector<int> connected(rows.size(), -1);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < rows.size();) {
        try {
          const auto& [front, name] = rows[i];
          twtest::ConnectionCounter listening;
          ReachNode node;
          node.start();
          node.relays({"ws://127.0.0.1:" + std::to_string(listening.port()) + "/"});
          if (front == "twctl") {
            run_twctl(node.n, name, {{"password", kReachPassword}});
          } else {
            node.n.call(name, {{"password", kReachPassword}});
            node.n.call("watch_stop");
            tw::app::wait_for_watchers(*node.n.state);
          }
          connected[i] = listening.count();
        } catch (const std::exception&) {
        }
      }
    });
  for (auto& w : workers) w.join();
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(connected[i], 0) << rows[i].first << " " << rows[i].second << " connected to the relay (-1: did not run)";
}

// One column: every relay row of both fronts against one fault, alone and (for the faults where
// one relay may hide another) beside a relay that serves, eight runs at a time (each on a node of
// its own and relay addresses of its own); what twctl prints is taken for the whole column and
// shared out by relay address.
class RelayFaults : public testing::TestWithParam<int> {};

TEST_P(RelayFaults, EveryRelayCommandSaysWhetherTheRelayServed) {
  const Fault fault = kFaults[GetParam()];
  TempDir logs("tw-reach");
  const auto log = logs.path / "relay.log";
  // Only the challenge column is judged by what the relay logged.
  tw::test::PeerProcess relay("relay.mjs", fault == Fault::Challenge ? std::vector<std::string>{"--log", log.string()}
                                                                     : std::vector<std::string>{});
  const std::vector<ReachFront> fronts = reach_fronts();
  std::vector<ReachRun> runs;
  for (const auto& front : fronts)
    for (const auto& [name, row] : front.rows)
      if (row.road != Road::None)
        for (const bool pair : {false, true})
          if (!pair || paired(fault)) {
            runs.push_back(reach_run(front, name, row, pair));
          }
  const std::string printed = run_eight_at_a_time(runs, [&](ReachRun& r) { run_reach_row(r, fault, relay); });
  for (auto& r : runs) judge_reach_row(r, fault, printed);
  if (fault == Fault::Challenge) {
    // A challenge alone signs nothing for a public read or publish; the node's own gift wraps
    // and the items addressed to it answer it.
    const auto auths = auths_by_address(log);
    for (const auto& r : runs) {
      const Road road = r.row->road;
      if (road != Road::OpenRead && road != Road::Publish && road != Road::Probe) continue;
      const auto it = auths.find(address_of(r.relays.front().url));
      EXPECT_EQ(it == auths.end() ? 0 : it->second, 0)
          << r.front << " " << r.name << ": AUTH events signed for a relay that only offered a challenge";
    }
  }
}

// Relays that are slow or limit connections, at a fresh node's polling stages (4 + 3 + 3 s):
// every read of both fronts reads one that answers each request 5 s late, or sends its events at
// once and its EOSE 5 s late, or allows one connection at a time, in full and names it nowhere;
// a silent one is named, and its read ends with the stages' sum. The runs mostly wait, so all of
// them go sixteen at a time.
TEST(SlowRelays, EveryReadOfBothFrontsAtTheDefaultStages) {
  struct Kind {
    const char* name;
    const char* path;
    bool serves;
  };
  const Kind kinds[] = {{"answers in 5 s", "/late?after=5000&then=eose&on=all", true},
                        {"EOSE in 5 s", "/authpriv?eoseafter=5000", true},
                        {"one connection", "/authpriv?oneconn=1", true},
                        {"silent", "/late?after=60000&then=none&on=all", false}};
  tw::test::PeerProcess relay("relay.mjs");
  const std::vector<ReachFront> fronts = reach_fronts();
  std::vector<ReachRun> runs;
  std::vector<const Kind*> kind_of;
  // The silent relay's runs first: they take longest.
  for (int k = 3; k >= 0; --k)
    for (const auto& front : fronts)
      for (const auto& [name, row] : front.rows)
        if (row.road == Road::OpenRead || row.road == Road::WrapRead) {
          runs.push_back(reach_run(front, name, row));
          kind_of.push_back(&kinds[k]);
        }
  const std::string printed = run_eight_at_a_time(
      runs,
      [&](ReachRun& r) {
        const Kind& kind = *kind_of[&r - runs.data()];
        run_reach_row(r, kind.serves ? Fault::Serves : Fault::Silent, relay, std::string(kind.path), true);
      },
      16);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kind_of[i]->name);
    judge_reach_row(runs[i], kind_of[i]->serves ? Fault::Serves : Fault::Silent, printed);
    // A deadline, not a speed: the stages' 10 s and what starting and stopping the read takes.
    if (!kind_of[i]->serves) {
      EXPECT_LT(runs[i].took.count(), 25000)
          << runs[i].front << " " << runs[i].name << ": a silent relay held the read past the stages";
    }
  }
}

// Relays that limit what one connection may ask, each a column of every read of both fronts: at
// most 1 or 4 subscriptions open (the excess closed, or answered by a NOTICE only; with and
// without a relay information document saying so), at most 3 with the excess ignored, each REQ
// answered 2.5 s after the one before it, 2 REQs a second, the connection closed after each
// EOSE, AUTH taken for the newest challenge only (every read signs in), one connection a client
// with the window's watch holding it, and two subscriptions with the watch holding both. Each is read in full and named nowhere, alone and,
// where one relay's limit may cost another's answer, beside a relay that serves. A silent relay
// whose document allows one subscription still ends the read within the stages' sum. The runs
// mostly wait, so all of them go sixteen at a time.
TEST(LimitedRelays, EveryReadOfBothFrontsReadsEachInFull) {
  struct Column {
    const char* name;
    const char* path;
    bool serves = true;
    bool default_stages = false;  // a fresh node's 4 + 3 + 3 s, else the short 1.5 s stages
    bool paired = false;
    bool watch_running = false;   // the desktop only
  };
  const Column columns[] = {
      // The excess refused at once, the others answered 0.3 s late (as a relay's store takes time).
      {"1 subscription, the excess closed", "/late?after=300&then=eose&on=all&maxsubs=1", true, false, true},
      {"4 subscriptions, the excess closed, in its document", "/late?after=300&then=eose&on=all&maxsubs=4&nip11subs=4"},
      {"1 subscription, the excess noticed, in its document", "/authpriv?maxsubs=1&excess=notice&nip11subs=1"},
      {"4 subscriptions, the excess noticed", "/authpriv?maxsubs=4&excess=notice"},
      {"3 subscriptions, the excess ignored, in its document", "/authpriv?maxsubs=3&excess=ignore&nip11subs=3"},
      {"each REQ in turn, 2.5 s", "/authpriv?inturn=2500", true, true, true},
      {"2 REQs a second", "/authpriv?reqrate=2"},
      {"closes after each EOSE", "/authpriv?closeaftereose=1"},
      {"AUTH for the newest challenge only", "/auth?newest=1"},
      {"one connection, the watch running", "/authpriv?oneconn=1", true, false, false, true},
      // The watch's two subscriptions hold both places.
      {"2 subscriptions in its document, the watch running", "/late?after=300&then=eose&on=all&maxsubs=2&nip11subs=2",
       true, false, false, true},
      {"silent, 1 subscription in its document", "/late?after=60000&then=none&on=all&maxsubs=1&nip11subs=1", false, true},
  };
  tw::test::PeerProcess relay("relay.mjs");
  const std::vector<ReachFront> fronts = reach_fronts();
  std::vector<ReachRun> runs;
  std::vector<const Column*> column_of;
  // The runs at the default stages first: they take longest.
  for (const bool default_stages : {true, false})
    for (const auto& column : columns)
      if (column.default_stages == default_stages)
        for (const auto& front : fronts)
          for (const auto& [name, row] : front.rows)
            for (const bool pair : {false, true})
              if ((row.road == Road::OpenRead || row.road == Road::WrapRead) && (!pair || column.paired) &&
                  (!column.watch_running || front.name == "desktop")) {
                runs.push_back(reach_run(front, name, row, pair));
                column_of.push_back(&column);
              }
  const std::string printed = run_eight_at_a_time(
      runs,
      [&](ReachRun& r) {
        const Column& c = *column_of[&r - runs.data()];
        run_reach_row(r, c.serves ? Fault::Serves : Fault::Silent, relay, std::string(c.path), c.default_stages,
                      c.watch_running);
      },
      16);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Column& c = *column_of[i];
    SCOPED_TRACE(c.name);
    judge_reach_row(runs[i], c.serves ? Fault::Serves : Fault::Silent, printed);
    if (!c.serves) {
      // A deadline, not a speed: the stages' 10 s and what starting and stopping the read takes.
      EXPECT_LT(runs[i].took.count(), 25000)
          << runs[i].front << " " << runs[i].name << ": a silent relay held the read past the stages";
    }
    if (c.watch_running && runs[i].broke.empty()) {
      // The watch keeps its relays while the read goes on.
      EXPECT_EQ(runs[i].watch_end, std::string(runs[i].pair ? "online online " : "online "))
          << runs[i].front << " " << runs[i].name << ": the watch's states as the read ended";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Columns, RelayFaults, testing::Range(0, 12), [](const testing::TestParamInfo<int>& i) {
  return std::string(fault_name(kFaults[i.param]));
});
