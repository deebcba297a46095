#include "daemon/rpc_server.h"

#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/server_interceptor.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/task.h"
#include "log/log.h"
#include "transfer/rpc_options.h"

namespace vexo::daemon {

// The calls the server has taken up and not yet finished, counted from the
// moment a call reaches the server's handling until its last message and
// status are out.
class openCalls {
 public:
  void Begin() {
    std::lock_guard l(mu_);
    ++open_;
  }
  void End() {
    {
      std::lock_guard l(mu_);
      --open_;
    }
    cv_.notify_all();
  }
  // Waits until no call is open; false when ctx ends first.
  bool WaitIdle(const Context& ctx) {
    Registration wake = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_ == 0 || ctx.Done(); });
    return open_ == 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t open_ = 0;
};

namespace {

// Counts a call for as long as the framework keeps its interceptor, which
// it destroys with the call.
class callCounter final : public grpc::experimental::Interceptor {
 public:
  explicit callCounter(std::shared_ptr<openCalls> calls) : calls_(std::move(calls)) {
    calls_->Begin();
  }
  ~callCounter() override { calls_->End(); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  std::shared_ptr<openCalls> calls_;
};

class callCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit callCounterFactory(std::shared_ptr<openCalls> calls) : calls_(std::move(calls)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo*) override {
    return new callCounter(calls_);
  }

 private:
  std::shared_ptr<openCalls> calls_;
};

}  // namespace

// The server of connections whose callers may not drive the daemon: it
// answers every call of every method PERMISSION_DENIED, from one task that
// takes its events. (The framework's callback API would take fewer lines, but
// keeps a pool of threads for it that wake some twenty times a second.)
class refusals {
 public:
  static Result<std::shared_ptr<refusals>> Start() {
    auto r = std::make_shared<refusals>();
    grpc::ServerBuilder builder;
    builder.RegisterAsyncGenericService(&r->service_);
    r->cq_ = builder.AddCompletionQueue();
    r->server_ = builder.BuildAndStart();
    if (!r->server_) return Errorf("the framework could not start a server");
    RETURN_IF_ERROR(StartTask(Background(), [r](const Context&) { r->serve(); }));
    r->serving_ = true;
    return r;
  }
  ~refusals() {
    if (server_) Stop();
  }

  grpc::Server* server() const { return server_.get(); }

  // Ends every call and connection at once, and waits for the task.
  void Stop() {
    if (std::exchange(stopped_, true)) return;
    server_->Shutdown(std::chrono::system_clock::now());
    if (serving_) {
      (void)done_.Receive(Background());
      return;
    }
    // Nothing was ever asked of the queue, but it must still be emptied.
    cq_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
    }
  }

 private:
  struct call {
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream{&ctx};
    bool answered = false;
  };

  void await() {
    auto* c = new call;
    service_.RequestCall(&c->ctx, &c->stream, cq_.get(), cq_.get(), c);
  }
  // One call is awaited at a time. Each call's tag is the call itself: once
  // when it arrives, once when it has been answered.
  void serve() {
    await();
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
      auto* c = static_cast<call*>(tag);
      if (!c->answered && !ok) {
        // The stopping server gave the awaited call back unfilled, and no
        // other will be asked for: the queue may close, once emptied.
        cq_->Shutdown();
      }
      if (c->answered || !ok) {
        delete c;
        continue;
      }
      await();
      c->answered = true;
      c->stream.Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, RpcServer::kNotTheUser), c);
    }
    done_.TrySend(true);
  }

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::unique_ptr<grpc::Server> server_;
  bool serving_ = false;
  bool stopped_ = false;
  Channel<bool> done_{1};
};

RpcServer::~RpcServer() = default;

void RpcServer::registerServices(grpc::ServerBuilder& builder) {
  auto [rpc_ctx, cancel] = WithCancel(Background());
  cancel_ctx_func_ = cancel;
  rpc_server_ = std::make_unique<FileTransferServer>(rpc_ctx, k_);
  file_util_server_ = std::make_unique<FileUtilServer>(k_, pc_.hash_parallel_count);
  vexo_util_server_ = std::make_unique<VexoUtilServer>(k_, pc_);
  transfer::NewServer(builder);
  // No registered server option installs interceptors while the server is
  // built (error reporting registers its own only when switched on later).
  calls_ = std::make_shared<openCalls>();
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
  counters.push_back(std::make_unique<callCounterFactory>(calls_));
  builder.experimental().SetInterceptorCreators(std::move(counters));
  builder.RegisterService(rpc_server_.get());
  builder.RegisterService(file_util_server_.get());
  builder.RegisterService(vexo_util_server_.get());
}

Error RpcServer::startServers() {
  grpc::ServerBuilder builder;
  registerServices(builder);
  grpc_server_ = builder.BuildAndStart();
  if (!grpc_server_) return Errorf("the framework could not start a server");
  ASSIGN_OR_RETURN(refusals_, refusals::Start());
  return {};
}

void RpcServer::route(int fd) {
  auto owner = owners_->Of(fd);
  if (!owner.ok()) {
    // The client may connect again and be looked up then, where a refusal
    // would stay with its connection.
    log::WithError(owner.error())
        .Warning("could not look up the caller of a connection; closing it");
    close(fd);
    return;
  }
  if (owner->has_value() && MayCall(**owner)) {
    grpc::AddInsecureChannelFromFd(grpc_server_.get(), fd);
    return;
  }
  if (owner->has_value()) {
    log::WithField("UID", **owner).Warning("refusing the calls of another user's connection");
  } else {
    log::Warning("refusing the calls of a connection whose user is unknown");
  }
  grpc::AddInsecureChannelFromFd(refusals_->server(), fd);
}

Error RpcServer::Run(const Context&, const std::string& port) {
  log::WithField("Port", port).Info("starting RPC server");
  const std::string address = "127.0.0.1:" + port;
  auto listener = LocalListener::Listen(port);
  if (!listener.ok()) {
    log::WithError(listener.error())
        .WithField("Address", address)
        .Error("could not start listening");
    return listener.error();
  }
  listener_ = std::move(*listener);
  owners_ = std::make_unique<PeerOwners>();
  Error start_err = startServers();
  // Connections reach the servers only from here on.
  if (!start_err) start_err = listener_->Start([this](int fd) { route(fd); });
  if (start_err) {
    log::WithError(start_err).WithField("Address", address).Error("could not start RPC server");
    return start_err;
  }
  // The synchronous server serves on the framework's own threads; this task
  // stands for the serving loop. The framework reports no serving failure
  // after a successful start, so the start-up window can only end well.
  grpc::Server* server = grpc_server_.get();
  serving_done_ = std::make_shared<Channel<bool>>(1);
  Error serve_err = StartTask(Background(), [server, done = serving_done_](const Context&) {
    server->Wait();
    done->TrySend(true);
  });
  if (serve_err) {
    log::WithError(serve_err).WithField("Address", address).Error("could not start RPC server");
    return serve_err;
  }
  log::WithField("Address", address)
      .WithField("WaitTime", std::chrono::duration_cast<std::chrono::milliseconds>(kStartServerBuffer))
      .Debug("waiting buffer time to allow the server to start");
  std::this_thread::sleep_for(kStartServerBuffer);
  log::WithField("Address", address).Info("RPC server successfully started");
  return {};
}

// The framework's graceful stop waits, after the last call, for every
// connection to close, and a client may keep one open without a call for as
// long as it likes (a synchronous C++ client notices the server's goodbye
// only when it next polls, seconds later). Once the stop has begun no call
// can start, so when none is open the connections left are idle: they are
// closed at once. One that opened just before the stop began is closed on a
// later round.
bool RpcServer::awaitStop(Channel<bool>& begun, Channel<bool>& done, const Context& grace) {
  if (!begun.Receive(grace).ok()) return false;
  for (;;) {
    if (!calls_->WaitIdle(grace)) return false;
    grpc_server_cancel_all_calls(grpc_server_->c_server());
    auto [round, cancel] = WithTimeout(grace, kIdleCloseRetry);
    const bool stopped = done.Receive(round).ok();
    cancel();
    if (stopped) return true;
    if (grace.Done()) return false;
  }
}

void RpcServer::Stop(const Context&) {
  log::Info("request received to stop RPC server");
  if (cancel_ctx_func_) cancel_ctx_func_();
  if (!grpc_server_) return;
  grpc::Server* server = grpc_server_.get();
  LocalListener* listener = listener_.get();
  auto begun = std::make_shared<Channel<bool>>(1);
  auto done = std::make_shared<Channel<bool>>(1);
  auto stop = [server, refused = refusals_, listener, begun, done] {
    std::this_thread::sleep_for(kStopSettle);
    // No connection may reach a server that has begun to stop.
    listener->Stop();
    // Refused connections have no call worth waiting for.
    refused->Stop();
    log::Debug("attempting to stop RPC server gracefully");
    begun->TrySend(true);
    // The deadline makes the framework cancel calls still running then.
    server->Shutdown(std::chrono::system_clock::now() + kGracefulStopLimit);
    done->TrySend(true);
  };
  // Without a task of its own the stop runs here; its deadline still bounds it.
  if (StartTask(Background(), [stop](const Context&) { stop(); })) stop();
  auto [grace, cancel] = WithTimeout(Background(), kGracefulStopLimit);
  bool stopped = awaitStop(*begun, *done, grace);
  cancel();
  if (!stopped) {
    log::Warning("could not stop RPC server gracefully; aborting open connections");
    (void)done->Receive(Background());
  }
  // The serving task leaves Wait once the server has stopped; the server
  // object must outlive it.
  (void)serving_done_->Receive(Background());
  log::Debug("RPC server stopped");
}

}  // namespace vexo::daemon
