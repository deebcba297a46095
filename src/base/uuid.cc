#include "base/uuid.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cstdlib>

namespace vexo {

Uuid Uuid::NewRandom() {
  std::array<uint8_t, 16> b;
  if (getentropy(b.data(), b.size()) != 0) {
    // The secure source is part of the platform; without it no identifier is safe.
    std::abort();
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return Uuid(b);
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const Error& ErrInvalidUuidFormat() {
  static const Error e = Error::New("invalid UUID format");
  return e;
}
}  // namespace

Result<Uuid> Uuid::Parse(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (s.substr(0, 9) != kUrn && s.substr(0, 9) != "URN:UUID:") {
        return Errorf("invalid urn prefix: {:?}", std::string(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return ErrInvalidUuidFormat();
      s = s.substr(1, 36);
      break;
    case 32: {
      std::array<uint8_t, 16> b;
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return ErrInvalidUuidFormat();
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    default:
      return Errorf("invalid UUID length: {}", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return ErrInvalidUuidFormat();
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[kOffsets[i]]), lo = HexValue(s[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return ErrInvalidUuidFormat();
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0xf];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b) return false;
  }
  return true;
}

}  // namespace vexo
