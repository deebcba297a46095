// An alternate signal stack for one thread, so that a handler of a fatal
// signal still runs when the signal came from exhausting the thread's own
// stack.
#pragma once

#include <cstddef>
#include <memory>

namespace vexo {

class AltSignalStack {
 public:
  // Big enough for a handler that formats and writes one log line.
  static constexpr size_t kSize = 64 * 1024;

  // Makes a fresh stack of kSize the calling thread's alternate signal stack.
  AltSignalStack();
  // Switches the calling thread's alternate stack off before freeing it, so
  // it must run on the thread that constructed the object.
  ~AltSignalStack();

  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  std::unique_ptr<char[]> mem_;
};

}  // namespace vexo
