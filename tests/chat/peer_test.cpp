/*
 * Checks that parse_peer_pubkey turns a peer's npub or hex, in any letter case and with spaces
 * around an npub, into lowercase hex, and that unusable inputs get distinct messages.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "crypto/event.hpp"
#include "peer/peer.hpp"
#include "util/encoding.hpp"

using namespace tw;

TEST(PeerKey, NpubOrHex) {
  KeyPair k = KeyPair::generate();
  std::string hex = pubkey_hex(k);
  std::string npub = *npub_encode(hex);
  EXPECT_EQ(parse_peer_pubkey(" " + npub + " ").value_or(""), hex);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_peer_pubkey(upper).value_or(""), hex);
  EXPECT_EQ(parse_peer_pubkey("  ").error(), "укажите собеседника (npub1… или hex)");
  EXPECT_EQ(parse_peer_pubkey(hex.substr(1)).error(), "собеседник должен быть npub1… или hex (64 символа)");
  // A changed checksum character (never the one already there).
  std::string bad = npub;
  bad.back() = bad.back() == 'q' ? 'p' : 'q';
  EXPECT_TRUE(parse_peer_pubkey(bad).error().starts_with("npub: "));
  // Twenty key bytes still encode with a valid checksum, so the 32-byte length check has to
  // answer, not the decoder's "npub: " error.
  std::string short_npub = bech32_encode("npub", ByteView(k.xonly().data(), 20));
  EXPECT_EQ(parse_peer_pubkey(short_npub).error(), "npub должен содержать 32-байтный ключ");
}
