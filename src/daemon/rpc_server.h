// The local gRPC server on 127.0.0.1 with its three services, serving only
// the daemon's own user and root.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/file_transfer_service.h"
#include "daemon/file_util_service.h"
#include "daemon/local_listener.h"
#include "daemon/peer_owner.h"
#include "daemon/process.h"
#include "daemon/vexo_util_service.h"
#include "kernel/kernel.h"

namespace vexo::daemon {

class openCalls;
class refusals;

class RpcServer {
 public:
  RpcServer(std::shared_ptr<kernel::Kernel> k, ProcessControl pc)
      : k_(std::move(k)), pc_(pc) {}
  ~RpcServer();

  // Listens on 127.0.0.1:port and serves; succeeds once the server has run
  // for the start-up window without failing. A connection whose client
  // socket belongs to another user has every call refused with
  // PERMISSION_DENIED.
  Error Run(const Context& ctx, const std::string& port);
  // Stops gracefully, cutting off calls still open after the grace period.
  // Once no call is open, connections that clients keep open without a call
  // are closed at once rather than waited for.
  void Stop(const Context& ctx);

  static constexpr auto kStartServerBuffer = std::chrono::seconds(2);
  static constexpr auto kGracefulStopLimit = std::chrono::seconds(10);
  // The framework cancels, when it stops, every call that has arrived but is
  // not yet with a handler (a second Shutdown call sent together with the
  // first, say). Calls that arrived before the stop began get this long to
  // reach their handlers, which then run to their end.
  static constexpr auto kStopSettle = std::chrono::milliseconds(250);
  // How long the stop waits after closing idle connections before it looks
  // again for connections that opened meanwhile.
  static constexpr auto kIdleCloseRetry = std::chrono::milliseconds(100);
  // What a refused call is told.
  static constexpr char kNotTheUser[] = "the caller is not the daemon's user";

 private:
  void registerServices(grpc::ServerBuilder& builder);
  // Builds and starts both servers, which get their connections from the
  // listener rather than listening themselves.
  Error startServers();
  // Hands an accepted connection to the server for its caller.
  void route(int fd);
  // Waits for the graceful stop, begun once `begun` is signalled, to end,
  // at most until `grace` ends; whether it did.
  bool awaitStop(Channel<bool>& begun, Channel<bool>& done, const Context& grace);

  std::shared_ptr<kernel::Kernel> k_;
  ProcessControl pc_;
  CancelFunc cancel_ctx_func_;
  std::unique_ptr<FileTransferServer> rpc_server_;
  std::unique_ptr<FileUtilServer> file_util_server_;
  std::unique_ptr<VexoUtilServer> vexo_util_server_;
  std::unique_ptr<grpc::Server> grpc_server_;
  // Answers every call on the connections of callers that may not drive
  // the daemon, so that its services never see them.
  std::shared_ptr<refusals> refusals_;
  // Used by the listener's task alone.
  std::unique_ptr<PeerOwners> owners_;
  std::unique_ptr<LocalListener> listener_;
  std::shared_ptr<Channel<bool>> serving_done_;
  std::shared_ptr<openCalls> calls_;
};

}  // namespace vexo::daemon
