#include "relay/probe.hpp"

#include <gtest/gtest.h>

#include "../support/loopback_socket.hpp"

TEST(RelayProbe, AddressFromUrl) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"wss://relay.example:7447/", "relay.example", 7447},
      {"ws://relay.example", "relay.example", 80},
      {"ws://relay.example//", "relay.example", 80},
      {"wss://relay.example:99999", "relay.example", 443},
      {"wss://relay.example:", "relay.example", 443},
      {"wss://relay.example:x1", "relay.example:x1", 443},
      {"wss://relay.example/path:9/", "relay.example/path", 9},
      {"wss://relay.example/a/b", "relay.example/a/b", 443},
      {"wss://:443", "", 443},
      {"wss://", "", 443},
      {"WSS://relay.example:8080", "WSS://relay.example", 8080},
      {"relay.example", "relay.example", 443},
      {"ws://[::1]:81", "[::1]", 81},
      {"ws://h:65535", "h", 65535},
      {"ws://h:0", "h", 0},
  };
  for (const auto& c : cases) {
    auto a = tw::relay_probe_address(c.url);
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
  }
}

TEST(RelayProbe, ListeningPortIsOnlineClosedPortOffline) {
  tw::test::LoopbackSocket open(true);
  auto up = tw::probe_relay("ws://127.0.0.1:" + std::to_string(open.port) + "/");
  EXPECT_EQ(up.status, "online");
  ASSERT_TRUE(up.latency_ms);
  EXPECT_GE(*up.latency_ms, 0);

  tw::test::LoopbackSocket closed(false);  // bound, never listening: the connect is refused
  auto down = tw::probe_relay("wss://127.0.0.1:" + std::to_string(closed.port));
  EXPECT_EQ(down.status, "offline");
  EXPECT_FALSE(down.latency_ms);

  auto none = tw::probe_relay("wss://:443");
  EXPECT_EQ(none.status, "unknown");
  EXPECT_FALSE(none.latency_ms);
}

TEST(RelayProbe, NameFromHostsFileResolves) {
  tw::test::LoopbackSocket open(true);
  auto r = tw::probe_tcp("localhost", open.port);
  // localhost may list ::1 first; one of the first three addresses is 127.0.0.1.
  EXPECT_EQ(r.status, "online");
}
