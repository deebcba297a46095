// Errors are values: empty means success, otherwise a message with an optional
// cause. Fixed errors are created once and compared by identity; Is() walks
// the cause chain. An Error may not be dropped silently: handle it, return it
// (RETURN_IF_ERROR below), or say in a comment why it is ignored.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vexo {

// gRPC status codes an error may carry so that a handler can keep them.
enum class StatusCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message, StatusCode code = StatusCode::kUnknown);
  // A fixed error: as New, with the name it is known by in the code
  // (`kind`: "ErrMissingService"), which says what failed without its text.
  static Error Fixed(std::string_view kind, std::string message,
                     StatusCode code = StatusCode::kUnknown);
  // An error whose text is `message` and whose cause is `cause`.
  static Error WithCause(std::string message, Error cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text, causes included where the wrapping format placed them.
  const std::string& Message() const;
  Error Cause() const;
  // The status code of this error or, when it has none of its own, of its
  // nearest cause that has one; kUnknown when none has.
  StatusCode Code() const;
  // What failed, in words that carry nothing of the message (no path, no
  // text, no secret): the kind of the deepest cause that has one (a fixed
  // error's name, a system error's symbolic name such as "ENOENT"), else the
  // name of the status code when there is one ("UNAVAILABLE"), else
  // "Error". Empty for no error.
  std::string_view Kind() const;

  // Identity comparison: the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::optional<StatusCode> code;
    std::string_view kind;  // static text, or empty
    std::shared_ptr<const Rep> cause;
  };
  friend Error ErrnoError(int err);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error make(std::string message, StatusCode code, std::string_view kind);
  std::shared_ptr<const Rep> rep_;
};

// Whether `target` is `err` or one of its causes.
bool Is(const Error& err, const Error& target);

// Wrap(cause, "could not retrieve service '{}'", name) reads
// "could not retrieve service 'API': <cause text>" and keeps the cause.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  msg += ": ";
  msg += cause.Message();
  return Error::WithCause(std::move(msg), cause);
}

// An error with a formatted message and no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// The error for a failed system call, text as strerror gives it, kind its
// symbolic name.
Error ErrnoError(int err);

// The name of a gRPC status code ("NOT_FOUND"); "UNKNOWN" past the last.
std::string_view StatusCodeName(int code);

// Keeps `e` for the life of the process, never destroyed: the form for
// sentinel errors held in function-local statics, which tasks still running
// while the process exits may go on returning and copying.
//   const Error& ErrX() {
//     static const Error& e = Immortal(Error::Fixed("ErrX", "x"));
//     return e;
//   }
const Error& Immortal(Error e);

namespace internal {
// The error an expression carries; result.h adds the Result<T> overload.
inline Error ErrorOf(Error err) { return err; }
}  // namespace internal

}  // namespace vexo

// RETURN_IF_ERROR(expr): evaluates `expr` (an Error or a Result<T>) once and,
// when it failed, returns its error unchanged from the enclosing function,
// which must return Error or Result<U>. A Result's value is discarded; use
// ASSIGN_OR_RETURN (base/result.h) to keep it.
#define RETURN_IF_ERROR(...)                                                  \
  do {                                                                        \
    if (::vexo::Error vexo_error_ = ::vexo::internal::ErrorOf(__VA_ARGS__)) { \
      return vexo_error_;                                                     \
    }                                                                         \
  } while (0)

template <>
struct fmt::formatter<vexo::Error> : fmt::formatter<std::string_view> {
  auto format(const vexo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
