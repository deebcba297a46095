/*
 * Checks the two header parsers with tables of text and expected results, then the limits that
 * Update builds from whole responses. Time is passed in as a value, so the tests step to the end
 * of a limit without waiting.
 */
#include "errorreport/client/rate_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexo::errorreport::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RateLimits, RetryAfterIsSecondsOrNothing) {
  // 86401 is one second over the maximum of 24 hours, and the 26-digit number would overflow 64
  // bits if it were not capped while being read. "1.2345" shows that digits past the milliseconds
  // are cut off.
  struct Case {
    std::string value;
    std::optional<Clock::duration> want;
  } cases[] = {
      {"60", 60s},
      {" 2.5 ", 2500ms},
      {"0", 0s},
      {"1.2345", 1234ms},
      {"86401", kMaxRetryAfter},
      {"99999999999999999999999999", kMaxRetryAfter},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"5.", std::nullopt},
      {".5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value), c.want) << c.value;
}

TEST(RateLimits, HeaderGivesALimitPerCategoryThatConcernsTheClient) {
  using L = std::vector<std::pair<Category, Clock::duration>>;
  // Results are expected in header order. Names that are unknown or empty vanish, while text
  // without a colon is read as a wait without categories: "\xff\xfe" is no number, so it limits
  // everything for the default time.
  struct Case {
    std::string value;
    L want;
  } cases[] = {
      {"60:error:key", {{Category::kError, 60s}}},
      {"60:error;transaction:key, 2700::organization",
       {{Category::kError, 60s}, {Category::kTransaction, 60s}, {Category::kAll, 2700s}}},
      {"30", {{Category::kAll, 30s}}},
      {"10:session;attachment:key", {}},
      {"10:session;error;;:key:reason:namespace", {{Category::kError, 10s}}},
      {"soon:error", {{Category::kError, kDefaultRetryAfter}}},
      {" , ,5: error ;transaction ,", {{Category::kError, 5s}, {Category::kTransaction, 5s}}},
      {"\xff\xfe", {{Category::kAll, kDefaultRetryAfter}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    L got;
    for (const ParsedLimit& l : ParseRateLimitHeader(c.value))
      got.emplace_back(l.category, l.retry_after);
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST(RateLimits, AResponseLimitsForTheTimeItSays) {
  struct Case {
    std::string name;
    int status;
    std::string retry_after, sentry_limits;
    Clock::duration error, transaction;  // how long each is limited
  } cases[] = {
      {"a bare 429", 429, "", "", 60s, 60s},
      {"429 with Retry-After", 429, "5", "", 5s, 5s},
      {"429 with an unreadable Retry-After", 429, "tomorrow", "", 60s, 60s},
      {"the rate-limit header wins over Retry-After", 429, "100", "7:error:organization", 7s, 0s},
      {"a success with the rate-limit header", 200, "", "30::key", 30s, 30s},
      {"Retry-After without 429", 200, "10", "", 0s, 0s},
      {"a server error", 503, "10", "", 0s, 0s},
  };
  // An hour past the zero time that unset limits hold, so these lie clearly in the past.
  const Clock::time_point now = Clock::time_point(1h);
  for (const Case& c : cases) {
    RateLimits limits;
    limits.Update(c.status, c.retry_after, c.sentry_limits, now);
    EXPECT_EQ(limits.Limited(Category::kError, now), c.error > 0s) << c.name;
    EXPECT_EQ(limits.Limited(Category::kTransaction, now), c.transaction > 0s) << c.name;
    if (c.error > 0s) {
      // A limit ends exactly at its end time: one millisecond before it still holds, at the end it
      // no longer does.
      EXPECT_TRUE(limits.Limited(Category::kError, now + c.error - 1ms)) << c.name;
      EXPECT_FALSE(limits.Limited(Category::kError, now + c.error)) << c.name;
    }
  }
}

TEST(RateLimits, ALaterShorterLimitDoesNotCutAnEarlierOneShort) {
  const Clock::time_point now = Clock::time_point(1h);
  RateLimits limits;
  limits.Update(429, "100", "", now);
  // Alone this would end at now + 6s. The earlier 429 covers all categories until now + 100s, and
  // the later end wins.
  limits.Update(429, "", "5:error", now + 1s);
  EXPECT_TRUE(limits.Limited(Category::kError, now + 99s));
  EXPECT_EQ(limits.Until(Category::kError), now + 100s);
  // Works on one category only: transactions move on to 500s, errors stay at the 100s of the first
  // answer.
  limits.Update(200, "", "500:transaction", now);
  EXPECT_EQ(limits.Until(Category::kError), now + 100s);
  EXPECT_EQ(limits.Until(Category::kTransaction), now + 500s);
}

}  // namespace
}  // namespace vexo::errorreport::client
