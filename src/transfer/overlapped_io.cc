#include "transfer/overlapped_io.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/task.h"

namespace vexo::transfer {

struct OverlappedIO::state {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<size_t>> result;  // guarded by mu

  void Finish(Result<size_t> r) {
    {
      std::lock_guard l(mu);
      result.emplace(std::move(r));
    }
    cv.notify_one();
  }
};

OverlappedIO::~OverlappedIO() {
  if (Pending()) (void)Wait();
}

void OverlappedIO::Start(const Context& ctx, Op op) {
  if (Pending()) (void)Wait();
  auto st = std::make_shared<state>();
  // The task holds the operation; should it not start, the operation is
  // still here to run inline.
  auto held = std::make_shared<Op>(std::move(op));
  Error err = StartTask(ctx, [st, held](const Context&) { st->Finish((*held)()); });
  if (err) st->Finish((*held)());
  state_ = std::move(st);
}

Result<size_t> OverlappedIO::Wait() {
  if (!state_) return Error::New("no file operation is pending");
  std::shared_ptr<state> st = std::move(state_);
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->result.has_value(); });
  return std::move(*st->result);
}

}  // namespace vexo::transfer
