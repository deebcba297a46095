// The frames of the calling thread's stack, for crash and error reports: what
// a person needs to find the code (function, file and line where the build
// kept them, the address, the binary it lies in), read from the running
// process without starting another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::stack {

struct Frame {
  std::string function;  // demangled; empty when the binary has no name for it
  std::string file;      // source file, where debug information says so
  uint32_t line = 0;
  uintptr_t address = 0;
  std::string module;  // the executable or shared library holding the address
};

// The calling thread's stack, innermost call first, leaving out `skip`
// frames above the caller (the caller's own frame is never included) and
// holding at most `limit` frames.
std::vector<Frame> Current(size_t skip = 0, size_t limit = 64);

}  // namespace vexo::stack
