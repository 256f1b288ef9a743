// did.json bodies, did:web texts and did:key texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdjwt/did_key.hpp"
#include "sdjwt/did_web.hpp"

// Runs the input through the DID readers and aborts when an accepted result breaks its expected
// form.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view t(reinterpret_cast<const char*>(data), size);
  static const tw::DidWebTarget target{"example.org", false, "https://example.org/.well-known/did.json"};
  if (auto r = tw::did_web_from_body("did:web:example.org", target, t)) {
    // An accepted document must yield at least one key, each 64 characters long.
    if (r->keys.empty()) std::abort();
    for (const auto& k : r->keys)
      if (k.size() != 64) std::abort();
  }
  // An accepted target must have an http or https address.
  if (auto w = tw::did_web_target(t); w && w->url.rfind("https://", 0) != 0 && w->url.rfind("http://", 0) != 0)
    std::abort();
  if (auto k = tw::did_key_to_xonly(t); k && k->size() != 64) std::abort();
  (void)tw::strip_nostr_prefix(t);
  return 0;
}
