// What the end-to-end tests of real transfers share: a subscription that
// keeps every progress event, and a fixture that starts the test transfer
// server and the daemon trusting it, and drives the daemon's transfer calls.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "daemon_process.h"
#include "transfer_server/server_process.h"

namespace vexo::testing {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;
using State = pb::TransferItemProgress::TransferState;

inline constexpr char kAccessID[] = "access-e2e";
inline constexpr char kSecret[] = "Zq8-very-secret-9Lx";
inline constexpr char kServerID[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

inline std::string Numbered(const char* stem, size_t i) {
  std::string s = stem;
  s += std::to_string(i);
  return s;
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The value of "name=value" in a journal line, or "".
inline std::string FieldOf(const std::string& line, const std::string& name) {
  const std::string key = " " + name + "=";
  auto at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return line.substr(at, line.find(' ', at) - at);
}

// The close statuses the server received for the transfer, in order.
inline std::vector<std::string> Closes(const TransferServerProcess& server, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& line : LinesWith(server.Journal(), {"close stream=", "uuid=" + id + " "})) {
    out.push_back(FieldOf(line, "status"));
  }
  return out;
}

// Waits until the server has journalled at least n close messages of the
// transfer (the final event may come before the last of them) and returns
// their statuses.
inline std::vector<std::string> WaitCloses(const TransferServerProcess& server,
                                           const std::string& id, size_t n) {
  (void)Eventually([&] { return Closes(server, id).size() >= n; });
  return Closes(server, id);
}

// Every progress event of one subscription, kept as it arrives.
class Progress {
 public:
  explicit Progress(const DaemonProcess& d) : stub_(d.FileTransfer()) {
    stream_ = stub_->Subscribe(&ctx_, google::protobuf::Empty());
    reader_ = std::thread([this] {
      for (pb::TransferItemProgress ev; stream_->Read(&ev);) {
        std::lock_guard l(mu_);
        events_.push_back(ev);
        arrivals_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
      }
      std::lock_guard l(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Progress() {
    ctx_.TryCancel();
    reader_.join();
  }

  // Waits until the transfer's latest event has state s.
  bool WaitState(const std::string& id, State s, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return lastLocked(id) == s; });
  }
  // Waits until some event of the transfer has state s.
  bool WaitSeen(const std::string& id, State s, std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const auto& ev : events_) {
        if (ev.uuid() == id && ev.state() == s) return true;
      }
      return false;
    });
  }
  // Waits until the transfer's latest event is a final one (Errored,
  // Complete or Cancelled) and returns it.
  std::optional<pb::TransferItemProgress> WaitFinal(const std::string& id,
                                                    std::chrono::milliseconds limit = 30s) {
    std::unique_lock l(mu_);
    std::optional<pb::TransferItemProgress> last;
    auto final = [&] {
      last.reset();
      for (auto it = events_.rbegin(); it != events_.rend() && !last; ++it) {
        if (it->uuid() == id) last = *it;
      }
      return last && (last->state() == pb::TransferItemProgress::ERRORED ||
                      last->state() == pb::TransferItemProgress::COMPLETE ||
                      last->state() == pb::TransferItemProgress::CANCELLED);
    };
    if (!cv_.wait_for(l, limit, final)) return std::nullopt;
    return last;
  }
  // Waits until the daemon has ended the subscription.
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return ended_; });
  }
  std::vector<pb::TransferItemProgress> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // The events of one transfer, in order.
  std::vector<pb::TransferItemProgress> Events(const std::string& id) const {
    std::lock_guard l(mu_);
    std::vector<pb::TransferItemProgress> out;
    for (const auto& ev : events_) {
      if (ev.uuid() == id) out.push_back(ev);
    }
    return out;
  }
  // When each event of the transfer arrived.
  std::vector<std::chrono::steady_clock::time_point> Arrivals(const std::string& id) const {
    std::lock_guard l(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].uuid() == id) out.push_back(arrivals_[i]);
    }
    return out;
  }
  std::optional<State> Last(const std::string& id) const {
    std::lock_guard l(mu_);
    return lastLocked(id);
  }

 private:
  std::optional<State> lastLocked(const std::string& id) const {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->uuid() == id) return it->state();
    }
    return std::nullopt;
  }

  std::unique_ptr<pb::FileTransfer::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pb::TransferItemProgress>> stream_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pb::TransferItemProgress> events_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool ended_ = false;
  std::thread reader_;
};

// A test server that takes the fixture's credentials and no unsigned call:
// every transfer that succeeds was signed with them.
inline std::unique_ptr<TransferServerProcess> StartServer(std::vector<std::string> flags = {}) {
  std::string access = kAccessID;
  access.append(":").append(kSecret);
  flags.insert(flags.end(), {"-access", access});
  return std::make_unique<TransferServerProcess>(flags);
}

class TransferE2E : public ::testing::Test {
 protected:
  // Starts the server with `flags` and the daemon (with `daemonFlags`)
  // trusting its CA, and gives the daemon the server, one worker per server.
  void Start(std::vector<std::string> flags = {}, std::vector<std::string> daemonFlags = {}) {
    server_ = StartServer(std::move(flags));
    ASSERT_NE(server_->port(), 0) << server_->Journal();
    StartDaemon({server_->CaFile()}, std::move(daemonFlags));
    SetWorkers(1);
    SetServers({server_.get()});
  }
  // The daemon (with `flags`) trusting every CA in `cas` (joined into one
  // bundle), with a subscription open.
  void StartDaemon(const std::vector<std::string>& cas, std::vector<std::string> flags = {}) {
    std::string bundle;
    for (const auto& ca : cas) bundle += ReadFile(ca);
    WriteFile(dir_.File("trusted.pem"), bundle);
    flags.insert(flags.end(), {"-trusted-certs", dir_.File("trusted.pem")});
    d_ = std::make_unique<DaemonProcess>(DaemonProcess::ExtraFlags{std::move(flags)});
    ASSERT_TRUE(d_->WaitServing()) << d_->Stderr();
    progress_ = std::make_unique<Progress>(*d_);
  }
  // A server of its own with `flags`, trusted by the daemon started next.
  TransferServerProcess& AddServer(std::vector<std::string> flags = {}) {
    extra_.push_back(StartServer(std::move(flags)));
    EXPECT_NE(extra_.back()->port(), 0) << extra_.back()->Journal();
    return *extra_.back();
  }
  // The daemon (with `flags`) trusting every server added so far, one
  // worker per server.
  void StartDaemonForAll(std::vector<std::string> flags = {}) {
    std::vector<std::string> cas;
    for (const auto& s : extra_) cas.push_back(s->CaFile());
    StartDaemon(cas, std::move(flags));
    SetWorkers(1);
  }
  std::optional<pb::TransferItemProgress> Final(const std::string& id,
                                                std::chrono::milliseconds limit = 30s) {
    return progress_->WaitFinal(id, limit);
  }
  std::string WriteRandom(const std::string& name, size_t n, unsigned seed) {
    WriteFile(dir_.File(name), RandomBytes(n, seed));
    return dir_.File(name);
  }
  void TearDown() override {
    progress_.reset();
    if (d_) {
      d_->Signal(SIGTERM);
      EXPECT_EQ(d_->WaitExit(), 0);
    }
  }

  void SetServers(const std::vector<const TransferServerProcess*>& servers) {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    auto w = d_->FileTransfer()->SetURLs(&ctx, &resp);
    for (const auto* server : servers) {
      pb::VexoServer s;
      s.set_ip("127.0.0.1");
      s.set_transferport(std::to_string(server->port()));
      s.set_uuid(kServerID);
      s.set_isssl(false);
      ASSERT_TRUE(w->Write(s));
    }
    w->WritesDone();
    ASSERT_TRUE(w->Finish().ok());
  }
  void SetWorkers(int64_t n) {
    grpc::ClientContext ctx;
    pb::VexoTUConfig req;
    req.set_workersperserver(n);
    google::protobuf::Empty resp;
    ASSERT_TRUE(d_->FileTransfer()->SetConfig(&ctx, req, &resp).ok());
  }

  pb::VexoFileData Request(const std::string& path, int64_t asset = 0) {
    pb::VexoFileData r;
    r.set_filepath(path);
    r.set_assetid(asset);
    r.set_responseid(std::filesystem::path(path).filename().string());
    r.set_apiaccessid(kAccessID);
    r.set_apisecretstring(kSecret);
    return r;
  }

  std::vector<std::string> Create(bool upload, const std::vector<pb::VexoFileData>& reqs) {
    auto stub = d_->FileTransfer();
    const auto r = RunStream(
        *stub, upload ? &pb::FileTransfer::Stub::UploadFile : &pb::FileTransfer::Stub::DownloadFile,
        reqs);
    EXPECT_EQ(r.written, reqs.size());
    std::vector<std::string> ids;
    for (const auto& item : r.replies) ids.push_back(item.uuid());
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(ids.size(), reqs.size());
    return ids;
  }
  std::string Upload(const std::string& path) { return Create(true, {Request(path)})[0]; }
  std::string Download(const std::string& path, int64_t asset) {
    return Create(false, {Request(path, asset)})[0];
  }

  void SendUUIDs(const std::string& method, const std::vector<std::string>& ids) {
    const Sent sent = vexo::testing::SendUUIDs(*d_->FileTransfer(), method, ids);
    EXPECT_EQ(sent.written, ids.size());
    EXPECT_TRUE(sent.status.ok()) << sent.status.error_message();
  }

  std::string Uploaded(const std::string& id) const { return Uploaded(*server_, id); }
  static std::string Uploaded(const TransferServerProcess& server, const std::string& id) {
    return ReadFile(server.Uploads() + "/" + id + "/data");
  }
  bool UploadComplete(const std::string& id) const { return UploadComplete(*server_, id); }
  static bool UploadComplete(const TransferServerProcess& server, const std::string& id) {
    return std::filesystem::exists(server.Uploads() + "/" + id + "/complete");
  }

  TempDir dir_;
  std::unique_ptr<TransferServerProcess> server_;
  // Servers of their own, from AddServer.
  std::vector<std::unique_ptr<TransferServerProcess>> extra_;
  std::unique_ptr<DaemonProcess> d_;
  std::unique_ptr<Progress> progress_;
};

}  // namespace vexo::testing
