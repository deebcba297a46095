/*
 * Implements contexts as nodes linked to their parents, each pointing at the nearest CancelState
 * or at none. The first Cancel on a state records its error, wakes waiters and runs the registered
 * callbacks; a child registers its own Cancel with its parent's state, so an ending travels down
 * the tree. Deadlines are entries in one process-wide queue whose thread calls the same Cancel.
 * Callbacks run with no state mutex or timer mutex held by the code that calls them, because they
 * lock other states and the queue.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/task.h"

namespace vexo {

const Error& ErrCanceled() {
  static const Error& e =
      Immortal(Error::Fixed("ErrCanceled", "context canceled", StatusCode::kCancelled));
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error& e = Immortal(Error::Fixed("ErrDeadlineExceeded", "context deadline exceeded",
                                                StatusCode::kDeadlineExceeded));
  return e;
}

namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  // Empty while the context is live. It is set once, under mu, and never changes afterwards, so
  // the first cause wins.
  Error err;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Callbacks taken by Cancel and not finished yet, and the thread running them.
  std::set<uint64_t> running;
  std::thread::id canceller;
  std::condition_variable callback_done;
  // Ids start at 1 because Add returns 0 to say that fn has already run.
  uint64_t next_id = 1;
  // The registration of this state with its parent, dropped when it ends.
  Registration parent_link;
  uint64_t timer_id = 0;

  bool Done() {
    std::lock_guard l(mu);
    return static_cast<bool>(err);
  }

  void Cancel(const Error& cause);

  // Returns the id, or 0 after running fn at once because the state had ended.
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard l(mu);
      // Testing err and inserting under one lock means that Cancel either finds this callback in
      // the map or has already set err, so none is lost.
      if (!err) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    // Runs unlocked, because fn may lock this state again, as the callback made in WithCancel does
    // to read err.
    fn();
    return 0;
  }

  // Deregisters; returns true when the callback had not started. When it is
  // running in another thread, waits for it to finish, so that whatever it
  // touches may be destroyed once this returns.
  bool Remove(uint64_t id) {
    std::unique_lock l(mu);
    if (callbacks.erase(id) > 0) return true;
    // A callback that drops its own registration runs on the cancelling thread; waiting there
    // would be waiting for itself.
    if (canceller != std::this_thread::get_id()) {
      callback_done.wait(l, [&] { return running.count(id) == 0; });
    }
    return false;
  }
};

// The deadlines of every context share one timer thread.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // lives for the whole process
    return *t;
  }

  // Deadlines scheduled while the thread cannot start stay queued; they fire
  // once a later attempt has started it.
  uint64_t Schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard l(mu_);
    (void)StartLocked();
    uint64_t id = next_id_++;
    // The id in the key keeps two deadlines with the same time apart.
    by_time_.emplace(std::make_pair(when, id), std::move(fn));
    cv_.notify_one();
    return id;
  }

  Error Start() {
    std::lock_guard l(mu_);
    return StartLocked();
  }

  void Cancel(uint64_t id) {
    std::lock_guard l(mu_);
    // The map is ordered by time, so finding an id takes a scan. An entry the loop has already
    // taken is not found, and the call does nothing.
    for (auto it = by_time_.begin(); it != by_time_.end(); ++it) {
      if (it->first.second == id) {
        by_time_.erase(it);
        return;
      }
    }
  }

 private:
  Error StartLocked() {
    if (started_) return {};
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (const std::system_error& e) {
      return Errorf("could not start the deadline timer: {}", e.code().message());
    }
    // Set only after the thread exists, so that the next Schedule or Start retries a failed
    // attempt.
    started_ = true;
    return {};
  }

  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (by_time_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = by_time_.begin();
      // A copy: the entry may be cancelled, and freed, while this waits.
      const Clock::time_point due = it->first.first;
      if (Clock::now() < due) {
        // A new entry may end this wait early, so the loop looks up the earliest deadline again
        // instead of assuming that this one is due.
        cv_.wait_until(l, due);
        continue;
      }
      auto fn = std::move(it->second);
      by_time_.erase(it);
      // fn ends a context, and CancelState::Cancel may call Timers::Cancel, which locks mu_ and
      // would deadlock if it were still held.
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> by_time_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

void CancelState::Cancel(const Error& cause) {
  std::map<uint64_t, std::function<void()>> to_run;
  Registration link;
  uint64_t timer = 0;
  {
    std::lock_guard l(mu);
    if (err) return;
    err = cause;
    to_run.swap(callbacks);
    // Marked in the same locked step as the swap, so Remove can tell a callback that will never
    // run from one it must wait for.
    for (const auto& [id, fn] : to_run) running.insert(id);
    canceller = std::this_thread::get_id();
    link = std::move(parent_link);
    timer = std::exchange(timer_id, 0);
  }
  cv.notify_all();
  if (timer) Timers::Get().Cancel(timer);
  // Must run without mu: it may wait for the parent's callback in another thread, and that
  // callback needs this mutex to get through its own Cancel call.
  link.Reset();
  for (auto& [id, fn] : to_run) {
    fn();
    {
      std::lock_guard l(mu);
      running.erase(id);
    }
    callback_done.notify_all();
  }
}

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable state; null: never ends
  const void* key = nullptr;
  std::any value;
};

}  // namespace detail

bool Registration::Reset() {
  auto s = state_.lock();
  state_.reset();
  // Both fields are cleared before Remove, so a repeated Reset finds nothing and returns false.
  uint64_t id = std::exchange(id_, 0);
  return s && id && s->Remove(id);
}

Context::Context() = default;

std::shared_ptr<detail::CancelState> Context::cancel_state() const {
  return node_ ? node_->cancel : nullptr;
}

bool Context::Done() const {
  auto s = cancel_state();
  return s && s->Done();
}

Error Context::Err() const {
  auto s = cancel_state();
  if (!s) return {};
  std::lock_guard l(s->mu);
  return s->err;
}

void Context::Wait() const {
  auto s = cancel_state();
  if (!s) {
    // Never ends: block for good, as a wait on a background context does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
    return;
  }
  std::unique_lock l(s->mu);
  s->cv.wait(l, [&] { return static_cast<bool>(s->err); });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  auto s = cancel_state();
  if (!s) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock l(s->mu);
  return s->cv.wait_until(l, t, [&] { return static_cast<bool>(s->err); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  auto s = cancel_state();
  if (!s) return Registration();
  uint64_t id = s->Add(std::move(fn));
  if (id == 0) return Registration();
  return Registration(s, id);
}

const std::any* Context::Value(const void* key) const {
  for (const detail::ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Nodes that hold no value have a null key, so a null lookup must match nothing. The nearest
    // node wins over ancestors with the same key.
    if (n->key == key && n->key != nullptr) return &n->value;
  }
  return nullptr;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::CancelState>();
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  node->cancel = state;
  if (auto ps = parent.cancel_state()) {
    std::weak_ptr<detail::CancelState> weak = state;
    // The parent's state stores this lambda, so weak pointers keep it from holding the child alive
    // or making the parent own itself. If the parent has already ended, Add runs it at once and
    // the child starts out ended.
    uint64_t id = ps->Add([weak, ps = std::weak_ptr<detail::CancelState>(ps)] {
      auto child = weak.lock();
      auto par = ps.lock();
      if (child && par) {
        Error e;
        {
          std::lock_guard l(par->mu);
          e = par->err;
        }
        child->Cancel(e);
      }
    });
    if (id != 0) {
      // Declared outside the locked block so that, if it is not handed over, it is destroyed after
      // state->mu is released.
      Registration link(ps, id);
      {
        std::lock_guard l(state->mu);
        if (!state->err) state->parent_link = std::move(link);
      }
      // Cancelled in between: `link` still holds the registration and drops it here.
    }
  }
  std::weak_ptr<detail::CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto state = ctx.cancel_state();
  if (Clock::now() >= deadline) {
    state->Cancel(ErrDeadlineExceeded());
    return {ctx, cancel};
  }
  std::weak_ptr<detail::CancelState> weak = state;
  uint64_t id = detail::Timers::Get().Schedule(deadline, [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded());
  });
  {
    std::lock_guard l(state->mu);
    // The state may have ended after Schedule, when its Cancel still saw timer_id 0 and left the
    // entry queued. In that case id stays nonzero and the entry is removed below.
    if (!state->err) {
      state->timer_id = id;
      id = 0;
    }
  }
  if (id != 0) detail::Timers::Get().Cancel(id);
  return {ctx, cancel};
}

Error StartDeadlineTimer() { return detail::Timers::Get().Start(); }

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  // Sharing the parent's state makes both end together without another registration.
  node->cancel = parent.cancel_state();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  // The returned function owns the registration, so callers must keep it: when its last copy goes,
  // fn is deregistered.
  auto reg = std::make_shared<Registration>();
  *reg = ctx.OnDone([fn = std::move(fn)] {
    if (StartTask(Background(), [fn](const Context&) { fn(); })) fn();
  });
  return [reg] { return reg->Reset(); };
}

}  // namespace vexo
