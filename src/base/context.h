// Contexts carry cancellation, deadlines and request-scoped values across
// tasks. A context is a cheap shared handle; cancelling a context cancels
// every context derived from it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"

namespace vexo {

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

// The error of a context ended by its cancel function: "context canceled".
const Error& ErrCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

// Ends a callback registration when destroyed (or at Reset).
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Registration& operator=(Registration&& o) noexcept {
    if (this != &o) {
      Reset();
      state_ = std::move(o.state_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  // Deregisters; returns true when the callback had not run and now never will.
  bool Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // Background(): never ends, holds no values.
  Context();

  bool Done() const;
  // Empty while the context is live; ErrCanceled() or ErrDeadlineExceeded()
  // (or the cause given to the cancel) once it has ended.
  Error Err() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the time passes; true when it ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn (in the cancelling thread; it must be quick and must not block)
  // once the context ends; at once, in this thread, if it has ended already.
  // The callback stays registered as long as the returned Registration lives;
  // once the registration is reset or destroyed the callback is not running,
  // so whatever it touches may then be destroyed.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value stored under key by WithValue on this context or an ancestor.
  const std::any* Value(const void* key) const;

 private:
  friend Context WithValue(const Context&, const void*, std::any);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend Context WithoutCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  std::shared_ptr<detail::CancelState> cancel_state() const;

  std::shared_ptr<const detail::ContextNode> node_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// Deadlines are kept by one thread, started on first use. Starting it early
// means that a deadline set later, when no thread can be started (a thread
// limit), still fires; until the thread runs, deadlines are only queued.
Error StartDeadlineTimer();
Context WithValue(const Context& parent, const void* key, std::any value);
// Keeps the parent's values but not its cancellation.
Context WithoutCancel(const Context& parent);

// Runs fn in a task of its own once ctx ends; when no task can be started for
// it, fn runs on the task that ended ctx instead of being lost. The returned
// function stops the registration: it returns true when fn had not been
// started and never will be.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace vexo
