// The fetch shared by the requests and grants journals: the key is opened only when a password
// is given, every readable relay is polled in stages (threads joined before the database is
// touched), relay marks are written, and each item kept is stored on the caller's thread.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/db.hpp"
#include "db/meta.hpp"
#include "exchange/relay_poll.hpp"
#include "keystore/keystore.hpp"
#include "relay/connection.hpp"
#include "relay/relays.hpp"
#include "util/text.hpp"

namespace tw {

// `poll_one(stages, ctx, url)` polls one relay; `store(item)` writes one item kept from it.
// `label` names the items in the debug line of a relay that did not answer; `reader` keeps
// the times of its gift-wrap polls (wrap_pages).
template <class Item, class PollOne, class Store>
Result<std::vector<Item>> fetch_into_journal(Db& db, const std::filesystem::path& data_dir,
                                             std::optional<std::string_view> password, std::string_view label,
                                             std::string_view reader, PollOne&& poll_one, Store&& store) {
  TW_TRY(std::string own, own_pubkey_hex(db));
  std::optional<KeyPair> keys;
  if (password && !password->empty()) {
    TW_TRY(KeyPair k, keystore_open(data_dir, *password));
    keys = std::move(k);
  }
  TW_TRY(auto urls, readable_relays(db));
  auto stages = relay_poll_stages(db);
  PollContext ctx{keys ? &*keys : nullptr, own, {}};
  if (keys) ctx.wrap_polls = wrap_polls_load(db, reader);
  auto outcomes = poll_relays<Item>(urls, [&](const std::string& url) { return poll_one(stages, ctx, url); });
  std::vector<Item> out;
  for (auto& o : outcomes) {
    if (o.error) {
      relay_mark_offline(db, o.url);
      if (std::getenv("VOZIROVE_RUDIR_UDAREZ"))
        relay_debug_line(fmt::format("[dbg] {}: релей {} не ответил ({})\n", label, hide_url_userinfo(o.url), *o.error));
      continue;
    }
    TW_CHECK(relay_mark_online(db, o.url, o.elapsedMs));
    for (auto& item : o.items) {
      TW_CHECK(store(item));
      out.push_back(std::move(item));
    }
    if (o.paging) note_wrap_paging(ctx.wrap_polls, o.url, *o.paging, o.wrap_limit);
  }
  // Without it the next poll only pages further back.
  if (keys) (void)wrap_polls_save(db, reader, ctx.wrap_polls, urls);
  return out;
}

}  // namespace tw
