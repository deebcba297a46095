// The JSON string form of the metadata the transfer servers receive: the
// standard encoder's output, byte for byte, so that a record always encodes
// to the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace vexo::metadata {

// Appends s to out as a quoted JSON string:
// - '"' and '\' as \" and \\; newline, carriage return, tab, backspace and
//   form feed as \n, \r, \t, \b, \f; the other bytes below 0x20 as \u00XX
//   (lower-case hex);
// - '<', '>' and '&' as \u003c, \u003e and \u0026, so the text is safe to
//   embed in HTML;
// - U+2028 and U+2029 as \u2028 and \u2029, which some JavaScript parsers
//   take for line ends;
// - every byte that does not begin a complete, well-formed UTF-8 sequence
//   (stray continuation bytes, truncated or overlong sequences, encoded
//   surrogates, values above U+10FFFF) as \ufffd, one per byte, so the
//   output is always valid UTF-8 and JSON;
// - everything else, other non-ASCII characters and DEL included, unchanged.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace vexo::metadata
