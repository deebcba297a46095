// The server list ("Connection Manager"): the transfer servers the
// application last announced, handed out in rotation. Each transfer asks for
// a server on its first run and gets the next one round-robin; the worker
// limiter sizes itself on the number of servers.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/ring.h"
#include "kernel/kernel.h"
#include "transfer/keys.h"
#include "transfer/server_connection_detail.h"
#include "transfer/service_state.h"

namespace vexo::transfer {

class ConnectionManageri : public kernel::Servicer {
 public:
  // The server to use next, advancing the rotation; the empty detail (with
  // an error log line) when the service is not running or no list was set.
  virtual ServerConnectionDetail GetURL(const Context& ctx) = 0;
  // Servers in the current list; 0 before any. Works in any state.
  virtual int Len() = 0;
  // Replaces the list and restarts the rotation at its first server; an
  // empty list is refused with a warning and changes nothing. Works in any
  // state.
  virtual void SetURLs(const Context& ctx, std::vector<ServerConnectionDetail> urls) = 0;
};

class connectionManager final : public ConnectionManageri {
 public:
  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override { return state_.Load(); }
  void Stop(const Context& ctx) override;

  ServerConnectionDetail GetURL(const Context& ctx) override;
  int Len() override;
  void SetURLs(const Context& ctx, std::vector<ServerConnectionDetail> urls) override;

 private:
  ServiceState state_;
  std::mutex ringMU_;
  std::shared_ptr<Ring<ServerConnectionDetail>> r_;
};

}  // namespace vexo::transfer
