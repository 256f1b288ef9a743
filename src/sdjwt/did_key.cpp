#include "sdjwt/did_key.hpp"

#include "util/encoding.hpp"

namespace tw {

Result<std::string> did_key_from_pubkey(std::string_view compressed_hex) {
  auto raw = hex_decode(compressed_hex);
  if (!raw) return errf("compressed pubkey: {}", raw.error());
  if (raw->size() != 33) return err("сжатый публичный ключ должен быть 33 байта");
  Bytes b{0xe7, 0x01};
  b.insert(b.end(), raw->begin(), raw->end());
  return "did:key:z" + base58btc_encode(b);
}

}  // namespace tw
