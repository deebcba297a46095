#include "daemon/entry.h"

#include <pthread.h>
#include <signal.h>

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
#include "hashing/imageio/memory_budget.h"
#include "kernel/kernel.h"
#include "log/log.h"

namespace vexo::daemon {

int HashParallelCount(unsigned logical_processors) {
  return std::max(1, static_cast<int>(logical_processors / 2));
}

namespace {

Result<std::shared_ptr<kernel::Kernel>> startKernel(const Context& ctx) {
  if (Error e = registerHashingAlgos()) return e;
  auto services = ProcessServices();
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

// The live-transfer step of shut-down. It runs before the kernel stops, while
// the transfer manager can still be looked up.
void settleLiveTransfers(kernel::Kernel*, bool) {}

}  // namespace

int Main(const std::string& program, const std::vector<std::string>& args) {
  // SIGINT and SIGTERM are taken by one task instead of ending the process;
  // blocking them before any thread starts makes every thread inherit that.
  sigset_t term_signals;
  sigemptyset(&term_signals);
  sigaddset(&term_signals, SIGINT);
  sigaddset(&term_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term_signals, nullptr);

  log::InitLog();
  log::InstallFatalSignalHandlers();

  ParseOutcome flags = ParseFlags(program, args);
  if (flags.kind != ParseOutcome::kRun) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.kind == ParseOutcome::kHelp ? 0 : 2;
  }
  SetTrustedCertsFile(flags.flags.trusted_certs);
  configurePictureMemory();

  Channel<int> cancel_chan(1);
  std::atomic<bool> clear_ongoing{true};
  StartTask(Background(), [&cancel_chan, term_signals](const Context&) {
    for (;;) {
      int sig = 0;
      if (sigwait(&term_signals, &sig) != 0) continue;
      cancel_chan.TrySend(sig);  // dropped while a request is already queued
    }
  });

  const Context ctx = Background();
  log::WithContext(ctx)
      .WithField("Version", kVersion)
      .WithField("BranchName", kEnvBranchName)
      .Info("starting the transfer utility");

  auto k = startKernel(ctx);
  if (!k.ok()) log::WithContext(ctx).WithError(k.error()).Fatal("could not start kernel");

  ProcessControl pc{&cancel_chan, &clear_ongoing,
                    HashParallelCount(std::thread::hardware_concurrency())};
  RpcServer rpc(*k, pc);
  if (Error e = rpc.Run(ctx, flags.flags.port)) {
    log::WithContext(ctx).WithError(e).Fatal("could not run RPC server");
  }

  (void)cancel_chan.Receive(Background());
  settleLiveTransfers(k->get(), clear_ongoing.load());
  (*k)->StopAll(Background());
  rpc.Stop(Background());
  return 0;
}

}  // namespace vexo::daemon
