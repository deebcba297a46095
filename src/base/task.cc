#include "base/task.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signal_stack.h"

namespace vexo {

namespace {

std::mutex g_hooks_mu;
std::vector<TaskHook> g_hooks;

void StderrCrashReporter(const std::string& message, const std::string& stack) {
  std::fprintf(stderr, "panic: %s\n%s\n", message.c_str(), stack.c_str());
}

std::atomic<CrashReporter> g_reporter{&StderrCrashReporter};

// A cached pool: an idle thread takes the next task, a new thread starts when
// none is idle, and idle threads retire after a while. No task ever waits for
// another task to finish.
class TaskPool {
 public:
  static TaskPool& Get() {
    static TaskPool* pool = new TaskPool();  // threads may outlive static destruction
    return *pool;
  }

  void Submit(std::function<void()> fn) {
    std::unique_lock l(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ > waking_) {
      ++waking_;
      cv_.notify_one();
      return;
    }
    l.unlock();
    std::thread([this] { Worker(); }).detach();
  }

 private:
  static constexpr auto kIdleRetire = std::chrono::seconds(30);

  void Worker() {
    // Each pool thread gets its own alternate signal stack, so a fatal signal
    // caused by a task (a stack overflow included) can still be recorded.
    const AltSignalStack alt_stack;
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
      if (waking_ > 0) --waking_;
      if (!woke) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int waking_ = 0;
};

void RunTask(Context ctx, const TaskFunc& fn) {
  try {
    std::vector<TaskHook> hooks;
    {
      std::lock_guard l(g_hooks_mu);
      hooks = g_hooks;
    }
    for (const auto& h : hooks) ctx = h(ctx);
    fn(ctx);
  } catch (const std::exception& e) {
    ReportCrashAndExit(e.what());
  } catch (...) {
    ReportCrashAndExit("unknown exception");
  }
}

}  // namespace

void StartTask(const Context& ctx, TaskFunc fn) {
  TaskPool::Get().Submit([ctx, fn = std::move(fn)] { RunTask(ctx, fn); });
}

void AddTaskHook(TaskHook hook) {
  std::lock_guard l(g_hooks_mu);
  g_hooks.push_back(std::move(hook));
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
