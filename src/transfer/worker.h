// The transfer worker ("Transfer Worker"): runs transfer items against their
// servers, one Transfer stream conversation per run, over the connections of
// its dialer.
//
// A run ends in one of four ways:
// - completed: the item is Complete and leaves the manager;
// - failed: the item is Errored with the failure as its final event's error
//   (every byte already written to a download stays, so a later run resumes
//   from there);
// - cancelled: the item is Cancelled and its server is told;
// - paused: the item goes back to the tail of its queue.
// Pause and cancel are noticed between chunks. Once an upload's last chunk is
// acknowledged and the server asked to finish it, a cancel is too late: the
// server's confirmation makes the item Complete. Uploads send one chunk at a
// time, each answered, sized by the connection's chunk controller; downloads
// request one chunk at a time and write each at the offset the server sends
// it from (the destination's size when the stream opened).
#pragma once

#include <memory>
#include <mutex>

#include "base/context.h"
#include "kernel/kernel.h"
#include "transfer/dialer.h"
#include "transfer/service_state.h"
#include "transfer/transfer_worker.h"

namespace vexo::transfer {

class transferWorker final : public TransferWorkeri {
 public:
  // The dialer's trust settings come from the process entry.
  static std::shared_ptr<transferWorker> New(DialerConfig config);

  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  // Runs in progress continue to their end.
  void Stop(const Context& ctx) override;

  void CloseConnections(const Context& ctx) override;
  void RunTransfer(const Context& ctx, std::shared_ptr<TransferItem> item,
                   WorkerSlot slot) override;

  // The connection cache, for tests.
  connDialer& dialer() { return cd_; }

 private:
  explicit transferWorker(DialerConfig config) : cd_(std::move(config)) {}

  connDialer cd_;
  KernelRef k_;
  ServiceState state_;
};

}  // namespace vexo::transfer
