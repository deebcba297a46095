/*
 * Turns an upload or download request into a queued transfer item and returns its id. Both public
 * calls share one path: build the item, apply the options, register it with the manager, then add
 * it to the queue for its direction. The kernel reference set by Run is locked for each request,
 * and the file store, manager and queue are looked up through it every time. Failures are logged
 * here and reach the caller only as a nil id.
 */
#include "transfer/transfer_factory.h"

#include <algorithm>
#include <cerrno>

#include "log/log.h"
#include "transfer/filesystem_manager.h"
#include "transfer/queue.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_speed.h"

namespace vexo::transfer {

Error transferFactory::Run(const Context&, kernel::Kernel* k) {
  // Set before the state turns running, so that a request let through by the state check has a
  // kernel to look in.
  k_.Set(k);
  state_.Store(kernel::State::kRunning);
  return {};
}

void transferFactory::Stop(const Context&) { state_.Store(kernel::State::kStopped); }

Uuid transferFactory::UploadFile(const Context& ctx, const std::string& path,
                                 const std::string& responseID, MetadataValue metadata,
                                 const std::vector<TransferOpt>& opts) {
  return create(ctx, path, responseID, std::move(metadata), opts, TransferDirection::Upload);
}

Uuid transferFactory::DownloadFile(const Context& ctx, const std::string& path,
                                   const std::string& responseID, MetadataValue metadata,
                                   const std::vector<TransferOpt>& opts) {
  return create(ctx, path, responseID, std::move(metadata), opts, TransferDirection::Download);
}

Uuid transferFactory::create(const Context& ctx, const std::string& path,
                             const std::string& responseID, MetadataValue metadata,
                             const std::vector<TransferOpt>& opts, TransferDirection direction) {
  // canRun() is true when the service is not running, so this turns the request away.
  if (state_.canRun()) return Uuid();
  // The system would take the name only up to the NUL, which is another file
  // than the one the caller named.
  auto item =
      path.find('\0') == std::string::npos
          ? createTransferItem(ctx, path, responseID, std::move(metadata), direction, opts)
          : Result<std::shared_ptr<TransferItem>>(Wrap(ErrnoError(EINVAL), "open {}", path));
  if (!item.ok()) {
    const char* field = direction == TransferDirection::Upload ? "SourcePath" : "DestinationPath";
    log::WithContext(ctx)
        .WithField(field, path)
        .WithError(item.error())
        .Error("could not create transfer item");
    return Uuid();
  }
  log::WithContext(ctx).WithField("Transfer", (*item)->String()).Info("created new transfer item");
  auto k = k_.Lock();
  // The item is already registered by now, and its id is returned even when no queue is found.
  if (auto q = queueFromDirection(direction, k.get())) q->Add(ctx, *item);
  return (*item)->ID();
}

Result<std::shared_ptr<TransferItem>> transferFactory::createTransferItem(
    const Context& ctx, const std::string& path, const std::string& responseID,
    MetadataValue metadata, TransferDirection direction, const std::vector<TransferOpt>& opts) {
  auto k = k_.Lock();
  // Stays 0 when the size lookup fails. With 4096 bytes already at the path, the download starts
  // at 4096.
  uint64_t start = 0;
  if (direction == TransferDirection::Download) {
    auto size = fileSize(ctx, k.get(), path);
    if (size.ok()) start = *size;
  }
  auto item =
      TransferItem::New(Uuid::NewRandom(), direction, path, responseID, std::move(metadata), start);
  item->SetState(TransferState::Queued);
  if (direction == TransferDirection::Upload) {
    // A failure returns from here, before sendToManager, so a refused upload is never registered.
    ASSIGN_OR_RETURN(auto source, readableVersion(ctx, k.get(), path));
    item->SetSource(source);
    item->SetSpeedLogger(newTransferSpeed(static_cast<uint64_t>(source.size)));
  }
  // The credentials go on before anyone else can see the item, so no run
  // or lookup ever finds it half made.
  for (const auto& opt : opts) {
    if (opt) opt(*item);
  }
  sendToManager(ctx, k.get(), item);
  return item;
}

Result<uint64_t> transferFactory::fileSize(const Context& ctx, kernel::Kernel* k,
                                           const std::string& path) {
  ASSIGN_OR_RETURN(auto fs, kernel::GetService(k, ServiceKeyFilesystemManager));
  ASSIGN_OR_RETURN(auto info, fs->Stat(ctx, path));
  // As an error, this leaves the download's start at 0 instead of using a directory's size.
  if (info.isDir) return Errorf("{} is a directory", path);
  // A negative size must become 0 before the cast; -1 would turn into 18446744073709551615.
  return static_cast<uint64_t>(info.size < 0 ? 0 : info.size);
}

Result<FileVersion> transferFactory::readableVersion(const Context& ctx, kernel::Kernel* k,
                                                    const std::string& path) {
  ASSIGN_OR_RETURN(auto fs, kernel::GetService(k, ServiceKeyFilesystemManager));
  // Opening, not only stat-ing, refuses at once a file the run could not
  // read, and anything that is not a regular file.
  ASSIGN_OR_RETURN(auto f, fs->Open(ctx, path, uploadOpenFlags));
  // Asking the open file, not the path, describes the very file that was opened. The result is
  // checked only after Close, so the file is closed on failure too.
  auto info = f->Stat();
  (void)f->Close();
  RETURN_IF_ERROR(info);
  return FileVersion{std::max<int64_t>(info->size, 0), info->modTime};
}

void transferFactory::sendToManager(const Context& ctx, kernel::Kernel* k,
                                    const std::shared_ptr<TransferItem>& item) {
  auto m = kernel::GetService(k, ServiceKeyTransferManager);
  // A missing manager is logged but not passed on, so the caller still queues the item.
  if (!m.ok()) {
    log::WithContext(ctx)
        .WithField("TransferItem", item->String())
        .WithError(m.error())
        .Error("cannot send new transfer item to transfer manager");
    return;
  }
  (*m)->addTransfer(item);
}

}  // namespace vexo::transfer
