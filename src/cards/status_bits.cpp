/*
 * Decodes base64url text and checks that it starts a zlib stream, by inflating at most one byte of
 * it.
 */
#include "cards/status_bits.hpp"

#include <zlib.h>

#include "util/encoding.hpp"

namespace tw {

Status check_status_bits(std::string_view bits) {
  auto raw = base64url_decode(trim_ws(bits));
  if (!raw) return errf("status-лист bits: {}", raw.error());
  // One output byte is all the check needs; the cap also defeats inflate bombs.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return err("status-лист bits: inflate init failed");
  unsigned char out[1];
  zs.next_in = raw->data();
  zs.avail_in = static_cast<uInt>(raw->size());
  zs.next_out = out;
  zs.avail_out = sizeof out;
  int rc = inflate(&zs, Z_NO_FLUSH);
  std::string msg = zs.msg ? zs.msg : "";
  inflateEnd(&zs);
  // A longer stream fills the one-byte buffer and stops there, so Z_BUF_ERROR is accepted once
  // that byte has been written; with the byte still free it is an error.
  if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && zs.avail_out == 0))
    return errf("status-лист bits: {}", msg.empty() ? std::string("corrupt deflate stream") : msg);
  if (zs.avail_out != 0 && rc != Z_STREAM_END) return err("status-лист bits: unexpected end of stream");
  return ok_status();
}

}  // namespace tw
