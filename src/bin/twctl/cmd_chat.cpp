// twctl: direct chat (chat-send, chat-ttl, chat-fetch, chat-list, chat-conversations, chat-read).
#include <string>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "chat/chat.hpp"
#include "records/convert.hpp"
#include "records/publish_summary.hpp"

namespace tw::cli {
namespace {

// Reads options from the CommandContext, calls the chat library and turns the outcome into Json
// for the direct-chat commands. Sending and fetching need the password and report on relays as
// well; the other handlers hand the library nothing but ctx.db and their options. A failed option
// or library call leaves a handler early through TW_TRY or TW_CHECK, so a reply is built only
// after the work succeeded. The Registrar constants at the end bind the command names to the
// handlers.
Result<Json> chat_send(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(std::string peer, required_option(ctx, "peer"));
  TW_TRY(std::string text, required_option(ctx, "text"));
  // Without --ttl-days this stays empty and is passed on so; the reply then reports the stored
  // setting instead.
  auto ttl = option_i64(ctx, "ttl-days");
  TW_TRY(ChatSendOutcome sent, send_chat_message(ctx.db, ctx.data_dir, password, peer, text, ttl));
  Json out = records::Object()
                 .add("eventId", sent.event.id)
                 .add("messageId", sent.payload.id)
                 .add("publish", to_value(private_publish_summary(std::move(sent.relays))))
                 .add("to", sent.payload.recipient)
                 .add("ttlDays", ttl ? *ttl : read_chat_ttl_days(ctx.db))
                 .value();
  // The relay list is read back out of the finished Json because sent.relays was moved into the
  // summary above.
  warn_unpublished(out.at("publish").value("relays", Json()));
  return out;
}

Result<Json> chat_ttl(CommandContext& ctx) {
  if (auto days = option_i64(ctx, "days")) {
    // The reply carries the value set_chat_ttl_days returned, not the one typed.
    TW_TRY(int64_t stored, set_chat_ttl_days(ctx.db, *days));
    return records::Object().add("days", stored).value();
  }
  return records::Object()
      .add("days", read_chat_ttl_days(ctx.db))
      .add("max", kChatTtlMax)
      .add("min", kChatTtlMin)
      .value();
}

Result<Json> chat_fetch(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  DirectDb direct(ctx.db);
  TW_TRY(ChatFetchOutcome got, fetch_chat_messages(direct, ctx.data_dir, password));
  print_warnings(got.refused);
  auto conversations = list_conversations(ctx.db);
  // A failed listing is wrapped rather than returned at once, so told_relay_reads still gets the
  // relay results of the fetch.
  Result<Json> shown = conversations
                           ? Result<Json>(records::Object().add("conversations", *conversations).add("new", got.fresh).value())
                           : Result<Json>(Error{conversations.error()});
  return told_relay_reads("сообщения чата", got.relays, got.unanswered, std::move(shown));
}

Result<Json> chat_list(CommandContext& ctx) {
  auto peer = option_text(ctx, "peer");
  TW_TRY(auto rows, list_chat_messages(ctx.db, peer ? std::optional<std::string_view>(*peer) : std::nullopt));
  return records::value(rows);
}

Result<Json> chat_conversations(CommandContext& ctx) {
  TW_TRY(auto rows, list_conversations(ctx.db));
  return records::value(rows);
}

Result<Json> chat_read(CommandContext& ctx) {
  TW_TRY(std::string peer, required_option(ctx, "peer"));
  TW_CHECK(mark_chat_read(ctx.db, peer));
  return records::Object().add("ok", true).value();
}

const Registrar reg_chat_send("chat-send", chat_send);
const Registrar reg_chat_ttl("chat-ttl", chat_ttl);
const Registrar reg_chat_fetch("chat-fetch", chat_fetch);
const Registrar reg_chat_list("chat-list", chat_list);
const Registrar reg_chat_conversations("chat-conversations", chat_conversations);
const Registrar reg_chat_read("chat-read", chat_read);

}  // namespace
}  // namespace tw::cli
