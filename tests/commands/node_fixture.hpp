// A desktop command layer on a temporary data directory, with a clock the test moves.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "commands/app_state.hpp"
#include "commands/dispatch.hpp"
#include "db/meta.hpp"
#include "keystore/keystore.hpp"
#include "../support/temp_dir.hpp"

namespace twtest {

struct Outcome {
  bool ok = false;
  std::string payload;  // compact JSON on success, the message on failure
  tw::Json json() const { return tw::Json::parse(payload); }
};

struct DesktopNode {
  TempDir dir{"tw-desk"};
  std::unique_ptr<tw::app::AppState> state;
  std::shared_ptr<std::chrono::steady_clock::time_point> clock =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                              std::chrono::hours(1000));
  std::unique_ptr<tw::app::Dispatcher> dispatcher;

  explicit DesktopNode(tw::app::CommandTable table = tw::app::build_command_table()) {
    auto s = tw::app::open_app_state(dir.path / "data");
    if (!s) throw std::runtime_error(s.error());
    state = std::move(*s);
    auto c = clock;
    state->now = [c] { return *c; };
    dispatcher = std::make_unique<tw::app::Dispatcher>(*state, std::move(table));
  }

  void advance(std::chrono::milliseconds ms) { *clock += ms; }

  // Invokes and waits for the answer; an unknown name answers like the shell does.
  Outcome call(const std::string& name, tw::Json args = tw::Json::object(), bool bytes = false) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    tw::app::Call c{name, std::move(args), bytes};
    if (!dispatcher->invoke(std::move(c), [p](bool ok, std::string payload) {
          p->set_value(Outcome{ok, std::move(payload)});
        }))
      return Outcome{false, tw::app::Dispatcher::not_found_text(name)};
    return f.get();
  }

  // A keystore written with cheap key derivation, so tests stay fast.
  void make_keystore(const std::string& password) {
    tw::KdfParams k;
    k.m = 64;
    k.t = 1;
    k.p = 1;
    tw::KeyPair kp = tw::KeyPair::generate();
    auto c = tw::keystore_create(state->data_dir, kp.secret(), password, "тест", k);
    if (!c) throw std::runtime_error(c.error());
  }
};

// Direct reads and writes of the node's database, for arranging and checking state.
inline void sql(DesktopNode& n, const std::string& text) {
  auto db = n.state->db.lock();
  ASSERT_TRUE((**db).exec(text.c_str()).ok()) << text;
}

inline void put_meta(DesktopNode& n, const char* key, const std::string& value) {
  auto db = n.state->db.lock();
  ASSERT_TRUE(tw::meta_set(**db, key, value));
}

inline std::optional<std::string> get_meta(DesktopNode& n, const char* key) {
  auto db = n.state->db.lock();
  return tw::meta_get(**db, key);
}

// A command's answer, or an exception naming the command and its failure.
inline tw::Json prepared_call(DesktopNode& n, const std::string& command, const tw::Json& args) {
  auto r = n.call(command, args);
  if (!r.ok) throw std::runtime_error(command + ": " + r.payload);
  return r.json();
}

// The arguments `args` after a worker card is saved and, with `then`, the command that the
// command under test needs first.
inline std::function<tw::Json(DesktopNode&)> with_card(tw::Json args, const char* then = nullptr,
                                                        tw::Json then_args = nullptr) {
  return [=](DesktopNode& n) {
    const tw::Json card = {{"headline", "Иван"}, {"about", "Go и SQL"}, {"roles", "dev"}, {"skills", "go"},
                           {"location", "Kazan"}, {"remote", true}, {"salary", ""}, {"experienceYears", 3}};
    prepared_call(n, "profile_save", {{"input", card}});
    if (then) prepared_call(n, then, then_args);
    return args;
  };
}

}  // namespace twtest
