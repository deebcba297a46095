// What the service says about sending less. A 429 answer without headers
// stops everything for a minute; Retry-After (seconds) says for how long;
// X-Sentry-Rate-Limits, when present, says it per category and wins over
// Retry-After:
//   X-Sentry-Rate-Limits: 60:error;transaction:key, 2700::organization
// (retry_after:categories:scope..., categories separated by ';', none
// meaning all of them). The limits hold for a time and end by themselves;
// what falls due meanwhile is dropped by the sender.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace vexo::errorreport::client {

// What the client sends, as the service counts it; kAll stands for a limit
// without categories.
enum class Category { kAll, kError, kTransaction };

inline constexpr Clock::duration kDefaultRetryAfter = std::chrono::seconds(60);
// A longer limit is taken as this long: a server's mistake must not silence
// the client for the rest of the process, nor overflow the clock.
inline constexpr Clock::duration kMaxRetryAfter = std::chrono::hours(24);

// The seconds of a Retry-After value (a decimal fraction allowed, white space
// around it ignored), at most kMaxRetryAfter; nullopt for anything else, an
// HTTP date included.
std::optional<Clock::duration> ParseRetryAfter(std::string_view value);

struct ParsedLimit {
  Category category = Category::kAll;
  Clock::duration retry_after{};
};

// The limits of an X-Sentry-Rate-Limits value that concern this client, one
// per category named; limits whose categories are all unknown are left out.
// A retry_after that is not a number counts as kDefaultRetryAfter.
std::vector<ParsedLimit> ParseRateLimitHeader(std::string_view value);

class RateLimits {
 public:
  // Takes in one response: its status and the values of its Retry-After and
  // X-Sentry-Rate-Limits headers (empty when absent). A limit already held
  // is only ever lengthened.
  void Update(int status, std::string_view retry_after, std::string_view sentry_limits,
              Clock::time_point now);

  bool Limited(Category category, Clock::time_point now) const { return Until(category) > now; }
  // The end of the limit that holds for category; Clock::time_point{} when
  // none ever did.
  Clock::time_point Until(Category category) const;

 private:
  void limit(Category category, Clock::time_point until);

  std::array<Clock::time_point, 3> until_{};
};

}  // namespace vexo::errorreport::client
