// The client API: the single entry point through which the local RPC
// handlers reach the transfer engine.
#pragma once

#include <string>

#include "base/context.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"

namespace vexo::transfer {

class ClientAPIi : public kernel::Servicer {
 public:
  // Closes and forgets every cached connection to a transfer server.
  virtual void CloseConnections(const Context& ctx) = 0;
  // Sets the folder new files are created in.
  virtual Error SetFileRoot(const Context& ctx, const std::string& path) = 0;
};

}  // namespace vexo::transfer
