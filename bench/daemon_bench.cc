// The built daemon over real gRPC: hashing throughput of one GetHash stream
// against two concurrent ones, what the daemon costs while idle, and the
// memory it takes for the largest pictures.
//
//   daemon_bench [--only streams|idle|memory] [--reps N] [--files N]
//
// streams: wall time of two concurrent streams of N/2 pictures each / one
//          stream of all N (each stream gets one worker on a 2-core machine,
//          so parallelism comes from separate streams)
// idle:    CPU share of one core and resident memory of a daemon doing nothing
// memory:  peak resident memory of three concurrent 16384 x 16384 progressive
//          JPEGs against the picture memory budget, with the default budget
//          and with one smaller than a single picture, and the resident
//          memory 5 s after them against the idle figure; the same for forty
//          concurrent medium pictures, whose freed memory is the part the
//          allocator keeps unless it is handed back
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "process_stats.h"
#include "daemon_process.h"
#include "hash_stream.h"
#include "hashing/imageio/memory_budget.h"

namespace vexo::bench {
namespace {

using testing::DaemonProcess;
using namespace std::chrono_literals;

constexpr int kPictureWidth = 1200, kPictureHeight = 900;

// User plus system CPU time of a process, in clock ticks.
// Busy CPU time of the whole machine, in clock ticks (/proc/stat: all but
// idle and iowait).
uint64_t MachineBusyTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  uint64_t v[8] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  return v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
}

struct Timing {
  double wall = 0;        // seconds until the last stream ended
  double daemon_cpu = 0;  // CPU seconds the daemon spent meanwhile
  // CPU seconds of every other process, this one included: a co-tenant
  // taking a core shows here, not as a fault of the daemon.
  double other_cpu = 0;
  // Per stream, seconds from the start to its first and to its last answer:
  // streams served one after the other show as disjoint spans.
  std::vector<std::pair<double, double>> spans;
};

// Runs the given file lists as concurrent streams, one thread each.
Timing TimeStreams(const DaemonProcess& d, pid_t pid, const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (const auto& l : lists) clients.push_back(std::make_unique<StreamClient>(d, l));
  std::latch start(1);
  std::vector<std::string> errors(clients.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      start.wait();
      errors[i] = clients[i]->Run();
    });
  }
  const double c0 = ProcessCpuSeconds(pid);
  const uint64_t m0 = MachineBusyTicks();
  const double t0 = Now();
  start.count_down();
  for (auto& t : threads) t.join();
  Timing out;
  out.wall = Now() - t0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double machine = static_cast<double>(MachineBusyTicks() - m0) / tick;
  out.daemon_cpu = ProcessCpuSeconds(pid) - c0;
  out.other_cpu = std::max(0.0, machine - out.daemon_cpu);
  for (const auto& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
  for (const auto& c : clients) out.spans.emplace_back(c->first_answer() - t0, c->last_answer() - t0);
  return out;
}

std::vector<std::string> MakePictures(const ScratchDir& dir, int count) {
  std::vector<std::string> files(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) files[i] = dir.File("pic" + std::to_string(i) + ".jpg");
  // Two writers: the pictures take a few seconds each way.
  auto write_some = [&](int first) {
    for (int i = first; i < count; i += 2) {
      WriteJpeg(files[i], kPictureWidth, kPictureHeight, 90, 1000 + static_cast<uint64_t>(i));
    }
  };
  std::thread other(write_some, 1);
  write_some(0);
  other.join();
  return files;
}

bool StreamsBench(int reps, int count) {
  ScratchDir dir;
  double t0 = Now();
  const std::vector<std::string> all = MakePictures(dir, count);
  uint64_t bytes = 0;
  for (const auto& f : all) bytes += FileSize(f);
  std::printf("  wrote %d JPEGs of %dx%d (%.1f MB in all) in %.1f s\n", count, kPictureWidth,
              kPictureHeight, bytes / 1e6, Now() - t0);
  const std::vector<std::string> first(all.begin(), all.begin() + count / 2);
  const std::vector<std::string> second(all.begin() + count / 2, all.end());

  DaemonProcess d;
  if (!d.WaitServing()) throw std::runtime_error("daemon did not start: " + d.Stderr());
  const pid_t pid = d.pid();
  const Timing warm = TimeStreams(d, pid, {all});
  std::printf("  warm-up stream of %d: %.2f s\n", count, warm.wall);
  std::fflush(stdout);
  std::vector<double> one, two, one_cores, two_cores;
  for (int i = 0; i < reps; ++i) {
    const Timing a = TimeStreams(d, pid, {all});
    const Timing b = TimeStreams(d, pid, {first, second});
    one.push_back(a.wall);
    two.push_back(b.wall);
    one_cores.push_back(a.daemon_cpu / a.wall);
    two_cores.push_back(b.daemon_cpu / b.wall);
    std::printf("  round %d: one stream %.2f s; two streams %.2f s, answers from %.2f to %.2f s and "
                "from %.2f to %.2f s, daemon busy on %.2f cores, everything else on %.2f\n",
                i + 1, a.wall, b.wall, b.spans[0].first, b.spans[0].second, b.spans[1].first,
                b.spans[1].second, b.daemon_cpu / b.wall, b.other_cpu / b.wall);
    std::fflush(stdout);
  }
  d.Signal(SIGTERM);
  (void)d.WaitExit();
  const double o = Median(one), t = Median(two);
  // Cores the daemon kept busy tell a daemon that serialises the streams
  // apart from a machine whose other core is taken by something else.
  std::printf("  one stream of %d: %.2f s (%.1f ms a picture, daemon busy on %.2f cores); two "
              "concurrent streams of %zu and %zu: %.2f s (daemon busy on %.2f cores); medians of "
              "%d, interleaved\n",
              count, o, o * 1e3 / count, Median(one_cores), first.size(), second.size(), t,
              Median(two_cores), reps);
  return Report("streams", "two streams/one stream", t / o, Bound::kAtMost, 0.6);
}


bool IdleBench() {
  DaemonProcess d;
  if (!d.WaitServing()) throw std::runtime_error("daemon did not start: " + d.Stderr());
  const pid_t pid = d.pid();
  std::this_thread::sleep_for(3s);
  const double c0 = ProcessCpuSeconds(pid);
  const double t0 = Now();
  std::this_thread::sleep_for(10s);
  const double c1 = ProcessCpuSeconds(pid);
  const double wall = Now() - t0;
  const uint64_t rss = ProcessResidentBytes(pid);
  d.Signal(SIGTERM);
  (void)d.WaitExit();
  const double cpu_s = c1 - c0;
  const double share = 100 * cpu_s / wall;
  std::printf("  idle daemon over %.1f s: %.2f s of CPU, resident %.1f MB (%.1f MiB)\n", wall, cpu_s,
              rss / 1e6, rss / 1048576.0);
  bool ok = Report("idle", "CPU % of one core", share, Bound::kBelow, 1.0);
  ok &= Report("idle", "resident MB", rss / 1e6, Bound::kBelow, 30.0);
  return ok;
}

constexpr uint64_t kMiB = 1 << 20;

struct MemoryFigures {
  uint64_t idle = 0, peak = 0, settled = 0;
  double seconds = 0;
};

// Starts the daemon with a picture memory budget of `budget_mib` MiB (0: its
// default), hashes every file on a stream of its own, all at once, and takes
// the daemon's resident size before, its peak, and its resident size 5 s
// after the last answer.
MemoryFigures MeasureConcurrentPictures(const std::vector<std::string>& files,
                                        uint64_t budget_mib) {
  if (budget_mib > 0) setenv("VEXO_PICTURE_MEMORY_MB", std::to_string(budget_mib).c_str(), 1);
  std::optional<DaemonProcess> started;
  try {
    started.emplace();
  } catch (...) {
    unsetenv("VEXO_PICTURE_MEMORY_MB");
    throw;
  }
  unsetenv("VEXO_PICTURE_MEMORY_MB");
  DaemonProcess& d = *started;
  if (!d.WaitServing()) throw std::runtime_error("daemon did not start: " + d.Stderr());
  std::this_thread::sleep_for(2s);
  MemoryFigures f;
  f.idle = ProcessResidentBytes(d.pid());
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (const auto& file : files) {
    clients.push_back(std::make_unique<StreamClient>(d, std::vector{file}));
  }
  std::vector<std::string> errors(clients.size());
  const double t0 = Now();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] { errors[i] = clients[i]->Run(); });
  }
  for (auto& t : threads) t.join();
  f.seconds = Now() - t0;
  f.peak = ProcessPeakResidentBytes(d.pid());
  std::this_thread::sleep_for(5s);
  f.settled = ProcessResidentBytes(d.pid());
  d.Signal(SIGTERM);
  (void)d.WaitExit();
  for (const auto& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
  return f;
}

// `count` copies of one flat progressive JPEG of side x side pixels.
std::vector<std::string> MakeProgressiveCopies(const ScratchDir& dir, int side, int count) {
  const double t0 = Now();
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir.File(std::to_string(side) + "_" + std::to_string(i) + ".jpg"));
  }
  WriteFlatProgressiveJpeg(files[0], side, side);
  for (size_t i = 1; i < files.size(); ++i) std::filesystem::copy_file(files[0], files[i]);
  std::printf("  wrote %d copies of a %dx%d progressive JPEG of %.1f KB in %.1f s\n", count, side,
              side, FileSize(files[0]) / 1e3, Now() - t0);
  return files;
}

// What one decode of such a picture holds: the RGBA picture and the
// coefficient buffers of three full-resolution components (64 two-byte
// coefficients for each 8 x 8 block of each).
uint64_t DecodeBytes(int side) {
  const uint64_t pixels = uint64_t(side) * uint64_t(side);
  return 4 * pixels + 3 * 2 * pixels;
}

bool MemoryBench() {
  // The largest picture the size caps accept.
  constexpr int kLargeSide = 16384;
  // Many medium pictures at once leave freed memory scattered over the
  // allocator's arenas, where it stays unless handed back.
  constexpr int kMediumSide = 1400, kMediumCount = 40;
  // The daemon's own memory and what hashing uses beside the budget.
  constexpr uint64_t kMargin = 64 * kMiB;
  const uint64_t default_budget = imageio::DefaultPictureMemoryLimit();

  ScratchDir dir;
  const std::vector<std::string> large = MakeProgressiveCopies(dir, kLargeSide, 3);
  const std::vector<std::string> medium = MakeProgressiveCopies(dir, kMediumSide, kMediumCount);
  struct Run {
    const char* name;
    const std::vector<std::string>* files;
    int side;
    uint64_t budget_mib;  // 0: the default
  };
  const Run runs[] = {
      {"large, default budget", &large, kLargeSide, 0},
      // Each picture exceeds this budget, so each is decoded alone.
      {"large, 512 MiB budget", &large, kLargeSide, 512},
      {"medium, default budget", &medium, kMediumSide, 0},
  };
  bool ok = true;
  for (const auto& r : runs) {
    const uint64_t budget = r.budget_mib ? r.budget_mib * kMiB : default_budget;
    const uint64_t one = DecodeBytes(r.side);
    const MemoryFigures f = MeasureConcurrentPictures(*r.files, r.budget_mib);
    std::printf("  %s: %zu concurrent %dx%d, %.0f MiB each to decode, budget %.0f MiB: hashed in "
                "%.1f s; resident idle %.1f MB, peak %.1f MB, 5 s after %.1f MB\n",
                r.name, r.files->size(), r.side, r.side, one / double(kMiB), budget / double(kMiB),
                f.seconds, f.idle / 1e6, f.peak / 1e6, f.settled / 1e6);
    std::fflush(stdout);
    const std::string name = std::string("memory ") + r.name;
    // A picture larger than the budget proceeds alone, so it sets the bound.
    const uint64_t bound = std::max(budget, one) + kMargin;
    std::printf("  bound on the peak: max(budget, one picture) + %.0f MiB = %.1f MB\n",
                kMargin / double(kMiB), bound / 1e6);
    ok &= Report(name, "peak/bound", double(f.peak) / double(bound), Bound::kBelow, 1.0);
    const double above = (double(f.settled) - double(f.idle)) / 1e6;
    ok &= Report(name, "MB above idle 5 s after", above, Bound::kBelow, 30.0);
  }
  return ok;
}

int Run(int argc, char** argv) {
  int reps = 3, files = 200;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--files" && i + 1 < argc) {
      files = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--only streams|idle|memory] [--reps N] [--files N]\n",
                   argv[0]);
      return 2;
    }
  }
  bool ok = true;
  if (only.empty() || only == "streams") {
    try {
      ok &= StreamsBench(reps, files);
    } catch (const std::exception& e) {
      ReportBroken("streams", e.what());
      ok = false;
    }
  }
  if (only.empty() || only == "idle") {
    try {
      ok &= IdleBench();
    } catch (const std::exception& e) {
      ReportBroken("idle", e.what());
      ok = false;
    }
  }
  if (only.empty() || only == "memory") {
    try {
      ok &= MemoryBench();
    } catch (const std::exception& e) {
      ReportBroken("memory", e.what());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vexo::bench

int main(int argc, char** argv) { return vexo::bench::Run(argc, argv); }
