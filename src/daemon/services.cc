#include "daemon/services.h"

#include "log/log.h"

namespace vexo::daemon {

const kernel::Key<hashing::Mirra> ServiceKeyHasherManager =
    kernel::NewKey<hashing::Mirra>("Mirra");

namespace {
std::string g_trusted_certs_file;
}

std::shared_ptr<hashing::Mirra> MirraService() {
  static const auto m = std::make_shared<hashing::Mirra>();
  return m;
}

std::vector<std::unique_ptr<kernel::ServiceManager>> ProcessServices() {
  std::vector<std::unique_ptr<kernel::ServiceManager>> list;
  list.push_back(kernel::NewServiceManager(ServiceKeyHasherManager, MirraService()));
  return list;
}

Error registerHashingAlgos() {
  log::Info("registering hashing algorithms");
  return hashing::RegisterAll(*MirraService());
}

void SetTrustedCertsFile(const std::string& path) { g_trusted_certs_file = path; }
const std::string& TrustedCertsFile() { return g_trusted_certs_file; }

}  // namespace vexo::daemon
