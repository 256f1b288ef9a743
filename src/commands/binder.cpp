/*
 * Checks and converts the arguments of one call. The public readers choose a type and a small
 * lambda; two private templates do the shared work: turn down a byte payload, look the key up, run
 * the lambda over Fields and wrap its error with fail. A read does not change the stored object,
 * so parameters can be read in any order and more than once.
 */
#include "commands/binder.hpp"

#include <fmt/format.h>

namespace tw::app {

Args::Args(std::string command, Json args, bool bytes) : command_(std::move(command)), bytes_(bytes) {
  // A call without arguments counts as an empty object; a value that is no object holds no key.
  args_ = args.is_object() ? std::move(args) : Json::object();
}

Error Args::fail(const char* key, const std::string& cause) const {
  return errf("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// The byte check comes first because such a call has no named values to look up. The key test is
// by presence alone, so an explicit null reaches the reader. With command x and no id, the text
// is: invalid args `id` for command `x`: command x missing required key id.
template <class T, class F>
Result<T> Args::required(const char* key, F read) const {
  if (bytes_)
    return fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
  if (!args_.contains(key)) return fail(key, fmt::format("command {} missing required key {}", command_, key));
  Result<T> r = read(Fields{args_}, key);
  if (!r) return fail(key, r.error());
  return r;
}

// A byte payload fails here too, even though the parameter may be left out. A value the reader
// rejects is an error, not an empty optional.
template <class T, class F>
Result<std::optional<T>> Args::optional(const char* key, F read) const {
  if (bytes_)
    return fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<T>{};
  Result<T> r = read(Fields{args_}, key);
  if (!r) return fail(key, r.error());
  return std::optional<T>{std::move(*r)};
}

Result<std::string> Args::text(const char* key) const {
  return required<std::string>(key, [](const Fields& f, const char* k) { return f.str(k); });
}
Result<int64_t> Args::i64(const char* key) const {
  return required<int64_t>(key, [](const Fields& f, const char* k) { return f.i64(k); });
}
Result<uint64_t> Args::u64(const char* key) const {
  return required<uint64_t>(key, [](const Fields& f, const char* k) { return f.u64(k); });
}
Result<uint32_t> Args::u32(const char* key) const {
  return required<uint32_t>(key, [](const Fields& f, const char* k) { return f.u32(k); });
}
Result<bool> Args::boolean(const char* key) const {
  return required<bool>(key, [](const Fields& f, const char* k) { return f.boolean(k); });
}
Result<double> Args::number(const char* key) const {
  return required<double>(key, [](const Fields& f, const char* k) { return f.f64(k); });
}
// as_object serves only as a check here: its result is dropped and the value itself is returned,
// leaving the members to the caller's own reader.
Result<Json> Args::object(const char* key) const {
  return required<Json>(key, [](const Fields& f, const char* k) -> Result<Json> {
    TW_TRY(Json v, f.any(k));
    TW_CHECK(as_object(v, "struct"));
    return v;
  });
}

Result<std::optional<std::string>> Args::opt_text(const char* key) const {
  return optional<std::string>(key, [](const Fields& f, const char* k) { return f.str(k); });
}
Result<std::optional<int64_t>> Args::opt_i64(const char* key) const {
  return optional<int64_t>(key, [](const Fields& f, const char* k) { return f.i64(k); });
}
Result<std::optional<uint64_t>> Args::opt_u64(const char* key) const {
  return optional<uint64_t>(key, [](const Fields& f, const char* k) { return f.u64(k); });
}
Result<std::optional<uint32_t>> Args::opt_u32(const char* key) const {
  return optional<uint32_t>(key, [](const Fields& f, const char* k) { return f.u32(k); });
}
Result<std::optional<bool>> Args::opt_bool(const char* key) const {
  return optional<bool>(key, [](const Fields& f, const char* k) { return f.boolean(k); });
}

}  // namespace tw::app
