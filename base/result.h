// Errors are values: an operation that can fail returns Result<T> (or Status when there is no
// value), and the error is a text of the form "operation: cause". Context is added as the error
// travels up, so a log line reads like a path through the program. LUMARO_TRY and
// LUMARO_TRY_WITH pass a failure up in one expression, so the happy path reads straight down.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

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

// The value of a std::expected, or a return of its error from the enclosing function:
//   std::string text = LUMARO_TRY(read_file(path));
//   LUMARO_TRY(make_directories(dir));  // a Status: nothing to take
// The error is passed on as it is, of whatever type, so the enclosing function's result must
// accept it. The expression is evaluated once; a named result is copied, never moved from. Written
// as a statement, an initialiser, an assignment or a condition of its own, never inside a larger
// expression, so it is plain which parts of a line ran before a return. A GNU statement
// expression, as neither a function nor a lambda can return from its caller; g++, mingw g++ and
// clang all have it.
#define LUMARO_TRY(expr)                                                                        \
  (__extension__({                                                                              \
    auto lumaro_try_result_ = (expr);                                                           \
    if (!lumaro_try_result_) return ::std::unexpected(::std::move(lumaro_try_result_).error()); \
    *::std::move(lumaro_try_result_);                                                           \
  }))

// LUMARO_TRY with the operation put before the error's text: "{operation}: {cause}". The
// operation is only worked out when there is a failure to name.
#define LUMARO_TRY_WITH(expr, operation)                                                     \
  (__extension__({                                                                           \
    auto lumaro_try_result_ = (expr);                                                        \
    if (!lumaro_try_result_) return ::lumaro::fail((operation), lumaro_try_result_.error()); \
    *::std::move(lumaro_try_result_);                                                        \
  }))
