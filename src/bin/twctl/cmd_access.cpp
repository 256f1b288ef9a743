// twctl: access requests and grants (request-access, requests-fetch, requests-list,
// request-approve, request-deny, requests-outgoing, grants-fetch, grants-list, grant-open).
#include <cstdio>
#include <string>

#include "bin/twctl/command.hpp"
#include "bin/twctl/options.hpp"
#include "exchange/access_requests.hpp"
#include "exchange/approval.hpp"
#include "pack/ops.hpp"
#include "exchange/grant_journal.hpp"
#include "records/convert.hpp"
#include "records/publish_summary.hpp"
#include "util/time.hpp"

namespace tw::cli {
namespace {

// An absent password stays nullopt, while a given one becomes a view into the caller's string.
// That string must outlive the call that receives the view.
std::optional<std::string_view> optional_password(const std::optional<std::string>& p) {
  if (!p) return std::nullopt;
  return std::string_view(*p);
}

Result<Json> request_access(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(std::string peer, required_option(ctx, "peer"));
  auto scope = option_list(ctx, "scope").value_or(std::vector<std::string>{});
  auto purpose = option_text(ctx, "purpose").value_or("");
  auto days = option_i64(ctx, "ttl-days");
  // Days are turned into seconds, so 7 becomes 604800. The default is passed unscaled and
  // therefore has to be in seconds already.
  const int64_t ttl = days ? sat_mul(*days, 86400) : kRequestTtlDefault;
  TW_TRY(RequestSendOutcome sent, send_access_request(ctx.db, ctx.data_dir, password, peer, scope, purpose, ttl));
  Json out = records::Object()
                 .add("eventId", sent.event.id)
                 .add("publish", to_value(private_publish_summary(std::move(sent.relays))))
                 .value();
  // The relay list is read back from the finished answer because sent.relays was moved into the
  // summary above. A missing "relays" member is passed on as null.
  warn_unpublished(out.at("publish").value("relays", Json()));
  return out;
}

// Refused records are printed before the relay check, so they are told even when that check ends
// the command with an error. The answer is the listing read from the database afterwards, not the
// fetch report.
Result<Json> requests_fetch(CommandContext& ctx) {
  auto password = option_text(ctx, "password");
  TW_TRY(JournalFetchReport got, fetch_access_requests(ctx.db, ctx.data_dir, optional_password(password)));
  print_warnings(got.refused);
  TW_CHECK(told_relay_reads("заявки", got.relays, got.unanswered));
  TW_TRY(auto rows, list_access_requests(ctx.db));
  return records::value(rows);
}

Result<Json> requests_list(CommandContext& ctx) {
  TW_TRY(auto rows, list_access_requests(ctx.db));
  return records::value(rows);
}

Result<Json> request_approve(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(std::string request, required_option(ctx, "request"));
  auto scope = option_list(ctx, "scope").value_or(std::vector<std::string>{});
  // Unlike scope, which falls back to an empty list, files stays optional, so
  // approve_access_request can tell an option that was not given from a given list.
  auto files = option_list(ctx, "files");
  auto days = option_i64(ctx, "ttl-days");
  const int64_t ttl = days ? sat_mul(*days, 86400) : kGrantTtlDefault;
  TW_TRY(ApprovalResult done, approve_access_request(ctx.data_dir, ctx.db, password, request, scope, files, ttl));
  // Warnings do not fail the command: they go to stderr, apart from the returned JSON, and are
  // flushed before the answer is built.
  for (const std::string& w : done.warnings) std::fprintf(stderr, "предупреждение: %s\n", w.c_str());
  std::fflush(stderr);
  // Both stay null when the grant's payload has no files part. Otherwise a range with id "ab",
  // first 0 and second 3 is written as "ab:0-3".
  Json file_ids = nullptr, file_ranges = nullptr;
  if (done.payload.files) {
    file_ids = done.payload.files->ids;
    file_ranges = Json::array();
    for (const auto& [id, r] : done.payload.files->ranges)
      file_ranges.push_back(id + ":" + std::to_string(r.first) + "-" + std::to_string(r.second));
  }
  Json out = records::Object()
                 .add("eventId", done.event.id)
                 .add("fileRanges", file_ranges)
                 .add("files", file_ids)
                 .add("grantId", done.payload.id)
                 .add("publish", to_value(private_publish_summary(std::move(done.relays))))
                 .add("scope", done.payload.scope)
                 .value();
  // The member is added only when the flag is set. It does not turn the answer into an error,
  // since the approval has already succeeded at this point.
  if (done.files_nowhere) out["filesWarning"] = kFilesNowhereWarning;
  warn_unpublished(out.at("publish").value("relays", Json()));
  return out;
}

// Takes no password, because it only hands the id and the new state to set_request_state. The
// state in the answer is the literal that was asked for, not one read back.
Result<Json> request_deny(CommandContext& ctx) {
  TW_TRY(std::string id, required_option(ctx, "request"));
  TW_CHECK(set_request_state(ctx.db, id, "denied"));
  return records::Object().add("ok", true).add("request", id).add("state", "denied").value();
}

Result<Json> requests_outgoing(CommandContext& ctx) {
  TW_TRY(auto rows, list_outgoing_requests(ctx.db));
  return records::value(rows);
}

// Keeps the order of requests_fetch: refusals are printed, then the relay check may end the
// command, then the stored grants are listed. Listing grants also needs the data directory.
Result<Json> grants_fetch(CommandContext& ctx) {
  auto password = option_text(ctx, "password");
  TW_TRY(JournalFetchReport got, fetch_grants(ctx.db, ctx.data_dir, optional_password(password)));
  print_warnings(got.refused);
  TW_CHECK(told_relay_reads("гранты", got.relays, got.unanswered));
  TW_TRY(auto rows, list_grants(ctx.db, ctx.data_dir));
  return records::value(rows);
}

Result<Json> grants_list(CommandContext& ctx) {
  TW_TRY(auto rows, list_grants(ctx.db, ctx.data_dir));
  return records::value(rows);
}

Result<Json> grant_open(CommandContext& ctx) {
  TW_TRY(std::string password, required_option(ctx, "password"));
  TW_TRY(std::string grant, required_option(ctx, "grant"));
  // Stays empty without --pack-file, and open_grant then receives nullopt instead of an empty
  // path.
  std::optional<std::filesystem::path> pack_file;
  if (auto p = option_text(ctx, "pack-file")) pack_file = std::filesystem::path(*p);
  TW_TRY(auto sections, open_grant(ctx.data_dir, ctx.db, password, grant, pack_file));
  // The files section shows names, sizes, types and ranges; files-fetch reads the keys itself.
  summarize_granted_files(sections);
  // The entries keep the order of pack_section_list. The list is built after the summarizing step
  // above, so it shows the files section in its reduced form.
  Json out = Json::array();
  for (const auto& v : pack_section_list(sections)) out.push_back(to_generic(to_json(v)));
  return out;
}

// These objects exist for their constructors, which receive a command name and its handler.
// Nothing else here refers to the handlers, so a new command needs a line of its own.
const Registrar reg_request_approve("request-approve", request_approve);
const Registrar reg_grant_open("grant-open", grant_open);
const Registrar reg_request_access("request-access", request_access);
const Registrar reg_requests_fetch("requests-fetch", requests_fetch);
const Registrar reg_requests_list("requests-list", requests_list);
const Registrar reg_request_deny("request-deny", request_deny);
const Registrar reg_requests_outgoing("requests-outgoing", requests_outgoing);
const Registrar reg_grants_fetch("grants-fetch", grants_fetch);
const Registrar reg_grants_list("grants-list", grants_list);

}  // namespace
}  // namespace tw::cli
