// The vocabulary of a log line (levels and field values) and the text form of
// a line: `time="..." level=info msg="..." Key=value ...`, fields sorted by key.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/result.h"

namespace vexo::log {

// Most severe first; an entry is written when its level is at or above the
// logger's threshold, i.e. when it compares less than or equal to it.
enum class Level : int { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelText(Level level);

using Duration = std::chrono::nanoseconds;

namespace detail {
template <typename T>
inline constexpr bool kIsDuration = false;
template <typename R, typename P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

template <typename T>
concept Loggable = std::is_arithmetic_v<T> || std::same_as<T, vexo::Error> ||
    std::same_as<T, std::filesystem::path> || kIsDuration<T> ||
    std::is_convertible_v<const T&, std::string_view> || fmt::is_formattable<T>::value;
}  // namespace detail

// One field's value. Numbers, booleans, errors and durations keep their type
// (hooks look at errors); anything else printable is turned into text when
// the field is added, so an entry never refers to the caller's objects.
class FieldValue {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool, vexo::Error, Duration>;

  FieldValue() = default;
  template <typename T>
  requires(!std::same_as<std::remove_cvref_t<T>, FieldValue> &&
           detail::Loggable<std::remove_cvref_t<T>>) FieldValue(T&& v)
      : v_(Convert(std::forward<T>(v))) {}  // NOLINT: implicit by design

  const Variant& value() const { return v_; }
  // The error this value holds, or null.
  const vexo::Error* error() const { return std::get_if<vexo::Error>(&v_); }
  // The printed form: text unchanged, an error as its message ("<nil>" for an
  // empty one), numbers in decimal, booleans as true/false, durations like
  // "1h2m3.5s" / "250ms".
  std::string Text() const;

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  template <typename T>
  static Variant Convert(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_same_v<D, std::string>) {
      return std::string(std::forward<T>(v));
    } else if constexpr (std::is_same_v<D, vexo::Error>) {
      return vexo::Error(std::forward<T>(v));
    } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
      return v.string();
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (detail::kIsDuration<D>) {
      return std::chrono::duration_cast<Duration>(v);
    } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, char>) {
      if constexpr (std::is_signed_v<D>) {
        return static_cast<int64_t>(v);
      } else {
        return static_cast<uint64_t>(v);
      }
    } else if constexpr (std::is_floating_point_v<D>) {
      return static_cast<double>(v);
    } else {
      return fmt::format("{}", v);
    }
  }

  Variant v_;
};

// Ordered by key in byte order, which is the order fields are printed in.
using Fields = std::map<std::string, FieldValue, std::less<>>;

// Durations as "0s", "250ms", "1.5s", "1h2m3s", "1µs", "-2s".
std::string FormatDuration(Duration d);

// Appends `value` bare when every byte is a letter, a digit or one of
// - . / @ ^ _ + (or it is empty); otherwise double-quoted with backslash
// escapes for quotes, backslashes, control and other non-printing characters.
void AppendValue(std::string& out, std::string_view value);

// Writes `unix_seconds` as local time at `utc_offset_seconds` in RFC 3339
// form ("2026-12-14T09:30:05+01:00", "Z" for offset zero) into buf, which
// must hold kRfc3339Max bytes; returns the length. Async-signal-safe.
inline constexpr size_t kRfc3339Max = 40;
size_t FormatRfc3339(int64_t unix_seconds, int32_t utc_offset_seconds, char* buf);

// The local UTC offset in seconds at the given instant.
Result<int32_t> LocalUtcOffset(int64_t unix_seconds);

// One whole line, newline included. Fails only when the time cannot be
// converted to local time.
Result<std::string> FormatLine(std::chrono::system_clock::time_point time, Level level,
                               std::string_view msg, const Fields& fields);

// The line recorded when the process receives a fatal signal, formatted
// without allocation so that a signal handler may use it:
// `time="..." level=panic msg="fatal signal" Signal=SIGSEGV`. Returns the
// length written into buf (truncated to cap).
size_t FormatFatalSignalLine(char* buf, size_t cap, int64_t unix_seconds,
                             int32_t utc_offset_seconds, const char* signal_name);

}  // namespace vexo::log
