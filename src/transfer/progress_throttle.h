// The per-transfer throttle of the progress service. For each transfer the
// first event passes, an event whose state differs from the last one let
// through passes, and an event with the same state passes only when the last
// one let through is at least 250 ms old. A dropped event is never sent later.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "base/context.h"
#include "base/uuid.h"
#include "transfer/transfer_item_progress.h"

namespace vexo::transfer {

class progressThrottle {
 public:
  static constexpr std::chrono::milliseconds throttleInterval{250};
  // Entries at least this old are swept: the next event of their transfer
  // counts as a first one, which the interval would let through anyway.
  static constexpr std::chrono::seconds cacheEntryAge{1};

  // Whether to let `ev`, seen at `now`, through; remembers it when it passes.
  // Safe beside sweep: a decision and a removal never interleave, so a sweep
  // can never forget an entry that was refreshed after it looked.
  bool shouldSend(const TransferItemProgress& ev, Clock::time_point now);
  // Forgets every transfer whose last passed event is cacheEntryAge old or older.
  void sweep(Clock::time_point now);
  // Transfers remembered.
  size_t Len() const;

 private:
  struct sendCacheEntry {
    TransferState state = TransferState::Queued;
    Clock::time_point sent;
  };
  mutable std::mutex mu_;
  std::unordered_map<Uuid, sendCacheEntry> sendCache_;
};

}  // namespace vexo::transfer
