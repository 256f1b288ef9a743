// twctl: qualifications — issuing, the issuer's status list, trusted issuers, the listing.
#include <string>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "peer/peer.hpp"
#include "quals/issue.hpp"
#include "quals/trust.hpp"
#include "records/convert.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::cli {
namespace {

// Both publishing commands in this file read their relay options through this one function. The
// two "no-" options are negated, so leaving them out keeps the cache and the retries on.
PublishOptions publish_options(const CommandContext& ctx) {
  PublishOptions o;
  o.pow_bits = option_u32(ctx, "pow-bits");
  o.use_cache = !option_flag(ctx, "no-cache");
  o.auto_retry = !option_flag(ctx, "no-retry");
  return o;
}

Result<Json> quals_issue_cmd(CommandContext& ctx) {
  QualsIssueRequest r;
  // Each TW_TRY returns at its first error, so the order here is the order in which the user hears
  // of problems: a missing password comes before a malformed subject.
  TW_TRY(r.password, required_option(ctx, "password"));
  TW_TRY(std::string subject_text, required_option(ctx, "subject"));
  TW_TRY(r.subject, parse_peer_pubkey(subject_text));
  TW_TRY(std::string title, required_option(ctx, "title"));
  // Trimming happens before the slug is chosen, because the title is also the slug's fallback
  // further down.
  r.title = std::string(trim_ws(title));
  r.qtype = option_keyword(ctx, "type").value_or("certificate");
  const auto& types = qualification_types();
  // An unknown type is refused before any key or database work. The message lists the allowed
  // words joined by a bar: the first adds no separator, the later ones put one in front of
  // themselves.
  if (std::find(types.begin(), types.end(), r.qtype) == types.end()) {
    std::string all;
    for (const auto& t : types) all += (all.empty() ? "" : "|") + t;
    return errf("тип квалификации: {}", all);
  }
  r.slug = option_text(ctx, "slug").value_or(r.title);
  r.status = option_keyword(ctx, "status").value_or("active");
  r.tags = option_list(ctx, "tags").value_or(std::vector<std::string>{});
  r.valid_days = option_i64(ctx, "valid-days").value_or(0);
  r.issuer_name = option_text(ctx, "issuer-name").value_or("");
  r.domain = option_text(ctx, "domain").value_or("");
  r.sd = option_flag(ctx, "sd");
  r.vc_out = option_non_blank(ctx, "vc-out");
  // --claim is looked at only together with --sd; a malformed pair list then ends the command
  // before anything is issued.
  if (r.sd) {
    if (auto c = option_text(ctx, "claim")) {
      TW_TRY(r.extra_claims, parse_claim_pairs(*c));
    }
  }
  // A blank --did-web counts as not given: the field keeps the default it has in the request.
  if (auto w = option_text(ctx, "did-web")) {
    std::string d(trim_ws(*w));
    if (!d.empty()) r.did_web = std::move(d);
  }
  r.publish = option_flag(ctx, "publish");
  r.publish_options = publish_options(ctx);
  TW_TRY(Json out, quals_issue(ctx.db, ctx.data_dir, r, unix_now()));
  // With no "relays" member the default is a null Json, for which warn_unpublished prints nothing.
  if (r.publish) warn_unpublished(out.value("relays", Json()));
  // Not tied to --publish: warn_ahead looks for its own member in the answer and stays silent when
  // there is none.
  warn_ahead(out);
  return out;
}

Result<Json> quals_status_set_cmd(CommandContext& ctx) {
  StatusSetRequest r;
  TW_TRY(r.password, required_option(ctx, "password"));
  // --init and --clear are two spellings of one request and set the same field.
  r.init = option_flag(ctx, "init") || option_flag(ctx, "clear");
  // Revoke and restore are independent here: both can be filled in, and quals_status_set receives
  // the two as they are.
  r.revoke = option_non_blank(ctx, "revoke");
  r.restore = option_non_blank(ctx, "restore");
  r.publish = option_flag(ctx, "publish");
  r.publish_options = publish_options(ctx);
  TW_TRY(Json out, quals_status_set(ctx.db, ctx.data_dir, r, unix_now()));
  if (r.publish) warn_unpublished(out.value("relays", Json()));
  warn_ahead(out);
  return out;
}

Result<Json> quals_list_cmd(CommandContext& ctx) {
  std::string subject;
  // Without --subject, or with a blank one, subject stays an empty string and is passed on so.
  // Anything else has to parse as a key, or the command fails instead of listing.
  if (auto s = option_text(ctx, "subject"); s && !trim_ws(*s).empty()) {
    TW_TRY(subject, parse_peer_pubkey(*s));
  }
  TW_TRY(std::vector<QualificationView> rows, quals_list(ctx.db, subject, unix_now()));
  Json out = Json::array();
  for (const auto& q : rows) out.push_back(to_generic(to_json(q)));
  return out;
}

Result<Json> quals_trust_add_cmd(CommandContext& ctx) {
  TW_TRY(std::string text, required_option(ctx, "pubkey"));
  TW_TRY(std::string key, parse_peer_pubkey(text));
  std::string name = option_text(ctx, "name").value_or("");
  TW_TRY(bool added, trusted_issuer_add(ctx.db, key, name));
  // "ok" says the command ran and "added" is the answer of trusted_issuer_add, so scripts should
  // read "added" to learn whether the list changed. The key shown is the parsed one, not the text
  // typed.
  return Json{{"ok", true}, {"added", added}, {"pubkey", key}, {"name", name}};
}

Result<Json> quals_trust_remove_cmd(CommandContext& ctx) {
  TW_TRY(std::string text, required_option(ctx, "pubkey"));
  TW_TRY(std::string key, parse_peer_pubkey(text));
  TW_TRY(bool removed, trusted_issuer_remove(ctx.db, key));
  return Json{{"ok", true}, {"removed", removed}, {"pubkey", key}};
}

Result<Json> quals_trust_list_cmd(CommandContext& ctx) {
  TW_TRY(std::vector<TrustedIssuer> rows, trusted_issuers_list(ctx.db));
  Json out = Json::array();
  for (const auto& t : rows) out.push_back(to_value(trusted_issuer_view(t)));
  return out;
}

// Constructing these constants at start-up puts the handlers in the command table. A handler
// without such a line is answered as an unknown command, and the quoted name is what the user
// types.
const Registrar reg_issue("quals-issue", quals_issue_cmd);
const Registrar reg_status_set("quals-status-set", quals_status_set_cmd);
const Registrar reg_quals_list("quals-list", quals_list_cmd);
const Registrar reg_trust_add("quals-trust-add", quals_trust_add_cmd);
const Registrar reg_trust_remove("quals-trust-remove", quals_trust_remove_cmd);
const Registrar reg_trust_list("quals-trust-list", quals_trust_list_cmd);

}  // namespace
}  // namespace tw::cli
