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
#include "transfer/worker.h"

namespace vexo::daemon {

const kernel::Key<hashing::Mirra> ServiceKeyHasherManager =
    kernel::NewKey<hashing::Mirra>("Mirra");

namespace {

// The worker's dialer trusts the bundle the entry was given for servers not
// marked IsSSL, and the framework's default roots for the others.
Result<std::shared_ptr<transfer::TransferWorkeri>> newTransferWorker(const ServicesConfig& config) {
  ASSIGN_OR_RETURN(auto dial, transfer::DialerConfig::FromFile(config.trustedCertsFile));
  return std::shared_ptr<transfer::TransferWorkeri>(
      transfer::transferWorker::New(std::move(dial), config.stallTimeout));
}

}  // namespace

std::shared_ptr<hashing::Mirra> MirraService() {
  static const auto m = std::make_shared<hashing::Mirra>();
  return m;
}

Result<std::vector<std::unique_ptr<kernel::ServiceManager>>> ProcessServices(
    const ServicesConfig& config) {
  ASSIGN_OR_RETURN(auto worker, newTransferWorker(config));
  namespace t = transfer;
  // Lets the manager's tick sleep while nothing is queued.
  auto queued = t::QueueSignal::New();
  std::vector<std::unique_ptr<kernel::ServiceManager>> list;
  list.push_back(kernel::NewServiceManager(scheduler::ServiceKeyPulse, scheduler::Pulse::New()));
  list.push_back(kernel::NewServiceManager<t::ClientAPIi>(t::ServiceKeyClientAPI, t::clientAPI::New()));
  list.push_back(kernel::NewServiceManager<t::ConnectionManageri>(
      t::ServiceKeyConnectionManager, std::make_shared<t::connectionManager>()));
  list.push_back(kernel::NewServiceManager<t::Queuei>(t::ServiceKeyDownloadQueue, t::queue::New(queued)));
  list.push_back(kernel::NewServiceManager<t::FilesystemManageri>(
      t::ServiceKeyFilesystemManager, std::make_shared<t::fileSystemManager>()));
  list.push_back(kernel::NewServiceManager<t::ResourceLimiteri>(t::ServiceKeyResourceLimiter,
                                                                t::resourceLimiter::New()));
  list.push_back(kernel::NewServiceManager<t::SubPubi>(t::ServiceKeySubPub, t::subPub::New()));
  list.push_back(kernel::NewServiceManager<t::TransferFactoryi>(t::ServiceKeyTransferFactory,
                                                                t::transferFactory::New()));
  list.push_back(kernel::NewServiceManager<t::TransferManageri>(t::ServiceKeyTransferManager,
                                                                t::transferManager::New(queued)));
  list.push_back(kernel::NewServiceManager(t::ServiceKeyTransferWorker, std::move(worker)));
  list.push_back(kernel::NewServiceManager<t::Queuei>(t::ServiceKeyUploadQueue, t::queue::New(queued)));
  list.push_back(kernel::NewServiceManager(ServiceKeyHasherManager, MirraService()));
  return list;
}

Error registerHashingAlgos() {
  log::Info("registering hashing algorithms");
  return hashing::RegisterAll(*MirraService());
}

}  // namespace vexo::daemon
