#pragma once
// Error values. An operation returns its result together with an Error; a null Error means
// success. Errors that callers must tell apart are created once and compared by identity.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace runbolt {

class Error {
 public:
  Error() = default;
  static Error New(std::string text) {
    return Error(std::make_shared<const std::string>(std::move(text)));
  }
  explicit operator bool() const { return text_ != nullptr; }
  // The error's text ("" for no error).
  const std::string& text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  // Identity: two errors are equal only when they are the same value.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  explicit Error(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
  std::shared_ptr<const std::string> text_;
};

template <class T>
struct Result {
  T value{};
  Error err;
  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
};

}  // namespace runbolt
