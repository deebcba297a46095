/*
 * Runs the life of one transfer as a small state machine. A run takes the item with
 * StartProcessing, polls KeepProcessing between chunks and gives it up with EndProcessing, while
 * pauses and cancels from other tasks change the state and wake the run through its stop callback.
 * State and hold sit under `stateMu_`; server, source, hooks and speed record sit under `runMu_`.
 * No method here holds both locks at once, and callbacks and speed calls run with neither held.
 */
#include "transfer/transfer_item.h"

#include "log/log.h"
#include "transfer/transfer_manager.h"

namespace vexo::transfer {

const Error& ErrUserCancelledTransfer() {
  static const Error& e =
      Immortal(Error::Fixed("ErrUserCancelledTransfer", "user has cancelled the transfer"));
  return e;
}

TransferOpt WithSecret(std::string accessID, std::string secret) {
  // Built once outside the lambda, so items given the same option share one immutable credentials
  // object.
  auto access = std::make_shared<const transferAccess>(std::move(accessID), std::move(secret));
  return [access](TransferItem& item) { item.access_ = access; };
}

std::shared_ptr<TransferItem> TransferItem::New(Uuid id, TransferDirection direction,
                                                std::string filePath, std::string responseID,
                                                MetadataValue metadata, uint64_t completedBytes) {
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<TransferItem>(new TransferItem(id, direction, std::move(filePath),
                                                        std::move(responseID), std::move(metadata),
                                                        completedBytes));
}

TransferItem::TransferItem(Uuid id, TransferDirection direction, std::string filePath,
                           std::string responseID, MetadataValue metadata, uint64_t completedBytes)
    : id_(id),
      direction_(direction),
      completedBytes_(completedBytes),
      metadata_(std::move(metadata)),
      filePath_(std::move(filePath)),
      responseID_(std::move(responseID)) {}

std::string TransferItem::AccessID() const { return access_ ? access_->accessID() : ""; }

std::string TransferItem::Secret() const {
  // `access_` is read without a lock because it is fixed before the item is queued; only the
  // server id needs `runMu_`.
  if (access_) return access_->secret();
  std::lock_guard l(runMu_);
  return serverURL_ ? serverURL_->id.String() : Uuid().String();
}

TransferState TransferItem::State() const {
  std::lock_guard l(stateMu_);
  return state_;
}

void TransferItem::SetState(TransferState s) {
  std::function<void()> tell;
  {
    std::lock_guard l(stateMu_);
    if (IsTerminal(state_) || state_ == s) return;
    state_ = s;
    // The callback is copied under the lock and called after it is released: the mutex is not
    // recursive, so a callback that asks for State() would otherwise deadlock. A move to Errored
    // does not call it.
    if (hold_ != 0 && (s == TransferState::Paused || s == TransferState::Cancelled)) tell = onStop_;
  }
  if (tell) tell();
}

uint64_t TransferItem::StartProcessing(TransferState from, std::function<void()> onStop) {
  std::lock_guard l(stateMu_);
  if (state_ != from || IsTerminal(state_)) return 0;
  state_ = TransferState::Processing;
  // Holds count up from 1, which keeps 0 free for "none" and lets a late call from an earlier run
  // be told from the present one.
  hold_ = ++lastHold_;
  onStop_ = std::move(onStop);
  return hold_;
}

bool TransferItem::KeepProcessing(uint64_t hold, TransferState* stoppedAs) {
  std::lock_guard l(stateMu_);
  if (state_ == TransferState::Processing) return true;
  // Only the present holder may clear the hold; with it gone, Resume picks Queued instead of
  // Processing.
  if (hold_ == hold) {
    hold_ = 0;
    onStop_ = nullptr;
  }
  if (stoppedAs) *stoppedAs = state_;
  return false;
}

bool TransferItem::EndProcessing(uint64_t hold) {
  std::lock_guard l(stateMu_);
  // A hold already ended or replaced changes nothing, so a late caller cannot requeue an item that
  // another run has taken.
  if (hold == 0 || hold_ != hold) return false;
  hold_ = 0;
  onStop_ = nullptr;
  if (state_ != TransferState::Processing) return false;
  state_ = TransferState::Queued;
  return true;
}

void TransferItem::Pause() {
  std::function<void()> tell;
  {
    std::lock_guard l(stateMu_);
    // Narrower than SetState(Paused), which would also move an Errored item.
    if (state_ != TransferState::Queued && state_ != TransferState::Processing) return;
    state_ = TransferState::Paused;
    if (hold_ != 0) tell = onStop_;
  }
  if (tell) tell();
}

void TransferItem::Resume() {
  std::lock_guard l(stateMu_);
  if (state_ != TransferState::Paused) return;
  state_ = hold_ != 0 ? TransferState::Processing : TransferState::Queued;
}

void TransferItem::SetConfirmed() {
  std::lock_guard l(stateMu_);
  // Writes `state_` directly because SetState would refuse to turn Cancelled into Complete. The
  // hold stays until the run ends it.
  if (state_ != TransferState::Errored) state_ = TransferState::Complete;
}

std::optional<ServerConnectionDetail> TransferItem::ServerURL() const {
  std::lock_guard l(runMu_);
  return serverURL_;
}

void TransferItem::SetServerURL(ServerConnectionDetail d) {
  std::lock_guard l(runMu_);
  serverURL_ = std::move(d);
}

std::optional<FileVersion> TransferItem::Source() const {
  std::lock_guard l(runMu_);
  return source_;
}

void TransferItem::SetSource(FileVersion v) {
  std::lock_guard l(runMu_);
  source_ = v;
}

void TransferItem::AddPresendFunc(PresendFunc f) {
  std::lock_guard l(runMu_);
  presendFunctions_.push_back(std::move(f));
}

std::vector<PresendFunc> TransferItem::PresendFunctions() const {
  std::lock_guard l(runMu_);
  // Returns a copy, so the caller can iterate while further hooks are added.
  return presendFunctions_;
}

void TransferItem::SetSpeedLogger(std::shared_ptr<TransferSpeedi> s) {
  std::lock_guard l(runMu_);
  speedLogger_ = std::move(s);
}

std::shared_ptr<TransferSpeedi> TransferItem::SpeedLogger() const {
  std::lock_guard l(runMu_);
  return speedLogger_;
}

void TransferItem::Close(kernel::Kernel* k) {
  // Tests IsFinished, not IsTerminal: an Errored item may still change state, yet it can be
  // removed.
  if (!IsFinished(State())) return;
  auto manager = kernel::GetService(k, ServiceKeyTransferManager);
  if (!manager.ok()) return;
  (*manager)->deleteTransfer(this);
}

std::string TransferItem::String() const {
  // `{{` prints one literal brace, so `{{{}` is a brace followed by the id.
  return fmt::format("TransferItem{{{} {}% - {} [{}]}}", id_.String(), percentageComplete(),
                     direction_, State());
}

uint8_t TransferItem::percentageComplete() const {
  // An empty upload that completed has moved all of its nothing.
  if (State() == TransferState::Complete) return 100;
  uint64_t total = TotalBytes();
  uint64_t done = CompletedBytes();
  // Must come before the division. With a total of 1000, 999 done gives 99.9 and shows as 99, so
  // rounding never announces the end early.
  if (total == 0) return 0;
  if (done >= total) return 100;
  double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  if (pct > 100.0) return 100;
  return static_cast<uint8_t>(pct);
}

TransferItemProgress TransferItem::progress(Error err) const {
  return TransferItemProgress(State(), percentageComplete(), id_, filePath_, std::move(err),
                              responseID_);
}

std::string TransferItem::metadataBytes(const Context& ctx) const {
  auto raw = metadata_.MarshalJSON();
  // A failed encoding and a failed compaction end up in the same Result, so one branch logs both.
  Result<std::string> compact = raw.ok() ? compactJSON(*raw) : Result<std::string>(raw.error());
  if (!compact.ok()) {
    log::WithContext(ctx)
        .WithField("Metadata", metadata_.Describe())
        .WithError(compact.error())
        .Error("could not JSON encode TransferItem metadata");
    return {};
  }
  std::string out = std::move(*compact);
  out += '\n';
  return out;
}

void TransferItem::speedStart() {
  // SpeedLogger() returns its own reference, which keeps the record alive through the call even if
  // it is replaced meanwhile.
  if (auto s = SpeedLogger()) s->start();
}

void TransferItem::speedPause() {
  if (auto s = SpeedLogger()) s->pause();
}

void TransferItem::speedStop(const Context& ctx) {
  if (auto s = SpeedLogger()) s->stop(ctx);
}

}  // namespace vexo::transfer
