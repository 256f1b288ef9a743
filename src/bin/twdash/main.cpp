// twdash entry point; the program lives in dash.cpp and page.cpp.
#include <signal.h>

#include <exception>
#include <iostream>

#include "dash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // With argc 0 there is no program name to skip; the offset then stays 0 and the range is empty
  // instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return tw::twdash::run(args, std::cout, std::cerr, tw::unix_now());
  } catch (const std::exception& e) {
    std::cerr << "twdash: " << tw::terminal_text(e.what()) << "\n";
    return 1;
  }
}
