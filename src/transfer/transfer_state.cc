/*
 * Gives each transfer state its display name and sorts out which states end an item's run, with
 * Errored counted as finished but not terminal.
 */
#include "transfer/transfer_state.h"

namespace vexo::transfer {

std::string String(TransferState s) {
  switch (s) {
    case TransferState::Queued:
      return "Queued";
    case TransferState::Processing:
      return "Processing";
    case TransferState::Paused:
      return "Paused";
    case TransferState::Errored:
      return "Errored";
    case TransferState::Complete:
      return "Complete";
    case TransferState::Cancelled:
      return "Cancelled";
  }
  // Reached only by a number cast to the enum that matches no state.
  return "Unknown";
}

bool IsTerminal(TransferState s) {
  return s == TransferState::Complete || s == TransferState::Cancelled;
}

bool IsFinished(TransferState s) { return IsTerminal(s) || s == TransferState::Errored; }

}  // namespace vexo::transfer
