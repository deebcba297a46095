// The contract of the transfer worker ("Transfer Worker"): it carries out runs
// of transfer items, one stream conversation with the item's server per run,
// and keeps the cache of server connections. The transfer manager starts
// every run; pause and cancel requests never reach the worker: they change
// the item's state, the run notices between chunks, and a run that waits on
// its server meanwhile hears of them through the item and ends its stream.
#pragma once

#include <memory>

#include "base/context.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/resource_limiter.h"
#include "transfer/transfer_item.h"

namespace vexo::transfer {

class TransferWorkeri : public kernel::Servicer {
 public:
  // Closes and forgets every cached server connection; the next run dials
  // afresh.
  virtual void CloseConnections(const Context& ctx) = 0;

  // One run of `item` on the caller's task; returns when the run has ended
  // (completed, failed, cancelled, or paused and put back in its queue).
  //
  // `slot` is the worker slot the manager took for this run before it
  // started it, so the limit holds however quickly runs follow each other.
  // The run gives it back exactly once: as soon as its work no longer needs
  // it (an upload once its last chunk is acknowledged, before the server's
  // post-upload answer; a download once it completes) by slot.Release, and
  // otherwise when the slot is destroyed as the run returns. A run never
  // takes a second slot. A null item returns at once.
  //
  // ctx is the run's own: it ends when the run returns, not when the kernel
  // stops.
  virtual void RunTransfer(const Context& ctx, std::shared_ptr<TransferItem> item,
                           WorkerSlot slot) = 0;
};

}  // namespace vexo::transfer
