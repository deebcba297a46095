// The client's own messages, for the person debugging the reporting: each
// line, trimmed of surrounding white space, goes to the caller's function as
// "[Sentry] <line>", and only while debug output is on.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace vexo::errorreport::client {

using DiagnosticFunc = std::function<void(std::string_view line)>;

class Diagnostics {
 public:
  Diagnostics() = default;
  Diagnostics(bool debug, DiagnosticFunc out) : out_(debug ? std::move(out) : nullptr) {}

  bool enabled() const { return static_cast<bool>(out_); }

  // Every non-empty line of text, one call each.
  void Print(std::string_view text) const;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled()) Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  DiagnosticFunc out_;
};

}  // namespace vexo::errorreport::client
