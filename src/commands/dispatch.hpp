// The command frame: the table of named commands, argument binding and the answer of
// each bridge call (a compact JSON value, or one failure text).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/binder.hpp"
#include "commands/executor.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tw::app {

// What a command answers: compact JSON text of its value.
using Answer = Result<std::string>;
Answer answer(const Json& v);
Answer answer(const OJson& v);
Answer answer_null();

// A list of records as a JSON array, each written by its to_json.
template <class T>
OJson json_list(const std::vector<T>& rows) {
  OJson a = OJson::array();
  for (const auto& r : rows) a.push_back(to_json(r));
  return a;
}

enum class Mode { Sync, Async };

struct CommandContext {
  AppState& state;
  const Args& args;
};

using CommandFn = std::function<Answer(CommandContext&)>;

struct CommandSpec {
  Mode mode = Mode::Sync;
  CommandFn fn;
};

using CommandTable = std::unordered_map<std::string, CommandSpec>;

// A command that answers a stored list, read under the database lock.
template <auto ReadList>
Answer list_command(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto rows, ReadList(*db));
  return answer(json_list(rows));
}

// Every command built into this program.
CommandTable build_command_table();

// The answer channel of one call: ok with JSON text, or failed with the message text.
using Reply = std::function<void(bool ok, std::string payload)>;

struct Call {
  std::string command;
  Json args;           // the argument object
  bool bytes = false;  // the call carried raw bytes instead of an object
};

class Dispatcher {
 public:
  // `pool_threads` bounds the asynchronous commands that run at once.
  Dispatcher(AppState& state, CommandTable table, std::size_t pool_threads = 4);
  ~Dispatcher();  // waits for the queued calls

  // True when the name is registered: the call is then answered later through `reply`.
  // False for an unknown name: the caller answers with `not_found_text`.
  bool invoke(Call call, Reply reply);

  static std::string not_found_text(std::string_view command);

  // Runs one call on the current thread (binding, the command, the answer).
  static void run_call(AppState& state, const std::string& name, const CommandFn& fn, const Call& call,
                       const Reply& reply);

 private:
  AppState& state_;
  CommandTable table_;
  WorkQueue serial_;
  WorkQueue pool_;
};

// Registration by area.
void register_session_commands(CommandTable& t);
void register_identity_commands(CommandTable& t);
void register_settings_commands(CommandTable& t);
void register_readiness_commands(CommandTable& t);
void register_node_commands(CommandTable& t);
void register_watch_commands(CommandTable& t);
void register_chat_commands(CommandTable& t);
void register_access_commands(CommandTable& t);
void register_relay_commands(CommandTable& t);
void register_card_commands(CommandTable& t);
void register_directory_commands(CommandTable& t);
void register_trust_commands(CommandTable& t);
void register_ai_commands(CommandTable& t);
void register_pack_commands(CommandTable& t);
void register_files_commands(CommandTable& t);
void register_photo_commands(CommandTable& t);

}  // namespace tw::app
