/*
 * Pins down the exact text the log formatter produces: whole lines, timestamps, quoting, field
 * values and the fatal-signal line. Tests that call FormatLine first fix the zone with
 * ScopedTimeZone, because the formatter takes the UTC offset from the process's local zone.
 * FormatRfc3339 and FormatFatalSignalLine get the offset as an argument, so their tests leave TZ
 * alone. Most cases sit in tables of input and expected text, compared byte for byte.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace vexo::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Sets TZ for one test and puts the previous zone back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library pick up the new TZ now; localtime_r is not required to re-read it.
    tzset();
  }
  ~ScopedTimeZone() {
    // A zone that was unset is removed again rather than set to "", since an empty TZ is not the
    // same as none.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// POSIX rules, so the tests need no time-zone database.
constexpr const char* kParis = "CET-1CEST,M3.5.0,M10.5.0/3";

system_clock::time_point Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  // sys_days counts from the epoch in UTC, so the result does not depend on the TZ in force.
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(FormatLineTest, StartUpLine) {
  ScopedTimeZone tz(kParis);
  Fields fields{{"Version", "9.0.0-qa"}, {"BranchName", "main"}};
  // The 987 ms are dropped, not rounded up: 08:30:05.987 UTC prints as 09:30:05+01:00.
  auto line = FormatLine(Utc(2026, 12, 14, 8, 30, 5) + 987ms, Level::kInfo,
                         "starting the transfer utility", fields);
  ASSERT_TRUE(line.ok()) << line.error().Message();
  EXPECT_EQ(*line,
            "time=\"2026-12-14T09:30:05+01:00\" level=info msg=\"starting the transfer utility\" "
            "BranchName=main Version=9.0.0-qa\n");
}

// Upper case sorts before lower case in byte order, so Zeta precedes alpha. An empty message drops
// the msg key altogether, while an empty field value keeps its key, as in "Address=".
TEST(FormatLineTest, FieldsInByteOrderAndEmptyMessageLeftOut) {
  ScopedTimeZone tz("UTC0");
  Fields fields;
  fields.emplace("error", vexo::Error::New("boom"));
  fields.emplace("alpha", 1);
  fields.emplace("Zeta", true);
  fields.emplace("Address", "");
  auto line = FormatLine(Utc(2026, 1, 2, 3, 4, 5), Level::kWarning, "", fields);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            "time=\"2026-01-02T03:04:05Z\" level=warning Address= Zeta=true alpha=1 error=boom\n");
}

// A field that shares a name with a part of the line gets the prefix "fields.", so the line never
// carries two msg or level keys.
TEST(FormatLineTest, FieldNamedLikeBuiltInKeyIsRenamed) {
  ScopedTimeZone tz("UTC0");
  auto line = FormatLine(Utc(2026, 1, 2, 3, 4, 5), Level::kError, "m",
                         Fields{{"msg", "x"}, {"level", "y"}});
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "time=\"2026-01-02T03:04:05Z\" level=error msg=m fields.level=y fields.msg=x\n");
}

TEST(FormatLineTest, LevelTexts) {
  const std::pair<Level, const char*> cases[] = {
      {Level::kPanic, "panic"},     {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"},
  };
  for (auto [level, text] : cases) EXPECT_EQ(LevelText(level), text);
}

TEST(FormatLineTest, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  // POSIX zone strings count hours west of Greenwich as positive, so CET-1 means +01:00 and
  // NST3:30 means -03:30. The rows cover summer time, half- and quarter-hour offsets, and shifts
  // that cross a year boundary in both directions.
  const Case cases[] = {
      {kParis, Utc(2026, 12, 14, 8, 30, 5), "2026-12-14T09:30:05+01:00"},
      {kParis, Utc(2026, 7, 1, 10, 0, 0), "2026-07-01T12:00:00+02:00"},
      {kParis, Utc(2026, 12, 31, 23, 30, 0), "2027-01-01T00:30:00+01:00"},
      {"UTC0", Utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
      {"NST3:30", Utc(2026, 1, 1, 2, 0, 0), "2025-12-31T22:30:00-03:30"},
      {"<+0545>-5:45", Utc(2026, 1, 1, 0, 0, 0), "2026-01-01T05:45:00+05:45"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    // With 999 ms added, any rounding would show: the leap-day row would become
    // 2024-03-01T00:00:00Z.
    auto line = FormatLine(c.t + 999ms, Level::kInfo, "", {});
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(*line, std::string("time=\"") + c.want + "\" level=info\n") << c.tz;
  }
}

TEST(FormatRfc3339Test, DatesAcrossTheEpoch) {
  struct Case {
    int64_t secs;
    int32_t offset;
    const char* want;
  };
  // Second -1 must round down to day -1, second 86399, giving 23:59:59. An offset of 30 seconds
  // still shifts the clock but prints as +00:00, because "Z" is kept for an offset of exactly
  // zero.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {0, -3600, "1969-12-31T23:00:00-01:00"},
      {253402300799, 0, "9999-12-31T23:59:59Z"},
      {0, 30, "1970-01-01T00:00:30+00:00"},
  };
  for (const auto& c : cases) {
    char buf[kRfc3339Max];
    EXPECT_EQ(std::string(buf, FormatRfc3339(c.secs, c.offset, buf)), c.want) << c.secs;
  }
}

TEST(AppendValueTest, QuotesOnlyWhenNeeded) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"9.0.0-qa", "9.0.0-qa"},
      {"user@host/a_b+c^d", "user@host/a_b+c^d"},
      {"starting the transfer utility", "\"starting the transfer utility\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"café", "\"café\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600 shows as itself
      {"a\xC2\xA0"
       "b",
       "\"a\\u00a0b\""},                        // no-break space
      {"\xE2\x80\xA8", "\"\\u2028\""},          // line separator
      {"\xEE\x80\x80", "\"\\ue000\""},          // private use
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},  // private use, plane 15
      {"bad\xff", "\"bad\\xff\""},              // not UTF-8
      {"\xC0\xAF", "\"\\xc0\\xaf\""},           // overlong form
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xE2\x82", "\"\\xe2\\x82\""},           // cut short
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendValue(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

// Neither a number nor convertible to text, so it reaches the last branch of FieldValue's
// conversion, which prints through fmt.
struct Point {
  int x, y;
};

}  // namespace
}  // namespace vexo::log

// Must stand outside vexo::log and come before the first FieldValue built from a Point, which is
// why the namespaces are closed and reopened around it.
template <>
struct fmt::formatter<vexo::log::Point> : fmt::formatter<std::string_view> {
  auto format(const vexo::log::Point& p, format_context& ctx) const {
    // Doubled braces print as single ones, so {1, 2} gives "{1 2}".
    return fmt::format_to(ctx.out(), "{{{} {}}}", p.x, p.y);
  }
};

namespace vexo::log {
namespace {

TEST(FieldValueTest, PrintedForms) {
  // A char prints as a character but int8_t as a number. 0.1f shows the digits gained by widening
  // to double. The minimum duration, -2^63 ns, has no positive counterpart in 64 bits, so its sign
  // cannot simply be flipped before printing.
  const std::pair<FieldValue, std::string> cases[] = {
      {"text", "text"},
      {std::string_view("view"), "view"},
      {std::string("string"), "string"},
      {std::filesystem::path("/tmp/a b"), "/tmp/a b"},
      {-5, "-5"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {static_cast<int8_t>(-3), "-3"},
      {'x', "x"},
      {true, "true"},
      {false, "false"},
      {1.5, "1.5"},
      {0.1f, "0.10000000149011612"},
      {1e6, "1000000"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {vexo::Error::New("could not open"), "could not open"},
      {vexo::Error(), "<nil>"},
      {Point{1, 2}, "{1 2}"},
      {0s, "0s"},
      {2s, "2s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {100ns, "100ns"},
      {1h + 2min + 3s, "1h2m3s"},
      {90min, "1h30m0s"},
      {-2s, "-2s"},
      {std::chrono::duration<double>(0.25), "250ms"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(value.Text(), want);
}

TEST(FieldValueTest, KeepsTypes) {
  const vexo::Error err = vexo::Error::New("x");
  FieldValue v = err;
  ASSERT_NE(v.error(), nullptr);
  EXPECT_EQ(*v.error(), err);
  // Seconds are converted to the nanosecond Duration alternative instead of being stored as a
  // plain integer.
  EXPECT_TRUE(std::holds_alternative<Duration>(FieldValue(2s).value()));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(FieldValue(size_t{3}).value()));
  EXPECT_EQ(FieldValue(3).error(), nullptr);
}

TEST(FatalSignalLineTest, FormatsAndTruncates) {
  char buf[128];
  const size_t n = FormatFatalSignalLine(buf, sizeof buf, 1797237005, 3600, "SIGSEGV");
  EXPECT_EQ(std::string(buf, n),
            "time=\"2026-12-14T09:30:05+01:00\" level=panic msg=\"fatal signal\" Signal=SIGSEGV\n");
  // The result is the length actually written, not the length the full line would need; the signal
  // handler uses it as the size of its view into the buffer.
  EXPECT_EQ(FormatFatalSignalLine(buf, 10, 0, 0, "SIGSEGV"), 10u);
}

}  // namespace
}  // namespace vexo::log
