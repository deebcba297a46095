// Timings shared by the transfer worker and the transfer manager.
#pragma once

#include <chrono>

namespace vexo::transfer {

// How long a run holds a paused item before putting it back in its queue.
inline constexpr std::chrono::milliseconds pauseDelay{50};
// The period of the manager's scheduling tick.
inline constexpr std::chrono::milliseconds mainLoopDelay{10};

}  // namespace vexo::transfer
