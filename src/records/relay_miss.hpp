// How the fronts name the relays that did not answer a read.
#pragma once
#include <vector>

#include "relay/poll_fanout.hpp"
#include "util/json.hpp"

namespace tw {

// [{"url", "error"}] in relay order; a password in an address or a message is hidden.
OJson to_json(const std::vector<RelayMiss>& missed);

}  // namespace tw
