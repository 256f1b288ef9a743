/*
 * Publishes one signed event to a list of relays and reports what each answered. publish_to_relays
 * gives each relay its own thread and result slot; publish_to_relay then takes one of two paths,
 * authenticating before the event is sent when the target carries `keys`, or sending at once and
 * possibly authenticating after a refusal. Both paths wait for the OK that names the event's id,
 * and the plain one may then read the event back. On top of that, publish_private_wrap wraps a
 * rumor, publishes it, and repeats both once if no relay accepted and one asked for more proof of
 * work.
 */
#include "relay/publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "db/meta.hpp"
#include "relay/fetch.hpp"
#include "nip59/gift_wrap.hpp"
#include "relay/message.hpp"
#include "util/text.hpp"

namespace tw {

using std::chrono::milliseconds;

OJson to_json(const RelayPublishResult& r) {
  OJson j = OJson::object();
  // Shown to the user: the relay's password hidden, also where its answer repeats it.
  j["url"] = hide_url_userinfo(r.url);
  j["publishOk"] = r.publishOk;
  j["publishMessage"] = hide_url_secrets(r.publishMessage, r.url);
  // An absent id is written as null rather than left out, so the object has the same keys for
  // every result.
  j["readBackId"] = r.readBackId ? OJson(*r.readBackId) : OJson(nullptr);
  j["readBackVerified"] = r.readBackVerified;
  j["latencyMs"] = r.latencyMs;
  j["readBackOther"] = r.readBackOther ? OJson(*r.readBackOther) : OJson(nullptr);
  j["readBackMessage"] = r.readBackMessage;
  j["notServed"] = r.notServed;
  return j;
}

// A relay with an empty message still gets an entry: two relays, one refusing with "blocked" and
// one silent, give "адрес1: blocked; адрес2: нет ответа".
std::string relay_answers_text(const std::vector<RelayPublishResult>& rs) {
  std::string out;
  for (const auto& r : rs) {
    if (!out.empty()) out += "; ";
    const std::string said = hide_url_secrets(r.publishMessage, r.url);
    out += fmt::format("{}: {}", hide_url_userinfo(r.url), said.empty() ? "нет ответа" : said);
  }
  return out;
}

OJson to_json(const std::vector<RelayPublishResult>& rs) {
  OJson a = OJson::array();
  for (const auto& r : rs) a.push_back(to_json(r));
  return a;
}

bool read_back_counts(uint64_t kind) { return kind != 5 && !(kind >= 20000 && kind < 30000); }

// Reads until the OK for event_id arrives, skipping everything else, including OKs for other ids.
// A broken connection or a passed deadline is also returned as a refusal with its reason in
// `text`, so callers test only `accepted`.
OkReply await_ok_reply(RelayConnection& c, std::string_view event_id, RelayClock::time_point deadline,
                       std::string* challenge) {
  for (;;) {
    auto text = read_relay_text(c, deadline);
    if (!text) return OkReply{false, std::move(text).error()};
    if (!*text) return OkReply{false, "таймаут ожидания ответа OK"};
    auto m = parse_relay_message(**text);
    // A relay may send its challenge before it refuses the event. It is kept here because the
    // message is consumed by this read, and answer_challenge would otherwise wait for one that has
    // already come. A later challenge replaces an earlier one.
    if (m && challenge && m->name == "AUTH") {
      if (auto ch = m->text_at(1); ch && !ch->empty()) *challenge = std::string(*ch);
      continue;
    }
    if (!m || m->name != "OK" || m->size() < 2 || m->text_at(1) != std::optional<std::string_view>(event_id))
      continue;
    // Only a literal true accepts; a missing or non-boolean third element counts as a refusal.
    bool accepted = m->at(2).is_boolean() && m->at(2).get<bool>();
    auto reason = m->text_at(3);
    // The relay's own words are passed on unchanged, since callers look in them for
    // "auth-required" and for a proof-of-work demand. The stand-by text is used only when there
    // are none.
    std::string text_out = reason && !reason->empty()
                               ? std::string(*reason)
                               : std::string(accepted ? "принято релеем" : "релей отклонил событие");
    return OkReply{accepted, std::move(text_out)};
  }
}

namespace {

// The latency is taken at this call, so it covers everything since `start`: connecting, any
// authentication and, on the plain path, the read-back. The read-back fields stay at their
// defaults and are filled in by publish_plain.
RelayPublishResult finish(const PublishTarget& t, RelayClock::time_point start, bool ok, std::string message) {
  RelayPublishResult r;
  r.url = t.url;
  r.publishOk = ok;
  r.publishMessage = std::move(message);
  r.latencyMs = ms_since(start);
  return r;
}

// Waits for a challenge (one may already have come) and answers it, each step within its 4 s and
// within `limit`; the error names the refusal.
Status answer_challenge(RelayConnection& c, const PublishTarget& t, std::string& challenge,
                        RelayClock::time_point limit) {
  // The smaller of the two limits wins: with 10 s left the step gets 4 s, with 1 s left it gets 1
  // s.
  auto deadline = std::min(limit, RelayClock::now() + kAuthStepTimeout);
  // Skipped when await_ok_reply or read_back has already stored a challenge.
  while (challenge.empty()) {
    auto text = read_relay_text(c, deadline);
    if (!text) return err(std::move(text).error());
    if (!*text) return err("релей не прислал челлендж");
    auto m = parse_relay_message(**text);
    if (!m || m->name != "AUTH") continue;
    if (auto ch = m->text_at(1); ch && !ch->empty()) challenge = std::string(*ch);
  }
  TW_TRY(Event auth, build_auth_event(*t.auth_keys, t.url, challenge));
  TW_CHECK(send_json(c, auth_message(event_to_value(auth))));
  // The reply gets a fresh 4 s, still cut at `limit`, so time spent waiting for the challenge is
  // not taken from this step unless the overall limit is near.
  deadline = std::min(limit, RelayClock::now() + kAuthStepTimeout);
  for (;;) {
    auto text = read_relay_text(c, deadline);
    if (!text) return err(std::move(text).error());
    if (!*text) return err("таймаут ожидания ответа на AUTH");
    auto m = parse_relay_message(**text);
    // The OK must name the AUTH event's id. An OK for the published event can arrive on the same
    // connection and must not be taken for a successful login.
    if (!m || m->name != "OK" || m->text_at(1) != std::optional<std::string_view>(auth.id)) continue;
    if (m->at(2).is_boolean() && m->at(2).get<bool>()) return ok_status();
    auto reason = m->text_at(3);
    return err("релей отклонил AUTH: " + std::string(reason ? *reason : std::string_view()));
  }
}

// The filter that reads the event back: a replaceable or addressable event by its address (what
// the relay serves there now, so a version it kept instead shows), any other by its id.
Json read_back_filter(const Event& ev, bool& by_address) {
  by_address = true;
  Json kinds = Json::array({ev.kind});
  if (is_replaceable_kind(ev.kind))
    return Json{{"authors", Json::array({ev.pubkey})}, {"kinds", kinds}, {"limit", 1}};
  // An addressable event without a "d" tag has no complete address to ask for, so it falls through
  // to the lookup by id.
  if (is_addressable_kind(ev.kind))
    if (auto d = d_tag_of(ev.tags))
      return Json{{"authors", Json::array({ev.pubkey})}, {"kinds", kinds}, {"#d", Json::array({*d})}, {"limit", 1}};
  by_address = false;
  return Json{{"ids", Json::array({ev.id})}};
}

// The "d" tag is compared only for addressable kinds; for a replaceable kind, author and kind
// already make the whole address. The check is made on the received event, so one that does not
// fit the filter is not reported as a replacement.
bool same_address(const Event& a, const Event& b) {
  if (a.pubkey != b.pubkey || a.kind != b.kind) return false;
  return !is_addressable_kind(a.kind) || d_tag_of(a.tags) == d_tag_of(b.tags);
}

// Reads the event back until EOSE, CLOSED, an error or the deadline: this event (its signature
// checked), or by address another one the relay serves in its place, or none; the reason when
// this event was not read back goes to r.readBackMessage. A CLOSED "auth-required" is answered
// once when the target has a key for it.
void read_back(RelayConnection& c, const PublishTarget& t, std::string& challenge, bool authed,
               RelayClock::time_point deadline, RelayPublishResult& r) {
  const Event& ev = *t.event;
  bool by_address = false;
  Json req = req_message("tw-read-" + ev.id.substr(0, 8), read_back_filter(ev, by_address));
  if (auto st = send_json(c, req); !st) {
    r.readBackMessage = "чтение обратно не удалось: " + st.error();
    return;
  }
  // The first different event found at the address. It is only remembered, not returned at once,
  // because the wanted event may still come before EOSE.
  std::optional<std::string> other;
  for (;;) {
    auto text = read_relay_text(c, deadline);
    if (!text) {
      r.readBackMessage = "чтение обратно не удалось: " + std::move(text).error();
      return;
    }
    if (!*text) {
      r.readBackMessage = "чтение обратно не удалось: релей не ответил вовремя";
      return;
    }
    auto m = parse_relay_message(**text);
    if (!m) continue;
    if (m->name == "AUTH") {
      if (auto ch = m->text_at(1); ch && !ch->empty()) challenge = std::string(*ch);
      continue;
    }
    if (m->name == "EOSE") break;
    if (m->name == "CLOSED") {
      std::string reason = closed_reason(*m);
      // `authed` is also true when publish_plain authenticated for the write. A second
      // "auth-required" therefore ends the read instead of starting another round.
      if (is_auth_required(reason) && t.auth_keys && !authed) {
        authed = true;
        if (auto st = answer_challenge(c, t, challenge, deadline); !st) {
          r.readBackMessage = "чтение обратно не удалось: NIP-42 AUTH не пройден: " + st.error();
          return;
        }
        // CLOSED ended the subscription, so the same request has to be sent again after the login;
        // the loop then goes on under the old deadline.
        if (auto st = send_json(c, req); !st) {
          r.readBackMessage = "чтение обратно не удалось: " + st.error();
          return;
        }
        continue;
      }
      r.readBackMessage = "чтение обратно не удалось: релей закрыл подписку: " + reason;
      return;
    }
    if (m->name != "EVENT" || m->size() < 3) continue;
    auto got = event_from_value(m->at(2));
    if (!got) continue;
    if (got->id == ev.id) {
      r.readBackId = got->id;
      // A matching id alone does not prove the content, so the signature is checked too.
      // readBackId is set even when that check fails; readBackVerified tells the two cases apart.
      r.readBackVerified = verify_event(*got).ok();
      if (!r.readBackVerified) r.readBackMessage = "при чтении обратно подпись события неверна";
      return;
    }
    if (by_address && !other && same_address(*got, ev)) other = got->id;
  }
  if (other) {
    r.readBackOther = other;
    r.readBackMessage = fmt::format("при чтении обратно отдаёт другое событие ({})", *other);
  } else {
    r.readBackMessage = "при чтении обратно события нет";
  }
}

// Sends the event without authenticating first. Once a relay has accepted, publishOk stays true
// whatever the read-back finds; a missing or replaced event shows only in the readBack fields.
RelayPublishResult publish_plain(const PublishTarget& t) {
  auto start = RelayClock::now();
  const Event& ev = *t.event;
  auto conn = relay_connect(t.url, kPublishConnectTimeout);
  if (!conn) return finish(t, start, false, std::move(conn).error());
  RelayConnection& c = *conn;
  // The window opens after the connection is made, so a connect that took 9 s still leaves the
  // full 10 s for the answer.
  auto deadline = RelayClock::now() + kPublishOkWindow;
  if (auto st = send_json(c, event_message(event_to_value(ev))); !st) return finish(t, start, false, st.error());
  std::string challenge;
  bool authed = false;
  OkReply ok = await_ok_reply(c, ev.id, deadline, t.auth_keys ? &challenge : nullptr);
  // A relay that takes writes only from authenticated clients: answer its challenge and send the
  // event once more, on the same connection, all within the first deadline.
  if (!ok.accepted && t.auth_keys && is_auth_required(ok.text)) {
    if (auto st = answer_challenge(c, t, challenge, deadline); !st) {
      relay_close(c);
      return finish(t, start, false, "NIP-42 AUTH не пройден: " + st.error());
    }
    authed = true;
    if (auto st = send_json(c, event_message(event_to_value(ev))); !st) {
      relay_close(c);
      return finish(t, start, false, st.error());
    }
    // This overwrites the first refusal, so what is reported is the relay's answer to the
    // authenticated send.
    ok = await_ok_reply(c, ev.id, deadline);
  }
  if (!ok.accepted) {
    relay_close(c);
    return finish(t, start, false, ok.text);
  }
  RelayPublishResult r;
  // The read-back uses what is left of the OK window but gets at least 4 s: an OK after 2 s leaves
  // about 8 s, one after 9 s is extended from 1 s to 4 s.
  if (t.read_back) read_back(c, t, challenge, authed, std::max(deadline, RelayClock::now() + kReadBackWindow), r);
  relay_close(c);
  RelayPublishResult out = finish(t, start, true, ok.text);
  out.readBackId = std::move(r.readBackId);
  out.readBackVerified = r.readBackVerified;
  out.readBackOther = std::move(r.readBackOther);
  out.readBackMessage = std::move(r.readBackMessage);
  return out;
}

// Takes the steps in a fixed order on one connection: a probe request, the challenge, the AUTH and
// its OK, and only then the event. If authentication fails, the event is never sent to this relay.
// It ignores `read_back` and `auth_keys`.
RelayPublishResult publish_with_auth(const PublishTarget& t) {
  auto start = RelayClock::now();
  const Event& ev = *t.event;
  auto conn = relay_connect(t.url, kPublishConnectTimeout);
  if (!conn) return finish(t, start, false, std::move(conn).error());
  RelayConnection& c = *conn;
  // Set before authentication starts, so both 4 s steps are paid from it: if each takes its full
  // time, about 2 s of the 10 s remain for the event's own OK.
  auto ok_deadline = RelayClock::now() + kPublishOkWindow;
  std::string own = pubkey_hex(*t.keys);
  // The request is there to draw out a challenge, since some relays send one only when a client
  // asks for something protected. It names the client's own key and gift wraps (kind 1059), and
  // limit 0 asks for no stored events.
  Json probe = req_message("tw-auth-" + ev.id.substr(0, 8),
                           Json{{"authors", Json::array({own})}, {"kinds", Json::array({1059})}, {"limit", 0}});
  if (auto st = send_json(c, probe); !st) {
    relay_close(c);
    return finish(t, start, false, st.error());
  }
  std::optional<std::string> last_error;
  // Ends the attempt during authentication. It captures by reference, so a step that has a reason
  // of its own sets last_error before calling it.
  auto give_up = [&]() {
    relay_close(c);
    return finish(t, start, false,
                  "NIP-42 AUTH не пройден: " + last_error.value_or("релей не прислал челлендж"));
  };

  // The challenge.
  std::string challenge;
  auto challenge_deadline = RelayClock::now() + kAuthStepTimeout;
  for (;;) {
    auto text = read_relay_text(c, challenge_deadline);
    if (!text) {
      last_error = std::move(text).error();
      return give_up();
    }
    if (!*text) return give_up();
    auto m = parse_relay_message(**text);
    if (!m) continue;
    if (m->name == "AUTH") {
      auto ch = m->text_at(1);
      if (ch && !ch->empty()) {
        challenge = std::string(*ch);
        break;
      }
      continue;
    }
    if (m->name == "CLOSED") {
      std::string reason = closed_reason(*m);
      // The refused probe is the expected effect; the AUTH message carrying the challenge may
      // follow it, so the wait goes on.
      if (is_auth_required(reason)) continue;
      // Closed for another reason: no challenge is coming, and no AUTH was tried, so the relay's
      // own word is the answer.
      relay_close(c);
      return finish(t, start, false, "релей закрыл подписку: " + reason);
    }
    // EOSE means the relay served the probe without asking for a login, so waiting further for a
    // challenge is pointless.
    if (m->name == "EOSE") return give_up();
  }

  // AUTH and its OK.
  auto auth = build_auth_event(*t.keys, t.url, challenge);
  if (!auth) {
    last_error = std::move(auth).error();
    return give_up();
  }
  if (auto st = send_json(c, auth_message(event_to_value(*auth))); !st) {
    last_error = st.error();
    return give_up();
  }
  auto auth_deadline = RelayClock::now() + kAuthStepTimeout;
  for (;;) {
    auto text = read_relay_text(c, auth_deadline);
    if (!text) {
      last_error = std::move(text).error();
      return give_up();
    }
    if (!*text) return give_up();
    auto m = parse_relay_message(**text);
    if (!m || m->name != "OK" || m->text_at(1) != std::optional<std::string_view>(auth->id)) continue;
    if (m->at(2).is_boolean() && m->at(2).get<bool>()) break;
    auto reason = m->text_at(3);
    last_error = "релей отклонил AUTH: " + std::string(reason ? *reason : std::string_view());
    return give_up();
  }

  if (auto st = send_json(c, event_message(event_to_value(ev))); !st) {
    relay_close(c);
    return finish(t, start, false, st.error());
  }
  OkReply ok = await_ok_reply(c, ev.id, ok_deadline);
  relay_close(c);
  return finish(t, start, ok.accepted, ok.text);
}

}  // namespace

// The presence of `keys` alone picks the path; `auth_keys` matters only on the plain one.
RelayPublishResult publish_to_relay(const PublishTarget& target) {
  return target.keys ? publish_with_auth(target) : publish_plain(target);
}

Result<std::vector<RelayPublishResult>> publish_to_relays(const std::vector<RelayRow>& relays, const Event& event,
                                                          const KeyPair* keys, const KeyPair* auth_keys) {
  if (relays.empty()) return err(kNoWriteRelays);
  // One slot per relay, sized before any thread starts and never resized, so each thread can hold
  // a reference to its own slot and write it without a lock. The slots are declared outside the
  // thread scope and are read only after the join.
  std::vector<std::optional<RelayPublishResult>> slots(relays.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(relays.size());
    for (std::size_t i = 0; i < relays.size(); ++i) {
      // No read whose result is not used: a kind counted by the OK alone is not read back.
      PublishTarget t{relays[i].url, &event, keys, relays[i].can_write && read_back_counts(event.kind), auth_keys};
      // The target is copied into the closure because the loop variable is gone before the thread
      // ends. `event` and the keys remain pointers, valid because the threads are joined before
      // this function returns. Exceptions must stop here: one leaving a thread would end the
      // program.
      auto body = [t, &slot = slots[i]]() noexcept {
        try {
          slot = publish_to_relay(t);
        } catch (...) {
          slot.reset();
        }
      };
      try {
        threads.emplace_back(body);
      } catch (...) {
        body();  // no thread left: this relay runs on the caller's thread
      }
    }
  }  // joined here, in list order
  std::vector<RelayPublishResult> out;
  out.reserve(relays.size());
  // An empty slot means the publish threw. It becomes a failed result instead of being dropped, so
  // the output keeps the length and order of `relays`.
  for (auto& s : slots) {
    if (s) {
      out.push_back(std::move(*s));
    } else {
      RelayPublishResult r;
      r.url = "?";
      r.publishMessage = "поток публикации завершился с паникой";
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Looks at the number right after the first "требуется" in each message and keeps the largest:
// "требуется 20" and "требуется 24" give 24. Messages without the word or without digits after it
// are skipped; with none left the result is empty.
std::optional<uint32_t> required_pow_bits(const std::vector<RelayPublishResult>& results) {
  static constexpr std::string_view word = "требуется";
  std::optional<uint32_t> best;
  for (const auto& r : results) {
    std::string_view m = r.publishMessage;
    auto pos = m.find(word);
    if (pos == std::string_view::npos) continue;
    std::string_view rest = m.substr(pos + word.size());
    std::string_view trimmed = trim_ws(rest);  // only its start is used
    // Turns the trimmed view back into an offset in `rest`: for " 24 бит" the digits begin at 1.
    // If nothing but whitespace follows, the offset is the end and no digit is read.
    std::size_t i = trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data());
    uint64_t v = 0;
    std::size_t digits = 0;
    bool overflow = false;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits) {
      if (!overflow) v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
      // Once past 32 bits the sum stops growing, so a long run of digits cannot wrap around into a
      // small, believable demand. The message is then ignored.
      if (v > UINT32_MAX) overflow = true;
    }
    if (digits == 0 || overflow) continue;
    uint32_t bits = static_cast<uint32_t>(v);
    if (!best || bits > *best) best = bits;
  }
  return best;
}

Status meta_set_pow_bits(Db& db, uint32_t bits) { return meta_set(db, "pow_bits", std::to_string(bits)); }

// Reads the cap leniently: " +20 " gives 20 and "300" is cut to 256, while an absent, empty or
// non-numeric value gives the default 28. A stored "0" is valid and refuses any demand above zero.
uint32_t pow_bits_max(Db& db) {
  auto stored = meta_get(db, "pow_bits_max");
  if (!stored) return kPowBitsMaxDefault;
  std::string_view s = trim_ws(*stored);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // At most ten digits reach the loop, so the 64-bit sum cannot overflow.
  if (s.empty() || s.size() > 10) return kPowBitsMaxDefault;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kPowBitsMaxDefault;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<uint32_t>(std::min<uint64_t>(v, 256));
}

// The cap itself is still allowed: with the default 28, a demand of 28 passes and 29 is an error.
Status check_pow_demand(Db& db, uint32_t demanded) {
  uint32_t cap = pow_bits_max(db);
  if (demanded <= cap) return ok_status();
  return errf(
      "релеи требуют доказательство работы {} бит — больше предела {} бит (настройка pow_bits_max); "
      "событие не опубликовано повторно и не сохранено",
      demanded, cap);
}

// May return an empty list without an error; publish_to_relays then answers with kNoWriteRelays.
Result<std::vector<RelayRow>> public_write_relays(Db& db) {
  TW_TRY(auto relays, select_relays(db, "write", std::string_view("public")));
  if (relays.empty()) {
    TW_TRY(auto all, select_relays(db, "write"));
    relays = std::move(all);
  }
  return relays;
}

Result<std::vector<RelayPublishResult>> publish_public(DbAccess& dba, const Event& event, const KeyPair* auth_keys) {
  std::vector<RelayRow> relays;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(relays, public_write_relays(db));
    return {};
  }));
  return publish_to_relays(relays, event, nullptr, auth_keys);
}

// The overloads taking a Db wrap it in a DirectDb and run the same code as the DbAccess ones.
Result<std::vector<RelayPublishResult>> publish_public(Db& db, const Event& event, const KeyPair* auth_keys) {
  DirectDb direct(db);
  return publish_public(direct, event, auth_keys);
}

Result<std::vector<RelayRow>> private_write_relays(Db& db) {
  TW_TRY(auto relays, select_relays(db, "write", std::string_view("private")));
  if (relays.empty()) {
    TW_TRY(auto all, select_relays(db, "write"));
    relays = std::move(all);
  }
  // Checked here, unlike for public relays, so that publish_private_wrap stops before it builds a
  // wrap with nowhere to go.
  if (relays.empty()) return err(kNoWriteRelays);
  return relays;
}

// Makes at most two rounds. With 0 bits stored and all relays refusing, two of them asking for 20
// and 24, the second wrap is made with 24 and goes to the same relay list. A second refusal is
// returned as it is, with no third round.
Result<PrivateWrapPublish> publish_private_wrap(DbAccess& dba, const KeyPair& auth_keys,
                                                const PrivateWrapRequest& request) {
  std::vector<RelayRow> relays;
  uint32_t bits = 0;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(relays, private_write_relays(db));
    bits = pow_bits_get(db).value_or(0);
    return {};
  }));
  auto wrap_with = [&](uint32_t b) {
    return gift_wrap(*request.sender, request.recipient, request.kind, request.content, b, request.sender_tag,
                     request.expiry);
  };
  TW_TRY(Event wrap, wrap_with(bits));
  // The keys are passed as `keys`, not `auth_keys`, which selects the path that logs in first and
  // does no read-back.
  TW_TRY(auto results, publish_to_relays(relays, wrap, &auth_keys));
  // One acceptance is enough: relays that refused are then not tried again, even if they named a
  // higher demand.
  bool any_ok = std::any_of(results.begin(), results.end(), [](const auto& r) { return r.publishOk; });
  if (!any_ok) {
    auto demanded = required_pow_bits(results);
    // A demand no higher than the bits already used would change nothing, so the first round's
    // refusals are returned instead.
    if (demanded && *demanded > bits) {
      TW_CHECK(dba.with([&](Db& db) -> Status {
        // The cap is checked before the value is stored. A demand above it ends the call with that
        // error, and pow_bits keeps its old value, so later wraps are not made costlier.
        TW_CHECK(check_pow_demand(db, *demanded));
        return meta_set_pow_bits(db, *demanded);
      }));
      bits = *demanded;
      TW_TRY(Event again, wrap_with(bits));
      TW_TRY(auto again_results, publish_to_relays(relays, again, &auth_keys));
      // Wrap, results and bits are replaced together, so the returned answers belong to the
      // returned wrap.
      wrap = std::move(again);
      results = std::move(again_results);
    }
  }
  return PrivateWrapPublish{std::move(wrap), std::move(results), bits};
}

Result<PrivateWrapPublish> publish_private_wrap(Db& db, const KeyPair& auth_keys, const PrivateWrapRequest& request) {
  DirectDb direct(db);
  return publish_private_wrap(direct, auth_keys, request);
}

Result<GrantWrapPublish> publish_grant_wrap(DbAccess& db, const KeyPair& auth_keys, const GrantWrapRequest& request) {
  // Works on a copy, so the caller's request is unchanged; whatever kind or expiry it held is
  // overridden for the grant.
  GrantWrapRequest grant = request;
  grant.kind = 30080;
  grant.expiry.reset();
  return publish_private_wrap(db, auth_keys, grant);
}

Result<GrantWrapPublish> publish_grant_wrap(Db& db, const KeyPair& auth_keys, const GrantWrapRequest& request) {
  DirectDb direct(db);
  return publish_grant_wrap(direct, auth_keys, request);
}

}  // namespace tw
