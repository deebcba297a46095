// The daemon's command line: single-dash flags (-port 9092, -port=9092).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace vexo::daemon {

struct Flags {
  std::string port = "9091";
  // PEM bundle trusted for transfer servers that are not marked IsSSL.
  std::string trusted_certs;
  // How long a transfer server may keep a run waiting for an answer that is
  // due at once; 0 for no limit.
  std::chrono::milliseconds stall_timeout{120'000};
};

// A duration as the command line writes it: a sequence of decimal numbers,
// each with a unit ("ns", "us", "µs", "ms", "s", "m", "h"), as in "1.5s" or
// "2m30s"; "0" alone is zero. Negative durations are refused.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& text);

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Flags flags;
  // For kHelp and kError: what goes to standard error (the error line, if
  // any, followed by the usage text).
  std::string message;
};

ParseOutcome ParseFlags(const std::string& program, const std::vector<std::string>& args);

// The usage text listing every flag with its usage text and default.
std::string Usage(const std::string& program);

}  // namespace vexo::daemon
