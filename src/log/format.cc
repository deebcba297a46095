/*
 * Turns a time, a level, a message and fields into one line of key=value pairs. FormatLine looks
 * up the local offset for that second, writes the timestamp into a stack buffer and sends the
 * message and field values through AppendValue, which quotes a value only if some byte requires
 * it; values that are not strings become text first. FormatFatalSignalLine writes a similar line
 * into the caller's buffer without heap allocation or a time zone lookup, so its caller supplies
 * the offset. The code keeps no state of its own between calls.
 */
#include "log/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/hex.h"

namespace vexo::log {

namespace {

// Space, '=', quotes, backslash, control bytes and all bytes from 0x80 up are absent, so one of
// them gets the whole value quoted. Explicit ranges keep the answer independent of the locale.
bool IsBareByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Decodes one UTF-8 sequence at the front of s. Returns the code point and
// its length, or -1 and length 1 for a byte that does not start a valid,
// shortest-form sequence of a scalar value.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  // Reads the first byte unchecked, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  int32_t r;
  int32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values
  // past 0x10FFFF, so they fall through to the invalid case. As an example, C2 B5 gives 2 << 6 |
  // 0x35 = 0xB5.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < len) return {-1, 1};
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min catches overlong forms that pass the lead byte test: E0 80 80 decodes to 0, below 0x800.
  // The last range is the surrogates, which are not scalar values.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, len};
}

// Whether a non-ASCII code point is shown as itself inside quotes. Spaces
// other than the ASCII one, format and control characters, private-use and
// non-characters are escaped so that a line never hides what it carries.
bool IsPrintableRune(int32_t r) {
  struct Range {
    int32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const auto& h : kHidden) {
    if (r >= h.lo && r <= h.hi) return false;
  }
  // The last two code points of each plane are non-characters: 0x1FFFE & 0xFFFF is 0xFFFE and
  // fails the test.
  return (r & 0xFFFF) < 0xFFFE;
}

void AppendEscapedHex(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  AppendHexDigits(out, v, digits);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    auto [r, len] = DecodeRune(s);
    if (r < 0) {
      // Only this one byte is consumed, and decoding resumes at the next, so a broken sequence
      // does not swallow valid text after it.
      AppendEscapedHex(out, 'x', static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      // The two strings run in parallel: newline is at index 3 of kControls and 'n' at index 3 of
      // kLetters. Controls without a letter, such as 0x00 and 0x7F, take the hex form.
      constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
      constexpr std::string_view kLetters = "abfnrtv";
      if (const size_t i = kControls.find(static_cast<char>(r)); i != std::string_view::npos) {
        out += '\\';
        out += kLetters[i];
      } else {
        AppendEscapedHex(out, 'x', static_cast<uint32_t>(r), 2);
      }
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(0, len));
    } else if (r < 0x10000) {
      AppendEscapedHex(out, 'u', static_cast<uint32_t>(r), 4);
    } else {
      AppendEscapedHex(out, 'U', static_cast<uint32_t>(r), 8);
    }
    s.remove_prefix(len);
  }
  out += '"';
}

// Shortest text that reads back as the same double; exponent form for very
// small or large magnitudes ("1e+06", "1.5e-05"), plain decimals otherwise.
std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  if (e != std::string_view::npos) {
    // from_chars accepts a leading '-' but not '+', so a plus sign is skipped: "1e+06" is parsed
    // from index 3 and gives 6, "1.5e-05" from its '-' and gives -5.
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), res.ptr, exp);
  }
  // The exponent decides the form: 1000000.0 prints as 1000000 and 1e21 as 1e+21, 0.0001 stays
  // plain and 0.00001 becomes 1e-05. The limits also bound the length of the fixed form, so it
  // fits in buf.
  if (exp < -4 || exp >= 21) return std::string(sci);
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Appends the fraction v / 10^prec without trailing zeros (nothing when it
// is zero) and returns the integer part.
uint64_t AppendFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so nothing is written until the first non-zero one, which drops
    // the trailing zeros. With v = 1500 and prec = 3 the digits are 0, 0, 5; rev gains "5." and 1
    // is returned.
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

void AppendIntReversed(std::string& rev, uint64_t v) {
  // The body runs once even for zero, so 0 yields "0" and not an empty string.
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
}

// Writes v as exactly `width` digits, zero-padded, at p; returns the end.
char* PutDigits(char* p, int64_t v, int width) {
  // Fills from the right and drops digits beyond width, so v must not be negative and the caller
  // must pick a width that fits.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and the month
  // arithmetic needs no leap year case. Day 0 of 1970 becomes 719468: era 4, doe 135080, yoe 369,
  // doy 306, mp 10, which gives 1 January.
  z += 719468;
  // An era is 400 years or 146097 days. Division truncates toward zero, so negative values are
  // shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so they need one more:
  // 369 + 1600 + 1 = 1970.
  y = yoe + era * 400 + (m <= 2);
}

char* PutString(char* p, char* end, const char* s) {
  while (*s != '\0' && p < end) *p++ = *s++;
  return p;
}

}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string FieldValue::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatDouble(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    // An Error that holds nothing prints as <nil>, which AppendValue then quotes because of the
    // angle brackets.
    std::string operator()(const vexo::Error& e) const { return e ? e.Message() : "<nil>"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
  };
  return std::visit(Visitor{}, v_);
}

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negated as unsigned, since the smallest int64_t has no positive counterpart.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Built back to front, then reversed.
  std::string rev;
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev = "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev = "s\xB5\xC2";  // "µs" reversed byte-wise
    } else {
      prec = 6;
      rev = "sm";
    }
    // 1'500'000 ns takes the millisecond branch with prec 6: the fraction adds "5.", the integer
    // part adds 1, and the reversed result is "1.5ms".
    u = AppendFraction(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev = "s";
    // Ninety seconds leave no fraction and u = 90, giving "1m30s". Smaller units are kept when
    // zero, so one hour is "1h0m0s", and hours are not folded into days.
    u = AppendFraction(rev, u, 9);
    AppendIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      AppendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        AppendIntReversed(rev, u);
      }
    }
  }
  if (n < 0) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// One unsuitable byte quotes the whole value. An empty value has none and adds nothing, so a field
// then ends at its '='.
void AppendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!IsBareByte(static_cast<unsigned char>(c))) {
      AppendQuoted(out, value);
      return;
    }
  }
  out.append(value);
}

// Writes no terminator and returns the length; buf must have room for kRfc3339Max characters.
size_t FormatRfc3339(int64_t unix_seconds, int32_t utc_offset_seconds, char* buf) {
  const int64_t local = unix_seconds + utc_offset_seconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 and
  // second 86399, that is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days, year, month, day);
  char* p = buf;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  int width = 4;
  // Years past 9999 get extra digits, because PutDigits would cut off the leading ones.
  for (int64_t y = year; y >= 10000; y /= 10) ++width;
  p = PutDigits(p, year, width);
  *p++ = '-';
  p = PutDigits(p, month, 2);
  *p++ = '-';
  p = PutDigits(p, day, 2);
  *p++ = 'T';
  p = PutDigits(p, secs / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = PutDigits(p, secs % 60, 2);
  if (utc_offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    // Seconds of the offset are dropped. An offset of 19800 gives 330 minutes and "+05:30"; -12600
    // gives -210, whose sign is written before it is negated, and "-03:30".
    int32_t minutes = utc_offset_seconds / 60;
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    p = PutDigits(p, minutes / 60, 2);
    *p++ = ':';
    p = PutDigits(p, minutes % 60, 2);
  }
  return static_cast<size_t>(p - buf);
}

// The offset is the one in force at the given moment, so times on either side of a daylight saving
// change can get different ones.
Result<int32_t> LocalUtcOffset(int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr)
    return Errorf("cannot convert {} to local time", unix_seconds);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Result<std::string> FormatLine(std::chrono::system_clock::time_point time, Level level,
                               std::string_view msg, const Fields& fields) {
  // floor rounds toward the past, so half a second before 1970 is second -1, where a plain cast
  // would give 0.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  ASSIGN_OR_RETURN(auto offset, LocalUtcOffset(secs));
  char stamp[kRfc3339Max];
  const size_t stamp_len = FormatRfc3339(secs, offset, stamp);

  std::string line;
  line.reserve(64 + msg.size() + fields.size() * 24);
  line += "time=\"";
  line.append(stamp, stamp_len);
  line += "\" level=";
  line += LevelText(level);
  if (!msg.empty()) {
    line += " msg=";
    AppendValue(line, msg);
  }
  for (const auto& [key, value] : fields) {
    line += ' ';
    // A field named like a built-in key would make the line ambiguous.
    if (key == "time" || key == "level" || key == "msg") line += "fields.";
    line += key;
    line += '=';
    // Strings are appended straight from the field, without the copy that Text would make.
    if (const auto* s = std::get_if<std::string>(&value.value())) {
      AppendValue(line, *s);
    } else {
      AppendValue(line, value.Text());
    }
  }
  line += '\n';
  return line;
}

// The line is cut off at cap and is not null-terminated, so the caller must use the returned
// length. signal_name is copied without quoting and must itself be null-terminated.
size_t FormatFatalSignalLine(char* buf, size_t cap, int64_t unix_seconds,
                             int32_t utc_offset_seconds, const char* signal_name) {
  char stamp[kRfc3339Max + 1];
  // PutString stops at a null byte, which FormatRfc3339 does not write; the extra byte in stamp
  // makes room for it.
  stamp[FormatRfc3339(unix_seconds, utc_offset_seconds, stamp)] = '\0';
  char* p = buf;
  char* end = buf + cap;
  p = PutString(p, end, "time=\"");
  p = PutString(p, end, stamp);
  p = PutString(p, end, "\" level=panic msg=\"fatal signal\" Signal=");
  p = PutString(p, end, signal_name);
  p = PutString(p, end, "\n");
  return static_cast<size_t>(p - buf);
}

}  // namespace vexo::log
