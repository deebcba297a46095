// The contract of a transfer queue: items waiting to run, first in, first
// out. Two instances exist, under "Upload Queue" and "Download Queue".
#pragma once

#include <memory>

#include "base/context.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/transfer_item.h"

namespace vexo::transfer {

class Queuei : public kernel::Servicer {
 public:
  // Appends the item at the tail and publishes its progress.
  virtual void Add(const Context& ctx, std::shared_ptr<TransferItem> item) = 0;
  virtual int Len() = 0;
  // The head item, or null when the queue is empty or not running.
  virtual std::shared_ptr<TransferItem> Next(const Context& ctx) = 0;
};

// The queue for items of `direction` ("Upload Queue" for uploads, "Download
// Queue" for anything else); null when the lookup fails.
std::shared_ptr<Queuei> queueFromDirection(TransferDirection direction, kernel::Kernel* k);

}  // namespace vexo::transfer
