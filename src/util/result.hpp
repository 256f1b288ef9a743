// Result<T>: a value or one message text. Messages travel up unchanged.
#pragma once
#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

namespace tw {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class... A>
Error errf(fmt::format_string<A...> f, A&&... args) {
  return Error{fmt::format(f, std::forward<A>(args)...)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { return std::get<1>(v_).message; }
  std::string error() && { return std::move(std::get<1>(v_).message); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return err_; }
  std::string error() && { return std::move(err_); }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;
inline Status ok_status() { return Status{}; }

}  // namespace tw

#define TW_CONCAT2_(a, b) a##b
#define TW_CONCAT_(a, b) TW_CONCAT2_(a, b)

// TW_TRY(auto x, expr): returns the error of expr, else binds its value.
#define TW_TRY(decl, expr)                                                   \
  auto TW_CONCAT_(tw_try_, __LINE__) = (expr);                              \
  if (!TW_CONCAT_(tw_try_, __LINE__))                                       \
    return ::tw::Error{std::move(TW_CONCAT_(tw_try_, __LINE__)).error()};   \
  decl = std::move(*TW_CONCAT_(tw_try_, __LINE__))

// TW_CHECK(expr): returns the error of expr (a Result of any kind).
#define TW_CHECK(expr)                                          \
  do {                                                          \
    auto tw_check_r_ = (expr);                                  \
    if (!tw_check_r_) return ::tw::Error{std::move(tw_check_r_).error()}; \
  } while (0)
