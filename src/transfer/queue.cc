#include "transfer/queue.h"

namespace vexo::transfer {

std::shared_ptr<Queuei> queueFromDirection(TransferDirection direction, kernel::Kernel* k) {
  const auto& key =
      direction == TransferDirection::Upload ? ServiceKeyUploadQueue : ServiceKeyDownloadQueue;
  auto q = kernel::GetService(k, key);
  if (!q.ok()) return nullptr;
  return *q;
}

}  // namespace vexo::transfer
