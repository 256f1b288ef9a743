/*
 * Lists the relays that gave no answer as JSON, masking credentials in the address and in the
 * error text.
 */
#include "records/relay_miss.hpp"

#include "util/text.hpp"

namespace tw {

OJson to_json(const std::vector<RelayMiss>& missed) {
  OJson list = OJson::array();
  for (const auto& m : missed) {
    OJson o = OJson::object();
    o["url"] = hide_url_userinfo(m.url);
    o["error"] = hide_url_secrets(m.error, m.url);
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace tw
