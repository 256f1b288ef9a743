// requests_fetch, requests_list, request_send, request_approve, request_deny,
// requests_outgoing, grants_fetch, grants_list, grant_open.
#include <algorithm>

#include "commands/dispatch.hpp"
#include "commands/pack_lock.hpp"
#include "commands/session.hpp"
#include "commands/watcher.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/approval.hpp"
#include "exchange/grant_journal.hpp"
#include "pack/ops.hpp"
#include "records/publish_summary.hpp"
#include "records/relay_miss.hpp"
#include "util/text.hpp"

namespace tw::app {
namespace {

// What a fetch left unread, and the items it refused, go to the page beside the list the
// command answers; an empty list says the last fetch read everything and refused nothing.
void tell_fetch_warnings(AppState& state, std::string_view command, const JournalFetchReport& got) {
  std::vector<std::string> lines = got.warnings;
  lines.insert(lines.end(), got.refused.begin(), got.refused.end());
  OJson o = OJson::object();
  o["command"] = command;
  o["warnings"] = lines;
  emit_ui_event(state, kEventFetchWarnings, o);
}

// The journal's list; with `withReport` the list as "items" beside what the fetch met: the relays
// asked, those that did not answer, and the warnings of the event.
Answer journal_answer(bool with_report, OJson items, const JournalFetchReport& got) {
  if (!with_report) return answer(items);
  OJson o = OJson::object();
  o["items"] = std::move(items);
  o["relays"] = got.relays;
  o["unanswered"] = to_json(got.unanswered);
  std::vector<std::string> lines = got.warnings;
  lines.insert(lines.end(), got.refused.begin(), got.refused.end());
  o["warnings"] = lines;
  return answer(o);
}

// The fetches take the database for each step (each page stored), never across the relays'
// pages.
Answer requests_fetch(CommandContext& c) {
  TW_TRY(auto password, opt_password_arg(c.args, "password"));
  TW_TRY(auto with_report, c.args.opt_bool("withReport"));
  TW_TRY(SecretText pw, session_password(c.state, view_of(password)));
  LockedDb access(c.state.db);
  TW_TRY(JournalFetchReport got, fetch_access_requests(access, c.state.data_dir, pw.view()));
  tell_fetch_warnings(c.state, "requests_fetch", got);
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto rows, list_access_requests(*db));
  return journal_answer(with_report.value_or(false), json_list(rows), got);
}

Answer request_send(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args, "password"));
  TW_TRY(std::string candidate, c.args.text("candidate"));
  TW_TRY(auto scope, c.args.text_list("scope"));
  TW_TRY(std::string purpose, c.args.text("purpose"));
  TW_TRY(auto ttl, c.args.opt_i64("ttlSeconds"));
  TW_TRY(SecretText pw, session_password(c.state, password.view()));
  LockedDb access(c.state.db);
  TW_TRY(RequestSendOutcome sent, send_access_request(access, c.state.data_dir, pw.view(), candidate, scope, purpose,
                                                      ttl.value_or(kRequestTtlDefault)));
  return answer(to_json(private_publish_summary(std::move(sent.relays))));
}

Answer request_approve(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args, "password"));
  TW_TRY(std::string request_id, c.args.text("requestId"));
  TW_TRY(auto scope, c.args.text_list("scope"));
  TW_TRY(auto files, c.args.opt_text_list("files"));
  TW_TRY(auto ttl, c.args.opt_i64("ttlSeconds"));
  TW_TRY(SecretText pw, session_password(c.state, password.view()));
  // A pack another program holds is said at once, before the database is asked for anything.
  // The grant then takes the lock again for its build only, not across the relays' answers; the
  // database is taken for each step (the request read, the records), never while either waits.
  {
    TW_TRY(FileLock lock, desktop_pack_lock(c.state, LockMode::shared));
  }
  LockedDb access(c.state.db);
  TW_TRY(ApprovalResult done, approve_access_request(c.state.data_dir, access, pw.view(), request_id, scope, files,
                                                     ttl.value_or(kGrantTtlDefault), kDesktopPackLockWait));
  PublishSummary summary = private_publish_summary(std::move(done.relays));
  for (const std::string& w : done.warnings) summary.summary += " · предупреждение: " + w;
  OJson o = to_json(summary);
  if (done.files_nowhere) o["filesWarning"] = kFilesNowhereWarning;
  return answer(o);
}

Answer request_deny(CommandContext& c) {
  TW_TRY(std::string request_id, c.args.text("requestId"));
  TW_TRY(auto db, c.state.db.lock());
  TW_CHECK(set_request_state(*db, request_id, "denied"));
  return answer_null();
}

Answer grants_fetch(CommandContext& c) {
  TW_TRY(auto password, opt_password_arg(c.args, "password"));
  TW_TRY(auto with_report, c.args.opt_bool("withReport"));
  TW_TRY(SecretText pw, session_password(c.state, view_of(password)));
  LockedDb access(c.state.db);
  TW_TRY(JournalFetchReport got, fetch_grants(access, c.state.data_dir, pw.view()));
  tell_fetch_warnings(c.state, "grants_fetch", got);
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto rows, list_grants(*db, c.state.data_dir));
  return journal_answer(with_report.value_or(false), json_list(rows), got);
}

Answer grants_list(CommandContext& c) {
  TW_TRY(auto db, c.state.db.lock());
  TW_TRY(auto rows, list_grants(*db, c.state.data_dir));
  return answer(json_list(rows));
}

Answer grant_open(CommandContext& c) {
  TW_TRY(SecretText password, password_arg(c.args, "password"));
  TW_TRY(std::string grant_id, c.args.text("grantId"));
  TW_TRY(auto pack_path, c.args.opt_text("packPath"));
  TW_TRY(auto db, c.state.db.lock());
  std::optional<std::filesystem::path> pack_file;
  if (pack_path && !trim_ws(*pack_path).empty()) pack_file = std::filesystem::path(*pack_path);
  TW_TRY(KeyPair keys, open_session_keys(c.state, password.view()));
  GrantPayload grant;
  TW_TRY(auto sections, open_grant_as(c.state.data_dir, *db, keys, grant_id, pack_file, &grant));
  // The page gets what it shows of the files; their keys stay here for files_fetch.
  summarize_granted_files(sections);
  // Single files come with their own index in the grant: the page sees it as the files section.
  const bool has_files = std::any_of(sections.begin(), sections.end(), [](const auto& s) { return s.first == "files"; });
  if (grant.files && !has_files)
    if (auto index = open_grant_file_index(keys.secret(), grant)) {
      sections.emplace_back("files", granted_files_summary(*index));
      secure_zero(index->data(), index->size());
    }
  return answer(json_list(pack_section_list(sections)));
}

}  // namespace

void register_access_commands(CommandTable& t) {
  t["requests_fetch"] = {Mode::Async, requests_fetch};
  t["requests_list"] = {Mode::Sync, list_command<list_access_requests>};
  t["request_send"] = {Mode::Async, request_send};
  t["request_approve"] = {Mode::Async, request_approve};
  t["request_deny"] = {Mode::Sync, request_deny};
  t["requests_outgoing"] = {Mode::Sync, list_command<list_outgoing_requests>};
  t["grants_fetch"] = {Mode::Async, grants_fetch};
  t["grants_list"] = {Mode::Sync, grants_list};
  t["grant_open"] = {Mode::Async, grant_open};
}

}  // namespace tw::app
