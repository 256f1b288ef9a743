// Credential batches for the verification benchmark.
//   tw_vc_batch make ISSUER_SECRET HOLDER_SECRET N AUD NONCE
//     issues one SD-JWT (three disclosable claims, key binding to the holder) and prints N
//     presentations of it, one per line, each with its own key-binding JWT;
//   tw_vc_batch verify FILE ISSUER_HEX AUD NONCE
//     verifies every line in this process; prints {"verified":n,"failed":n,"ms":...}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.hpp"
#include "sdjwt/jwt.hpp"
#include "sdjwt/presentation.hpp"
#include "util/time.hpp"

namespace {

// Gives nullopt both when the text does not parse and when no pair can be built from the bytes, so
// callers need a single check.
std::optional<tw::KeyPair> key_of(const char* hex) {
  auto secret = tw::parse_secret_key(hex);
  if (!secret) return std::nullopt;
  auto keys = tw::KeyPair::from_secret(secret->data());
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

// Issues one credential that expires 365 days from now and derives every presentation from it.
// Returns 2 for an unusable key and 1 for an issue or presentation error; lines printed before
// such an error stay on stdout.
int make(char** argv) {
  auto issuer = key_of(argv[2]);
  auto holder = key_of(argv[3]);
  if (!issuer || !holder) return 2;
  const int n = std::atoi(argv[4]);
  const int64_t now = tw::unix_now();
  tw::sdjwt::ClaimInput claims{{"title", "Сварщик НАКС"}, {"type", "license"}, {"level", 2}};
  const std::string holder_hex = tw::pubkey_hex(*holder);
  auto issued = tw::sdjwt::issue_sd_jwt(*issuer, holder_hex, holder_hex, claims, now, now + 86400 * 365, std::nullopt,
                                        std::nullopt);
  if (!issued) {
    std::fprintf(stderr, "%s\n", issued.error().c_str());
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    // The claim "type" is not in the disclosure list, so a presentation names two of the three
    // claims.
    auto p = tw::sdjwt::make_presentation(issued->token, *holder, {"title", "level"}, std::string(argv[5]),
                                          std::string(argv[6]), now);
    if (!p) {
      std::fprintf(stderr, "%s\n", p.error().c_str());
      return 1;
    }
    std::printf("%s\n", p->c_str());
  }
  return 0;
}

// The lines are read into memory before the clock starts, so ms covers verification without file
// reading. One failed line is enough for exit code 1, and the remaining lines are still checked
// and counted.
int verify(char** argv) {
  std::ifstream in(argv[2]);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  tw::sdjwt::VerifyOptions opts;
  opts.issuer = argv[3];
  opts.aud = argv[4];
  opts.nonce = argv[5];
  opts.now = tw::unix_now();
  uint64_t ok = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& p : lines) {
    if (tw::sdjwt::verify_presentation(p, opts)) ++ok;
    else ++failed;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"verified\":%llu,\"failed\":%llu,\"ms\":%.1f}\n", static_cast<unsigned long long>(ok),
              static_cast<unsigned long long>(failed), ms);
  return failed == 0 ? 0 : 1;
}

}  // namespace

// The argc checks count the program name and the mode: make needs 7 (those two plus five
// operands), verify 6. They are what lets make and verify index argv without checks of their own.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 7) return make(argv);
  if (mode == "verify" && argc == 6) return verify(argv);
  std::fprintf(stderr,
               "usage: tw_vc_batch make ISSUER_SECRET HOLDER_SECRET N AUD NONCE\n"
               "       tw_vc_batch verify FILE ISSUER_HEX AUD NONCE\n");
  return 2;
}
