/*
 * Signs an event with the node's keys, sends it to the relays and records the outcome. A publish
 * reads the wanted proof-of-work bits and the event's date from the database, takes a matching
 * event from the cache file or mines one, verifies it and sends it; when no relay accepts and the
 * answers demand more bits, it mines and sends once more. The relay results are then reduced to
 * counts and warnings, and only after that are the events row, the meta keys and the cache
 * written.
 */
#include "actions/publish.hpp"

#include <openssl/sha.h>

#include <chrono>

#include <fmt/ranges.h>

#include "actions/card_content.hpp"
#include "actions/dating.hpp"
#include "crypto/pow.hpp"
#include "db/meta.hpp"
#include "relay/connection.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace tw {

// `detectedBits` stays null unless the first publish was accepted nowhere, a retry was allowed and
// the answers named a demand.
OJson to_json(const PowInfo& p) {
  OJson j = OJson::object();
  j["bits"] = p.bits;
  j["miningMs"] = p.miningMs;
  j["cached"] = p.cached;
  j["attempts"] = p.attempts;
  j["detectedBits"] = p.detectedBits ? OJson(*p.detectedBits) : OJson(nullptr);
  j["note"] = p.note;
  return j;
}

OJson to_json(const PublishReport& r) {
  OJson j = OJson::object();
  j["event"] = OJson::parse(event_to_json(r.event));  // members in event order
  j["relays"] = to_json(r.relays);
  j["publishedCount"] = r.publishedCount;
  j["readBackCount"] = r.readBackCount;
  j["summary"] = r.summary;
  j["pow"] = to_json(r.pow);
  j["merge"] = r.merge ? *r.merge : OJson(nullptr);
  j["warnings"] = r.warnings;
  j["aheadWarnings"] = r.ahead_warnings;
  return j;
}

// Reads `publishOk` as it stands at the call, so sign_and_publish_event calls this only after it
// has turned the relays that do not serve the event into unpublished ones.
std::vector<std::string> unpublished_relay_warnings(const std::vector<RelayPublishResult>& relays,
                                                    std::string_view what) {
  std::vector<std::string> out;
  for (const auto& r : relays) {
    if (r.publishOk) continue;
    const std::string said = hide_url_secrets(r.publishMessage, r.url);
    out.push_back(fmt::format("релей {} не опубликовал {}: {}", hide_url_userinfo(r.url), what,
                              said.empty() ? "нет ответа" : said));
  }
  return out;
}

// The date and the nonce tag are left out, so a later publish of the same content finds the event
// mined earlier. Strings are JSON-escaped, so a quote or comma inside one cannot pass for a field
// boundary: pubkey ab, kind 1 and content hi give ["ab",1,…,"hi"] with the tags in the gap.
std::string publish_content_hash(std::string_view pubkey, uint64_t kind, const Tags& tags, std::string_view content) {
  std::string ser = "[";
  json_escape_append(ser, pubkey);
  ser += ",";
  ser += std::to_string(kind);
  ser += ",";
  tags_json_append(ser, tags);
  ser += ",";
  json_escape_append(ser, content);
  ser += "]";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ser.data()), ser.size(), md);
  return hex_encode(ByteView(md, sizeof md));
}

std::optional<PowCacheFile> read_pow_cache(const std::filesystem::path& data_dir) {
  auto text = read_data_file(data_dir / kPowCacheFileName, kPowCacheMaxBytes);
  if (!text) return std::nullopt;
  auto v = parse_json(*text, ParseLimits{.max_bytes = kPowCacheMaxBytes, .refuse_duplicates = false});
  if (!v || !v->is_object()) return std::nullopt;
  // An absent member keeps its default (empty hash, 0 bits, date 0, no event), while a present one
  // of the wrong type discards the whole file.
  PowCacheFile f;
  const Json& o = *v;
  if (auto it = o.find("contentHash"); it != o.end()) {
    if (!it->is_string()) return std::nullopt;
    f.contentHash = it->get<std::string>();
  }
  if (auto it = o.find("bits"); it != o.end()) {
    // The range is checked before the cast, which would otherwise cut 4294967296 down to 0 bits.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return std::nullopt;
    f.bits = static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (auto it = o.find("createdAt"); it != o.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    f.createdAt = it->get<int64_t>();
  }
  if (auto it = o.find("event"); it != o.end() && !it->is_null()) {
    auto ev = event_from_value(*it);
    if (!ev) return std::nullopt;
    f.event = std::move(*ev);
  }
  return f;
}

// An absent event is written as null, which read_pow_cache reads back as no event.
Status write_pow_cache(const std::filesystem::path& data_dir, const PowCacheFile& file) {
  OJson j = OJson::object();
  j["contentHash"] = file.contentHash;
  j["bits"] = file.bits;
  j["createdAt"] = file.createdAt;
  j["event"] = file.event ? OJson::parse(event_to_json(*file.event)) : OJson(nullptr);
  return write_file_atomic(data_dir / kPowCacheFileName, dump_pretty(j));
}

// The kind is bound as text, and delete_cards relies on that when it looks for kind = '0'. OR
// REPLACE lets the same event be stored again, as happens when a cached one is republished.
Status store_event_row(Db& db, const Event& ev) {
  std::string tags;
  tags_json_append(tags, ev.tags);
  // Outside the calendar (after 9999-12-31) the current time stands in.
  constexpr uint64_t kLastCalendarSecond = 253402300799ull;
  std::string created = ev.created_at <= kLastCalendarSecond ? rfc3339(static_cast<int64_t>(ev.created_at))
                                                             : rfc3339_now();
  return db_exec(db,
                 "INSERT OR REPLACE INTO events(id, kind, author, content, sig, tags, created_at)\n"
                 "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                 ev.id, std::to_string(ev.kind), ev.pubkey, ev.content, ev.sig, tags, created);
}

namespace {

struct Mined {
  Event event;
  uint64_t attempts = 0;
  uint64_t ms = 0;
};

Result<Mined> mine(const KeyPair& keys, uint64_t kind, const Tags& tags, const std::string& content,
                   uint64_t created_at, uint32_t bits) {
  // The steady clock keeps the measured time independent of changes to the system clock.
  auto start = std::chrono::steady_clock::now();
  TW_TRY(PowResult r, sign_event_pow(keys, kind, tags, content, created_at, bits));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return Mined{std::move(r.event), r.attempts, static_cast<uint64_t>(ms < 0 ? 0 : ms)};
}

// The zero test comes before the cache test, so a reused event of 0 bits reads as needing no work.
// The last figure counts the zero bits the id really has, which can exceed the demand: mining for
// 16 may land on 18.
std::string pow_note(const PowInfo& p, uint64_t mining_attempts, const Event& ev) {
  if (p.bits == 0) return "PoW не требовался";
  if (p.cached) return fmt::format("PoW {} бит из кэша (без майнинга)", p.bits);
  return fmt::format("PoW {} бит, майнинг {} мс ({} итераций, факт {} бит)", p.bits, p.miningMs, mining_attempts,
                     leading_zero_bits(ev.id));
}

// Why a cached event may not stand in for this publish (empty: it may). The file is plain data
// in the data directory, so its event is trusted only when it is this identity's, carries this
// kind, tags and content (plus the nonce tag of its bits), reaches those bits and verifies.
std::string cached_event_fault(const Event& ev, uint32_t bits, std::string_view pubkey, uint64_t kind,
                               const Tags& tags, std::string_view content) {
  if (ev.pubkey != pubkey) return "чужой ключ";
  if (ev.kind != kind || ev.content != content) return "другое содержимое";
  // The caller's tags carry no nonce, so the trailing one is checked and taken off a copy before
  // the comparison. With 0 bits nothing is taken off and the tags must match as they are.
  Tags own = ev.tags;
  if (bits > 0) {
    if (own.empty() || own.back().size() != 3 || own.back()[0] != "nonce" || own.back()[2] != std::to_string(bits))
      return "нет тега nonce";
    own.pop_back();
  }
  if (own != tags) return "другие теги";
  // This counts the bits of the id as the file gives it; verify_event below has to confirm the
  // event as well.
  if (leading_zero_bits(ev.id) < bits) return "мало бит";
  if (auto st = verify_event(ev); !st) return st.error();
  return {};
}

}  // namespace

Result<PublishReport> sign_and_publish_event(DbAccess& dba, const std::filesystem::path& data_dir,
                                             const KeyPair& keys, uint64_t kind, Tags tags, std::string content,
                                             const PublishOptions& options) {
  int64_t now = unix_now();
  EventDating dating;
  std::string pubkey = pubkey_hex(keys);
  // Hashed from the caller's tags before mining adds a nonce, so the value is the same for every
  // attempt and for the next publish.
  std::string hash = publish_content_hash(pubkey, kind, tags, content);
  uint32_t wanted = 0;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    if (!options.pow_bits) wanted = pow_bits_get(db).value_or(0);
    // A new version is dated after every one the node knows, a deletion at the newest it covers.
    if (kind == 5) {
      TW_TRY(dating, date_deletion(db, pubkey, tags, now, options.seen));
    } else {
      TW_TRY(dating, date_new_version(db, pubkey, kind, tags, now, options.seen));
    }
    return {};
  }));
  const uint64_t created_at = dating.created_at;
  const std::optional<KnownVersion>& known = dating.followed;
  if (options.pow_bits) wanted = *options.pow_bits;
  // An event id is a SHA-256 digest of 256 bits, so no amount of mining can reach more.
  if (wanted > 256) return errf("доказательство работы: {} бит недостижимо (не больше 256)", wanted);

  PowInfo pow;
  Event event;
  uint64_t mining_attempts = 0;
  auto cache = options.use_cache ? read_pow_cache(data_dir) : std::nullopt;
  // A clock set back must not give a negative age: written at 1000 and read at 900 counts as 0
  // seconds old.
  int64_t age = cache ? std::max<int64_t>(0, now - cache->createdAt) : 0;
  // More work than wanted is good enough, less is not: a cached 20 serves a wanted 16, but 16 does
  // not serve 20. An age of exactly 600 seconds still passes.
  bool reuse = cache && cache->contentHash == hash && cache->event && cache->bits >= wanted && age <= 600;
  if (reuse) {
    std::string why = cached_event_fault(*cache->event, cache->bits, pubkey, kind, tags, content);
    // Of a replaceable or addressable kind, only the newest known version itself or a later one
    // stands in.
    if (why.empty() && known && cache->event->id != known->id && cache->event->created_at <= known->created_at)
      why = "не новее известной версии";
    // `now` is raised to 0 before the cast, since a negative time would become a huge unsigned
    // limit.
    if (why.empty() && cache->event->created_at > static_cast<uint64_t>(std::max<int64_t>(now, 0)) + kMaxAheadSeconds)
      why = "датировано слишком далеко впереди часов";
    if (!why.empty()) {
      reuse = false;
      if (relay_debug_on())
        relay_debug_line(fmt::format("[dbg] {}: событие не подходит ({}), майнинг заново\n", kPowCacheFileName, why));
    }
  }
  if (reuse) {
    // A reused event keeps its own date, not the `created_at` worked out above, and reports the
    // bits it was mined for, which may exceed `wanted`.
    event = *cache->event;
    pow.bits = cache->bits;
    pow.cached = true;
  } else {
    TW_TRY(Mined m, mine(keys, kind, tags, content, created_at, wanted));
    event = std::move(m.event);
    pow.bits = wanted;
    pow.miningMs = m.ms;
    mining_attempts = m.attempts;
  }
  // Both paths meet here, so neither a reused nor a new event reaches a relay unverified.
  TW_CHECK(verify_event(event));
  // Mining and the relays' answers go on without the database.
  TW_TRY(auto results, publish_public(dba, event, &keys));

  // Judged by `publishOk` as the relays' answers left it, before the read-back check below can
  // withdraw it. One OK is therefore enough to rule out the retry.
  auto accepted = [](const std::vector<RelayPublishResult>& rs) {
    for (const auto& r : rs)
      if (r.publishOk) return true;
    return false;
  };
  if (options.auto_retry && !accepted(results)) {
    pow.detectedBits = required_pow_bits(results);
    // Only a demand above the work already done justifies a second round: at 16 bits a demand for
    // 20 mines again, a demand for 12 does not.
    if (pow.detectedBits && *pow.detectedBits > pow.bits) {
      uint32_t bits = *pow.detectedBits;
      // check_pow_demand can refuse the figure, which ends the publish before any more mining. An
      // accepted figure is stored at once, so the next publish starts from it.
      TW_CHECK(dba.with([&](Db& db) -> Status {
        TW_CHECK(check_pow_demand(db, bits));
        return meta_set_pow_bits(db, bits);
      }));
      // Mined with the date from the dating step, even when the first attempt was a cached event
      // with a date of its own. The new results replace the first round's entirely.
      TW_TRY(Mined m, mine(keys, kind, tags, content, created_at, bits));
      TW_CHECK(verify_event(m.event));
      TW_TRY(auto again, publish_public(dba, m.event, &keys));
      event = std::move(m.event);
      results = std::move(again);
      pow.bits = bits;
      pow.attempts = 2;
      pow.cached = false;
      pow.miningMs = m.ms;
      mining_attempts = m.attempts;
    }
  }

  PublishReport report;
  std::vector<std::string> unserved;
  // A relay may apply a deletion without keeping it, and keeps no ephemeral event: those count by
  // the relay's OK alone (and are not read back).
  const bool kept = read_back_counts(kind);
  for (auto& r : results) {
    // The id must match too, since a relay can answer the read-back with another version of the
    // same address.
    const bool read = r.readBackVerified && r.readBackId == event.id;
    // Taken but not served: not counted as published, named in the summary and the warnings.
    if (kept && r.publishOk && !read) {
      r.notServed = true;
      r.publishOk = false;
      r.publishMessage = "релей ответил OK, но " + r.readBackMessage;
      unserved.push_back(hide_url_userinfo(r.url));
    }
    if (r.publishOk) ++report.publishedCount;
    if (read) ++report.readBackCount;
  }
  // Every relay that did not publish it is named, also when another took it.
  report.warnings = unpublished_relay_warnings(results);
  // Runs even when no relay took the event: the row and the last-publish keys record the attempt,
  // and for kind 0 the relay count may then be 0.
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_CHECK(store_event_row(db, event));
    std::string at = rfc3339_now();
    TW_CHECK(meta_set(db, "last_publish_at", at));
    TW_CHECK(meta_set(db, "last_event_id", event.id));
    if (kind == 0) {
      TW_CHECK(meta_set(db, "profile_publish_at", at));
      TW_CHECK(meta_set(db, "profile_publish_relays", std::to_string(report.publishedCount)));
      TW_CHECK(meta_set(db, "last_published_cards", dump_compact(parse_card_sides(event.content))));
    }
    // Keeps the bits that worked as the setting, including a cached event's higher figure. A
    // failure here is ignored, and a publish with 0 bits leaves the setting alone.
    if (report.publishedCount > 0 && pow.bits > 0) (void)meta_set_pow_bits(db, pow.bits);
    return {};
  }));
  // Only a published event is cached. The file gets the current time even for a reused event, so
  // its 600 seconds start over with each successful publish.
  if (report.publishedCount > 0) TW_CHECK(write_pow_cache(data_dir, PowCacheFile{hash, pow.bits, now, event}));
  pow.note = pow_note(pow, mining_attempts, event);
  report.summary = fmt::format("подписано и опубликовано: {} из {} релеев; чтение обратно подтверждено на {}; {}",
                               report.publishedCount, results.size(), report.readBackCount, pow.note);
  if (!unserved.empty())
    report.summary += fmt::format("; ответили OK, но не отдают событие: {}", fmt::join(unserved, ", "));
  // Also kept apart from `warnings`, because resume_cards adds only these to its summary when no
  // relay took the card.
  report.ahead_warnings = ahead_version_warnings(dating);
  report.warnings.insert(report.warnings.end(), report.ahead_warnings.begin(), report.ahead_warnings.end());
  // The moves come last, since the note, the counts and the summary above still read the event and
  // the results.
  report.event = std::move(event);
  report.relays = std::move(results);
  report.pow = std::move(pow);
  return report;
}

Result<PublishReport> sign_and_publish_event(Db& db, const std::filesystem::path& data_dir, const KeyPair& keys,
                                             uint64_t kind, Tags tags, std::string content,
                                             const PublishOptions& options) {
  // Wraps the open database so that both overloads run the same steps.
  DirectDb direct(db);
  return sign_and_publish_event(direct, data_dir, keys, kind, std::move(tags), std::move(content), options);
}

}  // namespace tw
