// The transfer engine through the built daemon: a large upload and download
// next to a plain TLS stream of the same bytes, the daemon's memory while
// they run, many small queued uploads next to one file of the same bytes,
// and what the daemon costs while idle.
//
//   transfer_bench [--only throughput|small|idle] [--mib N] [--reps N] [--files N]
//
// throughput: wall time of an upload and a download of one file of --mib MiB
//   (1024) through the daemon (local gRPC to it, TLS to the test transfer
//   server on 127.0.0.1), from the request to the final progress event, each
//   against the same file streamed over the same TLS by a baseline client
//   (this process) to a baseline server (transfer_baseline_server) in
//   messages as large as the transfer server accepts; interleaved, medians
//   of --reps (5: single rounds of either side now and then run at a
//   fraction of their speed on this kind of machine). The daemon's resident
//   memory is sampled during its transfers and held against its idle figure
//   before the first of them.
// small:  --files (200) queued uploads of 32 KiB with two Subscribe streams
//   open, every one of which must complete and reach both streams, timed
//   next to one upload of the same bytes as one file
// idle:   CPU share of one core the daemon takes over 30 s with no call
//   open and nothing queued, after whatever ran before, next to a bare
//   thread waking every 10 ms (what the scheduler tick would cost if it
//   kept running with nothing queued); then, shown beside it, over 10 s
//   with a Subscribe call open, as the application keeps one
//
// Files live in a RAM folder (/dev/shm) when there is one with room, so that
// neither figure waits on the disk, nor on the servers' flush of an upload.
#include <fcntl.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/allocator.h"
#include "bench_util.h"
#include "daemon_process.h"
#include "process_stats.h"
#include "transfer.grpc.pb.h"
#include "transfer_server/options.h"
#include "transfer_server/server_process.h"

extern char** environ;

namespace vexo::bench {
namespace {

namespace pb = vexo::transfer_util::src;
namespace pkg = vexo::transfer_util::pkg;
namespace fs = std::filesystem;
using testing::DaemonProcess;
using testing::TransferServerProcess;
using transfer_server::kMaxChunkSize;
using transfer_server::kMessageLimit;
using State = pb::TransferItemProgress::TransferState;
using namespace std::chrono_literals;

constexpr char kAccessID[] = "bench-access";
constexpr char kSecret[] = "bench-secret-5Qv";
constexpr char kServerID[] = "6d1f0b7e-2a4c-4e8b-9c3d-5f7a1b2c3d4e";
constexpr int64_t kAssetID = 4242;
constexpr double kMiB = 1 << 20;
// The longest any one transfer may take before the run counts as broken.
constexpr auto kTransferLimit = 300s;

// --- files -----------------------------------------------------------------

// Fills a file with `size` pseudo-random bytes (gRPC compresses nothing, but
// nothing downstream gets to guess the content either).
void WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  std::vector<uint64_t> block(1 << 17);
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (uint64_t left = size; left > 0;) {
    for (auto& w : block) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      w = s;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * 8));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      throw std::runtime_error("cannot write " + path);
    }
    left -= n;
  }
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

bool SameContent(const std::string& a, const std::string& b) {
  FILE* fa = std::fopen(a.c_str(), "rb");
  FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa != nullptr && fb != nullptr;
  std::vector<char> ba(1 << 22), bb(1 << 22);
  while (same) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::memcmp(ba.data(), bb.data(), na) == 0;
    if (na == 0) break;
  }
  if (fa != nullptr) std::fclose(fa);
  if (fb != nullptr) std::fclose(fb);
  return same;
}

// A RAM folder when there is one with `need` bytes free, else the temporary
// directory; new scratch folders (this process's and the servers') go there.
std::string UseFastFolder(uint64_t need) {
  struct statvfs s {};
  if (statvfs("/dev/shm", &s) == 0 && access("/dev/shm", W_OK) == 0 &&
      static_cast<uint64_t>(s.f_bavail) * s.f_frsize > need) {
    setenv("TMPDIR", "/dev/shm", 1);
  }
  return fs::temp_directory_path().string();
}

// --- the baseline ----------------------------------------------------------

// The baseline server as a child process, serving one upload target and one
// download source.
class BaselineServer {
 public:
  BaselineServer(const ScratchDir& dir, const std::string& certs, const std::string& upload,
                 const std::string& download) {
    const std::string out = dir.File("baseline.out");
    std::vector<std::string> args = {std::string(VEXO_BENCH_DIR) + "/transfer_baseline_server",
                                     "-cert",
                                     certs + "/cert.pem",
                                     "-key",
                                     certs + "/key.pem",
                                     "-upload",
                                     upload,
                                     "-download",
                                     download};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) throw std::runtime_error("cannot start " + args[0]);
    constexpr char kListening[] = "listening on ";
    for (auto deadline = Now() + 20; Now() < deadline; std::this_thread::sleep_for(5ms)) {
      const std::string text = testing::ReadFile(out);
      const size_t at = text.find(kListening), end = text.find('\n', at);
      if (at != std::string::npos && end != std::string::npos) {
        address_ = text.substr(at + sizeof kListening - 1, end - at - (sizeof kListening - 1));
        return;
      }
    }
    stop();
    throw std::runtime_error("the baseline server did not start");
  }
  ~BaselineServer() { stop(); }
  BaselineServer(const BaselineServer&) = delete;
  BaselineServer& operator=(const BaselineServer&) = delete;

  const std::string& address() const { return address_; }

 private:
  void stop() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
  std::string address_;
};

// A TLS channel that trusts `ca_pem`, with the transfer protocol's limits.
std::shared_ptr<grpc::Channel> TlsChannel(const std::string& address, const std::string& ca_pem) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca_pem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(static_cast<int>(kMessageLimit));
  args.SetMaxSendMessageSize(static_cast<int>(kMessageLimit));
  auto ch = grpc::CreateCustomChannel(address, grpc::SslCredentials(tls), args);
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
    throw std::runtime_error("cannot connect to " + address);
  }
  return ch;
}

pkg::TransferReq StartRequest(pkg::TransferReq::StartMessage::StartAction action) {
  pkg::TransferReq req;
  req.mutable_startmsg()->set_action(action);
  return req;
}

// Streams `path` to the baseline server in the largest chunks a message
// takes, one message reused, and waits for its one answer.
void BaselineUpload(pkg::FileTransfer::Stub& stub, const std::string& path) {
  grpc::ClientContext ctx;
  auto stream = stub.Transfer(&ctx);
  stream->Write(StartRequest(pkg::TransferReq::StartMessage::UPLOAD));
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  pkg::TransferReq req;
  pkg::ChunkData* chunk = req.mutable_datamsg()->mutable_data();
  std::string* bytes = chunk->mutable_chunkdata();
  for (off_t offset = 0;;) {
    bytes->resize(static_cast<size_t>(kMaxChunkSize));
    const ssize_t n = pread(fd, bytes->data(), bytes->size(), offset);
    if (n <= 0) break;
    bytes->resize(static_cast<size_t>(n));
    chunk->set_chunksize(n);
    offset += n;
    if (!stream->Write(req)) break;
  }
  close(fd);
  stream->WritesDone();
  pkg::TransferResp resp;
  stream->Read(&resp);
  const grpc::Status st = stream->Finish();
  if (!st.ok()) throw std::runtime_error("baseline upload failed: " + st.error_message());
}

// Asks the baseline server for its file and writes what it streams to `path`.
void BaselineDownload(pkg::FileTransfer::Stub& stub, const std::string& path) {
  grpc::ClientContext ctx;
  auto stream = stub.Transfer(&ctx);
  stream->Write(StartRequest(pkg::TransferReq::StartMessage::DOWNLOAD));
  stream->WritesDone();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  pkg::TransferResp resp;
  off_t offset = 0;
  bool written = true;
  while (written && stream->Read(&resp)) {
    const std::string& bytes = resp.returned().data().chunkdata();
    written = pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    offset += static_cast<off_t>(bytes.size());
  }
  close(fd);
  const grpc::Status st = stream->Finish();
  if (!written || !st.ok()) throw std::runtime_error("baseline download failed");
}

// --- the daemon ------------------------------------------------------------

// One Subscribe stream, read as fast as events come: which states each
// transfer has shown, and how many events arrived.
class Subscriber {
 public:
  explicit Subscriber(const DaemonProcess& d) : stub_(d.FileTransfer()) {
    stream_ = stub_->Subscribe(&ctx_, google::protobuf::Empty());
    reader_ = std::thread([this] {
      for (pb::TransferItemProgress ev; stream_->Read(&ev);) record(ev);
    });
  }
  ~Subscriber() {
    ctx_.TryCancel();
    reader_.join();
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until every transfer of `ids` has shown a final state; false when
  // `limit` passes first.
  bool WaitFinished(const std::vector<std::string>& ids, std::chrono::seconds limit) {
    constexpr unsigned kFinal = 1u << pb::TransferItemProgress::COMPLETE |
                                1u << pb::TransferItemProgress::ERRORED |
                                1u << pb::TransferItemProgress::CANCELLED;
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) {
        auto it = items_.find(id);
        return it != items_.end() && (it->second.seen & kFinal) != 0;
      });
    });
  }
  // How many of `ids` have shown state s.
  size_t CountSeen(const std::vector<std::string>& ids, State s) const {
    std::lock_guard l(mu_);
    return std::count_if(ids.begin(), ids.end(), [&](const auto& id) {
      auto it = items_.find(id);
      return it != items_.end() && (it->second.seen & 1u << s) != 0;
    });
  }
  size_t Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // The most transfers whose latest event said PROCESSING at one moment,
  // since the last call.
  size_t TakeMostProcessing() {
    std::lock_guard l(mu_);
    return std::exchange(mostProcessing_, processing_);
  }
  std::string LastError(const std::string& id) const {
    std::lock_guard l(mu_);
    auto it = items_.find(id);
    return it == items_.end() ? "no event" : it->second.error;
  }

 private:
  struct Item {
    unsigned seen = 0;  // a bit per state
    State latest = pb::TransferItemProgress::QUEUED;
    std::string error;
  };

  void record(const pb::TransferItemProgress& ev) {
    std::lock_guard l(mu_);
    ++events_;
    Item& it = items_[ev.uuid()];
    if (it.seen != 0 && it.latest == pb::TransferItemProgress::PROCESSING) --processing_;
    if (ev.state() == pb::TransferItemProgress::PROCESSING) ++processing_;
    mostProcessing_ = std::max(mostProcessing_, processing_);
    it.latest = ev.state();
    it.seen |= 1u << ev.state();
    if (!ev.errormessage().empty()) it.error = ev.errormessage();
    cv_.notify_all();
  }

  std::unique_ptr<pb::FileTransfer::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pb::TransferItemProgress>> stream_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Item> items_;
  size_t events_ = 0, processing_ = 0, mostProcessing_ = 0;
  std::thread reader_;
};

// The highest resident size of a process while it lives, sampled every 5 ms
// from a thread of its own.
class ResidentPeak {
 public:
  explicit ResidentPeak(pid_t pid)
      : sampler_([this, pid] {
          // A process that is gone has no size: its peak so far stands.
          try {
            while (!stop_.load()) {
              const uint64_t rss = ProcessResidentBytes(pid);
              uint64_t seen = peak_.load();
              while (rss > seen && !peak_.compare_exchange_weak(seen, rss)) {
              }
              std::this_thread::sleep_for(5ms);
            }
          } catch (const std::runtime_error&) {
          }
        }) {}
  ~ResidentPeak() { Stop(); }
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;

  uint64_t Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }

 private:
  std::atomic<uint64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// The transfer server, the baseline server and the daemon, with the files
// they move and one subscriber that follows every transfer.
class Rig {
 public:
  Rig()
      : server_({"-access", std::string(kAccessID) + ":" + kSecret, "-chunk-size",
                 std::to_string(kMaxChunkSize)}),
        daemon_(DaemonProcess::ExtraFlags{{"-trusted-certs", server_.CaFile()}}) {
    if (server_.port() == 0) throw std::runtime_error("no transfer server: " + server_.Journal());
    if (!daemon_.WaitServing()) throw std::runtime_error("no daemon: " + daemon_.Stderr());
    events_ = std::make_unique<Subscriber>(daemon_);
    setServer();
    setWorkersPerServer(2);
    // The worker limit is computed once a second, and nothing starts before.
    std::this_thread::sleep_for(1500ms);
  }

  const ScratchDir& dir() const { return dir_; }
  const TransferServerProcess& server() const { return server_; }
  pid_t pid() const { return daemon_.pid(); }
  Subscriber& events() { return *events_; }
  // Closes the rig's own Subscribe call.
  void StopFollowing() { events_.reset(); }
  std::unique_ptr<Subscriber> NewSubscriber() const {
    return std::make_unique<Subscriber>(daemon_);
  }

  pb::VexoFileData Request(const std::string& path, int64_t asset = 0) const {
    pb::VexoFileData r;
    r.set_filepath(path);
    r.set_assetid(asset);
    r.set_apiaccessid(kAccessID);
    r.set_apisecretstring(kSecret);
    return r;
  }

  // Hands the requests to the daemon on one stream; the transfers' ids.
  std::vector<std::string> Create(bool upload, const std::vector<pb::VexoFileData>& reqs) {
    grpc::ClientContext ctx;
    auto stub = daemon_.FileTransfer();
    auto stream = upload ? stub->UploadFile(&ctx) : stub->DownloadFile(&ctx);
    for (const auto& r : reqs) stream->Write(r);
    stream->WritesDone();
    std::vector<std::string> ids;
    for (pb::TransferItem item; stream->Read(&item);) ids.push_back(item.uuid());
    if (!stream->Finish().ok() || ids.size() != reqs.size()) {
      throw std::runtime_error("the daemon did not take the transfers");
    }
    return ids;
  }

  // Seconds from handing the requests over to the last final event; throws
  // unless every transfer completed.
  double TimeTransfers(bool upload, const std::vector<pb::VexoFileData>& reqs,
                       std::vector<std::string>* ids) {
    const double t0 = Now();
    *ids = Create(upload, reqs);
    if (!events_->WaitFinished(*ids, kTransferLimit)) {
      throw std::runtime_error("transfers did not finish in time");
    }
    const double seconds = Now() - t0;
    for (const auto& id : *ids) {
      if (events_->CountSeen({id}, pb::TransferItemProgress::COMPLETE) == 0) {
        throw std::runtime_error("transfer " + id + " failed: " + events_->LastError(id));
      }
    }
    return seconds;
  }

  std::string Uploaded(const std::string& id) const {
    return server_.Uploads() + "/" + id + "/data";
  }
  void RemoveUpload(const std::string& id) const {
    std::error_code ec;
    fs::remove_all(server_.Uploads() + "/" + id, ec);
  }

 private:
  void setServer() {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    auto w = daemon_.FileTransfer()->SetURLs(&ctx, &resp);
    pb::VexoServer s;
    s.set_ip("127.0.0.1");
    s.set_transferport(std::to_string(server_.port()));
    s.set_uuid(kServerID);
    s.set_isssl(false);
    w->Write(s);
    w->WritesDone();
    if (!w->Finish().ok()) throw std::runtime_error("SetURLs failed");
  }
  void setWorkersPerServer(int64_t n) {
    grpc::ClientContext ctx;
    pb::VexoTUConfig req;
    req.set_workersperserver(n);
    google::protobuf::Empty resp;
    if (!daemon_.FileTransfer()->SetConfig(&ctx, req, &resp).ok()) {
      throw std::runtime_error("SetConfig failed");
    }
  }

  ScratchDir dir_;
  TransferServerProcess server_;
  DaemonProcess daemon_;
  std::unique_ptr<Subscriber> events_;
};

// The largest upload chunk the transfer server saw in its latest upload.
std::string LargestChunk(const TransferServerProcess& server) {
  const std::string journal = server.Journal();
  const size_t at = journal.rfind("largest_chunk=");
  if (at == std::string::npos) return "?";
  return journal.substr(at + 14, journal.find_first_of(" \n", at) - at - 14);
}

// --- the measurements ------------------------------------------------------

struct Side {
  std::vector<double> seconds;
  std::vector<double> daemonCores;  // daemon CPU seconds per wall second
  uint64_t peakResident = 0;
};

bool ThroughputBench(Rig& rig, uint64_t mib, int reps) {
  const uint64_t size = mib << 20;
  const std::string source = rig.dir().File("source.bin");
  double t0 = Now();
  WriteRandomFile(source, size, 1);
  // The transfer server serves downloads by asset id from its folder.
  const std::string served = rig.server().Downloads() + "/" + std::to_string(kAssetID);
  std::error_code ec;
  fs::create_hard_link(source, served, ec);
  if (ec) fs::copy_file(source, served);
  std::printf("  wrote %llu MiB of random bytes in %.1f s\n", static_cast<unsigned long long>(mib),
              Now() - t0);

  const std::string certs = fs::path(rig.server().CaFile()).parent_path().string();
  const std::string baselineUp = rig.dir().File("baseline-up.bin");
  const std::string baselineDown = rig.dir().File("baseline-down.bin");
  const std::string daemonDown = rig.dir().File("daemon-down.bin");
  BaselineServer baseline(rig.dir(), certs, baselineUp, source);
  auto stub = pkg::FileTransfer::NewStub(TlsChannel(baseline.address(), rig.server().CaPem()));

  // Before the first transfer: what the daemon holds with its servers set and
  // a subscriber listening.
  std::this_thread::sleep_for(1s);
  const uint64_t idle = ProcessResidentBytes(rig.pid());

  Side up, down, baseUp, baseDown;
  auto timeBaseline = [](Side& side, auto&& fn) {
    const double start = Now();
    fn();
    side.seconds.push_back(Now() - start);
  };
  auto timeDaemon = [&rig](Side& side, bool upload, const pb::VexoFileData& req) {
    ResidentPeak peak(rig.pid());
    const double cpu = ProcessCpuSeconds(rig.pid());
    std::vector<std::string> ids;
    const double seconds = rig.TimeTransfers(upload, {req}, &ids);
    side.daemonCores.push_back((ProcessCpuSeconds(rig.pid()) - cpu) / seconds);
    side.peakResident = std::max(side.peakResident, peak.Stop());
    side.seconds.push_back(seconds);
    return ids[0];
  };
  auto check = [](const std::string& copy, const std::string& what, const std::string& original) {
    if (!SameContent(copy, original)) throw std::runtime_error(what + " differs from its source");
    std::error_code ec;
    fs::remove(copy, ec);
  };
  auto rate = [size](double s) { return static_cast<double>(size) / kMiB / s; };

  for (int i = 0; i < reps; ++i) {
    const double steal = MachineStealSeconds();
    timeBaseline(baseUp, [&] { BaselineUpload(*stub, source); });
    check(baselineUp, "the baseline upload", source);
    const std::string id = timeDaemon(up, true, rig.Request(source));
    check(rig.Uploaded(id), "the daemon's upload", source);
    rig.RemoveUpload(id);
    timeBaseline(baseDown, [&] { BaselineDownload(*stub, baselineDown); });
    check(baselineDown, "the baseline download", source);
    timeDaemon(down, false, rig.Request(daemonDown, kAssetID));
    check(daemonDown, "the daemon's download", source);
    std::printf(
        "  round %d: upload %.2f s (%.0f MiB/s, daemon busy on %.2f cores, largest chunk "
        "%s), baseline %.2f s (%.0f MiB/s); download %.2f s (%.0f MiB/s, daemon busy on "
        "%.2f cores), baseline %.2f s (%.0f MiB/s)\n",
        i + 1, up.seconds.back(), rate(up.seconds.back()), up.daemonCores.back(),
        LargestChunk(rig.server()).c_str(), baseUp.seconds.back(), rate(baseUp.seconds.back()),
        down.seconds.back(), rate(down.seconds.back()), down.daemonCores.back(),
        baseDown.seconds.back(), rate(baseDown.seconds.back()));
    // Time the host took from this machine's processors: a slow round with
    // much of it was slowed from outside.
    if (steal >= 0) {
      std::printf("    steal during the round: %.0f ms of processor time\n",
                  (MachineStealSeconds() - steal) * 1000);
    }
    std::fflush(stdout);
  }
  std::printf(
      "  %llu MiB, medians of %d: upload through the daemon %.0f MiB/s, plain TLS stream "
      "%.0f MiB/s; download through the daemon %.0f MiB/s, plain TLS stream %.0f MiB/s\n",
      static_cast<unsigned long long>(mib), reps, rate(Median(up.seconds)),
      rate(Median(baseUp.seconds)), rate(Median(down.seconds)), rate(Median(baseDown.seconds)));
  std::printf(
      "  daemon resident: %.1f MB idle, peak %.1f MB during uploads, %.1f MB during "
      "downloads\n",
      idle / 1e6, up.peakResident / 1e6, down.peakResident / 1e6);
  bool ok = Report("upload", "daemon/plain TLS throughput",
                   Median(baseUp.seconds) / Median(up.seconds), Bound::kAtLeast, 0.7);
  ok &= Report("download", "daemon/plain TLS throughput",
               Median(baseDown.seconds) / Median(down.seconds), Bound::kAtLeast, 0.7);
  auto above = [idle](uint64_t peak) { return (double(peak) - double(idle)) / 1e6; };
  ok &=
      Report("memory", "MB above idle during upload", above(up.peakResident), Bound::kAtMost, 32.0);
  ok &= Report("memory", "MB above idle during download", above(down.peakResident), Bound::kAtMost,
               32.0);
  fs::remove(served, ec);
  fs::remove(source, ec);
  return ok;
}

bool SmallFilesBench(Rig& rig, int count) {
  constexpr uint64_t kSmall = 32 << 10;
  std::vector<pb::VexoFileData> smalls;
  for (int i = 0; i < count; ++i) {
    const std::string path = rig.dir().File("small" + std::to_string(i) + ".bin");
    WriteRandomFile(path, kSmall, 100 + static_cast<uint64_t>(i));
    smalls.push_back(rig.Request(path));
  }
  const std::string whole = rig.dir().File("whole.bin");
  WriteRandomFile(whole, kSmall * static_cast<uint64_t>(count), 99);

  // A second subscriber beside the rig's own: every event goes to both.
  auto second = rig.NewSubscriber();
  std::this_thread::sleep_for(200ms);
  const size_t events0 = rig.events().Events();
  rig.events().TakeMostProcessing();
  std::vector<std::string> ids;
  const double many = rig.TimeTransfers(true, smalls, &ids);
  const size_t mostAtOnce = rig.events().TakeMostProcessing();
  // Final events may still be on their way to the second subscriber.
  const bool both = second->WaitFinished(ids, 10s);
  const size_t firstEvents = rig.events().Events() - events0;
  const size_t secondEvents = second->Events();
  const size_t complete = std::min(rig.events().CountSeen(ids, pb::TransferItemProgress::COMPLETE),
                                   second->CountSeen(ids, pb::TransferItemProgress::COMPLETE));
  const size_t queued = std::min(rig.events().CountSeen(ids, pb::TransferItemProgress::QUEUED),
                                 second->CountSeen(ids, pb::TransferItemProgress::QUEUED));
  for (const auto& id : ids) rig.RemoveUpload(id);

  std::vector<std::string> one;
  const double single = rig.TimeTransfers(true, {rig.Request(whole)}, &one);
  rig.RemoveUpload(one[0]);

  std::printf(
      "  %d uploads of %llu KiB: %.2f s (%.1f ms each), at most %zu processing at once; "
      "%zu and %zu events on the two subscribers, QUEUED seen for %zu and COMPLETE for "
      "%zu on both%s\n",
      count, static_cast<unsigned long long>(kSmall >> 10), many, many * 1e3 / count, mostAtOnce,
      firstEvents, secondEvents, queued, complete, both ? "" : " (the second missed final events)");
  std::printf("  the same %.2f MiB as one file: %.3f s; many/one = %.1f\n", count * kSmall / kMiB,
              single, many / single);
  return Report("small", "uploads complete on both subscribers", static_cast<double>(complete),
                Bound::kAtLeast, count);
}

// CPU share of one core, in %, that the daemon takes over `seconds`.
double CpuShare(pid_t pid, std::chrono::seconds seconds) {
  const double c0 = ProcessCpuSeconds(pid);
  const double t0 = Now();
  std::this_thread::sleep_for(seconds);
  return 100 * (ProcessCpuSeconds(pid) - c0) / (Now() - t0);
}

// CPU share of one core, in %, of a bare thread in this process that does
// nothing but sleep 10 ms at a time for `seconds`: what one wake-up every
// 10 ms costs on this machine, which the daemon's tick would pay if it did
// not wait while nothing is queued.
double BareTickShare(std::chrono::seconds seconds) {
  auto threadCpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  };
  std::mutex mu;
  std::condition_variable cv;
  const double c0 = threadCpu(), t0 = Now();
  auto next = std::chrono::steady_clock::now();
  const auto end = next + seconds;
  std::unique_lock l(mu);
  while (next < end) {
    next += 10ms;
    cv.wait_until(l, next, [] { return false; });
  }
  return 100 * (threadCpu() - c0) / (Now() - t0);
}

bool IdleBench(Rig& rig) {
  rig.StopFollowing();
  std::this_thread::sleep_for(3s);
  double bare = 0;
  // CPU time is counted in clock ticks: over 30 s one tick is 0.03 %.
  std::thread floor([&] { bare = BareTickShare(30s); });
  const double idle = CpuShare(rig.pid(), 30s);
  floor.join();
  // The application keeps a Subscribe call open, which the daemon polls for
  // the client's cancellation.
  auto subscriber = rig.NewSubscriber();
  std::this_thread::sleep_for(1s);
  const double subscribed = CpuShare(rig.pid(), 10s);
  // Every wake-up of the tick costs more on a machine busy with other work.
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf(
      "  idle daemon with its servers set: %.2f %% of one core over 30 s with no "
      "call open, %.2f %% over 10 s with a Subscribe call open (load average %.2f)\n"
      "  during the first, a bare thread waking every 10 ms and doing nothing else: %.2f %% of one "
      "core (daemon / bare = %.2f)\n",
      idle, subscribed, load[0], bare, bare > 0 ? idle / bare : 0.0);
  return Report("xfer idle", "CPU % of one core", idle, Bound::kBelow, 0.5);
}

int Run(int argc, char** argv) {
  int reps = 5, files = 200, mib = 1024;
  std::string only;
  const std::map<std::string, int*> numbers = {
      {"--reps", &reps}, {"--files", &files}, {"--mib", &mib}};
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    auto number = numbers.find(flag);
    if (i + 1 < argc && number != numbers.end()) {
      *number->second = std::clamp(std::atoi(argv[i + 1]), 1, 1 << 16);
    } else if (i + 1 < argc && flag == "--only") {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--only throughput|small|idle] [--mib N] [--reps N] [--files N]\n",
                   argv[0]);
      return 2;
    }
  }
  // The source, the copy on the server and the copy coming back, with room.
  const std::string folder = UseFastFolder((uint64_t(mib) << 20) * 4);
  std::printf("  files in %s\n", folder.c_str());
  std::optional<Rig> rig;
  try {
    rig.emplace();
  } catch (const std::exception& e) {
    ReportBroken("transfer", e.what());
    return 1;
  }
  bool ok = true;
  auto measure = [&](const char* name, auto&& fn) {
    if (!only.empty() && only != name) return;
    try {
      ok &= fn();
    } catch (const std::exception& e) {
      ReportBroken(name, e.what());
      ok = false;
    }
  };
  measure("throughput", [&] { return ThroughputBench(*rig, uint64_t(mib), reps); });
  measure("small", [&] { return SmallFilesBench(*rig, files); });
  measure("idle", [&] { return IdleBench(*rig); });
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vexo::bench

int main(int argc, char** argv) {
  // The baseline's client end runs in this process, with the servers'
  // allocator settings: it keeps more freed memory for reuse than the daemon
  // does, which can only favour the baseline.
  vexo::KeepStreamingBuffersForReuse(vexo::transfer_server::kKeptFreeBytes);
  return vexo::bench::Run(argc, argv);
}
