/*
 * Converts bytes to and from hex, base64, base64url, bech32 and base58btc, and decodes percent
 * escapes. The decoders are strict: a text that is not the canonical form is refused with an error
 * that joins a Russian phrase and a detail in English, often with the offending position. Base64
 * and base58 look symbols up in reverse tables built on first use, while hex and bech32 search
 * directly. Bech32 works in two layers, bech32_decode yielding checked 5-bit words and
 * bech32_words_to_bytes regrouping them into bytes.
 */
#include "util/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A decoder failure in Russian, the decoder's own words after it in brackets.
template <class... A>
Error decode_err(std::string_view russian, fmt::format_string<A...> f, A&&... args) {
  return Error{fmt::format("{} ({})", russian, fmt::format(f, std::forward<A>(args)...))};
}

constexpr std::string_view kHexOdd = "нечётное число шестнадцатеричных цифр";
constexpr std::string_view kHexChar = "недопустимый символ в шестнадцатеричной записи";
constexpr std::string_view kHexLength = "неверная длина шестнадцатеричной записи";
constexpr std::string_view kB64Symbol = "недопустимый символ base64";
constexpr std::string_view kB64Last = "недопустимый последний символ base64";
constexpr std::string_view kB64Padding = "неверное дополнение base64";
constexpr std::string_view kB64Length = "неверная длина base64";
constexpr std::string_view kBech32Char = "недопустимый символ bech32";
constexpr std::string_view kBech32Checksum = "неверная контрольная сумма bech32";
constexpr std::string_view kB58Char = "недопустимый символ base58";

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown the way a character literal is debug-printed: 'g', '\n', '\u{1}'.
std::string quoted_char(unsigned char b) {
  switch (b) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\0': return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Control characters and the invisible soft hyphen 0xad are shown as escapes, so the message
  // stays readable.
  if (b < 0x20 || (b >= 0x7f && b < 0xa0) || b == 0xad) return fmt::format("'\\u{{{:x}}}'", b);
  if (b < 0x80) return fmt::format("'{}'", static_cast<char>(b));
  // Latin-1 byte read as a character: its UTF-8 form.
  std::string s = "'";
  // Two-byte UTF-8: 0xe9 becomes 0xc3 0xa9.
  s += static_cast<char>(0xc0 | (b >> 6));
  s += static_cast<char>(0x80 | (b & 0x3f));
  s += "'";
  return s;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte to its 6-bit value, or to -1 if it is outside the alphabet; "=" maps to -1 in both
// alphabets.
std::array<int8_t, 256> make_rev(const char* alpha) {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alpha[i])] = static_cast<int8_t>(i);
  return r;
}

// Three bytes become four symbols; a tail of one or two bytes gives two or three. The single byte
// "f" gives "Zg", or "Zg==" with padding.
std::string b64_encode(ByteView d, const char* alpha, bool pad) {
  std::size_t full = d.size() / 3, rest = d.size() % 3;
  std::size_t len = full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  // Filling with "=" up front means the padding is already in place when the tail is written.
  std::string out(len, '=');
  char* o = out.data();
  const uint8_t* p = d.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    o[0] = alpha[(v >> 18) & 63];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    o[3] = alpha[v & 63];
  }
  if (rest) {
    uint32_t v = uint32_t(p[0]) << 16;
    if (rest == 2) v |= uint32_t(p[1]) << 8;
    o[0] = alpha[(v >> 18) & 63];
    o[1] = alpha[(v >> 12) & 63];
    if (rest == 2) o[2] = alpha[(v >> 6) & 63];
  }
  return out;
}

// Symbols are checked first, then length, padding and the last symbol's spare bits, so the
// conversion loops can use the table without testing for -1.
Result<Bytes> b64_decode(std::string_view text, const std::array<int8_t, 256>& rev, bool padded) {
  // Data symbols, then (padded form only) up to the canonical number of "=".
  std::size_t n = text.size();
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      data_len = i;
      for (std::size_t j = i; j < n; ++j) {
        unsigned char cj = static_cast<unsigned char>(text[j]);
        // Something follows the "=". A foreign character is reported itself; a valid symbol means
        // the "=" is the misplaced one, so its offset is given.
        if (cj != '=') {
          if (rev[cj] < 0) return decode_err(kB64Symbol, "Invalid symbol {}, offset {}.", cj, j);
          return decode_err(kB64Symbol, "Invalid symbol {}, offset {}.", static_cast<unsigned>('='), i);
        }
      }
      break;
    }
    if (rev[c] < 0) return decode_err(kB64Symbol, "Invalid symbol {}, offset {}.", c, i);
  }
  // One leftover symbol holds 6 bits, less than a byte, so no input encodes to that length.
  std::size_t rem = data_len % 4;
  if (rem == 1) return decode_err(kB64Length, "Invalid input length: {}", data_len);
  std::size_t pad = n - data_len;
  if (padded) {
    std::size_t want = rem == 0 ? 0 : 4 - rem;
    if (pad != want) return decode_err(kB64Padding, "Invalid padding");
  } else if (pad != 0) {
    return decode_err(kB64Padding, "Invalid padding");
  }
  if (rem != 0) {
    unsigned char last = static_cast<unsigned char>(text[data_len - 1]);
    // The unused low bits of the last symbol must be zero, or several texts would decode to the
    // same bytes. "Zg" passes since g is 32 and 32 & 15 is 0; "Zh" fails since 33 & 15 is 1.
    int mask = rem == 2 ? 0x0f : 0x03;
    if (rev[last] & mask) return decode_err(kB64Last, "Invalid last symbol {}, offset {}.", last, data_len - 1);
  }
  // A tail of two symbols adds one byte and a tail of three adds two.
  Bytes out(data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1));
  uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4, o += 3) {
    uint32_t v = (uint32_t(rev[in[i]]) << 18) | (uint32_t(rev[in[i + 1]]) << 12) | (uint32_t(rev[in[i + 2]]) << 6) |
                 uint32_t(rev[in[i + 3]]);
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rem >= 2) {
    uint32_t v = (uint32_t(rev[in[i]]) << 18) | (uint32_t(rev[in[i + 1]]) << 12);
    if (rem == 3) v |= uint32_t(rev[in[i + 2]]) << 6;
    o[0] = static_cast<uint8_t>(v >> 16);
    if (rem == 3) o[1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}


constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

// Keeps a 30-bit checksum: each step shifts in one 5-bit value and folds the five bits pushed off
// the top back in through kGen. Encoder and decoder must feed it the same sequence, expanded
// prefix first and data words after.
uint32_t polymod(const std::vector<uint8_t>& v) {
  uint32_t chk = 1;
  for (uint8_t x : v) {
    uint32_t b = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i)
      if ((b >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

// Splits each prefix character into its high and low bits with a zero between the groups, so the
// checksum covers the prefix too: "ab" gives 3 3 0 1 2.
std::vector<uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<uint8_t> r;
  r.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) r.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) >> 5));
  r.push_back(0);
  for (char c : hrp) r.push_back(static_cast<uint8_t>(static_cast<unsigned char>(c) & 31));
  return r;
}

constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

bool is_hex_digit(char c) { return hex_val(static_cast<unsigned char>(c)) >= 0; }

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lenient, unlike the decoders below: a "%" without two hex digits after it is copied through
// unchanged, so "%4" and "%zz" stay as they are. Decoding is done once, so "%2541" gives "%41".
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so an escape cut off at the end is not read past it.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_val(static_cast<unsigned char>(s[i + 1]));
      const int lo = hex_val(static_cast<unsigned char>(s[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string hex_encode(ByteView data) {
  std::string s(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    s[2 * i] = kHex[data[i] >> 4];
    s[2 * i + 1] = kHex[data[i] & 15];
  }
  return s;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return decode_err(kHexOdd, "Odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_val(static_cast<unsigned char>(text[i]));
    if (hi < 0) return decode_err(kHexChar, "Invalid character {} at position {}", quoted_char(text[i]), i);
    int lo = hex_val(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return decode_err(kHexChar, "Invalid character {} at position {}", quoted_char(text[i + 1]), i + 1);
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

// Applies the same tests and messages as hex_decode without allocating an output buffer.
Status hex_check(std::string_view text) {
  if (text.size() % 2 != 0) return decode_err(kHexOdd, "Odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i)
    if (hex_val(static_cast<unsigned char>(text[i])) < 0)
      return decode_err(kHexChar, "Invalid character {} at position {}", quoted_char(text[i]), i);
  return {};
}

// `out` must have room for n bytes, and the length test keeps the loop within them. On a bad
// character the bytes before it have already been written.
Status hex_decode_to(std::string_view text, uint8_t* out, std::size_t n) {
  if (text.size() != 2 * n) return decode_err(kHexLength, "Invalid string length");
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_val(static_cast<unsigned char>(text[i]));
    if (hi < 0) return decode_err(kHexChar, "Invalid character {} at position {}", quoted_char(text[i]), i);
    int lo = hex_val(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return decode_err(kHexChar, "Invalid character {} at position {}", quoted_char(text[i + 1]), i + 1);
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return {};
}

std::string base64_encode(ByteView data) { return b64_encode(data, kB64, true); }
std::string base64url_encode(ByteView data) { return b64_encode(data, kB64Url, false); }

Result<Bytes> base64_decode(std::string_view text) {
  // A function-local static is built once, on the first call, and its initialisation is
  // thread-safe.
  static const auto rev = make_rev(kB64);
  return b64_decode(text, rev, true);
}
Result<Bytes> base64url_decode(std::string_view text) {
  static const auto rev = make_rev(kB64Url);
  return b64_decode(text, rev, false);
}

// Regroups bytes into 5-bit words, then appends six checksum words. The byte 0xff becomes 31 and
// 28: five bits, then the last three with two zero bits below them. The prefix is written as
// given, so pass it in lower-case; the decoder refuses mixed case.
std::string bech32_encode(std::string_view hrp, ByteView data) {
  std::vector<uint8_t> words;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      words.push_back(static_cast<uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) words.push_back(static_cast<uint8_t>((acc << (5 - bits)) & 31));
  std::vector<uint8_t> v = hrp_expand(hrp);
  v.insert(v.end(), words.begin(), words.end());
  // Six zero words hold the checksum's place while it is computed. The final xor makes polymod of
  // the finished text come out as 1, which bech32_decode tests for.
  v.insert(v.end(), 6, 0);
  uint32_t mod = polymod(v) ^ 1;
  std::string out(hrp);
  out += '1';
  for (uint8_t w : words) out += kBech32[w];
  for (int i = 0; i < 6; ++i) out += kBech32[(mod >> (5 * (5 - i))) & 31];
  // The words may carry a secret (nsec): wipe the working copies.
  std::fill(words.begin(), words.end(), uint8_t{0});
  std::fill(v.begin(), v.end(), uint8_t{0});
  acc = 0;
  return out;
}

Result<Bech32Text> bech32_decode(std::string_view text) {
  if (text.size() > kBech32MaxChars)
    return decode_err("bech32 длиннее допустимого", "invalid length: {} characters, at most {}", text.size(),
                      kBech32MaxChars);
  // The last "1" is the separator, because the prefix may contain that digit while the data
  // alphabet does not.
  std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos)
    return decode_err("в bech32 нет разделителя «1»", "missing human-readable separator, \"1\"");
  if (sep == 0) return decode_err("в bech32 пустая читаемая часть", "invalid human-readable part");
  // The checksum takes six characters, and the resize that strips it further down relies on at
  // least six words being there.
  if (text.size() - sep - 1 < 6) return decode_err(kBech32Checksum, "invalid checksum (too short)");
  bool lower = false, upper = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 33 || c > 126) return decode_err(kBech32Char, "invalid character (code={})", c);
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return decode_err("bech32 в смешанном регистре", "mixed-case strings not allowed");
  Bech32Text out;
  for (std::size_t i = 0; i < sep; ++i) {
    char c = text[i];
    // An all upper-case text is valid, but the checksum is defined over the lower-case prefix.
    out.hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::vector<uint8_t> words;
  for (std::size_t i = sep + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The explicit length of 32 keeps the string's terminating zero out of the search.
    const char* p = std::char_traits<char>::find(kBech32, 32, c);
    if (!p)
      return decode_err(kBech32Char, "invalid character (code={})",
                        static_cast<unsigned>(static_cast<unsigned char>(text[i])));
    words.push_back(static_cast<uint8_t>(p - kBech32));
  }
  std::vector<uint8_t> v = hrp_expand(out.hrp);
  v.insert(v.end(), words.begin(), words.end());
  if (polymod(v) != 1) return decode_err(kBech32Checksum, "invalid checksum");
  words.resize(words.size() - 6);
  out.words = std::move(words);
  return out;
}

// Reverses the regrouping in bech32_encode: words 31 and 28 give 0xff with two zero bits left
// over.
Result<Bytes> bech32_words_to_bytes(const std::vector<uint8_t>& words) {
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t w : words) {
    if (w > 31) return decode_err("недопустимое значение bech32", "invalid data point");
    // At most 7 bits wait from earlier words and 5 are added, so 12 bits hold all that still
    // matters.
    acc = ((acc << 5) | w) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Five or more leftover bits would mean a superfluous word, and nonzero ones would let different
  // texts stand for the same bytes.
  if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0)
    return decode_err("неверное дополнение bech32", "invalid padding");
  return out;
}

// Treats the data as one big number in base 256 and converts it to base 58. Leading zero bytes
// would vanish in that number, so each is written as "1": the bytes 0 and 58 give "1" followed by
// "21".
std::string base58btc_encode(ByteView data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Base 58 needs about 1.37 digits per byte, so 138/100 plus one is enough room: 35 bytes get 49
  // digits.
  std::vector<uint8_t> b58((data.size() - zeros) * 138 / 100 + 1, 0);
  std::size_t len = 0;
  for (std::size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    std::size_t j = 0;
    // Multiplies the number so far by 256 and adds the next byte, from the lowest digit up. All
    // `len` digits in use must be visited even when the carry is 0, as each has to be multiplied.
    for (auto it = b58.rbegin(); (carry != 0 || j < len) && it != b58.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    len = j;
  }
  auto it = b58.begin() + static_cast<std::ptrdiff_t>(b58.size() - len);
  while (it != b58.end() && *it == 0) ++it;
  std::string out(zeros, '1');
  for (; it != b58.end(); ++it) out += kB58[*it];
  return out;
}

namespace {

const std::array<int8_t, 256>& base58_rev() {
  static const auto rev = [] {
    std::array<int8_t, 256> r{};
    r.fill(-1);
    for (int i = 0; i < 58; ++i) r[static_cast<unsigned char>(kB58[i])] = static_cast<int8_t>(i);
    return r;
  }();
  return rev;
}

}  // namespace

// Checks the alphabet alone; length is left to base58btc_decode.
Status base58btc_check(std::string_view text) {
  const auto& rev = base58_rev();
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (rev[c] < 0)
      return decode_err(kB58Char, "provided string contained invalid character {} at byte {}", quoted_char(c), i);
  }
  return {};
}

Result<Bytes> base58btc_decode(std::string_view text) {
  // Must come before the conversion, where a -1 from the table would turn into a huge unsigned
  // carry.
  TW_CHECK(base58btc_check(text));
  // The conversion passes over the whole number for each character, so time grows with the square
  // of the length; the limit bounds it.
  if (text.size() > kBase58MaxChars)
    return decode_err("base58 длиннее допустимого", "provided string is too long: {} characters, at most {}",
                      text.size(), kBase58MaxChars);
  const auto& rev = base58_rev();
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // A base58 digit carries about 0.7322 bytes, so 733/1000 plus one leaves enough room: 48
  // characters get 36 bytes.
  std::vector<uint8_t> b256((text.size() - zeros) * 733 / 1000 + 1, 0);
  std::size_t len = 0;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    uint32_t carry = static_cast<uint32_t>(rev[static_cast<unsigned char>(text[i])]);
    std::size_t j = 0;
    for (auto it = b256.rbegin(); (carry != 0 || j < len) && it != b256.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry % 256);
      carry /= 256;
    }
    len = j;
  }
  auto it = b256.begin() + static_cast<std::ptrdiff_t>(b256.size() - len);
  while (it != b256.end() && *it == 0) ++it;
  // Puts back one zero byte for each leading "1", so that encoding the result gives the same text
  // again.
  Bytes out(zeros, 0);
  out.insert(out.end(), it, b256.end());
  return out;
}

}  // namespace tw
