// A log writer that keeps every line it is given, for tests that look at
// what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace vexo::log {

class CaptureWriter : public Writer {
 public:
  vexo::Error Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return {};
  }
  // The lines written so far, oldest first.
  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace vexo::log
