// Sends one chat request with a chosen time-out; prints the reply record or "ошибка: ...".
// Usage: tw_ai_probe DATA_DIR TIMEOUT_MS PROMPT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/ai.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: tw_ai_probe DATA_DIR TIMEOUT_MS PROMPT\n", stderr);
    return 2;
  }
  tw::ai::AiRequestOptions opts;
  opts.timeout = std::chrono::milliseconds(std::strtoll(argv[2], nullptr, 10));
  auto r = tw::ai::ai_request(argv[1], {{"system", "probe"}, {"user", argv[3]}}, opts);
  if (!r) {
    std::fprintf(stderr, "ошибка: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", tw::dump_pretty(tw::to_generic(tw::ai::to_json(*r))).c_str());
  return 0;
}
