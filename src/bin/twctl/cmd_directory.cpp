// twctl: the card directory commands (sync, counters, search, details, hidden list,
// pictures, ratings).
#include <fstream>
#include <string>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "cards/hidden.hpp"
#include "cards/pictures.hpp"
#include "cards/ratings.hpp"
#include "cards/search.hpp"
#include "cards/sync.hpp"
#include "peer/peer.hpp"
#include "records/convert.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::cli {
namespace {

// Serves the card directory: syncing from relays, counters, search, details, the hidden list,
// pictures and ratings. Handlers read options from the CommandContext, call the library with
// ctx.db, and with ctx.data_dir where files are involved, then convert the resulting records
// through to_json and records::value. list_value does this for lists and keeps their order. The
// handlers share no state of their own; what one command leaves for a later one lies in the
// database or the data directory.
Json list_value(const auto& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(records::value(to_json(i)));
  return a;
}

Result<Json> cards_sync(CommandContext& ctx) {
  // keys owns the reader keys until the handler returns; sync_directory and with_key_told only
  // receive the raw pointer, on the failed path as well as the successful one.
  auto keys = reader_keys(ctx);
  auto rep = sync_directory(ctx.db, ctx.data_dir, keys.get());
  if (!rep) return with_key_told(keys.get(), Error{rep.error()});
  std::vector<RelayMiss> missed;
  // Only relays with an error are collected, while the total is passed beside them: of five relays
  // with two errors, told_relay_reads gets 5 and a list of two. A single relay's error therefore
  // does not end the command in this handler.
  for (const auto& r : rep->relays)
    if (r.error) missed.push_back(RelayMiss{r.url, *r.error});
  return with_key_told(keys.get(), told_relay_reads("карточки каталога", rep->relays.size(), missed,
                                                    Result<Json>(records::value(to_json(*rep)))));
}

Result<Json> profiles_stats(CommandContext& ctx) { return records::value(to_json(directory_stats(ctx.db))); }

Result<Json> cards_search(CommandContext& ctx) {
  SearchQuery q;
  q.query = option_text(ctx, "query").value_or("");
  q.remote_only = option_flag(ctx, "remote");
  q.location = option_text(ctx, "location").value_or("");
  q.limit = option_u64(ctx, "limit").value_or(50);
  // A blank value counts as no filter. Trimming is only for this test; the text is passed on with
  // its spaces.
  if (auto qual = option_text(ctx, "qualification"); qual && !trim_ws(*qual).empty()) q.qualification = *qual;
  auto side = option_text(ctx, "side");
  // The match is exact: a missing --side searches workers, while "Worker" with a capital is
  // refused instead of quietly falling back to the default.
  if (!side) {
    q.side = "worker";
  } else if (*side == "worker" || *side == "employer" || *side == "any") {
    q.side = *side;
  } else {
    return err("--side: worker | employer | any");
  }
  q.qualified_only = option_flag(ctx, "qualified");
  q.trusted_issuers_only = option_flag(ctx, "trusted-issuers");
  TW_TRY(auto hits, search_directory(ctx.db, q));
  return list_value(hits);
}

Result<Json> cards_detail(CommandContext& ctx) {
  TW_TRY(std::string pubkey, required_option(ctx, "pubkey"));
  TW_TRY(auto detail, read_card_raw(ctx.db, pubkey));
  // A card that is not found gives null, not an error.
  if (!detail) return Json(nullptr);
  return records::value(to_json(*detail));
}

Result<Json> cards_hide(CommandContext& ctx) {
  TW_TRY(std::string pubkey, required_option(ctx, "pubkey"));
  TW_TRY(HiddenProfile h, hide_card(ctx.db, pubkey, option_i64(ctx, "days").value_or(0),
                                    option_text(ctx, "reason").value_or("")));
  return records::value(to_json(h));
}

Result<Json> cards_unhide(CommandContext& ctx) {
  TW_TRY(std::string pubkey, required_option(ctx, "pubkey"));
  TW_TRY(bool removed, unhide_card(ctx.db, pubkey));
  return Json{{"unhidden", removed}};
}

Result<Json> cards_hidden(CommandContext& ctx) {
  // With --clear the reply holds only the number removed, not the list.
  if (option_present(ctx, "clear")) {
    TW_TRY(uint64_t n, clear_hidden_cards(ctx.db));
    return Json{{"cleared", n}};
  }
  TW_TRY(auto list, list_hidden_cards(ctx.db));
  return list_value(list);
}

// Looks up the picture reference in profiles and loads the picture for it. Without --out it prints
// the data URL; with --out it decodes the URL into a file.
Result<Json> card_picture(CommandContext& ctx) {
  TW_TRY(std::string pubkey, required_option(ctx, "pubkey"));
  std::optional<std::string> ref;
  {
    // The inner block ends the statement before the picture is read. A missing row, a NULL and an
    // empty text all leave ref empty.
    TW_TRY(Stmt st, ctx.db.prepare("SELECT picture FROM profiles WHERE pubkey = ?1"));
    st.bind(1, pubkey);
    TW_TRY(bool row, st.step());
    if (row && !st.is_null(0) && !st.text(0).empty()) ref = st.text(0);
  }
  std::optional<std::string> shown = ref ? read_card_picture(ctx.data_dir, *ref) : std::nullopt;
  auto out = option_text(ctx, "out");
  // Here a missing picture is no error: dataUrl is null, while ref may still name the picture that
  // could not be shown.
  if (!out) {
    Json j = Json::object();
    j["dataUrl"] = shown ? Json(*shown) : Json(nullptr);
    j["ref"] = ref ? Json(*ref) : Json(nullptr);
    return j;
  }
  // rfind from position 0 tests the prefix only. Past this line shown is set, which implies that
  // ref is set too, so *ref below is valid.
  if (!shown || shown->rfind("data:", 0) != 0) return err("миниатюры нет (или она по внешней ссылке)");
  std::size_t comma = shown->find(',');
  if (comma == std::string::npos) return err("битая data:URL");
  // The payload starts after the first comma: in "data:image/png;base64,AAEC" the comma is at
  // index 21, and "AAEC" from index 22 decodes to the three bytes 0, 1, 2.
  auto bytes = base64_decode(std::string_view(*shown).substr(comma + 1));
  if (!bytes) return errf("data:URL: {}", bytes.error());
  {
    // A failed open leaves the stream in a failed state, so the write is skipped and the test
    // after it reports the open error.
    std::ofstream f(*out, std::ios::binary | std::ios::trunc);
    if (f) f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!f) return errf("{}: {}", *out, errno_text(errno));
  }
  Json j = Json::object();
  j["bytes"] = bytes->size();
  j["ok"] = true;
  j["ref"] = *ref;
  j["to"] = *out;
  return j;
}

Result<Json> pictures_gc(CommandContext& ctx) {
  // --auto is decided first, so --dry-run and --min-age-sec have no effect with it. An empty
  // result is answered with "ran": false and a reason, not with an error.
  if (option_present(ctx, "auto")) {
    auto rep = run_pictures_gc(ctx.db, ctx.data_dir);
    if (!rep) return Json{{"ran", false}, {"reason", "автосборка уже запускалась менее 24 часов назад"}};
    return Json{{"ran", true}, {"report", records::value(to_json(*rep))}};
  }
  // Without --min-age-sec the age limit is 600 seconds.
  TW_TRY(PictureGcReport rep, collect_picture_garbage(ctx.db, ctx.data_dir, option_present(ctx, "dry-run"),
                                                      option_u64(ctx, "min-age-sec").value_or(600)));
  return records::value(to_json(rep));
}

Result<Json> rating_list(CommandContext& ctx) {
  std::optional<std::string> subject;
  if (auto s = option_text(ctx, "subject")) {
    // The subject is parsed to a hex key before it reaches the query; text that does not parse
    // ends the command instead of listing nothing.
    TW_TRY(std::string hex, parse_peer_pubkey(*s));
    subject = hex;
  }
  TW_TRY(auto rows, list_ratings(ctx.db, subject));
  return list_value(rows);
}

Result<Json> rating_summary(CommandContext& ctx) {
  TW_TRY(std::string text, required_option(ctx, "subject"));
  TW_TRY(std::string subject, parse_peer_pubkey(text));
  // The summary depends on the card's first-seen time and on the present time; both are passed in,
  // so this lookup must come first.
  TW_TRY(int64_t first_seen, card_first_seen(ctx.db, subject));
  TW_TRY(RatingSummary s, summarize_rating(ctx.db, subject, first_seen, unix_now()));
  return records::value(to_json(s));
}

const Registrar reg_sync("cards-sync", cards_sync);
const Registrar reg_stats("profiles-stats", profiles_stats);
const Registrar reg_search("cards-search", cards_search);
const Registrar reg_detail("cards-detail", cards_detail);
const Registrar reg_hide("cards-hide", cards_hide);
const Registrar reg_unhide("cards-unhide", cards_unhide);
const Registrar reg_hidden("cards-hidden", cards_hidden);
const Registrar reg_picture("card-picture", card_picture);
const Registrar reg_gc("pictures-gc", pictures_gc);
const Registrar reg_rlist("rating-list", rating_list);
const Registrar reg_rsummary("rating-summary", rating_summary);

}  // namespace
}  // namespace tw::cli
