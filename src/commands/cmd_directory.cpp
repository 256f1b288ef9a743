// profiles_sync, profiles_search, profile_detail, search_hide, search_unhide, search_hidden,
// search_hidden_clear, profiles_stats, moderation_list.
#include <algorithm>

#include "cards/hidden.hpp"
#include "cards/search.hpp"
#include "cards/sync.hpp"
#include "commands/dispatch.hpp"
#include "commands/session.hpp"
#include "crypto/event.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::app {
namespace {

// The database is taken for each step of the sync, never while the relays answer.
// With the session unlocked, relays asking NIP-42 are answered with the node's key.
Answer profiles_sync(CommandContext& c) {
  // The optional stays in this local for the whole call because the sync gets only a pointer into
  // it. With the session locked the pointer is null, and the sync still runs, just without keys.
  const auto keys = session_keys_if_unlocked(c.state);
  LockedDb access(c.state.db);
  TW_TRY(SyncReport rep, sync_directory(access, c.state.data_dir, keys ? &*keys : nullptr));
  return answer(to_json(rep));
}

// Every argument is read before the database is locked, so a missing or mistyped one returns its
// error without waiting for the lock. The search itself runs under that single lock.
Answer profiles_search(CommandContext& c) {
  TW_TRY(std::string query, c.args.text("query"));
  TW_TRY(bool remote_only, c.args.boolean("remoteOnly"));
  TW_TRY(std::string location, c.args.text("location"));
  TW_TRY(auto limit, c.args.opt_u64("limit"));
  TW_TRY(auto qualification, c.args.opt_text("qualification"));
  TW_TRY(auto qualified_only, c.args.opt_bool("qualifiedOnly"));
  TW_TRY(auto trusted_only, c.args.opt_bool("trustedIssuersOnly"));
  TW_TRY(auto side, c.args.opt_text("side"));
  TW_TRY(auto db, c.state.db.lock());
  SearchQuery q;
  // An absent side means "worker", not both sides: a caller who wants everyone has to send "any".
  // The comparison is exact, so "Worker" is refused.
  q.side = side.value_or("worker");
  if (*q.side != "worker" && *q.side != "employer" && *q.side != "any") return err("side: worker | employer | any");
  // A qualification made only of whitespace counts as not given. The trimmed text serves this test
  // alone: " welder " is passed on with its spaces.
  if (qualification && !trim_ws(*qualification).empty()) q.qualification = std::move(*qualification);
  q.query = std::move(query);
  q.location = std::move(location);
  // Only a missing limit becomes 50; an explicit 0 reaches the search as 0.
  q.limit = limit.value_or(50);
  q.remote_only = remote_only;
  q.qualified_only = qualified_only.value_or(false);
  q.trusted_issuers_only = trusted_only.value_or(false);
  TW_TRY(auto hits, search_directory(*db, q));
  return answer(json_list(hits));
}

Answer profile_detail(CommandContext& c) {
  TW_TRY(std::string pubkey, c.args.text("pubkey"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto detail, read_card_raw(*db, pubkey));
  // A key with no card is a null answer, not an error, so callers must tell the two apart.
  if (!detail) return answer_null();
  OJson o = OJson::object();
  o["hit"] = to_json(detail->hit);
  // The "raw" key is written in both cases, as null when there is nothing to show.
  o["raw"] = detail->raw ? OJson(*detail->raw) : OJson(nullptr);
  return answer(o);
}

Answer search_hide(CommandContext& c) {
  TW_TRY(std::string pubkey, c.args.text("pubkey"));
  TW_TRY(auto days, c.args.opt_i64("days"));
  TW_TRY(auto reason, c.args.opt_text("reason"));
  TW_TRY(auto db, c.state.db.lock());
  // Missing days and reason are passed as 0 and an empty string; a negative number of days goes on
  // to hide_card unchanged.
  TW_TRY(HiddenProfile h, hide_card(*db, pubkey, days.value_or(0), reason.value_or("")));
  return answer(to_json(h));
}

Answer search_unhide(CommandContext& c) {
  TW_TRY(std::string pubkey, c.args.text("pubkey"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(bool removed, unhide_card(*db, pubkey));
  return answer(Json(removed));
}

Answer search_hidden_clear(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(uint64_t n, clear_hidden_cards(*db));
  return answer(Json(n));
}

Answer profiles_stats(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return answer(to_json(directory_stats(*db)));
}

// Flattens the entries grouped by target into one list, latest "until" first, repeating the target
// on each item. The grouping is lost on purpose: one target's entries may end up far apart.
Answer moderation_list(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(ModerationByTarget by_target, moderation_entries(*db, unix_now()));
  // Both pointers refer into by_target, which has to stay alive and unmodified until the output
  // loop ends. Sorting then moves two pointers instead of whole entries.
  struct Item {
    const std::string* target;
    const ModerationEntry* entry;
  };
  std::vector<Item> items;
  for (const auto& [target, entries] : by_target)
    for (const auto& e : entries) items.push_back({&target, &e});
  // Stable, so entries with equal "until" keep the order in which by_target gave them: 300(a),
  // 100(b), 300(c) becomes a, c, b.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.entry->until > b.entry->until; });
  OJson out = OJson::array();
  for (const auto& i : items) {
    OJson o = OJson::object();
    o["target"] = *i.target;
    // A target that cannot be encoded gets an empty npub, so one bad row does not fail the whole
    // list; "target" still identifies it.
    auto npub = npub_encode(*i.target);
    o["npub"] = npub ? *npub : std::string();
    o["info"] = to_json(*i.entry);
    out.push_back(std::move(o));
  }
  return answer(out);
}

}  // namespace

void register_directory_commands(CommandTable& t) {
  t["profiles_sync"] = {Mode::Async, profiles_sync};
  t["profiles_search"] = {Mode::Async, profiles_search};
  t["profile_detail"] = {Mode::Sync, profile_detail};
  t["search_hide"] = {Mode::Sync, search_hide};
  t["search_unhide"] = {Mode::Sync, search_unhide};
  t["search_hidden"] = {Mode::Sync, list_command<list_hidden_cards>};
  t["search_hidden_clear"] = {Mode::Sync, search_hidden_clear};
  t["profiles_stats"] = {Mode::Sync, profiles_stats};
  t["moderation_list"] = {Mode::Sync, moderation_list};
}

}  // namespace tw::app
