// Arbitrary bytes as the requests of one streaming call of the local server,
// each received in slices of a size the first byte picks, read with the
// daemon's request reader as one message type (the second byte picks it):
// the reader must agree with the protocol buffer library on whether each
// request parses and on every field, even when it reuses one message for
// the whole stream, and must end the stream at the first refusal with
// INTERNAL and the type's name.
//
// After those two bytes come the requests, each as a two-byte big-endian
// length and then its bytes.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/request_reader.h"
#include "vexo_transfer.pb.h"

namespace {

namespace pb = vexo::transfer_util::src;

// The requests of a call as the framework would hand them over, then the end.
class fakeStream {
 public:
  fakeStream(const std::vector<std::string>& wires, size_t step) {
    for (const auto& wire : wires) {
      std::vector<grpc::Slice> slices;
      for (size_t at = 0; at < wire.size(); at += step) slices.emplace_back(wire.substr(at, step));
      buffers_.emplace_back(slices.data(), slices.size());
    }
  }
  bool Read(grpc::ByteBuffer* out) {
    if (next_ == buffers_.size()) return false;
    *out = buffers_[next_++];
    return true;
  }

 private:
  std::vector<grpc::ByteBuffer> buffers_;
  size_t next_ = 0;
};

// The message's bytes with map entries in key order, so that equal messages
// give equal bytes whatever their maps' insertion history.
std::string canonical(const google::protobuf::MessageLite& m) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream s(&out);
    google::protobuf::io::CodedOutputStream c(&s);
    c.SetSerializationDeterministic(true);
    if (!m.SerializeToCodedStream(&c)) std::abort();
  }
  return out;
}

template <typename Req>
void readAll(const std::vector<std::string>& wires, size_t step) {
  grpc::ServerContext call;
  fakeStream stream(wires, step);
  Req req;
  for (const auto& wire : wires) {
    Req library;
    const bool parses = library.ParseFromString(wire);
    vexo::Result<bool> got = vexo::daemon::ReadRequest(&call, &stream, &req);
    if (!parses) {
      if (got.ok() || got.error().Code() != vexo::StatusCode::kInternal ||
          got.error().Message() != "could not parse request as " + library.GetTypeName()) {
        std::abort();
      }
      return;
    }
    if (!got.ok() || !*got || canonical(req) != canonical(library)) std::abort();
  }
  vexo::Result<bool> end = vexo::daemon::ReadRequest(&call, &stream, &req);
  if (!end.ok() || *end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The library reports every string that is not UTF-8; only the outcome counts.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  if (size < 2) return 0;
  const size_t step = data[0] % 64 + 1;
  const bool check = data[1] & 1;
  std::vector<std::string> wires;
  for (size_t at = 2; at + 2 <= size;) {
    const size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    const size_t take = len < size - at ? len : size - at;
    wires.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  if (check) {
    readAll<pb::CheckRequest>(wires, step);
  } else {
    readAll<pb::VexoFileData>(wires, step);
  }
  return 0;
}
