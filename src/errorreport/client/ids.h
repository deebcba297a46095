// Identifiers of the error-report protocol: an event's id (16 bytes, sent as
// 32 hexadecimal digits without hyphens), a trace's id (16 bytes) and a
// span's id (8 bytes). All are random, from the system's secure source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/result.h"

namespace vexo::errorreport::client {

namespace detail {
// Fills out with bytes from the system's secure random source.
void RandomBytes(std::span<uint8_t> out);
// A uniform draw from [0, 1).
double RandomUnit();
// False unless `hex` is exactly 2 * out.size() hexadecimal digits, which are
// then decoded into out.
bool DecodeHex(std::string_view hex, std::span<uint8_t> out);
}  // namespace detail

// N bytes; the all-zero value is the nil id ("none").
template <size_t N, typename Tag>
class Id {
 public:
  Id() = default;
  explicit Id(const std::array<uint8_t, N>& bytes) : bytes_(bytes) {}

  static Id Random() {
    Id id;
    // The nil value means "none", so a random id is never nil.
    do {
      detail::RandomBytes(id.bytes_);
    } while (id.IsNil());
    return id;
  }
  // Exactly 2 * N hexadecimal digits of either case.
  static Result<Id> FromHex(std::string_view hex);

  bool IsNil() const { return bytes_ == std::array<uint8_t, N>{}; }
  // 2 * N lower-case hexadecimal digits.
  std::string Hex() const;
  const std::array<uint8_t, N>& bytes() const { return bytes_; }

  friend bool operator==(const Id&, const Id&) = default;

 private:
  std::array<uint8_t, N> bytes_{};
};

struct EventIdTag;
struct TraceIdTag;
struct SpanIdTag;
using EventId = Id<16, EventIdTag>;
using TraceId = Id<16, TraceIdTag>;
using SpanId = Id<8, SpanIdTag>;

// The error of FromHex: the text is not an id of the expected length.
const Error& ErrInvalidId();

template <size_t N, typename Tag>
Result<Id<N, Tag>> Id<N, Tag>::FromHex(std::string_view hex) {
  Id id;
  if (!detail::DecodeHex(hex, id.bytes_)) return ErrInvalidId();
  return id;
}

template <size_t N, typename Tag>
std::string Id<N, Tag>::Hex() const {
  return HexString(bytes_);
}

}  // namespace vexo::errorreport::client
