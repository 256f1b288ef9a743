/*
 * Checks that decode_status_bits turns compressed base64url text into exactly the bytes that a
 * requested bit count needs, and reports bad text as errors.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "sdjwt/status_bits.hpp"

using namespace tw;

namespace {
std::string encode(const Bytes& raw) {
  // compressBound gives the worst-case size. compress2 then overwrites n with the real one, and
  // the buffer must be cut to it before encoding.
  uLongf n = compressBound(raw.size());
  Bytes out(n);
  compress2(out.data(), &n, raw.data(), raw.size(), 6);
  out.resize(n);
  return base64url_encode(out);
}
}  // namespace

TEST(StatusBits, DecodeCutsAndFills) {
  Bytes raw{0x01, 0x02, 0xff, 0x07};
  std::string text = encode(raw);
  EXPECT_EQ(*decode_status_bits(text, 0), Bytes{0x01});
  // Bits round up to whole bytes: 9 bits need 2, and 48 need 6, two more than the list holds, so
  // zeros follow. Zero bits still yield one byte.
  EXPECT_EQ(*decode_status_bits(text, 9), (Bytes{0x01, 0x02}));
  EXPECT_EQ(*decode_status_bits("  " + text + "\n", 32), raw);
  EXPECT_EQ(*decode_status_bits(text, 48), (Bytes{0x01, 0x02, 0xff, 0x07, 0, 0}));
  EXPECT_EQ(decode_status_bits(text + "=", 8).error(), "status-лист bits: неверное дополнение base64 (Invalid padding)");
  EXPECT_EQ(decode_status_bits("+/", 8).error().rfind("status-лист bits: недопустимый символ base64 (Invalid symbol", 0), 0u);
  auto truncated = decode_status_bits(text.substr(0, text.size() - 4), 8);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(truncated.error().rfind("status-лист bits: ", 0), 0u);
  EXPECT_FALSE(decode_status_bits(base64url_encode(as_bytes("not zlib at all")), 8));
  EXPECT_FALSE(decode_status_bits(text, UINT64_MAX));
  EXPECT_EQ(decode_status_bits(encode(Bytes(16384, 0)), 131072)->size(), 16384u);
}
