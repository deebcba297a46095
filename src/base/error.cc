#include "base/error.h"

#include <cstring>

namespace vexo {

namespace {
const std::string kEmpty;

// strerror_r is the XSI form (int) on macOS and the GNU form (char*) on glibc.
[[maybe_unused]] const char* StrerrorText(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* StrerrorText(const char* text, const char*) { return text; }
}  // namespace

Error Error::New(std::string message, StatusCode code) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  if (code != StatusCode::kUnknown) rep->code = code;
  return Error(std::move(rep));
}

Error Error::WithCause(std::string message, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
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

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e == target) return true;
  }
  return false;
}

Error ErrnoError(int err) {
  char buf[256];
  return Error::New(StrerrorText(strerror_r(err, buf, sizeof buf), buf));
}

const Error& Immortal(Error e) {
  // Deliberately never freed: it is reachable through the caller's static.
  return *new Error(std::move(e));
}

}  // namespace vexo
