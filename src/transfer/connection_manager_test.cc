/*
 * Checks the rotation through the log lines and the order of addresses it yields. Each test builds
 * its own manager and drives it through list changes, stops and restarts, or several threads at
 * once. Within a test the steps depend on each other, since every successful GetURL moves the
 * position that later expectations start from.
 */
#include "transfer/connection_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "transfer/test_support.h"

namespace vexo::transfer {
namespace {

// The id is random, so two servers made with the same address still differ; the tests therefore
// compare addresses only.
ServerConnectionDetail Server(std::string ip) {
  return ServerConnectionDetail{std::move(ip), "443", Uuid::NewRandom(), true};
}

std::vector<std::string> NextIPs(connectionManager& cm, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(cm.GetURL(Background()).ip);
  return out;
}

using IPs = std::vector<std::string>;

TEST(ConnectionManager, RoundRobinAndReplacement) {
  testing::LogCapture logs;
  connectionManager cm;
  ASSERT_FALSE(cm.Run(Background(), nullptr));
  // Running but without a list, so this gets past the state check and fails on the missing ring.
  EXPECT_TRUE(cm.GetURL(Background()).Empty());
  EXPECT_EQ(logs.Count({"level=error", "could not get URL: ring uninitialised"}), 1);
  EXPECT_EQ(cm.Len(), 0);

  cm.SetURLs(Background(), {Server("A")});
  EXPECT_EQ(NextIPs(cm, 3), (IPs{"A", "A", "A"}));

  cm.SetURLs(Background(), {Server("A"), Server("B"), Server("C")});
  EXPECT_EQ(cm.Len(), 3);
  EXPECT_EQ(NextIPs(cm, 5), (IPs{"A", "B", "C", "A", "B"}));

  cm.SetURLs(Background(), {Server("D"), Server("E")});  // restarts at the first
  EXPECT_EQ(NextIPs(cm, 3), (IPs{"D", "E", "D"}));

  cm.SetURLs(Background(), {});  // refused: the list and its position stay
  EXPECT_EQ(logs.Count({"level=warning", "not setting 0 length URL details"}), 1);
  EXPECT_EQ(cm.Len(), 2);
  // The three calls before the refused list gave D, E, D, which left E next.
  EXPECT_EQ(NextIPs(cm, 2), (IPs{"E", "D"}));
}

TEST(ConnectionManager, NotRunningGivesTheEmptyDetailWithoutMoving) {
  testing::LogCapture logs;
  connectionManager cm;
  cm.SetURLs(Background(), {Server("A"), Server("B")});  // allowed in any state
  EXPECT_EQ(cm.Len(), 2);
  EXPECT_TRUE(cm.GetURL(Background()).Empty());
  // The state is checked before the ring, so having a list does not help before Run.
  EXPECT_EQ(logs.Count({"could not get URL", "error=\"current state initialised\""}), 1);

  ASSERT_FALSE(cm.Run(Background(), nullptr));
  EXPECT_EQ(NextIPs(cm, 1), (IPs{"A"}));
  cm.Stop(Background());
  EXPECT_EQ(cm.State(), kernel::State::kStopped);
  EXPECT_TRUE(cm.GetURL(Background()).Empty());
  EXPECT_EQ(logs.Count({"could not get URL", "error=\"current state stopped\""}), 1);
  EXPECT_EQ(cm.Len(), 2);
  ASSERT_FALSE(cm.Run(Background(), nullptr));
  EXPECT_EQ(NextIPs(cm, 1), (IPs{"B"}));  // the stopped calls did not advance it
}

TEST(ConnectionManager, ConcurrentCallersShareTheRotationFairly) {
  connectionManager cm;
  ASSERT_FALSE(cm.Run(Background(), nullptr));
  cm.SetURLs(Background(), {Server("A"), Server("B"), Server("C")});
  std::mutex mu;
  std::map<std::string, int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // Called outside mu, which guards only the map, so the threads really compete inside
        // GetURL.
        std::string ip = cm.GetURL(Background()).ip;
        std::lock_guard l(mu);
        seen[ip]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 3 threads times 300 calls make 900, or 300 full turns of three servers. The counts are exact
  // whatever the interleaving, because each call takes one position and advances by one.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"A", 300}, {"B", 300}, {"C", 300}}));
}

}  // namespace
}  // namespace vexo::transfer
