/*
 * Checks the hand-built encoding of an upload chunk against the protocol buffer library. A
 * patterned file is read through chunkMessage::Read at several offsets and limits, the resulting
 * buffer is flattened, and its bytes are compared with a TransferReq filled with the same data and
 * serialised. The bytes are then parsed back as well.
 */
#include "transfer/chunk_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "transfer.pb.h"
#include "transfer/test_support.h"

namespace vexo::transfer {
namespace {

namespace pkg = ::vexo::transfer_util::pkg;

std::string Flatten(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(b.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The encoded chunk must be exactly what the protocol buffer library makes
// of the same TransferReq, at the sizes where the varints of the counts and
// lengths change width, and at the end of the file.
TEST(ChunkMessage, EncodesAsTheLibraryWould) {
  testing::TempDir dir;
  const std::string path = dir.Join("f.bin");
  std::string content(300000, '\0');
  // 131 is odd, so the pattern repeats only every 256 bytes and a read at a slightly wrong offset
  // shows up.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the file is opened for reading.
  std::ofstream(path, std::ios::binary) << content;
  auto f = File::Open(path, O_RDONLY, 0);
  ASSERT_TRUE(f.ok());
  const std::string uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

  struct Case {
    int64_t pos, limit;
  };
  // A count of 127 takes one varint byte, 128 and 16383 take two, 16384 takes three. The last case
  // asks for more than the whole file and gets 300000 bytes.
  for (Case c : std::vector<Case>{{0, 1},
                                  {5, 127},
                                  {0, 128},
                                  {9, 16383},
                                  {0, 16384},
                                  {1, 200000},
                                  {299000, 8192},  // 1000 left
                                  {300000, 8192},
                                  {0, 3799756}}) {
    auto m = chunkMessage::Read(**f, c.pos, c.limit, uuid);
    ASSERT_TRUE(m.ok()) << c.pos;
    const int64_t n = std::min<int64_t>(c.limit, 300000 - c.pos);
    EXPECT_EQ(m->size(), n);
    pkg::TransferReq want;
    want.set_uuid(uuid);
    pkg::ChunkData* data = want.mutable_datamsg()->mutable_data();
    data->set_chunksize(n);
    data->set_chunkdata(content.substr(static_cast<size_t>(c.pos), static_cast<size_t>(n)));
    const std::string wire = Flatten(m->wire());
    EXPECT_EQ(wire, want.SerializeAsString()) << "pos " << c.pos << " limit " << c.limit;
    pkg::TransferReq got;
    ASSERT_TRUE(got.ParseFromString(wire));
    // At pos 300000 n is 0, yet the data field must still be present with length 0; leaving it out
    // would lose the message's action.
    EXPECT_TRUE(got.has_datamsg() && got.datamsg().has_data());
    EXPECT_EQ(got.datamsg().data().chunkdata().size(), static_cast<size_t>(n));
  }
}

}  // namespace
}  // namespace vexo::transfer
