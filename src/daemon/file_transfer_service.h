// The FileTransfer service: uploads, downloads, pause, resume, cancel and
// progress. Its methods answer UNIMPLEMENTED until the transfer engine exists.
#pragma once

#include <memory>

#include "base/context.h"
#include "kernel/kernel.h"
#include "vexo_transfer.grpc.pb.h"

namespace vexo::daemon {

class FileTransferServer final : public vexo::transfer_util::src::FileTransfer::Service {
 public:
  using Empty = google::protobuf::Empty;
  using TransferItem = vexo::transfer_util::src::TransferItem;
  using VexoFileData = vexo::transfer_util::src::VexoFileData;

  // rpc_ctx ends when the server stops; open Subscribe streams end with it.
  FileTransferServer(Context rpc_ctx, std::shared_ptr<kernel::Kernel> k)
      : rpc_ctx_(std::move(rpc_ctx)), k_(std::move(k)) {}

  grpc::Status CancelAll(grpc::ServerContext*, const Empty*, Empty*) override;
  grpc::Status CancelByFilter(grpc::ServerContext*,
                              const vexo::transfer_util::src::TransferItemMetadata*,
                              Empty*) override;
  grpc::Status CancelTransfer(grpc::ServerContext*, grpc::ServerReader<TransferItem>*,
                              Empty*) override;
  grpc::Status DownloadFile(grpc::ServerContext*,
                            grpc::ServerReaderWriter<TransferItem, VexoFileData>*) override;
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
  grpc::Status UploadFile(grpc::ServerContext*,
                          grpc::ServerReaderWriter<TransferItem, VexoFileData>*) override;

 private:
  Context rpc_ctx_;
  std::shared_ptr<kernel::Kernel> k_;
};

}  // namespace vexo::daemon
