/*
 * Builds errors as shared, immutable records linked to their causes, and answers questions about
 * them by walking that chain. Code takes the nearest status code, Kind the deepest name, and Is
 * looks for one particular record. Wrapping shares the cause's record instead of copying it, which
 * is what keeps comparison by identity working through any number of wraps.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace vexo {

namespace {
// Message returns a reference, so an empty error needs a string that outlives the call.
const std::string kEmpty;

// strerror_r is the XSI form (int) on macOS and the GNU form (char*) on glibc.
[[maybe_unused]] const char* StrerrorText(int rc, const char* buf) {
  // In the XSI form the text is in buf only when the call returned 0. Overloading on the type of
  // the first argument picks the right form at compile time, leaving the other overload unused.
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* StrerrorText(const char* text, const char*) { return text; }

// The symbolic names of the system errors a file or network operation of
// the daemon may meet; others are "errno".
std::string_view ErrnoName(int err) {
  struct name {
    int err;
    std::string_view text;
  };
// The # operator takes the argument before expansion, so ENOENT yields the text "ENOENT" and not
// its number.
#define VEXO_ERRNO(e) \
  name { e, #e }
  static constexpr name names[] = {
      VEXO_ERRNO(EPERM),         VEXO_ERRNO(ENOENT),       VEXO_ERRNO(ESRCH),
      VEXO_ERRNO(EINTR),         VEXO_ERRNO(EIO),          VEXO_ERRNO(ENXIO),
      VEXO_ERRNO(E2BIG),         VEXO_ERRNO(ENOEXEC),      VEXO_ERRNO(EBADF),
      VEXO_ERRNO(ECHILD),        VEXO_ERRNO(EAGAIN),       VEXO_ERRNO(ENOMEM),
      VEXO_ERRNO(EACCES),        VEXO_ERRNO(EFAULT),       VEXO_ERRNO(EBUSY),
      VEXO_ERRNO(EEXIST),        VEXO_ERRNO(EXDEV),        VEXO_ERRNO(ENODEV),
      VEXO_ERRNO(ENOTDIR),       VEXO_ERRNO(EISDIR),       VEXO_ERRNO(EINVAL),
      VEXO_ERRNO(ENFILE),        VEXO_ERRNO(EMFILE),       VEXO_ERRNO(ENOTTY),
      VEXO_ERRNO(ETXTBSY),       VEXO_ERRNO(EFBIG),        VEXO_ERRNO(ENOSPC),
      VEXO_ERRNO(ESPIPE),        VEXO_ERRNO(EROFS),        VEXO_ERRNO(EMLINK),
      VEXO_ERRNO(EPIPE),         VEXO_ERRNO(EDOM),         VEXO_ERRNO(ERANGE),
      VEXO_ERRNO(EDEADLK),       VEXO_ERRNO(ENAMETOOLONG), VEXO_ERRNO(ENOLCK),
      VEXO_ERRNO(ENOSYS),        VEXO_ERRNO(ENOTEMPTY),    VEXO_ERRNO(ELOOP),
      VEXO_ERRNO(EOVERFLOW),     VEXO_ERRNO(ENOTSUP),      VEXO_ERRNO(EADDRINUSE),
      VEXO_ERRNO(EADDRNOTAVAIL), VEXO_ERRNO(ENETDOWN),     VEXO_ERRNO(ENETUNREACH),
      VEXO_ERRNO(ECONNABORTED),  VEXO_ERRNO(ECONNRESET),   VEXO_ERRNO(ENOBUFS),
      VEXO_ERRNO(ENOTCONN),      VEXO_ERRNO(ETIMEDOUT),    VEXO_ERRNO(ECONNREFUSED),
      VEXO_ERRNO(EHOSTUNREACH),  VEXO_ERRNO(EALREADY),     VEXO_ERRNO(EINPROGRESS),
      VEXO_ERRNO(EDQUOT),        VEXO_ERRNO(ESTALE),       VEXO_ERRNO(ECANCELED),
  };
#undef VEXO_ERRNO
  for (const name& n : names) {
    // The first match wins where a platform gives two names one number: on Linux EOPNOTSUPP is
    // reported as "ENOTSUP".
    if (n.err == err) return n.text;
  }
  return "errno";
}
}  // namespace

Error Error::New(std::string message, StatusCode code) {
  return make(std::move(message), code, {});
}

Error Error::Fixed(std::string_view kind, std::string message, StatusCode code) {
  return make(std::move(message), code, kind);
}

Error Error::make(std::string message, StatusCode code, std::string_view kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // kUnknown is stored as no code at all; Code then reports kUnknown when the chain runs out.
  if (code != StatusCode::kUnknown) rep->code = code;
  // Only the view is kept, so the characters behind kind must live as long as the error, as a
  // string literal does.
  rep->kind = kind;
  return Error(std::move(rep));
}

Error Error::WithCause(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  // No code or kind is set here, so both are inherited: wrapping an error that carries kNotFound
  // still gives kNotFound. An empty cause simply ends the chain.
  rep->cause = std::move(cause.rep_);
  return Error(std::move(rep));
}

const std::string& Error::Message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

StatusCode Error::Code() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->code) return *r->code;
  }
  return rep_ ? StatusCode::kUnknown : StatusCode::kOk;
}

std::string_view Error::Kind() const {
  if (!rep_) return {};
  std::string_view kind;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Overwriting on each step leaves the deepest kind. A wrapped ErrnoError(ENOENT) gives
    // "ENOENT", even if a fixed error's name were nearer the top.
    if (!r->kind.empty()) kind = r->kind;
  }
  if (!kind.empty()) return kind;
  const StatusCode code = Code();
  // Reached when nothing in the chain has a kind: kUnavailable is 14 and gives "UNAVAILABLE",
  // while an error without a code gives "Error".
  return code == StatusCode::kUnknown ? "Error" : StatusCodeName(static_cast<int>(code));
}

std::string_view StatusCodeName(int code) {
  // The position is the code, so the order must not change: 5 gives "NOT_FOUND", 16 the last name,
  // and 17 falls back to "UNKNOWN".
  static constexpr std::string_view names[] = {"OK",
                                               "CANCELLED",
                                               "UNKNOWN",
                                               "INVALID_ARGUMENT",
                                               "DEADLINE_EXCEEDED",
                                               "NOT_FOUND",
                                               "ALREADY_EXISTS",
                                               "PERMISSION_DENIED",
                                               "RESOURCE_EXHAUSTED",
                                               "FAILED_PRECONDITION",
                                               "ABORTED",
                                               "OUT_OF_RANGE",
                                               "UNIMPLEMENTED",
                                               "INTERNAL",
                                               "UNAVAILABLE",
                                               "DATA_LOSS",
                                               "UNAUTHENTICATED"};
  if (code < 0 || static_cast<size_t>(code) >= std::size(names)) return "UNKNOWN";
  return names[code];
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; the loop below could not report that, as it never
  // runs for an empty err.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

Error ErrnoError(int err) {
  char buf[256];
  // buf is local, but make receives a std::string copy of the text, so nothing points into it
  // after the return.
  return Error::make(StrerrorText(strerror_r(err, buf, sizeof buf), buf), StatusCode::kUnknown,
                     ErrnoName(err));
}

const Error& Immortal(Error e) {
  // Deliberately never freed: it is reachable through the caller's static.
  return *new Error(std::move(e));
}

}  // namespace vexo
