#include "transfer/chunk_message.h"

#include <grpcpp/support/slice.h>

#include <memory>
#include <span>
#include <vector>

#include "base/varint.h"

namespace vexo::transfer {

namespace {

// Field keys of the messages involved: (number << 3) | wire type, with
// type 0 for varints and 2 for length-delimited fields.
constexpr uint8_t kDataMsgKey = (2 << 3) | 2;    // TransferReq.DataMsg
constexpr uint8_t kUUIDKey = (4 << 3) | 2;       // TransferReq.UUID
constexpr uint8_t kDataKey = (2 << 3) | 2;       // DataMessage.Data
constexpr uint8_t kChunkSizeKey = (1 << 3) | 0;  // ChunkData.ChunkSize
constexpr uint8_t kChunkDataKey = (2 << 3) | 2;  // ChunkData.ChunkData

// Everything of the message before the chunk's bytes. Fields at their
// default (Action DATA, a count of 0, no bytes) are left out, as the
// encoding of proto3 does; fields come in number order.
std::string head(uint64_t n) {
  const uint64_t chunkData = n == 0 ? 0 : 1 + VarintSize(n) + 1 + VarintSize(n) + n;
  const uint64_t dataMessage = 1 + VarintSize(chunkData) + chunkData;
  std::string out;
  out.push_back(static_cast<char>(kDataMsgKey));
  AppendVarint(out, dataMessage);
  out.push_back(static_cast<char>(kDataKey));
  AppendVarint(out, chunkData);
  if (n > 0) {
    out.push_back(static_cast<char>(kChunkSizeKey));
    AppendVarint(out, n);
    out.push_back(static_cast<char>(kChunkDataKey));
    AppendVarint(out, n);
  }
  return out;
}

std::string tail(const std::string& uuid) {
  if (uuid.empty()) return {};
  std::string out;
  out.push_back(static_cast<char>(kUUIDKey));
  AppendVarint(out, uuid.size());
  out += uuid;
  return out;
}

void freeBytes(void* p) { delete[] static_cast<char*>(p); }

}  // namespace

Result<chunkMessage> chunkMessage::Read(File& f, int64_t pos, int64_t limit,
                                        const std::string& uuid) {
  std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(limit)]);
  ASSIGN_OR_RETURN(const size_t n,
                   f.ReadAt(std::span<char>(bytes.get(), static_cast<size_t>(limit)), pos));
  std::vector<grpc::Slice> slices;
  slices.emplace_back(head(n));
  // From here the framework owns the bytes and frees them once sent.
  if (n > 0) slices.emplace_back(bytes.release(), n, &freeBytes);
  if (std::string t = tail(uuid); !t.empty()) slices.emplace_back(std::move(t));
  chunkMessage m;
  m.wire_ = grpc::ByteBuffer(slices.data(), slices.size());
  m.size_ = static_cast<int64_t>(n);
  return m;
}

}  // namespace vexo::transfer
