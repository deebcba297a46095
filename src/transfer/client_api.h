// The client API ("API"): the single entry point through which the local RPC
// handlers reach the transfer engine. It holds nothing but its lifecycle:
// each operation checks that the API is running, looks the responsible
// service up in the kernel at that moment and forwards the call.
//
// Contract of the forwarding operations (all but SetFileRoot and
// SetWorkersPerServer): when the API is not running, or the target service
// cannot be found, they log their failure text at error level (the cause in
// "error") and return the empty result: nothing done, the nil UUID, no
// subscription. The engine ignores requests for unknown or finished ids.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/server_connection_detail.h"
#include "transfer/service_state.h"
#include "transfer/sub_pub.h"
#include "transfer/transfer_item.h"
#include "transfer/transfer_metadata.h"

namespace vexo::transfer {

class ClientAPIi : public kernel::Servicer {
 public:
  // "Transfer Manager": cancels every registered transfer.
  virtual void CancelAll(const Context& ctx) = 0;
  // "Transfer Manager": cancels the transfers the filter selects.
  virtual void CancelByFilter(const Context& ctx, const TransferFilterFunc& filter) = 0;
  virtual void CancelTransfer(const Context& ctx, const Uuid& id) = 0;
  // "Transfer Worker": closes and forgets every cached connection to a
  // transfer server; transfers are neither paused nor cancelled.
  virtual void CloseConnections(const Context& ctx) = 0;
  // "Transfer Factory": a new download into `path`; the nil UUID when none
  // was created.
  virtual Uuid DownloadFile(const Context& ctx, const std::string& path,
                            const std::string& responseID, MetadataValue metadata,
                            const std::vector<TransferOpt>& opts) = 0;
  virtual void PauseTransfer(const Context& ctx, const Uuid& id) = 0;
  virtual void ResumeTransfer(const Context& ctx, const Uuid& id) = 0;
  // "Filesystem Manager": sets the folder new files are created in. Not
  // running or no file store: "could not set file root: %w" (and the log
  // line); otherwise the file store's own answer, unwrapped.
  virtual Error SetFileRoot(const Context& ctx, const std::string& path) = 0;
  // "Connection Manager": replaces the server list (an empty list is refused
  // there and changes nothing).
  virtual void SetURLs(const Context& ctx, std::vector<ServerConnectionDetail> urls) = 0;
  // "Resource Limiter": "client API service not running: %w" or "could not
  // get resource limiter: %w", never logged; otherwise stores the count.
  virtual Error SetWorkersPerServer(const Context& ctx, int32_t n) = 0;
  // "Sub Pub": a subscription that ends, at the latest, when ctx ends.
  virtual std::unique_ptr<Subscription> Subscribe(const Context& ctx) = 0;
  // "Transfer Factory": a new upload of `path`; the nil UUID when none was
  // created (a missing or unreadable file, for one).
  virtual Uuid UploadFile(const Context& ctx, const std::string& path,
                          const std::string& responseID, MetadataValue metadata,
                          const std::vector<TransferOpt>& opts) = 0;
};

class clientAPI final : public ClientAPIi {
 public:
  static std::shared_ptr<clientAPI> New() { return std::make_shared<clientAPI>(); }

  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  void Stop(const Context& ctx) override;

  void CancelAll(const Context& ctx) override;
  void CancelByFilter(const Context& ctx, const TransferFilterFunc& filter) override;
  void CancelTransfer(const Context& ctx, const Uuid& id) override;
  void CloseConnections(const Context& ctx) override;
  Uuid DownloadFile(const Context& ctx, const std::string& path, const std::string& responseID,
                    MetadataValue metadata, const std::vector<TransferOpt>& opts) override;
  void PauseTransfer(const Context& ctx, const Uuid& id) override;
  void ResumeTransfer(const Context& ctx, const Uuid& id) override;
  Error SetFileRoot(const Context& ctx, const std::string& path) override;
  void SetURLs(const Context& ctx, std::vector<ServerConnectionDetail> urls) override;
  Error SetWorkersPerServer(const Context& ctx, int32_t n) override;
  std::unique_ptr<Subscription> Subscribe(const Context& ctx) override;
  Uuid UploadFile(const Context& ctx, const std::string& path, const std::string& responseID,
                  MetadataValue metadata, const std::vector<TransferOpt>& opts) override;

 private:
  // The target service when the API runs and the lookup succeeds; otherwise
  // logs `failure` with the cause and gives null.
  template <typename T>
  std::shared_ptr<T> target(const Context& ctx, const kernel::Key<T>& key, const char* failure);

  KernelRef k_;
  ServiceState state_;
};

}  // namespace vexo::transfer
