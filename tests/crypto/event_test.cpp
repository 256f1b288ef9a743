/*
 * Pins event signing and reading from the bottom up: Schnorr signatures against the BIP-340
 * vectors, the text an event id is computed from, signing and verifying whole events, the JSON
 * reader, and the text forms of keys. The event tests sign with one fixed key and fixed times, so
 * their results do not depend on the clock. Failure cases change a valid event or key, or feed
 * malformed JSON, and compare the error text, which also fixes the order in which checks run.
 */
#include <gtest/gtest.h>

#include "crypto/event.hpp"
#include "../support/test_data.hpp"

using namespace tw;

namespace {
// The hex must be a valid 32-byte secret: both results are dereferenced unchecked, and from_secret
// gets a bare pointer without a length.
KeyPair key_of(const char* hex) {
  auto b = hex_decode(hex);
  return *KeyPair::from_secret(b->data());
}
// Kept in lower case because the key test compares it with hex_encode output.
const char* kSk = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
}  // namespace

TEST(Bip340, OfficialVectors) {
  std::string text = read_test_data("bip340.vectors.json");
  // A changed or cut data file stops the test here, before a missing vector could pass unnoticed.
  ASSERT_EQ(sha256_hex(text), "d7c117b89ebc43ae3118c30efc3a50dbafb1da1613fb48c1b68c8c11f256ee4d");
  auto vs = parse_json(text);
  ASSERT_TRUE(vs);
  // Counts the signatures compared byte for byte, so the test cannot pass without having made such
  // a comparison.
  int signed_cases = 0;
  for (const auto& v : *vs) {
    auto pk = hex_decode(v["pk"].get<std::string>());
    auto msg = hex_decode(v["m"].get<std::string>());
    auto sig = hex_decode(v["sig"].get<std::string>());
    bool expect = v["result"].get<bool>();
    std::string label = v["comment"].get<std::string>();
    if (msg->size() != 32) continue;  // only 32-byte messages are signed here
    // The lengths are tested first because schnorr_verify takes bare pointers; a key or signature
    // of the wrong size counts as a failed verification.
    bool ok = pk->size() == 32 && sig->size() == 64 && schnorr_verify(sig->data(), msg->data(), pk->data());
    EXPECT_EQ(ok, expect) << label << " " << v["pk"];
    // A vector without a secret key is for verification only, and the empty default skips the
    // signing part.
    std::string d = v.value("d", "");
    std::string aux = v.value("aux", "");
    if (!d.empty()) {
      KeyPair k = key_of(d.c_str());
      // A vector with other auxiliary data has a different but equally valid signature, so there
      // our own signature is only verified, not compared.
      auto s = schnorr_sign(k, msg->data());
      EXPECT_EQ(hex_encode(k.xonly()), hex_encode(*pk));
      EXPECT_TRUE(schnorr_verify(s.data(), msg->data(), k.xonly().data()));
      // Our signing uses no auxiliary data, which BIP-340 treats as 32 zero bytes.
      if (aux == std::string(64, '0')) {
        EXPECT_EQ(hex_encode(s), hex_encode(*sig));
        ++signed_cases;
      }
    }
  }
  EXPECT_GE(signed_cases, 1);
}

TEST(Event, IdSerializationEscaping) {
  std::string content = "Привет \"q\" \\ \t \x1f / \b\f\r\n";
  std::string ser = event_id_serialization("ab", 1, 2, {}, content);
  EXPECT_EQ(ser, "[0,\"ab\",1,2,[],\"Привет \\\"q\\\" \\\\ \\t \\u001f / \\b\\f\\r\\n\"]");
  // The generic JSON writer escapes the same way.
  EXPECT_EQ(dump_compact(Json(content)), ser.substr(ser.find(",[],") + 4, ser.size() - ser.find(",[],") - 5));
}

TEST(Event, SignIsDeterministicAndVerifies) {
  KeyPair k = key_of(kSk);
  Event a = sign_event(k, 1, {{"t", "x"}}, "hello", 1700000000);
  Event b = sign_event(k, 1, {{"t", "x"}}, "hello", 1700000000);
  EXPECT_EQ(a.sig, b.sig);
  EXPECT_EQ(a.id, event_id(a.pubkey, a.created_at, a.kind, a.tags, a.content));
  EXPECT_TRUE(verify_event(a));
  // The two writers order the fields differently: event_to_json starts with the id, the generic
  // value with the content.
  EXPECT_EQ(event_to_json(a).substr(0, 6), "{\"id\":");
  EXPECT_EQ(dump_compact(event_to_value(a)).substr(0, 11), "{\"content\":");
  auto back = event_from_json(event_to_json(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
}

// The id is compared before the key and signature are looked at, so the pubkey "zz" is reported as
// an id mismatch. The signature is not part of the id, so edits to it get past that check: 127
// digits are an odd count, 126 make 63 bytes, and one changed digit leaves a well-formed signature
// that does not verify.
TEST(Event, VerifyFailures) {
  KeyPair k = key_of(kSk);
  Event ev = sign_event(k, 1, {}, "x", 5);
  struct Case {
    std::function<void(Event&)> edit;
    std::string expect_prefix;
  } cases[] = {
      {[](Event& e) { for (auto& c : e.id) c = static_cast<char>(toupper(c)); }, "id не совпадает: ожидался "},
      {[](Event& e) { e.content = "y"; }, "id не совпадает"},
      {[](Event& e) { e.pubkey = "zz"; }, "id не совпадает"},
      {[](Event& e) { e.sig = e.sig.substr(1); }, "sig: нечётное число шестнадцатеричных цифр (Odd number of digits)"},
      {[](Event& e) { e.sig = e.sig.substr(2); }, "sig: malformed signature"},
      {[](Event& e) { e.sig[0] = e.sig[0] == 'a' ? 'b' : 'a'; }, "подпись неверна: signature failed verification"},
  };
  for (auto& c : cases) {
    Event e = ev;
    c.edit(e);
    auto r = verify_event(e);
    // Only the start is compared, since the id message goes on with the expected id.
    ASSERT_FALSE(r) << c.expect_prefix;
    EXPECT_EQ(r.error().rfind(c.expect_prefix, 0), 0u) << r.error();
  }
  // A pubkey that is not on the curve, with a matching id.
  Event e = ev;
  e.pubkey = std::string(64, 'f');
  // The id is computed again for the changed key; otherwise the id mismatch would hide the key
  // error.
  e.id = event_id(e.pubkey, e.created_at, e.kind, e.tags, e.content);
  EXPECT_EQ(verify_event(e).error(), "pubkey: malformed public key");
  e.pubkey = std::string(62, 'g') + "00";
  e.id = event_id(e.pubkey, e.created_at, e.kind, e.tags, e.content);
  EXPECT_EQ(verify_event(e).error(), "pubkey: недопустимый символ в шестнадцатеричной записи (Invalid character 'g' at position 0)");
}

TEST(Event, Reader) {
  KeyPair k = key_of(kSk);
  Event ev = sign_event(k, 1, {{"p", "a"}}, "c", 7);
  Json v = event_to_value(ev);
  // An unknown field is skipped whatever its value, and the event still verifies because the id
  // does not cover it.
  v["relay"] = Json::array({1, 2});
  auto r = event_from_json(dump_compact(v));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(verify_event(*r));

  std::string json = event_to_json(ev);
  // An empty error means that the text must fail but its message is not fixed. Numbers must be
  // written as integers, so 1.0 and 1e3 are refused although their values are whole. An event may
  // also be an array, of exactly seven elements.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"a","pubkey":"b","created_at":1,"kind":1,"tags":[],"content":""})", "missing field `sig`"},
      {R"({"pubkey":"b","created_at":1,"kind":1,"tags":[],"content":"","sig":""})", "missing field `id`"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
      {R"({"id":"a","pubkey":"b","created_at":1.0,"kind":1,"tags":[],"content":"","sig":""})",
       "invalid type: floating point `1`, expected u64"},
      {R"({"id":"a","pubkey":"b","created_at":-1,"kind":1,"tags":[],"content":"","sig":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","pubkey":"b","created_at":1e3,"kind":1,"tags":[],"content":"","sig":""})",
       "invalid type: floating point `1000`, expected u64"},
      {R"({"id":"a","pubkey":"b","created_at":"1","kind":1,"tags":[],"content":"","sig":""})",
       "invalid type: string \"1\", expected u64"},
      {R"({"id":"a","pubkey":"b","created_at":1,"kind":1,"tags":[[1]],"content":"","sig":""})",
       "invalid type: integer `1`, expected a string"},
      {R"(["a","b",1,1,[],""])", "invalid length 6, expected struct Event with 7 elements"},
      {R"(["a","b",1,1,[],"","s","x"])", "invalid length 8, expected fewer elements in array"},
      {"\"x\"", "invalid type: string \"x\", expected struct Event"},
      {json + " x", ""},
  };
  for (const auto& c : cases) {
    auto e = event_from_json(c.text);
    ASSERT_FALSE(e) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(e.error(), c.error) << c.text;
    }
  }
  // The largest 64-bit value is kept exactly and one more is refused. The reader checks shape
  // only: "a" and "b" pass as id and key, so verify_event remains a separate step.
  auto big = event_from_json(
      R"({"id":"a","pubkey":"b","created_at":18446744073709551615,"kind":1,"tags":[],"content":"","sig":""})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->created_at, 18446744073709551615ull);
  EXPECT_FALSE(event_from_json(
      R"({"id":"a","pubkey":"b","created_at":18446744073709551616,"kind":1,"tags":[],"content":"","sig":""})"));
  // Array elements go by position: the third is created_at and the fourth is kind, hence 2.
  auto arr = event_from_json(R"(["a","b",1,2,[["x"]],"c","s"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->kind, 2u);
}

TEST(Keys, NpubNsecAndSecretParsing) {
  KeyPair k = key_of(kSk);
  auto npub = npub_encode(pubkey_hex(k));
  ASSERT_TRUE(npub);
  EXPECT_EQ(npub->substr(0, 5), "npub1");
  EXPECT_EQ(npub_encode(std::string(63, 'a')).error(), "pubkey: нечётное число шестнадцатеричных цифр (Odd number of digits)");
  // A compressed key carries a parity byte before the 32 bytes of x, so it is refused by length.
  EXPECT_EQ(npub_encode(compressed_pubkey_hex(k)).error(), "x-only pubkey должен быть 32 байта");
  std::string nsec = nsec_encode(k.secret());
  // Spaces and line ends around the key are dropped before it is read.
  auto s = parse_secret_key("  " + nsec + "\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(hex_encode(s->view()), kSk);
  std::string upper = kSk;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_TRUE(parse_secret_key(upper));
  // An npub is read as hex, not bech32. It has 4 + 1 + 52 + 6 = 63 characters, and the count is
  // checked before the digits, so the odd length is reported.
  EXPECT_EQ(parse_secret_key(*npub).error(), "секретный ключ: нечётное число шестнадцатеричных цифр (Odd number of digits)");
  EXPECT_EQ(parse_secret_key(std::string(62, 'a')).error(), "секретный ключ должен быть 32 байта");
  // Zero has the right length but is no valid secp256k1 secret, which starts at 1.
  EXPECT_EQ(parse_secret_key(std::string(64, '0')).error(),
            "секретный ключ: malformed or out-of-range secret key");
  std::string badsum = nsec;
  badsum.back() = badsum.back() == 'q' ? 'p' : 'q';
  EXPECT_EQ(parse_secret_key(badsum).error(), "nsec: неверная контрольная сумма bech32 (invalid checksum)");
  // The last "1" makes the human-readable part longer.
  std::string longer_hrp = bech32_encode("nsec1x", k.secret().view());
  // This text begins with "nsec1" and its checksum is right, so only comparing the whole prefix
  // refuses it.
  EXPECT_EQ(parse_secret_key(longer_hrp).error(), "ожидался nsec, получен nsec1x");
}
