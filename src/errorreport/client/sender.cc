/*
 * Queues events from callers and posts them one after another from a background task, so a caller
 * pays only for the queueing. The count pending_ ties the two sides together: Enqueue raises it,
 * settle() lowers it once an event is dealt with, and Flush waits for it to reach zero. Close
 * refuses new events, drains for the grace period, then stops the task. pending_, closed_ and
 * running_ change under mu_, while limits_ needs no lock because only the task touches it.
 */
#include "errorreport/client/sender.h"

#include "base/task.h"
#include "errorreport/client/envelope.h"

namespace vexo::errorreport::client {

namespace {

std::vector<std::string> requestHeaders(const Sender::Options& o) {
  return {
      fmt::format("Content-Type: {}", kEnvelopeContentType),
      fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=vexo-transfer-util/{}, "
                  "sentry_key={}",
                  o.client_version, o.dsn.public_key())};
}

Category categoryOf(const Event& e) {
  return e.type == EventType::kTransaction ? Category::kTransaction : Category::kError;
}

// A server's text, fit for one diagnostic line whatever it holds.
std::string excerpt(std::string_view body) {
  std::string out;
  for (char c : body.substr(0, 200)) out += c >= ' ' && c < 0x7f ? c : '?';
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Result<std::shared_ptr<Sender>> Sender::Start(Options options) {
  options.http.user_agent = "vexo-transfer-util/" + options.client_version;
  ASSIGN_OR_RETURN(auto http, HttpTransport::New(options.http));
  auto s = std::make_shared<Sender>(std::move(options), std::move(http));
  // The lambda's copy of s keeps the sender alive until run() returns, even if the caller lets go
  // of its own pointer.
  Error err = StartTask(Background(), [s](const Context&) { s->run(s->ctx_); });
  if (err) return Wrap(err, "could not start the sending task");
  return s;
}

Sender::Sender(Options options, std::unique_ptr<HttpTransport> http)
    : options_(std::move(options)),
      url_(options_.dsn.EnvelopeUrl()),
      headers_(requestHeaders(options_)),
      http_(std::move(http)) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

bool Sender::Enqueue(Event event) {
  bool closed;
  {
    std::lock_guard l(mu_);
    closed = closed_;
    // Counted before the event is queued: otherwise the task could settle it first and take
    // pending_ below zero, or Flush could report success with the event still queued.
    if (!closed) ++pending_;
  }
  if (closed) {
    options_.diagnostics.Printf("event {} dropped: the client is closed", event.event_id.Hex());
    return false;
  }
  const EventId id = event.event_id;
  if (queue_.TrySend(std::move(event))) return true;
  settle(1);
  const uint64_t n = ++dropped_full_;
  options_.diagnostics.Printf(
      "event {} dropped: the queue of {} events is full ({} dropped so far)", id.Hex(),
      kQueueCapacity, n);
  return false;
}

bool Sender::Flush(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    // Taking mu_ keeps this wake-up from falling between the waiter's test of ctx.Done() and its
    // going to sleep, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return pending_ == 0 || ctx.Done(); });
  return pending_ == 0;
}

void Sender::Close(Clock::duration grace) {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  queue_.Close();
  auto [ctx, cancel] = WithTimeout(Background(), grace);
  if (!Flush(ctx)) http_->Abort();
  // Cancelled only after the flush, because run() drops whatever it receives once ctx_ is done.
  cancel_();
  cancel();
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !running_; });
}

void Sender::settle(size_t n) {
  std::lock_guard l(mu_);
  pending_ -= n;
  cv_.notify_all();
}

void Sender::run(const Context& ctx) {
  size_t dropped = 0;
  for (;;) {
    Result<Event> e = queue_.Receive(ctx);
    if (!e.ok()) break;
    // A close that ran out of time takes what is still queued as dropped.
    if (ctx.Done()) {
      // The event in hand has already left the queue: with four pending, this one and three
      // drained below make dropped 4, and pending_ ends at 0.
      ++dropped;
      break;
    }
    deliver(*e);
    settle(1);
  }
  while (queue_.TryReceive()) ++dropped;
  if (dropped > 0) options_.diagnostics.Printf("{} queued events dropped at close", dropped);
  std::lock_guard l(mu_);
  pending_ -= dropped;
  running_ = false;
  cv_.notify_all();
}

void Sender::deliver(const Event& event) {
  const std::string id = event.event_id.Hex();
  const Category category = categoryOf(event);
  if (Clock::time_point now = options_.clock(); limits_.Limited(category, now)) {
    options_.diagnostics.Printf("event {} dropped: rate limited for another {:.0f} s", id,
                                seconds(limits_.Until(category) - now));
    return;
  }
  const std::string envelope =
      EncodeEnvelope(event, options_.dsn, std::chrono::system_clock::now());
  Result<HttpResponse> r = http_->Post(url_, headers_, envelope);
  if (!r.ok()) {
    options_.diagnostics.Printf("event {} dropped: {}", id, r.error());
    return;
  }
  const Clock::time_point now = options_.clock();
  // Applied before the status is looked at, so that the 429 line below reads the new limit.
  limits_.Update(r->status, r->retry_after, r->rate_limits, now);
  if (r->status >= 200 && r->status < 300) {
    options_.diagnostics.Printf("event {} sent", id);
  } else if (r->status == 429) {
    options_.diagnostics.Printf("event {} dropped: rate limited for {:.0f} s", id,
                                seconds(limits_.Until(category) - now));
  } else {
    options_.diagnostics.Printf("event {} dropped: the server answered {}: {}", id, r->status,
                                excerpt(r->body));
  }
}

}  // namespace vexo::errorreport::client
