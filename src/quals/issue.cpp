/*
 * Issues a qualification as a signed event, optionally with an SD-JWT credential beside it, and
 * maintains the status list that such credentials point to. Both entry points build their content
 * and tags, open the keystore, and finish in sign_or_publish, which either sends the event or
 * returns it signed. They share the status registry in the data directory: issuing takes an index
 * from it for a slot, and setting a status changes its bits and writes the whole list into a new
 * event. In both, the registry is saved before anything that depends on it is signed.
 */
#include "quals/issue.hpp"

#include "actions/dating.hpp"
#include "cards/qualifications.hpp"
#include "cards/index.hpp"
#include "cards/text.hpp"
#include "keystore/keystore.hpp"
#include "quals/registry.hpp"
#include "records/convert.hpp"
#include "sdjwt/did_web.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw {
namespace {

Json published_shape(const PublishReport& rep) {
  Json o = Json::object();
  o["eventId"] = rep.event.id;
  o["publish"] = rep.summary;
  o["relays"] = to_generic(to_json(rep.relays));
  o["pow"] = to_generic(to_json(rep.pow));
  o["warnings"] = rep.warnings;
  o["aheadWarnings"] = rep.ahead_warnings;
  return o;
}

Json signed_shape(const Event& ev) {
  Json o = Json::object();
  o["event"] = event_to_value(ev);
  o["note"] = kSignedNote;
  return o;
}

// Signs without publishing, or publishes through the one publisher.
Result<Json> sign_or_publish(Db& db, const std::filesystem::path& data_dir, const KeyPair& keys, uint64_t kind,
                             Tags tags, std::string content, bool publish, const PublishOptions& options,
                             int64_t now) {
  // The publish path does not receive `now`, so the event's date is left to the publisher.
  if (publish) {
    TW_TRY(PublishReport rep, sign_and_publish_event(db, data_dir, keys, kind, std::move(tags), std::move(content),
                                                     options));
    return published_shape(rep);
  }
  // Dated after the versions of its address the node knows, as the publisher dates it.
  TW_TRY(EventDating dating, date_new_version(db, pubkey_hex(keys), kind, tags, now));
  // The tags are moved only here because the dating above still reads them. The event takes the
  // date chosen there, which can differ from the issued_at that the caller wrote into the content
  // from `now`.
  Event ev = sign_event(keys, kind, std::move(tags), std::move(content), dating.created_at);
  Json out = signed_shape(ev);
  const std::vector<std::string> ahead = ahead_version_warnings(dating);
  // Both members carry the same list, so a caller finds the warning members of the published shape
  // here too.
  out["warnings"] = ahead;
  out["aheadWarnings"] = ahead;
  return out;
}

}  // namespace

const std::vector<std::string>& qualification_types() {
  static const std::vector<std::string> kTypes{"education", "certificate", "license", "skill", "award"};
  return kTypes;
}

// A qualification without an end date still has valid_until in its content, as 0, whereas
// qualification_tags leaves the expiration tag out.
std::string qualification_content(const QualsIssueRequest& r, int64_t now, int64_t valid_until) {
  Json c = Json::object();
  c["issued_at"] = now;
  c["issuer"] = Json{{"domain", r.domain}, {"name", r.issuer_name}};
  c["status"] = r.status;
  c["subject"] = r.subject;
  c["tags"] = r.tags;
  c["title"] = r.title;
  c["type"] = r.qtype;
  c["v"] = "1";
  c["valid_until"] = valid_until;
  return dump_compact(c);
}

Tags qualification_tags(const std::string& slot, const QualsIssueRequest& r, int64_t valid_until) {
  Tags t{{"d", slot}, {"p", r.subject}, {"t", r.qtype}, {"client", kClientTag}};
  if (valid_until > 0) t.push_back({"expiration", std::to_string(valid_until)});
  return t;
}

// Empty issuer name, domain and tags give no claim at all. The extra claims are appended last as
// given; a name already used above is neither merged nor rejected here.
sdjwt::ClaimInput qualification_claims(const QualsIssueRequest& r) {
  sdjwt::ClaimInput c{{"type", r.qtype}, {"title", r.title}};
  if (!r.issuer_name.empty()) c.emplace_back("issuerName", r.issuer_name);
  if (!r.domain.empty()) c.emplace_back("issuerDomain", r.domain);
  if (!r.tags.empty()) c.emplace_back("tags", join_texts(r.tags, ", "));
  for (const auto& e : r.extra_claims) c.push_back(e);
  return c;
}

// Splits at semicolons, then at the first equals sign, trimming both sides; values stay JSON
// strings. For example, "a=1; b = x=y;" gives a as "1" and b as "x=y". Blank pieces are skipped,
// and a piece without an equals sign fails the whole text.
Result<sdjwt::ClaimInput> parse_claim_pairs(std::string_view text) {
  sdjwt::ClaimInput out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing semicolon; that last round sees an empty piece and
  // breaks.
  while (start <= text.size()) {
    std::size_t p = text.find(';', start);
    std::string_view raw = text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    std::string piece(trim_ws(raw));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string::npos) return errf("--claim «{}»: нужен вид key=value", piece);
      out.emplace_back(std::string(trim_ws(std::string_view(piece).substr(0, eq))),
                       Json(std::string(trim_ws(std::string_view(piece).substr(eq + 1)))));
    }
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

Result<Json> quals_issue(Db& db, const std::filesystem::path& data_dir, const QualsIssueRequest& r, int64_t now) {
  // Zero or negative days mean no end date, kept as 0. Otherwise 30 days add 2592000 seconds to
  // `now`, and the saturating helpers keep a huge day count from overflowing.
  const int64_t valid_until = r.valid_days > 0 ? sat_add(now, sat_mul(r.valid_days, 86400)) : 0;
  const std::string content = qualification_content(r, now, valid_until);
  const std::string slot = qualification_slot(r.subject, r.qtype, r.slug);
  Tags tags = qualification_tags(slot, r, valid_until);
  TW_TRY(KeyPair keys, keystore_open(data_dir, r.password));

  // Every member is set up front, so the sdJwt object has the same members whether or not a
  // credential is issued.
  Json sd = Json::object();
  sd["token"] = nullptr;
  sd["claims"] = Json::array();
  sd["file"] = r.vc_out ? Json(*r.vc_out) : Json(nullptr);
  sd["statusIdx"] = nullptr;
  sd["didWeb"] = r.did_web ? Json(*r.did_web) : Json(nullptr);
  sd["didJsonHint"] = nullptr;
  if (r.sd) {
    TW_TRY(StatusRegistry reg, status_registry_load(data_dir));
    TW_TRY(uint64_t idx, status_registry_take(reg, slot));
    // Saved before the credential is made, so no credential carries an index missing from the
    // registry file. If a later step fails, the index stays taken.
    TW_CHECK(status_registry_save(data_dir, reg));
    const std::string issuer_hex = pubkey_hex(keys);
    // The last part of this address must stay equal to the "d" tag that quals_status_set writes,
    // or credentials would point to a list nobody publishes.
    sdjwt::StatusListRef status{idx, fmt::format("nostr:30082:{}:qual-status", issuer_hex)};
    std::optional<std::string> did;
    if (r.did_web) did = did_web_from_domain(*r.did_web);
    TW_TRY(sdjwt::IssuedSdJwt issued, sdjwt::issue_sd_jwt(keys, r.subject, r.subject, qualification_claims(r), now,
                                                          valid_until, status, did));
    // The credential carries the subject's claims: owner-only.
    if (r.vc_out) TW_CHECK(write_file_atomic(*r.vc_out, issued.token, 0600));
    sd["token"] = issued.token;
    sd["claims"] = issued.claims;
    sd["statusIdx"] = idx;
    // Without a document the hint stays null, and issuing goes on.
    if (auto doc = did_web_document(r.did_web, keys)) sd["didJsonHint"] = to_value(*doc);
  }

  // Runs last, so when it fails the registry and any credential file are already written.
  TW_TRY(Json out, sign_or_publish(db, data_dir, keys, kKindQualification, std::move(tags), content, r.publish,
                                   r.publish_options, now));
  out["qualification"] = Json{{"subject", r.subject}, {"type", r.qtype},   {"title", r.title},
                              {"status", r.status},   {"validUntil", valid_until}, {"slot", slot}};
  out["sdJwt"] = std::move(sd);
  return out;
}

Result<Json> quals_status_set(Db& db, const std::filesystem::path& data_dir, const StatusSetRequest& r, int64_t now) {
  TW_TRY(StatusRegistry reg, status_registry_load(data_dir));
  TW_TRY(StatusSetPlan plan, status_registry_apply(reg, r.init, r.revoke, r.restore));
  // The keystore is opened between changing the registry in memory and saving it, so a wrong
  // password leaves the registry file as it was.
  TW_TRY(KeyPair keys, keystore_open(data_dir, r.password));
  TW_CHECK(status_registry_save(data_dir, reg));

  Json content = Json::object();
  // The event holds the full list rather than the changes. If signing or publishing fails after
  // the save, a later run builds its content from the saved registry and so includes these
  // changes.
  content["bits"] = reg.bits;
  content["length"] = reg.length;
  content["note"] = kStatusListNote;
  content["updated_at"] = now;
  content["v"] = "1";
  Tags tags{{"d", "qual-status"}, {"t", "tarnwick"}, {"client", kClientTag}};
  TW_TRY(Json out, sign_or_publish(db, data_dir, keys, kKindStatusList, std::move(tags), dump_compact(content),
                                   r.publish, r.publish_options, now));
  out["length"] = reg.length;
  out["revokedBits"] = plan.revoked_bits;
  Json changes = Json::array();
  // The changes go only into the returned result, for the caller; the event's content does not
  // name the slots.
  for (const auto& c : plan.changes) changes.push_back(Json{{"slot", c.slot}, {"idx", c.idx}, {"revoked", c.revoked}});
  out["changes"] = std::move(changes);
  return out;
}

}  // namespace tw
