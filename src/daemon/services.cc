#include "daemon/services.h"

#include "log/log.h"
#include "scheduler/pulse.h"
#include "transfer/client_api.h"
#include "transfer/connection_manager.h"
#include "transfer/filesystem_manager.h"
#include "transfer/queue.h"
#include "transfer/resource_limiter.h"
#include "transfer/sub_pub.h"
#include "transfer/transfer_factory.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_worker.h"

namespace vexo::daemon {

const kernel::Key<hashing::Mirra> ServiceKeyHasherManager =
    kernel::NewKey<hashing::Mirra>("Mirra");

namespace {

// TRANSFER WORKER HOOK: stands in for the transfer worker and its dialer
// until they land; it ends every run Errored and keeps no connections.
class pendingTransferWorker final : public transfer::TransferWorkeri {
 public:
  Error Run(const Context&, kernel::Kernel* k) override {
    k_ = k ? k->weak_from_this() : std::weak_ptr<kernel::Kernel>();
    state_.Store(kernel::State::kRunning);
    return {};
  }
  kernel::State State() const override { return state_.Load(); }
  void Stop(const Context&) override { state_.Store(kernel::State::kStopped); }
  void CloseConnections(const Context&) override {}
  void RunTransfer(const Context&, std::shared_ptr<transfer::TransferItem> item,
                   transfer::WorkerSlot) override {
    if (!item) return;
    item->SetState(transfer::TransferState::Errored);
    item->Close(k_.lock().get());
  }

 private:
  std::weak_ptr<kernel::Kernel> k_;
  transfer::ServiceState state_;
};

Result<std::shared_ptr<transfer::TransferWorkeri>> newTransferWorker(const ServicesConfig&) {
  return std::shared_ptr<transfer::TransferWorkeri>(std::make_shared<pendingTransferWorker>());
}

}  // namespace

std::shared_ptr<hashing::Mirra> MirraService() {
  static const auto m = std::make_shared<hashing::Mirra>();
  return m;
}

Result<std::vector<std::unique_ptr<kernel::ServiceManager>>> ProcessServices(
    const ServicesConfig& config) {
  auto worker = newTransferWorker(config);
  if (!worker.ok()) return worker.error();
  namespace t = transfer;
  std::vector<std::unique_ptr<kernel::ServiceManager>> list;
  list.push_back(kernel::NewServiceManager(scheduler::ServiceKeyPulse, scheduler::Pulse::New()));
  list.push_back(kernel::NewServiceManager<t::ClientAPIi>(t::ServiceKeyClientAPI, t::clientAPI::New()));
  list.push_back(kernel::NewServiceManager<t::ConnectionManageri>(
      t::ServiceKeyConnectionManager, std::make_shared<t::connectionManager>()));
  list.push_back(kernel::NewServiceManager<t::Queuei>(t::ServiceKeyDownloadQueue, t::queue::New()));
  list.push_back(kernel::NewServiceManager<t::FilesystemManageri>(
      t::ServiceKeyFilesystemManager, std::make_shared<t::fileSystemManager>()));
  list.push_back(kernel::NewServiceManager<t::ResourceLimiteri>(t::ServiceKeyResourceLimiter,
                                                                t::resourceLimiter::New()));
  list.push_back(kernel::NewServiceManager<t::SubPubi>(t::ServiceKeySubPub, t::subPub::New()));
  list.push_back(kernel::NewServiceManager<t::TransferFactoryi>(t::ServiceKeyTransferFactory,
                                                                t::transferFactory::New()));
  list.push_back(kernel::NewServiceManager<t::TransferManageri>(t::ServiceKeyTransferManager,
                                                                t::transferManager::New()));
  list.push_back(kernel::NewServiceManager(t::ServiceKeyTransferWorker, std::move(*worker)));
  list.push_back(kernel::NewServiceManager<t::Queuei>(t::ServiceKeyUploadQueue, t::queue::New()));
  list.push_back(kernel::NewServiceManager(ServiceKeyHasherManager, MirraService()));
  return list;
}

Error registerHashingAlgos() {
  log::Info("registering hashing algorithms");
  return hashing::RegisterAll(*MirraService());
}

}  // namespace vexo::daemon
