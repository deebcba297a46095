#include "stack/stack_frames.h"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>

namespace vexo::stack {

namespace {

// The file name of the object `address` lies in; empty when the loader
// cannot tell.
std::string moduleOf(uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(address), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

}  // namespace

std::vector<Frame> Current(size_t skip, size_t limit) {
  // One frame for this function itself.
  const boost::stacktrace::stacktrace trace(skip + 1, limit);
  std::vector<Frame> out;
  out.reserve(trace.size());
  for (const boost::stacktrace::frame& f : trace) {
    Frame frame;
    frame.address = reinterpret_cast<uintptr_t>(f.address());
    frame.function = f.name();
    frame.file = f.source_file();
    frame.line = static_cast<uint32_t>(f.source_line());
    frame.module = moduleOf(frame.address);
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace vexo::stack
