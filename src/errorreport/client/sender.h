// Delivery: one background task takes events from a bounded queue and sends
// each in its envelope, one request at a time, under the service's rate
// limits. Queueing never waits; a full queue drops the newest event. Failed
// requests (network errors, time-outs, 4xx and 5xx answers) drop their event:
// nothing is kept for later, nothing is written to disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "errorreport/client/diagnostics.h"
#include "errorreport/client/dsn.h"
#include "errorreport/client/event.h"
#include "errorreport/client/http_transport.h"
#include "errorreport/client/rate_limits.h"

namespace vexo::errorreport::client {

class Sender : public std::enable_shared_from_this<Sender> {
 public:
  static constexpr size_t kQueueCapacity = 100;

  struct Options {
    Dsn dsn{};
    std::string client_version{};  // in the auth header and the user agent
    HttpTransport::Options http{};
    std::function<Clock::time_point()> clock{};  // of the rate limits
    Diagnostics diagnostics{};
  };

  // Starts the sending task.
  static Result<std::shared_ptr<Sender>> Start(Options options);

  // Queues the event without waiting. False when the queue is full or the
  // sender is closed: the event is dropped, and the drop counted in a
  // diagnostic line.
  bool Enqueue(Event event);

  // Waits until nothing is queued or being sent, or until ctx ends; whether
  // everything was dealt with.
  bool Flush(const Context& ctx);

  // Takes no more events and gives those queued until `grace` has passed;
  // then drops what is left and abandons the request under way. Returns once
  // the task has ended. Later calls only wait for that.
  void Close(Clock::duration grace);

  // Events dropped because the queue was full.
  uint64_t DroppedQueueFull() const { return dropped_full_; }

  // For make_shared; use Start.
  Sender(Options options, std::unique_ptr<HttpTransport> http);

 private:
  void run(const Context& ctx);
  void deliver(const Event& event);
  void settle(size_t n);

  const Options options_;
  const std::string url_;
  const std::vector<std::string> headers_;
  const std::unique_ptr<HttpTransport> http_;
  Channel<Event> queue_{kQueueCapacity};
  RateLimits limits_;  // the task's own
  std::atomic<uint64_t> dropped_full_{0};
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_ = 0;  // queued or being sent
  bool closed_ = false;
  bool running_ = true;
};

}  // namespace vexo::errorreport::client
