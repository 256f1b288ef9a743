// chat_send, chat_fetch, chat_list, chat_conversations, chat_read, chat_ttl_get, chat_ttl_set.
#include <fmt/format.h>

#include "actions/publish.hpp"
#include "chat/chat.hpp"
#include "commands/dispatch.hpp"
#include "commands/session.hpp"
#include "records/relay_miss.hpp"
#include "util/text.hpp"

namespace tw::app {
namespace {

Answer chat_send(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args, "password"));
  TW_TRY(std::string peer, c.args.text("peer"));
  TW_TRY(std::string text, c.args.text("text"));
  // «Повторить»: the stored message that no relay took, sent again as the same row.
  TW_TRY(std::optional<std::string> retry, c.args.opt_text("retryId"));
  TW_TRY(SecretText pw, session_password(c.state, password.view()));
  // The database is taken for each step of the send, never while the relays answer.
  LockedDb access(c.state.db);
  TW_TRY(ChatSendOutcome sent, send_chat_message(access, c.state.data_dir, pw.view(), peer, text, std::nullopt,
                                                 retry ? std::optional<std::string_view>(*retry) : std::nullopt));
  bool accepted = false;
  std::string refusals;
  for (const auto& r : sent.relays) {
    accepted = accepted || r.publishOk;
    if (!refusals.empty()) refusals += "; ";
    refusals += fmt::format("{}: {}", hide_url_userinfo(r.url), hide_url_secrets(r.publishMessage, r.url));
  }
  if (!accepted) return errf("сообщение не принято релеями: {}", refusals);
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto rows, list_chat_messages(*db, std::string_view(sent.payload.recipient)));
  for (const auto& row : rows)
    if (row.id == sent.payload.id && row.eventId == sent.event.id) {
      // The stored message, and a line for each relay that did not take it beside one that did.
      OJson out = to_json(row);
      out["warnings"] = unpublished_relay_warnings(sent.relays, "сообщение");
      return answer(out);
    }
  return err("сообщение отправлено, но не найдено в журнале");
}

// The database is taken for each step of the fetch (each page stored), never across the
// relays' pages, so other commands and the watcher go on meanwhile.
Answer chat_fetch(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args, "password"));
  TW_TRY(SecretText pw, session_password(c.state, password.view()));
  LockedDb access(c.state.db);
  TW_TRY(ChatFetchOutcome got, fetch_chat_messages(access, c.state.data_dir, pw.view()));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto conversations, list_conversations(*db));
  OJson o = OJson::object();
  o["new"] = got.fresh;
  o["conversations"] = json_list(conversations);
  // Messages refused at receipt are named beside the relays left unread.
  got.warnings.insert(got.warnings.end(), got.refused.begin(), got.refused.end());
  o["warnings"] = got.warnings;
  // Which relays were asked and which of them did not answer: a fetch none answered read nothing.
  o["relays"] = got.relays;
  o["unanswered"] = to_json(got.unanswered);
  return answer(o);
}

Answer chat_list(CommandContext& c) {
  TW_TRY(auto peer, c.args.opt_text("peer"));
  TW_TRY(auto db, c.state.db.lock());
  std::optional<std::string_view> p;
  if (peer) p = *peer;
  TW_TRY(auto rows, list_chat_messages(*db, p));
  return answer(json_list(rows));
}

Answer chat_read(CommandContext& c) {
  TW_TRY(std::string peer, c.args.text("peer"));
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(mark_chat_read(*db, peer));
  return answer_null();
}

Answer chat_ttl_get(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  return answer(Json(read_chat_ttl_days(*db)));
}

Answer chat_ttl_set(CommandContext& c) {
  TW_TRY(int64_t days, c.args.i64("days"));
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(int64_t stored, set_chat_ttl_days(*db, days));
  return answer(Json(stored));
}

}  // namespace

void register_chat_commands(CommandTable& t) {
  t["chat_send"] = {Mode::Async, chat_send};
  t["chat_fetch"] = {Mode::Async, chat_fetch};
  t["chat_list"] = {Mode::Sync, chat_list};
  t["chat_conversations"] = {Mode::Sync, list_command<list_conversations>};
  t["chat_read"] = {Mode::Sync, chat_read};
  t["chat_ttl_get"] = {Mode::Sync, chat_ttl_get};
  t["chat_ttl_set"] = {Mode::Sync, chat_ttl_set};
}

}  // namespace tw::app
