// rating_set, rating_reveal, rating_pending, rating_list, rating_summary, trust_snapshot,
// trust_events, orders_list.
#include "actions/trust.hpp"
#include "cards/ratings.hpp"
#include "commands/dispatch.hpp"
#include "commands/session.hpp"
#include "peer/peer.hpp"
#include "ratings/commit_reveal.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::app {
namespace {

// The rating publishes take the database for each step, never while the relays answer.
Answer rating_set(CommandContext& c) {
  // The arguments are all read before the password and the database are asked for, so a malformed
  // call fails without touching either.
  TW_TRY(std::string subject_text, c.args.text("subject"));
  TW_TRY(double rating, c.args.number("rating"));
  TW_TRY(auto note, c.args.opt_text("note"));
  TW_TRY(auto order, c.args.opt_text("order"));
  TW_TRY(auto publish, c.args.opt_bool("publish"));
  TW_TRY(auto pow_bits, c.args.opt_u32("powBits"));
  // No password is accepted as an argument, so it has to come from the session.
  TW_TRY(SecretText password, session_password(c.state, std::nullopt));
  // Parsed before the commit is created, so an invalid peer leaves nothing behind.
  TW_TRY(std::string subject, parse_peer_pubkey(subject_text));
  LockedDb access(c.state.db);
  // An absent note or order becomes an empty text, and publish counts as true unless false is
  // given. Absent powBits stays empty and is passed on as such.
  TW_TRY(RatingCommitResult r,
         create_rating_commit(access, c.state.data_dir, password.view(), subject, rating, note.value_or(""),
                              order.value_or(""), publish.value_or(true), pow_bits, std::nullopt,
                              default_rating_roads()));
  OJson o = to_json(r);
  if (!publish.value_or(true)) o["pow"] = nullptr;  // nothing was published
  return answer(o);
}

// What is due is judged against the clock at the moment of the call, so a later call can reveal
// ratings that this one left waiting.
Answer rating_reveal(CommandContext& c) {
  TW_TRY(auto pow_bits, c.args.opt_u32("powBits"));
  TW_TRY(SecretText password, session_password(c.state, std::nullopt));
  LockedDb access(c.state.db);
  TW_TRY(RatingRevealResult r,
         reveal_due_ratings(access, c.state.data_dir, password.view(), unix_now(), pow_bits, default_rating_roads()));
  OJson o = to_json(r);
  // failed, incomplete and warnings are in the record: the page warns when a due reveal went
  // nowhere or some relay does not serve it.
  return answer(o);
}

Answer rating_pending(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(std::vector<PendingRating> rows, list_pending_ratings(*db));
  return answer(to_json(rows));
}

// A subject of blanks counts as none and the list is asked for without a filter. Any other text
// must parse as a peer key, so a mistyped one is an error and not a longer list.
Answer rating_list(CommandContext& c) {
  TW_TRY(auto subject_text, c.args.opt_text("subject"));
  TW_TRY(auto db, c.state.db.lock());
  std::optional<std::string> subject;
  if (subject_text && !trim_ws(*subject_text).empty()) {
    TW_TRY(std::string hex, parse_peer_pubkey(*subject_text));
    subject = std::move(hex);
  }
  TW_TRY(auto rows, list_ratings(*db, subject));
  return answer(json_list(rows));
}

// Here the subject is required. The time the card was first seen and the present time both go into
// the summary, so the same ratings may give a different result later.
Answer rating_summary(CommandContext& c) {
  TW_TRY(std::string subject_text, c.args.text("subject"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(std::string subject, parse_peer_pubkey(subject_text));
  TW_TRY(int64_t first_seen, card_first_seen(*db, subject));
  TW_TRY(RatingSummary s, summarize_rating(*db, subject, first_seen, unix_now()));
  return answer(to_json(s));
}

Answer trust_snapshot(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(TrustSnapshot s, build_trust_snapshot(*db));
  return answer(to_json(s));
}

}  // namespace

// The two rating publishes are Async because they wait for relays, which on the serial queue would
// hold up the other Sync commands. The last two entries need no function here: list_command wraps
// the listing function named in its argument.
void register_trust_commands(CommandTable& t) {
  t["rating_set"] = {Mode::Async, rating_set};
  t["rating_reveal"] = {Mode::Async, rating_reveal};
  t["rating_pending"] = {Mode::Sync, rating_pending};
  t["rating_list"] = {Mode::Sync, rating_list};
  t["rating_summary"] = {Mode::Sync, rating_summary};
  t["trust_snapshot"] = {Mode::Sync, trust_snapshot};
  t["trust_events"] = {Mode::Sync, list_command<list_trust_events>};
  t["orders_list"] = {Mode::Sync, list_command<list_orders>};
}

}  // namespace tw::app
