/*
 * Checks hexadecimal output for padding, truncation and full width, then digit parsing in both
 * directions.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexo {
namespace {

TEST(Hex, BytesAndDigits) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexString(bytes), "000fa5ff");
  EXPECT_EQ(HexString({}), "");

  std::string out = "x";
  AppendHexDigits(out, 0x1f, 4);         // zero-padded
  AppendHexDigits(out, 0xabcdef12, 2);   // only the low digits
  AppendHexDigits(out, ~uint64_t{0}, 16);
  EXPECT_EQ(out, "x001f12ffffffffffffffff");

  for (char c : std::string("0123456789abcdefABCDEF")) {
    const int v = HexDigitValue(c);
    ASSERT_GE(v, 0) << c;
    std::string back;
    AppendHexDigits(back, static_cast<uint64_t>(v), 1);
    EXPECT_EQ(back[0], std::tolower(static_cast<unsigned char>(c)));
  }
  // These include the neighbours of each accepted range, such as '/' and ':' around the decimal
  // digits. The explicit length 9 keeps the embedded NUL from ending the string.
  for (char c : std::string("gG/:@`\0 -", 9)) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

}  // namespace
}  // namespace vexo
