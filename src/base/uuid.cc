/*
 * Makes, reads and prints 16-byte identifiers. Parse picks the layout by length, strips a URN
 * prefix or braces down to the 36-character form and decodes that by fixed offsets; 32 bare digits
 * have a branch of their own. Only NewRandom sets version and variant bits; Parse takes them as
 * they come, so the nil UUID parses too.
 */
#include "base/uuid.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <cstdlib>
#include <span>

#include "base/hex.h"

namespace vexo {

Uuid Uuid::NewRandom() {
  std::array<uint8_t, 16> b;
  if (getentropy(b.data(), b.size()) != 0) {
    // The secure source is part of the platform; without it no identifier is safe.
    std::abort();
  }
  // The masks keep the random low bits: 0xe7 becomes 0x47 here and 0xff becomes 0xbf below.
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return Uuid(b);
}

namespace {
const Error& ErrInvalidUuidFormat() {
  static const Error& e = Immortal(Error::Fixed("ErrInvalidUuidFormat", "invalid UUID format"));
  return e;
}
}  // namespace

Result<Uuid> Uuid::Parse(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      // A mixed-case prefix such as Urn:uuid: is refused.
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
        int hi = HexDigitValue(s[2 * i]), lo = HexDigitValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return ErrInvalidUuidFormat();
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return Uuid(b);
    }
    default:
      return Errorf("invalid UUID length: {}", s.size());
  }
  // Exactly 36 characters are left here, so the fixed indexes stay in range.
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return ErrInvalidUuidFormat();
  // Where each byte's first digit sits: byte 4 starts at 9 because 8 holds a hyphen.
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigitValue(s[kOffsets[i]]), lo = HexDigitValue(s[kOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return ErrInvalidUuidFormat();
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  const std::span<const uint8_t> b(bytes_);
  std::string out;
  out.reserve(36);
  AppendHex(out, b.subspan(0, 4));
  // Byte indexes, not text positions: bytes 4-5, 6-7 and 8-9 form the middle groups.
  for (size_t group : {4, 6, 8}) {
    out += '-';
    AppendHex(out, b.subspan(group, 2));
  }
  out += '-';
  AppendHex(out, b.subspan(10));
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b) return false;
  }
  return true;
}

}  // namespace vexo
