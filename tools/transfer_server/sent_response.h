// A Transfer response as the test server sends it: either a message the
// protocol buffer library encodes, or a download chunk already encoded around
// the bytes read from the file, which the framework then sends from where
// they were read: encoding it copies none of them. A test may also have bytes
// sent as they are, which need not be a message at all.
#pragma once

#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "transfer.pb.h"

namespace vexo::transfer_server {

class SentResponse {
 public:
  // The message, which must outlive the Write it is passed to.
  explicit SentResponse(const vexo::transfer_util::pkg::TransferResp& msg) : msg_(&msg) {}

  // A Returned answer carrying the `n` bytes at `bytes` with `chunk_size` as
  // their count (a test may ask for a count that differs).
  static SentResponse Chunk(std::unique_ptr<char[]> bytes, int64_t n, int64_t chunk_size);
  // Exactly `bytes`, whether they parse or not.
  static SentResponse Raw(std::string_view bytes);

  grpc::Status Encode(grpc::ByteBuffer* out, bool* own) const;

 private:
  SentResponse() = default;
  const vexo::transfer_util::pkg::TransferResp* msg_ = nullptr;
  grpc::ByteBuffer encoded_;
};

}  // namespace vexo::transfer_server

// How the framework encodes a response of the test server.
template <>
class grpc::SerializationTraits<vexo::transfer_server::SentResponse> {
 public:
  static grpc::Status Serialize(const vexo::transfer_server::SentResponse& resp,
                                grpc::ByteBuffer* out, bool* own) {
    return resp.Encode(out, own);
  }
  // Never received: the server only sends responses.
  static grpc::Status Deserialize(grpc::ByteBuffer*, vexo::transfer_server::SentResponse*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "responses are only sent");
  }
};
