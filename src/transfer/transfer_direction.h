// Which way a transfer item moves its bytes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace vexo::transfer {

enum class TransferDirection : uint8_t { Download = 0, Upload = 1 };

// "Download", "Upload", or "Unknown" for any other value.
std::string String(TransferDirection d);

}  // namespace vexo::transfer

template <>
struct fmt::formatter<vexo::transfer::TransferDirection> : fmt::formatter<std::string> {
  auto format(vexo::transfer::TransferDirection d, format_context& ctx) const {
    return fmt::formatter<std::string>::format(vexo::transfer::String(d), ctx);
  }
};
