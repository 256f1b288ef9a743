/*
 * Rebuilds JSON trees recursively, so that non-finite numbers become null at any depth.
 */
#include "records/convert.hpp"

namespace tw::records {

Json value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      Json o = Json::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = value(it.value());
      return o;
    }
    case Json::value_t::array: {
      Json a = Json::array();
      for (const auto& e : j) a.push_back(value(e));
      return a;
    }
    case Json::value_t::number_float:
      return value(j.get<double>());
    // Integers, strings, booleans and null are copied as they are; an integer never passes through
    // double, which could round it.
    default:
      return j;
  }
}

Json value(const OJson& j) { return value(to_generic(j)); }

}  // namespace tw::records
