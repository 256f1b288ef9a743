// Records read from JSON text: the strict reader, then the members through Fields.
#pragma once
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace tw {

// The value must be an object (`what` names it in "invalid type" messages); `fill(fields,
// record)` reads its members.
template <class T, class Fill>
Result<T> read_json_record(std::string_view text, const char* what, Fill&& fill) {
  TW_TRY(Json v, parse_json(text));
  TW_TRY(const Json* o, as_object(v, what));
  Fields f{*o};
  T out;
  TW_CHECK(fill(f, out));
  return out;
}

}  // namespace tw
