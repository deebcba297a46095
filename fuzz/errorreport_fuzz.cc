// Arbitrary bytes as what the error-report client reads from outside: a DSN
// (the first byte even) or the values of a response's Retry-After and
// X-Sentry-Rate-Limits headers (odd; the two split at the first newline).
// Parsing must never crash, a DSN's secret never survive into what is made
// of it, an error never quote its input, and a limit stay within its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errorreport/client/dsn.h"
#include "errorreport/client/rate_limits.h"

namespace {

using vexo::Clock;
namespace c = vexo::errorreport::client;

void check(bool ok) {
  if (!ok) std::abort();
}

void dsn(std::string_view text) {
  vexo::Result<c::Dsn> d = c::Dsn::Parse(text);
  if (!d.ok()) {
    const std::string& m = d.error().Message();
    check(vexo::Is(d.error(), c::ErrInvalidDsn()));
    check(m.starts_with("invalid DSN: ") && m.size() < 80);
    for (char ch : m) check(ch >= ' ' && ch < 0x7f);
    return;
  }
  const std::string s = d->String();
  const size_t sep = s.find("://");
  check(sep != std::string::npos);
  // Nothing stands between the key and the host: no secret.
  check(s.substr(sep + 3, s.find('@') - sep - 3) == d->public_key());
  vexo::Result<c::Dsn> again = c::Dsn::Parse(s);
  check(again.ok() && *again == *d);
  check(d->port() >= 0 && d->port() <= 65535);
  check(d->EnvelopeUrl().starts_with(d->scheme() + "://" + d->host()));
}

void limits(std::string_view text) {
  const size_t nl = text.find('\n');
  const std::string_view retry_after = text.substr(0, nl);
  const std::string_view header =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (auto d = c::ParseRetryAfter(retry_after))
    check(*d >= Clock::duration::zero() && *d <= c::kMaxRetryAfter);
  for (const c::ParsedLimit& l : c::ParseRateLimitHeader(header)) {
    check(l.retry_after >= Clock::duration::zero() && l.retry_after <= c::kMaxRetryAfter);
  }
  const Clock::time_point now = Clock::now();
  c::RateLimits r;
  r.Update(429, retry_after, header, now);
  for (auto cat : {c::Category::kAll, c::Category::kError, c::Category::kTransaction}) {
    check(r.Until(cat) <= now + c::kMaxRetryAfter);
  }
  // A 429 limits something unless the header names only other categories.
  if (header.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    check(r.Until(c::Category::kError) > now ||
          c::ParseRetryAfter(retry_after) == Clock::duration::zero());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    dsn(text);
  } else {
    limits(text);
  }
  return 0;
}
