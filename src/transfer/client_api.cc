/*
 * Forwards each client request to the engine service responsible for it. Run stores the kernel and
 * opens the gate, Stop closes it, and in between an operation looks its service up afresh, so no
 * service pointer is kept from one call to the next. Most operations go through target, which logs
 * a failure and gives null; SetFileRoot and SetWorkersPerServer do their own lookup because they
 * must return the cause to the caller.
 */
#include "transfer/client_api.h"

#include "log/log.h"
#include "transfer/connection_manager.h"
#include "transfer/filesystem_manager.h"
#include "transfer/resource_limiter.h"
#include "transfer/transfer_factory.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_worker.h"

namespace vexo::transfer {

Error clientAPI::Run(const Context&, kernel::Kernel* k) {
  // The kernel is set before the state turns to running, so that a call let through by canRun has
  // a kernel to look in.
  k_.Set(k);
  state_.Store(kernel::State::kRunning);
  return {};
}

// Only the state changes; the kernel reference stays, and later calls are turned away by canRun.
void clientAPI::Stop(const Context&) { state_.Store(kernel::State::kStopped); }

// Both ways to fail, a state that does not allow the call and a failed lookup, end in one log line
// and null, so callers need only test the pointer and must not log again.
template <typename T>
std::shared_ptr<T> clientAPI::target(const Context& ctx, const kernel::Key<T>& key,
                                     const char* failure) {
  if (Error e = state_.canRun()) {
    log::WithContext(ctx).WithError(e).Error(failure);
    return nullptr;
  }
  // What Lock returns lives until the end of this statement, which covers the lookup; afterwards
  // the shared pointer in svc keeps the service itself alive.
  auto svc = kernel::GetService(k_.Lock().get(), key);
  if (!svc.ok()) {
    log::WithContext(ctx).WithError(svc.error()).Error(failure);
    return nullptr;
  }
  return std::move(*svc);
}

void clientAPI::CancelAll(const Context& ctx) {
  if (auto m = target(ctx, ServiceKeyTransferManager, "could not perform cancel all action transfers")) {
    m->CancelAll(ctx);
  }
}

void clientAPI::CancelByFilter(const Context& ctx, const TransferFilterFunc& filter) {
  if (auto m = target(ctx, ServiceKeyTransferManager, "could not perform cancel all action transfers")) {
    m->CancelByFilter(ctx, filter);
  }
}

void clientAPI::CancelTransfer(const Context& ctx, const Uuid& id) {
  if (auto m = target(ctx, ServiceKeyTransferManager, "could not cancel transfer")) {
    m->CancelTransfer(ctx, id);
  }
}

void clientAPI::CloseConnections(const Context& ctx) {
  if (auto w = target(ctx, ServiceKeyTransferWorker, "could not close server connections")) {
    w->CloseConnections(ctx);
  }
}

Uuid clientAPI::DownloadFile(const Context& ctx, const std::string& path,
                             const std::string& responseID, MetadataValue metadata,
                             const std::vector<TransferOpt>& opts) {
  auto f = target(ctx, ServiceKeyTransferFactory, "could not download file");
  // The nil UUID here means the factory was not reached. The factory can also answer with a nil
  // UUID, so a caller cannot tell the two apart by the value.
  if (!f) return Uuid();
  return f->DownloadFile(ctx, path, responseID, std::move(metadata), opts);
}

void clientAPI::PauseTransfer(const Context& ctx, const Uuid& id) {
  if (auto m = target(ctx, ServiceKeyTransferManager, "could not pause transfer")) {
    m->PauseTransfer(ctx, id);
  }
}

void clientAPI::ResumeTransfer(const Context& ctx, const Uuid& id) {
  if (auto m = target(ctx, ServiceKeyTransferManager, "could not resume transfer")) {
    m->ResumeTransfer(ctx, id);
  }
}

// The state error and the lookup error meet in `cause`, so both are logged and wrapped by the same
// two lines at the end. An answer from the file store returns early and skips them.
Error clientAPI::SetFileRoot(const Context& ctx, const std::string& path) {
  Error cause = state_.canRun();
  if (!cause) {
    auto fs = kernel::GetService(k_.Lock().get(), ServiceKeyFilesystemManager);
    if (fs.ok()) return (*fs)->SetFileRoot(ctx, path);
    cause = fs.error();
  }
  log::WithContext(ctx).WithError(cause).Error("could not set file root");
  return Wrap(cause, "could not set file root");
}

void clientAPI::SetURLs(const Context& ctx, std::vector<ServerConnectionDetail> urls) {
  if (auto c = target(ctx, ServiceKeyConnectionManager, "could not set URLs")) {
    c->SetURLs(ctx, std::move(urls));
  }
}

Error clientAPI::SetWorkersPerServer(const Context&, int32_t n) {
  if (Error e = state_.canRun()) return Wrap(e, "client API service not running");
  auto limiter = kernel::GetService(k_.Lock().get(), ServiceKeyResourceLimiter);
  // The count is passed on as given; no range is checked here.
  if (!limiter.ok()) return Wrap(limiter.error(), "could not get resource limiter");
  (*limiter)->SetWorkersPerServer(n);
  return {};
}

std::unique_ptr<Subscription> clientAPI::Subscribe(const Context& ctx) {
  auto s = target(ctx, ServiceKeySubPub, "could not subscribe");
  // Callers must test for null before using the subscription.
  if (!s) return nullptr;
  return s->Subscribe(ctx);
}

Uuid clientAPI::UploadFile(const Context& ctx, const std::string& path,
                           const std::string& responseID, MetadataValue metadata,
                           const std::vector<TransferOpt>& opts) {
  auto f = target(ctx, ServiceKeyTransferFactory, "could not upload file");
  if (!f) return Uuid();
  return f->UploadFile(ctx, path, responseID, std::move(metadata), opts);
}

}  // namespace vexo::transfer
