// Errors are values. An empty Error means success; a failed operation returns an Error that
// carries a text. Sentinel errors (ErrCmd, ErrPara, ...) are made once and compared by identity:
// two errors are equal only when they are the same error value, never because their texts match.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new failure with this text, distinct from every other error (even one with the same text).
  static Error New(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  // True when this is a failure.
  explicit operator bool() const { return text_ != nullptr; }
  bool Ok() const { return text_ == nullptr; }

  // The failure's text; empty for success.
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }

  // Identity: the same error value (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// Written as its text in log lines; success reads "<nil>".
inline std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << (e ? e.Text() : std::string("<nil>"));
}

// A result beside its error, for `auto [value, err] = Operation(...)`.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// Drops an error (or a result) on purpose. `why` is for the reader and for grep: say why losing it
// is right here, e.g. Ignore(file.Close(), "read-only; the data is already in hand").
template <class E>
inline void Ignore(E&& /*err*/, const char* /*why*/) {}

}  // namespace base
