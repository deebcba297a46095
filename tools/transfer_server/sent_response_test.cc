// Download chunks encoded around their bytes against the library's own
// encoding of the same message.
#include "transfer_server/sent_response.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vexo::transfer_server {
namespace {

namespace pkg = vexo::transfer_util::pkg;

// Joins the slices into one string, so that the comparison rests on the bytes alone and not on
// where an encoder split them.
std::string Flat(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(b.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

TEST(SentResponse, EncodesAChunkAsTheLibraryWould) {
  // Sizes 127 and 128 lie on either side of the point where a protobuf length prefix grows from
  // one byte to two.
  for (int64_t n : {0, 1, 127, 128, 20000, 3'999'680}) {
    // The count is a field of its own, so it is also tried one above the bytes carried and
    // negative: 128 bytes go with counts 128, 129 and -1.
    for (int64_t count : {n, n + 1, int64_t{-1}}) {
      SCOPED_TRACE(std::to_string(n) + " bytes, count " + std::to_string(count));
      std::string bytes(static_cast<size_t>(n), '\0');
      // As 13 is odd, the pattern runs through 256 different values before it repeats, so shifted
      // bytes do not pass for the right ones.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 5);
      std::unique_ptr<char[]> owned(new char[bytes.size() + 1]);
      std::memcpy(owned.get(), bytes.data(), bytes.size());

      grpc::ByteBuffer wire;
      bool own = false;
      ASSERT_TRUE(SentResponse::Chunk(std::move(owned), n, count).Encode(&wire, &own).ok());
      pkg::TransferResp want;
      want.mutable_returned()->mutable_data()->set_chunkdata(bytes);
      want.mutable_returned()->mutable_data()->set_chunksize(count);
      EXPECT_EQ(Flat(wire), want.SerializeAsString());
    }
  }
}

TEST(SentResponse, EncodesAnyOtherMessageThroughTheLibrary) {
  pkg::TransferResp msg;
  msg.mutable_received()->set_startfrom(42);
  msg.mutable_received()->set_error("disk full");
  grpc::ByteBuffer wire;
  bool own = false;
  ASSERT_TRUE(SentResponse(msg).Encode(&wire, &own).ok());
  EXPECT_EQ(Flat(wire), msg.SerializeAsString());
}

}  // namespace
}  // namespace vexo::transfer_server
