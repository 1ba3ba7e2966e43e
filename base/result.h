// Errors are values: an operation that can fail returns Result<T> (or Status when there is no
// value), and the error is a text of the form "operation: cause". Context is added as the error
// travels up, so a log line reads like a path through the program.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumaro {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// The error value of a failed operation, already in its final wording.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "operation: cause".
inline std::unexpected<std::string> fail(std::string_view operation, std::string_view cause) {
  std::string text;
  text.reserve(operation.size() + 2 + cause.size());
  text.append(operation).append(": ").append(cause);
  return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

}  // namespace lumaro
