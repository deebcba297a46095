/*
 * Converts bytes and integers to lower-case hexadecimal through one digit table, and reads single
 * digits back in either case.
 */
#include "base/hex.h"

namespace vexo {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

void AppendHexDigits(std::string& out, uint64_t v, int digits) {
  // Starts at the highest requested digit: with digits 4 the shifts are 12, 8, 4 and 0, so 0x1f
  // gives "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 0xf];
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
}

std::string HexString(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  AppendHex(out, bytes);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vexo
