// The local gRPC server on 127.0.0.1 with its three services.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/file_transfer_service.h"
#include "daemon/file_util_service.h"
#include "daemon/process.h"
#include "daemon/vexo_util_service.h"
#include "kernel/kernel.h"

namespace vexo::daemon {

class RpcServer {
 public:
  RpcServer(std::shared_ptr<kernel::Kernel> k, ProcessControl pc)
      : k_(std::move(k)), pc_(pc) {}
  ~RpcServer();

  // Listens on 127.0.0.1:port and serves; succeeds once the server has run
  // for the start-up window without failing.
  Error Run(const Context& ctx, const std::string& port);
  // Stops gracefully, cutting off calls still open after the grace period.
  void Stop(const Context& ctx);

  static constexpr auto kStartServerBuffer = std::chrono::seconds(2);
  static constexpr auto kGracefulStopLimit = std::chrono::seconds(10);
  // The framework cancels, when it stops, every call that has arrived but is
  // not yet with a handler (a second Shutdown call sent together with the
  // first, say). Calls that arrived before the stop began get this long to
  // reach their handlers, which then run to their end.
  static constexpr auto kStopSettle = std::chrono::milliseconds(250);

 private:
  void registerServices(grpc::ServerBuilder& builder);

  std::shared_ptr<kernel::Kernel> k_;
  ProcessControl pc_;
  CancelFunc cancel_ctx_func_;
  std::unique_ptr<FileTransferServer> rpc_server_;
  std::unique_ptr<FileUtilServer> file_util_server_;
  std::unique_ptr<VexoUtilServer> vexo_util_server_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::shared_ptr<Channel<bool>> serving_done_;
};

}  // namespace vexo::daemon
