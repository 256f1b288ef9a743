/*
 * Turns the argument list into options, a help request or a usage error. The parser walks the
 * arguments once from left to right: flags are settled first, then options that take the next
 * argument as their value, and free-text values are checked after the loop. The first error ends
 * the walk and is handed back as text, so nothing is printed here. Secrets are wiped when the
 * options are destroyed and when a repeated option replaces them.
 */
#include "options.hpp"

#include <fmt/format.h>

#include "crypto/keys.hpp"
#include "util/num.hpp"
#include "util/text.hpp"
#include "spool.hpp"

namespace tw::twmod {

// The destructor body runs before the members are freed, so the key and password buffers are still
// there to overwrite.
TwmodOptions::~TwmodOptions() {
  for (auto* s : {&nsec, &password})
    if (*s) secure_zero((*s)->data(), (*s)->size());
}

const std::string& usage_text() {
  static const std::string text =
      "twmod — подпись и публикация аттестаций модерации tarnwick (kind 30078)\n"
      "        + opt-in обмен attestations между релеями (P3)\n"
      "\n"
      "Использование: twmod --state-dir DIR --relay URL[,URL2] (--key-file FILE | --nsec NSEC | --keystore DIR "
      "--password PW)\n"
      "               [--once] [--interval SEC] [--dry-run] [--json] [--all]\n"
      "               [--fetch-peer URL]... [--fetch-only]\n"
      "               [--manual PUBKEY --action ACTION --reason TEXT [--until TS]]\n"
      "\n"
      "  --state-dir DIR   каталог состояния плагина (attestations-pending.jsonl)\n"
      "  --relay URL       релей(и) публикации — можно несколько через запятую\n"
      "                    (по умолчанию ws://127.0.0.1:7777): fan-out своих\n"
      "                    attestations партнёрам в рамках opt-in обмена\n"
      "  --fetch-peer URL  релей-партнёр: забрать его attestations (kind 30078)\n"
      "                    и перепубликовать в свои релеи (pull-обмен); можно\n"
      "                    указывать несколько раз или через запятую\n"
      "  --fetch-only      только забрать у партнёров; свой spool не публиковать\n"
      "                    (и операторский ключ не требуется)\n"
      "  --key-file FILE   файл с nsec/hex операторского ключа (0600)\n"
      "  --nsec NSEC       ключ прямо в аргументе (для тестов)\n"
      "  --keystore DIR    каталог с keystore.json (нужен --password)\n"
      "  --once            один проход (для systemd-таймера)\n"
      "  --interval SEC    период повторов в режиме демона (по умолчанию 60)\n"
      "  --dry-run         ничего не публиковать, только показать план\n"
      "  --all             публиковать всё из spool, даже если действие уже опубликовано\n"
      "  --manual PUBKEY   опубликовать аттестацию вручную (нужны --action и --reason)\n";
  return text;
}

namespace {

// Adds to the list instead of replacing it, so a repeated option and a list inside one value have
// the same effect.
void append_list(std::vector<std::string>& list, const std::string& value) {
  for (auto& piece : split_list(value)) list.push_back(std::move(piece));
}

ParsedArgs usage_error(std::string message) {
  ParsedArgs p;
  p.kind = ParsedArgs::Kind::UsageError;
  p.error = std::move(message);
  return p;
}

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs p;
  TwmodOptions& o = p.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help drops what was parsed so far and returns fresh options. An error earlier in the list
    // wins over it, and "--relay -h" takes "-h" as the relay value.
    if (a == "-h" || a == "--help") {
      ParsedArgs help;
      help.kind = ParsedArgs::Kind::Help;
      return help;
    }
    if (a == "--fetch-only") { o.fetch_only = true; continue; }
    if (a == "--once") { o.once = true; continue; }
    if (a == "--dry-run") { o.dry_run = true; continue; }
    if (a == "--json") { o.json = true; continue; }
    if (a == "--all") { o.all = true; continue; }
    // Keep this table in step with the chain below: a name found only here would swallow its value
    // without effect, and a name found only in the chain would be refused as unknown.
    static const char* const valued[] = {"--state-dir", "--relay",  "--fetch-peer", "--key-file",
                                         "--nsec",      "--keystore", "--password", "--manual",
                                         "--action",    "--reason", "--until",      "--interval"};
    bool known = false;
    for (const char* v : valued) known = known || a == v;
    if (!known) {
      // A secret typed without its option must not be echoed.
      if (parse_secret_key(a).ok()) return usage_error("неизвестный аргумент: (похож на ключ, не показан)");
      return usage_error(fmt::format("неизвестный аргумент: {}", a));
    }
    if (i + 1 >= args.size()) return usage_error(fmt::format("{}: нужно значение", a));
    // The value is taken as it stands, even if it looks like an option: "--reason --once" sets the
    // reason to "--once" and leaves the flag off.
    const std::string& v = args[++i];
    if (a == "--state-dir") o.state_dir = v;
    else if (a == "--relay") {
      // A list that holds just the built-in relay is replaced, not extended: "--relay A --relay B"
      // gives A and B without the default.
      if (o.relays.size() == 1 && o.relays[0] == kDefaultRelay) o.relays.clear();
      append_list(o.relays, v);
    } else if (a == "--fetch-peer") append_list(o.peers, v);
    else if (a == "--key-file") o.key_file = v;
    else if (a == "--nsec") {
      // Assigning could free the old buffer or leave the tail of a longer old value in it, so the
      // old bytes are wiped first.
      if (o.nsec) secure_zero(o.nsec->data(), o.nsec->size());
      o.nsec = v;
    } else if (a == "--keystore") o.keystore_dir = v;
    else if (a == "--password") {
      if (o.password) secure_zero(o.password->data(), o.password->size());
      o.password = v;
    } else if (a == "--manual") o.manual_target = v;
    else if (a == "--action") o.action = v;
    else if (a == "--reason") o.reason = v;
    else if (a == "--until") {
      auto n = parse_i64(v);
      if (!n) return usage_error(n.error());
      o.until = *n;
    } else if (a == "--interval") {
      auto n = parse_u64(v);
      if (!n) return usage_error(n.error());
      o.interval = *n;
    }
  }
  // Argument bytes arrive unchecked from the system. Testing after the loop means that only the
  // last value of a repeated option counts.
  for (const auto* text : {&o.manual_target, &o.action, &o.reason})
    if (*text && !is_valid_utf8(**text)) return usage_error("аргумент не в UTF-8");
  if (o.manual_target) {
    // Lower-casing comes before the check, so a key typed in capitals is accepted and stored in
    // the same form as the spool's targets.
    std::string lowered = ascii_lower(*o.manual_target);
    if (!is_lower_hex64(lowered)) return usage_error("--manual: нужен публичный ключ из 64 hex-символов");
    o.manual_target = std::move(lowered);
  }
  return p;
}

}  // namespace tw::twmod
