// Process entry: start-up, serving and the orderly shut-down.
#pragma once

#include <string>
#include <vector>

namespace vexo::daemon {

// Runs the daemon; returns the process's exit status.
int Main(const std::string& program, const std::vector<std::string>& args);

}  // namespace vexo::daemon
