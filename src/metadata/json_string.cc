/*
 * Builds the quoted string in one pass over the text. ASCII bytes are copied or escaped one at a
 * time; any other byte is tested as the start of a UTF-8 sequence, which is then copied whole,
 * escaped if it is one of two line separators, or replaced. A bad byte advances the scan by one
 * only, so a good sequence right after it is still found.
 */
#include "metadata/json_string.h"

#include <cstdint>

#include "base/hex.h"

namespace vexo::metadata {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
size_t validSequence(std::string_view s, size_t i) {
  // char may be signed; without the cast 0xC3 would be negative and pass for ASCII.
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below. The caller keeps i below the size, so the subtraction cannot
  // wrap.
  if (s.size() - i < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

void appendEscapedASCII(std::string& out, uint8_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default:
      out += "\\u00";
      AppendHexDigits(out, c, 2);
  }
}

bool needsEscape(uint8_t c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (needsEscape(c)) {
        appendEscapedASCII(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\\ufffd";
      // For ED A0 80, ED is refused because A0 exceeds 0x9F, then A0 and 80 are refused as strays:
      // three replacements.
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      // The low half of A8 or A9 is the last digit, 8 or 9.
      out += "\\u202";
      AppendHexDigits(out, static_cast<uint8_t>(s[i + 2]) & 0xF, 1);
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

}  // namespace vexo::metadata
