// SD-JWT tokens and presentations: splitting, payload decoding, presenting and verifying
// under a fixed did:key issuer, a fixed holder and did:web keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sdjwt/jwt.hpp"
#include "sdjwt/presentation.hpp"

namespace {

const tw::KeyPair& holder() {
  static const tw::KeyPair k = [] {
    uint8_t sk[32] = {};
    sk[31] = 2;
    return *tw::KeyPair::from_secret(sk);
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view t(reinterpret_cast<const char*>(data), size);
  auto parts = tw::sdjwt::split_presentation(t);
  // hash_input always ends with "~" and starts with the jwt.
  if (parts.hash_input.empty() || parts.hash_input.back() != '~' || parts.hash_input.rfind(parts.jwt, 0) != 0)
    std::abort();
  for (const auto& d : parts.disclosures)
    if (d.empty() || d.find('~') != std::string::npos) std::abort();
  (void)tw::sdjwt::sd_jwt_payload(t);
  (void)tw::sdjwt::make_presentation(t, holder(), {"title"}, std::string("aud"), std::nullopt, 1);
  tw::sdjwt::VerifyOptions o;
  o.aud = "aud";
  o.nonce = "n";
  o.holder = tw::pubkey_hex(holder());
  o.did_web_keys = std::vector<std::string>{tw::pubkey_hex(holder())};
  o.now = 1000;
  auto v = tw::sdjwt::verify_presentation(t, o);
  if (v && v->issuer_key.size() != 64) std::abort();
  return 0;
}
