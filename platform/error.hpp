#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel {

// Error is the one failure value of the project. Its text reads "context: cause"; Wrap adds
// context in front. A component that callers branch on declares a fixed Kind for it.
class Error {
 public:
  enum class Kind {
    Other,               // any failure that no caller tells apart
    NotFound,            // what was asked for does not exist
    InvalidCredentials,  // a name or secret given does not match the one expected
    ServerClosed,        // a service stopped because its owner closed it, not because it failed
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::Other) : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  Kind GetKind() const { return kind_; }
  bool Is(Kind kind) const { return kind_ == kind; }

  // Wrap returns "context: <this message>", keeping the kind.
  [[nodiscard]] Error Wrap(std::string_view context) const {
    std::string text;
    text.reserve(context.size() + 2 + message_.size());
    text.append(context).append(": ").append(message_);
    return Error(std::move(text), kind_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Kind kind_ = Kind::Other;
};

// Result<T> is what every fallible operation returns: its value, or the reason it failed.
// The type itself is must-use, so no caller can drop a failure by forgetting to look.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

// Status is the Result of an operation that yields nothing but success.
using Status = Result<void>;

// Fail builds the unexpected side of a Result in one expression.
inline std::unexpected<Error> Fail(std::string message, Error::Kind kind = Error::Kind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace vantrel
