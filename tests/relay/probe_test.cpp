#include "relay/probe.hpp"

#include <gtest/gtest.h>

#include "../support/loopback_socket.hpp"
#include "../support/resolver_names.hpp"

// The probe reads an address as the connector does: the resolver is asked for the host alone,
// never for user information, a port, a path or a name in other scripts; what the connector
// cannot read is never looked up.
TEST(RelayProbe, ResolverIsAskedForTheHostOnly) {
  tw::test::LoopbackSocket open(true);
  const std::string port = std::to_string(open.port);
  const std::string idn = "xn--e1aamgx.xn--p1ai";  // релей.рф
  tw::test::resolve_to_loopback(idn);
  struct Case {
    std::string url;
    const char* status;
    std::string host;  // the one name the resolver may be asked; empty: none at all
  } cases[] = {
      {"ws://user:Zq9secret@127.0.0.1:" + port + "/", "online", "127.0.0.1"},
      {"ws://127.0.0.1:" + port + "/путь?q=да", "online", "127.0.0.1"},
      {"ws://релей.рф:" + port + "/", "online", idn},
      {"WS://127.0.0.1:" + port, "online", "127.0.0.1"},
      {"ws://relay.absent.test:" + port + "/a:9/", "offline", "relay.absent.test"},
      // Not readable by the connector: never probed, never looked up.
      {"wss://relay.example:x1", "offline", ""},
      {"ws://u:Zq9/secret@127.0.0.1:" + port + "/", "offline", ""},
      {"relay.example", "offline", ""},
      {"wss://:443", "unknown", ""},
      {"wss://", "unknown", ""},
  };
  (void)tw::test::take_names_asked();
  for (const auto& c : cases) {
    auto r = tw::probe_relay(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.latency_ms.has_value(), r.status == "online") << c.url;
    const auto asked = tw::test::take_names_asked();
    if (c.host.empty()) EXPECT_TRUE(asked.empty()) << c.url << " asked " << (asked.empty() ? "" : asked[0]);
    else EXPECT_FALSE(asked.empty()) << c.url;
    for (const auto& name : asked) EXPECT_EQ(name, c.host) << c.url;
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
