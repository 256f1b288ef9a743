// twctl's commands run in the test process on a desktop node's data directory, with what they
// print; and an event put on a relay as another program would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bin/twctl/command.hpp"
#include "bin/twctl/frame.hpp"
#include "crypto/event.hpp"
#include "relay/publish.hpp"
#include "node_fixture.hpp"

namespace twtest {

struct TwctlRun {
  bool ok = false;
  std::string text;  // the answer or the failure
  std::string out;   // standard output
  std::string err;   // standard error
};

inline TwctlRun twctl_captured(DesktopNode& n, const std::string& name, const tw::cli::OptionMap& options) {
  auto db = n.state->db.lock();
  if (!db) return {false, db.error(), "", ""};
  tw::cli::CommandContext ctx{name, **db, n.state->data_dir, options};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = tw::cli::run_command(ctx);
  TwctlRun t;
  t.err = testing::internal::GetCapturedStderr();
  t.out = testing::internal::GetCapturedStdout();
  t.ok = r.ok();
  t.text = r ? r->dump() : r.error();
  return t;
}

// twctl's handler in this process: its answer and what it wrote to standard error.
inline std::pair<tw::Result<tw::Json>, std::string> twctl_answer(DesktopNode& n, const std::string& name,
                                                                 const tw::cli::OptionMap& options) {
  auto db = n.state->db.lock();
  if (!db) return {tw::Error{db.error()}, ""};
  tw::cli::CommandContext ctx{name, **db, n.state->data_dir, options};
  testing::internal::CaptureStderr();
  auto r = tw::cli::run_command(ctx);
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

// The node's relays are these, in this order, each added as the window adds one.
inline void window_relays(DesktopNode& n, const std::vector<std::string>& urls) {
  sql(n, "DELETE FROM relays");
  for (const auto& u : urls) ASSERT_TRUE(n.call("relay_add", {{"url", u}}).ok) << u;
}

// The event published to one relay, which must take it.
inline void store_on_relay(const std::string& url, const tw::Event& ev) {
  auto sent = tw::publish_to_relays({tw::RelayRow{url, true, true}}, ev);
  ASSERT_TRUE(sent && (*sent)[0].publishOk) << (sent ? (*sent)[0].publishMessage : sent.error());
}

}  // namespace twtest
