// The process's services, in the order the entry adds them to the kernel.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hashing/mirra.h"
#include "kernel/kernel.h"

namespace vexo::daemon {

extern const kernel::Key<hashing::Mirra> ServiceKeyHasherManager;

// What the entry decides for the services it creates.
struct ServicesConfig {
  // PEM bundle the transfer dialer trusts for servers not marked IsSSL;
  // empty for none.
  std::string trustedCertsFile;
  // How long a transfer server may keep a run waiting; 0 for no limit.
  std::chrono::milliseconds stallTimeout{120'000};
};

// The hasher manager of the process: registered as a service and used by
// the file utility handlers.
std::shared_ptr<hashing::Mirra> MirraService();

// The twelve services, each new and initialised: the scheduler, the transfer
// engine's services by key name, then the hasher manager. Fails when the
// configuration cannot be applied (an unreadable certificate bundle).
Result<std::vector<std::unique_ptr<kernel::ServiceManager>>> ProcessServices(
    const ServicesConfig& config);

// Registers every hashing algorithm with the hasher manager.
Error registerHashingAlgos();

}  // namespace vexo::daemon
