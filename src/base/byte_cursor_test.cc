#include "base/byte_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace vexo {
namespace {

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return v;
}

// A source over a buffer that may claim more bytes than it holds, fail on
// demand, and records the reads asked of it.
class FakeSource : public RandomAccessBytes {
 public:
  explicit FakeSource(std::vector<uint8_t> bytes, uint64_t claimed = 0)
      : bytes_(std::move(bytes)), claimed_(claimed ? claimed : bytes_.size()) {}
  uint64_t Size() const override { return claimed_; }
  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const override {
    requests.push_back(n);
    if (fail) return fail;
    if (offset >= bytes_.size()) return size_t{0};
    size_t k = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, k);
    return k;
  }
  Error fail;
  mutable std::vector<size_t> requests;

 private:
  std::vector<uint8_t> bytes_;
  uint64_t claimed_;
};

TEST(ByteCursor, IntegersInBothByteOrders) {
  const uint8_t b[] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xf8};
  struct Case {
    int width;
    bool big;
    uint64_t want;
  } cases[] = {
      {1, true, 0x81},
      {2, true, 0x8102},
      {2, false, 0x0281},
      {4, true, 0x81020304},
      {4, false, 0x04030281},
      {8, true, 0x81020304050607f8},
      {8, false, 0xf807060504030281},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << (c.big ? " big" : " little"));
    ByteCursor cur(b);
    uint64_t got = 0;
    switch (c.width) {
      case 1:
        got = *cur.BE<uint8_t>();
        break;
      case 2:
        got = c.big ? *cur.BE<uint16_t>() : *cur.LE<uint16_t>();
        break;
      case 4:
        got = c.big ? *cur.BE<uint32_t>() : *cur.LE<uint32_t>();
        break;
      case 8:
        got = c.big ? *cur.BE<uint64_t>() : *cur.LE<uint64_t>();
        break;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cur.Position(), static_cast<uint64_t>(c.width));
  }
  // Signed reads keep the sign of the top bit.
  ByteCursor cur(b);
  EXPECT_EQ(*cur.BE<int8_t>(), -127);
  EXPECT_EQ(*cur.BE<int16_t>(), 0x0203);
  int32_t v = 0;
  ASSERT_FALSE(cur.ReadLE(&v));
  EXPECT_EQ(v, 0x07060504);
  ByteCursor neg(std::span<const uint8_t>(b + 6, 2));
  EXPECT_EQ(*neg.LE<int16_t>(), static_cast<int16_t>(0xf807));
}

TEST(ByteCursor, NothingReadsPastTheEndAndAFailedReadDoesNotMove) {
  const uint8_t b[] = {1, 2, 3};
  static const Error kShort = Error::New("cut short");
  ByteCursor c(b, kShort);
  ASSERT_FALSE(c.Skip(1));
  uint8_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(c.Read(out, 3), kShort);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(c.BE<uint32_t>().error(), kShort);
  EXPECT_EQ(c.Bytes(3).error(), kShort);
  EXPECT_EQ(c.Skip(3), kShort);
  EXPECT_EQ(c.Seek(4), kShort);
  EXPECT_EQ(c.Position(), 1u);
  EXPECT_EQ(c.Remaining(), 2u);
  uint16_t v = 7;
  ASSERT_FALSE(c.ReadBE(&v));
  EXPECT_EQ(v, 0x0203);
  EXPECT_EQ(c.Remaining(), 0u);
  EXPECT_EQ(c.ReadBE(&v), kShort);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(*c.ReadSome(out, 4), 0u);
  // Skip counts cannot wrap around.
  ASSERT_FALSE(c.Seek(0));
  EXPECT_EQ(c.Skip(UINT64_MAX), kShort);
  EXPECT_EQ(ByteCursor(b).Read(out, 4), ErrShortData());
}

TEST(ByteCursor, SubRangesStayInsideTheirParent) {
  const std::vector<uint8_t> bytes = Counting(64);
  ByteCursor parent(bytes);
  ASSERT_FALSE(parent.Skip(10));
  auto sub = parent.Sub(8);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(parent.Position(), 18u);  // the parent passes over the sub-range
  EXPECT_EQ(sub->Begin(), 10u);       // positions are the parent's
  EXPECT_EQ(sub->End(), 18u);
  EXPECT_EQ(*sub->BE<uint8_t>(), bytes[10]);
  EXPECT_TRUE(sub->Skip(8));  // only 7 left, though the parent holds more
  EXPECT_FALSE(parent.Sub(47).ok());
  EXPECT_EQ(parent.Position(), 18u);

  // A slice is clamped to the range of the cursor it is cut from, even when
  // asked for more, and a slice of a slice to the slice.
  ByteCursor s = sub->Slice(0, 1000);
  EXPECT_EQ(s.Begin(), 10u);
  EXPECT_EQ(s.End(), 18u);
  ByteCursor inner = s.Slice(16, 30);
  EXPECT_EQ(inner.Begin(), 16u);
  EXPECT_EQ(inner.End(), 18u);
  ByteCursor empty = s.Slice(40, 20);
  EXPECT_EQ(empty.Remaining(), 0u);
  EXPECT_EQ(empty.BE<uint8_t>().error(), ErrShortData());
}

TEST(ByteCursor, OverASourceReadsMatchMemoryAcrossWindowEdges) {
  const size_t n = 3 * ByteCursor::kWindow + 123;
  const std::vector<uint8_t> bytes = Counting(n);
  FakeSource src(bytes);
  ByteCursor file(src, 5, n);
  ByteCursor mem(bytes);
  ASSERT_FALSE(mem.Seek(5));
  // Reads of mixed sizes, some straddling a window edge, one larger than a
  // window.
  const size_t sizes[] = {
      1, 2, 4, 8, 3, ByteCursor::kWindow - 20, 16, 64, ByteCursor::kWindow + 9, 7, 5000};
  for (size_t k : sizes) {
    SCOPED_TRACE(k);
    std::vector<uint8_t> a(k), b(k);
    ASSERT_FALSE(file.Read(a.data(), k));
    ASSERT_FALSE(mem.Read(b.data(), k));
    EXPECT_EQ(a, b);
    EXPECT_EQ(*file.BE<uint32_t>(), *mem.BE<uint32_t>());
    EXPECT_EQ(file.Position(), mem.Position());
  }
  // Streaming: no read ever asked the source for more than a window, except
  // the one read that was larger than a window.
  EXPECT_EQ(std::count_if(src.requests.begin(), src.requests.end(),
                          [](size_t r) { return r > ByteCursor::kWindow; }),
            1);
  // Small reads are served from the window, not one source read each.
  EXPECT_LT(src.requests.size(), 12u);
  // A sub-cursor over the source reads the same bytes as the parent would.
  ByteCursor slice = file.Slice(1000, 1010);
  EXPECT_EQ(*slice.BE<uint64_t>(), *ByteCursor(std::span(bytes).subspan(1000)).BE<uint64_t>());
  EXPECT_TRUE(slice.BE<uint32_t>().error());
}

TEST(ByteCursor, OverASourceThatEndsEarlyOrFails) {
  // A source that holds fewer bytes than it claims (a file cut short while
  // read): exact reads fail, ReadSome returns what is there.
  FakeSource shrunk(Counting(100), 1000);
  ByteCursor c(shrunk, 0, 5000);
  EXPECT_EQ(c.End(), 1000u);  // clamped to the claimed size
  uint8_t buf[200];
  EXPECT_EQ(c.Read(buf, 200), ErrShortData());
  EXPECT_EQ(c.Position(), 0u);
  auto some = c.ReadSome(buf, 200);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, 100u);
  EXPECT_EQ(*c.ReadSome(buf, 200), 0u);

  // The source's own error comes back unchanged, not as short data.
  FakeSource failing(Counting(100));
  failing.fail = Error::New("disk on fire");
  ByteCursor f(failing, 0, 100);
  EXPECT_EQ(f.BE<uint16_t>().error(), failing.fail);
  EXPECT_EQ(f.ReadSome(buf, 10).error(), failing.fail);
  EXPECT_EQ(f.Read(buf, ByteCursor::kWindow + 1), ErrShortData());  // past the range first
}

}  // namespace
}  // namespace vexo
