#include "hashing/imageio/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hashing/imageio/decoders.h"

namespace vexo::imageio {
namespace {

// A file in the temporary directory, open for reading and writing, removed
// at the end.
class ScratchFile {
 public:
  ScratchFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "source-XXXXXX").string();
    fd_ = mkstemp(tmpl.data());
    path_ = tmpl;
  }
  ~ScratchFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Sets the size; the bytes added read as zeros and take no space.
  void Resize(uint64_t size) const { ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads the whole source front to back as the MD5 hasher does; the bytes
// read, or the error that stopped the reading.
Result<uint64_t> ReadToEnd(const ByteSource& src) {
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = src.ReadAt(total, buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    total += *n;
  }
}

TEST(FileSource, ReadsPastTheSizeAtOpenOnlyAsFarAsAWriterCouldAdd) {
  constexpr uint64_t kMiB = 1 << 20;
  ASSERT_EQ(GrowthAllowance(0), 64 * kMiB);
  ASSERT_EQ(GrowthAllowance(1024 * kMiB), 256 * kMiB);
  struct Case {
    uint64_t at_open, now;
    bool refused;
  };
  const Case cases[] = {
      {0, 0, false},
      {0, 4096, false},  // a pseudo-file that reports size 0
      {0, 64 * kMiB, false},
      {0, 64 * kMiB + 1, true},  // never ends, as far as we can tell
      {3 * kMiB, 3 * kMiB + 64 * kMiB, false},
      {3 * kMiB, 3 * kMiB + 64 * kMiB + 1, true},
      {5 * kMiB, 2 * kMiB, false},  // shrunk: the reads simply end early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at_open << " -> " << c.now);
    ScratchFile f;
    f.Resize(c.at_open);
    auto src = FileSource::FromFd(f.fd());
    ASSERT_TRUE(src.ok());
    f.Resize(c.now);
    EXPECT_EQ(src->Size(), c.at_open);
    auto read = ReadToEnd(*src);
    if (c.refused) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), ErrFileGrew());
    } else {
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_EQ(*read, c.now);
    }
  }
}

TEST(FileSource, AReadAcrossTheLimitIsRefusedOnlyWhenDataLiesBeyond) {
  const uint64_t limit = GrowthAllowance(0);
  std::vector<uint8_t> buf(100);
  for (uint64_t size : {limit, limit + 1}) {
    ScratchFile f;
    auto src = FileSource::FromFd(f.fd());
    ASSERT_TRUE(src.ok());
    f.Resize(size);
    auto across = src->ReadAt(limit - 10, buf.data(), buf.size());
    auto beyond = src->ReadAt(limit + 50, buf.data(), buf.size());
    if (size == limit) {
      ASSERT_TRUE(across.ok() && beyond.ok());
      EXPECT_EQ(*across, 10u);
      EXPECT_EQ(*beyond, 0u);
    } else {
      EXPECT_EQ(across.error(), ErrFileGrew());
      EXPECT_TRUE(beyond.ok());  // nothing there
    }
  }
}

TEST(ByteSource, ReadsFailOnceTheBoundContextHasEnded) {
  ScratchFile f;
  f.Resize(4096);
  auto file = FileSource::FromFd(f.fd());
  ASSERT_TRUE(file.ok());
  std::vector<uint8_t> bytes(4096);
  MemorySource memory(bytes);
  for (ByteSource* src : std::initializer_list<ByteSource*>{&*file, &memory}) {
    auto [ctx, cancel] = WithCancel(Background());
    src->BindContext(ctx);
    uint8_t buf[16];
    ASSERT_TRUE(src->ReadAt(0, buf, sizeof buf).ok());
    cancel();
    auto r = src->ReadAt(0, buf, sizeof buf);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrCanceled());
  }
}

// The decoders' reader takes a source in memory where it lies, a block at a
// time, and still stops at the first block after the context has ended.
TEST(BufferedReader, ReadsMemoryInPlaceAndStopsWhenTheContextEnds) {
  std::vector<uint8_t> bytes(internal::BufferedReader::kBlock * 2 + 100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  MemorySource memory(bytes);
  auto [ctx, cancel] = WithCancel(Background());
  memory.BindContext(ctx);
  internal::BufferedReader reader(memory);
  const uint8_t* at = nullptr;
  ASSERT_EQ(reader.Peek(&at, bytes.size()), internal::BufferedReader::kBlock);
  EXPECT_EQ(at, bytes.data());
  std::vector<uint8_t> copy(internal::BufferedReader::kBlock + 10);
  ASSERT_EQ(reader.Read(copy.data(), copy.size()), copy.size());
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bytes.begin()));
  ASSERT_EQ(reader.Peek(&at, 5), 5u);
  EXPECT_EQ(at, bytes.data() + copy.size());
  cancel();
  reader.Skip(internal::BufferedReader::kBlock);
  EXPECT_EQ(reader.Peek(&at, 5), 0u);
  EXPECT_EQ(reader.error(), ErrCanceled());
}

}  // namespace
}  // namespace vexo::imageio
