/*
 * Brings the node's own published card back from the relays: to restore local cards, to merge with
 * them, or to list what the relays hold. The relay operations share one shape: the database is
 * held briefly to pick relays and polling stages, the relays are then read in parallel without it,
 * and the result is applied in a second dba.with. What failed on a relay is collected next to the
 * events, so that "no card found" is told apart from "nobody answered". Restoring ends in
 * fill_cards_locked, which decides both sides before it writes either.
 */
#include "actions/fill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "actions/card_content.hpp"
#include "actions/cards.hpp"
#include "actions/marks.hpp"
#include "actions/merge.hpp"
#include "actions/publish.hpp"
#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "keystore/keystore.hpp"
#include "records/convert.hpp"
#include "records/relay_miss.hpp"
#include "relay/relays.hpp"
#include "util/text.hpp"

namespace tw {
namespace {

// Hex keys may differ in letter case and still be the same key.
bool same_key(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// One scoped thread per relay, each read in the polling stages, answering NIP-42 with `keys`;
// a thread that fails contributes nothing. `notes` names the relays that did not answer and
// those whose read ended before EOSE.
std::vector<std::vector<FetchedEvent>> fetch_all_cards(const std::vector<RelayRow>& relays, const std::string& key,
                                                       const std::vector<PollStage>& stages, ReadKey keys,
                                                       OwnCardReads* notes = nullptr) {
  // Each thread writes only the slot of its own index, so no lock is needed, and slot i keeps
  // belonging to relay i.
  std::vector<AuthorCardsReport> got(relays.size());
  {
    // The inner block ends the life of the jthreads, which joins them; `got` may be read only
    // after that.
    std::vector<std::jthread> threads;
    threads.reserve(relays.size());
    for (std::size_t i = 0; i < relays.size(); ++i)
      threads.emplace_back([&, i] {
        // An exception leaving a thread function would end the whole process, so it is turned into
        // an error of this one relay.
        try {
          got[i] = author_cards_report(relays[i].url, key, stages, keys);
        } catch (...) {
          got[i] = AuthorCardsReport{relays[i].url, {}, std::string("поток чтения завершился с паникой"), std::nullopt};
        }
      });
  }
  std::vector<std::vector<FetchedEvent>> out;
  out.reserve(got.size());
  for (auto& r : got) {
    if (notes) {
      ++notes->asked;
      // A read cut before EOSE is no answer either; what it gave is still used.
      if (r.error) notes->unanswered.push_back(fmt::format("{}: {}", hide_url_userinfo(r.url), *r.error));
      else if (r.cut) notes->unanswered.push_back(fmt::format("{}: {}", hide_url_userinfo(r.url), *r.cut));
    }
    out.push_back(std::move(r.events));
  }
  return out;
}

// What a summary adds when some relay did not answer or its read was cut short.
std::string own_cards_cut_note(const OwnCardReads& notes) {
  std::string out;
  if (!notes.unanswered.empty())
    out += fmt::format("; не ответили релеи ({} из {}): {}", notes.unanswered.size(), notes.asked,
                       fmt::join(notes.unanswered, "; "));
  return out;
}

// None of the relays answered: nothing can be said of the published card.
std::optional<std::string> own_cards_unread(const OwnCardReads& notes) {
  // Having asked nobody is not a failure here; callers treat an empty relay list separately. With
  // 3 asked and 2 unanswered the reading still counts, and own_cards_cut_note names the two.
  if (notes.asked == 0 || notes.unanswered.size() < notes.asked) return std::nullopt;
  return fmt::format("опубликованная карточка не прочитана: ни один релей с включённым чтением не ответил ({})",
                     fmt::join(notes.unanswered, "; "));
}

// Keeps an absent member apart from an empty one, which json_text_field does not; the check for
// old cards below depends on "v" being absent.
std::optional<std::string> member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<Event> newest_own_event(const std::vector<std::vector<FetchedEvent>>& per_relay,
                                      std::string_view pubkey) {
  std::optional<Event> best;
  for (const auto& events : per_relay)
    for (const auto& fe : events) {
      // A relay may return anything, so events of other authors are dropped before the times are
      // compared.
      if (!same_key(fe.event.pubkey, pubkey)) continue;
      // An event not yet marked as verified gets its signature checked here, and a failing one
      // cannot become the newest however late it is dated.
      if (!fe.verified && !verify_event(fe.event)) continue;
      if (!best || fe.event.created_at >= best->created_at) best = fe.event;
    }
  return best;
}

Result<std::optional<OwnCard>> fetch_own_card(DbAccess& dba, std::string_view pubkey, OwnCardReads* notes,
                                              ReadKey keys) {
  std::vector<RelayRow> relays;
  std::vector<PollStage> stages;
  // The database is needed only for the relay list and the stages; the slow network reading
  // happens after it is released.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(relays, select_relays(db, "read"));
    stages = relay_poll_stages(db);
    return {};
  }));
  // `notes` is left untouched, so its `asked` count does not grow and own_cards_unread does not
  // report a failure.
  if (relays.empty()) return std::optional<OwnCard>{};
  auto per_relay = fetch_all_cards(relays, std::string(pubkey), stages, keys, notes);
  auto newest = newest_own_event(per_relay, pubkey);
  if (!newest) return std::optional<OwnCard>{};
  // The card is the kind 0 event, hence the literal 0. Together with the relays added below this
  // can serve as a `seen` entry when the next version is dated.
  KnownVersion version{newest->created_at, newest->id, 0, {}};
  // The relays that served that very card.
  const auto has_newest = [&](const FetchedEvent& fe) { return fe.event.id == newest->id; };
  // fetch_all_cards keeps the order of `relays`, so index i names the relay that gave
  // per_relay[i].
  for (std::size_t i = 0; i < per_relay.size(); ++i)
    if (std::any_of(per_relay[i].begin(), per_relay[i].end(), has_newest))
      version.relays.push_back(hide_url_userinfo(relays[i].url));
  return std::optional<OwnCard>{
      OwnCard{newest->id, event_time_text(newest->created_at), parse_card_sides(newest->content), std::move(version)}};
}

Result<std::optional<OwnCard>> fetch_own_card(Db& db, std::string_view pubkey) {
  DirectDb direct(db);
  return fetch_own_card(direct, pubkey);
}

Result<MergeReport> merge_cards(DbAccess& dba, const std::filesystem::path& data_dir, bool dry_run,
                                bool prefer_remote, ReadKey keys) {
  TW_TRY(KeystoreFile ks, keystore_load(data_dir));
  OwnCardReads notes;
  TW_TRY(auto remote, fetch_own_card(dba, ks.pubkey, &notes, keys));
  // Must come before the merge: with every relay silent `remote` is empty, and the merge would
  // take that for a card that was never published.
  if (auto unread = own_cards_unread(notes)) return err(*unread);
  // The local cards are read again here, after the relays answered.
  std::optional<MergeReport> merged;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(merged, merge_cards_against(db, remote, dry_run, prefer_remote));
    return {};
  }));
  // A merge made on partial answers still succeeds, but its summary says which relays were
  // missing.
  merged->summary += own_cards_cut_note(notes);
  return std::move(*merged);
}

Result<MergeReport> merge_cards(Db& db, const std::filesystem::path& data_dir, bool dry_run, bool prefer_remote,
                                ReadKey keys) {
  DirectDb direct(db);
  return merge_cards(direct, data_dir, dry_run, prefer_remote, keys);
}

OwnEventsReport own_events_report(Db& db, std::string pubkey, std::string npub,
                                  const std::vector<AuthorCardsReport>& results) {
  OwnEventsReport r;
  r.pubkey = std::move(pubkey);
  r.npub = std::move(npub);
  r.relays_total = results.size();
  // The id of the last event the node recorded as its own; the matching entry of the report gets
  // matches_last.
  const auto last = meta_get(db, "last_event_id");
  std::vector<std::string> seen;
  for (const auto& res : results) {
    // A read cut before EOSE (its deadline, a CLOSED) is no answer; what it gave is kept.
    if (res.error) r.unanswered.push_back(RelayMiss{res.url, *res.error});
    else if (res.cut) r.unanswered.push_back(RelayMiss{res.url, *res.cut});
    else ++r.relays_ok;
    for (const auto& fe : res.events) {
      // An event held by several relays is listed once, under the first relay in the order of
      // `results`.
      if (std::find(seen.begin(), seen.end(), fe.event.id) == seen.end()) {
        seen.push_back(fe.event.id);
        r.events.push_back(FetchedOwnEvent{res.url, fe.event.id, fe.event.created_at, fe.verified,
                                           last && *last == fe.event.id, fe.event.content});
      }
      // Every verified event is kept locally, and a failed store is ignored because the report
      // does not depend on it.
      if (fe.verified) (void)store_event_row(db, fe.event);
    }
  }
  // Newest first, with the lower id first within one second, so the order does not depend on which
  // relay was read first.
  std::stable_sort(r.events.begin(), r.events.end(), [](const FetchedOwnEvent& a, const FetchedOwnEvent& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id < b.id;
  });
  const auto verified = std::count_if(r.events.begin(), r.events.end(), [](const auto& e) { return e.verified; });
  r.summary = fmt::format("прочитано событий: {} (подписей верно: {}) с {} из {} релеев", r.events.size(), verified,
                          r.relays_ok, r.relays_total);
  return r;
}

Result<OwnEventsReport> fetch_own_events(DbAccess& dba, const std::filesystem::path& data_dir, ReadKey keys) {
  TW_TRY(KeystoreFile ks, keystore_load(data_dir));
  std::vector<RelayRow> relays;
  std::vector<PollStage> stages;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(relays, select_relays(db, "read"));
    stages = relay_poll_stages(db);
    return {};
  }));
  // Without relays there is nothing to list, so this is an error here, while fetch_own_card
  // returns an empty result.
  if (relays.empty()) return err("нет релеев с включённым чтением");
  // One slot per relay, written by that relay's thread alone; the block below joins all threads
  // before the results are used.
  std::vector<AuthorCardsReport> results(relays.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(relays.size());
    for (std::size_t i = 0; i < relays.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          results[i] = author_cards_report(relays[i].url, ks.pubkey, stages, keys);
        } catch (...) {
          results[i] = AuthorCardsReport{relays[i].url, {}, std::string("поток чтения завершился с паникой"), std::nullopt};
        }
      });
  }
  std::optional<OwnEventsReport> report;
  // The report is built with the database held, since it reads the last id and stores the verified
  // events.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    report = own_events_report(db, ks.pubkey, ks.npub, results);
    return {};
  }));
  return std::move(*report);
}

Result<OwnEventsReport> fetch_own_events(Db& db, const std::filesystem::path& data_dir, ReadKey keys) {
  DirectDb direct(db);
  return fetch_own_events(direct, data_dir, keys);
}

namespace {

// Expects to run inside a transaction: it reads the deletion marks and local rows, decides on both
// sides and then writes. Content that is not JSON is refused before the first write.
Result<FillReport> fill_cards_locked(Db& db, std::string source, std::string event_id, std::string created_at,
                                           std::string_view content, bool overwrite) {
  FillReport r;
  r.source = std::move(source);
  r.event_id = std::move(event_id);
  r.created_at = std::move(created_at);

  auto root = parse_json(content);
  if (!root) return errf("опубликованная карточка не разобрана как JSON: {}", root.error());

  // Stays null when the content has no "tarnwick" object. Then neither side has a source and the
  // summary says the card holds no data.
  const Json* t = nullptr;
  if (root->is_object()) {
    auto it = root->find("tarnwick");
    if (it != root->end() && it->is_object()) t = &*it;
  }
  const Json* worker_obj = nullptr;
  const Json* employer_obj = nullptr;
  std::optional<std::string> did;
  if (t) {
    if (auto it = t->find("worker"); it != t->end() && it->is_object()) worker_obj = &*it;
    if (auto it = t->find("employer"); it != t->end() && it->is_object()) employer_obj = &*it;
    if (auto d = member_text(*t, "did"); d && !trim_ws(*d).empty()) did = std::string(trim_ws(*d));
  }
  const Json sides = parse_card_sides(content);

  bool worker_deleted = false, company_deleted = false;
  // Marks bind only to the event ids recorded with them. If this event is one of those, its
  // deleted sides are not restored, not even with `overwrite`. Any other event leaves both flags
  // false, and the marks are passed on for clearing together with the sides it contains.
  DeletedMarks marks = read_deleted_sides(db);
  if (std::find(marks.events.begin(), marks.events.end(), r.event_id) != marks.events.end()) {
    worker_deleted = std::find(marks.sides.begin(), marks.sides.end(), "worker") != marks.sides.end();
    company_deleted = std::find(marks.sides.begin(), marks.sides.end(), "employer") != marks.sides.end();
  } else if (!marks.sides.empty()) {
    (void)clear_republished_deleted_marks(db, sides);
  }

  std::optional<ProfileRow> worker;
  if (worker_obj) {
    worker = card_fields_from_json(*worker_obj);
  } else if (t) {
    const auto v = member_text(*t, "v");
    // An old card has either no text "v" but at least one of these four members, or "v" equal to
    // "0.1". A card with another "v" and no "worker" object, such as one with just the employer
    // side, therefore yields no worker card.
    const bool old_shape = (!v && (t->contains("roles") || t->contains("skills") || t->contains("salary") ||
                                   t->contains("remote"))) ||
                           (v && *v == "0.1");
    if (old_shape) {
      // In the old shape the name, description and location sit at the root of the content, while
      // the other fields are inside "tarnwick".
      ProfileRow w;
      w.headline = json_text_field(*root, "name");
      w.about = json_text_field(*root, "about");
      w.location = json_text_field(*root, "location");
      w.roles = json_list_field(*t, "roles");
      w.skills = json_list_field(*t, "skills");
      w.salary = json_text_field(*t, "salary");
      auto remote = t->find("remote");
      w.remote = remote != t->end() && remote->is_boolean() && remote->get<bool>();
      // A headline or a description is required; roles or a salary alone do not make a worker
      // card.
      if (!w.headline.empty() || !w.about.empty()) worker = std::move(w);
    }
  }

  // Decide both sides first, so that a refused company card leaves the worker card untouched too.
  bool write_worker = false, write_company = false;
  if (worker) {
    if (worker_deleted) {
      r.worker_skipped = true;
    } else {
      TW_TRY(auto local, read_profile_row(db));
      // A local row that exists but is empty by profile_row_is_empty is filled like a missing one;
      // a row with content is replaced only with `overwrite`.
      if (local && !overwrite && !profile_row_is_empty(*local))
        r.worker_skipped = true;
      else
        write_worker = true;
    }
  }
  std::optional<CompanyRow> company;
  if (employer_obj) {
    if (company_deleted) {
      r.company_skipped = true;
    } else {
      company = company_fields_from_json(*employer_obj);
      TW_TRY(auto local, read_company_row(db));
      if (local && !overwrite && !company_card_is_empty(*local)) {
        r.company_skipped = true;
      } else {
        // A published INN with wrong check digits is dropped rather than allowed to fail the
        // restore of the other company fields.
        if (!trim_ws(company->inn).empty() && !check_inn(company->inn)) company->inn.clear();
        // Checked before the worker card is written. save_company_row would find the same fault,
        // but only after that write.
        TW_CHECK(validate_company_row(*company));
        write_company = true;
      }
    }
  }
  if (write_worker) {
    TW_CHECK(save_profile_row(db, *worker));
    // Runs after the save, which guarantees that row 1 exists. A did already present locally is
    // kept, even with `overwrite`.
    if (did) TW_CHECK(db_exec(db, "UPDATE profile SET did = ?1 WHERE id = 1 AND (did IS NULL OR did = '')", *did));
    r.worker_filled = true;
  }
  if (write_company) {
    TW_CHECK(save_company_row(db, *company));
    r.company_filled = true;
  }

  std::vector<std::string> pieces;
  if (r.worker_filled) pieces.emplace_back("карточка соискателя");
  if (r.company_filled) pieces.emplace_back("карточка компании");
  if (worker_deleted) pieces.emplace_back("карточка соискателя удалена — не восстанавливаем");
  if (company_deleted) pieces.emplace_back("карточка компании удалена — не восстанавливаем");
  // A side skipped because it was deleted has its own phrase above, so the "already filled" phrase
  // is limited to the other reason for skipping.
  if (!worker_deleted && r.worker_skipped) pieces.emplace_back("карточка соискателя уже заполнена (не перезаписана)");
  if (!company_deleted && r.company_skipped) pieces.emplace_back("карточка компании уже заполнена (не перезаписана)");
  if (pieces.empty())
    r.summary = "в опубликованной карточке нет данных ни для одной из сторон";
  else
    r.summary = fmt::format("заполнено из {}: {}", r.source == "local" ? "локального кэша" : "релея",
                            fmt::join(pieces, ", "));

  // Recorded even when both sides were skipped, since it describes what is published and not what
  // was written locally.
  TW_CHECK(meta_set(db, "last_published_cards", dump_compact(sides)));
  return r;
}

}  // namespace

Result<FillReport> fill_cards_from_content(Db& db, std::string source, std::string event_id, std::string created_at,
                                           std::string_view content, bool overwrite) {
  // The emptiness checks and the writes see one state: another writer waits for the lock.
  return immediate_transaction(db, [&] {
    return fill_cards_locked(db, std::move(source), std::move(event_id), std::move(created_at), content, overwrite);
  });
}

Result<FillReport> fill_cards_from_published(DbAccess& dba, const std::filesystem::path& data_dir, bool overwrite,
                                             bool remote, ReadKey keys) {
  TW_TRY(KeystoreFile ks, keystore_load(data_dir));
  std::optional<FillReport> filled;
  std::vector<RelayRow> relays;
  std::vector<PollStage> stages;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    // The local copy is tried first unless the caller asks for the relays. If filling from it
    // fails, that error is returned and the relays are not tried.
    if (!remote) {
      TW_TRY(Stmt st, db.prepare("SELECT id, content, created_at FROM events\n"
                                 "             WHERE kind = '0' AND author = ?1\n"
                                 "             ORDER BY created_at DESC LIMIT 1"));
      st.bind(1, ks.pubkey);
      TW_TRY(bool row, st.step());
      if (row) {
        TW_TRY(filled, fill_cards_from_content(db, "local", st.text(0), st.text(2), st.text(1), overwrite));
        return {};
      }
    }
    // Reached when `remote` is set or when the events table has no own card.
    TW_TRY(relays, select_relays(db, "read"));
    stages = relay_poll_stages(db);
    return {};
  }));
  // A fill from the local copy is complete at this point, and no network is touched.
  if (filled) return std::move(*filled);
  if (relays.empty()) return err("нет локальной копии карточки и нет релеев с включённым чтением — нечего восстанавливать");
  // The relays are read without the database.
  OwnCardReads notes;
  auto newest = newest_own_event(fetch_all_cards(relays, ks.pubkey, stages, keys, &notes), ks.pubkey);
  // Checked before the "not found" error below, which is thus given only when at least one relay
  // really answered.
  if (auto unread = own_cards_unread(notes)) return err(*unread);
  if (!newest)
    return errf("опубликованная карточка не найдена: ни локально, ни в релеях с включённым чтением{}",
                own_cards_cut_note(notes));
  TW_CHECK(dba.with([&](Db& db) -> Status {
    (void)store_event_row(db, *newest);
    // The source "relay" picks the wording of the summary, and the time is turned into text as in
    // the stored events.
    TW_TRY(filled, fill_cards_from_content(db, "relay", newest->id, event_time_text(newest->created_at),
                                           newest->content, overwrite));
    return {};
  }));
  filled->summary += own_cards_cut_note(notes);
  return std::move(*filled);
}

Result<FillReport> fill_cards_from_published(Db& db, const std::filesystem::path& data_dir, bool overwrite,
                                             bool remote, ReadKey keys) {
  DirectDb direct(db);
  return fill_cards_from_published(direct, data_dir, overwrite, remote, keys);
}

OJson to_json(const FetchedOwnEvent& e) {
  OJson o = OJson::object();
  // The report keeps the address as configured, so a password in it has to be hidden on the way
  // out.
  o["relay"] = hide_url_userinfo(e.relay);
  o["id"] = e.id;
  o["createdAt"] = e.created_at;
  o["verified"] = e.verified;
  o["matchesLast"] = e.matches_last;
  o["content"] = e.content;
  return o;
}

OJson to_json(const OwnEventsReport& r) {
  OJson o = OJson::object();
  o["pubkey"] = r.pubkey;
  o["npub"] = r.npub;
  o["relaysOk"] = r.relays_ok;
  o["relaysTotal"] = r.relays_total;
  OJson events = OJson::array();
  for (const auto& e : r.events) events.push_back(to_json(e));
  o["events"] = std::move(events);
  o["summary"] = r.summary;
  o["unanswered"] = to_json(r.unanswered);
  // Kept for readers of the answer: a read cut before EOSE is now in "unanswered".
  o["warnings"] = OJson::array();
  return o;
}

OJson to_json(const FillReport& r) {
  OJson o = OJson::object();
  o["source"] = r.source;
  o["eventId"] = r.event_id;
  o["createdAt"] = r.created_at;
  o["workerFilled"] = r.worker_filled;
  o["companyFilled"] = r.company_filled;
  // True for a deleted side as well as for one already filled locally; only the summary tells the
  // two apart.
  o["workerSkipped"] = r.worker_skipped;
  o["companySkipped"] = r.company_skipped;
  o["summary"] = r.summary;
  return o;
}

// The generic forms are converted from the ordered ones, so a member added to to_json appears in
// both.
Json to_value(const FetchedOwnEvent& e) { return to_generic(to_json(e)); }
Json to_value(const OwnEventsReport& r) { return to_generic(to_json(r)); }
Json to_value(const FillReport& r) { return to_generic(to_json(r)); }

}  // namespace tw
