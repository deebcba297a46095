// A test kernel for the engine's scheduling services: the real scheduler,
// server list, progress service, queues, worker limiter and transfer manager,
// with a fake worker that plays each run out as the real one would, minus the
// network.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually.h"
#include "kernel/kernel.h"
#include "scheduler/pulse.h"
#include "transfer/connection_manager.h"
#include "transfer/constants.h"
#include "transfer/queue.h"
#include "transfer/resource_limiter.h"
#include "transfer/sub_pub.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_worker.h"

namespace vexo::transfer::testing {

using namespace std::chrono_literals;

using vexo::Eventually;

// How a fake run ends for an item that is neither paused nor cancelled when
// the run begins.
struct Plan {
  enum Outcome { kComplete, kError };
  Outcome outcome = kComplete;
  // Chunks of a run, 2 ms each; the state is looked at before every chunk.
  int chunks = 3;
  // The first this many runs keep going until the item leaves Processing
  // (paused or cancelled), like a long file.
  int holdRuns = 0;
  // Give the slot back before the end, as an upload does before the
  // server's post-upload answer.
  bool releaseEarly = false;
};

// Plays runs out as the transfer worker does: a paused item is held 50 ms
// and put back in its queue, a cancelled one only "tells its server" and is
// closed, any other goes Processing and moves chunks until its plan or a
// pause or cancel ends it.
class FakeWorker final : public TransferWorkeri {
 public:
  struct Start {
    Uuid id;
    TransferDirection direction;
    TransferState state;  // when the run began
  };

  Error Run(const Context&, kernel::Kernel* k) override {
    std::lock_guard l(mu_);
    k_ = k->weak_from_this();
    state_ = kernel::State::kRunning;
    return {};
  }
  kernel::State State() const override { return state_.load(); }
  void Stop(const Context&) override { state_ = kernel::State::kStopped; }
  void CloseConnections(const Context&) override {}

  void SetPlan(const Uuid& id, Plan p) {
    std::lock_guard l(mu_);
    plans_[id] = p;
  }

  void RunTransfer(const Context& ctx, std::shared_ptr<TransferItem> item,
                   WorkerSlot slot) override {
    if (!item) return;
    EXPECT_TRUE(slot.Held()) << "a run started without a slot";
    std::shared_ptr<kernel::Kernel> k;
    Plan plan;
    int run = 0;
    {
      std::lock_guard l(mu_);
      k = k_.lock();
      plan = plans_[item->ID()];
      run = runs_[item->ID()]++;
      starts_.push_back({item->ID(), item->Direction(), item->State()});
      contexts_.insert_or_assign(item->ID(), ctx);
      maxActive_ = std::max(maxActive_, ++active_);
    }
    switch (item->State()) {
      case TransferState::Paused:
        std::this_thread::sleep_for(pauseDelay);
        requeue(ctx, k.get(), item);
        break;
      case TransferState::Cancelled:
        item->Close(k.get());
        break;
      default:
        process(ctx, k.get(), item, plan, run < plan.holdRuns, slot);
    }
    std::lock_guard l(mu_);
    --active_;
  }

  std::vector<Start> Starts() const {
    std::lock_guard l(mu_);
    return starts_;
  }
  // Items that went Processing in some run.
  bool Processed(const Uuid& id) const {
    std::lock_guard l(mu_);
    return std::find(processed_.begin(), processed_.end(), id) != processed_.end();
  }
  // The context of the item's latest run.
  Context RunContext(const Uuid& id) const {
    std::lock_guard l(mu_);
    auto it = contexts_.find(id);
    return it == contexts_.end() ? Context() : it->second;
  }
  int MaxActive() const {
    std::lock_guard l(mu_);
    return maxActive_;
  }
  int Active() const {
    std::lock_guard l(mu_);
    return active_;
  }

 private:
  void process(const Context& ctx, kernel::Kernel* k, const std::shared_ptr<TransferItem>& item,
               const Plan& plan, bool hold, WorkerSlot& slot) {
    item->SetState(TransferState::Processing);
    {
      std::lock_guard l(mu_);
      processed_.push_back(item->ID());
    }
    for (int i = 0; hold || i < plan.chunks; ++i) {
      if (item->State() != TransferState::Processing) break;
      std::this_thread::sleep_for(2ms);
    }
    switch (item->State()) {
      case TransferState::Paused:
        requeue(ctx, k, item);
        return;
      case TransferState::Cancelled:
        item->Close(k);
        return;
      default:
        break;
    }
    if (plan.outcome == Plan::kError) {
      // A failing run closes its file before it marks the item, so the item
      // stays registered.
      item->Close(k);
      item->SetState(TransferState::Errored);
      return;
    }
    if (plan.releaseEarly) slot.Release(ctx);
    item->SetState(TransferState::Complete);
    item->Close(k);
  }

  static void requeue(const Context& ctx, kernel::Kernel* k,
                      const std::shared_ptr<TransferItem>& item) {
    if (auto q = queueFromDirection(item->Direction(), k)) q->Add(ctx, item);
  }

  mutable std::mutex mu_;
  std::weak_ptr<kernel::Kernel> k_;
  std::atomic<kernel::State> state_{kernel::State::kInitialised};
  std::map<Uuid, Plan> plans_;
  std::map<Uuid, int> runs_;
  std::vector<Start> starts_;
  std::map<Uuid, Context> contexts_;
  std::vector<Uuid> processed_;
  int active_ = 0;
  int maxActive_ = 0;
};

inline ServerConnectionDetail Server(int n) {
  ServerConnectionDetail d;
  d.ip = "127.0.0.1";
  d.port = std::to_string(40000 + n);
  d.id = Uuid::NewRandom();
  return d;
}

// The scheduling services in a kernel of their own, started.
struct Engine {
  struct Options {
    int servers = 1;
    int32_t workersPerServer = 0;
    int32_t cores = 8;
    std::chrono::milliseconds limiterPeriod{20};
    // Without it the manager is left out of the kernel; a test then drives
    // one by hand.
    bool withManager = true;
  };

  explicit Engine(Options o) {
    k = kernel::Kernel::New(Background());
    limiter = resourceLimiter::New({.cores = o.cores, .period = o.limiterPeriod});
    if (o.workersPerServer != 0) limiter->SetWorkersPerServer(o.workersPerServer);
    EXPECT_FALSE(kernel::AddService(k.get(), scheduler::ServiceKeyPulse, pulse));
    EXPECT_FALSE(
        kernel::AddService<ConnectionManageri>(k.get(), ServiceKeyConnectionManager, servers));
    EXPECT_FALSE(kernel::AddService<SubPubi>(k.get(), ServiceKeySubPub, subs));
    EXPECT_FALSE(kernel::AddService<Queuei>(k.get(), ServiceKeyUploadQueue, up));
    EXPECT_FALSE(kernel::AddService<Queuei>(k.get(), ServiceKeyDownloadQueue, down));
    EXPECT_FALSE(kernel::AddService<ResourceLimiteri>(k.get(), ServiceKeyResourceLimiter, limiter));
    EXPECT_FALSE(kernel::AddService<TransferWorkeri>(k.get(), ServiceKeyTransferWorker, worker));
    if (o.withManager) {
      EXPECT_FALSE(
          kernel::AddService<TransferManageri>(k.get(), ServiceKeyTransferManager, manager));
    }
    EXPECT_FALSE(k->StartAll(Background()));
    if (o.servers > 0) {
      std::vector<ServerConnectionDetail> list;
      for (int i = 0; i < o.servers; ++i) list.push_back(Server(i));
      servers->SetURLs(Background(), list);
    }
  }

  ~Engine() {
    // Runs still going would outlive the test.
    manager->CancelAll(Background());
    EXPECT_TRUE(Eventually([&] { return manager->Running() == 0 && worker->Active() == 0; }));
    k->StopAll(Background());
  }

  // What the transfer factory does: register, then queue.
  std::shared_ptr<TransferItem> Submit(TransferDirection d, Plan plan = {}) {
    auto item = TransferItem::New(Uuid::NewRandom(), d, "/data/file.bin", "resp", {});
    worker->SetPlan(item->ID(), plan);
    manager->addTransfer(item);
    QueueFor(d)->Add(Background(), item);
    return item;
  }
  std::shared_ptr<queue> QueueFor(TransferDirection d) {
    return d == TransferDirection::Upload ? up : down;
  }
  bool WaitForMaximum(int32_t n) {
    return Eventually([&] { return limiter->MaxWorkers() == n; });
  }

  std::shared_ptr<kernel::Kernel> k;
  std::shared_ptr<scheduler::Pulse> pulse = scheduler::Pulse::New();
  std::shared_ptr<connectionManager> servers = std::make_shared<connectionManager>();
  std::shared_ptr<subPub> subs = subPub::New();
  std::shared_ptr<QueueSignal> queued = QueueSignal::New();
  std::shared_ptr<queue> up = queue::New(queued);
  std::shared_ptr<queue> down = queue::New(queued);
  std::shared_ptr<resourceLimiter> limiter;
  std::shared_ptr<transferManager> manager = transferManager::New(queued);
  std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>();
};

}  // namespace vexo::transfer::testing
