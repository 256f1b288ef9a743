// Relay events mapped into directory rows: any content and tags give a row, none or an
// error text, never a crash, and the index accepts every row that comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cards/index.hpp"
#include "cards/qualifications.hpp"
#include "cards/ratings.hpp"
#include "cards/search.hpp"
#include "db/open.hpp"
#include "fuzz_db.hpp"

namespace {

using twfuzz::db;

// The input is "tag|tag|...\ncontent": tags are "name=value=value".
tw::Event event_of(std::string_view text, uint64_t kind) {
  tw::Event ev;
  ev.id = std::string(64, 'a');
  ev.pubkey = std::string(64, 'b');
  ev.kind = kind;
  ev.created_at = text.size();
  std::size_t nl = text.find('\n');
  std::string_view tags = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  ev.content = std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
  while (!tags.empty()) {
    std::size_t bar = tags.find('|');
    std::string_view one = tags.substr(0, bar);
    std::vector<std::string> tag;
    while (true) {
      std::size_t eq = one.find('=');
      tag.emplace_back(one.substr(0, eq));
      if (eq == std::string_view::npos) break;
      one.remove_prefix(eq + 1);
    }
    ev.tags.push_back(std::move(tag));
    if (bar == std::string_view::npos) break;
    tags.remove_prefix(bar + 1);
  }
  return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tw::Db& d = db();
  (void)tw::card_is_tombstone(text);
  auto card = tw::directory_card_from_event(event_of(text, 0), "wss://fuzz", "/nonexistent-fuzz-dir");
  (void)tw::store_directory_card(d, card);
  if (auto row = tw::moderation_row_from_event(event_of(text, 30078), "wss://fuzz"))
    (void)tw::store_moderation_row(d, *row);
  if (auto list = tw::status_list_from_event(event_of(text, 30082))) (void)tw::store_status_list(d, *list);
  (void)tw::store_qualification_checked(d, event_of(text, 30081), "wss://fuzz");
  (void)tw::ingest_rating_commit_checked(d, event_of(text, 30084), "wss://fuzz");
  (void)tw::ingest_rating_reveal_checked(d, event_of(text, 30083), "wss://fuzz");
  std::string m = tw::build_fts_match(text);
  tw::SearchQuery q;
  q.query = std::string(text);
  q.qualification = std::string(text);
  auto hits = tw::search_directory(d, q);
  if (!hits) std::abort();  // no query text may make the search fail
  return 0;
}
