// The kernel keys of the transfer engine's services. Each key is created once
// when the program's globals are initialised; services find each other only
// through the kernel by these keys, at the moment they need each other.
#pragma once

#include "kernel/kernel.h"

namespace vexo::transfer {

class ClientAPIi;
class ConnectionManageri;
class FilesystemManageri;
class Queuei;
class ResourceLimiteri;
class SubPubi;
class TransferFactoryi;
class TransferManageri;
class TransferWorkeri;

extern const kernel::Key<ClientAPIi> ServiceKeyClientAPI;                  // "API"
extern const kernel::Key<ConnectionManageri> ServiceKeyConnectionManager;  // "Connection Manager"
extern const kernel::Key<Queuei> ServiceKeyDownloadQueue;                  // "Download Queue"
extern const kernel::Key<FilesystemManageri> ServiceKeyFilesystemManager;  // "Filesystem Manager"
extern const kernel::Key<ResourceLimiteri> ServiceKeyResourceLimiter;      // "Resource Limiter"
extern const kernel::Key<SubPubi> ServiceKeySubPub;                        // "Sub Pub"
extern const kernel::Key<TransferFactoryi> ServiceKeyTransferFactory;      // "Transfer Factory"
extern const kernel::Key<TransferManageri> ServiceKeyTransferManager;      // "Transfer Manager"
extern const kernel::Key<TransferWorkeri> ServiceKeyTransferWorker;        // "Transfer Worker"
extern const kernel::Key<Queuei> ServiceKeyUploadQueue;                    // "Upload Queue"

}  // namespace vexo::transfer
