// Gift unwrap of arbitrary events, and of real wraps around arbitrary rumor and seal texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "nip59/gift_wrap.hpp"
#include "nip59/nip44.hpp"

namespace {
const tw::KeyPair& key(uint8_t fill) {
  static tw::KeyPair a = [] {
    uint8_t s[32];
    for (auto& b : s) b = 0x11;
    return *tw::KeyPair::from_secret(s);
  }();
  static tw::KeyPair b = [] {
    uint8_t s[32];
    for (auto& x : s) x = 0x22;
    return *tw::KeyPair::from_secret(s);
  }();
  return fill == 1 ? a : b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tw::KeyPair& sender = key(1);
  const tw::KeyPair& me = key(2);
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {  // the text as a wrap event
      auto ev = tw::event_from_json(body);
      if (ev) (void)tw::gift_unwrap(me, *ev);
      break;
    }
    case 1: {  // the text as the rumor inside a valid seal and wrap
      auto ck = tw::nip44_conversation_key(sender.secret(), tw::pubkey_hex(me));
      auto payload = tw::nip44_encrypt(*ck, body);
      if (!payload) break;
      tw::Event seal = tw::sign_event(sender, 13, {}, *payload, 1);
      tw::KeyPair w = tw::KeyPair::generate();
      auto wck = tw::nip44_conversation_key(w.secret(), tw::pubkey_hex(me));
      auto wp = tw::nip44_encrypt(*wck, tw::event_to_json(seal));
      if (!wp) break;
      (void)tw::gift_unwrap(me, tw::sign_event(w, 1059, {}, *wp, 1));
      break;
    }
    default: {  // the text as the seal inside a valid wrap
      tw::KeyPair w = tw::KeyPair::generate();
      auto wck = tw::nip44_conversation_key(w.secret(), tw::pubkey_hex(me));
      auto wp = tw::nip44_encrypt(*wck, body);
      if (!wp) break;
      (void)tw::gift_unwrap(me, tw::sign_event(w, 1059, {}, *wp, 1));
    }
  }
  return 0;
}
