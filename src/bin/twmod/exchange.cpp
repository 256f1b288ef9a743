/*
 * Pulls attestation events from one partner relay and sends those that pass the checks on to each
 * of the operator's relays. An event that some relay accepts is entered by id in the fetched
 * state, which is how a later pass knows to skip it. After the loop the state is trimmed by age
 * and written, and one summary line goes to standard error unless JSON output is on.
 */
#include "exchange.hpp"

#include <fmt/format.h>

#include "attest.hpp"
#include "relay/fetch.hpp"
#include "relay/publish.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::twmod {

bool is_expired(const Event& ev, int64_t now) {
  for (const auto& t : ev.tags) {
    if (t.size() < 2 || (t[0] != "expiration" && t[0] != "expires")) continue;
    auto v = parse_i64(t[1]);
    // An unreadable, zero or negative value means no expiry, and the loop goes on to the next tag.
    // With now at 1000, 999 is expired and 1000 is not.
    if (v && *v > 0 && *v < now) return true;
  }
  return false;
}

bool has_params_tag(const Event& ev) {
  for (const auto& t : ev.tags)
    if (t.size() >= 2 && t[0] == "antispam" && t[1] == "params.v1") return true;
  return false;
}

void exchange_with_peer(Context& ctx, const std::string& peer) {
  const TwmodOptions& o = ctx.opts;
  // The partner as every line names it: its password hidden.
  const std::string shown = hide_url_userinfo(peer);
  Json filter{{"kinds", Json::array({kAttestationKind})}, {"limit", 500}};
  // Plain pull: no authentication, CLOSED ends it, the deadline ends it with what arrived (and
  // says so).
  const std::chrono::milliseconds timeout(10000);
  FetchEnd end = FetchEnd::Timeout;
  auto pulled = relay_fetch_multi(peer, filter, timeout, false, &end);
  if (!pulled) {
    // A failed pull returns before the trimming and the write, so the state stays as it was.
    ctx.io.err(fmt::format("twmod: {}: {}", shown, hide_url_secrets(pulled.error(), peer)));
    return;
  }
  if (end != FetchEnd::Eose) ctx.io.err(fmt::format("twmod: {}: прочитано не всё — {}", shown, fetch_end_text(end, timeout)));
  uint64_t republished = 0;
  uint64_t skipped = 0;
  // Without an operator key this is empty, which turns the own-event test below off.
  std::string own = ascii_lower(ctx.own_pubkey);
  for (const FetchedEvent& fe : *pulled) {
    if (ctx.stop_requested()) break;
    const Event& ev = fe.event;
    int64_t now = unix_now();
    if (!fe.verified || !has_params_tag(ev) || (!own.empty() && ascii_lower(ev.pubkey) == own) ||
        is_expired(ev, now) || ctx.fetched.entries.count(ev.id)) {
      ++skipped;
      continue;
    }
    bool any = false;
    for (const std::string& url : o.relays) {
      RelayPublishResult r = publish_to_relay(PublishTarget{url, &ev, nullptr, false});
      if (r.publishOk)
        any = true;
      else
        ctx.io.err(fmt::format("twmod: fetch {}: релей {} не принял {}: {}", shown, hide_url_userinfo(url), ev.id,
                               hide_url_secrets(r.publishMessage, url)));
    }
    // One accepting relay is enough to record the id. An event refused by all of them is not
    // recorded, so a later pass tries it again.
    if (any) {
      ctx.fetched.entries[ev.id] = unix_now();
      ++republished;
    } else {
      ++skipped;
    }
  }
  int64_t horizon = sat_add(unix_now(), -kFetchedKeepSeconds);
  std::erase_if(ctx.fetched.entries, [&](const auto& kv) { return kv.second <= horizon; });
  // Reached after an early stop too, so the events already passed on are remembered.
  if (auto st = write_state(ctx.paths.fetched, fetched_state_text(ctx.fetched)); !st) {
    ctx.io.err(fmt::format("twmod: {}: {}", shown, st.error()));
    return;
  }
  if (!o.json) ctx.io.err(fmt::format("twmod: {}: перепубликовано {}, пропущено {}", shown, republished, skipped));
}

}  // namespace tw::twmod
