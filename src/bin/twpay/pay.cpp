/*
 * Turns a command line into one JSON document on the output stream. Issuing gets an invoice, made
 * up locally or requested from an LNbits server, and appends a record of it to the inbox file
 * before it builds the reply. Listing reads that inbox back, together with the payments member of
 * the state file, and writes to neither. A failure while issuing travels up as a result and ends
 * in exit code 1, whereas listing leaves out what it cannot read.
 */
#include "pay.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "crypto/keys.hpp"
#include "net/http.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace tw::twpay {
namespace {

constexpr const char* kDefaultBase = "http://127.0.0.1:5000";
constexpr std::size_t kReplyCap = 1u << 20;  // an invoice reply is a few hundred bytes
constexpr const char* kHintLnbits =
    "оплатите счёт, возьмите preimage из кошелька и добавьте тег [\"tarnwick-pay\", payment_hash, preimage] в "
    "первое событие";
constexpr const char* kHintMock = "mock: счёт «оплачен» сразу; используйте preimage из ответа";

// Untyped inputs keep the last of repeated members, like any generic JSON value.
ParseLimits lenient_limits() {
  ParseLimits l;
  l.refuse_duplicates = false;
  // 1 GiB, the same cap list() puts on its file reads, so a file that was read whole is not
  // refused here for its size.
  l.max_bytes = std::size_t(1) << 30;
  return l;
}

// An unset variable and one that is not valid UTF-8 both give none, so callers treat a garbled
// value as missing.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// https anywhere; plain http only to this machine.
bool key_may_go_to(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string scheme = ascii_lower(std::string(u->scheme()));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return u->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      // Compared as written, with no lookup: over plain http another name is refused even if it
      // resolves to 127.0.0.1.
      return ascii_lower(std::string(u->encoded_host())) == "localhost";
    default:
      return false;
  }
}

}  // namespace

const std::string& usage_text() {
  static const std::string text =
      "twpay — выставление pay-to-relay чеков (Lightning) для релея tarnwick\n"
      "\n"
      "Использование: twpay issue --state-dir DIR [--provider mock|lnbits]\n"
      "                   [--sats N] [--slots M] [--days D] [--note TEXT] [--inbox FILE]\n"
      "               twpay list  --state-dir DIR [--inbox FILE] [--json]\n"
      "\n"
      "  --state-dir DIR   каталог состояния плагина tarnwick-antispam\n"
      "  --inbox FILE      инбокс чеков (по умолчанию <state-dir>/payments-inbox.jsonl)\n"
      "  --provider NAME   lnbits (по умолчанию) или mock (для тестов: preimage известен сразу)\n"
      "  --sats N          цена пакета в сатоши (по умолчанию 1000)\n"
      "  --slots M         число публикаций в пакете (по умолчанию 100)\n"
      "  --days D          срок действия чека до привязки, дней (0 — бессрочно; по умолчанию 30)\n"
      "  --note TEXT       заметка оператора (видна в журнале/блоклисте)\n"
      "  --json            печатать только JSON\n"
      "\n"
      "Переменные LNbits: LNBITS_URL (по умолчанию " +
      std::string(kDefaultBase) +
      "),\n"
      "LNBITS_INVOICE_KEY (invoice key кошелька релея).\n";
  return text;
}

// One pass from left to right that stops at the first error or help request. Later values replace
// earlier ones: "issue list" ends as list, and the second of two --sats counts.
ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs p;
  auto fail = [&](std::string m) {
    p.kind = ParsedArgs::Kind::usage_error;
    p.error = std::move(m);
    return p;
  };
  PayOptions& o = p.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      // Help beats only what follows it: "-h --bogus" shows help, "--bogus -h" is a usage error.
      p.kind = ParsedArgs::Kind::help;
      return p;
    }
    if (a == "issue" || a == "list") {
      o.command = a;
      continue;
    }
    if (a == "--json") {
      o.json = true;
      continue;
    }
    bool text_opt = a == "--state-dir" || a == "--inbox" || a == "--provider" || a == "--note";
    bool num_opt = a == "--sats" || a == "--slots" || a == "--days";
    if (!text_opt && !num_opt) return fail(fmt::format("неизвестный аргумент: {}", a));
    if (i + 1 >= args.size()) return fail(fmt::format("{}: нужно значение", a));
    // Takes the next argument whatever it looks like and steps over it: in "--note --json" the
    // note becomes "--json" and JSON mode stays as it was.
    const std::string& v = args[++i];
    if (a == "--state-dir") o.state_dir = v;
    else if (a == "--inbox") o.inbox = v;
    else if (a == "--provider") o.provider = v;
    else if (a == "--note") o.note = v;
    else if (a == "--sats") {
      auto n = parse_u64(v);
      if (!n) return fail(n.error());
      o.sats = *n;
    } else if (a == "--slots") {
      auto n = parse_u32(v);
      if (!n) return fail(n.error());
      o.slots = *n;
    } else {
      // Only --days gets this far. It is read as signed, and expires_at() treats zero and anything
      // below it alike.
      auto n = parse_i64(v);
      if (!n) return fail(n.error());
      o.days = *n;
    }
  }
  // Checked after the loop because the command may come after its options.
  if (o.command.empty()) return fail("укажите команду: issue или list");
  return p;
}

std::string inbox_path(const PayOptions& o) {
  if (o.inbox) return *o.inbox;
  return (std::filesystem::path(o.state_dir) / "payments-inbox.jsonl").string();
}

std::string state_path(const PayOptions& o) {
  return (std::filesystem::path(o.state_dir) / "state.json").string();
}

std::string build_memo(uint32_t slots, const std::string& note) {
  return fmt::format("tarnwick relay: {} публикаций{}", slots, note.empty() ? "" : fmt::format(" ({})", note));
}

Json to_value(const InvoiceRecord& r) {
  Json v = Json::object();
  v["expiresAt"] = r.expiresAt;
  v["issuedAt"] = r.issuedAt;
  v["note"] = r.note;
  v["paymentHash"] = r.paymentHash;
  v["sats"] = r.sats;
  v["slots"] = r.slots;
  return v;
}

// The hash is taken over the 32 raw bytes, not over their hex text, as Lightning defines a payment
// hash, so the pair matches the way a real one does.
Invoice mock_invoice() {
  uint8_t pre[32];
  random_bytes(pre, sizeof pre);
  uint8_t md[SHA256_DIGEST_LENGTH];
  SHA256(pre, sizeof pre, md);
  Invoice inv;
  // A set preimage is also how issue() tells a mock invoice from an LNbits one when it picks the
  // hint and the provider name.
  inv.preimage = hex_encode({pre, sizeof pre});
  inv.payment_hash = hex_encode({md, sizeof md});
  inv.bolt11 = "mock:" + *inv.preimage;
  return inv;
}

std::string lnbits_base() {
  std::string base = env_text("LNBITS_URL").value_or(kDefaultBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

namespace {

// A redirect is never followed (the wallet key would go along): say so, with its target when
// that is printable.
Error redirect_error(const std::string& url, const net::HttpResponse& resp) {
  // The cast lets bytes from 0x80 up pass: where char is signed they would be negative and count
  // as control characters.
  auto printable = [](const std::string& s) {
    return !s.empty() && s.size() <= 2048 &&
           std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  auto loc = resp.header("location");
  std::string where = loc && printable(*loc) ? " на " + *loc : "";
  return Error{fmt::format("LNbits: {}: сервер ответил перенаправлением (код {}){}; перенаправления не выполняются",
                           hide_url_userinfo(url), resp.status, hide_userinfo(where))};
}

}  // namespace

// The URL check comes before the key enters a header, so a refused address never gets a request.
// After that the transport error, the status, the JSON and the two members are checked in turn,
// each with its own message. The preimage stays unset, since a payer learns it only by paying.
Result<Invoice> lnbits_invoice(const std::string& base, const std::string& key, uint64_t sats,
                               const std::string& memo) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/payments";
  if (!key_may_go_to(req.url))
    return errf("LNbits: {}: ключ кошелька отправляется только по https или на адрес loopback", hide_url_userinfo(req.url));
  OJson body = OJson::object();
  body["amount"] = sats;
  body["memo"] = memo;
  // False asks for an incoming payment, that is an invoice to be paid, not for paying one.
  body["out"] = false;
  req.body = dump_compact(body);
  req.headers = {{"X-Api-Key", key}, {"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(15);
  req.connect_timeout = std::chrono::seconds(15);
  req.max_body = kReplyCap;
  req.follow_redirects = false;
  auto resp = net::http_request(req);
  if (!resp) return errf("LNbits: {}", resp.error());
  if (resp->status >= 400) return errf("LNbits: {}: status code {}", hide_url_userinfo(req.url), resp->status);
  // Codes from 400 up have already returned, so this catches redirects, which arrive as plain
  // responses because following is off.
  if (resp->status >= 300) return redirect_error(req.url, *resp);
  auto reply = parse_json(resp->body, lenient_limits());
  if (!reply) return errf("LNbits: Failed to read JSON: {}", reply.error());
  // Null means absent or not a string, so a numeric payment_hash is reported as missing. The
  // pointer leads into reply and is good only while reply stays alive and unchanged.
  auto member = [&](const char* name) -> const Json* {
    if (!reply->is_object()) return nullptr;
    auto it = reply->find(name);
    return it != reply->end() && it->is_string() ? &*it : nullptr;
  };
  const Json* hash = member("payment_hash");
  if (!hash) return err("LNbits: в ответе нет payment_hash");
  const Json* request = member("payment_request");
  if (!request) return err("LNbits: в ответе нет payment_request");
  Invoice inv;
  inv.payment_hash = hash->get<std::string>();
  inv.bolt11 = request->get<std::string>();
  return inv;
}

// 0 stands for no expiry. With now at 1700000000, 30 days add 2592000 and give 1702592000.
int64_t expires_at(int64_t now, int64_t days) {
  return days > 0 ? sat_add(now, sat_mul(days, 86400)) : 0;
}

namespace {

// The line must bring its own line feed; nothing is added here.
Status append_line(const std::string& path, const std::string& line) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return errf("{}: {}", parent.string(), errno_text(ec.value()));
  }
  // O_APPEND puts each write at the current end of the file, so earlier records stay even if
  // another process has added to it meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return errf("{}: {}", path, errno_text(errno));
  std::size_t off = 0;
  // A write may take only part of the data, so the loop goes on from off until the whole line is
  // out.
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      int e = errno;
      ::close(fd);
      return errf("{}: {}", path, errno_text(e));
    }
    off += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so an error here counts as a failed
  // append.
  if (::close(fd) != 0) return errf("{}: {}", path, errno_text(errno));
  return ok_status();
}

}  // namespace

Result<Json> issue(const PayOptions& o) {
  if (o.slots == 0) return err("--slots должен быть больше нуля");
  std::string memo = build_memo(o.slots, o.note);
  Invoice inv;
  if (o.provider == "lnbits") {
    auto key = env_text("LNBITS_INVOICE_KEY");
    if (!key) return err("нужен LNBITS_INVOICE_KEY (invoice key кошелька релея)");
    auto made = lnbits_invoice(lnbits_base(), *key, o.sats, memo);
    // Stands before the check of the result so that failure and success both pass through it.
    secure_zero(key->data(), key->size());
    if (!made) return Error{std::move(made).error()};
    inv = std::move(*made);
  } else if (o.provider == "mock") {
    inv = mock_invoice();
  } else {
    return errf("провайдер «{}»: поддерживаются lnbits и mock", o.provider);
  }
  InvoiceRecord rec;
  rec.expiresAt = expires_at(unix_now(), o.days);
  rec.issuedAt = unix_now();
  rec.note = o.note;
  rec.paymentHash = inv.payment_hash;
  rec.sats = o.sats;
  rec.slots = o.slots;
  std::string path = inbox_path(o);
  // Comes before the reply is built, so the caller gets an invoice to show only once its record is
  // in the inbox.
  TW_CHECK(append_line(path, dump_compact(to_value(rec)) + "\n"));

  Json out = Json::object();
  out["bolt11"] = inv.bolt11;
  out["expiresAt"] = rec.expiresAt;
  out["hint"] = inv.preimage ? kHintMock : kHintLnbits;
  out["inbox"] = path;
  out["paymentHash"] = rec.paymentHash;
  if (inv.preimage) out["preimage"] = *inv.preimage;
  out["provider"] = inv.preimage ? "mock" : "lnbits";
  out["sats"] = rec.sats;
  out["slots"] = rec.slots;
  return out;
}

// Has no error path: an inbox that cannot be read or is not UTF-8 gives an empty array, and an
// unusable state file gives an empty payments object.
Json list(const PayOptions& o) {
  std::string path = inbox_path(o);
  Json issued = Json::array();
  auto text = read_data_file(path, std::size_t(1) << 30);
  if (text && is_valid_utf8(*text)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      // On a last line without a line feed, find() gives npos: substr() then takes all that is
      // left, and rest becomes empty, which ends the loop.
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim_ws(line);
      if (line.empty()) continue;
      // A line that does not parse is skipped, so one damaged record does not hide the others.
      if (auto v = parse_json(line, lenient_limits())) issued.push_back(std::move(*v));
    }
  }
  Json payments = Json::object();
  auto state = read_data_file(state_path(o), std::size_t(1) << 30);
  if (state && is_valid_utf8(*state)) {
    if (auto v = parse_json(*state, lenient_limits()); v && v->is_object()) {
      if (auto it = v->find("payments"); it != v->end()) payments = std::move(*it);
    }
  }
  Json out = Json::object();
  out["inbox"] = path;
  out["issued"] = std::move(issued);
  out["payments"] = std::move(payments);
  return out;
}

// Returns 0 for success and help, 1 when issuing fails and 2 for a usage error. Errors go to err
// alone, so out carries either help or one complete JSON document.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ParsedArgs p = parse_args(args);
  if (p.kind == ParsedArgs::Kind::help) {
    out << usage_text();
    return 0;
  }
  if (p.kind == ParsedArgs::Kind::usage_error) {
    err << "twpay: " << terminal_text(p.error) << "\n\n" << usage_text() << "\n";
    return 2;
  }
  const PayOptions& o = p.options;
  Json result;
  if (o.command == "issue") {
    auto r = issue(o);
    if (!r) {
      err << "twpay: " << terminal_text(r.error()) << "\n";
      return 1;
    }
    result = std::move(*r);
  } else {
    // parse_args() accepts only two command words and refuses a missing one, so this branch is
    // list.
    result = list(o);
  }
  out << (o.json ? print_compact(result) : print_pretty(result)) << "\n";
  out.flush();
  return 0;
}

}  // namespace tw::twpay
