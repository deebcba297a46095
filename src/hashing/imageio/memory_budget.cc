#include "hashing/imageio/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#include <sys/sysctl.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/task.h"
#include "hashing/imageio/image.h"

namespace vexo::imageio {

MemoryReservation::MemoryReservation(MemoryReservation&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

MemoryReservation MemoryReservation::Split(uint64_t bytes) {
  const uint64_t moved = std::min(bytes, bytes_);
  if (moved == 0) return MemoryReservation();
  bytes_ -= moved;
  return MemoryReservation(budget_, moved);
}

void MemoryReservation::ShrinkTo(uint64_t bytes) {
  if (bytes >= bytes_) return;
  const uint64_t excess = bytes_ - bytes;
  bytes_ = bytes;
  budget_->Give(excess);
}

void MemoryReservation::Release() {
  if (budget_ && bytes_ > 0) budget_->Give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryBudget::MemoryBudget(uint64_t limit, std::function<void()> on_idle)
    : limit_(limit), on_idle_(std::move(on_idle)) {}

bool MemoryBudget::FitsLocked(uint64_t bytes) const {
  return reserved_ == 0 || (reserved_ <= limit_ && bytes <= limit_ - reserved_);
}

Result<MemoryReservation> MemoryBudget::Reserve(const Context& ctx, uint64_t bytes) {
  if (bytes == 0) return MemoryReservation();
  std::unique_lock lock(mu_);
  if (queue_.empty() && FitsLocked(bytes)) {
    reserved_ += bytes;
    return MemoryReservation(this, bytes);
  }
  lock.unlock();
  // The wake-up takes the lock, so it cannot fall between the check of the
  // context below and the wait. It is registered without the lock held: an
  // ended context runs it at once, in this thread.
  Registration wake = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  lock.lock();
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  Error ended;
  for (;;) {
    if (queue_.front() == ticket && FitsLocked(bytes)) {
      queue_.pop_front();
      reserved_ += bytes;
      break;
    }
    if (ctx.Done()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      ended = ctx.Err();
      break;
    }
    cv_.wait(lock);
  }
  // The next in line may fit as well, or may now be first.
  cv_.notify_all();
  lock.unlock();
  // Waits for a wake-up running in another thread, which needs the lock.
  wake.Reset();
  if (ended) return ended;
  return MemoryReservation(this, bytes);
}

MemoryReservation MemoryBudget::Charge(uint64_t bytes) {
  if (bytes == 0) return MemoryReservation();
  std::lock_guard lock(mu_);
  reserved_ += bytes;
  return MemoryReservation(this, bytes);
}

void MemoryBudget::Give(uint64_t bytes) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    reserved_ -= std::min(bytes, reserved_);
    idle = reserved_ == 0;
    cv_.notify_all();
  }
  if (idle && on_idle_) on_idle_();
}

void MemoryBudget::SetLimit(uint64_t limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
  cv_.notify_all();
}

uint64_t MemoryBudget::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

uint64_t MemoryBudget::reserved() const {
  std::lock_guard lock(mu_);
  return reserved_;
}

size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

namespace {

uint64_t PhysicalMemory() {
#if defined(__APPLE__)
  uint64_t bytes = 0;
  size_t len = sizeof bytes;
  if (sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) == 0) return bytes;
  return 0;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
#endif
}

// Memory goes back once the budget has stayed idle this long: a run of
// large pictures one after another does not pay for it after each one, and
// what the last calls free after their pictures (answers, streams) is freed
// by then too.
constexpr auto kTrimDelay = std::chrono::seconds(1);

struct TrimState {
  std::mutex mu;
  Clock::time_point idle_since;
  bool pending = false;  // a task is waiting to trim
};

TrimState& Trim() {
  static TrimState* state = new TrimState();  // lives for the whole process
  return *state;
}

// One task at a time waits until the delay has passed since the latest
// moment the budget went idle, then trims if it still is.
void ScheduleTrim() {
  TrimState& t = Trim();
  {
    std::lock_guard lock(t.mu);
    t.idle_since = Clock::now();
    if (t.pending) return;
    t.pending = true;
  }
  Error err = StartTask(Background(), [](const Context&) {
    TrimState& t = Trim();
    std::unique_lock lock(t.mu);
    while (Clock::now() < t.idle_since + kTrimDelay) {
      const Clock::time_point due = t.idle_since + kTrimDelay;
      lock.unlock();
      std::this_thread::sleep_until(due);
      lock.lock();
    }
    t.pending = false;
    lock.unlock();
    // A picture that started meanwhile schedules its own trim when done.
    if (PictureMemory().reserved() == 0) ReturnFreeMemoryToSystem();
  });
  if (err) {
    // Short of threads the memory stays with the process; a later release
    // tries again.
    std::lock_guard l(Trim().mu);
    Trim().pending = false;
  }
}

}  // namespace

uint64_t DefaultPictureMemoryLimit() {
  const uint64_t physical = PhysicalMemory();
  return physical > 0 ? physical / 4 : uint64_t{1} << 30;
}

MemoryBudget& PictureMemory() {
  // Never destroyed: a trim task may still run while the process exits.
  static MemoryBudget* budget = new MemoryBudget(DefaultPictureMemoryLimit(), ScheduleTrim);
  return *budget;
}

Result<MemoryReservation> ReservePictureMemory(const Context& ctx, uint64_t bytes) {
  if (bytes < kUncountedPictureBytes) return MemoryReservation();
  return PictureMemory().Reserve(ctx, bytes);
}

void ReturnFreeMemoryToSystem() {
  FreeKeptPictureBuffers();
#if defined(__APPLE__)
  malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vexo::imageio
