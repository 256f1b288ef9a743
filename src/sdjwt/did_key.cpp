/*
 * Converts between a secp256k1 public key in hex and its did:key string. Going out, the 33
 * compressed bytes get a two-byte tag and are base58-encoded; coming back, the tag is checked and
 * libsecp256k1 parses the key. The round trip is not symmetrical: it yields the x-only key,
 * without the parity byte.
 */
#include "sdjwt/did_key.hpp"

#include "util/encoding.hpp"

namespace tw {

Result<std::string> did_key_from_pubkey(std::string_view compressed_hex) {
  if (compressed_hex.size() > 66) {  // longer than any key: refused before decoding, with the same texts
    if (auto bad = hex_check(compressed_hex); !bad) return errf("compressed pubkey: {}", bad.error());
    return err("сжатый публичный ключ должен быть 33 байта");
  }
  auto raw = hex_decode(compressed_hex);
  if (!raw) return errf("compressed pubkey: {}", raw.error());
  if (raw->size() != 33) return err("сжатый публичный ключ должен быть 33 байта");
  // The multicodec code 0xe7 as a varint: 0x67 + 1 * 128 = 231. With the 33 key bytes it makes the
  // 35 that did_key_to_xonly expects.
  Bytes b{0xe7, 0x01};
  b.insert(b.end(), raw->begin(), raw->end());
  return "did:key:z" + base58btc_encode(b);
}

}  // namespace tw

namespace tw {

Result<std::string> did_key_to_xonly(std::string_view did) {
  std::string_view t = trim_ws(did);
  constexpr std::string_view kPrefix = "did:key:z";
  if (t.substr(0, kPrefix.size()) != kPrefix) return errf("не did:key: {}", did);
  std::string_view key = t.substr(kPrefix.size());
  // Too long for 35 bytes: the answer a full decode would give, without the quadratic decode.
  if (key.size() > base58btc_max_chars(35)) {
    if (auto bad = base58btc_check(key); !bad) return errf("did:key: {}", bad.error());
    return err("did:key не secp256k1-pub");
  }
  auto raw = base58btc_decode(key);
  if (!raw) return errf("did:key: {}", raw.error());
  // The size is tested first, so the two index reads never run past a short key.
  if (raw->size() != 35 || (*raw)[0] != 0xe7 || (*raw)[1] != 0x01) return err("did:key не secp256k1-pub");
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_parse(secp_ctx(), &pk, raw->data() + 2, 33)) return err("pubkey: malformed public key");
  secp256k1_xonly_pubkey x;
  // The null argument discards the parity: keys starting 02 and 03 with the same x give the same
  // result.
  if (!secp256k1_xonly_pubkey_from_pubkey(secp_ctx(), &x, nullptr, &pk)) return err("pubkey: malformed public key");
  uint8_t out[32];
  if (!secp256k1_xonly_pubkey_serialize(secp_ctx(), out, &x)) return err("pubkey: malformed public key");
  return hex_encode(ByteView(out, 32));
}

}  // namespace tw
