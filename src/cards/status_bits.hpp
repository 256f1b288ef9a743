// Check of a received status list's "bits" before the list is kept.
#pragma once
#include <string_view>

#include "util/result.hpp"

namespace tw {

// Succeeds when the text decodes as a status list; the error is "status-лист bits: {}".
Status check_status_bits(std::string_view bits);

}  // namespace tw
