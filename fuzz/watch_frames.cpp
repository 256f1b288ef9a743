// Live watch frame handling: a sequence of relay frames (one per line) on one connection must
// be skipped, handled or end the connection with a text, never crash or hang. Verified events
// go through the item checks (gift unwrap, payload readers, seen-set).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "watch/watch.hpp"

namespace {

struct Sink : tw::WatchFrameSink {
  const tw::KeyPair& keys;
  tw::WatchSeenSet& seen;
  std::string own;
  Sink(const tw::KeyPair& k, tw::WatchSeenSet& s, std::string o) : keys(k), seen(s), own(std::move(o)) {}
  tw::Status send(const tw::Json&) override { return tw::ok_status(); }
  void state(std::string_view, std::string_view) override {}
  void event(const tw::Event& ev) override { (void)tw::watch_item_from_event(ev, keys, own, seen); }
};

const tw::KeyPair& keys() {
  static const tw::KeyPair k = [] {
    uint8_t sk[32];
    for (auto& b : sk) b = 7;
    return *tw::KeyPair::from_secret(sk);
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string own = tw::pubkey_hex(keys());
  auto c = tw::new_watch_connection("ws://127.0.0.1:1", own, false);
  c.priv_id = "tw-priv-1";
  c.pub_id = "tw-pub-1";
  tw::WatchSeenSet seen;
  Sink sink(keys(), seen, own);
  while (!input.empty()) {
    const auto nl = input.find('\n');
    const auto frame = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (!tw::handle_watch_frame(c, keys(), frame, sink)) break;
  }
  return 0;
}
