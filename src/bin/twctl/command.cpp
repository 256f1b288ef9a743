/*
 * Keeps the table of command handlers and the helpers that tell the user what relays did beside a
 * command's main result. Registrar constants fill the table during start-up, and run_command later
 * looks handlers up in it by name. For reads, reader_keys wraps the password in a key source,
 * told_relay_reads turns silent relays into warnings or an error, and with_key_told lets a
 * keystore refusal override the outcome. For publishes, warn_unpublished and warn_ahead pick their
 * lines out of the answer's JSON. Warnings go to standard error, so standard output stays
 * parseable.
 */
#include "bin/twctl/command.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bin/twctl/frame.hpp"
#include "keystore/keystore.hpp"
#include "util/text.hpp"

namespace tw::cli {
namespace {
// The map is a local static, built on first use. Registrars in other source files run in no fixed
// order, so a plain global could be used before it was constructed.
std::map<std::string, Handler>& table() {
  static std::map<std::string, Handler> t;
  return t;
}
}  // namespace

// Registering a name twice keeps the handler that comes last, without any message, so command
// names must be unique across all command files.
Registrar::Registrar(const char* name, Handler h) { table()[name] = std::move(h); }

const std::map<std::string, Handler>& command_table() { return table(); }

void print_warnings(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    // The line is escaped before the real line end is added, so text from a relay can't break out
    // of its own warning line.
    const std::string text = "предупреждение: " + terminal_text(l) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::fflush(stderr);
}

std::unique_ptr<KeySource> reader_keys(CommandContext& ctx) {
  auto it = ctx.options.find("password");
  if (it == ctx.options.end() || it->second.empty()) return nullptr;
  // The password is held only until the derivation, which runs beside the reads.
  struct Held {
    std::string text;
    ~Held() { secure_zero(text.data(), text.size()); }
  };
  // Shared ownership lets copies of the lambda refer to one buffer, so wiping it wipes the
  // password for all of them. If the lambda is never run, the destructor does the wiping.
  auto held = std::make_shared<Held>();
  held->text = it->second;
  // The option entry stays in the map with its old length but zero bytes, so later code must not
  // read the password from it again.
  secure_zero(it->second.data(), it->second.size());
  return std::make_unique<KeySource>([held, dir = ctx.data_dir]() -> Result<KeyPair> {
    auto keys = keystore_open(dir, held->text);
    secure_zero(held->text.data(), held->text.size());
    held->text.clear();
    return keys;
  });
}

Result<Json> with_key_told(KeySource* keys, Result<Json> shown) {
  // Without a key source, or with none present, the outcome passes through untouched. Otherwise a
  // failed key replaces even a successful read.
  if (keys && keys->present())
    if (auto k = keys->get(); !k) {
      // A failure that names it already (the relays that asked) stands as it is.
      if (!shown && shown.error().find(k.error()) != std::string::npos) return shown;
      return Error{k.error()};
    }
  return shown;
}

Status told_relay_reads(std::string_view what, uint64_t relays, const std::vector<RelayMiss>& missed) {
  // Must come before the comparison below: with no relays, 0 missed >= 0 relays would hold and
  // report that none answered, though none was asked.
  if (relays == 0) return errf("{} не прочитаны: нет релеев с включённым чтением", what);
  std::vector<std::string> named;
  for (const auto& m : missed)
    named.push_back(fmt::format("{}: {}", hide_url_userinfo(m.url), hide_url_secrets(m.error, m.url)));
  // With three relays, three misses make the read an error that lists each reason; two misses give
  // two warning lines and success.
  if (missed.size() >= relays)
    return errf("{} не прочитаны: ни один релей с включённым чтением не ответил ({})", what, fmt::join(named, "; "));
  for (auto& n : named) n = "релей не ответил: " + n;
  print_warnings(named);
  return ok_status();
}

Result<Json> told_relay_reads(std::string_view what, uint64_t relays, const std::vector<RelayMiss>& missed,
                              Result<Json> shown) {
  auto told = told_relay_reads(what, relays, missed);
  if (told) return shown;
  // Prints in the same form as a normal result, so a script gets the same JSON on standard output
  // even though the command ends in an error. A failed `shown` has nothing to print and is dropped
  // in favour of the relay error.
  if (relays > 0 && shown) {
    const std::string text = render_result(*shown);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  return Error{std::move(told).error()};
}

void warn_unpublished(const Json& relays) {
  if (!relays.is_array() || relays.empty()) return;
  std::string answers;
  std::vector<std::string> unpublished;  // refused, silent, or taken but not served
  bool taken = false;
  for (const auto& r : relays) {
    if (!r.is_object()) continue;
    // A missing member or one of another type reads as false, and as an empty string in the helper
    // below, so an odd record can't throw here.
    const auto flag = [&](const char* key) {
      auto it = r.find(key);
      return it != r.end() && it->is_boolean() && it->get<bool>();
    };
    const auto text = [&](const char* key) {
      auto it = r.find(key);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string said = text("publishMessage");
    const std::string answer = said.empty() ? "нет ответа" : said;
    if (flag("publishOk")) taken = true;
    else unpublished.push_back(fmt::format("релей {} не опубликовал событие: {}", text("url"), answer));
    // Every answer is collected, accepted or not, because only after the loop is it known whether
    // one relay took the event. If one did, just the lines for the others are printed.
    answers += fmt::format("{}{}: {}", answers.empty() ? "" : "; ", text("url"), answer);
  }
  if (taken) {
    print_warnings(unpublished);
    return;
  }
  print_warnings({"ни один релей не принял событие: " + answers});
}

void warn_ahead(const Json& out) {
  if (!out.is_object()) return;
  // A missing member, one that is not an array and entries that are not strings are all passed
  // over: this runs after the work is done and must not turn it into a failure.
  auto it = out.find("aheadWarnings");
  if (it == out.end() || !it->is_array()) return;
  std::vector<std::string> lines;
  for (const auto& w : *it)
    if (w.is_string()) lines.push_back(w.get<std::string>());
  print_warnings(lines);
}

}  // namespace tw::cli
