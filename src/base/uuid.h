// Random (version 4) UUIDs, RFC 4122.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vexo {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& b) : bytes_(b) {}

  // A version 4 UUID from the operating system's secure random source.
  static Uuid NewRandom();
  // Accepts the canonical 36-character form, the same with "urn:uuid:" in
  // front, the form in braces, and 32 hexadecimal digits without hyphens.
  static Result<Uuid> Parse(std::string_view text);

  // Canonical lower-case form: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
  std::string String() const;
  bool IsNil() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace vexo

template <>
struct std::hash<vexo::Uuid> {
  size_t operator()(const vexo::Uuid& u) const noexcept {
    size_t h = 0;
    for (uint8_t b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
