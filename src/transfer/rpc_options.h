// The process-wide registry of extra gRPC server and dial options. Options
// are functions that adjust a server builder or a channel's settings, since
// the framework's interceptor factories are single-use objects. One counter
// numbers registrations of both kinds.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vexo::transfer {

using ServerOption = std::function<void(grpc::ServerBuilder&)>;

// What a dial option may adjust: channel arguments and client interceptors.
struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  grpc::ChannelArguments args;
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
      interceptors;
};
using DialOption = std::function<void(DialSettings&)>;

std::vector<uint32_t> AddGlobalServerOptions(std::vector<ServerOption> opts);
void RemoveGlobalServerOptions(const std::vector<uint32_t>& ids);
std::vector<uint32_t> AddGlobalDialOptions(std::vector<DialOption> opts);
void RemoveGlobalDialOptions(const std::vector<uint32_t>& ids);

// Applies the registered server options, then `opts`, to the builder.
void NewServer(grpc::ServerBuilder& builder, const std::vector<ServerOption>& opts = {});

// A channel to target built with `opts` first and the registered dial options
// after them. The connection is made on first use.
Result<std::shared_ptr<grpc::Channel>> DialContext(const Context& ctx, const std::string& target,
                                                   const std::vector<DialOption>& opts);

}  // namespace vexo::transfer
