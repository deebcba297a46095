/*
 * Renders a progress snapshot as text from its own stored fields, without consulting the live
 * item.
 */
#include "transfer/transfer_item_progress.h"

#include <fmt/format.h>

namespace vexo::transfer {

// The member String hides the free function, hence the `transfer::` qualifier.
std::string TransferItemProgress::String() const {
  return fmt::format("TransferItemProgress{{{} {}% - {}}}", id_.String(), percentageComplete_,
                     transfer::String(state_));
}

}  // namespace vexo::transfer
