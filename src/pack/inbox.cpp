/*
 * Writes inbox rows and the texts they hold. The id builders put a prefix before the item's id, so
 * a request and a grant with equal ids get separate rows.
 */
#include "pack/inbox.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/time.hpp"

namespace tw {

std::string inbox_request_id(std::string_view request_id) { return fmt::format("request:{}", request_id); }
std::string inbox_grant_id(std::string_view grant_id) { return fmt::format("grant:{}", grant_id); }

std::string scope_summary(const std::vector<std::string>& scope, std::string_view when_empty) {
  return fmt::format("Разделы: {}", scope.empty() ? std::string(when_empty) : fmt::format("{}", fmt::join(scope, ", ")));
}

Status add_inbox_row(Db& db, std::string_view id, std::string_view from, std::string_view kind,
                     std::string_view preview) {
  // OR IGNORE makes a repeat a success that keeps the old row's read mark and time.
  return db_exec(db,
                 "INSERT OR IGNORE INTO inbox(id, from_did, kind, preview, read, received_at, demo)\n"
                 "             VALUES (?1, ?2, ?3, ?4, 0, ?5, 0)",
                 id, from, kind, preview, rfc3339_now());
}

}  // namespace tw
