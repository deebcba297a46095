#include "stack/stack_frames.h"

#include <gtest/gtest.h>

namespace vexo::stack {
namespace {

[[gnu::noinline]] std::vector<Frame> FromHere(size_t skip) {
  auto frames = Current(skip);
  // Keeps the call from becoming a tail call, which would hide this frame.
  asm volatile("" ::: "memory");
  return frames;
}

TEST(StackFrames, StartAtTheCallerAndNameItsBinary) {
  const auto frames = FromHere(0);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_NE(frames[0].function.find("FromHere"), std::string::npos) << frames[0].function;
  EXPECT_NE(frames[0].address, 0u);
  EXPECT_NE(frames[0].module.find("stack_frames_test"), std::string::npos) << frames[0].module;
  // Skipping one frame starts at this test instead.
  const auto skipped = FromHere(1);
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0].function.find("FromHere"), std::string::npos) << skipped[0].function;
  EXPECT_LE(Current(0, 3).size(), 3u);
}

}  // namespace
}  // namespace vexo::stack
