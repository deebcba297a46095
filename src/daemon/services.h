// The process's services, in the order the entry adds them to the kernel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "hashing/mirra.h"
#include "kernel/kernel.h"

namespace vexo::daemon {

extern const kernel::Key<hashing::Mirra> ServiceKeyHasherManager;

// The hasher manager of the process: registered as a service and used by
// the file utility handlers.
std::shared_ptr<hashing::Mirra> MirraService();

std::vector<std::unique_ptr<kernel::ServiceManager>> ProcessServices();

// Registers every hashing algorithm with the hasher manager.
Error registerHashingAlgos();

// The PEM bundle the transfer dialer trusts for servers not marked IsSSL.
void SetTrustedCertsFile(const std::string& path);
const std::string& TrustedCertsFile();

}  // namespace vexo::daemon
