// The transfer worker ("Transfer Worker"): runs transfer items against their
// servers, one Transfer stream conversation per run, over the connections of
// its dialer.
//
// A run ends in one of four ways (a download is complete only when its
// bytes reach the size the server announced, an upload only when its source
// is the version the item was made for):
// - completed: the item is Complete and leaves the manager;
// - failed: the item is Errored with the failure as its final event's error
//   (every byte already written to a download stays, so a later run resumes
//   from there);
// - cancelled: the item is Cancelled and its server is told;
// - paused: the item goes back to the tail of its queue.
// Pause and cancel are noticed between chunks; a stream that keeps the run
// waiting on the server (for an answer, the connection, or the post-upload
// confirmation) is ended shortly after them, and one bounded wait that lasts
// the stall limit ends the run Errored. A confirmation that arrives after a
// cancel still makes the upload Complete: the server holds the file. Uploads send one chunk at a
// time, each answered, sized by the connection's chunk controller; downloads
// request one chunk at a time and write each at the offset the server sends
// it from (the destination's size when the stream opened).
#pragma once

#include <chrono>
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
  // The longest a server may keep a run waiting for an answer that is due
  // at once (the post-upload confirmation is not bounded).
  static constexpr std::chrono::milliseconds defaultStallTimeout{120'000};

  // The dialer's trust settings and the stall limit come from the process
  // entry; a zero limit bounds nothing.
  static std::shared_ptr<transferWorker> New(
      DialerConfig config, std::chrono::milliseconds stallTimeout = defaultStallTimeout);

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
  transferWorker(DialerConfig config, std::chrono::milliseconds stallTimeout)
      : cd_(std::move(config)), stallTimeout_(stallTimeout) {}

  connDialer cd_;
  const std::chrono::milliseconds stallTimeout_;
  KernelRef k_;
  ServiceState state_;
};

}  // namespace vexo::transfer
