#include "transfer/client_api.h"

namespace vexo::transfer {

const kernel::Key<ClientAPIi> ServiceKeyClientAPI = kernel::NewKey<ClientAPIi>("API");

}  // namespace vexo::transfer
