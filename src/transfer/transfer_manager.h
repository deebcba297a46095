// The contract of the transfer manager: it knows every live item by id,
// applies pause, resume and cancel requests to them, and hands waiting items
// to the worker. Items reach it only through the kernel ("Transfer Manager").
#pragma once

#include <memory>

#include "base/context.h"
#include "base/uuid.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/transfer_item.h"

namespace vexo::transfer {

class TransferManageri : public kernel::Servicer {
 public:
  virtual void CancelAll(const Context& ctx) = 0;
  virtual void CancelByFilter(const Context& ctx, const TransferFilterFunc& filter) = 0;
  virtual void CancelTransfer(const Context& ctx, const Uuid& id) = 0;
  // Number of registered items.
  virtual int Len() = 0;
  virtual void PauseTransfer(const Context& ctx, const Uuid& id) = 0;
  virtual void ResumeTransfer(const Context& ctx, const Uuid& id) = 0;
  // Registers the item under its id, replacing any item with that id; a
  // null item is ignored.
  virtual void addTransfer(std::shared_ptr<TransferItem> item) = 0;
  // Forgets the item's id; a null item is ignored.
  virtual void deleteTransfer(const TransferItem* item) = 0;
};

}  // namespace vexo::transfer
