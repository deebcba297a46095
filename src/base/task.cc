#include "base/task.h"

#include <execinfo.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/signal_stack.h"

namespace vexo {

namespace {

std::mutex g_hooks_mu;
// Never destroyed, like the pool: a task may start while the process exits.
std::vector<TaskHook>& g_hooks = *new std::vector<TaskHook>();

void StderrCrashReporter(const std::string& message, const std::string& stack) {
  std::fprintf(stderr, "panic: %s\n%s\n", message.c_str(), stack.c_str());
}

std::atomic<CrashReporter> g_reporter{&StderrCrashReporter};

std::atomic<detail::ThreadStarter> g_thread_starter{&detail::StartDetachedThread};

// A cached pool: an idle thread takes the next task, a new thread starts when
// none is idle, and idle threads retire after a while. No task ever waits for
// another task to finish.
//
// A task is queued only while more threads are idle than tasks are queued.
// A thread counted idle looks at the queue whenever it next holds the lock
// (woken, timed out or spuriously), so every queued task is owed to an idle
// thread even when a busy thread, finishing first, takes it instead; then the
// woken thread finds nothing and goes back to waiting, still counted idle.
// Otherwise the task is handed to a new thread as its first task, so a thread
// that cannot be started leaves nothing behind.
class TaskPool {
 public:
  static TaskPool& Get() {
    static TaskPool* pool = new TaskPool();  // threads may outlive static destruction
    return *pool;
  }

  Error Submit(std::function<void()> fn) {
    if (TryQueue(fn)) return {};
    // The new thread takes the task out of the holder, so what the task
    // holds is released when it ends, not when the thread retires; a thread
    // that never starts leaves it in the holder.
    auto holder = std::make_shared<std::function<void()>>(std::move(fn));
    Error err = g_thread_starter.load()([this, holder] {
      std::function<void()> first = std::move(*holder);
      *holder = nullptr;
      Worker(std::move(first));
    });
    if (!err) return {};
    // A thread may have gone idle meanwhile; it can still take the task.
    if (TryQueue(*holder)) return {};
    return err;
  }

 private:
  static constexpr auto kIdleRetire = std::chrono::seconds(30);

  bool TryQueue(std::function<void()>& fn) {
    std::lock_guard l(mu_);
    if (queue_.size() >= idle_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

  void Worker(std::function<void()> first) {
    // Each pool thread gets its own alternate signal stack, so a fatal signal
    // caused by a task (a stack overflow included) can still be recorded.
    const AltSignalStack alt_stack;
    first();
    first = nullptr;
    std::unique_lock l(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        fn();
        fn = nullptr;
        l.lock();
        continue;
      }
      ++idle_;
      bool woke = cv_.wait_for(l, kIdleRetire, [&] { return !queue_.empty(); });
      --idle_;
      if (!woke) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for the queue, or woken and not yet back
};

void RunTask(Context ctx, const TaskFunc& fn) {
  try {
    fn(ApplyTaskHooks(std::move(ctx)));
  } catch (const std::exception& e) {
    ReportCrashAndExit(e.what());
  } catch (...) {
    ReportCrashAndExit("unknown exception");
  }
}

}  // namespace

const Error& ErrTaskNotStarted() {
  static const Error& e = Immortal(Error::Fixed("ErrTaskNotStarted", "could not start task"));
  return e;
}

Error StartTask(const Context& ctx, TaskFunc fn) {
  return TaskPool::Get().Submit([ctx, fn = std::move(fn)] { RunTask(ctx, fn); });
}

namespace detail {

Error StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return Error::WithCause(
        fmt::format("{}: {}", ErrTaskNotStarted().Message(), e.code().message()),
        ErrTaskNotStarted());
  } catch (const std::exception& e) {
    return Error::WithCause(fmt::format("{}: {}", ErrTaskNotStarted().Message(), e.what()),
                            ErrTaskNotStarted());
  }
}

ThreadStarter SetThreadStarter(ThreadStarter starter) {
  return g_thread_starter.exchange(starter ? starter : &StartDetachedThread);
}

}  // namespace detail

void AddTaskHook(TaskHook hook) {
  std::lock_guard l(g_hooks_mu);
  g_hooks.push_back(std::move(hook));
}

Context ApplyTaskHooks(Context ctx) {
  std::vector<TaskHook> hooks;
  {
    std::lock_guard l(g_hooks_mu);
    hooks = g_hooks;
  }
  for (const auto& h : hooks) ctx = h(ctx);
  return ctx;
}

void SetCrashReporter(CrashReporter reporter) {
  g_reporter.store(reporter ? reporter : &StderrCrashReporter);
}

std::string CurrentStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += symbols ? symbols[i] : "?";
  }
  free(symbols);
  return out;
}

void ReportCrashAndExit(const std::string& message) {
  g_reporter.load()(message, CurrentStackTrace());
  _exit(2);
}

}  // namespace vexo
