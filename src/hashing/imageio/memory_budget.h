// One budget for the memory of decoded pictures across every call of the
// process. Each call decodes on its own; without a shared bound, a handful of
// large pictures at once (a few kilobytes of file each can stand for
// gigabytes of pixels and decoder buffers) would take the machine's memory.
//
// A decode reserves everything it will hold at once before allocating it, and
// the reservation travels with what it pays for (the picture keeps its share)
// until that memory is freed. A reservation that does not fit waits, in
// arrival order, until enough is given back or its call's context ends. One
// larger than the whole budget waits until nothing else is reserved and then
// proceeds alone, so every picture the size caps accept is still decoded.
//
// No deadlock: a call asks for the whole need of one decode in one
// reservation, and never waits for a second while it holds one. The only
// exception, Charge, never waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace vexo::imageio {

class MemoryBudget;

// Bytes held against a budget; given back when released or destroyed. Move
// only. An empty reservation (the default) holds nothing.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  MemoryReservation(MemoryReservation&& o) noexcept;
  MemoryReservation& operator=(MemoryReservation&& o) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation() { Release(); }

  uint64_t bytes() const { return bytes_; }

  // Moves min(bytes, bytes()) into a reservation of its own on the same
  // budget, so one reservation taken at once can pay for several buffers.
  MemoryReservation Split(uint64_t bytes);
  // Gives back whatever exceeds `bytes`.
  void ShrinkTo(uint64_t bytes);
  // Gives everything back.
  void Release();

 private:
  friend class MemoryBudget;
  MemoryReservation(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}

  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

class MemoryBudget {
 public:
  // `on_idle` runs, in the releasing thread and without the budget's lock,
  // each time the last reserved byte is given back; it must be quick.
  explicit MemoryBudget(uint64_t limit, std::function<void()> on_idle = {});
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  // Every reservation must have been released, and no call be waiting.
  ~MemoryBudget() = default;

  // Reserves `bytes` once they fit: when the reserved total stays within the
  // limit, or when nothing else is reserved. Waits behind earlier callers
  // still waiting, so a large request is not starved by small ones. Fails
  // with ctx.Err() when ctx ends first. Zero bytes gives an empty reservation
  // at once.
  Result<MemoryReservation> Reserve(const Context& ctx, uint64_t bytes);

  // Counts `bytes` at once, never waiting, even past the limit: for a
  // short-lived buffer of a call that already holds a reservation, where a
  // wait could deadlock. Later reservations wait until it is given back.
  MemoryReservation Charge(uint64_t bytes);

  // A new limit; waiting calls that now fit proceed.
  void SetLimit(uint64_t limit);
  uint64_t limit() const;
  uint64_t reserved() const;
  // Calls waiting in Reserve.
  size_t waiting() const;

 private:
  friend class MemoryReservation;
  bool FitsLocked(uint64_t bytes) const;
  void Give(uint64_t bytes);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t limit_;
  uint64_t reserved_ = 0;
  // Tickets of the waiting calls, oldest first.
  std::deque<uint64_t> queue_;
  uint64_t next_ticket_ = 0;
  std::function<void()> on_idle_;
};

// Pictures and buffers smaller than this are not counted: the hot path of
// ordinary pictures stays free of the budget, and all of them together are
// bounded by the number of calls that decode at once.
inline constexpr uint64_t kUncountedPictureBytes = uint64_t{4} << 20;

// A quarter of physical memory (a fixed 1 GiB when it cannot be found).
uint64_t DefaultPictureMemoryLimit();

// The process's budget, created with DefaultPictureMemoryLimit(). When its
// last reservation is given back, memory the allocator keeps is returned to
// the system a moment later (on a task of its own), so that the resident size
// falls back after large pictures.
MemoryBudget& PictureMemory();

// Reserves `bytes` of the process's budget: an empty reservation at once
// below kUncountedPictureBytes, else as MemoryBudget::Reserve.
Result<MemoryReservation> ReservePictureMemory(const Context& ctx, uint64_t bytes);

// Hands memory the allocator holds free back to the system (glibc and
// macOS; nothing elsewhere), the picture buffers kept for reuse included.
void ReturnFreeMemoryToSystem();

}  // namespace vexo::imageio
