// What an upload item needs from its transfer-speed record: the active time
// of an upload, pauses excluded, summarised in a "transfer stats" log line
// when the upload closes.
//
// Seam: the record itself (`transferSpeed`, with its periods and its default
// logging) is built together with the chunk controller; it implements this
// interface, and the transfer factory hands one to each upload item.
#pragma once

#include "base/context.h"

namespace vexo::transfer {

class TransferSpeedi {
 public:
  virtual ~TransferSpeedi() = default;
  // Begins an active period now.
  virtual void start() = 0;
  // Ends the current period now (nothing when there is none).
  virtual void pause() = 0;
  // Ends the current period and writes the summary.
  virtual void stop(const Context& ctx) = 0;
};

}  // namespace vexo::transfer
