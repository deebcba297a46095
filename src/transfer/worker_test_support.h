// A small transfer engine around the real worker for tests: a kernel with the
// file store, progress service, server list, queues and manager, a counting
// worker limiter, and the test transfer server over TLS on loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "kernel/kernel.h"
#include "scheduler/pulse.h"
#include "transfer/connection_manager.h"
#include "transfer/filesystem_manager.h"
#include "transfer/queue.h"
#include "transfer/resource_limiter.h"
#include "transfer/sub_pub.h"
#include "transfer/test_support.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_speed.h"
#include "transfer/worker.h"
#include "transfer_server/server_process.h"

namespace vexo::transfer::testing {

inline constexpr char kServerID[] = "0f5e8c1a-7d2b-4c3e-9a61-2b8f4d7e6c10";
inline constexpr char kAccessID[] = "AK1";
inline constexpr char kSecret[] = "s3cr3t-never-logged";

// The server flags every test starts from.
inline std::vector<std::string> ServerFlags(std::vector<std::string> extra = {}) {
  std::vector<std::string> f = {"-server-id", kServerID, "-access",
                                std::string(kAccessID) + ":" + kSecret};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// Metadata given as JSON text.
struct jsonMeta {
  std::string json;
  std::string MarshalJSON() const { return json; }
};

// Counts slots like the real limiter, grants every one, and notes the state
// of the item being run whenever a slot comes back.
class countingLimiter final : public FakeService<ResourceLimiteri> {
 public:
  bool AvailableWorker(const Context&) override { return true; }
  void SetWorkersPerServer(int32_t) override {}
  void StartWorker(const Context&) override { ++current; }
  void StopWorker(const Context&) override {
    --current;
    std::lock_guard l(mu);
    if (watched) releasedAt.push_back(watched->State());
  }
  bool TryStartWorker(const Context& ctx) override {
    StartWorker(ctx);
    return true;
  }

  std::atomic<int> current{0};
  std::mutex mu;
  std::shared_ptr<TransferItem> watched;  // guarded by mu
  std::vector<TransferState> releasedAt;  // guarded by mu
};

class Engine {
 public:
  // Services started, the server list holding `server` and the worker
  // trusting `trustedCerts` for servers without IsSSL.
  // With `scheduled`, the real scheduler and worker limiter (one worker
  // per server) run the queues as the daemon does; otherwise tests start
  // runs themselves and the counting limiter hands out their slots.
  Engine(ServerConnectionDetail server, std::string trustedCerts, bool scheduled = false) {
    k = kernel::Kernel::New(Background());
    worker = transferWorker::New(DialerConfig{std::move(trustedCerts)});
    EXPECT_FALSE(kernel::AddService(
        k.get(), ServiceKeyFilesystemManager,
        std::shared_ptr<FilesystemManageri>(std::make_shared<fileSystemManager>())));
    EXPECT_FALSE(kernel::AddService(k.get(), ServiceKeySubPub, std::shared_ptr<SubPubi>(subs)));
    EXPECT_FALSE(kernel::AddService(k.get(), ServiceKeyConnectionManager,
                                    std::shared_ptr<ConnectionManageri>(servers)));
    EXPECT_FALSE(
        kernel::AddService(k.get(), ServiceKeyUploadQueue, std::shared_ptr<Queuei>(uploads)));
    EXPECT_FALSE(
        kernel::AddService(k.get(), ServiceKeyDownloadQueue, std::shared_ptr<Queuei>(downloads)));
    EXPECT_FALSE(kernel::AddService(k.get(), ServiceKeyTransferManager,
                                    std::shared_ptr<TransferManageri>(manager)));
    if (scheduled) {
      EXPECT_FALSE(
          kernel::AddService(k.get(), scheduler::ServiceKeyPulse, scheduler::Pulse::New()));
      EXPECT_FALSE(kernel::AddService(k.get(), ServiceKeyResourceLimiter,
                                      std::shared_ptr<ResourceLimiteri>(realLimiter)));
    } else {
      EXPECT_FALSE(kernel::AddService(k.get(), ServiceKeyResourceLimiter,
                                      std::shared_ptr<ResourceLimiteri>(limiter)));
    }
    EXPECT_FALSE(kernel::AddService(k.get(), ServiceKeyTransferWorker,
                                    std::shared_ptr<TransferWorkeri>(worker)));
    EXPECT_FALSE(k->StartAll(Background()));
    servers->SetURLs(Background(), {server});
    sub = subs->Subscribe(Background());
  }
  ~Engine() {
    sub.reset();
    k->StopAll(Background());
  }

  // An item registered with the manager, as the factory makes them.
  std::shared_ptr<TransferItem> Item(TransferDirection dir, const std::string& path,
                                     std::string metadata = "{}", bool credentials = true,
                                     uint64_t completed = 0) {
    auto item = TransferItem::New(Uuid::NewRandom(), dir, path, "resp-1",
                                  jsonMeta{std::move(metadata)}, completed);
    if (credentials) WithSecret(kAccessID, kSecret)(*item);
    if (dir == TransferDirection::Upload) item->SetSpeedLogger(newTransferSpeed(0));
    manager->addTransfer(item);
    return item;
  }

  // One run, as the manager starts it: a context of its own, ended when the
  // run returns, and a slot from the limiter.
  void Run(const std::shared_ptr<TransferItem>& item) {
    auto [ctx, cancel] = WithCancel(Background());
    worker->RunTransfer(ctx, item, WorkerSlot::TryTake(ctx, limiter));
    cancel();
  }

  // The item's final event, waiting a little for the fan-out.
  std::optional<TransferItemProgress> Final(const std::shared_ptr<TransferItem>& item) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
    std::optional<TransferItemProgress> out;
    while (!out) {
      auto ev = sub->Receive(ctx);
      if (!ev.ok()) break;
      if (ev->ID() == item->ID().String() && IsFinished(static_cast<TransferState>(ev->State())))
        out = *ev;
    }
    cancel();
    return out;
  }

  std::shared_ptr<kernel::Kernel> k;
  std::shared_ptr<transferWorker> worker;
  std::shared_ptr<subPub> subs = subPub::New();
  std::shared_ptr<connectionManager> servers = std::make_shared<connectionManager>();
  std::shared_ptr<QueueSignal> queued = QueueSignal::New();
  std::shared_ptr<queue> uploads = queue::New(queued);
  std::shared_ptr<queue> downloads = queue::New(queued);
  std::shared_ptr<transferManager> manager = transferManager::New(queued);
  std::shared_ptr<countingLimiter> limiter = std::make_shared<countingLimiter>();
  std::shared_ptr<resourceLimiter> realLimiter =
      resourceLimiter::New({.cores = 4, .period = std::chrono::milliseconds(20)});
  std::unique_ptr<Subscription> sub;
};

// The server detail of a test server on loopback.
inline ServerConnectionDetail Loopback(const vexo::testing::TransferServerProcess& srv,
                                       bool isSSL = false) {
  ServerConnectionDetail d;
  d.ip = "127.0.0.1";
  d.port = std::to_string(srv.port());
  d.id = *Uuid::Parse(kServerID);
  d.isSSL = isSSL;
  return d;
}

// A test transfer server with `flags`, an engine trusting it, and a folder
// for local files.
struct Fixture {
  explicit Fixture(std::vector<std::string> flags = {})
      : srv(ServerFlags(std::move(flags))), engine(Loopback(srv), srv.CaPem()) {}

  std::string UploadedData(const std::shared_ptr<TransferItem>& item) const {
    return vexo::testing::ReadFile(srv.Uploads() + "/" + item->ID().String() + "/data");
  }
  // Puts `content` on the server for download under `name`; the metadata
  // that asks for it.
  std::string Offer(const std::string& name, const std::string& content) const {
    vexo::testing::WriteFile(srv.Downloads() + "/" + name, content);
    return R"({"Filepath":")" + name + R"("})";
  }

  vexo::testing::TransferServerProcess srv;
  Engine engine;
  vexo::testing::TempDir dir;
};

// Runs `item` on another task and calls `act` once `when` holds.
template <typename When, typename Act>
inline void RunAndAct(Engine& e, const std::shared_ptr<TransferItem>& item, When when, Act act) {
  std::thread t([&] { e.Run(item); });
  for (int i = 0; i < 2000 && !when(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  act();
  t.join();
}

// Deterministic bytes that differ from chunk to chunk.
inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Lines of the server's journal that hold every one of the parts.
inline int JournalCount(const vexo::testing::TransferServerProcess& srv,
                        std::initializer_list<std::string_view> parts) {
  int n = 0;
  std::string j = srv.Journal();
  size_t at = 0;
  while (at < j.size()) {
    size_t end = j.find('\n', at);
    if (end == std::string::npos) end = j.size();
    std::string_view line(j.data() + at, end - at);
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string_view::npos;
    n += all ? 1 : 0;
    at = end + 1;
  }
  return n;
}

}  // namespace vexo::transfer::testing
