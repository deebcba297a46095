/*
 * Defines the kernel keys under which the transfer engine's services are registered and looked up,
 * each tying a service interface to a name. The interfaces stay forward declarations, so this code
 * depends on none of the services.
 */
#include "transfer/keys.h"

namespace vexo::transfer {

const kernel::Key<ClientAPIi> ServiceKeyClientAPI = kernel::NewKey<ClientAPIi>("API");
const kernel::Key<ConnectionManageri> ServiceKeyConnectionManager =
    kernel::NewKey<ConnectionManageri>("Connection Manager");
// Shares its interface with the upload queue's key, so only the name tells the two apart.
const kernel::Key<Queuei> ServiceKeyDownloadQueue = kernel::NewKey<Queuei>("Download Queue");
const kernel::Key<FilesystemManageri> ServiceKeyFilesystemManager =
    kernel::NewKey<FilesystemManageri>("Filesystem Manager");
const kernel::Key<ResourceLimiteri> ServiceKeyResourceLimiter =
    kernel::NewKey<ResourceLimiteri>("Resource Limiter");
const kernel::Key<SubPubi> ServiceKeySubPub = kernel::NewKey<SubPubi>("Sub Pub");
const kernel::Key<TransferFactoryi> ServiceKeyTransferFactory =
    kernel::NewKey<TransferFactoryi>("Transfer Factory");
const kernel::Key<TransferManageri> ServiceKeyTransferManager =
    kernel::NewKey<TransferManageri>("Transfer Manager");
const kernel::Key<TransferWorkeri> ServiceKeyTransferWorker =
    kernel::NewKey<TransferWorkeri>("Transfer Worker");
const kernel::Key<Queuei> ServiceKeyUploadQueue = kernel::NewKey<Queuei>("Upload Queue");

}  // namespace vexo::transfer
