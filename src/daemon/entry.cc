#include "daemon/entry.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef __APPLE__
#include <sys/sysctl.h>

#include <climits>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/task.h"
#include "daemon/flags.h"
#include "daemon/process.h"
#include "daemon/rpc_server.h"
#include "daemon/services.h"
#include "errorreport/sentry.h"
#include "hashing/imageio/memory_budget.h"
#include "kernel/kernel.h"
#include "log/log.h"
#include "transfer/connection_manager.h"
#include "transfer/transfer_manager.h"

namespace vexo::daemon {

int HashParallelCount(unsigned logical_processors) {
  return std::max(1, static_cast<int>(logical_processors / 2));
}

namespace {

Result<std::shared_ptr<kernel::Kernel>> startKernel(const Context& ctx,
                                                    const ServicesConfig& config) {
  RETURN_IF_ERROR(registerHashingAlgos());
  ASSIGN_OR_RETURN(auto services, ProcessServices(config));
  log::WithField("ServiceCount", services.size()).Info("about to start kernel");
  auto k = kernel::Kernel::New(ctx);
  for (const auto& m : services) {
    if (Error e = m->Add(k.get())) {
      log::WithError(e).WithField("Service", m->Name()).Error("could not add service to kernel");
      return e;
    }
  }
  if (Error e = k->StartAll(ctx)) {
    log::WithError(e).Error("could not start all services on kernel");
    return e;
  }
  log::Info("successfully started all client services in kernel");
  return k;
}

// What calls cut off by the RPC server's hard stop are given to return, and
// the server to wind down its threads: moments in an ordinary build (hashing
// stops when its call ends), up to about a second in a sanitizer build on a
// busy machine.
constexpr auto kShutdownMargin = std::chrono::seconds(2);

// A handler that ignores the end of its call (blocked in a system call, say)
// would keep the server's stop from returning, and the process alive, for
// good. Past the graceful stop's bound and the margin the process ends
// regardless, with the status of an orderly shut-down; every log line is
// already written (the log's writes are unbuffered). The returned function
// disarms it once the stop has finished.
CancelFunc armShutdownWatchdog() {
  auto [stopped, disarm] = WithCancel(Background());
  Error err = StartTask(Background(), [stopped = stopped](const Context&) {
    const auto limit = RpcServer::kGracefulStopLimit + kShutdownMargin;
    if (stopped.WaitFor(limit)) return;
    log::WithField("Limit", std::chrono::duration_cast<std::chrono::seconds>(limit))
        .Warning("shut-down did not finish in time; ending the process");
    _exit(0);
  });
  if (err) log::WithError(err).Warning("could not start the shut-down watchdog");
  return disarm;
}

// The budget for decoded pictures is a quarter of physical memory unless the
// environment sets it in MiB; tests and small machines use that.
constexpr char kPictureMemoryVariable[] = "VEXO_PICTURE_MEMORY_MB";

void configurePictureMemory() {
  const char* text = std::getenv(kPictureMemoryVariable);
  if (!text || !*text) return;
  char* end = nullptr;
  errno = 0;
  const unsigned long long mib = std::strtoull(text, &end, 10);
  // Past 2^40 MiB the byte count would overflow; no machine has that.
  if (errno != 0 || *end != '\0' || mib == 0 || mib > (1ull << 40) || text[0] == '-') {
    log::WithField("Variable", kPictureMemoryVariable)
        .WithField("Value", std::string(text))
        .Warning("ignoring an invalid picture memory budget");
    return;
  }
  imageio::PictureMemory().SetLimit(static_cast<uint64_t>(mib) << 20);
  log::WithField("MiB", static_cast<uint64_t>(mib)).Info("picture memory budget set");
}

// Every connection, file and pipe takes a descriptor, and the usual soft
// limit (1,024; 256 on macOS) runs out under a burst of idle connections to
// the local port, while the hard limit, which any process may raise its soft
// limit to, is far higher.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::WithError(ErrnoError(errno)).Warning("could not read the open files limit");
    return;
  }
  rlim_t target = limit.rlim_max;
#ifdef __APPLE__
  // The hard limit is often RLIM_INFINITY, and the system refuses a soft
  // limit past the descriptors one process may have.
  int per_process = 0;
  size_t size = sizeof per_process;
  const bool known = sysctlbyname("kern.maxfilesperproc", &per_process, &size, nullptr, 0) == 0;
  target = std::min<rlim_t>(target, known && per_process > 0 ? per_process : OPEN_MAX);
#endif
  const uint64_t from = limit.rlim_cur;
  if (limit.rlim_cur >= target) {
    log::WithField("Limit", from).Debug("the open files limit is as high as it may go");
    return;
  }
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::WithError(ErrnoError(errno))
        .WithField("From", from)
        .WithField("To", uint64_t{target})
        .Warning("could not raise the open files limit");
    return;
  }
  log::WithField("From", from)
      .WithField("To", uint64_t{target})
      .Info("raised the open files limit");
}

constexpr auto kSentryFlushLimit = std::chrono::seconds(2);

// How long shut-down waits for cancelled transfers to tell their servers.
constexpr auto kCancelTransfersLimit = std::chrono::seconds(3);

// The live-transfer step of shut-down. It runs before the kernel stops, while
// the transfer manager can still be looked up. By default live transfers are
// cancelled, and the runs get a few seconds to tell their servers; after a
// Shutdown asking for transfers to complete, it waits while any transfer is
// queued or processing (paused and failed ones would never finish and do not
// hold it up); a further signal or Shutdown call turns that wait into the
// default.
void settleLiveTransfers(kernel::Kernel* k, bool clear_ongoing, Channel<int>& cancel_chan) {
  auto manager = kernel::GetService(k, transfer::ServiceKeyTransferManager);
  if (!manager.ok()) {
    log::WithError(manager.error()).Error("could not settle live transfers");
    return;
  }
  // With no server ever known no run has started and none will: nothing can
  // complete and there is nobody to tell, so cancelling is all there is.
  auto servers = kernel::GetService(k, transfer::ServiceKeyConnectionManager);
  if (servers.ok() && (*servers)->Len() == 0) {
    (*manager)->CancelAll(Background());
    return;
  }
  if (!clear_ongoing) {
    log::Info("waiting for live transfers to complete");
    auto [wait, stop] = WithCancel(Background());
    // A signal while waiting (the queue is empty again once the first
    // request was taken) gives up on the wait and cancels instead.
    Error e = StartTask(wait, [&cancel_chan, stop = stop](const Context& c) {
      if (cancel_chan.Receive(c).ok()) stop();
    });
    // Without the watcher no signal could end the wait: cancel instead.
    if (!e) e = (*manager)->WaitForLiveTransfers(wait);
    stop();
    if (!e) return;
    log::Info("stopped waiting for live transfers");
  }
  auto [bounded, cancel] = WithTimeout(Background(), kCancelTransfersLimit);
  if (Error e = (*manager)->CancelAllAndWait(bounded)) {
    log::WithError(e).Warning("transfers still running at shut-down");
  }
  cancel();
}

}  // namespace

int Main(const std::string& program, const std::vector<std::string>& args) {
  // SIGINT and SIGTERM are taken by one task instead of ending the process;
  // blocking them before any thread starts makes every thread inherit that.
  sigset_t term_signals;
  sigemptyset(&term_signals);
  sigaddset(&term_signals, SIGINT);
  sigaddset(&term_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term_signals, nullptr);

  // Before the log moves to its file: whoever starts the daemon sees on its
  // standard error that this build can report errors.
  log::Info("sentry enabled build");
  log::InitLog();
  log::InstallFatalSignalHandlers();

  ParseOutcome flags = ParseFlags(program, args);
  if (flags.kind != ParseOutcome::kRun) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.kind == ParseOutcome::kHelp ? 0 : 2;
  }
  const ServicesConfig services_config{flags.flags.trusted_certs, flags.flags.stall_timeout};
  configurePictureMemory();

  Channel<int> cancel_chan(1);
  std::atomic<bool> clear_ongoing{true};
  Error signals_err = StartTask(Background(), [&cancel_chan, term_signals](const Context&) {
    for (;;) {
      int sig = 0;
      if (sigwait(&term_signals, &sig) != 0) continue;
      cancel_chan.TrySend(sig);  // dropped while a request is already queued
    }
  });
  if (signals_err) log::WithError(signals_err).Fatal("could not subscribe to termination signals");
  // Shut-down bounds its waits with deadlines; their thread must not be the
  // one that cannot start under a thread limit.
  if (Error e = StartDeadlineTimer()) log::WithError(e).Fatal("could not start the deadline timer");

  const Context ctx = Background();
  log::WithContext(ctx)
      .WithField("Version", kVersion)
      .WithField("BranchName", kEnvBranchName)
      .Info("starting the transfer utility");
  raiseOpenFilesLimit();

  auto k = startKernel(ctx, services_config);
  if (!k.ok()) log::WithContext(ctx).WithError(k.error()).Fatal("could not start kernel");

  ProcessControl pc{&cancel_chan, &clear_ongoing,
                    HashParallelCount(std::thread::hardware_concurrency())};
  // Kept for the life of the process: tearing the framework down after the
  // stop can wait for threads it can no longer start under a thread limit,
  // and the process ends right after the stop anyway.
  static RpcServer* const kept = new RpcServer(*k, pc);
  RpcServer& rpc = *kept;
  if (Error e = rpc.Run(ctx, flags.flags.port)) {
    log::WithContext(ctx).WithError(e).Fatal("could not run RPC server");
  }

  (void)cancel_chan.Receive(Background());
  settleLiveTransfers(k->get(), clear_ongoing.load(), cancel_chan);
  // Each service's stop is bounded by the kernel; the server's is not.
  (*k)->StopAll(Background());
  const CancelFunc disarm = armShutdownWatchdog();
  rpc.Stop(Background());
  disarm();
  // Errors of the shut-down itself are reported too, but a silent report
  // endpoint must not keep the process alive.
  if (!errorreport::FlushSentry(kSentryFlushLimit)) {
    log::Warning("error reports still queued at shut-down were dropped");
  }
  return 0;
}

}  // namespace vexo::daemon
