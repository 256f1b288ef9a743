/*
 * Packs status bits into a zlib stream in base64url and unpacks them again, bounding memory by the
 * list length and kStatusBitsMaxBytes.
 */
#include "sdjwt/status_bits.hpp"

#include <zlib.h>

#include <algorithm>

#include "util/text.hpp"

namespace tw {

Result<Bytes> decode_status_bits(std::string_view text, uint64_t length) {
  auto raw = base64url_decode(trim_ws(text));
  if (!raw) return errf("status-лист bits: {}", raw.error());
  uint64_t bits = std::max<uint64_t>(length, 1);
  // Rounds up without adding 7 first, which could overflow for a huge length: 9 bits give 1 + 1 =
  // 2 bytes.
  uint64_t want = bits / 8 + (bits % 8 ? 1 : 0);
  if (want > kStatusBitsMaxBytes)
    return errf("status-лист bits: список длиной {} бит больше допустимого", length);

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return err("status-лист bits: zlib init failed");
  zs.next_in = raw->data();
  zs.avail_in = static_cast<uInt>(raw->size());
  Bytes out;
  out.reserve(static_cast<std::size_t>(want));
  // Output beyond what the list needs is read and dropped, up to a cap.
  const uint64_t cap = std::max<uint64_t>(want, kStatusBitsMaxBytes);
  uint64_t total = 0;
  uint8_t buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t got = sizeof buf - zs.avail_out;
    // All input is supplied up front, so a truncated stream ends in Z_BUF_ERROR here instead of
    // looping.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of file" : "corrupt deflate stream");
      inflateEnd(&zs);
      return errf("status-лист bits: {}", msg);
    }
    // Output past `want` is not stored, so a stream that inflates enormously costs time up to the
    // cap but no extra memory.
    if (out.size() < want) out.insert(out.end(), buf, buf + std::min<std::size_t>(got, want - out.size()));
    total += got;
    if (total >= cap) break;
  }
  inflateEnd(&zs);
  out.resize(static_cast<std::size_t>(want), 0);
  return out;
}

}  // namespace tw

namespace tw {

Result<std::string> encode_status_list(ByteView bytes) {
  uLongf cap = compressBound(static_cast<uLong>(bytes.size()));
  Bytes out(cap);
  int rc = compress2(out.data(), &cap, bytes.data(), static_cast<uLong>(bytes.size()), 6);
  if (rc != Z_OK) return err(rc == Z_MEM_ERROR ? "insufficient memory" : "compression failed");
  // compress2 has replaced the upper bound in `cap` with the real size.
  out.resize(cap);
  return base64url_encode(out);
}

}  // namespace tw
