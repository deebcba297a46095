// A test suite whose tests share one daemon, for tests that do not need a
// daemon of their own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include "daemon_process.h"

namespace vexo::testing {

// Starts the daemon before the suite's first test and ends it with SIGTERM
// after the last, expecting it to exit with status 0.
class SharedDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonProcess();
    ASSERT_TRUE(daemon_->WaitServing()) << daemon_->Stderr();
  }
  static void TearDownTestSuite() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
    delete daemon_;
    daemon_ = nullptr;
  }

  static inline DaemonProcess* daemon_ = nullptr;
};

}  // namespace vexo::testing
