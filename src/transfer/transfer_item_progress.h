// An immutable snapshot of one transfer item's progress, copied by value. It
// is the engine's own type; the local protocol's message of the same name is
// converted from it where the wire is spoken.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/uuid.h"
#include "transfer/transfer_state.h"

namespace vexo::transfer {

class TransferItemProgress {
 public:
  TransferItemProgress() = default;
  TransferItemProgress(TransferState state, uint8_t percentageComplete, Uuid id,
                       std::string filepath, Error err, std::string responseID)
      : state_(state),
        percentageComplete_(percentageComplete),
        id_(id),
        filepath_(std::move(filepath)),
        err_(std::move(err)),
        responseID_(std::move(responseID)) {}

  // The state as its wire number (0 to 5).
  int32_t State() const { return static_cast<int32_t>(state_); }
  TransferState StateValue() const { return state_; }
  uint32_t PercentageComplete() const { return percentageComplete_; }
  // The canonical 36-character text of the item's id.
  std::string ID() const { return id_.String(); }
  const Uuid& UUID() const { return id_; }
  void SetID(const Uuid& id) { id_ = id; }
  const std::string& Filepath() const { return filepath_; }
  const std::string& ResponseID() const { return responseID_; }
  // The reported failure's text; empty when there is none.
  std::string Error() const { return err_ ? err_.Message() : std::string(); }
  const vexo::Error& Err() const { return err_; }
  // "TransferItemProgress{<id> <n>% - <state>}"
  std::string String() const;

 private:
  TransferState state_ = TransferState::Queued;
  uint8_t percentageComplete_ = 0;
  Uuid id_;
  std::string filepath_;
  vexo::Error err_;
  std::string responseID_;
};

}  // namespace vexo::transfer
