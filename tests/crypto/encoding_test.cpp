/*
 * Pins the text codecs: hex, base64 in its padded and URL forms, bech32 and base58. Bytes go to
 * text and back, and bad texts are mostly compared with the whole error message, so its wording,
 * the reported character and its position must stay as they are. A last test covers the length
 * limits of the decoders. The tests share no state and need no order.
 */
#include <gtest/gtest.h>

#include "util/encoding.hpp"

using namespace tw;

// Decoding takes digits of both cases while encoding writes lower case, so a round trip returns
// "00ffAbcd" as "00ffabcd".
TEST(Hex, RoundTripAndMessages) {
  auto b = hex_decode("00ffAbcd");
  ASSERT_TRUE(b);
  EXPECT_EQ(hex_encode(*b), "00ffabcd");
  EXPECT_EQ(hex_decode("abc").error(), "нечётное число шестнадцатеричных цифр (Odd number of digits)");
  EXPECT_EQ(hex_decode("0g").error(), "недопустимый символ в шестнадцатеричной записи (Invalid character 'g' at position 1)");
  EXPECT_EQ(hex_decode("zz").error(), "недопустимый символ в шестнадцатеричной записи (Invalid character 'z' at position 0)");
  // The caller's buffer must match exactly: "abcdef" is three bytes and the buffer has two, so the
  // text is refused rather than cut short.
  uint8_t out[2];
  EXPECT_EQ(hex_decode_to("abcdef", out, 2).error(), "неверная длина шестнадцатеричной записи (Invalid string length)");
}

// One byte string has one accepted text. In "Zh==" the last symbol h is 33, binary 100001, but a
// single byte uses only its top two bits; the low four must be zero, as in g (100000). The
// messages give the symbol as its ASCII code, 104 for h.
TEST(Base64, StandardPaddedStrict) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"", nullptr},
      {"Zg==", nullptr},
      {"Zm8=", nullptr},
      {"Zm9v", nullptr},
      {"Zg", "неверное дополнение base64 (Invalid padding)"},
      {"Zg=", "неверное дополнение base64 (Invalid padding)"},
      {"Zm9v=", "неверное дополнение base64 (Invalid padding)"},
      {"Zh==", "недопустимый последний символ base64 (Invalid last symbol 104, offset 1.)"},
      {"Zm9=", "недопустимый последний символ base64 (Invalid last symbol 57, offset 2.)"},
      {"Zm9v!", "недопустимый символ base64 (Invalid symbol 33, offset 4.)"},
      {"Zm9vZ", "неверная длина base64 (Invalid input length: 5)"},
      {"Zg==Zg==", "недопустимый символ base64 (Invalid symbol 61, offset 2.)"},
      {" Zg==", "недопустимый символ base64 (Invalid symbol 32, offset 0.)"},
  };
  // An accepted text must also encode back to itself, which a decoder that tolerated loose padding
  // would not guarantee.
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(base64_encode(*r), c.text);
    }
  }
}

TEST(Base64, UrlNoPadding) {
  // The bits regroup as 62, 63, 60, 1, which reach both symbols that differ from standard base64:
  // "-" for 62 and "_" for 63.
  const uint8_t raw[] = {0xfb, 0xff, 0x01};
  EXPECT_EQ(base64url_encode(raw), "-_8B");
  EXPECT_EQ(base64url_encode({raw, 2}), "-_8");
  auto r = base64url_decode("-_8");
  ASSERT_TRUE(r);
  EXPECT_EQ(hex_encode(*r), "fbff");
  // The URL form refuses padding and the standard alphabet's "+" and "/", so the two forms are not
  // interchangeable.
  EXPECT_EQ(base64url_decode("-_8=").error(), "неверное дополнение base64 (Invalid padding)");
  EXPECT_FALSE(base64url_decode("+/8"));
}

TEST(Bech32, KnownNip19AndErrors) {
  // NIP-19 example key.
  auto pk = hex_decode("3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d");
  ASSERT_TRUE(pk);
  std::string npub = bech32_encode("npub", *pk);
  EXPECT_EQ(npub, "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6");
  auto d = bech32_decode(npub);
  ASSERT_TRUE(d);
  // The decoded words are 5-bit groups without the checksum; 32 bytes take 52 of them, with 4
  // padding bits to drop.
  EXPECT_EQ(d->hrp, "npub");
  auto bytes = bech32_words_to_bytes(d->words);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *pk);
  std::string bad = npub;
  // The replacement is itself a bech32 character, so the checksum fails and not the alphabet
  // check.
  bad.back() = bad.back() == 'q' ? 'p' : 'q';
  EXPECT_EQ(bech32_decode(bad).error(), "неверная контрольная сумма bech32 (invalid checksum)");
  EXPECT_FALSE(bech32_decode("npubqqqq"));
  EXPECT_EQ(bech32_decode("Npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6").error(),
            "bech32 в смешанном регистре (mixed-case strings not allowed)");
}

TEST(Base58, BitcoinAlphabetWithLeadingZeros) {
  // Each leading zero byte becomes one "1", as a plain number conversion would lose it; the other
  // four bytes give "233QC4".
  const uint8_t raw[] = {0, 0, 0x28, 0x7f, 0xb4, 0xcd};
  std::string s = base58btc_encode(raw);
  EXPECT_EQ(s, "11233QC4");
  auto back = base58btc_decode(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes(std::begin(raw), std::end(raw)));
  EXPECT_EQ(base58btc_encode({}), "");
  EXPECT_FALSE(base58btc_decode("0OIl"));
}


// Outside text longer than any value its readers take is refused before decoding; a bad
// character still gets its own text first, and the longest accepted texts still decode.
TEST(Decoders, OverlongTextsAreRefusedBeforeDecoding) {
  struct Case {
    std::string text;
    Result<Bytes> (*decode)(std::string_view);
    std::string error;  // empty: decodes
  };
  // With the limit of 256 this is 179 bytes of 0xff, about 1.37 characters each, so 245
  // characters: close to the limit but under it.
  const std::string longest58 = base58btc_encode(Bytes(kBase58MaxChars * 7 / 10, 0xff));
  ASSERT_LE(longest58.size(), kBase58MaxChars);
  const std::vector<Case> cases = {
      {std::string(kBase58MaxChars + 1, 'A'), base58btc_decode, "base58 длиннее допустимого (provided string is too long: 257 characters, at most 256)"},
      {std::string(100000, 'z'), base58btc_decode, "base58 длиннее допустимого (provided string is too long: 100000 characters, at most 256)"},
      {std::string(100000, 'z') + "0", base58btc_decode, "недопустимый символ base58 (provided string contained invalid character '0' at byte 100000)"},
      {std::string(kBase58MaxChars, '1'), base58btc_decode, ""},
      {longest58, base58btc_decode, ""},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text.size() << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text.size();
      EXPECT_EQ(r.error(), c.error);
    }
  }
  for (std::size_t n : {1u, 2u, 32u, 35u, 64u})  // the bound holds for the largest values
    EXPECT_LE(base58btc_encode(Bytes(n, 0xff)).size(), base58btc_max_chars(n)) << n;
  // 35 bytes of 0xff need about 47.8 base58 digits, so 48 is the tightest bound.
  EXPECT_EQ(base58btc_max_chars(35), 48u);

  // Bech32 texts end at 90 characters (BIP-173), before any other check.
  std::string npub = bech32_encode("npub", Bytes(32, 7));
  EXPECT_TRUE(bech32_decode(npub));
  EXPECT_EQ(bech32_decode(std::string(91, 'q')).error(), "bech32 длиннее допустимого (invalid length: 91 characters, at most 90)");
  EXPECT_EQ(bech32_decode("npub1" + std::string(200000, 'q')).error(), "bech32 длиннее допустимого (invalid length: 200005 characters, at most 90)");
  EXPECT_TRUE(bech32_decode(bech32_encode("x", Bytes(50, 1))));  // 1 + 1 + 80 + 6 = 88

  // The check alone reports bad input in the same words as hex_decode.
  EXPECT_TRUE(hex_check("00ffAb").ok());
  EXPECT_EQ(hex_check("abc").error(), "нечётное число шестнадцатеричных цифр (Odd number of digits)");
  EXPECT_EQ(hex_check("0g").error(), "недопустимый символ в шестнадцатеричной записи (Invalid character 'g' at position 1)");
}
