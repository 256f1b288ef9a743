/*
 * Wraps libsodium and libsecp256k1 for key handling. Random bytes come from libsodium after a
 * one-time set-up, and they also seed the shared curve context used for signing, parsing and
 * checking. A key pair is built from a secret in the valid range and keeps its x-only public key,
 * so reading that key later needs no curve work.
 */
#include "crypto/keys.hpp"

#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace tw {
namespace {

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace

void random_bytes(void* out, std::size_t n) {
  sodium_ready();
  randombytes_buf(out, n);
}

void secure_zero(void* p, std::size_t n) { sodium_memzero(p, n); }

const secp256k1_context* secp_ctx() {
  // Initialising a function-local static is thread-safe, so the context is randomised before any
  // thread can see it. It is kept until the process ends.
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    unsigned char seed[32];
    random_bytes(seed, sizeof seed);
    if (!secp256k1_context_randomize(c, seed)) std::abort();
    secure_zero(seed, sizeof seed);
    return c;
  }();
  return ctx;
}

bool secret_key_valid(const uint8_t* sk) { return secp256k1_ec_seckey_verify(secp_ctx(), sk) == 1; }

Result<KeyPair> KeyPair::from_secret(const uint8_t* sk) {
  KeyPair k;
  // Creating the pair also checks the range of the secret, so zero or a value not below the group
  // order ends here.
  if (!secp256k1_keypair_create(secp_ctx(), &k.kp_, sk)) return err("malformed or out-of-range secret key");
  k.secret_ = Secret32(sk);
  secp256k1_xonly_pubkey xo;
  (void)!secp256k1_keypair_xonly_pub(secp_ctx(), &xo, nullptr, &k.kp_);
  secp256k1_xonly_pubkey_serialize(secp_ctx(), k.xonly_.data(), &xo);
  return k;
}

KeyPair KeyPair::generate() {
  Secret32 s;
  for (;;) {
    random_bytes(s.data(), 32);
    if (secret_key_valid(s.data())) break;
  }
  // The loop has already accepted these bytes, so the result holds a pair and can be dereferenced.
  return std::move(*from_secret(s.data()));
}

// Declaring the copy operations suppresses the implicit moves, so moving a pair copies it and the
// source keeps its secret until its own destructor runs.
KeyPair::KeyPair(const KeyPair& o) : secret_(o.secret_), kp_(o.kp_), xonly_(o.xonly_) {}
KeyPair& KeyPair::operator=(const KeyPair& o) {
  secret_ = o.secret_;
  kp_ = o.kp_;
  xonly_ = o.xonly_;
  return *this;
}
// The library's pair holds the secret too, so it needs its own wipe; `secret_` clears itself.
KeyPair::~KeyPair() { secure_zero(&kp_, sizeof kp_); }

std::string pubkey_hex(const KeyPair& keys) { return hex_encode(keys.xonly()); }

std::string compressed_pubkey_hex(const KeyPair& keys) {
  secp256k1_pubkey pk;
  (void)!secp256k1_keypair_pub(secp_ctx(), &pk, &keys.raw());
  uint8_t out[33];
  size_t len = sizeof out;
  secp256k1_ec_pubkey_serialize(secp_ctx(), out, &len, &pk, SECP256K1_EC_COMPRESSED);
  return hex_encode({out, len});
}

std::array<uint8_t, 64> schnorr_sign(const KeyPair& keys, const uint8_t* msg32) {
  std::array<uint8_t, 64> sig{};
  secp256k1_schnorrsig_sign32(secp_ctx(), sig.data(), msg32, &keys.raw(), nullptr);
  return sig;
}

bool xonly_pubkey_valid(const uint8_t* xonly32) {
  secp256k1_xonly_pubkey pk;
  return secp256k1_xonly_pubkey_parse(secp_ctx(), &pk, xonly32) == 1;
}

bool schnorr_verify(const uint8_t* sig64, const uint8_t* msg32, const uint8_t* xonly32) {
  secp256k1_xonly_pubkey pk;
  if (!secp256k1_xonly_pubkey_parse(secp_ctx(), &pk, xonly32)) return false;
  return secp256k1_schnorrsig_verify(secp_ctx(), sig64, msg32, 32, &pk) == 1;
}

Result<Secret32> parse_secret_key(std::string_view text) {
  std::string_view t = trim_ws(text);
  Bytes raw;
  // "n" is not a hex digit, so no hex key can be mistaken for this form.
  if (t.size() >= 5 && t.substr(0, 5) == "nsec1") {
    auto dec = bech32_decode(t);
    if (!dec) return errf("nsec: {}", dec.error());
    // Bech32 splits at the last "1", so a text starting with nsec1 can still carry a longer
    // prefix, such as nsec1a.
    if (dec->hrp != "nsec") return errf("ожидался nsec, получен {}", dec->hrp);
    auto bytes = bech32_words_to_bytes(dec->words);
    if (!bytes) return errf("nsec: {}", bytes.error());
    raw = std::move(*bytes);
  } else {
    if (t.size() > 64) {  // longer than any key: refused before decoding, with the same texts
      if (auto bad = hex_check(t); !bad) return errf("секретный ключ: {}", bad.error());
      return err("секретный ключ должен быть 32 байта");
    }
    auto bytes = hex_decode(t);
    if (!bytes) return errf("секретный ключ: {}", bytes.error());
    raw = std::move(*bytes);
  }
  if (raw.size() != 32) {
    secure_zero(raw.data(), raw.size());
    return err("секретный ключ должен быть 32 байта");
  }
  Secret32 s(raw.data());
  // The plain buffer is wiped before the range check, so both outcomes below leave only the copy
  // that clears itself.
  secure_zero(raw.data(), raw.size());
  if (!secret_key_valid(s.data())) return err("секретный ключ: malformed or out-of-range secret key");
  return s;
}

}  // namespace tw
