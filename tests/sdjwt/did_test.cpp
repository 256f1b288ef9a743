// did:key both ways, did:web targets, the did.json reader and the status-list encoder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "../support/directory_fixture.hpp"
#include "sdjwt/did_key.hpp"
#include "sdjwt/did_web.hpp"
#include "sdjwt/status_bits.hpp"
#include "util/encoding.hpp"

using namespace tw;
using twtest::key;

namespace {

// A key whose compressed form starts with 0x03.
KeyPair odd_key() {
  // The loop has no other exit: it relies on a small seed giving a key with an odd y coordinate,
  // which about half of all keys have.
  for (uint8_t n = 1;; ++n)
    if (compressed_pubkey_hex(key(n)).rfind("03", 0) == 0) return key(n);
}

// Builds the expected publicKeyMultibase without going through the encoder under test. The input
// must be valid hex, because the decode result is dereferenced unchecked.
std::string multibase(const std::string& compressed_hex) {
  // The multicodec number of secp256k1-pub is 0xe7, written as a varint: the low seven bits 0x67
  // with the continuation bit give 0xe7, then 0x01. With a 33-byte key that makes 35 bytes.
  Bytes b{0xe7, 0x01};
  auto raw = hex_decode(compressed_hex);
  b.insert(b.end(), raw->begin(), raw->end());
  return "z" + base58btc_encode(b);
}

// Holds the variable for one scope. The destructor unsets it and does not bring back an earlier
// value. The environment belongs to the whole process, so tests running in parallel threads would
// see each other's setting.
struct EnvGuard {
  explicit EnvGuard(const char* v) {
    if (v) setenv("TW_DIDWEB_ALLOW_HTTP", v, 1);
    else unsetenv("TW_DIDWEB_ALLOW_HTTP");
  }
  ~EnvGuard() { unsetenv("TW_DIDWEB_ALLOW_HTTP"); }
};

}  // namespace

TEST(DidKey, BothWays) {
  // The key must be an odd one: with an even key the 02 and 03 forms would coincide and the
  // inequality below would fail.
  KeyPair k = odd_key();
  std::string did = *did_key_from_pubkey(compressed_pubkey_hex(k));
  EXPECT_EQ(*did_key_to_xonly("  " + did + " "), pubkey_hex(k));
  // The credential form (always 0x02) names the same x-only key.
  std::string even = *did_key_from_pubkey("02" + pubkey_hex(k));
  EXPECT_NE(even, did);
  EXPECT_EQ(*did_key_to_xonly(even), pubkey_hex(k));

  EXPECT_EQ(did_key_to_xonly("did:web:x").error(), "не did:key: did:web:x");
  EXPECT_EQ(did_key_to_xonly("did:key:z0OIl").error().rfind("did:key: ", 0), 0u);
  // 35 bytes is the right length, so it is the leading 01 01 in place of e7 01 that is refused
  // here.
  EXPECT_EQ(did_key_to_xonly("did:key:z" + base58btc_encode(Bytes(35, 1))).error(), "did:key не secp256k1-pub");
  Bytes not_point{0xe7, 0x01, 0x02};
  // Length and codec prefix are now right, but x is 32 bytes of ff, above the field prime. The
  // error therefore comes from parsing the key, not from the did:key checks.
  not_point.resize(35, 0xff);
  EXPECT_EQ(did_key_to_xonly("did:key:z" + base58btc_encode(not_point)).error(), "pubkey: malformed public key");
}

// A did:key far longer than any key (the 133 KB iss) gets the texts a full decode would
// give, at once; keys longer than 33 bytes of hex likewise. A did.json method with such a
// multibase is skipped.
TEST(DidKey, OverlongTextsAnswerAtOnceWithTheirTexts) {
  const std::string many(1u << 20, 'A');
  struct Case {
    std::string did;
    std::string error;
  };
  // 35 bytes need at most 48 base58 digits, so 49 digits without a leading '1' are too long. Each
  // leading '1' stands for a whole zero byte, so 48 of them decode to 48 bytes, not 35. The second
  // row shows that a bad character at the very end still wins over the length error; its position
  // is counted after the 'z'.
  const std::vector<Case> cases = {
      {"did:key:z" + many, "did:key не secp256k1-pub"},
      {"did:key:z" + many + "0", "did:key: недопустимый символ base58 (provided string contained invalid character '0' at byte 1048576)"},
      {"did:key:z" + std::string(49, '2'), "did:key не secp256k1-pub"},
      {"did:key:z" + std::string(48, '1'), "did:key не secp256k1-pub"},
  };
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) EXPECT_EQ(did_key_to_xonly(c.did).error(), c.error) << c.did.size();
  EXPECT_EQ(did_key_from_pubkey("02" + std::string(1u << 20, 'a')).error(), "сжатый публичный ключ должен быть 33 байта");
  // The text is both odd in length (2 + 1048576 + 1 digits) and holds an 'x': the odd count is
  // reported first. The next check has an even count, so there the character is reported, ahead of
  // the wrong key length.
  EXPECT_EQ(did_key_from_pubkey("02" + std::string(1u << 20, 'a') + "x").error(), "compressed pubkey: нечётное число шестнадцатеричных цифр (Odd number of digits)");
  EXPECT_EQ(did_key_from_pubkey(std::string(1u << 20, 'a') + "xy").error(),
            "compressed pubkey: недопустимый символ в шестнадцатеричной записи (Invalid character 'x' at position 1048576)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // a hang guard

  KeyPair k = odd_key();
  Json doc = {{"verificationMethod",
               {{{"publicKeyMultibase", "z" + many}},
                {{"publicKeyJwk", {{"crv", "secp256k1"}, {"x", base64url_encode(*hex_decode(pubkey_hex(k)))}}}}}}};
  DidWebTarget target{"example.org", false, "https://example.org/.well-known/did.json"};
  auto r = did_web_from_body("did:web:example.org", target, dump_compact(doc));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->keys, std::vector<std::string>{pubkey_hex(k)});
}

TEST(DidWeb, Targets) {
  EnvGuard env(nullptr);
  struct Row {
    const char* did;
    const char* url;  // or the error
  };
  // A plain colon separates path segments and %3A is a colon inside one, in either case of the hex
  // digit; an empty segment is dropped. The localhost rule matches lower case only, so LOCALHOST
  // gets an https URL. In a URL, text before '@' is user information, so that row would really
  // point at evil.org and is refused as a domain.
  const Row rows[] = {
      {"did:web:example.org%3A8443", "https://example.org:8443/.well-known/did.json"},
      {"did:web:example.org:users::alice%3a1", "https://example.org/users/alice:1/did.json"},
      {"did:web:LOCALHOST%3A80", "https://LOCALHOST:80/.well-known/did.json"},
      {"did:web:localhost%3A80", "did:web localhost:80: http разрешён только для localhost и TW_DIDWEB_ALLOW_HTTP=1"},
      {"did:web:127.0.0.1", "did:web 127.0.0.1: http разрешён только для localhost и TW_DIDWEB_ALLOW_HTTP=1"},
      {"did:web:127.0.0.1@evil.org", "did:web 127.0.0.1@evil.org: недопустимый домен"},
      {"did:web:%3A:x", "did:web :: недопустимый домен"},
      {"did:web: ", "did:web без домена"},
      {"did:key:z", "не did:web: did:key:z"},
  };
  for (const auto& r : rows) {
    auto t = did_web_target(r.did);
    EXPECT_EQ(t ? t->url : t.error(), r.url) << r.did;
  }
  // Declared after the first guard and so destroyed before it; both end by unsetting the variable.
  EnvGuard on("1");
  auto local = did_web_target("did:web:localhost%3A9");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->url, "http://localhost:9/.well-known/did.json");
}

TEST(DidWeb, DocumentReader) {
  KeyPair k = odd_key();
  const std::string did = "did:web:example.org";
  DidWebTarget target{"example.org", false, "https://example.org/.well-known/did.json"};
  auto read = [&](const Json& doc) { return did_web_from_body(did, target, dump_compact(doc)); };

  // The document this node publishes reads back to its own key, linked by alsoKnownAs.
  auto own = did_web_document(std::string("example.org"), k);
  ASSERT_TRUE(own);
  // The published key keeps its real parity byte, 03 for this key, unlike the 02 credential form.
  EXPECT_EQ(own->document["verificationMethod"][0]["publicKeyMultibase"], multibase(compressed_pubkey_hex(k)));
  auto r = read(own->document);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->keys, std::vector<std::string>{pubkey_hex(k)});
  EXPECT_EQ(r->nostr, std::vector<std::string>{pubkey_hex(k)});
  EXPECT_FALSE(did_web_document(std::nullopt, k));

  Bytes x = *hex_decode(pubkey_hex(k));
  // The id is compared without regard to case. Unusable methods are skipped rather than failing
  // the document, and the same key found twice stays twice. Aliases that are not nostr: strings
  // are passed over; the others are lowercased but not checked to be keys, so a bare "nostr:"
  // yields an empty entry.
  Json mixed = {{"id", "DID:WEB:EXAMPLE.ORG"},
                {"alsoKnownAs", {"nostr:NPUB1ABC", "https://x", 5, "nostr:"}},
                {"verificationMethod",
                 {{{"publicKeyMultibase", "zBAD"}},
                  {{"publicKeyJwk", {{"crv", "P-256"}, {"x", base64url_encode(x)}}}},
                  {{"publicKeyJwk", {{"crv", "secp256k1"}, {"x", base64url_encode(x) + "="}}}},
                  {{"publicKeyJwk", {{"crv", "secp256k1"}, {"x", base64url_encode(x)}}}},
                  {{"publicKeyHex", " 04" + pubkey_hex(k) + pubkey_hex(k) + " "}},
                  {{"publicKeyHex", "abcd"}},
                  "not an object"}}};
  auto m = read(mixed);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->keys, (std::vector<std::string>{pubkey_hex(k), pubkey_hex(k)}));
  EXPECT_EQ(m->nostr, (std::vector<std::string>{"npub1abc", ""}));

  // This document has no keys either, so the id is checked before the keys are looked for. The
  // next one has no id at all and gets as far as the key error.
  EXPECT_EQ(read({{"id", "did:web:other.org"}}).error(), "did:web: id документа «did:web:other.org» ≠ did:web:example.org");
  EXPECT_EQ(read({{"verificationMethod", {{{"publicKeyJwk", {{"crv", "P-256"}, {"x", "AA"}}}}}}}).error(),
            "did:web example.org: в did.json нет ключей secp256k1");
  EXPECT_EQ(read(Json::array()).error(), "did:web example.org: в did.json нет ключей secp256k1");
  EXPECT_EQ(did_web_from_body(did, target, std::string(300, '[')).error().rfind("did:web https://example.org/", 0), 0u);

  EXPECT_EQ(strip_nostr_prefix("nostr: ABC "), "abc");
  // An empty remainder is still a value; only a missing or differently cased prefix gives none.
  EXPECT_EQ(strip_nostr_prefix("nostr:"), "");
  EXPECT_FALSE(strip_nostr_prefix("nostr"));
  EXPECT_FALSE(strip_nostr_prefix("Nostr:abc"));
}

TEST(StatusList, EncodeAndTheIetfExample) {
  // The IETF Token Status List example: 16 one-bit entries.
  auto ietf = decode_status_bits("eNrbuRgAAhcBXQ", 16);
  ASSERT_TRUE(ietf) << ietf.error();
  // Entries are packed from the lowest bit up: 0xb9 reads as 1,0,0,1,1,1,0,1 for entries 0 to 7.
  EXPECT_EQ(*ietf, (Bytes{0xb9, 0xa3}));
  Bytes bits(16384, 0);
  bits[0] = 0x01;
  // Sets entry 9 (byte 1, bit 1). The two bytes differ, so a swapped byte order would show in the
  // round trip.
  bits[1] = 0x02;
  auto text = encode_status_list(bits);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('='), std::string::npos);
  // 16384 bytes of eight one-bit entries make the 131072 passed here.
  EXPECT_EQ(*decode_status_bits(*text, 131072), bits);
}
