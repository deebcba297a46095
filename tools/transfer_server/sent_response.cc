#include "transfer_server/sent_response.h"

#include <grpcpp/support/slice.h>

#include <string>
#include <vector>

#include "base/varint.h"
#include "transfer.grpc.pb.h"

namespace vexo::transfer_server {

namespace {

// Field keys, (number << 3) | wire type: 0 for varints, 2 for
// length-delimited fields.
constexpr char kReturnedKey = (2 << 3) | 2;   // TransferResp.Returned
constexpr char kDataKey = (2 << 3) | 2;       // SendResp.Data
constexpr char kChunkSizeKey = (1 << 3) | 0;  // ChunkData.ChunkSize
constexpr char kChunkDataKey = (2 << 3) | 2;  // ChunkData.ChunkData

// Everything of the message before the chunk's bytes, in field order, the
// fields at their defaults left out as the encoding of proto3 does. A
// negative count is a ten-byte varint, as int64 is encoded.
std::string head(uint64_t n, int64_t chunk_size) {
  const uint64_t size = static_cast<uint64_t>(chunk_size);
  uint64_t chunk = n == 0 ? 0 : 1 + VarintSize(n) + n;
  if (chunk_size != 0) chunk += 1 + VarintSize(size);
  const uint64_t returned = 1 + VarintSize(chunk) + chunk;
  std::string out;
  out.push_back(kReturnedKey);
  AppendVarint(out, returned);
  out.push_back(kDataKey);
  AppendVarint(out, chunk);
  if (chunk_size != 0) {
    out.push_back(kChunkSizeKey);
    AppendVarint(out, size);
  }
  if (n > 0) {
    out.push_back(kChunkDataKey);
    AppendVarint(out, n);
  }
  return out;
}

void freeBytes(void* p) { delete[] static_cast<char*>(p); }

}  // namespace

SentResponse SentResponse::Chunk(std::unique_ptr<char[]> bytes, int64_t n, int64_t chunk_size) {
  std::vector<grpc::Slice> slices;
  slices.emplace_back(head(static_cast<uint64_t>(n), chunk_size));
  // From here the framework owns the bytes and frees them once sent.
  if (n > 0) slices.emplace_back(bytes.release(), static_cast<size_t>(n), &freeBytes);
  SentResponse r;
  r.encoded_ = grpc::ByteBuffer(slices.data(), slices.size());
  return r;
}

SentResponse SentResponse::Raw(std::string_view bytes) {
  grpc::Slice copy(bytes.data(), bytes.size());
  SentResponse r;
  r.encoded_ = grpc::ByteBuffer(&copy, 1);
  return r;
}

grpc::Status SentResponse::Encode(grpc::ByteBuffer* out, bool* own) const {
  if (msg_)
    return grpc::SerializationTraits<vexo::transfer_util::pkg::TransferResp>::Serialize(*msg_, out,
                                                                                        own);
  *out = encoded_;  // shares the slices
  *own = true;
  return grpc::Status::OK;
}

}  // namespace vexo::transfer_server
