// The transfer factory ("Transfer Factory"): creates the items of new uploads
// and downloads and sets them on their way.
//
// Contract of UploadFile and DownloadFile:
// - Not running: the nil UUID, nothing created, nothing logged.
// - The item is registered with the transfer manager, then given the
//   options (credentials), then appended to its queue (which publishes its
//   Queued progress); only then is its id returned.
// - A path holding a NUL names no file (the system would read it only up to
//   the NUL): "could not create transfer item" is logged with "SourcePath"
//   or "DestinationPath" and the answer is the nil UUID.
// - An upload whose file cannot be opened for reading (missing, unreadable,
//   not a regular file, no file store) logs "could not create transfer item"
//   with "SourcePath" and gives the nil UUID; nothing is registered or
//   published. The item keeps the file's size and modification time, so
//   that a file changed before it is sent is never reported uploaded.
// - A download starts at the size of whatever is already at its path (0
//   when nothing is, or it cannot be stat-ed), so a partial file continues.
// - Without a transfer manager the item is still queued ("cannot send new
//   transfer item to transfer manager"); without its queue it is registered
//   but never runs. Its id is returned either way.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/uuid.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/service_state.h"
#include "transfer/transfer_item.h"
#include "transfer/transfer_metadata.h"

namespace vexo::transfer {

class TransferFactoryi : public kernel::Servicer {
 public:
  virtual Uuid DownloadFile(const Context& ctx, const std::string& path,
                            const std::string& responseID, MetadataValue metadata,
                            const std::vector<TransferOpt>& opts) = 0;
  virtual Uuid UploadFile(const Context& ctx, const std::string& path,
                          const std::string& responseID, MetadataValue metadata,
                          const std::vector<TransferOpt>& opts) = 0;
};

class transferFactory final : public TransferFactoryi {
 public:
  static std::shared_ptr<transferFactory> New() { return std::make_shared<transferFactory>(); }

  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  void Stop(const Context& ctx) override;

  Uuid DownloadFile(const Context& ctx, const std::string& path, const std::string& responseID,
                    MetadataValue metadata, const std::vector<TransferOpt>& opts) override;
  Uuid UploadFile(const Context& ctx, const std::string& path, const std::string& responseID,
                  MetadataValue metadata, const std::vector<TransferOpt>& opts) override;

 private:
  Uuid create(const Context& ctx, const std::string& path, const std::string& responseID,
              MetadataValue metadata, const std::vector<TransferOpt>& opts,
              TransferDirection direction);
  Result<std::shared_ptr<TransferItem>> createTransferItem(const Context& ctx,
                                                           const std::string& path,
                                                           const std::string& responseID,
                                                           MetadataValue metadata,
                                                           TransferDirection direction,
                                                           const std::vector<TransferOpt>& opts);
  Result<uint64_t> fileSize(const Context& ctx, kernel::Kernel* k, const std::string& path);
  // The version of an upload's source, which must open for reading.
  Result<FileVersion> readableVersion(const Context& ctx, kernel::Kernel* k,
                                      const std::string& path);
  void sendToManager(const Context& ctx, kernel::Kernel* k,
                     const std::shared_ptr<TransferItem>& item);

  KernelRef k_;
  ServiceState state_;
};

}  // namespace vexo::transfer
