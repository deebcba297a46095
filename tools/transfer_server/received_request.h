// A Transfer request as the test server receives it. An upload chunk keeps
// its bytes in the framework's receive buffers, and the server writes them
// to the upload's file from there: taking the message apart copies none of
// them. Every other request, and any encoding of a chunk that the short way
// does not expect, is parsed by the protocol buffer library.
#pragma once

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "transfer.pb.h"

namespace vexo::transfer_server {

class ReceivedRequest {
 public:
  ReceivedRequest() = default;
  // Chunk() points into the request itself.
  ReceivedRequest(const ReceivedRequest&) = delete;
  ReceivedRequest& operator=(const ReceivedRequest&) = delete;

  // Takes the message out of `buffer`, which is left empty. Fails as the
  // library's parser would on a message it cannot parse.
  grpc::Status Parse(grpc::ByteBuffer* buffer);

  // The request. In a data message the chunk's bytes are not in the
  // message's ChunkData field but in Chunk().
  const vexo::transfer_util::pkg::TransferReq& Message() const { return msg_; }
  // The bytes of a data message's chunk, in order; empty for other messages.
  const std::vector<std::span<const char>>& Chunk() const { return chunk_; }
  int64_t ChunkBytes() const;

 private:
  vexo::transfer_util::pkg::TransferReq msg_;
  std::vector<grpc::Slice> slices_;  // what the message was received in
  std::string owned_;                // the chunk, when the library parsed it
  std::vector<std::span<const char>> chunk_;
};

}  // namespace vexo::transfer_server

// How the framework hands a received Transfer request to the server.
template <>
class grpc::SerializationTraits<vexo::transfer_server::ReceivedRequest> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer,
                                  vexo::transfer_server::ReceivedRequest* req) {
    return req->Parse(buffer);
  }
  // Never sent: the server only receives requests.
  static grpc::Status Serialize(const vexo::transfer_server::ReceivedRequest&, grpc::ByteBuffer*,
                                bool*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "requests are only received");
  }
};
