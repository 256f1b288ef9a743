// Opening a grant as its employer: the file index and every section wrap of an arbitrary
// payload, and of a real grant with one member replaced by the fuzzer's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exchange/grant_format.hpp"
#include "exchange/grant_journal.hpp"
#include "nip59/nip44.hpp"

namespace {

// Builds both key pairs once, on first use, and returns one by reference. The argument is only a
// selector: 1 gives the candidate, any other value the employer. The secrets are fixed, so an
// input meets the same identities in every run.
const tw::KeyPair& key(uint8_t fill) {
  static tw::KeyPair a = [] {
    uint8_t s[32];
    for (auto& b : s) b = 0x31;
    return *tw::KeyPair::from_secret(s);
  }();
  static tw::KeyPair b = [] {
    uint8_t s[32];
    for (auto& x : s) x = 0x32;
    return *tw::KeyPair::from_secret(s);
  }();
  return fill == 1 ? a : b;
}

void open_all(const tw::GrantPayload& g) {
  const tw::KeyPair& employer = key(2);
  (void)tw::open_grant_file_index(employer.secret(), g);
  // The candidate key may be the fuzzer's own text, so the exchange can fail; without a shared
  // secret there is nothing to try the wraps with.
  auto shared = tw::ecdh_shared_x(employer.secret(), g.candidate);
  if (!shared) return;
  for (const auto& w : g.wraps)
    (void)tw::unwrap_section_key(*shared, g.packId, w.section, w.nonce, w.ciphertext, "x", "y");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const tw::KeyPair& cand = key(1);
  const tw::KeyPair& employer = key(2);
  if (data[0] % 2 == 0) {
    if (auto g = tw::grant_payload_from_json(body)) open_all(*g);
    // The same text also goes in as the content of a signed event tagged for the employer, whether
    // or not it parsed above.
    tw::Event ev = tw::sign_event(cand, 30080, {{"p", tw::pubkey_hex(employer)}}, body, 1);
    (void)tw::grant_from_rumor(ev, tw::pubkey_hex(employer));
    return 0;
  }
  static const tw::GrantPayload base = [&] {
    tw::GrantPayload g;
    g.id = "0123456789abcdef";
    g.candidate = tw::pubkey_hex(cand);
    g.employer = tw::pubkey_hex(employer);
    g.packId = "pack";
    g.scope = {"summary"};
    auto shared = tw::ecdh_shared_x(cand.secret(), g.employer);
    tw::Secret32 k;
    g.wraps.push_back(tw::wrap_section_key(*shared, g.packId, "summary", k));
    tw::KeyWrap iw = tw::wrap_section_key(*shared, g.packId, tw::kFileIndexSection, k);
    g.files = tw::GrantFiles{{"f"}, {}, iw.nonce, iw.ciphertext, iw.nonce, iw.ciphertext};
    return g;
  }();
  // Works on a copy, so a member replaced in this run does not carry over to the next one.
  tw::GrantPayload g = base;
  // Only odd first bytes get here, so halving drops the bit already used: 1 gives case 0, 3 gives
  // case 1, 9 the default, and 11 case 0 again.
  switch (data[0] / 2 % 5) {
    case 0: g.wraps[0].nonce = body; break;
    case 1: g.wraps[0].ciphertext = body; break;
    case 2: g.files->keyCiphertext = body; break;
    case 3: g.files->ciphertext = body; break;
    default: g.candidate = body;
  }
  open_all(g);
  return 0;
}
