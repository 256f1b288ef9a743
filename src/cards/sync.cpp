/*
 * Reads directory events from the readable relays in parallel, stores them relay by relay and
 * returns counts with a summary line. sync_directory loads the polling stages and hands
 * sync_directory_with a fetcher that shares one VerifyPool. There, one thread per relay fills its
 * own slot of the result list, and storing starts after the threads have been joined, so the
 * network phase does not hold the database. Cards are stored strictly: a database error ends the
 * sync. The side lists skip what cannot be stored. Pruning comes last for a relay, after its
 * events are in.
 */
#include "cards/sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <thread>
#include <unordered_set>

#include "cards/index.hpp"
#include "cards/pictures.hpp"
#include "cards/qualifications.hpp"
#include "cards/ratings.hpp"
#include "relay/read_session.hpp"
#include "relay/relays.hpp"
#include "relay/verify_pool.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

// Events whose created_at does not fit the index's signed integers are left out.
bool usable(const FetchedEvent& f) {
  if (f.event.created_at > static_cast<uint64_t>(INT64_MAX)) return false;
  // An event the pool has already verified is not checked a second time; one without that mark is
  // checked here.
  return f.verified || verify_event(f.event).ok();
}

// Builds a NIP-01 filter, for example {"kinds":[0],"#t":["tarnwick"],"limit":N} when the tag is
// asked for.
Json filter_of(std::initializer_list<uint64_t> kinds, uint64_t limit, bool tarnwick_tag) {
  Json f = Json::object();
  f["kinds"] = Json::array();
  for (uint64_t k : kinds) f["kinds"].push_back(k);
  if (tarnwick_tag) f["#t"] = Json::array({"tarnwick"});
  f["limit"] = limit;
  return f;
}

// What the index knows about one author's card. The defaults mean no card and no recorded
// deletion.
struct StoredCard {
  bool exists = false;
  int64_t created_at = 0;
  std::string event_id;
  int64_t deleted_at = 0;
};

Result<StoredCard> stored_card(Db& db, const std::string& pubkey) {
  StoredCard s;
  {
    TW_TRY(Stmt st, db.prepare("SELECT created_at, event_id FROM profiles WHERE pubkey = ?1"));
    st.bind(1, pubkey);
    TW_TRY(bool row, st.step());
    if (row) {
      s.exists = true;
      s.created_at = st.i64(0);
      s.event_id = st.text(1);
    }
  }
  {
    // Looked up separately from the card, so a deletion is found even when no profile row exists.
    TW_TRY(Stmt st, db.prepare("SELECT deleted_at FROM deleted_cards WHERE pubkey = ?1"));
    st.bind(1, pubkey);
    TW_TRY(bool row, st.step());
    if (row) s.deleted_at = st.i64(0);
  }
  return s;
}

// Cards of one relay (step 5): a database error ends the whole sync.
Status sync_cards(Db& db, const std::filesystem::path& data_dir, const RelayDirectoryFetch& f, RelaySyncResult& r,
                  SyncReport& rep) {
  for (const auto& fe : f.cards) {
    if (!usable(fe)) continue;
    const Event& ev = fe.event;
    if (ev.kind != 0) continue;
    // Counted as read before the age checks, so the number includes cards that turn out to be old
    // or already stored.
    ++r.profiles;
    const int64_t created = static_cast<int64_t>(ev.created_at);
    TW_TRY(StoredCard s, stored_card(db, ev.pubkey));
    // A card must be strictly newer than the deletion: after a deletion at 100, a card from 100 is
    // skipped and one from 101 goes on.
    if (s.deleted_at > 0 && created <= s.deleted_at) continue;
    // Skips older versions and the very event already stored. A different event with the same time
    // still goes on to be stored.
    if (s.exists && (s.created_at > created || (s.created_at == created && s.event_id == ev.id))) continue;
    if (card_is_tombstone(ev.content)) {
      TW_CHECK(record_card_tombstone(db, ev, f.url));
      // The deletion is recorded even for a card the index did not have, but it counts as an
      // update only when there was one.
      if (s.exists) ++rep.profiles_updated;
      continue;
    }
    // Only a card newer than the deletion gets this far, so the old mark no longer applies and is
    // removed.
    if (s.deleted_at > 0) TW_CHECK(db_exec(db, "DELETE FROM deleted_cards WHERE pubkey = ?1", ev.pubkey));
    TW_CHECK(store_directory_card(db, directory_card_from_event(ev, f.url, data_dir)));
    ++rep.profiles_updated;
  }
  return ok_status();
}

void sync_side_lists(Db& db, const RelayDirectoryFetch& f, RelaySyncResult& r, SyncReport& rep) {
  for (const auto& fe : f.attestations) {
    if (!usable(fe)) continue;
    ++r.moderation;
    auto row = moderation_row_from_event(fe.event, f.url);
    if (!row) continue;
    if (store_moderation_row(db, *row)) ++rep.moderation_updated;
  }
  for (const auto& fe : f.qualifications) {
    if (!usable(fe)) continue;
    ++r.qualifications;
    auto changed = store_qualification_checked(db, fe.event, f.url);
    // The first test rules out an error, the second tells whether the stored data changed; both
    // are needed to count an update.
    if (changed && *changed) ++rep.qualifications_updated;
  }
  for (const auto& fe : f.status_lists) {
    if (!usable(fe)) continue;
    ++r.status_lists;
    auto list = status_list_from_event(fe.event);
    if (!list) continue;
    auto written = store_status_list(db, *list);
    if (written && *written) ++rep.status_lists_updated;
  }
  // Commits first, so a reveal in the same batch finds its commit.
  bool changed_any = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& fe : f.ratings) {
      const bool is_commit = fe.event.kind == kKindRatingCommit;
      // Pass 0 takes the commits and pass 1 the rest, so one list is walked twice without being
      // reordered.
      if (is_commit != (pass == 0)) continue;
      if (!usable(fe)) continue;
      ++r.ratings;
      // Stays false for an event that is neither a commit nor a reveal, which is then counted as
      // read but changes nothing.
      Result<bool> changed = false;
      if (is_commit)
        changed = ingest_rating_commit_checked(db, fe.event, f.url);
      else if (fe.event.kind == kKindRatingReveal)
        changed = ingest_rating_reveal_checked(db, fe.event, f.url);
      if (changed && *changed) {
        ++rep.ratings_updated;
        changed_any = true;
      }
    }
  }
  // One aggregation per relay batch: it rewrites every subject, so the result equals
  // an aggregation after each change.
  if (changed_any) (void)recompute_profile_rating(db, unix_now());
}

std::string summary_of(const SyncReport& rep) {
  uint64_t read = 0, ok = 0;
  for (const auto& r : rep.relays) {
    // Adds up per relay, so a card read from three relays counts three times here.
    read += r.profiles;
    if (!r.error) ++ok;
  }
  std::string s = fmt::format(
      "прочитано карточек: {} (обновлено {}, убрано удалённых {}), аттестаций модерации: {}, квалификаций: {}, "
      "status-листов: {}, оценок: {}, релеев: {} из {}; всего в индексе: {}",
      read, rep.profiles_updated, rep.profiles_pruned, rep.moderation_updated, rep.qualifications_updated,
      rep.status_lists_updated, rep.ratings_updated, ok, rep.relays.size(), rep.profiles_total);
  return s;
}

}  // namespace

OJson to_json(const RelaySyncResult& r) {
  OJson o = OJson::object();
  o["url"] = hide_url_userinfo(r.url);
  o["profiles"] = r.profiles;
  o["pruned"] = r.pruned;
  o["moderation"] = r.moderation;
  o["qualifications"] = r.qualifications;
  o["statusLists"] = r.status_lists;
  o["ratings"] = r.ratings;
  // The error text may repeat the relay's address, so it is cleaned with the URL at hand.
  o["error"] = r.error ? OJson(hide_url_secrets(*r.error, r.url)) : OJson(nullptr);
  o["latencyMs"] = r.latency_ms;
  // Kept for readers of the answer: a request cut before EOSE now makes the relay's "error".
  o["warning"] = nullptr;
  return o;
}

OJson to_json(const SyncReport& rep) {
  OJson o = OJson::object();
  OJson relays = OJson::array();
  for (const auto& r : rep.relays) relays.push_back(to_json(r));
  o["relays"] = std::move(relays);
  o["profilesTotal"] = rep.profiles_total;
  o["profilesUpdated"] = rep.profiles_updated;
  o["profilesPruned"] = rep.profiles_pruned;
  o["moderationUpdated"] = rep.moderation_updated;
  o["qualificationsUpdated"] = rep.qualifications_updated;
  o["statusListsUpdated"] = rep.status_lists_updated;
  o["ratingsUpdated"] = rep.ratings_updated;
  o["summary"] = rep.summary;
  return o;
}

Status write_meta_value(Db& db, const std::string& key, const std::string& value) {
  return db_exec(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2", key,
                 value);
}

RelayDirectoryFetch fetch_directory_events(const std::string& url) { return fetch_directory_events(url, nullptr); }

RelayDirectoryFetch fetch_directory_events(const std::string& url, VerifyPool* pool,
                                           std::chrono::milliseconds request_timeout) {
  return fetch_directory_events(url, pool, {PollStage{request_timeout, 0}}, nullptr);
}

RelayDirectoryFetch fetch_directory_events(const std::string& url, VerifyPool* pool,
                                           const std::vector<PollStage>& stages, ReadKey keys) {
  // With no stages given, one default stage is used. The repeated call passes a non-empty list, so
  // it goes no deeper.
  if (stages.empty()) return fetch_directory_events(url, pool, {PollStage{kDirectoryRequestTimeout, 0}}, keys);
  RelayDirectoryFetch out;
  out.url = url;
  // These names, the five requests in asked and the pointers in into are tied by index, so a new
  // request needs its entry at the same position in all three.
  const char* const what[] = {"карточки", "аттестации модерации", "квалификации", "status-листы", "оценки"};
  std::vector<StagedQuery> asked(5);
  asked[0].filter = filter_of({0}, kDirectoryCardLimit, true);
  asked[1].filter = filter_of({kKindModeration}, 300, false);
  asked[2].filter = filter_of({kKindQualification}, 1000, false);
  asked[3].filter = filter_of({kKindStatusList}, 1000, false);
  asked[4].filter = filter_of({kKindRatingReveal, kKindRatingCommit}, 2000, false);
  StagePlan plan{stages, RelayClock::now()};
  // The five requests share one connection, side by side, within the stages' whole time; a
  // NIP-42 AUTH only for a request the relay refuses without it.
  ReadKeySource key(keys);
  {
    ReadSession session(url, AuthPolicy::Public, key.get(), pool);
    read_staged(session, asked, plan);
  }
  std::vector<FetchedEvent>* into[] = {&out.cards, &out.attestations, &out.qualifications, &out.status_lists,
                                       &out.ratings};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    *into[i] = std::move(asked[i].events);
    // Newest first, so of two versions by one author, from 200 and 100, the first is stored and
    // the second is then skipped as older. Equal times keep the order of arrival.
    std::stable_sort(into[i]->begin(), into[i]->end(), [](const FetchedEvent& a, const FetchedEvent& b) {
      return a.event.created_at > b.event.created_at;
    });
  }
  StagedQuery& cards = asked.front();
  // This flag later allows pruning, which needs proof that the card request was answered to its
  // end.
  out.cards_complete = cards.answered;
  // The failure counts as a card error only when no cards came. If some did arrive, they are kept
  // and the failure is listed among the unfinished requests below.
  if (cards.failed && out.cards.empty()) out.card_error = *cards.failed;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const StagedQuery& q = asked[i];
    if (q.answered || (i == 0 && out.card_error)) continue;
    out.unfinished.push_back(fmt::format("{}: {}", what[i], q.failed ? *q.failed : q.miss));
  }
  out.elapsed_ms = ms_since(plan.start);
  return out;
}

void migrate_data_pictures(Db& db, const std::filesystem::path& data_dir) {
  // The rows are collected first and updated after the SELECT is closed, so the table is not
  // changed while it is being read.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = db.prepare("SELECT pubkey, picture FROM profiles WHERE picture LIKE 'data:%'");
    if (!st) return;
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      rows.emplace_back(st->text(0), st->text(1));
    }
  }
  for (const auto& [pubkey, picture] : rows) {
    // A picture that cannot be cached becomes an empty string. Such a row no longer matches
    // 'data:%' and is not tried again on the next sync.
    std::string ref = cache_card_picture(data_dir, picture).value_or("");
    // Stops at the first failed write; the rows left over still hold their data and are picked up
    // by the next sync.
    if (!db_exec(db, "UPDATE profiles SET picture = ?2 WHERE pubkey = ?1", pubkey, ref)) return;
  }
}

Result<SyncReport> sync_directory(DbAccess& db, const std::filesystem::path& data_dir, ReadKey keys) {
  std::vector<PollStage> stages;
  TW_CHECK(db.with([&](Db& d) -> Status {
    stages = relay_poll_stages(d);
    return {};
  }));
  // Ids and signatures are checked on every core while the relay threads read on.
  VerifyPool pool;
  // The fetcher refers to the pool and the stages by reference. Both outlive its use, because the
  // call joins its threads before it returns.
  return sync_directory_with(db, data_dir, [&pool, &stages, keys](const std::string& url) {
    return fetch_directory_events(url, &pool, stages, keys);
  });
}

Result<SyncReport> sync_directory(Db& db, const std::filesystem::path& data_dir, ReadKey keys) {
  DirectDb direct(db);
  return sync_directory(direct, data_dir, keys);
}

Result<SyncReport> sync_directory_with(Db& db, const std::filesystem::path& data_dir, const DirectoryFetcher& fetch) {
  DirectDb direct(db);
  return sync_directory_with(direct, data_dir, fetch);
}

Result<SyncReport> sync_directory_with(DbAccess& dba, const std::filesystem::path& data_dir,
                                       const DirectoryFetcher& fetch) {
  std::vector<std::string> urls;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    migrate_data_pictures(db, data_dir);
    TW_TRY(Stmt st, db.prepare("SELECT url FROM relays WHERE can_read = 1 ORDER BY id"));
    while (true) {
      TW_TRY(bool row, st.step());
      if (!row) break;
      urls.push_back(st.text(0));
    }
    return {};
  }));
  if (urls.empty()) return err("нет релеев с включённым чтением — добавьте на вкладке «Релеи»");

  // Sized before the threads start and not resized afterwards, so each thread can write its own
  // element without a lock.
  std::vector<RelayDirectoryFetch> fetched(urls.size());
  {
    // A jthread joins when destroyed, so the end of this block waits for the relays before fetched
    // is read.
    std::vector<std::jthread> threads;
    threads.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
      // Set ahead of the thread, so the slot names its relay even if the thread cannot be started.
      fetched[i].url = urls[i];
      // The index is copied because the loop variable moves on. Exceptions are caught inside,
      // since one that leaves a thread function ends the process; the slot is then reset and
      // carries just the error.
      auto body = [&, i] {
        try {
          fetched[i] = fetch(urls[i]);
          fetched[i].url = urls[i];
        } catch (const std::exception& e) {
          fetched[i] = RelayDirectoryFetch{};
          fetched[i].url = urls[i];
          fetched[i].card_error = fmt::format("сбой потока релея: {}", e.what());
        } catch (...) {
          fetched[i] = RelayDirectoryFetch{};
          fetched[i].url = urls[i];
          fetched[i].card_error = "сбой потока релея";
        }
      };
      try {
        threads.emplace_back(body);
      } catch (const std::exception& e) {
        fetched[i].card_error = fmt::format("не удалось запустить поток релея: {}", e.what());
      }
    }
  }

  // The relays were read without the database; each relay's events are stored in one step.
  SyncReport rep;
  for (const auto& f : fetched) {
    RelaySyncResult r;
    r.url = f.url;
    r.error = f.card_error;
    r.latency_ms = f.elapsed_ms;
    // A relay answered only when every request asked of it did; what the others gave is kept.
    if (!r.error && !f.unfinished.empty()) {
      std::string text = "не ответил на запросы — ";
      for (std::size_t i = 0; i < f.unfinished.size(); ++i) text += (i ? "; " : "") + f.unfinished[i];
      r.error = std::move(text);
    }
    TW_CHECK(dba.with([&](Db& db) -> Status {
      TW_CHECK(sync_cards(db, data_dir, f, r, rep));
      sync_side_lists(db, f, r, rep);
      // Pruning needs a full picture of the relay. An answer that reaches the limit may have been
      // cut short, so a missing author would not prove that the card is gone.
      if (!f.card_error && f.cards_complete && f.cards.size() < kDirectoryCardLimit) {
        std::set<std::string> authors;
        // Authors are taken from the fetched events before any check, so a card that arrived but
        // was rejected does not count as missing from the relay.
        for (const auto& fe : f.cards) authors.insert(fe.event.pubkey);
        TW_TRY(r.pruned, prune_relay_cards(db, f.url, authors));
        rep.profiles_pruned += r.pruned;
      }
      return {};
    }));
    rep.relays.push_back(std::move(r));
  }
  TW_CHECK(dba.with([&](Db& db) -> Status {
    (void)write_meta_value(db, "profiles_sync_at", rfc3339_now());
    // Counted after the last relay, so the total reflects both new and pruned cards.
    rep.profiles_total = count_profiles(db);
    return {};
  }));
  // Made last because it reads the totals and the per-relay results filled in above.
  rep.summary = summary_of(rep);
  return rep;
}

}  // namespace tw
