// One upload or download: the only place where a transfer's state and byte
// counts live. The factory creates it, the manager registers it, a queue
// holds it while it waits, the worker runs it, and progress snapshots
// describe it to subscribers; all of them share the same item.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "kernel/kernel.h"
#include "transfer/server_connection_detail.h"
#include "transfer/transfer_access.h"
#include "transfer/transfer_direction.h"
#include "transfer/transfer_item_progress.h"
#include "transfer/transfer_metadata.h"
#include "transfer/transfer_speed.h"
#include "transfer/transfer_state.h"

namespace grpc::experimental {
class ClientInterceptorFactoryInterface;
}

namespace vexo::transfer {

// "user has cancelled the transfer": the end of a run that a cancel
// stopped; failures are classified by finding it in an error's chain.
const Error& ErrUserCancelledTransfer();

class TransferItem;

// Applied to a newly created item, before it is queued.
using TransferOpt = std::function<void(TransferItem&)>;
// Gives the item credentials. Callers pass it only when both are non-empty.
TransferOpt WithSecret(std::string accessID, std::string secret);

// A version of a file: what tells one state of its bytes from another
// without reading them.
struct FileVersion {
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
  bool operator==(const FileVersion&) const = default;
};

// Selects the items a cancel-by-filter cancels.
using TransferFilterFunc = std::function<bool(const TransferItem&)>;

// Makes a fresh per-stream hook for a server connection created for the
// item (interceptor factories are single-use).
using PresendFunc =
    std::function<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>()>;

class TransferItem {
 public:
  // A new item in state Queued. For a download, completedBytes is the size
  // of what is already at filePath.
  static std::shared_ptr<TransferItem> New(Uuid id, TransferDirection direction,
                                           std::string filePath, std::string responseID,
                                           MetadataValue metadata, uint64_t completedBytes = 0);
  TransferItem(const TransferItem&) = delete;
  TransferItem& operator=(const TransferItem&) = delete;

  // Fixed at creation (options included) and read-only once queued.
  const Uuid& ID() const { return id_; }
  TransferDirection Direction() const { return direction_; }
  const std::string& FilePath() const { return filePath_; }
  const std::string& ResponseID() const { return responseID_; }
  const MetadataValue& Metadata() const { return metadata_; }
  // Credentials from WithSecret; null without them.
  std::shared_ptr<const transferAccess> Access() const { return access_; }
  // The access id; empty without credentials.
  std::string AccessID() const;
  // The signing key: the credentials' secret or, without credentials, the
  // canonical text of the server's id (the run assigns the server before
  // anything is signed; the nil UUID's text until then).
  std::string Secret() const;

  // The state, read and written under the item's own lock. SetState leaves a
  // Complete or Cancelled item unchanged, whatever it is asked.
  TransferState State() const;
  void SetState(TransferState s);

  // A run's hold on the item. A pause or cancel only changes the state; the
  // run holding the item hears of it through `onStop` (called outside the
  // lock, on the requester's task, so it must be quick), which lets it end a
  // stream that waits on a silent server.
  //
  // StartProcessing makes the item Processing for a run that began with it
  // in state `from` and returns the hold; 0, and no change, when the state
  // moved on meanwhile, so that a pause or cancel that came while the run
  // was being set up is not undone.
  uint64_t StartProcessing(TransferState from, std::function<void()> onStop = nullptr);
  // The run's check between chunks: true while the item is Processing.
  // Otherwise the hold ends (a resume now queues the item instead of handing
  // it back to the run) and `stoppedAs` tells why: Paused or Cancelled.
  bool KeepProcessing(uint64_t hold, TransferState* stoppedAs);
  // Ends the hold, if it is still this one. An item still Processing then
  // (a resume undid the pause that ended the run's stream) becomes Queued,
  // to go back in line, and the answer is true.
  bool EndProcessing(uint64_t hold);
  // Pauses a Queued or Processing item; any other is left as it is (a
  // failed item paused and later resumed would otherwise wait for a run that
  // never comes).
  void Pause();
  // Undoes a pause: a Paused item whose run still holds it goes on
  // Processing, as if the pause had never come; any other Paused item is
  // Queued. An item in any other state is left as it is: resuming what runs,
  // waits or has ended would only lose it.
  void Resume();
  // The server has confirmed the whole upload: the item is Complete, also
  // when a cancel came while the server was finishing it (there is nothing
  // left to cancel). An Errored item stays Errored.
  void SetConfirmed();

  // Byte counts. Only the task running the item writes them; others read
  // them for progress, where a slightly stale figure is fine.
  uint64_t CompletedBytes() const { return completedBytes_.load(std::memory_order_relaxed); }
  void SetCompletedBytes(uint64_t n) { completedBytes_.store(n, std::memory_order_relaxed); }
  void AddCompletedBytes(uint64_t n) { completedBytes_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t TotalBytes() const { return totalBytes_.load(std::memory_order_relaxed); }
  void SetTotalBytes(uint64_t n) { totalBytes_.store(n, std::memory_order_relaxed); }

  // The upload's source as it was when the item was created (or, for an
  // item made without it, when its first run opened the file): an upload
  // completes only with the bytes of that version.
  std::optional<FileVersion> Source() const;
  void SetSource(FileVersion v);

  // The server chosen on the first run and kept for later runs.
  std::optional<ServerConnectionDetail> ServerURL() const;
  void SetServerURL(ServerConnectionDetail d);

  // Per-stream hooks installed on a connection created for this item.
  void AddPresendFunc(PresendFunc f);
  std::vector<PresendFunc> PresendFunctions() const;

  // The upload's speed record; null for downloads.
  void SetSpeedLogger(std::shared_ptr<TransferSpeedi> s);
  std::shared_ptr<TransferSpeedi> SpeedLogger() const;

  // When the item is Errored, Complete or Cancelled, removes it from the
  // transfer manager found in `k`; otherwise, or without a manager, nothing.
  void Close(kernel::Kernel* k);

  // "TransferItem{<id> <n>% - <direction> [<state>]}"
  std::string String() const;

  // 0 to 100. A Complete item shows 100, even an empty one; otherwise 0 for
  // a total of 0, else completed ÷ total truncated, capped at 100.
  uint8_t percentageComplete() const;
  // A snapshot of the item with `err` as the failure it reports.
  TransferItemProgress progress(Error err = {}) const;
  // The metadata as compact JSON with HTML-sensitive characters escaped and
  // one newline at the end; empty (and an error log line) when it cannot be
  // encoded.
  std::string metadataBytes(const Context& ctx) const;

  // The final-event gate: canSend holds until a final event is claimed;
  // canSendFinal claims it, true for exactly one caller per item.
  bool canSend() const { return finalCall_.load() != 1; }
  bool canSendFinal() { return finalCall_.exchange(1) == 0; }

  // Forward to the speed record when there is one.
  void speedStart();
  void speedPause();
  void speedStop(const Context& ctx);

 private:
  friend TransferOpt WithSecret(std::string, std::string);
  TransferItem(Uuid id, TransferDirection direction, std::string filePath, std::string responseID,
               MetadataValue metadata, uint64_t completedBytes);

  std::shared_ptr<const transferAccess> access_;
  const Uuid id_;
  const TransferDirection direction_;
  TransferState state_ = TransferState::Queued;
  uint64_t hold_ = 0;                    // the running run's hold; 0 for none
  uint64_t lastHold_ = 0;
  std::function<void()> onStop_;         // the holding run's
  mutable std::mutex stateMu_;           // guards the four above
  std::atomic<uint64_t> completedBytes_;
  const MetadataValue metadata_;
  const std::string filePath_;
  std::atomic<int32_t> finalCall_{0};
  std::atomic<uint64_t> totalBytes_{0};
  const std::string responseID_;

  // Guards the fields a run sets and connection set-up reads.
  mutable std::mutex runMu_;
  std::vector<PresendFunc> presendFunctions_;
  std::optional<ServerConnectionDetail> serverURL_;
  std::optional<FileVersion> source_;
  std::shared_ptr<TransferSpeedi> speedLogger_;
};

}  // namespace vexo::transfer

template <>
struct fmt::formatter<vexo::transfer::TransferItem> : fmt::formatter<std::string> {
  auto format(const vexo::transfer::TransferItem& t, format_context& ctx) const {
    return fmt::formatter<std::string>::format(t.String(), ctx);
  }
};
