/*
 * Turns a response's status and limit headers into an end time per category. Update prefers the
 * per-category header and looks at the status only when that header is blank; unreadable waits
 * become the default instead of an error. Both routes end in limit, which can only move an end
 * time later, and Until combines a category's own end with the one for kAll. The class takes no
 * lock, so threads sharing an object must take turns.
 */
#include "errorreport/client/rate_limits.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vexo::errorreport::client {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// The piece of s before the first sep, and s moved past it.
std::string_view next(std::string_view& s, char sep) {
  const size_t at = s.find(sep);
  std::string_view piece = s.substr(0, at);
  // Without a sep the piece is all of s and s becomes empty, which is what ends the callers'
  // loops.
  s = at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
  return piece;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<Category> categoryNamed(std::string_view name) {
  if (name == "error") return Category::kError;
  if (name == "transaction") return Category::kTransaction;
  return std::nullopt;
}

}  // namespace

std::optional<Clock::duration> ParseRetryAfter(std::string_view value) {
  value = trim(value);
  const std::string_view whole = value.substr(0, value.find('.'));
  const std::string_view fraction =
      whole.size() < value.size() ? value.substr(whole.size() + 1) : std::string_view();
  // The last condition tells "5." from "5", as both have an empty fraction. Signs, exponents and
  // dates fail the digit checks.
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit) ||
      !std::all_of(fraction.begin(), fraction.end(), isDigit) ||
      (whole.size() < value.size() && fraction.empty())) {
    return std::nullopt;
  }
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count();
  int64_t seconds = 0;
  // Capped after every digit, so a number of any length cannot overflow: 86401 becomes 86400, and
  // further digits leave it there.
  for (char c : whole) seconds = std::min(seconds * 10 + (c - '0'), kMaxSeconds);
  int64_t millis = 0;
  // Exactly three places, padded with zeros and cut, not rounded: "2.5" gives 500 and "1.2345"
  // gives 234.
  for (size_t i = 0; i < 3; ++i)
    millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  const Clock::duration d = std::chrono::seconds(seconds) + std::chrono::milliseconds(millis);
  // The seconds alone are capped already, but "86400.5" would still exceed the limit by its
  // fraction.
  return std::min(d, kMaxRetryAfter);
}

std::vector<ParsedLimit> ParseRateLimitHeader(std::string_view value) {
  std::vector<ParsedLimit> out;
  while (!value.empty()) {
    std::string_view limit = trim(next(value, ','));
    if (limit.empty()) continue;
    const Clock::duration retry = ParseRetryAfter(next(limit, ':')).value_or(kDefaultRetryAfter);
    std::string_view categories = trim(next(limit, ':'));
    // Reached by "30" as well as by "2700::organization".
    if (categories.empty()) {
      out.push_back({Category::kAll, retry});
      continue;
    }
    while (!categories.empty()) {
      // Unknown names are skipped; if all are unknown nothing is added, rather than a limit on
      // everything.
      if (auto c = categoryNamed(trim(next(categories, ';')))) out.push_back({*c, retry});
    }
  }
  return out;
}

void RateLimits::Update(int status, std::string_view retry_after, std::string_view sentry_limits,
                        Clock::time_point now) {
  // A header that is not blank settles the matter even if none of its limits concern this client;
  // the status is then not looked at.
  if (!trim(sentry_limits).empty()) {
    for (const ParsedLimit& l : ParseRateLimitHeader(sentry_limits))
      limit(l.category, now + l.retry_after);
    return;
  }
  if (status == 429) {
    limit(Category::kAll, now + ParseRetryAfter(retry_after).value_or(kDefaultRetryAfter));
  }
}

Clock::time_point RateLimits::Until(Category category) const {
  return std::max(until_[static_cast<size_t>(Category::kAll)],
                  until_[static_cast<size_t>(category)]);
}

void RateLimits::limit(Category category, Clock::time_point until) {
  auto& held = until_[static_cast<size_t>(category)];
  held = std::max(held, until);
}

}  // namespace vexo::errorreport::client
