// The lifecycle state of a transfer item.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace vexo::transfer {

enum class TransferState : uint32_t {
  Queued = 0,
  Processing = 1,
  Paused = 2,
  Errored = 3,
  Complete = 4,
  Cancelled = 5,
};

// "Queued", "Processing", "Paused", "Errored", "Complete", "Cancelled", or
// "Unknown" for any other value.
std::string String(TransferState s);

// Complete and Cancelled: no request changes an item in one of them again.
bool IsTerminal(TransferState s);
// Errored, Complete or Cancelled: the states whose progress event is final.
bool IsFinished(TransferState s);

}  // namespace vexo::transfer

template <>
struct fmt::formatter<vexo::transfer::TransferState> : fmt::formatter<std::string> {
  auto format(vexo::transfer::TransferState s, format_context& ctx) const {
    return fmt::formatter<std::string>::format(vexo::transfer::String(s), ctx);
  }
};
