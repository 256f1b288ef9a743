#include <gtest/gtest.h>

#include "crypto/pow.hpp"

using namespace tw;

namespace {
KeyPair test_key() {
  auto b = hex_decode("0000000000000000000000000000000000000000000000000000000000000007");
  return *KeyPair::from_secret(b->data());
}

// The plain search: full serialization per nonce, hex id, as the definition reads.
uint64_t naive_nonce(const std::string& pk, uint64_t ts, uint64_t kind, Tags tags, const std::string& content,
                     uint32_t bits) {
  tags.push_back({});
  for (uint64_t n = 0;; ++n) {
    tags.back() = {"nonce", std::to_string(n), std::to_string(bits)};
    if (leading_zero_bits(event_id(pk, ts, kind, tags, content)) >= bits) return n;
  }
}
}  // namespace

TEST(Pow, LeadingZeroBits) {
  struct Case {
    const char* id;
    unsigned bits;
  } cases[] = {{"000f", 12}, {"0007", 13}, {"", 0}, {"00F", 8}, {"00f", 8}, {"0g", 4},
               {"1", 3},    {"3", 2},     {"4", 1}, {"8", 0},   {"0000", 16}};
  for (const auto& c : cases) EXPECT_EQ(leading_zero_bits(c.id), c.bits) << c.id;
}

TEST(Pow, SameNonceAsPlainSearch) {
  KeyPair k = test_key();
  std::string pk = pubkey_hex(k);
  struct Case {
    Tags tags;
    std::string content;
    uint32_t bits;
  } cases[] = {
      {{}, "", 1},
      {{{"t", "x"}}, "card \"q\" \\ \n Привет 🎉", 8},
      {{{"d", "a"}, {"e"}}, std::string(2000, 'z'), 10},
      {{}, "multi-thread", 13},
      {{{"p", "ab"}}, std::string(300, 'c'), 14},
  };
  for (const auto& c : cases) {
    uint64_t want = naive_nonce(pk, 1700000000, 0, c.tags, c.content, c.bits);
    EXPECT_EQ(pow_find_nonce(pk, 1700000000, 0, c.tags, c.content, c.bits, 1), want) << c.bits;
    EXPECT_EQ(pow_find_nonce(pk, 1700000000, 0, c.tags, c.content, c.bits, 4), want) << c.bits;
  }
}

TEST(Pow, SignedEventCarriesNonceTagLast) {
  KeyPair k = test_key();
  auto r = sign_event_pow(k, 1, {{"t", "x"}}, "hi", 1700000000, 8);
  ASSERT_TRUE(r);
  const Event& ev = r->event;
  ASSERT_EQ(ev.tags.size(), 2u);
  EXPECT_EQ(ev.tags[0], (std::vector<std::string>{"t", "x"}));
  EXPECT_EQ(ev.tags[1][0], "nonce");
  EXPECT_EQ(ev.tags[1][2], "8");
  EXPECT_EQ(r->attempts, std::stoull(ev.tags[1][1]) + 1);
  EXPECT_GE(leading_zero_bits(ev.id), 8u);
  EXPECT_TRUE(verify_event(ev));
  auto again = sign_event_pow(k, 1, {{"t", "x"}}, "hi", 1700000000, 8);
  EXPECT_EQ(again->event, ev);

  auto zero = sign_event_pow(k, 1, {{"t", "x"}}, "hi", 1700000000, 0);
  EXPECT_EQ(zero->event, sign_event(k, 1, {{"t", "x"}}, "hi", 1700000000));
  EXPECT_EQ(zero->attempts, 0u);

  EXPECT_FALSE(sign_event_pow(k, 1, {}, "hi", 1, 257));
}

TEST(Pow, FirstNonceAlreadyMeetsOneBit) {
  KeyPair k = test_key();
  std::string pk = pubkey_hex(k);
  // Find a created_at where nonce 0 already gives an id below 8 in its first digit.
  for (uint64_t ts = 0; ts < 64; ++ts) {
    Tags t{{"nonce", "0", "1"}};
    if (leading_zero_bits(event_id(pk, ts, 1, t, "x")) >= 1) {
      auto r = sign_event_pow(k, 1, {}, "x", ts, 1);
      EXPECT_EQ(r->event.tags, t);
      EXPECT_EQ(r->attempts, 1u);
      return;
    }
  }
  FAIL() << "no created_at with a 1-bit id at nonce 0";
}
