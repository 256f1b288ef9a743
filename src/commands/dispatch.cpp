/*
 * Gathers the commands of all groups into one table and runs each call on a queue picked by its
 * mode: Sync calls go to the serial queue, Async calls to the pool. invoke looks the name up and
 * posts a job, then run_call executes the function there and passes its JSON or error text to the
 * reply. The table is filled before the dispatcher is built and is only read afterwards.
 */
#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <exception>

namespace tw::app {

Answer answer(const Json& v) { return dump_compact(v); }
Answer answer(const OJson& v) { return dump_compact(v); }
Answer answer_null() { return std::string("null"); }

CommandTable build_command_table() {
  CommandTable t;
  register_session_commands(t);
  register_identity_commands(t);
  register_settings_commands(t);
  register_readiness_commands(t);
  register_node_commands(t);
  register_watch_commands(t);
  register_chat_commands(t);
  register_access_commands(t);
  register_relay_commands(t);
  register_card_commands(t);
  register_directory_commands(t);
  register_trust_commands(t);
  register_ai_commands(t);
  register_pack_commands(t);
  register_files_commands(t);
  register_photo_commands(t);
  return t;
}

Dispatcher::Dispatcher(AppState& state, CommandTable table, std::size_t pool_threads)
    : state_(state), table_(std::move(table)), serial_(1), pool_(pool_threads) {}

Dispatcher::~Dispatcher() = default;

std::string Dispatcher::not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

void Dispatcher::run_call(AppState& state, const std::string& name, const CommandFn& fn, const Call& call,
                          const Reply& reply) {
  bool ok = false;
  std::string payload;
  // Exceptions become error text here, so a throwing command still gets its reply and does not
  // break the worker.
  try {
    Args args(name, call.args, call.bytes);
    CommandContext ctx{state, args};
    Answer a = fn(ctx);
    ok = a.ok();
    payload = ok ? std::move(*a) : std::move(a).error();
  } catch (const std::exception& e) {
    payload = fmt::format("команда {} прервана: {}", name, e.what());
  } catch (...) {
    payload = fmt::format("команда {} прервана", name);
  }
  reply(ok, std::move(payload));
}

// False means the name is unknown and reply will not be called, so the caller has to answer by
// itself.
bool Dispatcher::invoke(Call call, Reply reply) {
  auto it = table_.find(call.command);
  if (it == table_.end()) return false;
  // The job keeps pointers into table_, so entries must stay in place until the queued calls have
  // run.
  const std::string* name = &it->first;
  const CommandFn* fn = &it->second.fn;
  WorkQueue& q = it->second.mode == Mode::Sync ? serial_ : pool_;
  q.post([this, name, fn, call = std::move(call), reply = std::move(reply)] {
    run_call(state_, *name, *fn, call, reply);
  });
  return true;
}

}  // namespace tw::app
