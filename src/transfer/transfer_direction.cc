/*
 * Maps a direction to fixed text; values outside the enum pass the switch and reach the last
 * return.
 */
#include "transfer/transfer_direction.h"

namespace vexo::transfer {

std::string String(TransferDirection d) {
  switch (d) {
    case TransferDirection::Download:
      return "Download";
    case TransferDirection::Upload:
      return "Upload";
  }
  return "Unknown";
}

}  // namespace vexo::transfer
