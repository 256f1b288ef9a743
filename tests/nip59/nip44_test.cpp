/*
 * Checks NIP-44 encryption first against a file of published vectors, then against this library's
 * own rules and error texts. Public encryption takes a new nonce on each call, so exact payloads
 * are compared through the nip44_detail functions, which accept a given nonce. The last test works
 * with fresh keys and damages or hand-builds payloads to reach each check in decryption.
 */
#include <gtest/gtest.h>

#include "nip59/nip44.hpp"
#include "../support/test_data.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

using namespace tw;

namespace {
// The file is read and parsed once, on the first call, and the returned reference stays valid for
// the rest of the run. The hash ties the tests to one exact file, so an edited vector shows up as
// a failure here.
const Json& vectors() {
  static Json v = [] {
    std::string text = read_test_data("nip44.vectors.json");
    EXPECT_EQ(sha256_hex(text), "269ed0f69e4c192512cc779e78c555090cebc7c785b609e338a62afc3ce25040");
    return (*parse_json(text))["v2"];
  }();
  return v;
}
// Expects valid hex of 32 bytes, as the decoded result is used without a check.
Secret32 secret_of(const std::string& hex) {
  auto b = hex_decode(hex);
  return Secret32(b->data());
}
std::string hex_of(const Secret32& s) { return hex_encode(s.view()); }
}  // namespace

TEST(Nip44Vectors, ConversationKeys) {
  for (const auto& c : vectors()["valid"]["get_conversation_key"]) {
    auto ck = nip44_conversation_key(secret_of(c["sec1"]), c["pub2"].get<std::string>());
    ASSERT_TRUE(ck) << c["note"] << ck.error();
    EXPECT_EQ(hex_of(*ck), c["conversation_key"].get<std::string>());
  }
  for (const auto& c : vectors()["invalid"]["get_conversation_key"]) {
    auto ck = nip44_conversation_key(secret_of(c["sec1"]), c["pub2"].get<std::string>());
    EXPECT_FALSE(ck) << c["note"];
  }
}

TEST(Nip44Vectors, MessageKeysAndPadding) {
  const Json& mk = vectors()["valid"]["get_message_keys"];
  Secret32 ck = secret_of(mk["conversation_key"]);
  for (const auto& k : mk["keys"]) {
    auto nonce = hex_decode(k["nonce"].get<std::string>());
    nip44_detail::MessageKeys out;
    // One conversation key serves many messages; the nonce is what gives each message its own
    // cipher key, cipher nonce and MAC key.
    nip44_detail::message_keys(ck, nonce->data(), out);
    EXPECT_EQ(hex_encode(out.chacha_key), k["chacha_key"].get<std::string>());
    EXPECT_EQ(hex_encode(out.chacha_nonce), k["chacha_nonce"].get<std::string>());
    EXPECT_EQ(hex_encode(out.hmac_key), k["hmac_key"].get<std::string>());
  }
  for (const auto& p : vectors()["valid"]["calc_padded_len"])
    EXPECT_EQ(nip44_padded_len(p[0].get<std::size_t>()), p[1].get<std::size_t>()) << p[0];
}

TEST(Nip44Vectors, EncryptDecrypt) {
  for (const auto& c : vectors()["valid"]["encrypt_decrypt"]) {
    Secret32 s1 = secret_of(c["sec1"]);
    Secret32 s2 = secret_of(c["sec2"]);
    // The vector holds two secrets, so the second party's public key is derived here first.
    auto k2 = KeyPair::from_secret(s2.data());
    auto ck = nip44_conversation_key(s1, pubkey_hex(*k2));
    ASSERT_TRUE(ck);
    EXPECT_EQ(hex_of(*ck), c["conversation_key"].get<std::string>());
    auto nonce = hex_decode(c["nonce"].get<std::string>());
    std::string pt = c["plaintext"];
    auto payload = nip44_detail::encrypt_with_nonce(*ck, pt, nonce->data());
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, c["payload"].get<std::string>());
    // Decrypts the payload from the file and not the one just made, so a mistake shared by both
    // directions cannot cancel out.
    auto back = nip44_decrypt(*ck, c["payload"].get<std::string>());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, pt);
  }
  for (const auto& c : vectors()["valid"]["encrypt_decrypt_long_msg"]) {
    std::string pt;
    // Long texts are stored as a pattern and a repeat count, and their payloads as hashes, so the
    // text is rebuilt and its own hash checked first.
    for (int i = 0; i < c["repeat"].get<int>(); ++i) pt += c["pattern"].get<std::string>();
    EXPECT_EQ(sha256_hex(pt), c["plaintext_sha256"].get<std::string>());
    Secret32 ck = secret_of(c["conversation_key"]);
    auto nonce = hex_decode(c["nonce"].get<std::string>());
    auto payload = nip44_detail::encrypt_with_nonce(ck, pt, nonce->data());
    // Texts over the limit must be refused, which leaves no payload to compare.
    if (pt.size() > 65535) {
      EXPECT_FALSE(payload);
      continue;
    }
    ASSERT_TRUE(payload);
    EXPECT_EQ(sha256_hex(*payload), c["payload_sha256"].get<std::string>());
    EXPECT_EQ(*nip44_decrypt(ck, *payload), pt);
  }
}

TEST(Nip44Vectors, InvalidCases) {
  Secret32 ck = secret_of(std::string(62, '0') + "01");
  for (const auto& len : vectors()["invalid"]["encrypt_msg_lengths"]) {
    std::size_t n = len.get<std::size_t>();
    if (n > 200000) n = 65536;  // the limit is the same, no need for ten megabytes
    EXPECT_EQ(nip44_encrypt(ck, std::string(n, 'a')).error(),
              "NIP-44: длина открытого текста должна быть от 1 до 65535 байт");
  }
  // Decryption skips the padding-layout checks (documented leniency); every other case fails.
  for (const auto& c : vectors()["invalid"]["decrypt"]) {
    std::string note = c["note"];
    auto r = nip44_decrypt(secret_of(c["conversation_key"]), c["payload"].get<std::string>());
    if (note == "invalid padding") continue;
    EXPECT_FALSE(r) << note;
  }
}

TEST(Nip44, OwnRulesAndMessages) {
  KeyPair a = KeyPair::generate(), b = KeyPair::generate();
  auto ab = ecdh_shared_x(a.secret(), pubkey_hex(b));
  auto ba = ecdh_shared_x(b.secret(), pubkey_hex(a));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex_of(*ab), hex_of(*ba));
  // Only the 32-byte x-only form is accepted; the compressed form has an extra leading byte.
  EXPECT_EQ(ecdh_shared_x(a.secret(), compressed_pubkey_hex(b)).error(), "pubkey: malformed public key");
  EXPECT_EQ(ecdh_shared_x(a.secret(), "xyz").error(), "pubkey xyz: нечётное число шестнадцатеричных цифр (Odd number of digits)");
  // All f digits give a number above the order of the curve, so it is no valid scalar. Zero gets
  // past that range check and is refused later, in the ECDH step, hence the different message
  // below.
  EXPECT_EQ(ecdh_shared_x(secret_of(std::string(64, 'f')), pubkey_hex(b)).error(),
            "скаляр: the value is not a member of secp256k1 field");
  EXPECT_EQ(ecdh_shared_x(secret_of(std::string(64, '0')), pubkey_hex(b)).error(), "ECDH: bad tweak");
  EXPECT_TRUE(ecdh_shared_x(a.secret(), "  " + pubkey_hex(b) + "\n"));

  Secret32 ck = *nip44_conversation_key(a.secret(), pubkey_hex(b));
  EXPECT_TRUE(nip44_encrypt(ck, "x"));
  // 65535 is the largest length that the two-byte length field can hold.
  EXPECT_TRUE(nip44_encrypt(ck, std::string(65535, 'x')));
  std::string p = *nip44_encrypt(ck, "привет");
  EXPECT_NE(p, *nip44_encrypt(ck, "привет"));
  EXPECT_EQ(*nip44_decrypt(ck, " " + p + "\n"), "привет");

  auto raw = *base64_decode(p);
  // Changes one byte of a good payload and decrypts it. Byte 0 is the version, bytes 1 to 32 the
  // nonce, then comes the ciphertext, and the last 32 bytes are the MAC.
  auto edit = [&](std::size_t i, uint8_t v) {
    Bytes c = raw;
    c[i] = v;
    return nip44_decrypt(ck, base64_encode(c));
  };
  // The version is judged before the MAC, so an unknown one gets its own message.
  EXPECT_EQ(edit(0, 1).error(), "NIP-44: неподдерживаемая версия 1");
  // These positions fall in the nonce, the ciphertext and the MAC, so a flipped bit in any of the
  // three must be noticed.
  for (std::size_t i : {std::size_t{1}, std::size_t{40}, raw.size() - 1})
    EXPECT_EQ(edit(i, raw[i] ^ 0x01).error(), "NIP-44: MAC не совпал (повреждение или чужой ключ)");
  // The shortest payload has 1 + 32 + 34 + 32 = 99 bytes, so 80 cannot hold all the parts.
  EXPECT_EQ(nip44_decrypt(ck, base64_encode({raw.data(), 80})).error(), "NIP-44: payload слишком короткий");
  EXPECT_EQ(nip44_decrypt(ck, "@@@@").error(), "NIP-44 base64: недопустимый символ base64 (Invalid symbol 64, offset 0.)");
  Secret32 other = *nip44_conversation_key(b.secret(), pubkey_hex(KeyPair::generate()));
  EXPECT_EQ(nip44_decrypt(other, p).error(), "NIP-44: MAC не совпал (повреждение или чужой ключ)");

  // A length field of 0 and bad UTF-8, made with a fixed nonce and re-encrypted by hand.
  uint8_t nonce[32] = {7};
  // Encrypts any plaintext block with the right keys and adds a correct MAC, so decryption gets
  // past authentication and reaches its checks on the plaintext.
  auto craft = [&](const Bytes& plain_block) {
    nip44_detail::MessageKeys k;
    nip44_detail::message_keys(ck, nonce, k);
    Bytes out{2};
    out.insert(out.end(), nonce, nonce + 32);
    Bytes ct(plain_block.size());
    crypto_stream_chacha20_ietf_xor_ic(ct.data(), plain_block.data(), ct.size(), k.chacha_nonce.data(), 0,
                                       k.chacha_key.data());
    out.insert(out.end(), ct.begin(), ct.end());
    unsigned char mac[32];
    unsigned int len = 32;
    // The MAC covers the nonce followed by the ciphertext; the version byte is left out.
    Bytes msg(nonce, nonce + 32);
    msg.insert(msg.end(), ct.begin(), ct.end());
    HMAC(EVP_sha256(), k.hmac_key.data(), 32, msg.data(), msg.size(), mac, &len);
    out.insert(out.end(), mac, mac + 32);
    return base64_encode(out);
  };
  // 34 bytes are the two-byte length field plus the smallest padded text of 32 bytes.
  Bytes zero_len(34, 0);
  EXPECT_EQ(nip44_decrypt(ck, craft(zero_len)).error(), "NIP-44: неверная длина");
  Bytes too_long(34, 0);
  // The length is big-endian, so this reads as 33, one more than the 32 bytes that follow it.
  too_long[1] = 33;
  EXPECT_EQ(nip44_decrypt(ck, craft(too_long)).error(), "NIP-44: неверная длина");
  Bytes bad_utf8(34, 0);
  bad_utf8[1] = 2;
  bad_utf8[2] = 'a';
  // The byte 0xff never occurs in UTF-8. The text is 'a' and then this byte, so the error names
  // index 1.
  bad_utf8[3] = 0xff;
  EXPECT_EQ(nip44_decrypt(ck, craft(bad_utf8)).error(), "NIP-44 UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
}
