#include "attest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "relay/fetch.hpp"
#include "relay/message.hpp"
#include "relay/publish.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::twmod {

Paths make_paths(const std::string& state_dir) {
  std::filesystem::path dir(state_dir);
  return Paths{dir / kSpoolFile, dir / kPublishedFile, dir / kFetchedFile, dir / kLogFile, dir / kPendingFile};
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

std::string tag_value(const Event& ev, std::string_view name) {
  for (const auto& t : ev.tags)
    if (t.size() >= 2 && t[0] == name) return t[1];
  return {};
}

// The "until" of an attestation's content, or 0.
int64_t event_until(const Event& ev) {
  if (auto content = parse_json(ev.content); content && content->is_object())
    return content->value("until", int64_t{0});
  return 0;
}

// The reason to skip an entry, or empty.
std::string skip_reason(const Context& ctx, const Pending& p) {
  if (ctx.opts.all) return {};
  if (auto it = ctx.published.entries.find(p.target); it != ctx.published.entries.end()) {
    const PublishedEntry& e = it->second;
    if (e.action == p.action && e.until == p.until) return "уже опубликовано";
    if (p.ts <= e.ts) return "запись старше опубликованной";
  }
  // The same decision, held while relays refuse it for good: only a manual or a changed one goes.
  if (!ctx.opts.manual_target)
    if (auto held = ctx.pending.entries.find(p.target); held != ctx.pending.entries.end())
      if (!held->second.refused.empty() && tag_value(held->second.event, "action") == p.action &&
          event_until(held->second.event) == p.until)
        return "релеи отказали окончательно";
  return {};
}

// What one sending of an attestation gave.
struct Sent {
  bool served = false;             // at least one relay serves it
  std::size_t serving = 0;         // how many
  std::vector<std::string> left;   // relays that do not and may later (user information hidden)
  std::vector<Refusal> refused;    // relays that refused it for good
  PublicationLogEntry log;         // the attempt; pending and refused are filled in by `record`
  std::string line;                // the log line
};

// The read-back's own time when a relay asks NIP-42 for reads.
constexpr std::chrono::milliseconds kAuthReadBackTimeout{10000};

// Reads the attestation back by its address on a relay that asks NIP-42 for reads, answering
// with the operator's key: true when it serves this very event, else why not in `why`.
bool read_back_with_auth(const std::string& url, const Event& ev, const KeyPair& key, std::string& why) {
  Json filter{{"authors", Json::array({ev.pubkey})},
              {"kinds", Json::array({ev.kind})},
              {"#d", Json::array({tag_value(ev, "d")})},
              {"limit", 1}};
  FetchEnd end = FetchEnd::Eose;
  std::string closed;
  auto got = relay_fetch_open(url, filter, kAuthReadBackTimeout, &key, end, &closed);
  if (!got) {
    why = "чтение обратно не удалось: " + got.error();
    return false;
  }
  for (const FetchedEvent& f : *got) {
    if (f.event.id != ev.id) continue;
    if (f.verified) return true;
    why = "при чтении обратно подпись события неверна";
    return false;
  }
  if (end == FetchEnd::Closed)
    why = "чтение обратно не удалось: релей закрыл подписку: " + closed;
  else if (!got->empty())
    why = fmt::format("при чтении обратно отдаёт другое событие ({})", got->front().event.id);
  else if (end != FetchEnd::Eose)
    why = "чтение обратно не удалось: " + fetch_end_text(end, kAuthReadBackTimeout, closed);
  else
    why = "при чтении обратно события нет";
  return false;
}

// Sends `ev` to `urls` one after another; a relay counts only when it serves the event when read
// back (by address; a relay that asks NIP-42 for that read is answered with the operator's key,
// the sending itself never is). Each relay that does not is named on standard error with its
// answer; one that refuses it for good is named as let go when another serves it.
Sent send_attestation(Context& ctx, const Event& ev, const std::vector<std::string>& urls) {
  const std::string action = tag_value(ev, "action");
  const std::string target = tag_value(ev, "d");
  Sent sent;
  struct Answer {
    std::string url;     // user information hidden
    std::string text;    // the answer as logged
    bool published = false;
    bool served = false;
    bool lasting = false;
  };
  std::vector<Answer> answers;
  for (const std::string& url : urls) {
    // No key pair: the client never answers an authentication challenge for the sending.
    RelayPublishResult r = publish_to_relay(PublishTarget{url, &ev, nullptr, true});
    bool served = r.publishOk && r.readBackVerified && r.readBackId == ev.id;
    if (r.publishOk && !served && ctx.key && is_auth_required(r.readBackMessage))
      served = read_back_with_auth(url, ev, *ctx.key, r.readBackMessage);
    Answer a{hide_url_userinfo(url), hide_url_secrets(r.publishMessage, url), r.publishOk, served,
             !r.publishOk && is_lasting_refusal(r.publishMessage)};
    if (r.publishOk && !served) a.text = "релей ответил OK, но " + hide_url_secrets(r.readBackMessage, url);
    sent.served = sent.served || served;
    sent.serving += served ? 1 : 0;
    answers.push_back(std::move(a));
  }
  std::vector<std::string> items;
  for (const Answer& a : answers) {
    if (a.lasting && sent.served)
      ctx.io.err(fmt::format("twmod: релей {} отказал окончательно — {} {} туда больше не отправляется: {}", a.url,
                             action, target, a.text));
    else if (!a.published)
      ctx.io.err(fmt::format("twmod: релей {} не принял {} {}: {}", a.url, action, target, a.text));
    else if (!a.served)
      ctx.io.err(fmt::format("twmod: релей {} не опубликовал {} {}: {}", a.url, action, target, a.text));
    items.push_back(fmt::format("{}: {}", a.url, a.text));
    if (a.served) continue;
    if (a.lasting)
      sent.refused.push_back(Refusal{a.url, a.text});
    else
      sent.left.push_back(a.url);
  }
  PublicationLogEntry& log = sent.log;
  log.action = action;
  log.id = ev.id;
  for (std::size_t i = 0; i < items.size(); ++i) log.message += (i ? " | " : "") + items[i];
  log.ok = sent.served;
  log.read_back = sent.served;
  log.reason = tag_value(ev, "reason");
  for (const std::string& url : urls) log.relays.push_back(hide_url_userinfo(url));
  log.target = target;
  log.ts = unix_now();
  if (auto content = parse_json(ev.content); content && content->is_object()) {
    log.reports = content->value("reports", uint64_t{0});
    log.weight = content->value("weight", 0.0);
    log.until = content->value("until", int64_t{0});
  }
  return sent;
}

Status write_both_states(Context& ctx) {
  const bool pending_file = !ctx.pending.entries.empty() || std::filesystem::exists(ctx.paths.pending);
  return write_states(ctx.paths.published, ctx.published, ctx.paths.pending, ctx.pending, pending_file);
}

// The log lines of a pass. A line of a sending that changed the pending state waits for the next
// write of the states, so a kill never leaves a line whose pending or refused relays no state
// holds; the states are written after the 1st, 2nd, 4th, ... such line of the pass (a logarithmic
// number of rewrites, however many sendings), before a manual attestation is sent, and at the end
// of the pass. Other lines go at once unless some wait (the log keeps its order).
class LogQueue {
 public:
  explicit LogQueue(Context& ctx) : ctx_(ctx) {}

  void add(std::string line, bool needs_state) {
    if (!needs_state && waiting_.empty()) {
      (void)append_log_line(ctx_.paths.log, line);
      return;
    }
    waiting_.push_back(std::move(line));
    if (needs_state && ++needing_ >= due_) {
      (void)commit(false);
      due_ *= 2;
    }
  }

  // Writes the states, then appends the waiting lines: after a failed write only at the end of
  // the pass (`last`), whose failure the pass tells.
  Status commit(bool last) {
    Status st = write_both_states(ctx_);
    if (!st && !last) return st;
    for (const std::string& line : waiting_) (void)append_log_line(ctx_.paths.log, line);
    waiting_.clear();
    needing_ = 0;
    return st;
  }

 private:
  Context& ctx_;
  std::vector<std::string> waiting_;
  std::size_t needing_ = 0;  // waiting lines of sendings that changed the pending state
  std::size_t due_ = 1;
};

// Records what a sending gave: the publication state when some relay serves the event; the
// pending state (the relays that may serve it later and, while none serves it, those that refused
// it for good, after `refused` from earlier sendings); then the log line, through `log`. The
// entry held, or none.
const PendingSend* record(Context& ctx, LogQueue& log, const std::string& target, const Event& ev, Sent& sent,
                          std::vector<Refusal> refused) {
  PendingSend next{ev, sent.left, {}};
  if (!sent.served) {
    next.refused = std::move(refused);
    for (const Refusal& r : sent.refused) {
      auto same = std::find_if(next.refused.begin(), next.refused.end(),
                               [&](const Refusal& k) { return k.relay == r.relay; });
      if (same != next.refused.end())
        *same = r;
      else
        next.refused.push_back(r);
    }
  }
  const bool keep = !next.relays.empty() || !next.refused.empty();
  auto it = ctx.pending.entries.find(target);
  const bool had = it != ctx.pending.entries.end();
  const bool changed = keep ? !had || !(it->second == next) : had;
  const PendingSend* held = nullptr;
  if (keep) {
    held = &ctx.pending.entries.insert_or_assign(target, std::move(next)).first->second;
    ++ctx.unserved;
  } else if (had) {
    ctx.pending.entries.erase(it);
  }
  // Served: the publication state names this event (a re-sent one may not have been named yet).
  if (auto rec = ctx.published.entries.find(target);
      sent.served && (rec == ctx.published.entries.end() || rec->second.id != ev.id))
    ctx.published.entries.insert_or_assign(target, PublishedEntry{ev.id, sent.log.action, sent.log.until, sent.log.ts});
  if (held) {
    sent.log.pending = held->relays;
    sent.log.refused = held->refused;
  }
  sent.line = log_line(sent.log);
  log.add(sent.line, changed);
  return held;
}

// Names a held attestation that relays refused for good, with each relay's answer: no pass sends
// it there again.
void tell_refused(Context& ctx, const std::string& target, const PendingSend& held) {
  std::string list;
  for (const Refusal& r : held.refused) list += (list.empty() ? "" : " | ") + r.relay + ": " + r.reason;
  ctx.io.err(fmt::format("twmod: {} {} не опубликовано: окончательный отказ — {}; туда не повторяется (отправить "
                         "снова: --manual)",
                         tag_value(held.event, "action"), target, list));
}

}  // namespace

Result<uint64_t> publish_attestations(Context& ctx, const std::vector<Pending>& entries) {
  const TwmodOptions& o = ctx.opts;
  // Named in the published content: the relay's public address, never its user information.
  const std::string first_relay = o.relays.empty() ? std::string() : url_without_userinfo(o.relays.front());
  uint64_t published = 0;
  std::set<std::string> sent_now;
  LogQueue log(ctx);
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
    if (auto held = ctx.pending.entries.find(p.target); held != ctx.pending.entries.end())
      created_at = std::max(created_at, static_cast<int64_t>(held->second.event.created_at) + 1);
    Event ev = build_attestation(*ctx.key, p, first_relay, created_at);
    if (o.dry_run) {
      ctx.io.out(fmt::format("twmod[dry-run]: {} {} until={} event={} ({} улик), релеев: {}", p.action, p.target,
                             p.until, ev.id, std::min(p.evidence.size(), kMaxEvidence), o.relays.size()));
      continue;
    }
    sent_now.insert(p.target);
    // A manual attestation is kept nowhere else (a spool line is read again): it is held for every
    // relay before it is sent, so a kill during the sending leaves it to the next pass.
    if (o.manual_target && !o.relays.empty()) {
      PendingSend ahead{ev, {}, {}};
      for (const std::string& url : o.relays) ahead.relays.push_back(hide_url_userinfo(url));
      ctx.pending.entries.insert_or_assign(p.target, std::move(ahead));
      (void)log.commit(false);
    }
    Sent sent = send_attestation(ctx, ev, o.relays);
    const PendingSend* held = record(ctx, log, p.target, ev, sent, {});
    if (sent.served) {
      ++published;
      if (o.json)
        ctx.io.out_json(sent.line);
      else
        ctx.io.out(fmt::format("twmod: опубликовано {} {} — {} (релеев: {}, чтение обратно: ок)", p.action, p.target,
                               ev.id, sent.serving));
    } else {
      ctx.io.err(fmt::format("twmod: НЕ опубликовано {} {} ни в один из релеев", p.action, p.target));
      if (held && !held->refused.empty()) tell_refused(ctx, p.target, *held);
    }
  }
  // Attestations a relay did not serve on an earlier run go again, the same event, to those relays
  // still in the list; a relay no longer listed is let go. One that relays refused for good is
  // named each pass and sent nowhere it was refused.
  if (!o.dry_run) {
    std::vector<std::string> targets;
    for (const auto& [target, held] : ctx.pending.entries)
      if (!sent_now.count(target)) targets.push_back(target);
    for (const std::string& target : targets) {
      if (ctx.stop_requested()) break;
      PendingSend held = ctx.pending.entries.at(target);
      // The URL as given for a relay as the state names it, or none (said, and let go).
      auto listed = [&](const std::string& shown) -> const std::string* {
        auto it = std::find_if(o.relays.begin(), o.relays.end(),
                               [&](const std::string& u) { return hide_url_userinfo(u) == shown; });
        if (it != o.relays.end()) return &*it;
        ctx.io.err(fmt::format("twmod: релея {} больше нет в списке — аттестация {} туда не отправляется", shown,
                               target));
        return nullptr;
      };
      std::vector<std::string> urls;
      for (const std::string& shown : held.relays)
        if (const std::string* url = listed(shown)) urls.push_back(*url);
      std::vector<Refusal> refused;
      for (const Refusal& r : held.refused)
        if (listed(r.relay)) refused.push_back(r);
      if (urls.empty()) {
        if (refused.empty()) {
          ctx.pending.entries.erase(target);
          continue;
        }
        PendingSend& kept = ctx.pending.entries.at(target);
        kept.relays.clear();
        kept.refused = std::move(refused);
        ++ctx.unserved;
        tell_refused(ctx, target, kept);
        continue;
      }
      const std::string action = tag_value(held.event, "action");
      Sent sent = send_attestation(ctx, held.event, urls);
      const PendingSend* kept = record(ctx, log, target, held.event, sent, std::move(refused));
      if (!sent.served) {
        if (kept && !kept->refused.empty()) tell_refused(ctx, target, *kept);
        continue;
      }
      ++published;
      if (o.json)
        ctx.io.out_json(sent.line);
      else
        ctx.io.out(fmt::format("twmod: отправлено повторно {} {} — {} (релеев: {}, отдают: {})", action, target,
                               held.event.id, urls.size(), sent.serving));
    }
  }
  TW_CHECK(log.commit(true));
  return published;
}

}  // namespace tw::twmod
