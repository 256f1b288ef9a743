// What one twmod run holds: options, output streams, the operator key and both states.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "crypto/keys.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "options.hpp"
#include "state.hpp"

namespace tw::twmod {

// Standard output and standard error; every message is one line, flushed at once. Message
// lines carry relay answers and spool fields: their controls are shown escaped, and the user
// information of the relay URLs they name is hidden.
struct Io {
  std::ostream& out_stream;
  std::ostream& err_stream;
  void out(std::string_view line) { out_stream << terminal_text(hide_userinfo(line)) << '\n' << std::flush; }
  void err(std::string_view line) { err_stream << terminal_text(hide_userinfo(line)) << '\n' << std::flush; }
  // A JSON line: its own escaping covers C0 controls, C1 controls are escaped here.
  void out_json(std::string_view line) { out_stream << escape_c1_controls(line) << '\n' << std::flush; }
};

struct Paths {
  std::filesystem::path spool;
  std::filesystem::path published;
  std::filesystem::path fetched;
  std::filesystem::path log;
  std::filesystem::path pending;
};
Paths make_paths(const std::string& state_dir);

struct Context {
  Context(const TwmodOptions& o, Io& i) : opts(o), io(i) {}
  const TwmodOptions& opts;
  Io& io;
  std::optional<KeyPair> key;  // none under --fetch-only without --manual
  std::string own_pubkey;      // 64 lower-case hex, or empty
  Paths paths;
  PublishedState published;
  FetchedState fetched;
  PendingState pending;
  // Attestations of this run that some relay did not serve (they stay pending for it).
  uint64_t unserved = 0;
  // Asked between attestations and between partners: true ends the pass early.
  std::function<bool()> stop_requested = [] { return false; };
};

}  // namespace tw::twmod
