#include "transfer_server/sent_response.h"

#include <grpcpp/support/slice.h>

#include <string>
#include <vector>

#include "transfer.grpc.pb.h"

namespace vexo::transfer_server {

namespace {

// Field keys, (number << 3) | wire type: 0 for varints, 2 for
// length-delimited fields.
constexpr char kReturnedKey = (2 << 3) | 2;   // TransferResp.Returned
constexpr char kDataKey = (2 << 3) | 2;       // SendResp.Data
constexpr char kChunkSizeKey = (1 << 3) | 0;  // ChunkData.ChunkSize
constexpr char kChunkDataKey = (2 << 3) | 2;  // ChunkData.ChunkData

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

// Everything of the message before the chunk's bytes, in field order, the
// fields at their defaults left out as the encoding of proto3 does. A
// negative count is a ten-byte varint, as int64 is encoded.
std::string head(uint64_t n, int64_t chunk_size) {
  const uint64_t size = static_cast<uint64_t>(chunk_size);
  uint64_t chunk = n == 0 ? 0 : 1 + varintSize(n) + n;
  if (chunk_size != 0) chunk += 1 + varintSize(size);
  const uint64_t returned = 1 + varintSize(chunk) + chunk;
  std::string out;
  out.push_back(kReturnedKey);
  appendVarint(out, returned);
  out.push_back(kDataKey);
  appendVarint(out, chunk);
  if (chunk_size != 0) {
    out.push_back(kChunkSizeKey);
    appendVarint(out, size);
  }
  if (n > 0) {
    out.push_back(kChunkDataKey);
    appendVarint(out, n);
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

grpc::Status SentResponse::Encode(grpc::ByteBuffer* out, bool* own) const {
  if (msg_)
    return grpc::SerializationTraits<vexo::transfer_util::pkg::TransferResp>::Serialize(*msg_, out,
                                                                                        own);
  *out = encoded_;  // shares the slices
  *own = true;
  return grpc::Status::OK;
}

}  // namespace vexo::transfer_server
