// twmod: the relay operator's moderation attestation publisher.
#include <signal.h>

#include <iostream>

#include "app.hpp"

int main(int argc, char** argv) {
  // With the signal ignored, writing to a closed pipe or socket fails with an error the caller can
  // handle instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  tw::twmod::Io io{std::cout, std::cerr};
  try {
    return tw::twmod::run_twmod(args, io, tw::twmod::signal_waiter());
  } catch (const std::exception& e) {
    io.err(std::string("twmod: ") + e.what());
    return 1;
  }
}
