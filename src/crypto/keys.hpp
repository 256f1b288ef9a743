// The node's secp256k1 keys: one process-wide context, the identity key pair,
// BIP-340 signing without auxiliary randomness, secret-key parsing.
#pragma once
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/encoding.hpp"
#include "util/result.hpp"

namespace tw {

// Created once on first use, randomised with 32 bytes from the OS random source; read-only after.
const secp256k1_context* secp_ctx();

// Fills `out` from the operating system's secure random source.
void random_bytes(void* out, std::size_t n);
// Overwrites a buffer with zeros in a way the compiler keeps.
void secure_zero(void* p, std::size_t n);

// 32 secret bytes, zeroed when released.
class Secret32 {
 public:
  Secret32() { b_.fill(0); }
  explicit Secret32(const uint8_t* p) { std::copy(p, p + 32, b_.begin()); }
  Secret32(const Secret32& o) : b_(o.b_) {}
  Secret32& operator=(const Secret32& o) {
    b_ = o.b_;
    return *this;
  }
  ~Secret32() { secure_zero(b_.data(), b_.size()); }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  static constexpr std::size_t size() { return 32; }
  ByteView view() const { return {b_.data(), 32}; }

 private:
  std::array<uint8_t, 32> b_;
};

// True when the 32 bytes are a usable secret (not zero, below the group order).
bool secret_key_valid(const uint8_t* sk);

class KeyPair {
 public:
  // "malformed or out-of-range secret key" for an unusable secret.
  static Result<KeyPair> from_secret(const uint8_t* sk);
  // A fresh key from the OS random source (drawn again until valid).
  static KeyPair generate();

  KeyPair(const KeyPair& o);
  KeyPair& operator=(const KeyPair& o);
  ~KeyPair();

  const Secret32& secret() const { return secret_; }
  const std::array<uint8_t, 32>& xonly() const { return xonly_; }
  const secp256k1_keypair& raw() const { return kp_; }

 private:
  KeyPair() = default;
  Secret32 secret_;
  secp256k1_keypair kp_{};
  std::array<uint8_t, 32> xonly_{};
};

// x-only public key, 64 lowercase hex.
std::string pubkey_hex(const KeyPair& keys);
// SEC1 compressed public key (02/03 prefix), 66 lowercase hex.
std::string compressed_pubkey_hex(const KeyPair& keys);

// BIP-340 signature of a 32-byte message, no auxiliary randomness (deterministic).
std::array<uint8_t, 64> schnorr_sign(const KeyPair& keys, const uint8_t* msg32);
// Verifies a BIP-340 signature over a 32-byte message with a 32-byte x-only key.
bool schnorr_verify(const uint8_t* sig64, const uint8_t* msg32, const uint8_t* xonly32);
// True when the 32 bytes are a valid x-only public key.
bool xonly_pubkey_valid(const uint8_t* xonly32);

// A secret given as text: trimmed; "nsec1…" is bech32 ("nsec: {}", "ожидался nsec, получен {}"),
// anything else hex ("секретный ключ: {}"); 32 bytes ("секретный ключ должен быть 32 байта")
// forming a valid secret ("секретный ключ: malformed or out-of-range secret key").
Result<Secret32> parse_secret_key(std::string_view text);

}  // namespace tw
