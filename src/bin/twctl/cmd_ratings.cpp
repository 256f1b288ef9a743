// twctl: the user's own ratings by commit and reveal (rating-set, rating-pending, rating-reveal).
#include <cmath>
#include <cstdlib>
#include <string>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "peer/peer.hpp"
#include "ratings/commit_reveal.hpp"
#include "records/convert.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::cli {
namespace {

// A real number in decimal notation (sign, fraction and exponent allowed), or the words
// inf, infinity and nan in any case; overflow gives an infinity. The range is checked later.
std::optional<double> parse_real(std::string_view text) {
  // Lower-casing lets the tests below look only for lower-case letters, so "INF" and "4E0" are
  // covered too.
  std::string s = ascii_lower(trim_ws(text));
  std::string_view body = s;
  bool neg = false;
  // The sign is taken off here and applied to the finished value. Only one is removed, so "+-4"
  // reaches the digit scan with a sign left over and is refused.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
  if (body == "nan") return std::nan("");
  // Digits are counted across the point, not on each side of it: "5." and ".5" both pass, while
  // "." and an empty text count zero and are refused.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // An exponent mark must be followed by at least one digit: "2e" and "2e+" are refused, "2.5e0"
  // is read as 2.5.
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The scan has to end exactly at the end of the text. This refuses "4x", and also hexadecimal
  // such as "0x4", which strtod by itself would accept.
  if (i != body.size()) return std::nullopt;
  std::string plain(body);
  // The text has passed the scan, so no end pointer is needed. For "-0.5e1" strtod sees "0.5e1"
  // and gives 5, and the sign kept in neg makes it -5.
  double v = std::strtod(plain.c_str(), nullptr);
  return neg ? -v : v;
}

Result<Json> rating_set(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(std::string subject_text, required_option(ctx, "subject"));
  TW_TRY(std::string rating_text, required_option(ctx, "rating"));
  TW_TRY(std::string subject, parse_peer_pubkey(subject_text));
  auto rating = parse_real(rating_text);
  // Only the form is judged here: -3 or nan gets past this test and goes on to
  // create_rating_commit as a number.
  if (!rating) return err("--rating: нужно число от 1 до 5");
  std::optional<int64_t> delay;
  if (auto t = option_text(ctx, "reveal-after")) {
    if (auto n = parse_i64(trim_ws(*t))) delay = *n;
  }
  TW_TRY(RatingCommitResult r,
         create_rating_commit(ctx.db, ctx.data_dir, password, subject, *rating, option_text(ctx, "note").value_or(""),
                              option_text(ctx, "order").value_or(""), option_flag(ctx, "publish"),
                              option_u32(ctx, "pow-bits"), delay, default_rating_roads()));
  Json out = records::value(to_json(r));
  if (option_flag(ctx, "publish")) warn_unpublished(out.value("relays", Json()));
  warn_ahead(out);
  return out;
}

// Needs no password: the rows come from the database alone and the keystore is not opened.
Result<Json> rating_pending(CommandContext& ctx) {
  TW_TRY(std::vector<PendingRating> rows, list_pending_ratings(ctx.db));
  return records::value(to_json(rows));
}

Result<Json> rating_reveal(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  // The current time is read once and passed in, so the whole call works from a single moment.
  TW_TRY(RatingRevealResult r, reveal_due_ratings(ctx.db, ctx.data_dir, password, unix_now(),
                                                  option_u32(ctx, "pow-bits"), default_rating_roads()));
  // Each relay that does not serve a reveal, also when another does; then what went nowhere.
  print_warnings(r.warnings);
  // The summary is an extra warning, not an error: the command still returns its result. A script
  // that must know of failed or incomplete reveals has to read the printed report, since the exit
  // code does not show them.
  if (r.failed > 0 || r.incomplete > 0) print_warnings({r.summary});
  return records::value(to_json(r));
}

const Registrar reg_rating_set("rating-set", rating_set);
const Registrar reg_rating_pending("rating-pending", rating_pending);
const Registrar reg_rating_reveal("rating-reveal", rating_reveal);

}  // namespace
}  // namespace tw::cli
