// The caller's metadata of a transfer item: any value, kept exactly as it was
// given, together with the way to write it as JSON for the server. In this
// program it holds the transfer metadata record; the engine never looks
// inside, and CancelByFilter's predicate gets the record back with Get<T>().
#pragma once

#include <fmt/format.h>

#include <any>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

namespace vexo::transfer {

namespace detail {
template <typename R>
Result<std::string> marshalResult(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (std::is_convertible_v<D, std::string_view>) {
    return std::string(std::string_view(r));
  } else {
    RETURN_IF_ERROR(r);
    const auto& bytes = r.value();
    return std::string(bytes.begin(), bytes.end());
  }
}
}  // namespace detail

// A value with its own JSON encoding: `MarshalJSON()` gives text or bytes,
// plain or as a Result.
template <typename T>
concept JSONMarshaler = std::copy_constructible<T> && requires(const T& v) {
  { detail::marshalResult(v.MarshalJSON()) } -> std::same_as<Result<std::string>>;
};

class MetadataValue {
 public:
  // No metadata: written as JSON null.
  MetadataValue() = default;
  // (A MetadataValue is copied by the copy constructor: leaving it out here
  // first keeps the check of T from asking whether MetadataValue itself is
  // copyable while it is being decided, which some compilers never finish.)
  template <typename T>
    requires(!std::same_as<T, MetadataValue> && JSONMarshaler<T>)
  MetadataValue(T value)  // NOLINT: any such value is metadata
      : value_(std::move(value)), marshal_(&marshalAs<T>), describe_(&describeAs<T>) {}

  bool HasValue() const { return value_.has_value(); }
  // The value given, when it is a T; null otherwise.
  template <typename T>
  const T* Get() const {
    return std::any_cast<T>(&value_);
  }
  // The value's own encoding, unchecked; "null" without a value.
  Result<std::string> MarshalJSON() const;
  // A printable description of the value for log lines.
  std::string Describe() const;

 private:
  template <typename T>
  static Result<std::string> marshalAs(const std::any& v) {
    return detail::marshalResult(std::any_cast<const T&>(v).MarshalJSON());
  }
  template <typename T>
  static std::string describeAs(const std::any& v) {
    if constexpr (fmt::is_formattable<T>::value) {
      return fmt::format("{}", std::any_cast<const T&>(v));
    } else {
      auto r = marshalAs<T>(v);
      return r.ok() ? *r : std::string("<unencodable metadata>");
    }
  }

  std::any value_;
  Result<std::string> (*marshal_)(const std::any&) = nullptr;
  std::string (*describe_)(const std::any&) = nullptr;
};

// Checks that `json` is one JSON value and rewrites it compactly: no
// whitespace outside strings, and "<", ">", "&", U+2028 and U+2029 inside
// strings written as \u003c, \u003e, \u0026, \u2028 and \u2029, so that the
// bytes are safe to embed anywhere. Nesting deeper than 1000 levels is refused.
Result<std::string> compactJSON(std::string_view json);

}  // namespace vexo::transfer
