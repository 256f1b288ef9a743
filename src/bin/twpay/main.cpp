// twpay entry point; the program lives in pay.cpp.
#include <signal.h>

#include <exception>
#include <iostream>

#include "pay.hpp"
#include "util/text.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // With argc of 0 there is no program name to skip, so the range starts at argv itself and stays
  // empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return tw::twpay::run(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "twpay: " << tw::terminal_text(e.what()) << "\n";
    return 1;
  }
}
