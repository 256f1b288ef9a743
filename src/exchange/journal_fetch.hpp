// The fetch shared by the requests and grants journals: the key is opened only when a password
// is given, every readable relay is polled in stages, each page of items kept is stored on the
// calling thread as it arrives (the database taken for that page only), and once the relay
// threads are joined the relay marks and the gift-wrap marks are written.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/access.hpp"
#include "db/db.hpp"
#include "db/meta.hpp"
#include "exchange/relay_poll.hpp"
#include "keystore/keystore.hpp"
#include "relay/connection.hpp"
#include "relay/relays.hpp"
#include "util/text.hpp"

namespace tw {

// `poll_one(stages, ctx, url, sink)` polls one relay; `store(db, item)` writes one item kept
// from it. `label` names the items in the debug line of a relay that did not answer; `reader`
// keeps the marks of its gift-wrap polls (wrap_pages).
template <class Item, class PollOne, class Store>
Result<JournalFetchReport> fetch_into_journal(DbAccess& dba, const std::filesystem::path& data_dir,
                                              std::optional<std::string_view> password, std::string_view label,
                                              std::string_view reader, PollOne&& poll_one, Store&& store) {
  std::string own;
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(own, own_pubkey_hex(db));
    return {};
  }));
  std::optional<KeyPair> keys;
  if (password && !password->empty()) {
    TW_TRY(KeyPair k, keystore_open(data_dir, *password));
    keys = std::move(k);
  }
  std::vector<std::string> urls;
  std::vector<PollStage> stages;
  RefusalLog refusals;
  PollContext ctx{keys ? &*keys : nullptr, own, {}, &refusals};
  TW_CHECK(dba.with([&](Db& db) -> Status {
    TW_TRY(urls, readable_relays(db));
    stages = relay_poll_stages(db);
    if (keys) ctx.wrap_marks = wrap_marks_load(db, reader);
    return {};
  }));
  JournalFetchReport report;
  std::optional<std::string> store_error;
  auto outcomes = poll_relays<Item>(
      urls, [&](const std::string& url, const ItemSink<Item>& sink) { return poll_one(stages, ctx, url, sink); },
      [&](std::vector<Item>& batch) {
        if (store_error) return;
        auto st = dba.with([&](Db& db) -> Status {
          for (const auto& item : batch) {
            TW_CHECK(store(db, item));
            ++report.items;
          }
          return {};
        });
        if (!st) store_error = st.error();
      },
      relays_one_by_one());
  // A store that failed keeps every mark where it was: the items are fetched again.
  if (store_error) return Error{*store_error};
  report.refused = refusals.take();
  report.relays = urls.size();
  report.unanswered = relays_unanswered(outcomes);
  for (auto& o : outcomes) {
    if (o.paging) {
      auto warning = note_wrap_paging(ctx.wrap_marks, o.url, *o.paging, o.wrap_limit);
      if (!warning.empty()) report.warnings.push_back(std::move(warning));
    }
  }
  TW_CHECK(dba.with([&](Db& db) -> Status {
    for (auto& o : outcomes) {
      if (o.error) {
        relay_mark_offline(db, o.url);
        if (std::getenv("VOZIROVE_RUDIR_UDAREZ"))
          relay_debug_line(fmt::format("[dbg] {}: релей {} не ответил ({})\n", label, hide_url_userinfo(o.url), *o.error));
        continue;
      }
      TW_CHECK(relay_mark_online(db, o.url, o.elapsedMs));
    }
    // Without it the next poll pages to the bound again.
    if (keys) (void)wrap_marks_save(db, reader, ctx.wrap_marks, urls);
    return {};
  }));
  return report;
}

}  // namespace tw
