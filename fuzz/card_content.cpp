// A relay's kind 0 content read back into the own cards: the sides, the fill of the local
// cards and the three-way merge. The input is one content, or two split at the first NUL byte:
// the first fills the cards (and becomes the merge base), the second is the published card the
// merge meets. Each run is rolled back, so runs do not see each other's cards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "actions/card_content.hpp"
#include "actions/cards.hpp"
#include "actions/fill.hpp"
#include "actions/merge.hpp"
#include "db/open.hpp"
#include "fuzz_db.hpp"

using twfuzz::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = text.find('\0');
  const std::string_view first = nul == std::string_view::npos ? text : text.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos ? text : text.substr(nul + 1);

  const tw::Json sides = tw::parse_card_sides(second);
  if (auto w = sides.find("worker"); w != sides.end()) (void)tw::card_fields_to_json(tw::card_fields_from_json(*w));
  if (auto e = sides.find("employer"); e != sides.end())
    (void)tw::company_fields_to_json(tw::company_fields_from_json(*e));

  tw::Db& d = db();
  if (!d.exec("SAVEPOINT fuzz")) std::abort();
  (void)tw::fill_cards_from_content(d, "relay", std::string(64, 'e'), "2024-01-02T03:04:05Z", first, true);
  tw::OwnCard remote{std::string(64, 'f'), "2024-02-03T04:05:06Z", sides};
  if (auto m = tw::merge_cards_against(d, remote, (size & 2) != 0, (size & 1) != 0)) (void)tw::to_value(*m);
  if (!d.exec("ROLLBACK TO fuzz") || !d.exec("RELEASE fuzz")) std::abort();
  return 0;
}
