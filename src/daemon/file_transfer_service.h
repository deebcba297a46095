// The FileTransfer service: uploads, downloads, pause, resume, cancel, the
// server list, the worker count and progress, each forwarded to the client
// API ("API") looked up at call time.
//
// Contract:
// - Without a client API every call fails with the lookup error (UNKNOWN);
//   SetConfig wraps it as "could not get client API: %w".
// - Upload and download calls hold the priority lock the normal way, the
//   cancel calls the high-priority way, each for its whole life, so a
//   waiting cancel goes before waiting uploads and downloads.
// - Upload and download calls answer each request with a TransferItem in
//   request order, its UUID the new transfer's (all zeros when none was
//   created); the transfers outlive the call. A request that cannot be
//   parsed ends the call with INTERNAL "could not parse request as
//   <type name>" once the requests before it are answered; nothing after it
//   is read.
// - UUIDs are read in the canonical, braced, "urn:uuid:" and 32-digit forms;
//   a malformed one is logged and skipped; unknown ids change nothing.
// - A client's cancellation ends a streaming call with CANCELLED.
// - Subscribe forwards every event of its own subscription, which is
//   released when the call ends; the call ends with OK when the client
//   cancels, the progress service stops or the daemon stops (rpc_ctx), and
//   with the last failure after four failed sends.
#pragma once

#include <memory>

#include "base/context.h"
#include "kernel/kernel.h"
#include "prioritylock/priority_lock.h"
#include "vexo_transfer.grpc.pb.h"

namespace vexo::daemon {

class FileTransferServer final : public vexo::transfer_util::src::FileTransfer::Service {
 public:
  using Empty = google::protobuf::Empty;
  using TransferItem = vexo::transfer_util::src::TransferItem;

  // Upload and download requests arrive as raw bytes (daemon/request_reader.h).
  using TransferStream = grpc::ServerReaderWriter<TransferItem, grpc::ByteBuffer>;

  // rpc_ctx ends when the server stops; open Subscribe streams end with it.
  FileTransferServer(Context rpc_ctx, std::shared_ptr<kernel::Kernel> k);

  grpc::Status CancelAll(grpc::ServerContext*, const Empty*, Empty*) override;
  grpc::Status CancelByFilter(grpc::ServerContext*,
                              const vexo::transfer_util::src::TransferItemMetadata*,
                              Empty*) override;
  grpc::Status CancelTransfer(grpc::ServerContext*, grpc::ServerReader<TransferItem>*,
                              Empty*) override;
  using Service::DownloadFile;
  grpc::Status DownloadFile(grpc::ServerContext*, TransferStream*);
  grpc::Status PauseTransfer(grpc::ServerContext*, grpc::ServerReader<TransferItem>*,
                             Empty*) override;
  grpc::Status ResumeTransfer(grpc::ServerContext*, grpc::ServerReader<TransferItem>*,
                              Empty*) override;
  grpc::Status SetConfig(grpc::ServerContext*, const vexo::transfer_util::src::VexoTUConfig*,
                         Empty*) override;
  grpc::Status SetURLs(grpc::ServerContext*,
                       grpc::ServerReader<vexo::transfer_util::src::VexoServer>*,
                       Empty*) override;
  grpc::Status Subscribe(grpc::ServerContext*, const Empty*,
                         grpc::ServerWriter<vexo::transfer_util::src::TransferItemProgress>*) override;
  using Service::UploadFile;
  grpc::Status UploadFile(grpc::ServerContext*, TransferStream*);

 private:
  Context rpc_ctx_;
  std::shared_ptr<kernel::Kernel> k_;
  // Orders upload, download and cancel calls; one per process, as there is
  // one server.
  prioritylock::PriorityLock priorityLocker_;
};

}  // namespace vexo::daemon
