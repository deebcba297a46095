// An upload chunk in the form the server receives it: the TransferReq of a
// DataMsg (action DATA, the bytes and their count) and the transfer's UUID,
// already encoded. The file's bytes are read straight into the buffer the
// framework sends from, so serialising the message copies none of them;
// the rest of the message (a few tags and lengths, the UUID) is encoded
// here as the protocol buffer encoding of TransferReq lays it out.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <cstdint>
#include <string>

#include "base/result.h"
#include "transfer/file.h"

namespace vexo::transfer {

class chunkMessage {
 public:
  // Reads up to `limit` bytes at `pos` of f into a new message for the
  // transfer `uuid`. A read error (the end of the file is not one) fails.
  static Result<chunkMessage> Read(File& f, int64_t pos, int64_t limit, const std::string& uuid);

  // The bytes of the file the message carries.
  int64_t size() const { return size_; }
  // The encoded message; it shares its buffers, copying it copies no bytes.
  const grpc::ByteBuffer& wire() const { return wire_; }

 private:
  grpc::ByteBuffer wire_;
  int64_t size_ = 0;
};

}  // namespace vexo::transfer
