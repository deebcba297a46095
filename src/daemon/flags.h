// The daemon's command line: single-dash flags (-port 9092, -port=9092).
#pragma once

#include <string>
#include <vector>

namespace vexo::daemon {

struct Flags {
  std::string port = "9091";
  // PEM bundle trusted for transfer servers that are not marked IsSSL.
  std::string trusted_certs;
};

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
