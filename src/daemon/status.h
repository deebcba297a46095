// How handler errors reach the application as gRPC statuses.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "base/error.h"

namespace vexo::daemon {

// CANCELLED, and INTERNAL (a request that could not be parsed), keep their
// codes; every other error becomes UNKNOWN with its text.
inline grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  if (err.Code() == StatusCode::kCancelled) {
    return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  }
  if (err.Code() == StatusCode::kInternal) {
    return grpc::Status(grpc::StatusCode::INTERNAL, err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

inline grpc::Status NotImplemented(const std::string& method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + method + " not implemented");
}

}  // namespace vexo::daemon
