#include "daemon/vexo_util_service.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/task.h"
#include "daemon/status.h"
#include "errorreport/sentry.h"
#include "log/log.h"
#include "transfer/client_api.h"

namespace vexo::daemon {

namespace pb = vexo::transfer_util::src;

grpc::Status VexoUtilServer::Logout(grpc::ServerContext*, const google::protobuf::Empty*,
                                    google::protobuf::Empty*) {
  auto api = kernel::GetService(k_.get(), transfer::ServiceKeyClientAPI);
  if (!api.ok()) {
    log::WithError(api.error()).Error("could not close server connections");
    return ToStatus(api.error());
  }
  log::Info("Vexo client has logged out, closing connections to servers");
  (*api)->CloseConnections(Background());
  return grpc::Status::OK;
}

grpc::Status VexoUtilServer::Shutdown(grpc::ServerContext*, const pb::ShutdownInstruction* req,
                                      google::protobuf::Empty*) {
  if (!req->reason().empty()) {
    log::WithField("Shutdown reason", req->reason())
        .Info("client has requested the transfer utility shutdown");
  }
  // The flag is written before the signal is queued; the entry reads it only
  // after taking the signal, so the queue orders the two.
  if (req->completetransfers()) pc_.clear_ongoing->store(false);
  (void)pc_.cancel_chan->Send(Background(), SIGTERM);
  return grpc::Status::OK;
}

grpc::Status VexoUtilServer::Version(grpc::ServerContext*, const google::protobuf::Empty*,
                                     pb::VexoVersion* resp) {
  resp->set_version(kVersion);
  resp->set_isdev(false);
  return grpc::Status::OK;
}

namespace {

// For the crash-report tests: with VEXO_CRASH_TEST_ON_ENABLE=1 in its
// environment, the daemon lets an exception escape a task shortly after
// reporting has been enabled, as a fault would. The variable is read by
// nothing else and harms only the daemon of whoever sets it.
void maybeCrashForTest() {
  const char* v = std::getenv("VEXO_CRASH_TEST_ON_ENABLE");
  if (v == nullptr || std::string_view(v) != "1") return;
  (void)StartTask(Background(), [](const Context& ctx) {
    (void)ctx.WaitFor(std::chrono::milliseconds(200));
    throw std::runtime_error("crash test");
  });
}

}  // namespace

grpc::Status VexoUtilServer::EnableSentry(grpc::ServerContext*, const pb::SentryConfig* req,
                                          google::protobuf::Empty*) {
  log::Info("enabling Sentry");
  // The frontend DSN is the application's own.
  Error err = errorreport::StartSentry({.dsn = req->backenddsn(),
                                        .environment = req->environment(),
                                        .customer_id = req->customerid(),
                                        .debug = req->debug(),
                                        .anonymise = !req->anonymizedisable(),
                                        .release = kVersion});
  if (!err) maybeCrashForTest();
  return err ? ToStatus(err) : grpc::Status::OK;
}

grpc::Status VexoUtilServer::DisableSentry(grpc::ServerContext*, const google::protobuf::Empty*,
                                           google::protobuf::Empty*) {
  log::Info("disabling Sentry");
  errorreport::StopSentry();
  return grpc::Status::OK;
}

}  // namespace vexo::daemon
