// Result records as generic JSON values: members sorted by name, an optional without a
// value as null, a non-finite number as null, lists as arrays in their order.
//
//   Json v = records::Object()
//                .add("eventId", report.event_id)
//                .add("detectedBits", report.detected_bits)   // std::optional -> null
//                .add("rating", view.rating)                  // NaN -> null
//                .add_if("skippedReason", report.skipped)     // left out when empty
//                .value();
// A record type may provide `Json to_value(const T&)` (found by argument lookup); lists
// and optionals of such records convert element by element.
#pragma once
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.hpp"

namespace tw::records {

inline Json value(std::nullptr_t) { return Json(nullptr); }
inline Json value(const std::string& s) { return Json(s); }
inline Json value(std::string_view s) { return Json(std::string(s)); }
inline Json value(const char* s) { return Json(std::string(s)); }
inline Json value(bool b) { return Json(b); }
inline Json value(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }
inline Json value(float d) { return value(static_cast<double>(d)); }
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
Json value(I i) {
  return Json(i);
}
// A generic value is copied with every non-finite number made null; a record in declared
// order becomes a value with sorted members.
Json value(const Json& j);
Json value(const OJson& j);

template <class T>
Json value(const std::optional<T>& o);
template <class T>
Json value(const std::vector<T>& list);
template <class T>
Json value(const std::map<std::string, T>& map);

namespace detail {
template <class T>
Json convert(const T& v) {
  using records::value;
  if constexpr (requires { value(v); }) {
    return value(v);
  } else {
    return to_value(v);  // the record's own conversion
  }
}
}  // namespace detail

template <class T>
Json value(const std::optional<T>& o) {
  return o ? detail::convert(*o) : Json(nullptr);
}

template <class T>
Json value(const std::vector<T>& list) {
  Json a = Json::array();
  for (const auto& e : list) a.push_back(detail::convert(e));
  return a;
}

template <class T>
Json value(const std::map<std::string, T>& map) {
  Json o = Json::object();
  for (const auto& [k, v] : map) o[k] = detail::convert(v);
  return o;
}

// A member of a record in declared order: the value, or null without one.
template <class T>
OJson nullable(const std::optional<T>& o) {
  return o ? OJson(*o) : OJson(nullptr);
}

// Builds one record's object; members land in byte order of their names.
class Object {
 public:
  template <class T>
  Object& add(const char* name, const T& v) {
    obj_[name] = detail::convert(v);
    return *this;
  }
  // A member that is left out when it has no value.
  template <class T>
  Object& add_if(const char* name, const std::optional<T>& v) {
    if (v) obj_[name] = detail::convert(*v);
    return *this;
  }
  Json value() && { return std::move(obj_); }
  const Json& value() const& { return obj_; }
  operator Json() && { return std::move(obj_); }
  operator Json() const& { return obj_; }

 private:
  Json obj_ = Json::object();
};

}  // namespace tw::records
