// The VexoUtil service: log-out, shutdown, version, and the switches of error
// reporting.
#pragma once

#include <memory>

#include "daemon/process.h"
#include "kernel/kernel.h"
#include "vexo_transfer.grpc.pb.h"

namespace vexo::daemon {

class VexoUtilServer final : public vexo::transfer_util::src::VexoUtil::Service {
 public:
  VexoUtilServer(std::shared_ptr<kernel::Kernel> k, ProcessControl pc)
      : k_(std::move(k)), pc_(pc) {}

  grpc::Status Logout(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                      google::protobuf::Empty* resp) override;
  grpc::Status Shutdown(grpc::ServerContext* ctx,
                        const vexo::transfer_util::src::ShutdownInstruction* req,
                        google::protobuf::Empty* resp) override;
  grpc::Status Version(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                       vexo::transfer_util::src::VexoVersion* resp) override;
  grpc::Status EnableSentry(grpc::ServerContext* ctx,
                            const vexo::transfer_util::src::SentryConfig* req,
                            google::protobuf::Empty* resp) override;
  grpc::Status DisableSentry(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                             google::protobuf::Empty* resp) override;

 private:
  std::shared_ptr<kernel::Kernel> k_;
  ProcessControl pc_;
};

}  // namespace vexo::daemon
