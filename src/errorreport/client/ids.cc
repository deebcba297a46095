#include "errorreport/client/ids.h"

#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace vexo::errorreport::client {

namespace detail {

void RandomBytes(std::span<uint8_t> out) {
  // getentropy gives at most 256 bytes a call.
  for (size_t at = 0; at < out.size(); at += 256) {
    const size_t n = std::min<size_t>(256, out.size() - at);
    // The secure source is part of the platform; without it no id is safe.
    if (getentropy(out.data() + at, n) != 0) std::abort();
  }
}

double RandomUnit() {
  uint64_t bits = 0;
  RandomBytes({reinterpret_cast<uint8_t*>(&bits), sizeof bits});
  return static_cast<double>(bits >> 11) * 0x1p-53;
}

bool DecodeHex(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace detail

const Error& ErrInvalidId() {
  static const Error& e =
      Immortal(Error::New("invalid id: not the expected number of hexadecimal digits"));
  return e;
}

}  // namespace vexo::errorreport::client
