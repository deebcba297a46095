// One file read or write that runs on a task of its own while a transfer run
// talks to the server: an upload reads its next chunk while the server takes
// the current one, a download writes a chunk while it asks for the next.
//
// Contract:
// - At most one operation at a time: Start waits for the one before.
// - Wait is the only way to an operation's result. The destructor waits as
//   well, so an operation never outlives the buffer or file it works on.
// - When no task can be started, the operation runs inline in Start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"

namespace vexo::transfer {

class OverlappedIO {
 public:
  using Op = std::function<Result<size_t>()>;

  OverlappedIO() = default;
  ~OverlappedIO();
  OverlappedIO(const OverlappedIO&) = delete;
  OverlappedIO& operator=(const OverlappedIO&) = delete;

  // Starts op on a task under ctx, after waiting for the previous operation,
  // whose result is dropped.
  void Start(const Context& ctx, Op op);
  // Whether an operation was started and its result not yet taken.
  bool Pending() const { return state_ != nullptr; }
  // Waits for the operation started last and hands over its result; an
  // error when none is pending.
  Result<size_t> Wait();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace vexo::transfer
