// The kernel: registry and lifecycle owner of every long-lived service.
// Services are stored under typed keys and reach each other only through the
// kernel, at the moment they need each other.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/typed_key.h"

namespace vexo::kernel {

enum class State : uint32_t { kInitialised = 0, kRunning = 1, kStopped = 2 };

// "initialised", "running", "stopped", or "unknown".
std::string StateString(State s);

class Kernel;

// The kernel calls Run only while State is not kRunning and Stop only while it is. A service must
// therefore report kRunning once Run has succeeded, or its Stop will not be called.
class Servicer {
 public:
  virtual ~Servicer() = default;
  virtual Servicer* Interface() { return this; }
  // Starts the service and returns promptly; long-running work goes to tasks.
  virtual Error Run(const Context& ctx, Kernel* k) = 0;
  // Read by whichever thread or task starts or stops the service, so it must tolerate concurrent
  // calls.
  virtual kernel::State State() const = 0;
  // Asks the service to finish; may block.
  virtual void Stop(const Context& ctx) = 0;
};

// One-off work that RunTask runs on its own task. Run should watch ctx, because a cancelled kernel
// returns to the caller without waiting for it.
class Tasker {
 public:
  virtual ~Tasker() = default;
  virtual std::string Name() const = 0;
  virtual Error Run(const Context& ctx, Kernel* k) = 0;
};

// T ties a key to its service type, which GetService relies on for its cast. Keys are told apart
// by identity, so two keys named "Same" are different keys.
template <typename T>
using Key = TypedKey<T, Kernel>;

template <typename T>
Key<T> NewKey(std::string name) {
  return Key<T>::NewTypedKey(std::move(name));
}

const Error& ErrDuplicateService();
const Error& ErrMissingService();
const Error& ErrAlreadyStarted();
const Error& ErrNotRunning();
const Error& ErrShutdownTimedout();

// Must be owned by a shared_ptr, since StopAll, RunTask and RunTaskAsync call shared_from_this;
// the private constructor leaves New as the way to get one. Being a Servicer, a kernel can also be
// registered in another kernel.
class Kernel : public Servicer, public std::enable_shared_from_this<Kernel> {
 public:
  // Creates a kernel whose context derives from parent. When parent ends the
  // kernel stops all its services.
  static std::shared_ptr<Kernel> New(const Context& parent);
  ~Kernel() override;

  const std::string& Name() const { return name_; }
  // Neither this setter nor SetTimeout takes a lock, so call them before other threads or tasks
  // use the kernel.
  void SetName(std::string name) { name_ = std::move(name); }
  // Bounds the wait for each service separately, not StopAll as a whole.
  void SetTimeout(std::chrono::milliseconds timeout) { shutdown_timeout_ = timeout; }

  Error Run(const Context& ctx, Kernel* k) override;
  kernel::State State() const override { return state_.load(); }
  void Stop(const Context& ctx) override { StopAll(ctx); }

  // Starts what is not yet running. If one service fails, all of them are stopped and removed and
  // the kernel context is cancelled, so a retry needs a new kernel.
  Error StartAll(const Context& ctx);
  // Final for this kernel: with its context cancelled, later adds, gets and starts return an
  // error.
  void StopAll(const Context& ctx);
  // Blocks until the task returns or the kernel context ends, whichever is seen first.
  Error RunTask(std::shared_ptr<Tasker> t);
  void RunTaskAsync(std::shared_ptr<Tasker> t);

  // The kernel's own context; every service's Run receives it.
  const Context& ctx() const { return ctx_; }

  // Untyped registry operations; the typed free functions below wrap them.
  Error AddEntry(const Indexer* id, const std::string& name, std::shared_ptr<Servicer> svc,
                 std::shared_ptr<void> typed);
  Result<std::shared_ptr<void>> GetEntry(const Indexer* id, const std::string& name);
  Error AddAndStartEntry(const Indexer* id, const std::string& name,
                         std::shared_ptr<Servicer> svc, std::shared_ptr<void> typed);
  Error StartEntry(const Indexer* id, const std::string& name);
  Error StopEntry(const Context& ctx, const Indexer* id, const std::string& name);

 private:
  // Both pointers own the same object. typed holds the exact T pointer, which can differ in
  // address from the Servicer base when T has several bases, so GetService has to cast back from
  // typed and not from service.
  struct Entry {
    std::string name;
    std::shared_ptr<Servicer> service;
    std::shared_ptr<void> typed;
  };

  Kernel() = default;
  Error ContextError() const;
  Error stopService(const Context& ctx, const Indexer* id, const std::string& name);
  Error stopOrTimeout(const Context& ctx, const std::shared_ptr<Servicer>& svc);
  std::shared_ptr<Servicer> Lookup(const Indexer* id);

  Context ctx_;
  CancelFunc cancel_;
  std::chrono::milliseconds shutdown_timeout_{1000};
  std::string name_ = "kernel";
  // Atomic because State reads it without service_mu_.
  std::atomic<kernel::State> state_{kernel::State::kInitialised};
  // Guards services_. StartAll holds it shared while it calls Run, so a Run reached that way may
  // look services up but must not add or stop them on the same thread, as both need it
  // exclusively.
  mutable std::shared_mutex service_mu_;
  // Keyed by indexer address; names serve logs and messages and may repeat.
  std::map<const Indexer*, Entry> services_;
};

template <typename T>
Error AddService(Kernel* k, const Key<T>& key, std::shared_ptr<T> svc) {
  // Converted before svc is moved from. The conversion compiles only if T derives from Servicer,
  // and both pointers share one reference count.
  std::shared_ptr<Servicer> s = svc;
  return k->AddEntry(key.GetIndexer(), key.Name(), std::move(s), std::move(svc));
}

template <typename T>
Error AddAndStartService(Kernel* k, const Key<T>& key, std::shared_ptr<T> svc) {
  std::shared_ptr<Servicer> s = svc;
  return k->AddAndStartEntry(key.GetIndexer(), key.Name(), std::move(s), std::move(svc));
}

// A null k gives an error here, whereas the other wrappers call through k and need it to be valid.
template <typename T>
Result<std::shared_ptr<T>> GetService(Kernel* k, const Key<T>& key) {
  if (k == nullptr) return Error::New("kernel is nil");
  ASSIGN_OR_RETURN(auto r, k->GetEntry(key.GetIndexer(), key.Name()));
  // shared_ptr<void> carries no type to check; the cast is right because AddService stored a
  // shared_ptr<T> under a key of the same T.
  return std::static_pointer_cast<T>(r);
}

template <typename T>
Error Start(Kernel* k, const Key<T>& key) {
  return k->StartEntry(key.GetIndexer(), key.Name());
}

template <typename T>
Error StopService(const Context& ctx, Kernel* k, const Key<T>& key) {
  return k->StopEntry(ctx, key.GetIndexer(), key.Name());
}

// One registered service with its key, as the process entry lists them.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Error Add(Kernel* k) = 0;
  virtual Error AddAndStart(Kernel* k) = 0;
  virtual std::shared_ptr<Servicer> GetServicer() const = 0;
  virtual std::string Name() const = 0;
  virtual Error Start(Kernel* k) = 0;
  virtual Error Stop(const Context& ctx, Kernel* k) = 0;
};

// Hides T behind ServiceManager so that services of different types fit in one list. It keeps its
// own reference, so the service object survives removal from the kernel.
template <typename T>
class serviceManager final : public ServiceManager {
 public:
  serviceManager(Key<T> key, std::shared_ptr<T> svc) : key_(std::move(key)), svc_(std::move(svc)) {}
  Error Add(Kernel* k) override { return AddService(k, key_, svc_); }
  Error AddAndStart(Kernel* k) override { return AddAndStartService(k, key_, svc_); }
  std::shared_ptr<Servicer> GetServicer() const override { return svc_; }
  std::string Name() const override { return key_.Name(); }
  // The qualification is needed because the member Start hides the free function template of the
  // same name.
  Error Start(Kernel* k) override { return kernel::Start(k, key_); }
  Error Stop(const Context& ctx, Kernel* k) override { return StopService(ctx, k, key_); }

 private:
  Key<T> key_;
  std::shared_ptr<T> svc_;
};

template <typename T>
std::unique_ptr<ServiceManager> NewServiceManager(Key<T> key, std::shared_ptr<T> svc) {
  return std::make_unique<serviceManager<T>>(std::move(key), std::move(svc));
}

}  // namespace vexo::kernel
