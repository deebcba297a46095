// The FileUtil service: hashes and matches of files, and the file root.
#pragma once

#include <memory>

#include "daemon/process.h"
#include "kernel/kernel.h"
#include "vexo_transfer.grpc.pb.h"

namespace vexo::daemon {

// GetHash and CheckMatches read their requests as raw bytes and parse them
// themselves: the framework's own reader reports a request it cannot parse
// exactly as it reports the end of the stream.
class FileUtilServer final : public vexo::transfer_util::src::FileUtil::Service {
 public:
  FileUtilServer(std::shared_ptr<kernel::Kernel> k, int hash_parallel_count);

  using Service::CheckMatches;
  using Service::GetHash;
  grpc::Status GetHash(grpc::ServerContext* ctx,
                       grpc::ServerReaderWriter<vexo::transfer_util::src::HashCollection, grpc::ByteBuffer>* stream);
  grpc::Status CheckMatches(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<vexo::transfer_util::src::CheckResponse, grpc::ByteBuffer>* stream);
  grpc::Status SetFileRoot(grpc::ServerContext* ctx, const vexo::transfer_util::src::Directory* req,
                           google::protobuf::Empty* resp) override;

 private:
  std::shared_ptr<kernel::Kernel> k_;
  int hash_parallel_count_;
};

}  // namespace vexo::daemon
