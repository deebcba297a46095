// StartTask is the one way a concurrent task starts: it applies the process's
// task hooks and records a crash escaping the task before the process ends.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vexo {

using TaskHook = std::function<Context(const Context&)>;
using TaskFunc = std::function<void(const Context&)>;

// Starts fn as a new concurrent task on the cached pool and returns at once.
// The task runs on an idle pool thread or on a thread started for it; it never
// waits for another task to finish. When no thread is idle and none can be
// started (a thread limit of the process or the machine), fn is dropped unrun
// and the error, which has ErrTaskNotStarted() as its cause, says why.
[[nodiscard]] Error StartTask(const Context& ctx, TaskFunc fn);

// The cause of every StartTask failure.
const Error& ErrTaskNotStarted();

// Appends a hook; tasks that begin afterwards apply it.
void AddTaskHook(TaskHook hook);

// ctx with every task hook applied, as a new task sees it; for work that
// starts afresh inside a task it already runs on.
Context ApplyTaskHooks(Context ctx);

// Records a crash: message and stack trace. The logger installs the reporter
// that writes it at its most severe level; until then it goes to stderr.
using CrashReporter = void (*)(const std::string& message, const std::string& stack);
void SetCrashReporter(CrashReporter reporter);

// The current thread's stack trace as text.
std::string CurrentStackTrace();

// Reports the crash with the current stack and ends the process (status 2).
[[noreturn]] void ReportCrashAndExit(const std::string& message);

namespace detail {

// How the pool starts a thread that runs body; an error when the system
// refuses. Tests swap it to count thread starts or to refuse them.
using ThreadStarter = Error (*)(std::function<void()> body);

// The real one: a detached std::thread.
Error StartDetachedThread(std::function<void()> body);

// Installs starter (nullptr: the real one) and returns the previous one.
ThreadStarter SetThreadStarter(ThreadStarter starter);

}  // namespace detail

}  // namespace vexo
