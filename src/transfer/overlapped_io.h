// One file operation that runs on a task of its own while a transfer run
// talks to the server: a download writes a chunk while it asks for the next
// and receives it. (An upload needs none: it reads its next chunk on its own
// task while it waits for the server to take the one it sent.)
//
// Contract:
// - At most one operation at a time: Start waits for the one before.
// - Wait is the only way to an operation's result. The destructor waits as
//   well, so an operation never outlives the buffer or file it works on.
// - When no task can be started, the operation runs inline in Start.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/task.h"

namespace vexo::transfer {

template <typename T>
class OverlappedIO {
 public:
  using Op = std::function<Result<T>()>;

  OverlappedIO() = default;
  ~OverlappedIO() {
    if (Pending()) (void)Wait();
  }
  OverlappedIO(const OverlappedIO&) = delete;
  OverlappedIO& operator=(const OverlappedIO&) = delete;

  // Starts op on a task under ctx, after waiting for the previous operation,
  // whose result is dropped.
  void Start(const Context& ctx, Op op) {
    if (Pending()) (void)Wait();
    auto st = std::make_shared<state>();
    // The task holds the operation; should it not start, the operation is
    // still here to run inline.
    auto held = std::make_shared<Op>(std::move(op));
    Error err = StartTask(ctx, [st, held](const Context&) { st->Finish((*held)()); });
    if (err) st->Finish((*held)());
    state_ = std::move(st);
  }

  // Whether an operation was started and its result not yet taken.
  bool Pending() const { return state_ != nullptr; }

  // Waits for the operation started last and hands over its result; an
  // error when none is pending.
  Result<T> Wait() {
    if (!state_) return Error::New("no file operation is pending");
    std::shared_ptr<state> st = std::move(state_);
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->result.has_value(); });
    return std::move(*st->result);
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;  // guarded by mu

    void Finish(Result<T> r) {
      {
        std::lock_guard l(mu);
        result.emplace(std::move(r));
      }
      cv.notify_one();
    }
  };
  std::shared_ptr<state> state_;
};

}  // namespace vexo::transfer
