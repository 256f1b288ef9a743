// The cards bundle reader on arbitrary text, two ways:
// - as the file: the envelope is read and checked; files with small Argon2 parameters are also
//   opened with a fixed password (the usual parameters would make each run take a second);
// - as the decrypted body: sealed under a fixed small-parameter key and opened, so the inner
//   cards reader runs behind a successful decryption; a company card is validated as the import does.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "actions/bundle.hpp"
#include "actions/cards.hpp"
#include "util/encoding.hpp"

namespace {

constexpr const char* kPassword = "password1";
constexpr const char* kPubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

struct Sealer {
  tw::KdfParams kdf;
  tw::Secret32 key;
  Sealer() {
    if (sodium_init() < 0) std::abort();
    kdf.salt = "AAAAAAAAAAAAAAAAAAAAAA==";
    kdf.m = 64;
    kdf.t = 1;
    kdf.p = 1;
    auto k = tw::derive_key_argon2id(kdf, kPassword);
    if (!k) std::abort();
    key = *k;
  }
};

const Sealer& sealer() {
  static const Sealer s;
  return s;
}

tw::BundleFile seal(std::string_view plain) {
  const Sealer& s = sealer();
  tw::BundleFile f;
  f.pubkey = kPubkey;
  f.kdf = s.kdf;
  uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {1, 2, 3};
  const std::string aad = tw::bundle_aad(f.pubkey);
  tw::Bytes cipher(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(cipher.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), reinterpret_cast<const unsigned char*>(aad.data()),
                                             aad.size(), nullptr, nonce, s.key.data());
  cipher.resize(len);
  f.nonce = tw::base64_encode(tw::ByteView(nonce, sizeof nonce));
  f.ciphertext = tw::base64_encode(cipher);
  return f;
}

void use(const tw::BundleInner& in) {
  if (in.company) (void)tw::validate_company_row(*in.company);
  (void)tw::bundle_inner_to_text(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto f = tw::bundle_file_checked(text)) {
    (void)tw::to_value(*f);
    if (f->kdf.m <= 64 && f->kdf.t <= 2 && f->kdf.p <= 2)
      if (auto in = tw::open_bundle(*f, kPassword)) use(*in);
  }

  auto in = tw::open_bundle(seal(text), kPassword);
  if (in) use(*in);
  return 0;
}
