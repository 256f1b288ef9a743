// Placeholder frame: replaced by the full start-up (arguments, data directory, database).
#include <cstdio>

#include "bin/twctl/command.hpp"

int twctl_main(int, char**) {
  std::fputs("twctl\n", stdout);
  return 0;
}
