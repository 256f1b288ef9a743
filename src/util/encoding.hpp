// Text encodings of bytes: hex, base64 (standard, padded), base64url (no padding),
// bech32 (BIP-173 checksum) and base58btc. A decoder's failure reads in Russian with the
// decoder's own words after it in brackets: "нечётное число шестнадцатеричных цифр (Odd number of
// digits)", "недопустимый символ base64 (Invalid symbol 42, offset 0.)".
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/text.hpp"  // trim_ws

namespace tw {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Lowercase hex.
std::string hex_encode(ByteView data);
// Either case. Words "Odd number of digits", "Invalid character 'x' at position N".
Result<Bytes> hex_decode(std::string_view text);
// Exactly `n` bytes: a text of another length than 2n gives the words "Invalid string length".
Status hex_decode_to(std::string_view text, uint8_t* out, std::size_t n);
// True when `c` is a hex digit of either case.
bool is_hex_digit(char c);
// True when every character of `s` is 0-9 or a-f (an empty text too).
bool is_lower_hex(std::string_view s);
// The checks of hex_decode without decoding: the same texts for the same faults.
Status hex_check(std::string_view text);
// Undoes each "%XX" escape of two hex digits; anything else stays as it is.
std::string percent_decoded(std::string_view s);

// Standard alphabet with "=" padding. Strict: canonical padding, no stray bits.
// Words "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte}, offset {i}.",
// "Invalid padding", "Invalid input length: {n}".
std::string base64_encode(ByteView data);
Result<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet, no padding (a "=" gives the words "Invalid padding").
std::string base64url_encode(ByteView data);
Result<Bytes> base64url_decode(std::string_view text);

// Bech32 (BIP-173, constant 1) over 8-bit data regrouped into 5-bit words.
std::string bech32_encode(std::string_view hrp, ByteView data);
struct Bech32Text {
  std::string hrp;      // lowercase
  std::vector<uint8_t> words;  // 5-bit values, checksum removed
};
// Longest bech32 text (BIP-173); a longer one gives the words "invalid length: {n} characters, at
// most 90".
inline constexpr std::size_t kBech32MaxChars = 90;
// Checks length, characters, case, separator and checksum.
Result<Bech32Text> bech32_decode(std::string_view text);
// 5-bit words to bytes; leftover bits must be fewer than 5 and all zero.
Result<Bytes> bech32_words_to_bytes(const std::vector<uint8_t>& words);

// Bitcoin alphabet; leading zero bytes as "1".
std::string base58btc_encode(ByteView data);
// Decoding costs the square of the length, so texts longer than kBase58MaxChars (well above
// every key and CID the readers take) are refused after the character check with
// the words "provided string is too long: {n} characters, at most {max}".
inline constexpr std::size_t kBase58MaxChars = 256;
Result<Bytes> base58btc_decode(std::string_view text);
// The character check of base58btc_decode alone (its text for the first bad character).
Status base58btc_check(std::string_view text);
// No text longer than this decodes to `bytes` bytes or fewer: a reader of a bounded value
// refuses a longer one before decoding.
constexpr std::size_t base58btc_max_chars(std::size_t bytes) { return bytes * 1366 / 1000 + 1; }

}  // namespace tw
