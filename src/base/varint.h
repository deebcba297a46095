// The base-128 varints of the protocol buffer encoding, for the few messages
// encoded by hand around bytes that must not be copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexo {

inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

}  // namespace vexo
