/*
 * Checks how gift wraps are built and opened. A rumor is encrypted inside a seal signed by the
 * sender, and the seal is encrypted inside a wrap signed by a throwaway key. The two helpers build
 * one layer each, so a test can spoil a single layer while those around it stay correctly
 * encrypted and signed. gift_unwrap then works from the outside in and must report the error of
 * the spoiled layer.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "crypto/pow.hpp"
#include "nip59/gift_wrap.hpp"
#include "nip59/nip44.hpp"
#include "util/time.hpp"

using namespace tw;

namespace {
// A wrap around any seal text, signed by a fresh key.
Event wrap_text(const std::string& recipient, const std::string& seal_text) {
  KeyPair w = KeyPair::generate();
  // The key is derived from the throwaway secret and the recipient's public key. The recipient
  // reaches the same key from their own secret and the wrap's pubkey.
  Secret32 ck = *nip44_conversation_key(w.secret(), recipient);
  return sign_event(w, 1059, {{"p", recipient}}, *nip44_encrypt(ck, seal_text), 1);
}
// A seal around any rumor text, signed by `sender`.
Event seal_text(const KeyPair& sender, const std::string& recipient, const std::string& rumor, uint64_t kind = 13) {
  // Here the sender's lasting key is used, so the seal's pubkey tells the recipient who wrote the
  // rumor.
  Secret32 ck = *nip44_conversation_key(sender.secret(), recipient);
  return sign_event(sender, kind, {}, *nip44_encrypt(ck, rumor), 1);
}
}  // namespace

TEST(GiftWrap, ChatRoundTripAndLayout) {
  KeyPair alice = KeyPair::generate(), bob = KeyPair::generate();
  std::string bob_pk = pubkey_hex(bob);
  uint64_t before = static_cast<uint64_t>(unix_now());
  auto w = gift_wrap_chat(alice, bob_pk, "{\"text\":\"привет\"}", 0, false, 1900000000);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->kind, 1059u);
  EXPECT_EQ(w->tags, (Tags{{"p", bob_pk}, {"expiration", "1900000000"}}));
  EXPECT_LE(w->created_at, static_cast<uint64_t>(unix_now()));
  // Together with the line above, this lets created_at lie in the past by less than 172800
  // seconds, which is two days, but never in the future.
  EXPECT_GT(w->created_at + 172800, before);
  EXPECT_NE(w->pubkey, pubkey_hex(alice));
  auto r = gift_unwrap(bob, *w);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sender, pubkey_hex(alice));
  EXPECT_EQ(r->kind, 14u);
  EXPECT_EQ(r->content, "{\"text\":\"привет\"}");
  EXPECT_EQ(r->expiration, 1900000000u);
  // Not for us: the wrap's layer fails to authenticate.
  EXPECT_EQ(gift_unwrap(KeyPair::generate(), *w).error(), "NIP-44: MAC не совпал (повреждение или чужой ключ)");
  auto w2 = gift_wrap_chat(alice, bob_pk, "{\"text\":\"привет\"}", 0, false, 1900000000);
  // The same message wrapped twice shares neither key nor ciphertext, so the two wraps cannot be
  // linked by them.
  EXPECT_NE(w2->pubkey, w->pubkey);
  EXPECT_NE(w2->content, w->content);
}

TEST(GiftWrap, SenderTagAndProofOfWork) {
  KeyPair alice = KeyPair::generate(), bob = KeyPair::generate();
  std::string bob_pk = pubkey_hex(bob);
  // The 8 asks for eight leading zero bits in the id, and true adds the sender tag.
  auto w = gift_wrap_request(alice, bob_pk, "req", 8, true);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->tags.size(), 3u);
  EXPECT_EQ(w->tags[0], (std::vector<std::string>{"p", bob_pk}));
  const auto& st = w->tags[1];
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0], "vezadido-diva");
  EXPECT_EQ(st[1], pubkey_hex(alice));
  EXPECT_EQ(w->tags[2][0], "nonce");
  EXPECT_EQ(w->tags[2][2], "8");
  // The id is a hash that covers the tags, so the sender tag has to be in place before the nonce
  // is searched for; adding it later would change the id.
  EXPECT_GE(leading_zero_bits(w->id), 8u);
  // The sender tag verifies against the final wrap's pubkey, p tag and created_at.
  std::string text = private_relay_auth_text(w->pubkey, w->tags[0][1], w->created_at);
  uint8_t md[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  auto sig = hex_decode(st[2]);
  EXPECT_TRUE(schnorr_verify(sig->data(), md, alice.xonly().data()));
  auto r = gift_unwrap(bob, *w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, 30079u);
  EXPECT_FALSE(r->expiration);

  auto g = gift_wrap_grant(alice, bob_pk, "grant", 0, false);
  EXPECT_EQ(g->tags, (Tags{{"p", bob_pk}}));
  EXPECT_EQ(gift_unwrap(bob, *g)->kind, 30080u);
}

TEST(GiftWrap, WrapErrors) {
  KeyPair alice = KeyPair::generate();
  // Three digits are an odd number, and that is reported before the characters themselves are
  // judged.
  EXPECT_EQ(gift_wrap_grant(alice, "xyz", "c", 0, false).error(), "pubkey xyz: нечётное число шестнадцатеричных цифр (Odd number of digits)");
  // A rumor text beyond 65535 bytes cannot be encrypted.
  EXPECT_EQ(gift_wrap_grant(alice, pubkey_hex(KeyPair::generate()), std::string(70000, 'a'), 0, false).error(),
            "NIP-44: длина открытого текста должна быть от 1 до 65535 байт");
}

TEST(GiftWrap, UnwrapRefusals) {
  KeyPair alice = KeyPair::generate(), bob = KeyPair::generate();
  std::string bob_pk = pubkey_hex(bob);
  std::string apk = pubkey_hex(alice);
  auto rumor = [&](const std::string& body) { return event_to_json(seal_text(alice, bob_pk, body)); };
  // The rows go from the outer layer inwards. A kind given as a string, a negative kind and a
  // rumor that is not an object all read as a missing kind. In the last row alice signs the seal
  // while the rumor names bob, which would otherwise let a sender write in another's name.
  struct Case {
    Event wrap;
    std::string error;
  } cases[] = {
      {sign_event(alice, 1, {}, "x", 1), "это не gift wrap (kind 1059)"},
      {wrap_text(bob_pk, "not json"), "seal: syntax error at line 1 column 2"},
      {wrap_text(bob_pk, event_to_json(seal_text(alice, bob_pk, "{}", 14))), "внутри gift wrap не seal (kind 13)"},
      {wrap_text(bob_pk, rumor("{\"kind\":\"14\",\"content\":\"x\"}")), "rumor: нет kind"},
      {wrap_text(bob_pk, rumor("{\"kind\":-1,\"content\":\"x\"}")), "rumor: нет kind"},
      {wrap_text(bob_pk, rumor("[14]")), "rumor: нет kind"},
      {wrap_text(bob_pk, rumor("{\"kind\":14}")), "rumor: нет content"},
      {wrap_text(bob_pk, rumor("{\"kind\":14,\"content\":\"x\",\"pubkey\":\"" + pubkey_hex(bob) + "\"}")),
       "rumor: pubkey не совпадает с подписью seal"},
  };
  for (auto& c : cases) {
    auto r = gift_unwrap(bob, c.wrap);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  Event tampered = *gift_wrap_grant(alice, bob_pk, "g", 0, false);
  // Choosing between two letters guarantees a real change. The id covers the content, so the
  // mismatch is found before anything is decrypted.
  tampered.content[10] = tampered.content[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(gift_unwrap(bob, tampered).error().rfind("id не совпадает", 0), 0u);

  // A tampered seal signature.
  Event seal = seal_text(alice, bob_pk, "{\"kind\":14,\"content\":\"x\"}");
  // The id does not cover the signature, so it still matches and only the signature check can
  // catch this. The outer wrap is valid.
  seal.sig[5] = seal.sig[5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(gift_unwrap(bob, wrap_text(bob_pk, event_to_json(seal))).error(),
            "подпись неверна: signature failed verification");

  // Expiration: malformed entries skipped, the first good one wins; no pubkey passes.
  auto ok = gift_unwrap(bob, wrap_text(bob_pk, rumor("{\"kind\":14,\"content\":\"x\",\"tags\":[[\"expiration\",\"abc\"],"
                                                      "[\"expiration\"],[\"expiration\",\"+77\"],[\"expiration\",\"5\"]]}")));
  ASSERT_TRUE(ok) << ok.error();
  // "abc" is not a number and the next entry has no value, so both are skipped. "+77" parses as 77
  // and wins, and the later "5" is ignored.
  EXPECT_EQ(ok->expiration, 77u);
  EXPECT_EQ(ok->sender, apk);
}
