// twmod's run: options, operator key, start-up lines, states, passes and the daemon loop.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "context.hpp"
#include "crypto/keys.hpp"
#include "options.hpp"

namespace tw::twmod {

// --nsec, else --key-file, else --keystore with --password. A key file that group or others
// may read gets a warning on standard error.
Result<KeyPair> load_operator_key(const TwmodOptions& o, Io& io);

// One pass: spool (or the manual attestation), publishing, then every partner. Returns the
// exit status when the program must end (spool open or read error: 1), else none.
std::optional<int> run_pass(Context& ctx);

// How the daemon waits and learns that it must stop.
struct Waiter {
  std::function<bool()> stop_requested;
  // Sleeps the full time; false when a stop request ended the sleep.
  std::function<bool(uint64_t seconds)> sleep;
};
// SIGTERM and SIGINT are blocked and taken as stop requests: a pass finishes its current
// attestation, writes its state and the program exits 0.
Waiter signal_waiter();

// The whole program after the program name; returns the exit status.
int run_twmod(const std::vector<std::string>& args, Io& io, const Waiter& waiter);

}  // namespace tw::twmod
