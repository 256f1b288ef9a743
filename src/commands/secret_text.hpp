// Text that holds a password: its bytes are overwritten when it is replaced or destroyed.
#pragma once
#include <string>
#include <string_view>

#include "crypto/keys.hpp"

namespace tw::app {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view s) : s_(s) {}
  SecretText(const SecretText& o) : s_(o.s_) {}
  // A move copies and wipes the source, so no short-string buffer keeps the bytes.
  SecretText(SecretText&& o) noexcept : s_(o.s_) { o.wipe(); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = o.s_;
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  std::string_view view() const { return s_; }
  const std::string& str() const { return s_; }
  bool operator==(std::string_view other) const { return s_ == other; }

 private:
  void wipe() {
    secure_zero(s_.data(), s_.size());
    s_.clear();
  }
  std::string s_;
};

}  // namespace tw::app
