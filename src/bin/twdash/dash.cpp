/*
 * Turns the files of a plugin state directory into one Dashboard value and writes it out as JSON
 * text and an HTML page. `run` parses the arguments, `build_dashboard` fills the struct in four
 * passes (journal, state, invoice inbox, published attestations), and the JSON and the page are
 * then both made from that same struct. The passes share nothing but the Dashboard, and their
 * order matters in one place: the inbox pass reads the slot totals that the state pass leaves. The
 * clock enters once as `now`, so the window and the expiry tests agree on the moment. Missing or
 * unreadable input gives zeros and empty lists, not an error.
 */
#include "dash.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::twdash {

// ---------------------------------------------------------------- command line

const std::string& usage_text() {
  static const std::string text =
      "twdash — публичный дашборд модерации релея tarnwick (HTML + JSON)\n"
      "\n"
      "Использование: twdash --state-dir DIR [--out DIR] [--relay NAME]\n"
      "                     [--window-hours N] [--limit N] [--json]\n"
      "\n"
      "  --state-dir DIR    каталог состояния плагина tarnwick-antispam\n"
      "  --out DIR          куда писать index.html и dashboard.json (по умолчанию — только stdout)\n"
      "  --relay NAME       имя релея для заголовка (например, relay.example.org)\n"
      "  --window-hours N   окно статистики отказов, часов (по умолчанию 24)\n"
      "  --limit N          сколько строк в таблицах (по умолчанию 20)\n"
      "  --json             печатать dashboard.json в stdout\n";
  return text;
}

namespace {
// Invalid UTF-8 from the command line becomes U+FFFD, so the page and the JSON agree.
std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone fixes the length to try, and `is_valid_utf8` then judges the whole
    // sequence. C0, C1, F5 and above, and stray continuation bytes keep length 1 and so fail the
    // test below.
    if (c >= 0xC2 && c <= 0xF4) len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c < 0x80 || (len > 1 && i + len <= s.size() && is_valid_utf8(s.substr(i, len)))) {
      out.append(s.substr(i, c < 0x80 ? 1 : len));
      i += c < 0x80 ? 1 : len;
    } else {
      // One bad byte is replaced at a time, so decoding resumes at the very next byte. A cut-off
      // E2 82 at the end therefore gives two U+FFFD, and valid text after a bad byte survives.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}
}  // namespace

// Reads left to right and stops at the first help flag or error, so a bad argument placed before
// `--help` wins. A repeated option replaces its earlier value.
ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs p;
  // Returns a copy of `p` with the options read so far; callers must look at `kind` before they
  // use them.
  auto fail = [&](std::string m) {
    p.kind = ParsedArgs::Kind::usage_error;
    p.error = std::move(m);
    return p;
  };
  DashOptions& o = p.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      p.kind = ParsedArgs::Kind::help;
      return p;
    }
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a != "--state-dir" && a != "--out" && a != "--relay" && a != "--window-hours" && a != "--limit")
      return fail(fmt::format("неизвестный аргумент: {}", a));
    // Runs after the name check, so an unknown last argument is reported as unknown and not as
    // lacking a value.
    if (i + 1 >= args.size()) return fail(fmt::format("{}: нужно значение", a));
    // The next argument is taken whatever it looks like: `--out --json` sets the output directory
    // to "--json".
    const std::string& v = args[++i];
    if (a == "--state-dir") o.state_dir = v;
    else if (a == "--out") o.out = v;
    else if (a == "--relay") o.relay = lossy_utf8(v);
    else if (a == "--window-hours") {
      auto n = parse_i64(v);
      if (!n) return fail(n.error());
      // Not range-checked here; `window_start` raises anything below 1 to one hour.
      o.window_hours = *n;
    } else {
      auto n = parse_u64(v);
      if (!n) return fail(n.error());
      o.limit = *n;
    }
  }
  return p;
}

// ---------------------------------------------------------------- small pieces

std::string categorize_reason(std::string_view reason) {
  // The tests run in order and the first match wins, so a reason that fits several labels gets the
  // earliest: "rate-limited: kind 1" is counted under quotas, not under kind. Lower-casing first
  // lets "PoW" match "pow". Moving a line changes how existing journals are counted.
  std::string r = unicode_lower(reason);
  auto has = [&](std::string_view s) { return r.find(s) != std::string::npos; };
  if (has("pow")) return "pow (недостаточно PoW)";
  if (has("rate-limited") || has("квота")) return "rate-limited (квоты)";
  if (has("subnet") || has("подсеть")) return "subnet (квоты подсетей)";
  if (r.starts_with("blocked: mute")) return "mute (ограничение)";
  if (has("спам") || has("блок")) return "block (блокировка)";
  if (has("pay-to-relay")) return "pay-to-relay (чек)";
  if (has("attestation")) return "attestation (партнёры)";
  if (has("kind")) return "kind (тип события)";
  if (has("reports")) return "reports (NIP-56)";
  if (has("закрытый")) return "закрытый режим";
  return "прочее";
}

std::string shorten(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // `text[cut]` is the first byte dropped, and it exists because the text is longer than n. While
  // it is a continuation byte, the cut would split a character: for "яя" (4 bytes) and n = 3 the
  // cut moves to 2 and the result is "я…".
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string format_ts(int64_t t) {
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00 UTC
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59 UTC
  // The bounds keep the year at four digits, which the fixed offsets below depend on. For t = 0
  // the pieces are "1970-01-01" and "00:00".
  if (t < kFirst || t > kLast) return std::to_string(t);
  std::string s = rfc3339(t);  // "YYYY-MM-DDTHH:MM:SS+00:00"
  return s.substr(0, 10) + " " + s.substr(11, 5) + " UTC";
}

int64_t window_start(int64_t now, int64_t window_hours) {
  // The span is at least 3600 and at most INT64_MAX, so negating it cannot overflow. With 24 hours
  // it is 86400, and now = 1000000 gives 913600.
  int64_t span = sat_mul(std::max<int64_t>(window_hours, 1), 3600);
  return sat_add(now, -span);
}

// ---------------------------------------------------------------- aggregation

namespace {

// A member of the wrong type reads the same as an absent one, so odd data in the files cannot
// throw here. The number readers below follow the same rule.
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> exact_i64(const Json& v) {
  // Tested first because `is_number_integer` is also true for unsigned values. Those above
  // INT64_MAX give none instead of wrapping to a negative time. Floats give none too, even 1.0.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

int64_t i64_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it == obj.end() ? 0 : exact_i64(*it).value_or(0);
}

// Negative, fractional and non-numeric values count as 0.
uint64_t u64_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// Compares before adding, since the sum itself could wrap; `UINT64_MAX - b` cannot. Huge numbers
// in the files thus stick at the maximum.
uint64_t sat_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Returns a reference either into `state` or to the shared empty object, so `state` must outlive
// the result. A missing member can then be looped over like an empty one.
const Json& member_object(const Json& state, const char* key) {
  static const Json empty = Json::object();
  if (!state.is_object()) return empty;
  auto it = state.find(key);
  return it != state.end() && it->is_object() ? *it : empty;
}

// Keeps the value's own JSON type, unlike the readers above, so it can be published as it was
// logged.
Json copy_or_null(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// Everything is gathered in locals and copied to `d` only after the scan, because `scan_jsonl` may
// find bad UTF-8 after many lines have already been counted.
void journal_pass(Dashboard& d, const DashOptions& o, int64_t since, const std::string& path) {
  Dashboard fresh;
  auto& totals = fresh.totals;
  auto& window = fresh.window;
  std::map<std::string, uint64_t> categories;  // label byte order
  std::vector<RecentDecision> decisions;
  bool valid = scan_jsonl(path, [&](std::string_view text) {
    auto line = parse_journal_line(text);
    // False marks the line as unparsed. The scan skips it if it is valid UTF-8 and otherwise
    // rejects the whole file.
    if (!line) return false;
    const std::string& action = line->action;
    if (action == "accept") {
      ++totals.accept;
      // Totals cover the whole journal, the window only lines from `since` on, with that second
      // included. A line without an integer `ts` reads as 0.
      if (line->ts >= since) ++window.accept;
    } else if (action == "reject") {
      ++totals.reject;
      if (line->ts >= since) {
        ++window.reject;
        ++categories[categorize_reason(line->reason)];
      }
    } else if (action == "moderate") {
      ++totals.moderate;
      std::string_view reason = line->reason;
      // "block: spam" splits into the head "block" and the tail "spam". Without ": " the whole
      // reason is the head and the tail is empty. Both are views into `line`, so what is kept must
      // be copied.
      std::size_t sep = reason.find(": ");
      std::string_view head = sep == std::string_view::npos ? reason : reason.substr(0, sep);
      std::string_view tail = sep == std::string_view::npos ? std::string_view() : reason.substr(sep + 2);
      // Other heads count in the totals but get no row. The trim below keeps memory bounded: with
      // limit 20 the list grows to 4096 rows, drops the oldest 4076 and starts growing again, so
      // rows are not shifted on each push. Halving the size instead of doubling the limit avoids
      // overflow for a huge limit, and it keeps the cast in range.
      if ((head == "pay" || head == "block" || head == "clear" || head == "mute") && !line->pubkey.empty()) {
        decisions.push_back({std::string(head), format_ts(line->ts), shorten(line->pubkey, 12),
                             shorten(tail, 160), line->ts});
        // Only the newest `limit` can be shown; older ones are dropped as they fall out.
        if (decisions.size() >= 4096 && decisions.size() / 2 > o.limit)
          decisions.erase(decisions.begin(), decisions.end() - static_cast<std::ptrdiff_t>(o.limit));
      }
    }
    return true;
  });
  if (!valid) return;  // a file that is not UTF-8 counts as empty
  d.totals = totals;
  d.window.accept = window.accept;
  d.window.reject = window.reject;
  // Newest means last in the file; timestamps are not compared.
  std::reverse(decisions.begin(), decisions.end());
  if (decisions.size() > o.limit) decisions.resize(o.limit);
  d.recentDecisions = std::move(decisions);
  for (auto& [label, count] : categories) d.topReasons.push_back({count, label});
  // The map delivered labels in byte order and a stable sort keeps that order for equal counts, so
  // the same journal gives the same list: counts a 2, b 5, c 2 come out as b, a, c.
  std::stable_sort(d.topReasons.begin(), d.topReasons.end(),
                   [](const TopReason& a, const TopReason& b) { return a.count > b.count; });
}

std::optional<Json> read_state(const std::string& path) {
  // Capped at 1 GiB. A failed read, invalid UTF-8 and broken JSON all end as none, which
  // `build_dashboard` replaces with an empty object.
  auto text = read_data_file(path, std::size_t(1) << 30);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_value(*text);
}

void state_pass(Dashboard& d, const DashOptions& o, int64_t now, const Json& state) {
  const Json& blocked = member_object(state, "blocked");
  // The count covers all blocked keys, while the list below stops at the limit. It follows the
  // object's member order, not the time of blocking.
  d.moderation.blocked = blocked.size();
  for (auto it = blocked.begin(); it != blocked.end() && d.blockedKeys.size() < o.limit; ++it)
    d.blockedKeys.push_back({shorten(it.key(), 12), format_ts(exact_i64(it.value()).value_or(0))});

  // Counts members whose end time lies strictly after `now`; one that ends exactly now has lapsed.
  // A value that is not an integer reads as 0 and is not counted.
  auto active = [&](const Json& m) {
    uint64_t n = 0;
    for (const auto& v : m)
      if (exact_i64(v).value_or(0) > now) ++n;
    return n;
  };
  d.moderation.muted = active(member_object(state, "muted_until"));
  d.moderation.throttled = active(member_object(state, "throttled_until"));

  const Json& peers = member_object(state, "peer_actions");
  // Counts targets whether or not their actions are still in force.
  d.peerActions.targets = peers.size();
  for (const auto& records : peers) {
    if (!records.is_object()) continue;
    for (const auto& rec : records) {
      int64_t until = i64_of(rec, "until");
      // Here 0, which also stands for a missing `until`, means no end. With now = 1000, records
      // with 1000 or less lapse, except 0, while 1001 and 0 count. A negative value has lapsed as
      // well.
      if (until != 0 && until <= now) continue;
      std::string action = text_of(rec, "action");
      if (action == "block") ++d.peerActions.activeBlocks;
      else if (action == "mute") ++d.peerActions.activeMutes;
    }
  }

  const Json& payments = member_object(state, "payments");
  for (auto it = payments.begin(); it != payments.end(); ++it) {
    const Json& rec = it.value();
    // The sums run over every payment, beyond the rows that the limit lets into `recent`.
    d.payments.slotsSold = sat_sum(d.payments.slotsSold, u64_of(rec, "slots"));
    d.payments.slotsUsed = sat_sum(d.payments.slotsUsed, u64_of(rec, "used"));
    d.payments.sats = sat_sum(d.payments.sats, u64_of(rec, "sats"));
    if (d.payments.recent.size() < o.limit) {
      RecentPayment p;
      p.hash = shorten(it.key(), 12);
      std::string payer = text_of(rec, "payer");
      // An empty payer leaves the optional unset, which `to_value` writes as null.
      if (!payer.empty()) p.payer = shorten(payer, 12);
      p.sats = u64_of(rec, "sats");
      p.slots = u64_of(rec, "slots");
      p.used = u64_of(rec, "used");
      d.payments.recent.push_back(std::move(p));
    }
  }
  // Orders only the rows collected above; equal `used` values keep their member order.
  std::stable_sort(d.payments.recent.begin(), d.payments.recent.end(),
                   [](const RecentPayment& a, const RecentPayment& b) { return a.used > b.used; });
}

void inbox_pass(Dashboard& d, const std::string& path) {
  std::vector<Json> lines = read_jsonl(path);
  // Counts the lines that parse as JSON, whatever they hold. A file that is not UTF-8 counts as
  // zero.
  d.payments.issued = lines.size();
  // Without sold slots in the plugin's state, the issued invoices stand in for them.
  if (d.payments.slotsSold == 0) {
    for (const Json& line : lines) {
      d.payments.slotsSold = sat_sum(d.payments.slotsSold, u64_of(line, "slots"));
      d.payments.sats = sat_sum(d.payments.sats, u64_of(line, "sats"));
    }
  }
  // The subtraction is unsigned, so it is guarded: 5 sold and 7 used give 0, not a huge number.
  d.payments.slotsRemaining =
      d.payments.slotsSold > d.payments.slotsUsed ? d.payments.slotsSold - d.payments.slotsUsed : 0;
}

// One row per attestation (its event id), newest first. A re-send's line covers only the relays
// it went to, so a row is published when any line of its id says so, and names the relays its
// newest line left pending and, while no line says it is published, those that refused it for
// good with their answers. Lines without an id stand alone.
void publication_pass(Dashboard& d, const DashOptions& o, const std::string& path) {
  std::vector<Json> lines = read_jsonl(path);
  // Keyed by the whole id because the row stores only its first 16 bytes, which two ids might
  // share. The value is an index, not a pointer, since the vector moves its rows as it grows.
  std::map<std::string, std::size_t> row_of;  // whole id -> row
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const Json& line = *it;
    const std::string id = text_of(line, "id");
    if (auto seen = id.empty() ? row_of.end() : row_of.find(id); seen != row_of.end()) {
      PublishedAttestation& a = d.attestations[seen->second];
      // An older line can only raise a row to published, never lower it. Only a JSON true counts,
      // not 1 or "true". After that, further old lines change nothing, so `readBack` comes from
      // the newest line that reports success. The pending list stays as the newest line left it.
      if (a.ok != Json(true) && copy_or_null(line, "ok") == Json(true)) {
        a.ok = true;
        a.readBack = copy_or_null(line, "readBack");
        a.refused.clear();
      }
      continue;
    }
    // Not a break: when the table is full, older lines may still turn one of its rows to
    // published.
    if (d.attestations.size() >= o.limit) continue;
    PublishedAttestation a;
    a.action = copy_or_null(line, "action");
    a.ok = copy_or_null(line, "ok");
    a.readBack = copy_or_null(line, "readBack");
    a.ts = copy_or_null(line, "ts");
    // Without an integer `ts` the text stays empty, while the raw value is still published beside
    // it.
    if (auto t = exact_i64(a.ts)) a.at = format_ts(*t);
    if (auto u = exact_i64(copy_or_null(line, "until"))) a.until = format_ts(*u);
    // The named copy lives for the whole loop; iterating over a temporary's member would risk a
    // dangling reference. Entries that are not strings are skipped.
    if (Json left = copy_or_null(line, "pending"); left.is_array())
      for (const Json& r : left)
        if (r.is_string()) a.pending.push_back(r.get<std::string>());
    if (Json refused = copy_or_null(line, "refused"); refused.is_array() && a.ok != Json(true))
      for (const Json& r : refused)
        if (r.is_object()) a.refused.push_back(Refusal{text_of(r, "reason"), text_of(r, "relay")});
    a.id = shorten(id, 16);
    a.target = shorten(text_of(line, "target"), 12);
    // The current size is the index the row gets from the push below, so this must come first.
    if (!id.empty()) row_of.emplace(id, d.attestations.size());
    d.attestations.push_back(std::move(a));
  }
}

}  // namespace

Dashboard build_dashboard(const DashOptions& o, int64_t now) {
  namespace fs = std::filesystem;
  fs::path dir(o.state_dir);
  Dashboard d;
  int64_t since = window_start(now, o.window_hours);
  // `state_pass` must come before `inbox_pass`, which falls back to the invoices only if no sold
  // slots were found and computes the remaining slots from the totals.
  journal_pass(d, o, since, (dir / "journal.jsonl").string());
  Json state = read_state((dir / "state.json").string()).value_or(Json::object());
  state_pass(d, o, now, state);
  inbox_pass(d, (dir / "payments-inbox.jsonl").string());
  publication_pass(d, o, (dir / "attestations-published.jsonl").string());
  d.generatedAt = format_ts(now);
  d.generatedTs = now;
  d.relay = o.relay;
  d.windowHours = o.window_hours;
  // Set here and not in `journal_pass`, so the window start is shown even when the journal is
  // rejected.
  d.window.since = format_ts(since);
  return d;
}

Json to_value(const Dashboard& d) {
  Json v = Json::object();
  // An explicit array, because a default Json is null and an empty list would then print as null
  // instead of [].
  Json published = Json::array();
  for (const auto& a : d.attestations)
  {
    published.push_back({{"action", a.action}, {"at", a.at}, {"id", a.id}, {"ok", a.ok},
                         {"readBack", a.readBack}, {"target", a.target}, {"ts", a.ts}, {"until", a.until}});
    // `pending` and `refused` appear only when they have entries, so a reader of the JSON must
    // take an absent member as an empty list.
    if (!a.pending.empty()) published.back()["pending"] = a.pending;
    if (!a.refused.empty()) {
      Json refused = Json::array();
      for (const Refusal& r : a.refused) refused.push_back({{"reason", r.reason}, {"relay", r.relay}});
      published.back()["refused"] = std::move(refused);
    }
  }
  // nlohmann reads a braced list of pairs with string keys as an object, so this gives
  // {"published": [...]}. The double braces are needed here and below.
  v["attestations"] = {{"published", std::move(published)}};
  Json blocked = Json::array();
  for (const auto& b : d.blockedKeys) blocked.push_back({{"pubkey", b.pubkey}, {"since", b.since}});
  v["blockedKeys"] = std::move(blocked);
  v["generatedAt"] = d.generatedAt;
  v["generatedTs"] = d.generatedTs;
  v["moderation"] = {{"blocked", d.moderation.blocked}, {"muted", d.moderation.muted},
                     {"throttled", d.moderation.throttled}};
  v["paramsVersion"] = d.paramsVersion;
  Json recent = Json::array();
  for (const auto& p : d.payments.recent)
    recent.push_back({{"hash", p.hash}, {"payer", p.payer ? Json(*p.payer) : Json(nullptr)},
                      {"sats", p.sats}, {"slots", p.slots}, {"used", p.used}});
  v["payments"] = {{"issued", d.payments.issued}, {"recent", std::move(recent)}, {"sats", d.payments.sats},
                   {"slotsRemaining", d.payments.slotsRemaining}, {"slotsSold", d.payments.slotsSold},
                   {"slotsUsed", d.payments.slotsUsed}};
  v["peerActions"] = {{"activeBlocks", d.peerActions.activeBlocks}, {"activeMutes", d.peerActions.activeMutes},
                      {"targets", d.peerActions.targets}};
  Json decisions = Json::array();
  for (const auto& r : d.recentDecisions)
    decisions.push_back(
        {{"action", r.action}, {"at", r.at}, {"pubkey", r.pubkey}, {"reason", r.reason}, {"ts", r.ts}});
  v["recentDecisions"] = std::move(decisions);
  v["relay"] = d.relay;
  Json reasons = Json::array();
  for (const auto& r : d.topReasons) reasons.push_back({{"count", r.count}, {"reason", r.reason}});
  v["topReasons"] = std::move(reasons);
  v["totals"] = {{"accept", d.totals.accept}, {"moderate", d.totals.moderate}, {"reject", d.totals.reject}};
  v["window"] = {{"accept", d.window.accept}, {"reject", d.window.reject}, {"since", d.window.since}};
  v["windowHours"] = d.windowHours;
  return v;
}

// ---------------------------------------------------------------- JSON text

std::string format_double(double d) {
  char buf[64];
  // Without a precision, `to_chars` yields the fewest digits that read back exactly; the rest only
  // moves the point. The caller must pass a finite number, since "inf" and "nan" have no exponent
  // to find.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+20"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // `from_chars` refuses a leading plus, so it is stepped over; a minus is kept. "e+20" gives 20
  // and "e-07" gives -7.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  // The sign is already in `out`, so negative zero becomes "-0.0".
  if (digits == "0") return out + "0.0";
  const int n = static_cast<int>(digits.size());
  // The value equals 0.DIGITS times ten to the kk. 100 has digits "1" and kk 3, giving "100.0";
  // 1.5 has "15" and kk 1, giving "1.5"; 0.00012 has "12" and kk -3, giving "0.00012". Plain
  // notation ends at kk 16 and at kk -4, so 1e16 (kk 17) and 1e-6 (kk -5) keep an exponent.
  const int kk = exp + 1;  // position of the decimal point from the first digit
  if (kk >= n && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(kk - n), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

namespace {

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (char ch : s) {
    // Unsigned, so that bytes of multi-byte characters are not taken for control codes where char
    // is signed. They are copied through as UTF-8.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  out += '"';
}

// `indent` is the depth of the value itself and its members go one level deeper. The caller has
// already written the padding before the opening bracket. Attestation members copied from the log
// may be nested, and the depth limit applied when they were parsed bounds this recursion.
void write_value(std::string& out, const Json& v, int indent) {
  auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 2, ' '); };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The comma goes before every member but the first, so none trails at the end.
        if (!first) out += ",\n";
        first = false;
        pad(indent + 1);
        write_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent + 1);
      }
      out += "\n";
      pad(indent);
      out += "}";
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        pad(indent + 1);
        write_value(out, e, indent + 1);
      }
      out += "\n";
      pad(indent);
      out += "]";
      return;
    }
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from signed integers so that counters above INT64_MAX print correctly.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no form for infinity or NaN, and `format_double` cannot take them.
      out += std::isfinite(d) ? format_double(d) : "null";
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

std::string dashboard_json_text(const Json& v) {
  std::string out;
  write_value(out, v, 0);
  out += "\n";
  return out;
}

// ---------------------------------------------------------------- the run

namespace {

// Creates missing parents first by recursion, while `shown` stays the path the user typed, for the
// error text.
Status make_dirs(const std::filesystem::path& dir, const std::string& shown) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok_status();
  std::filesystem::path parent = dir.parent_path();
  // A relative name such as "a" has an empty parent and the root is its own parent; both end the
  // recursion.
  if (!parent.empty() && parent != dir) TW_CHECK(make_dirs(parent, shown));
  if (::mkdir(dir.c_str(), 0777) != 0) {
    // Saved at once, because the directory test below may change errno.
    int e = errno;
    // An existing directory is fine here. Another process may have just made it, or the path ends
    // in a slash: for "a/b/" the parent step has already created "a/b".
    if (!(e == EEXIST && std::filesystem::is_directory(dir, ec))) return errf("{}: {}", shown, errno_text(e));
  }
  return ok_status();
}

}  // namespace

// Exit codes: 0 for success or help, 1 when output cannot be written, 2 for bad arguments.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int64_t now) {
  ParsedArgs p = parse_args(args);
  if (p.kind == ParsedArgs::Kind::help) {
    out << usage_text();
    return 0;
  }
  if (p.kind == ParsedArgs::Kind::usage_error) {
    err << "twdash: " << terminal_text(p.error) << "\n\n" << usage_text() << "\n";
    return 2;
  }
  const DashOptions& o = p.options;
  Dashboard d = build_dashboard(o, now);
  std::string json_text = dashboard_json_text(to_value(d));
  if (o.json) {
    // Only the stdout copy has C1 controls escaped; the file gets `json_text` as it is.
    out << escape_c1_controls(json_text);
  } else {
    out << fmt::format("twdash: {} — принято {}, отклонено {}, решений {}, блокировок {}, чеков {}\n", terminal_text(d.relay),
                       d.totals.accept, d.totals.reject, d.totals.moderate, d.moderation.blocked,
                       d.payments.issued);
  }
  // Flushed before any file is touched, so the summary or JSON is handed on even if a later write
  // fails.
  out.flush();
  if (!o.out) return 0;
  std::filesystem::path dir(*o.out);
  // An empty `--out` puts the files in the current directory, so there is nothing to create.
  if (!o.out->empty()) {
    if (auto s = make_dirs(dir, *o.out); !s) {
      err << "twdash: " << terminal_text(s.error()) << "\n";
      return 1;
    }
  }
  std::string json_path = (dir / "dashboard.json").string();
  std::string page_path = (dir / "index.html").string();
  // Replaced whole, so a visitor never reads half a page.
  if (auto s = write_file_atomic(json_path, json_text, 0666); !s) {
    err << "twdash: " << terminal_text(s.error()) << "\n";
    return 1;
  }
  // Written after the JSON, so a failure here leaves the new dashboard.json beside the previous
  // page.
  if (auto s = write_file_atomic(page_path, render_page(d), 0666); !s) {
    err << "twdash: " << terminal_text(s.error()) << "\n";
    return 1;
  }
  // Goes to the error stream so that stdout under `--json` holds nothing but JSON.
  err << "twdash: записано " << terminal_text(json_path) << " и " << terminal_text(page_path) << "\n";
  return 0;
}

}  // namespace tw::twdash
