// Lower-case hexadecimal text, the one spelling of bytes and numbers that
// identifiers, digests and escaped log text share.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vexo {

// Appends the low `digits` hexadecimal digits of v, most significant first,
// zero-padded (digits is 1..16).
void AppendHexDigits(std::string& out, uint64_t v, int digits);

// Appends two digits for each byte, in order.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// The bytes as 2 * size digits.
std::string HexString(std::span<const uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1 for any other
// character.
int HexDigitValue(char c);

}  // namespace vexo
