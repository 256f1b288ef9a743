#include "attest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "relay/publish.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::twmod {

Paths make_paths(const std::string& state_dir) {
  std::filesystem::path dir(state_dir);
  return Paths{dir / kSpoolFile, dir / kPublishedFile, dir / kFetchedFile, dir / kLogFile};
}

Tags attestation_tags(const Pending& p) {
  std::string until = std::to_string(p.until);
  Tags tags{{"d", p.target},          {"p", p.target},       {"action", p.action},
            {"reason", p.reason},     {"antispam", "params.v1"}, {"expires", until},
            {"expiration", until},    {"client", kClientTag}};
  std::size_t n = std::min(p.evidence.size(), kMaxEvidence);
  for (std::size_t i = 0; i < n; ++i) tags.push_back({"e", p.evidence[i]});
  return tags;
}

std::string attestation_content(const Pending& p, std::string_view relay) {
  Json c = Json::object();
  c["action"] = p.action;
  c["reason"] = p.reason;
  c["relay"] = std::string(relay);
  c["reporters"] = p.reporters;
  c["reports"] = p.reports;
  c["since"] = p.ts;
  c["until"] = p.until;
  c["v"] = "1";
  c["weight"] = p.weight;
  return dump_compact(c);
}

Event build_attestation(const KeyPair& key, const Pending& p, std::string_view relay, int64_t now) {
  uint64_t created_at = now < 0 ? 0 : static_cast<uint64_t>(now);
  return sign_event(key, kAttestationKind, attestation_tags(p), attestation_content(p, relay), created_at);
}

namespace {

// The reason to skip an entry, or empty.
std::string skip_reason(const Context& ctx, const Pending& p) {
  if (ctx.opts.all) return {};
  auto it = ctx.published.entries.find(p.target);
  if (it == ctx.published.entries.end()) return {};
  const PublishedEntry& e = it->second;
  if (e.action == p.action && e.until == p.until) return "уже опубликовано";
  if (p.ts <= e.ts) return "запись старше опубликованной";
  return {};
}

}  // namespace

Result<uint64_t> publish_attestations(Context& ctx, const std::vector<Pending>& entries) {
  const TwmodOptions& o = ctx.opts;
  // Named in the published content: the relay's public address, never its user information.
  const std::string first_relay = o.relays.empty() ? std::string() : url_without_userinfo(o.relays.front());
  uint64_t published = 0;
  for (const Pending& p : entries) {
    if (ctx.stop_requested()) break;
    if (std::string why = skip_reason(ctx, p); !why.empty()) {
      if (!o.json) ctx.io.out(fmt::format("twmod: {} {} — пропускаю ({})", p.action, p.target, why));
      continue;
    }
    // A replacement must be newer than the target's last event: of two with one created_at a
    // relay keeps the one it already has and answers "duplicate".
    int64_t created_at = unix_now();
    if (auto last = ctx.published.entries.find(p.target); last != ctx.published.entries.end())
      created_at = std::max(created_at, last->second.ts + 1);
    Event ev = build_attestation(*ctx.key, p, first_relay, created_at);
    if (o.dry_run) {
      ctx.io.out(fmt::format("twmod[dry-run]: {} {} until={} event={} ({} улик), релеев: {}", p.action, p.target,
                             p.until, ev.id, std::min(p.evidence.size(), kMaxEvidence), o.relays.size()));
      continue;
    }
    bool ok = false;
    bool read_back = false;
    std::vector<std::string> items;
    for (const std::string& url : o.relays) {
      // No key pair: the client never answers an authentication challenge.
      RelayPublishResult r = publish_to_relay(PublishTarget{url, &ev, nullptr, true});
      const std::string answer = hide_url_secrets(r.publishMessage, url);
      if (!r.publishOk)
        ctx.io.err(fmt::format("twmod: релей {} не принял {} {}: {}", hide_url_userinfo(url), p.action, p.target, answer));
      items.push_back(fmt::format("{}: {}", hide_url_userinfo(url), answer));
      ok = ok || r.publishOk;
      read_back = read_back || (r.publishOk && r.readBackVerified);
    }
    PublicationLogEntry log;
    log.action = p.action;
    log.id = ev.id;
    for (std::size_t i = 0; i < items.size(); ++i) log.message += (i ? " | " : "") + items[i];
    log.ok = ok;
    log.read_back = read_back;
    log.reason = p.reason;
    for (const std::string& url : o.relays) log.relays.push_back(hide_url_userinfo(url));
    log.reports = p.reports;
    log.target = p.target;
    log.ts = unix_now();
    log.until = p.until;
    log.weight = p.weight;
    std::string line = log_line(log);
    (void)append_log_line(ctx.paths.log, line);
    if (ok) {
      ctx.published.entries.insert_or_assign(p.target, PublishedEntry{ev.id, p.action, p.until, log.ts});
      ++published;
      if (o.json)
        ctx.io.out_json(line);
      else
        ctx.io.out(fmt::format("twmod: опубликовано {} {} — {} (релеев: {}, чтение обратно: {})", p.action, p.target,
                               ev.id, o.relays.size(), read_back ? "ок" : "нет"));
    } else {
      ctx.io.err(fmt::format("twmod: НЕ опубликовано {} {} ни в один из релеев", p.action, p.target));
    }
  }
  TW_CHECK(write_state(ctx.paths.published, published_state_text(ctx.published)));
  return published;
}

}  // namespace tw::twmod
