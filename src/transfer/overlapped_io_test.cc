#include "transfer/overlapped_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vexo::transfer {
namespace {

using namespace std::chrono_literals;

TEST(OverlappedIO, HandsOverEachResultOnceAndNeverOutlivesItsOwner) {
  OverlappedIO<size_t> io;
  EXPECT_FALSE(io.Wait().ok());  // nothing started

  io.Start(Background(), [] { return Result<size_t>(7); });
  EXPECT_TRUE(io.Pending());
  auto r = io.Wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7u);
  EXPECT_FALSE(io.Pending());

  io.Start(Background(), [] { return Result<size_t>(Error::New("disk full")); });
  EXPECT_EQ(io.Wait().error().Message(), "disk full");

  // A second Start waits for the first; the destructor waits for the last,
  // so what the operations touch may go right after.
  std::atomic<int> done{0};
  {
    OverlappedIO<size_t> owner;
    auto slow = [&done] {
      std::this_thread::sleep_for(50ms);
      return Result<size_t>(static_cast<size_t>(++done));
    };
    owner.Start(Background(), slow);
    owner.Start(Background(), slow);
    EXPECT_EQ(done.load(), 1);
  }
  EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace vexo::transfer
