#include "daemon/vexo_util_service.h"

#include <csignal>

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
  return err ? ToStatus(err) : grpc::Status::OK;
}

grpc::Status VexoUtilServer::DisableSentry(grpc::ServerContext*, const google::protobuf::Empty*,
                                           google::protobuf::Empty*) {
  log::Info("disabling Sentry");
  errorreport::StopSentry();
  return grpc::Status::OK;
}

}  // namespace vexo::daemon
