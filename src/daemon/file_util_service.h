// The FileUtil service: hashes and matches of files, and the file root.
#pragma once

#include <memory>

#include "daemon/process.h"
#include "kernel/kernel.h"
#include "vexo_transfer.grpc.pb.h"

namespace vexo::daemon {

class FileUtilServer final : public vexo::transfer_util::src::FileUtil::Service {
 public:
  FileUtilServer(std::shared_ptr<kernel::Kernel> k, int hash_parallel_count)
      : k_(std::move(k)), hash_parallel_count_(hash_parallel_count) {}

  grpc::Status GetHash(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<vexo::transfer_util::src::HashCollection,
                                                vexo::transfer_util::src::VexoFileData>* stream)
      override;
  grpc::Status CheckMatches(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<vexo::transfer_util::src::CheckResponse,
                               vexo::transfer_util::src::CheckRequest>* stream) override;
  grpc::Status SetFileRoot(grpc::ServerContext* ctx, const vexo::transfer_util::src::Directory* req,
                           google::protobuf::Empty* resp) override;

 private:
  std::shared_ptr<kernel::Kernel> k_;
  int hash_parallel_count_;
};

}  // namespace vexo::daemon
