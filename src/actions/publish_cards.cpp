/*
 * Publishes the node's card, a kind 0 event built from the local worker and company rows, and
 * takes one or both sides of it off the relays again. Deleting and pausing share one path: an
 * optional kind 5 deletion, then a replacement card holding only the side that stays, then the
 * local changes. Resuming publishes the card anew and works out which paused sides it carried. The
 * paused sides and the deleted marks in the database tie these together: a withdrawal adds to
 * them, and a publish that reaches a relay clears those of the sides it carried.
 */
#include "actions/publish_cards.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "actions/card_content.hpp"
#include "actions/cards.hpp"
#include "actions/marks.hpp"
#include "actions/merge.hpp"
#include "cards/index.hpp"
#include "db/meta.hpp"
#include "db/transaction.hpp"
#include "keystore/keystore.hpp"
#include "records/convert.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The cache is off so that each withdrawal and each resume signs a fresh event dated by the
// current records instead of resending an earlier one. The bits come from the stored setting, and
// one retry with more work stays allowed.
PublishOptions withdraw_options() {
  PublishOptions o;
  o.pow_bits = std::nullopt;
  o.use_cache = false;
  o.auto_retry = true;
  o.merge = false;
  return o;
}

// With none accepting, each relay's answer follows.
std::string accepted_piece(uint64_t n, const std::string& answers) {
  // `answers` is empty when the replacement failed before there were any relay results, since
  // delete_cards fills it only from a finished publish that no relay took.
  if (n > 0) return fmt::format("заменяющее kind 0 принято релеев: {}", n);
  if (answers.empty()) return "заменяющее событие не принял ни один релей";
  return fmt::format("заменяющее событие не принял ни один релей ({})", answers);
}

// What the relays' lines call the deletion.
constexpr std::string_view kDeletionWhat = "удаление NIP-09";

// The summary of a deletion after `pieces` (what was deleted locally): the replacement, the NIP-09
// and, when no relay serves the replacement, that the relays keep the card; then the warnings.
std::string withdraw_summary(const DeleteReport& r, std::vector<std::string> pieces,
                             const std::vector<std::string>& known) {
  // The replacement is always mentioned, the deletion only when its event was published without an
  // error, even if no relay accepted it.
  pieces.push_back(accepted_piece(r.replacement_published, r.replacement_answers));
  if (r.kind5_event_id)
    pieces.push_back(fmt::format("NIP-09 отправлен на {} релеев ({})", r.kind5_published, fmt::join(known, ", ")));
  if (r.replacement_published == 0)
    pieces.emplace_back("релеи, где карточка была опубликована, продолжают её отдавать — повторите, когда релей "
                        "примет замену");
  pieces.insert(pieces.end(), r.warnings.begin(), r.warnings.end());
  return fmt::format("{}", fmt::join(pieces, "; "));
}

}  // namespace

Tags card_event_tags() { return {{"client", kClientTag}, {"t", "tarnwick"}}; }

// These names go into reports only. The side lists kept in the database call the company side
// "employer", so the two must not be compared.
const char* card_side_name(CardSide side) {
  switch (side) {
    case CardSide::Worker: return "worker";
    case CardSide::Company: return "company";
    default: return "both";
  }
}

// A reason of nothing but whitespace counts as none and gets the default text.
std::string deletion_reason(std::string_view reason) {
  std::string_view t = trim_ws(reason);
  return t.empty() ? std::string("карточка удалена автором") : std::string(t);
}

// The "e" tags name the known versions one by one, while the "a" tag covers the whole address,
// whose last part is empty for kind 0. Ids x and y for pubkey p give e x, e y, k 0 and a 0:p: in
// that order.
Tags deletion_tags(const std::vector<std::string>& ids, std::string_view pubkey) {
  Tags tags;
  for (const auto& id : ids) tags.push_back({"e", id});
  tags.push_back({"k", "0"});
  tags.push_back({"a", fmt::format("0:{}:", pubkey)});
  return tags;
}

// The keystore is unlocked first, so a wrong password ends the call before the merge or the
// publish changes anything. After that come the merge, the content, the publish and the clearing
// of marks, in this order, because each step uses what the one before it left.
Result<PublishReport> publish_cards(DbAccess& dba, const std::filesystem::path& data_dir, std::string_view password,
                                    const PublishOptions& options) {
  TW_TRY(KeystoreFile ks, keystore_load(data_dir));
  TW_TRY(KeyPair keys, keystore_unlock(ks, password));

  std::optional<MergeReport> merge;
  if (options.merge) {
    // A failed merge does not stop the publish; it is reported as skipped with its error. The
    // merge runs before the rows are read below, so the card is built from the rows as the merge
    // left them.
    auto m = merge_cards(dba, data_dir, false, false, &keys);
    merge = m ? std::move(*m) : merge_skipped_report(m.error());
  }

  std::string content;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(auto worker, read_profile_row(db));
    TW_TRY(auto company, read_company_row(db));
    // A row may exist without enough in it to count as a card; it is dropped here, so an empty
    // side is neither published nor enough to publish on its own.
    if (!profile_present(worker)) worker.reset();
    if (!company_present(company)) company.reset();
    if (!worker && !company)
      return err("заполните карточку: соискателя («Моя карточка») или компании («Карточка компании»)");
    content = build_card_content(db, ks.did, worker, company, true);
    return {};
  }));
  PublishOptions dated = options;
  // The version the merge found on the relays may be missing from the local records, so it is
  // passed on and the new card is dated after it.
  if (merge && merge->remote_version) dated.seen.push_back(*merge->remote_version);
  TW_TRY(PublishReport report, sign_and_publish_event(dba, data_dir, keys, 0, card_event_tags(), content, dated));

  // With no relay serving the card, the marks and pauses stay as they were, since nothing has
  // returned to the relays.
  if (report.publishedCount > 0) {
    // The sides are read from the event that went out, not from the rows, which may have changed
    // while the relays were answering.
    const Json sides = parse_card_sides(report.event.content);
    TW_CHECK(dba.with([&](Db& db) {
      // Marks and pauses change in one transaction, so a failure cannot leave a side cleared in
      // one list and still held in the other.
      return immediate_transaction(db, [&]() -> Status {
        TW_CHECK(clear_republished_deleted_marks(db, sides));
        auto paused = read_paused_sides(db);
        if (paused.empty()) return ok_status();
        // Only sides the card carried are resumed: with worker and employer paused and a card
        // holding worker alone, employer stays paused.
        std::erase_if(paused, [&](const std::string& s) { return sides.contains(s); });
        return store_paused_sides(db, paused);
      });
    }));
  }
  if (merge) report.merge = merge_report_to_json(*merge);
  return report;
}

Result<PublishReport> publish_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                    const PublishOptions& options) {
  DirectDb direct(db);
  return publish_cards(direct, data_dir, password, options);
}

// A failed deletion or replacement is noted in the report and the work goes on; keystore and
// database errors end the call. In Pause mode the local rows are kept, and adding to the list of
// paused sides is left to pause_cards.
Result<DeleteReport> delete_cards(DbAccess& dba, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side, bool kind5, std::string_view reason, WithdrawMode mode) {
  TW_TRY(KeystoreFile ks, keystore_load(data_dir));
  TW_TRY(KeyPair keys, keystore_unlock(ks, password));

  DeleteReport r;
  r.side = card_side_name(side);

  // Known card events: the newest local one, then the newest published one when it differs.
  std::vector<std::string> known;
  PublishOptions withdraw = withdraw_options();
  TW_CHECK(dba.with([&](Db& db) -> Status {
    // store_event_row writes the kind as text, hence the quoted '0'.
    TW_TRY(Stmt st, db.prepare("SELECT id FROM events WHERE kind = '0' AND author = ?1\n"
                               "             ORDER BY created_at DESC LIMIT 1"));
    st.bind(1, ks.pubkey);
    TW_TRY(bool row, st.step());
    if (row) known.push_back(st.text(0));
    return {};
  }));
  // A failed fetch is not an error: the withdrawal goes on with the local card alone. The remote
  // version is passed on for dating even when its id is already known.
  if (auto remote = fetch_own_card(dba, ks.pubkey, nullptr, &keys); remote && *remote) {
    if (!contains(known, (*remote)->event_id)) known.push_back((*remote)->event_id);
    withdraw.seen.push_back((*remote)->version);
  }

  std::string content;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(auto worker, read_profile_row(db));
    TW_TRY(auto company, read_company_row(db));
    std::optional<ProfileRow> keep_worker;
    std::optional<CompanyRow> keep_company;
    // The replacement keeps the side that was not named, if it is filled in. Withdrawing Company
    // with both filled leaves a worker card; withdrawing both leaves a card without sides and
    // `extras` false.
    if (side == CardSide::Company && profile_present(worker)) keep_worker = worker;
    if (side == CardSide::Worker && company_present(company)) keep_company = company;
    const bool extras = keep_worker || keep_company;
    content = build_card_content(db, ks.did, keep_worker, keep_company, extras);
    return {};
  }));

  // The deletion goes out before the replacement: relays drop every version of the card up to the
  // deletion's time (its "a" tag), so a replacement sent first would be deleted with the old card.
  // The publisher dates the deletion at the newest known card at least and the replacement after
  // both, without waiting for the clock.
  if (kind5 && !known.empty()) {
    // Skipped when no card is known, as there would be no id to name. An error is kept in
    // `kind5_error`, and the replacement below is still tried.
    auto del = sign_and_publish_event(dba, data_dir, keys, 5, deletion_tags(known, ks.pubkey), deletion_reason(reason),
                                      withdraw);
    if (del) {
      r.kind5_event_id = del->event.id;
      r.kind5_published = del->publishedCount;
      r.warnings = unpublished_relay_warnings(del->relays, kDeletionWhat);
    } else {
      r.kind5_error = del.error();
    }
    // Lists what the deletion was meant to cover, also when sending it failed.
    r.kind5_targets = known;
  }
  auto replacement = sign_and_publish_event(dba, data_dir, keys, 0, card_event_tags(), content, withdraw);
  if (replacement) {
    r.replacement_event_id = replacement->event.id;
    r.replacement_published = replacement->publishedCount;
    r.warnings.insert(r.warnings.end(), replacement->warnings.begin(), replacement->warnings.end());
    // The deletion and the replacement name the same version dated too far ahead once.
    for (std::size_t i = r.warnings.size(); i-- > 0;)
      if (std::find(r.warnings.begin(), r.warnings.begin() + static_cast<std::ptrdiff_t>(i), r.warnings[i]) !=
          r.warnings.begin() + static_cast<std::ptrdiff_t>(i))
        r.warnings.erase(r.warnings.begin() + static_cast<std::ptrdiff_t>(i));
    if (replacement->publishedCount == 0) r.replacement_answers = relay_answers_text(replacement->relays);
  } else {
    r.replacement_error = replacement.error();
  }

  // The names here are "worker" and "employer", the form the marks and the paused list use.
  const auto sides = side_list(side);
  // A pause that no relay serves withdrew nothing: the card stays active and no mark says the
  // sides left the published card. A deletion still deletes the local card it was asked to; its
  // marks keep a merge or fill from bringing the sides back from relays that still serve them.
  const bool withdrawn = r.replacement_published > 0;
  if (mode == WithdrawMode::Pause && !withdrawn) {
    r.summary = withdraw_summary(r, {}, known);
    return r;
  }
  // Rows, marks and the directory entry change in one transaction, so a failure cannot leave a
  // deleted side without the mark that keeps a merge from restoring it.
  TW_CHECK(dba.with([&](Db& db) {
    return immediate_transaction(db, [&]() -> Status {
      if (mode == WithdrawMode::Delete) {
        if (contains(sides, "worker")) {
          TW_CHECK(db_exec(db, "DELETE FROM profile WHERE id = 1"));
          // False when there was no row, so the summary does not claim a deletion that did not
          // happen.
          r.worker_deleted = db.changes() > 0;
        }
        if (contains(sides, "employer")) {
          TW_CHECK(db_exec(db, "DELETE FROM company WHERE id = 1"));
          r.company_deleted = db.changes() > 0;
        }
      }

      // The marks are read under the write lock and extended without duplicates, so earlier ones
      // survive. A pause that succeeded records them too; publish_cards clears them once the side
      // is published again.
      DeletedMarks marks = read_deleted_sides(db);
      for (const auto& s : sides)
        if (!contains(marks.sides, s)) marks.sides.push_back(s);
      for (const auto& id : known)
        if (!contains(marks.events, id)) marks.events.push_back(id);
      TW_CHECK(record_deleted_marks(db, marks.sides, marks.events));

      TW_TRY(auto worker_after, read_profile_row(db));
      TW_TRY(auto company_after, read_company_row(db));
      // The rows are read again after the deletes: the directory card goes only when neither side
      // is left locally, so deleting one of two sides keeps it.
      if (mode == WithdrawMode::Delete && !profile_present(worker_after) && !company_present(company_after)) {
        TW_TRY(r.index_deleted, delete_directory_card(db, ks.pubkey, nullptr));
      }
      return ok_status();
    });
  }));

  std::vector<std::string> pieces;
  if (r.worker_deleted) pieces.emplace_back("карточка соискателя удалена");
  if (r.company_deleted) pieces.emplace_back("карточка компании удалена");
  if (r.index_deleted) pieces.emplace_back("убрана из локального индекса");
  r.summary = withdraw_summary(r, pieces, known);
  return r;
}

Result<DeleteReport> delete_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side, bool kind5, std::string_view reason, WithdrawMode mode) {
  DirectDb direct(db);
  return delete_cards(direct, data_dir, password, side, kind5, reason, mode);
}

// Lets delete_cards do the relay work in Pause mode, then records the pause in a transaction of
// its own. A pause that no relay served returns a report with `error` set, not a failed result, so
// callers have to look at that field.
Result<PauseReport> pause_cards(DbAccess& dba, const std::filesystem::path& data_dir, std::string_view password,
                                CardSide side, bool kind5, std::string_view reason) {
  TW_TRY(DeleteReport d, delete_cards(dba, data_dir, password, side, kind5, reason, WithdrawMode::Pause));
  // Paused only when a relay serves the replacement; otherwise the card stays active and the list
  // of paused sides is left as it was.
  const bool done = d.replacement_published > 0;
  std::vector<std::string> paused;
  TW_CHECK(dba.with([&](Db& db) {
    if (!done) {
      paused = read_paused_sides(db);
      return ok_status();
    }
    // The list is read inside the transaction that writes it, so sides another command paused
    // meanwhile are kept. Pausing the same side twice leaves one entry.
    return immediate_transaction(db, [&]() -> Status {
      paused = read_paused_sides(db);
      for (const auto& s : side_list(side))
        if (!contains(paused, s)) paused.push_back(s);
      return store_paused_sides(db, paused);
    });
  }));

  PauseReport r;
  r.side = d.side;
  r.paused_sides = paused;
  r.replacement_event_id = d.replacement_event_id;
  r.replacement_published = d.replacement_published;
  r.replacement_error = d.replacement_error;
  r.kind5_event_id = d.kind5_event_id;
  r.kind5_published = d.kind5_published;
  r.kind5_error = d.kind5_error;
  r.warnings = d.warnings;
  std::vector<std::string> pieces{accepted_piece(r.replacement_published, d.replacement_answers)};
  if (r.kind5_event_id) pieces.push_back(fmt::format("NIP-09 принято релеев: {}", r.kind5_published));
  if (done) {
    pieces.emplace_back("карточка сохранена локально — «Вернуть в поиск» восстановит публикацию");
  } else {
    // A publish that failed outright and one that finished without any relay serving the
    // replacement get different texts, as only the first has an error to quote.
    r.error = d.replacement_error
                  ? fmt::format("пауза не записана: заменяющее событие не опубликовано ({})", *d.replacement_error)
                  : std::string("пауза не записана: заменяющее событие не отдаёт ни один релей");
    pieces.push_back(*r.error + " — карточка остаётся в поиске, релеи продолжают её отдавать");
    // The deletion can have been accepted where the replacement was not, so the card may vanish
    // from those relays although no pause was recorded.
    if (r.kind5_published > 0)
      pieces.emplace_back("релеи, принявшие NIP-09, могут скрыть карточку до следующей публикации");
  }
  pieces.insert(pieces.end(), r.warnings.begin(), r.warnings.end());
  r.summary = fmt::format("{}", fmt::join(pieces, "; "));
  return r;
}

Result<PauseReport> pause_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                CardSide side, bool kind5, std::string_view reason) {
  DirectDb direct(db);
  return pause_cards(direct, data_dir, password, side, kind5, reason);
}

// `side` only labels the report: the publish carries every filled side, and the paused list is
// settled by what the card contained. A failed publish comes back as a report with `error` set and
// the sides still paused.
Result<ResumeReport> resume_cards(DbAccess& dba, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side) {
  std::vector<std::string> paused;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    paused = read_paused_sides(db);
    return {};
  }));
  if (paused.empty()) return err("паузы нет: карточка и так публикуется");
  ResumeReport r;
  r.side = card_side_name(side);

  // These options leave the merge off, so the card goes out from the local rows as they are.
  auto published = publish_cards(dba, data_dir, password, withdraw_options());
  if (!published) {
    r.still_paused = paused;
    r.error = published.error();
    r.summary = fmt::format("вернуть не удалось: {}", published.error());
    return r;
  }
  r.warnings = published->warnings;
  if (published->publishedCount == 0) {
    r.still_paused = paused;
    r.event_id = published->event.id;
    r.error = fmt::format("релеи не приняли событие ({})", relay_answers_text(published->relays));
    r.summary = fmt::format("вернуть не удалось: {}, пауза сохранена", *r.error);
    // The refusals are already quoted in `error`, so only the warnings about versions dated too
    // far ahead are added.
    for (const auto& w : published->ahead_warnings) r.summary += "; " + w;
    return r;
  }
  const Json sides = parse_card_sides(published->event.content);
  // The list is read again under the write lock: another command may have changed it meanwhile.
  TW_CHECK(dba.with([&](Db& db) {
    return immediate_transaction(db, [&]() -> Status {
      // The publish above already cleared the sides it carried, so the resumed ones come from the
      // list as it was before it.
      for (const auto& s : paused)
        if (sides.contains(s)) r.resumed_sides.push_back(s);
      // A side the card did not carry stays paused. With worker and employer paused and the
      // company row empty, worker is resumed and employer remains.
      for (const auto& s : read_paused_sides(db))
        if (!sides.contains(s)) r.still_paused.push_back(s);
      return store_paused_sides(db, r.still_paused);
    });
  }));
  r.event_id = published->event.id;
  r.published = published->publishedCount;
  r.summary = fmt::format("карточка опубликована снова, принято релеев: {}", r.published);
  for (const auto& w : r.warnings) r.summary += "; " + w;
  return r;
}

Result<ResumeReport> resume_cards(Db& db, const std::filesystem::path& data_dir, std::string_view password,
                                  CardSide side) {
  DirectDb direct(db);
  return resume_cards(direct, data_dir, password, side);
}

// The relays' answers to the replacement are not a member here; they reach the reader through
// `summary`.
OJson to_json(const DeleteReport& r) {
  OJson o = OJson::object();
  o["side"] = r.side;
  o["workerDeleted"] = r.worker_deleted;
  o["companyDeleted"] = r.company_deleted;
  o["indexDeleted"] = r.index_deleted;
  o["replacementEventId"] = records::nullable(r.replacement_event_id);
  o["replacementPublished"] = r.replacement_published;
  o["replacementError"] = records::nullable(r.replacement_error);
  o["kind5EventId"] = records::nullable(r.kind5_event_id);
  o["kind5Published"] = r.kind5_published;
  o["kind5Error"] = records::nullable(r.kind5_error);
  o["kind5Targets"] = r.kind5_targets;
  o["summary"] = r.summary;
  o["warnings"] = r.warnings;
  return o;
}

// A non-null `error` means the pause was not recorded, and `pausedSides` then shows the list as it
// already stood.
OJson to_json(const PauseReport& r) {
  OJson o = OJson::object();
  o["side"] = r.side;
  o["pausedSides"] = r.paused_sides;
  o["replacementEventId"] = records::nullable(r.replacement_event_id);
  o["replacementPublished"] = r.replacement_published;
  o["replacementError"] = records::nullable(r.replacement_error);
  o["kind5EventId"] = records::nullable(r.kind5_event_id);
  o["kind5Published"] = r.kind5_published;
  o["kind5Error"] = records::nullable(r.kind5_error);
  o["summary"] = r.summary;
  o["warnings"] = r.warnings;
  o["error"] = records::nullable(r.error);
  return o;
}

// `eventId` can be set although nothing was resumed: a card that no relay took is still named,
// with `published` at 0 and `error` filled.
OJson to_json(const ResumeReport& r) {
  OJson o = OJson::object();
  o["side"] = r.side;
  o["resumedSides"] = r.resumed_sides;
  o["stillPaused"] = r.still_paused;
  o["eventId"] = records::nullable(r.event_id);
  o["published"] = r.published;
  o["error"] = records::nullable(r.error);
  o["summary"] = r.summary;
  o["warnings"] = r.warnings;
  return o;
}

Json to_value(const DeleteReport& r) { return to_generic(to_json(r)); }
Json to_value(const PauseReport& r) { return to_generic(to_json(r)); }
Json to_value(const ResumeReport& r) { return to_generic(to_json(r)); }

}  // namespace tw
