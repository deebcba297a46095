// Arbitrary bytes as a Transfer request received by the test transfer
// server, in slices of a size the first byte picks: taking it apart must
// agree with the protocol buffer library on whether it parses and on every
// field, the chunk's bytes included.
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transfer_server/received_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library reports every UUID that is not UTF-8; only the outcome counts.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  if (size == 0) return 0;
  const size_t step = data[0] % 64 + 1;
  const std::string wire(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < wire.size(); at += step) slices.emplace_back(wire.substr(at, step));
  grpc::ByteBuffer buffer(slices.data(), slices.size());

  vexo::transfer_server::ReceivedRequest received;
  const bool ok = received.Parse(&buffer).ok();
  vexo::transfer_util::pkg::TransferReq library;
  if (ok != library.ParseFromString(wire)) std::abort();
  if (!ok) return 0;
  vexo::transfer_util::pkg::TransferReq whole = received.Message();
  if (whole.datamsg().data().chunkdata().size() != 0) std::abort();
  if (whole.datamsg().has_data()) {
    std::string bytes;
    for (auto piece : received.Chunk()) bytes.append(piece.data(), piece.size());
    whole.mutable_datamsg()->mutable_data()->set_chunkdata(bytes);
  } else if (!received.Chunk().empty()) {
    std::abort();
  }
  if (whole.SerializeAsString() != library.SerializeAsString()) std::abort();
  return 0;
}
