// The context of one call of the local server, for handlers on the
// synchronous API.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/task.h"

namespace vexo::daemon {

// Ends when the client cancels the call, when the client's deadline passes,
// when `also` ends (the daemon stopping, say), or when the handler is done
// with it. The synchronous server has no callback for a client's
// cancellation, so a poll notices it. Each look drives the call's completion
// queue, and the application keeps a Subscribe call open all the time: the
// period is what an idle daemon pays for it.
class CallContext {
 public:
  static constexpr auto kCancelPoll = std::chrono::milliseconds(100);

  explicit CallContext(grpc::ServerContext* gctx, const Context& also = Background()) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
    const auto left = gctx->deadline() - std::chrono::system_clock::now();
    // A call without a deadline reports the farthest time there is.
    if (left < std::chrono::hours(24 * 365)) {
      auto [timed, cancel_timer] = WithTimeout(ctx_, left);
      ctx_ = timed;
      cancel_timer_ = cancel_timer;
    }
    also_ = also.OnDone(cancel_);
    Error err = StartTask(Background(), [gctx, ctx = ctx_, cancel = cancel_, done = done_](const Context&) {
      while (!ctx.WaitFor(kCancelPoll)) {
        if (gctx->IsCancelled()) cancel();
      }
      (void)done->Send(Background(), true);
    });
    // Short of threads the client's cancel goes unnoticed; the deadline,
    // `also` and the end of the handler still end the context.
    if (err) (void)done_->TrySend(true);
  }
  // Ends the context and waits for the poll, which must not outlive the call.
  ~CallContext() {
    also_.Reset();
    cancel_();
    (void)done_->Receive(Background());
    if (cancel_timer_) cancel_timer_();
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const Context& get() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  CancelFunc cancel_timer_;
  Registration also_;
  std::shared_ptr<Channel<bool>> done_ = std::make_shared<Channel<bool>>(1);
};

}  // namespace vexo::daemon
