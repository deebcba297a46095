// StartTask is the one way a concurrent task starts: it applies the process's
// task hooks and records a crash escaping the task before the process ends.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"

namespace vexo {

using TaskHook = std::function<Context(const Context&)>;
using TaskFunc = std::function<void(const Context&)>;

// Starts fn as a new concurrent task on the cached pool and returns at once.
void StartTask(const Context& ctx, TaskFunc fn);

// Appends a hook; tasks that begin afterwards apply it.
void AddTaskHook(TaskHook hook);

// Records a crash: message and stack trace. The logger installs the reporter
// that writes it at its most severe level; until then it goes to stderr.
using CrashReporter = void (*)(const std::string& message, const std::string& stack);
void SetCrashReporter(CrashReporter reporter);

// The current thread's stack trace as text.
std::string CurrentStackTrace();

// Reports the crash with the current stack and ends the process (status 2).
[[noreturn]] void ReportCrashAndExit(const std::string& message);

}  // namespace vexo
