/*
 * Checks a presented credential and builds a JSON report from the verified result and the local
 * index. An optional did:web lookup supplies keys before the presentation check; the domain link,
 * the issuer's status list and the public fact are examined after it. A found revocation ends in
 * an error, while softer findings such as a missing public fact are only reported unless the
 * request demands them.
 */
#include "quals/verify.hpp"

#include "quals/registry.hpp"
#include "quals/trust.hpp"
#include "util/text.hpp"

namespace tw {
namespace {


Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<Json> vc_verify(Db& db, std::string_view raw, const VcVerifyRequest& req, int64_t now,
                       const DidWebResolver& resolve) {
  const std::string_view text = trim_ws(raw);
  // The issuer has to be known before verification, because a did:web issuer needs its keys
  // fetched into opts first. Only iss is taken from this payload; the report below is built from
  // v.
  TW_TRY(Json payload, sdjwt::sd_jwt_payload(text));
  std::string iss;
  if (payload.is_object())
    if (auto it = payload.find("iss"); it != payload.end() && it->is_string()) iss = it->get<std::string>();

  sdjwt::VerifyOptions opts;
  opts.issuer = req.issuer;
  opts.holder = req.holder;
  opts.aud = req.aud;
  opts.nonce = req.nonce;
  opts.now = now;
  std::optional<DidWebResolution> resolved;
  if (iss.rfind("did:web:", 0) == 0 && !req.offline) {
    auto r = resolve(iss);
    if (!r) return errf("did:web: {} (или используйте --offline)", r.error());
    opts.did_web_keys = r->keys;
    resolved = std::move(*r);
  }
  TW_TRY(sdjwt::VerifiedPresentation v, sdjwt::verify_presentation(text, opts));

  Json did_web = nullptr;
  // The domain confirms the issuer when one of its listed Nostr keys equals the verified key,
  // ignoring case. A missing link is an error only under require_did_web; otherwise the report
  // shows linked as false.
  if (resolved) {
    bool linked = false;
    for (const auto& n : resolved->nostr)
      if (ascii_iequal(n, v.issuer_key)) linked = true;
    if (!linked && req.require_did_web)
      return errf("did:web {}: домен не подтверждает ключ Nostr {} (нет alsoKnownAs)", v.issuer_did, v.issuer_key);
    did_web = Json{{"did", v.issuer_did},
                   {"domain", resolved->domain},
                   {"linked", linked},
                   {"nostr", resolved->nostr},
                   {"resolved", true}};
  }

  Json status = nullptr;
  if (v.status) {
    const auto& s = *v.status;
    TW_TRY(std::optional<StatusList> list, status_list_get(db, s.issuer));
    // An index takes precedence over a slot. Only 1 ends the check here; the absence of a list is
    // left to listFound and to require_status further down.
    if (s.idx) {
      TW_TRY(int bit, status_list_bit(db, s.issuer, *s.idx));
      if (bit == 1) return errf("квалификация отозвана издателем (status-лист, индекс {})", *s.idx);
    } else if (s.slot) {
      TW_TRY(int bit, status_list_revoked_event(db, s.issuer, *s.slot));
      if (bit == 1) return errf("квалификация отозвана издателем (status-лист, слот {})", *s.slot);
    }
    // revoked can be a constant, since a set bit or a listed slot has already returned.
    status = Json{{"idx", s.idx ? Json(*s.idx) : Json(nullptr)},
                  {"issuer", s.issuer},
                  {"listFound", list.has_value()},
                  {"revoked", false},
                  {"slot", opt(s.slot)},
                  {"uri", opt(s.uri)}};
  }

  TW_TRY(std::vector<QualificationView> rows, quals_list(db, v.subject, now));
  std::optional<std::string> title;
  if (auto it = v.claims.find("title"); it != v.claims.end() && it->second.is_string() &&
                                        !it->second.get<std::string>().empty())
    title = it->second.get<std::string>();
  Json fact = nullptr;
  // Rows come newest first, so the loop stops at the latest matching one. An expired row matches
  // too; its flag is only reported.
  for (const auto& q : rows) {
    if (!ascii_iequal(q.issuer, v.issuer_key)) continue;
    if (title && q.title != *title) continue;
    fact = Json{{"eventId", q.event_id},
                {"expired", q.expired},
                {"qtype", q.qtype},
                {"title", q.title},
                {"validUntil", q.valid_until}};
    break;
  }
  if (req.require_fact && fact.is_null())
    return err("публичный факт (kind 30081) не найден в индексе — синхронизируйте релеи или проверьте отзыв");
  if (req.require_status && v.status) {
    TW_TRY(std::optional<StatusList> list, status_list_get(db, v.status->issuer));
    if (!list)
      return err("status-лист издателя не найден в индексе — синхронизируйте релеи; без него отзыв не проверить");
  }

  Json out = Json::object();
  out["aud"] = opt(v.aud);
  out["claims"] = Json::object();
  for (const auto& [k, val] : v.claims) out["claims"][k] = val;
  out["didWeb"] = std::move(did_web);
  out["holder"] = opt(v.holder);
  out["issuedAt"] = v.iat;
  out["issuer"] = v.issuer_key;
  out["issuerDid"] = v.issuer_did;
  out["keyBound"] = v.key_bound;
  out["nonce"] = opt(v.nonce);
  out["publicFact"] = fact;
  out["status"] = std::move(status);
  out["subject"] = v.subject;
  // Failures have returned as errors by now, so a report is never written with valid set to false.
  out["valid"] = true;
  out["validUntil"] = v.exp;
  out["warning"] = fact.is_null() ? Json(kNoPublicFactWarning) : Json(nullptr);
  return out;
}

}  // namespace tw
