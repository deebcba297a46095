/*
 * Keeps a map of services keyed by indexer address and drives them through start and stop. Adding,
 * getting and starting first check the kernel context, so they fail once StopAll has cancelled it;
 * stopping a single service does not check it. The single-service paths copy the shared pointer
 * out under service_mu_ and call Run or Stop with the lock released, while StartAll holds it
 * shared across its loop. A stop erases the entry whatever its outcome, so a stopped service has
 * to be added again before it can be started.
 */
#include "kernel/kernel.h"

#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "log/log.h"

namespace vexo::kernel {

namespace {
// The kernel whose registry the current thread is visiting in StartAll, so
// that lookups from a service's Run do not take the registry lock again.
thread_local const Kernel* t_visiting = nullptr;

// Restores the previous value instead of null because a kernel is itself a Servicer: a StartAll
// nested in another kernel's StartAll on one thread must hand the outer visit back when it ends.
class VisitGuard {
 public:
  explicit VisitGuard(const Kernel* k) : prev_(t_visiting) { t_visiting = k; }
  ~VisitGuard() { t_visiting = prev_; }

 private:
  const Kernel* prev_;
};
}  // namespace

std::string StateString(State s) {
  switch (s) {
    case State::kInitialised:
      return "initialised";
    case State::kRunning:
      return "running";
    case State::kStopped:
      return "stopped";
  }
  return "unknown";
}

// The local static is initialised on the first call, once even with concurrent callers, so each
// later call returns the same object. The other Err functions work alike.
const Error& ErrDuplicateService() {
  static const Error& e =
      Immortal(Error::Fixed("ErrDuplicateService", "cannot add duplicate service"));
  return e;
}
const Error& ErrMissingService() {
  static const Error& e = Immortal(Error::Fixed("ErrMissingService", "service cannot be found"));
  return e;
}
const Error& ErrAlreadyStarted() {
  static const Error& e =
      Immortal(Error::Fixed("ErrAlreadyStarted", "cannot start service which is already running"));
  return e;
}
const Error& ErrNotRunning() {
  static const Error& e =
      Immortal(Error::Fixed("ErrNotRunning", "cannot stop a service which is not running"));
  return e;
}
const Error& ErrShutdownTimedout() {
  static const Error& e =
      Immortal(Error::Fixed("ErrShutdownTimedout", "kernel timed out before the service shutdown"));
  return e;
}

std::shared_ptr<Kernel> Kernel::New(const Context& parent) {
  std::shared_ptr<Kernel> k(new Kernel());
  // Both members must be set before the task below starts, since it waits on ctx_ and may call
  // cancel_.
  std::tie(k->ctx_, k->cancel_) = WithCancel(parent);
  // The kernel context ends whenever the parent does, so waiting on it covers
  // both; the parent's state then tells which one ended.
  Error err = StartTask(parent, [k](const Context& p) {
    // The lambda's copy of k keeps the kernel alive while this waits, so dropping the last outside
    // reference does not destroy it; the context has to end first.
    k->ctx_.Wait();
    // After a direct StopAll the context is over but the parent is not, and the task then leaves
    // without stopping anything a second time.
    if (p.Done()) {
      k->cancel_();
      k->StopAll(p);
    }
  });
  if (err) log::WithError(err).Error("kernel will not stop with its parent context");
  return k;
}

Kernel::~Kernel() = default;

Error Kernel::ContextError() const {
  if (ctx_.Done()) return Wrap(ctx_.Err(), "kernel context has been cancelled");
  return {};
}

// Returns null for an unknown key. The branch without a lock relies on StartAll holding
// service_mu_ on this very thread; a std::shared_mutex must not be locked again by a thread that
// already owns it.
std::shared_ptr<Servicer> Kernel::Lookup(const Indexer* id) {
  if (t_visiting == this) {
    auto it = services_.find(id);
    return it == services_.end() ? nullptr : it->second.service;
  }
  std::shared_lock l(service_mu_);
  auto it = services_.find(id);
  return it == services_.end() ? nullptr : it->second.service;
}

Error Kernel::AddEntry(const Indexer* id, const std::string& name, std::shared_ptr<Servicer> svc,
                       std::shared_ptr<void> typed) {
  RETURN_IF_ERROR(ContextError());
  log::WithField("Service", name).Debug("adding service to kernel");
  std::unique_lock l(service_mu_);
  // Check and insert happen under one exclusive lock, so of two concurrent adds with the same key
  // exactly one succeeds.
  if (services_.count(id)) return ErrDuplicateService();
  services_.emplace(id, Entry{name, std::move(svc), std::move(typed)});
  return {};
}

// Run is called here without the registry lock, so a service may add, get or stop others from it.
// When the start fails or the service is already running, the error is returned but the entry
// stays registered.
Error Kernel::AddAndStartEntry(const Indexer* id, const std::string& name,
                               std::shared_ptr<Servicer> svc, std::shared_ptr<void> typed) {
  if (Error e = AddEntry(id, name, std::move(svc), std::move(typed))) {
    log::WithError(e).WithField("Service", name).Error("could not add service");
    return e;
  }
  log::WithField("Service", name).Debug("starting service");
  auto s = Lookup(id);
  // Null when another thread stopped the service, and so erased it, after the add.
  if (!s) return ErrMissingService();
  Error result = s->State() == State::kRunning ? ErrAlreadyStarted() : s->Run(ctx_, this);
  // One started service is enough to mark the kernel as running; StartAll is not needed for that.
  if (!result) state_.store(State::kRunning);
  return result;
}

Error Kernel::StartEntry(const Indexer* id, const std::string& name) {
  RETURN_IF_ERROR(ContextError());
  log::WithField("Name", name).Debug("starting service");
  auto s = Lookup(id);
  Error result;
  if (!s) {
    result = ErrMissingService();
  } else if (s->State() == State::kRunning) {
    result = ErrAlreadyStarted();
    log::WithError(result).WithField("Service", name).Warning("cannot start service");
  } else {
    result = s->Run(ctx_, this);
  }
  if (!result) state_.store(State::kRunning);
  return result;
}

Result<std::shared_ptr<void>> Kernel::GetEntry(const Indexer* id, const std::string& name) {
  RETURN_IF_ERROR(ContextError());
  std::shared_ptr<void> typed;
  if (t_visiting == this) {
    auto it = services_.find(id);
    if (it != services_.end()) typed = it->second.typed;
  } else {
    std::shared_lock l(service_mu_);
    auto it = services_.find(id);
    if (it != services_.end()) typed = it->second.typed;
  }
  // The wrapped error still matches ErrMissingService through Is, while a cancelled kernel has
  // already returned its context error above.
  if (!typed) return Wrap(ErrMissingService(), "could not retrieve service '{}'", name);
  return typed;
}

Error Kernel::StopEntry(const Context& ctx, const Indexer* id, const std::string& name) {
  log::WithField("Name", name).Debug("stopping service");
  return stopService(ctx, id, name);
}

Error Kernel::stopService(const Context& ctx, const Indexer* id, const std::string& name) {
  auto s = Lookup(id);
  if (!s) {
    Error e = ErrMissingService();
    log::WithError(e).WithField("Name", name).Error("missing service");
    return e;
  }
  Error result;
  if (s->State() == State::kRunning) {
    result = stopOrTimeout(ctx, s);
  } else {
    result = ErrNotRunning();
    log::WithError(result).WithField("Service", name).Warning("failed to stop service");
  }
  // The lock is taken only after the stop, so a slow Stop does not hold up lookups. The entry goes
  // even after a timeout or ErrNotRunning, and a second stop of the same key gives
  // ErrMissingService.
  std::unique_lock l(service_mu_);
  services_.erase(id);
  return result;
}

Error Kernel::stopOrTimeout(const Context& ctx, const std::shared_ptr<Servicer>& svc) {
  // Shared with the task, as svc is, because a Stop that outlasts the wait still uses both after
  // this function has returned.
  auto done = std::make_shared<Channel<bool>>(1);
  if (StartTask(ctx, [svc, done](const Context& c) {
        svc->Stop(c);
        done->TrySend(true);
      })) {
    // Without a task to bound it, the stop runs here rather than not at all.
    svc->Stop(ctx);
    return {};
  }
  // The wait derives from Background, not ctx, so a caller whose context has already ended still
  // grants the full shutdown_timeout_, 1000 ms by default.
  auto [wait_ctx, cancel] = WithTimeout(Background(), shutdown_timeout_);
  auto r = done->Receive(wait_ctx);
  cancel();
  return r.ok() ? Error() : ErrShutdownTimedout();
}

Error Kernel::StartAll(const Context& ctx) {
  RETURN_IF_ERROR(ContextError());
  Error err;
  {
    std::shared_lock l(service_mu_);
    VisitGuard visiting(this);
    // The map is ordered by indexer address, not by time of registration, so a service cannot
    // count on another having run before it.
    for (auto& [id, entry] : services_) {
      if (entry.service->State() == State::kRunning) {
        log::WithField("Service", entry.name).Debug("service already running, skipping");
        continue;
      }
      // Services get the kernel's own ctx_, which lasts until the kernel stops; ctx only serves
      // the StopAll after a failure.
      err = entry.service->Run(ctx_, this);
      if (err) {
        log::WithField("Service", entry.name).WithError(err).Error("failed to start service");
        break;
      }
    }
  }
  // Handled after the block has released the lock: StopAll locks the registry again, and its stop
  // tasks need it exclusively to erase entries.
  if (err) {
    log::WithError(err).Error("failed to run all services");
    StopAll(ctx);
    return err;
  }
  state_.store(State::kRunning);
  return {};
}

void Kernel::StopAll(const Context& ctx) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Channel<bool>>> pending;
  std::vector<std::pair<const Indexer*, std::string>> unstarted;
  {
    // Stop tasks may begin during this loop, but their erase needs the lock exclusively, so the
    // map does not change while it is being walked.
    std::shared_lock l(service_mu_);
    // Cancelled ahead of the stops, so that work bound to the context given to Run can wind down
    // while Stop is being called.
    cancel_();
    for (auto& [id, entry] : services_) {
      auto done = std::make_shared<Channel<bool>>(1);
      pending.push_back(done);
      Error e = StartTask(ctx, [self, id = id, name = entry.name, done](const Context& c) {
        (void)self->stopService(c, id, name);
        done->TrySend(true);
      });
      if (e) unstarted.push_back({id, entry.name});
    }
  }
  // A stop that found no task of its own runs here, after the others.
  for (const auto& [id, name] : unstarted) (void)stopService(ctx, id, name);
  for (auto& d : pending) (void)d->Receive(Background());
  state_.store(State::kStopped);
}

Error Kernel::Run(const Context& ctx, Kernel*) {
  Error err = StartAll(ctx);
  if (!err) {
    state_.store(State::kRunning);
    return {};
  }
  log::WithField("Kernel", name_).WithError(err).Error("failed to start kernel from Run function");
  // StartAll has already stopped everything if a service failed, but not if it returned early on a
  // finished context; this call covers that case.
  StopAll(ctx);
  return err;
}

Error Kernel::RunTask(std::shared_ptr<Tasker> t) {
  RETURN_IF_ERROR(ContextError());
  log::WithField("Task", t->Name()).Debug("running task");
  struct Outcome {
    Error err;
  };
  // Shared with the task, which may send its outcome after this function has already returned on
  // cancellation.
  auto result = std::make_shared<Channel<Outcome>>(1);
  auto self = shared_from_this();
  if (Error e = StartTask(ctx_, [self, t, result](const Context& c) {
        result->TrySend({t->Run(c, self.get())});
      })) {
    log::WithField("Task", t->Name()).WithError(e).Error("failed running task");
    return e;
  }
  // Waiting on ctx_ lets a cancelled kernel release the caller while the task is still running; a
  // result that comes later is dropped.
  auto r = result->Receive(ctx_);
  if (!r.ok()) return ctx_.Err();
  if (r->err) log::WithField("Task", t->Name()).WithError(r->err).Error("failed running task");
  return r->err;
}

// The outer task blocks inside RunTask, which starts a second one for the work, so each call
// occupies two tasks. On a cancelled kernel the work is dropped without a log line.
void Kernel::RunTaskAsync(std::shared_ptr<Tasker> t) {
  if (ctx_.Done()) return;
  auto self = shared_from_this();
  Error err = StartTask(ctx_, [self, t](const Context&) {
    if (Error e = self->RunTask(t)) {
      log::WithError(e).WithField("Task", t->Name()).Error("failed to run asynchronous task");
    }
  });
  if (err)
    log::WithError(err).WithField("Task", t->Name()).Error("failed to run asynchronous task");
}

}  // namespace vexo::kernel
