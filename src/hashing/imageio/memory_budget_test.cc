/*
 * Exercises the memory budget that decoders reserve from, first on small local budgets and then
 * through real JPEG decodes against the process's own. The blocking cases follow one pattern: the
 * test holds part of a budget, starts a Reserve on a second thread, polls until that call is
 * counted as waiting, then gives memory back or ends the context and checks the totals. Polling
 * before acting is what fixes the order of events between the threads. The decoder tests change
 * the limit of a budget shared by the whole process, so their fixture puts it back.
 */
#include "hashing/imageio/memory_budget.h"

#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "hashing/imageio/decode.h"
#include "hashing/imageio/source.h"

namespace vexo::imageio {
namespace {

using namespace std::chrono_literals;

// Waits (boundedly) until `n` calls wait on the budget.
bool WaitForWaiters(const MemoryBudget& b, size_t n) {
  // At least 2000 sleeps of 1 ms, so a waiter that never shows up fails the caller's assertion
  // after some two seconds instead of hanging the test.
  for (int i = 0; i < 2000; ++i) {
    if (b.waiting() == n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A Reserve running on a thread of its own.
class PendingReserve {
 public:
  // The budget is captured by reference and used from the new thread, so it must outlive this
  // object; the tests declare it first.
  PendingReserve(MemoryBudget& b, uint64_t bytes, Context ctx = Background())
      : thread_([this, &b, bytes, ctx] { result_.emplace(b.Reserve(ctx, bytes)); }) {}
  // Destroying a std::thread that is still joinable terminates the process, so an early return
  // from a failed ASSERT has to join as well.
  ~PendingReserve() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Result<MemoryReservation>& Get() {
    Join();
    return *result_;
  }

 private:
  std::optional<Result<MemoryReservation>> result_;
  // Declared after result_ on purpose: members are initialised in order, and the thread starts
  // writing result_ as soon as it is constructed.
  std::thread thread_;
};

TEST(MemoryBudget, WaitsUntilEnoughIsGivenBack) {
  MemoryBudget b(100);
  auto first = b.Reserve(Background(), 60);
  ASSERT_TRUE(first.ok());
  PendingReserve second(b, 50);
  ASSERT_TRUE(WaitForWaiters(b, 1));
  EXPECT_EQ(b.reserved(), 60u);

  // Giving back part that is still not enough keeps it waiting.
  first->ShrinkTo(51);
  // 51 held plus 50 wanted is 101, one over the limit. The pause gives a wrongly admitted call
  // time to leave the queue before the check.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.waiting(), 1u);

  // 50 + 50 is exactly 100: a reservation may fill the budget to the last byte.
  first->ShrinkTo(50);
  ASSERT_TRUE(second.Get().ok());
  EXPECT_EQ(second.Get()->bytes(), 50u);
  EXPECT_EQ(b.reserved(), 100u);
  first->Release();
  second.Get()->Release();
  EXPECT_EQ(b.reserved(), 0u);
}

TEST(MemoryBudget, EndedContextEndsTheWaitWithItsError) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>()> make;
    bool cancel_while_waiting;
    const Error& want;
  };
  const Case cases[] = {
      {"cancel", [] { return WithCancel(Background()); }, true, ErrCanceled()},
      {"deadline", [] { return WithTimeout(Background(), 30ms); }, false, ErrDeadlineExceeded()},
      {"ended before",
       [] {
         auto [ctx, cancel] = WithCancel(Background());
         cancel();
         return std::pair{ctx, cancel};
       },
       false, ErrCanceled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget b(100);
    // With 80 of 100 held, a request for 50 cannot be met, so only the context can end the wait.
    auto hold = b.Reserve(Background(), 80);
    ASSERT_TRUE(hold.ok());
    auto [ctx, cancel] = c.make();
    PendingReserve waiting(b, 50, ctx);
    // The other cases end by themselves and may be gone before a poll could see them waiting.
    if (c.cancel_while_waiting) {
      ASSERT_TRUE(WaitForWaiters(b, 1));
      cancel();
    }
    auto& got = waiting.Get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().Message();
    EXPECT_EQ(b.waiting(), 0u);
    // The call that failed must leave nothing counted: only the 80 held here remain, which is why
    // another 20 fits exactly.
    EXPECT_EQ(b.reserved(), 80u);
    // A call that gave up does not hold up the ones behind it.
    EXPECT_TRUE(b.Reserve(Background(), 20).ok());
  }
}

TEST(MemoryBudget, OverBudgetWaitsUntilAloneThenProceeds) {
  MemoryBudget b(100);
  auto small = b.Reserve(Background(), 10);
  ASSERT_TRUE(small.ok());
  // 500 can never fit within 100, so such a call is let in once nothing else is reserved; the 10
  // held above keep it waiting.
  PendingReserve huge(b, 500);
  ASSERT_TRUE(WaitForWaiters(b, 1));
  small->Release();
  ASSERT_TRUE(huge.Get().ok());
  EXPECT_EQ(b.reserved(), 500u);

  // Nothing else gets in beside it, however small.
  PendingReserve tiny(b, 1);
  ASSERT_TRUE(WaitForWaiters(b, 1));
  huge.Get()->Release();
  EXPECT_TRUE(tiny.Get().ok());
}

TEST(MemoryBudget, EarlierCallsGoFirst) {
  MemoryBudget b(100);
  auto hold = b.Reserve(Background(), 100);
  ASSERT_TRUE(hold.ok());
  PendingReserve large(b, 80);
  ASSERT_TRUE(WaitForWaiters(b, 1));
  // Started only after the large call is known to be queued; otherwise the two threads could
  // arrive in either order.
  PendingReserve small(b, 10);
  ASSERT_TRUE(WaitForWaiters(b, 2));
  // Room for the later, smaller call only: it waits behind the earlier one.
  hold->ShrinkTo(70);
  // 30 are free now: enough for the 10, not for the 80 ahead of it.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(b.waiting(), 2u);
  hold->Release();
  EXPECT_TRUE(large.Get().ok());
  EXPECT_TRUE(small.Get().ok());
  EXPECT_EQ(b.reserved(), 90u);
}

TEST(MemoryBudget, SplitChargeAndIdleHook) {
  int idle = 0;
  MemoryBudget b(100, [&] { ++idle; });
  auto whole = b.Reserve(Background(), 90);
  ASSERT_TRUE(whole.ok());
  MemoryReservation part = whole->Split(30);
  EXPECT_EQ(part.bytes(), 30u);
  EXPECT_EQ(whole->bytes(), 60u);
  EXPECT_EQ(whole->Split(1000).bytes(), 60u);  // at most what it holds, given back at once
  EXPECT_EQ(b.reserved(), 30u);

  // A charge is counted past the limit without waiting.
  MemoryReservation charged = b.Charge(200);
  EXPECT_EQ(b.reserved(), 230u);
  MemoryReservation moved = std::move(charged);
  // The source of a move is left with 0 bytes, so the same 200 cannot be given back twice.
  EXPECT_EQ(charged.bytes(), 0u);
  moved.Release();
  // The 30 in `part` are still reserved, so the budget has not become idle yet.
  EXPECT_EQ(idle, 0);
  // Assigning an empty reservation gives back the old 30, which takes the total to zero and runs
  // the hook once.
  part = MemoryReservation();
  EXPECT_EQ(b.reserved(), 0u);
  EXPECT_EQ(idle, 1);
}

TEST(MemoryBudget, ConcurrentReservationsNeverExceedTheLimit) {
  constexpr uint64_t kLimit = 1000;
  MemoryBudget b(kLimit);
  std::atomic<uint64_t> held{0};
  std::atomic<int> holders{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's index repeats the same sizes on each run; only the interleaving
      // varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        // Now and then one larger than the whole budget.
        const uint64_t bytes = rng() % 40 == 0 ? 1500 : 1 + rng() % 400;
        auto r = b.Reserve(Background(), bytes);
        if (!r.ok()) {
          ++violations;
          continue;
        }
        const int others = holders.fetch_add(1);
        const uint64_t total = held.fetch_add(bytes) + bytes;
        // Three holders of 400, 400 and 300 would make 1100 and count as a violation; 1500 is
        // accepted only from a thread that found no other holder.
        if (total > kLimit && !(others == 0 && bytes > kLimit)) ++violations;
        if (rng() % 4 == 0) std::this_thread::yield();
        // Both counters drop before `r` is destroyed at the end of the iteration, so `held` never
        // counts memory the budget has already passed on to another thread.
        held.fetch_sub(bytes);
        holders.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(b.reserved(), 0u);
  EXPECT_EQ(b.waiting(), 0u);
}

TEST(MemoryBudget, SmallPicturesAreNotCounted) {
  auto small = ReservePictureMemory(Background(), kUncountedPictureBytes - 1);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->bytes(), 0u);
  // The threshold itself is already counted; only sizes below it get an empty reservation.
  auto large = ReservePictureMemory(Background(), kUncountedPictureBytes);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->bytes(), kUncountedPictureBytes);
  EXPECT_GT(DefaultPictureMemoryLimit(), 0u);
}

// ---------------------------------------------------------------------------
// Decoders against the process's budget.

struct JpegLayout {
  const char* name;
  int components;      // 1 gray, 3 colour
  int h_samp, v_samp;  // of the first component
  bool progressive;
};

// A flat-coloured JPEG held in memory.
std::vector<uint8_t> MakeJpeg(const JpegLayout& l, int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Given a null buffer, libjpeg allocates and grows one with malloc, which is why it is released
  // with free below.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = l.components;
  cinfo.in_color_space = l.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Must follow jpeg_set_defaults, which fills in the component table and would overwrite these.
  // The other components stay at 1x1, so 2x2 here means 4:2:0 and 2x1 means 4:2:2.
  cinfo.comp_info[0].h_samp_factor = l.h_samp;
  cinfo.comp_info[0].v_samp_factor = l.v_samp;
  if (l.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * l.components, 90);
  for (int y = 0; y < height; ++y) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

class PictureMemoryTest : public ::testing::Test {
 protected:
  // Restored in TearDown, which runs even when an ASSERT leaves the test early.
  void SetUp() override { saved_ = PictureMemory().limit(); }
  void TearDown() override { PictureMemory().SetLimit(saved_); }
  uint64_t saved_ = 0;
};

// Whole-picture coefficient buffers are counted with the picture: the
// library, held to that share, decodes every layout without running short.
TEST_F(PictureMemoryTest, JpegLayoutsDecodeWithinTheirReservation) {
  const JpegLayout layouts[] = {
      {"progressive 4:4:4", 3, 1, 1, true}, {"progressive 4:2:0", 3, 2, 2, true},
      {"progressive 4:2:2", 3, 2, 1, true}, {"progressive gray", 1, 1, 1, true},
      {"baseline 4:2:0", 3, 2, 2, false},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    // Neither side is a multiple of 8 (1501 = 187 × 8 + 5, 1123 = 140 × 8 + 3), so the library's
    // buffers have to cover partly filled blocks at the edges.
    const std::vector<uint8_t> jpeg = MakeJpeg(l, 1501, 1123);
    MemorySource src(jpeg);
    auto d = Decode(src);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    // After decoding, only the picture's own bytes stay reserved; the share for the library's
    // buffers has been given back.
    EXPECT_EQ(d->image.ReservedBytes(), d->image.SizeBytes());
    EXPECT_EQ(PictureMemory().reserved(), d->image.SizeBytes());
    // Overwriting the result destroys the picture and with it the reservation it carries.
    d = Error::New("dropped");
    EXPECT_EQ(PictureMemory().reserved(), 0u);
  }
}

TEST_F(PictureMemoryTest, DecodeWaitsForMemoryAndEndsWithItsContext) {
  const std::vector<uint8_t> jpeg = MakeJpeg({"", 3, 2, 2, true}, 1500, 1000);
  PictureMemory().SetLimit(8 << 20);
  // Takes the whole limit, so the decodes below have to wait for any memory they reserve.
  auto hold = PictureMemory().Reserve(Background(), 8 << 20);
  ASSERT_TRUE(hold.ok());

  MemorySource timed(jpeg);
  timed.BindContext(WithTimeout(Background(), 30ms).first);
  auto failed = Decode(timed);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(Is(failed.error(), ErrDeadlineExceeded())) << failed.error().Message();

  std::optional<Result<DecodedImage>> waited;
  std::thread decoder([&] {
    MemorySource src(jpeg);
    waited.emplace(Decode(src));
  });
  // The timed decode has already returned, so the one waiter seen here is the decoder thread.
  ASSERT_TRUE(WaitForWaiters(PictureMemory(), 1));
  hold->Release();
  decoder.join();
  ASSERT_TRUE(waited->ok()) << waited->error().Message();
  EXPECT_EQ((*waited)->image.Width(), 1500);
}

}  // namespace
}  // namespace vexo::imageio
