// For tests that cannot be told when a condition comes true.
#pragma once

#include <chrono>
#include <thread>

namespace vexo {

// Asks pred every 2 ms for up to `limit`; pred's last answer. The default is
// generous because the test suites share two cores with sanitizer builds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace vexo
