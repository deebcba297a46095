#include "daemon/request_reader.h"

#include <grpcpp/impl/codegen/proto_utils.h>

#include <string>

namespace vexo::daemon {

Error ParseRequest(grpc::ByteBuffer* raw, google::protobuf::MessageLite* req) {
  if (grpc::SerializationTraits<google::protobuf::MessageLite>::Deserialize(raw, req).ok()) {
    return {};
  }
  return Error::New("could not parse request as " + req->GetTypeName(), StatusCode::kInternal);
}

}  // namespace vexo::daemon
