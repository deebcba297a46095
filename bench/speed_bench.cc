// Hashing speed as the application sees it: the built daemon over real gRPC
// against a plain program that only decodes the same files, and the daemon's
// MD5 of a large file against the openssl command.
//
//   speed_bench [--only jpeg|png|small|md5] [--rounds N]
//
// jpeg:  20 JPEGs 4000 x 3000, quality 90, photo-like content
// png:   20 PNGs 4000 x 3000, half RGB, half RGBA
// small: 200 pictures 640 x 480, JPEG and PNG alternating
//        For each: the time per file of one GetHash stream over all files of
//        the corpus (its MD5 and perceptual hash, every answer checked) /
//        the time per file of decode_only over the same files (libjpeg-turbo
//        or libpng into a fresh RGB or RGBA buffer).
// md5:   the time of `openssl md5` on a cached 1 GiB file / the time of one
//        GetHash stream of that file (the daemon's speed relative to it).
//
// The daemon and the program it is compared with run pinned to the same
// core (on Linux), this process on the others; warmed up once, then rounds
// alternate which of the two goes first, and the medians are compared, of
// wall time and of CPU time alike.
// Pictures are generated on first use and kept under the build folder.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "daemon_process.h"
#include "hash_stream.h"
#include "process_stats.h"

namespace vexo::bench {
namespace {

namespace fs = std::filesystem;
using testing::DaemonProcess;

// The CPU the daemon and its rival share, and the set left to this process;
// none when pinning is not possible (macOS, a single CPU).
struct Pinning {
  int shared_cpu = -1;
#ifdef __linux__
  cpu_set_t rest{};
#endif
};

Pinning ChoosePinning() {
  Pinning p;
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return p;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &allowed)) {
      p.shared_cpu = c;
      break;
    }
  }
  p.rest = allowed;
  CPU_CLR(p.shared_cpu, &p.rest);
#endif
  return p;
}

// Pins one thread (0: the caller) to the CPU.
void PinThread(pid_t tid, int cpu) {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(tid, sizeof set, &set);
#else
  (void)tid, (void)cpu;
#endif
}

// Pins every thread the process has; threads it starts later inherit it.
void PinProcess(pid_t pid, int cpu) {
  if (cpu < 0) return;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    PinThread(static_cast<pid_t>(std::atoi(e.path().filename().c_str())), cpu);
  }
}

void PinSelfToRest(const Pinning& p) {
#ifdef __linux__
  if (p.shared_cpu >= 0) (void)sched_setaffinity(0, sizeof p.rest, &p.rest);
#else
  (void)p;
#endif
}

// What one run took: wall seconds, and CPU seconds of the process measured
// (the daemon, or the program) meanwhile; the CPU figure holds steadier while
// other processes compete for the shared core.
struct Timed {
  double wall = 0;
  double cpu = 0;
};

// Runs a program pinned to `cpu` (when not negative) and returns its standard
// output; throws when it cannot start or does not exit with 0. `cpu_seconds`
// receives the CPU time the program used.
std::string RunProgram(const std::vector<std::string>& args, int cpu, double* cpu_seconds) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (cpu >= 0) PinThread(0, cpu);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  *cpu_seconds = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  return text;
}

// decode_only over the files: its own timing of its loop, and its CPU time.
Timed DecodeOnly(const std::vector<std::string>& files, int cpu) {
  std::vector<std::string> args{VEXO_DECODE_ONLY};
  args.insert(args.end(), files.begin(), files.end());
  Timed t;
  const std::string out = RunProgram(args, cpu, &t.cpu);
  int count = 0;
  if (std::sscanf(out.c_str(), "decoded %d files in %lf s", &count, &t.wall) != 2 ||
      count != static_cast<int>(files.size())) {
    throw std::runtime_error("unexpected output of decode_only: " + out);
  }
  return t;
}

// One GetHash stream over the files: seconds from the first request to the
// last answer, and the daemon's CPU time meanwhile. The daemon's threads are
// pinned again first, in case one started meanwhile from a thread that was
// not pinned yet.
Timed Stream(const DaemonProcess& d, int cpu, const std::vector<std::string>& files,
             int hashes_per_file = 2) {
  PinProcess(d.pid(), cpu);
  StreamClient client(d, files, hashes_per_file);
  const double c0 = ProcessCpuSeconds(d.pid());
  if (std::string err = client.Run(); !err.empty()) throw std::runtime_error(err);
  return Timed{client.last_answer() - client.started(), ProcessCpuSeconds(d.pid()) - c0};
}

struct Corpus {
  std::string name;
  std::string what;  // for the report
  std::vector<std::string> files;
  // Writes file i.
  std::function<void(int, const std::string&)> make;
};

// Makes the files of the corpus that are not in the cache yet, on two
// threads; each is written under a temporary name first, so that an
// interrupted run leaves no half-written file behind for the next.
void EnsureCorpus(const Corpus& c) {
  std::vector<int> missing;
  for (int i = 0; i < static_cast<int>(c.files.size()); ++i) {
    if (!fs::exists(c.files[i])) missing.push_back(i);
  }
  if (missing.empty()) return;
  fs::create_directories(fs::path(c.files[0]).parent_path());
  const double t0 = Now();
  auto write_some = [&](size_t first) {
    for (size_t k = first; k < missing.size(); k += 2) {
      const std::string& path = c.files[missing[k]];
      const std::string tmp = path + ".part";
      c.make(missing[k], tmp);
      fs::rename(tmp, path);
    }
  };
  std::thread other(write_some, 1);
  write_some(0);
  other.join();
  std::printf("  wrote %zu files of the %s corpus in %.1f s\n", missing.size(), c.name.c_str(),
              Now() - t0);
}

std::string CorpusDir() {
  if (const char* d = std::getenv("VEXO_BENCH_CORPUS")) return d;
  return VEXO_BENCH_CORPUS_DIR;
}

std::string Numbered(const std::string& dir, const char* stem, int i, const char* ext) {
  char name[64];
  std::snprintf(name, sizeof name, "%s_%03d.%s", stem, i, ext);
  return CorpusDir() + "/" + dir + "/" + name;
}

// The generator's version is part of the folder names: a change to the
// content it writes must not be compared with pictures made before.
Corpus JpegCorpus() {
  Corpus c{"jpeg", "20 JPEGs 4000x3000, quality 90", {}, [](int i, const std::string& path) {
             WriteJpeg(path, 4000, 3000, 90, 100 + static_cast<uint64_t>(i));
           }};
  for (int i = 0; i < 20; ++i) c.files.push_back(Numbered("jpeg-v1", "photo", i, "jpg"));
  return c;
}

Corpus PngCorpus() {
  Corpus c{"png", "20 PNGs 4000x3000, 10 RGB and 10 RGBA", {}, [](int i, const std::string& path) {
             WritePng(path, 4000, 3000, 200 + static_cast<uint64_t>(i), i % 2 ? 4 : 3);
           }};
  for (int i = 0; i < 20; ++i) c.files.push_back(Numbered("png-v1", "photo", i, "png"));
  return c;
}

Corpus SmallCorpus() {
  Corpus c{"small",
           "200 pictures 640x480: 100 JPEGs (quality 90), 50 RGB and 50 RGBA PNGs",
           {},
           [](int i, const std::string& path) {
             const uint64_t seed = 300 + static_cast<uint64_t>(i);
             if (i % 2 == 0) {
               WriteJpeg(path, 640, 480, 90, seed);
             } else {
               WritePng(path, 640, 480, seed, i % 4 == 1 ? 3 : 4);
             }
           }};
  for (int i = 0; i < 200; ++i) {
    c.files.push_back(Numbered("small-v1", "photo", i, i % 2 == 0 ? "jpg" : "png"));
  }
  return c;
}

uint64_t TotalBytes(const std::vector<std::string>& files) {
  uint64_t n = 0;
  for (const auto& f : files) n += FileSize(f);
  return n;
}

// Starts the daemon pinned to the shared CPU; throws when it does not serve.
std::unique_ptr<DaemonProcess> StartPinnedDaemon(const Pinning& pin) {
  auto d = std::make_unique<DaemonProcess>();
  if (!d->WaitServing()) throw std::runtime_error("daemon did not start: " + d->Stderr());
  PinProcess(d->pid(), pin.shared_cpu);
  return d;
}

std::string PinningText(const Pinning& pin) {
  if (pin.shared_cpu < 0) return "not pinned";
  return "both pinned to CPU " + std::to_string(pin.shared_cpu) + ", this client on the others";
}

// Time per request of a stream of empty files: what a request costs the
// daemon and the RPC beside hashing. For reading the figures, not a verdict.
void PrintRequestCost(const DaemonProcess& d, int cpu, const std::string& dir, int count) {
  const std::string empty = dir + "/empty";
  std::FILE* f = std::fopen(empty.c_str(), "wb");
  if (!f) return;
  std::fclose(f);
  std::vector<std::string> files(static_cast<size_t>(count), empty);
  (void)Stream(d, cpu, files, 1);
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) t.push_back(Stream(d, cpu, files, 1).wall);
  std::printf(
      "  per-request cost: one stream of %d requests for an empty file (MD5 only): %.3f ms "
      "a request\n",
      count, Median(t) * 1e3 / count);
}

// Runs `hash` and `rival` alternately, `rounds` times each after one warm-up
// of each, printing every round's figures per `unit` (a file: 1 / count).
void Alternate(int rounds, double unit, const std::function<Timed()>& hash,
               const std::function<Timed()>& rival, std::vector<Timed>& hashes,
               std::vector<Timed>& rivals) {
  (void)hash();
  (void)rival();
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      hashes.push_back(hash());
      rivals.push_back(rival());
    } else {
      rivals.push_back(rival());
      hashes.push_back(hash());
    }
    const Timed& h = hashes.back();
    const Timed& v = rivals.back();
    std::printf("    round %d: wall %.2f vs %.2f ms, ratio %.3f; CPU %.2f vs %.2f ms, ratio %.3f\n",
                r + 1, h.wall * unit * 1e3, v.wall * unit * 1e3, h.wall / v.wall,
                h.cpu * unit * 1e3, v.cpu * unit * 1e3, h.cpu / v.cpu);
    std::fflush(stdout);
  }
}

double MedianOf(const std::vector<Timed>& v, double Timed::*field) {
  std::vector<double> x;
  for (const auto& t : v) x.push_back(t.*field);
  return Median(x);
}

bool CorpusBench(const Corpus& c, const Pinning& pin, int rounds, double limit) {
  EnsureCorpus(c);
  const double per_file = 1.0 / static_cast<double>(c.files.size());
  std::printf("  %s: %s, %.1f MB in all\n", c.name.c_str(), c.what.c_str(),
              TotalBytes(c.files) / 1e6);
  std::fflush(stdout);
  auto daemon = StartPinnedDaemon(pin);
  std::vector<Timed> hash, decode;
  Alternate(
      rounds, per_file, [&] { return Stream(*daemon, pin.shared_cpu, c.files); },
      [&] { return DecodeOnly(c.files, pin.shared_cpu); }, hash, decode);
  if (c.name == "small")
    PrintRequestCost(*daemon, pin.shared_cpu, fs::path(c.files[0]).parent_path(), 200);
  daemon->Signal(SIGTERM);
  (void)daemon->WaitExit();
  const double h = MedianOf(hash, &Timed::wall), dec = MedianOf(decode, &Timed::wall);
  std::printf(
      "  GetHash: one stream of all %zu files through the daemon (MD5 and perceptual hash "
      "of each), first request to last answer, per file: %.2f ms\n",
      c.files.size(), h * per_file * 1e3);
  std::printf(
      "  decode only: decode_only over the same files (each read whole, then libjpeg-turbo "
      "or libpng into a fresh RGB or RGBA buffer; its own loop timed), per file: %.2f ms\n",
      dec * per_file * 1e3);
  const double hc = MedianOf(hash, &Timed::cpu), dc = MedianOf(decode, &Timed::cpu);
  std::printf(
      "  CPU time: the daemon's during the stream, per file: %.2f ms; decode_only's, per file: "
      "%.2f ms\n",
      hc * per_file * 1e3, dc * per_file * 1e3);
  std::printf("  %s; medians of %d rounds alternating which goes first, after one warm-up of each\n",
              PinningText(pin).c_str(), rounds);
  // Wall time is what the application waits; CPU time holds steady while
  // other work shares the core, where the wall time of either side can be
  // stretched by whatever runs beside it.
  bool ok = Report(c.name, "GetHash/decode only, wall time", h / dec, Bound::kAtMost, limit);
  ok &= Report(c.name, "GetHash/decode only, CPU time", hc / dc, Bound::kAtMost, limit);
  return ok;
}

// A file of `bytes` pseudo-random bytes, read once so that it is cached.
void WriteCachedFile(const std::string& path, uint64_t bytes) {
  constexpr size_t kBlock = 8 << 20;
  std::vector<uint8_t> block(kBlock);
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("could not create " + path);
  for (uint64_t done = 0; done < bytes; done += kBlock) {
    for (size_t i = 0; i < kBlock; i += 8) {
      s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
      const uint64_t v = s * 0x2545F4914F6CDD1DULL;
      std::memcpy(&block[i], &v, 8);
    }
    if (::write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
      ::close(fd);
      throw std::runtime_error("could not write " + path);
    }
  }
  fdatasync(fd);
  ::close(fd);
  (void)ReadWholeFile(path);
}

// A program's run: its wall time, start to exit, and its CPU time.
Timed TimeProgram(const std::vector<std::string>& args, int cpu) {
  Timed t;
  const double t0 = Now();
  (void)RunProgram(args, cpu, &t.cpu);
  t.wall = Now() - t0;
  return t;
}

bool Md5Bench(const Pinning& pin, int rounds) {
  constexpr uint64_t kBytes = uint64_t{1} << 30;
  ScratchDir dir;
  const std::string path = dir.File("large.bin");
  const double t0 = Now();
  WriteCachedFile(path, kBytes);
  std::printf("  1 GiB file written and read once in %.1f s\n", Now() - t0);
  auto daemon = StartPinnedDaemon(pin);
  std::vector<Timed> hash, ossl;
  Alternate(
      rounds, 1, [&] { return Stream(*daemon, pin.shared_cpu, {path}, 1); },
      [&] { return TimeProgram({"openssl", "md5", path}, pin.shared_cpu); }, hash, ossl);
  daemon->Signal(SIGTERM);
  (void)daemon->WaitExit();
  const double mb = static_cast<double>(kBytes) / 1e6;
  const double h = MedianOf(hash, &Timed::wall), o = MedianOf(ossl, &Timed::wall);
  const double hc = MedianOf(hash, &Timed::cpu), oc = MedianOf(ossl, &Timed::cpu);
  std::printf(
      "  GetHash: one stream of the file (its MD5; not a picture), request to answer: "
      "%.3f s, %.0f MB/s; the daemon's CPU time %.3f s\n",
      h, mb / h, hc);
  std::printf(
      "  openssl md5 on the same file, the whole process: %.3f s, %.0f MB/s; its CPU time %.3f s\n",
      o, mb / o, oc);
  std::printf(
      "  %s; medians of %d rounds alternating which goes first, after one warm-up of "
      "each\n",
      PinningText(pin).c_str(), rounds);
  bool ok = Report("md5", "GetHash speed/openssl md5 speed, wall time", o / h, Bound::kAtLeast, 0.95);
  ok &= Report("md5", "GetHash speed/openssl md5 speed, CPU time", oc / hc, Bound::kAtLeast, 0.95);
  return ok;
}

int Run(int argc, char** argv) {
  int rounds = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--only jpeg|png|small|md5] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  const Pinning pin = ChoosePinning();
  PinSelfToRest(pin);
  struct Section {
    const char* name;
    std::function<bool()> run;
  };
  const Section sections[] = {
      {"jpeg", [&] { return CorpusBench(JpegCorpus(), pin, rounds, 1.25); }},
      {"png", [&] { return CorpusBench(PngCorpus(), pin, rounds, 1.15); }},
      {"small", [&] { return CorpusBench(SmallCorpus(), pin, rounds, 1.25); }},
      {"md5", [&] { return Md5Bench(pin, rounds); }},
  };
  bool ok = true;
  for (const auto& s : sections) {
    if (!only.empty() && only != s.name) continue;
    try {
      ok &= s.run();
    } catch (const std::exception& e) {
      ReportBroken(s.name, e.what());
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vexo::bench

int main(int argc, char** argv) { return vexo::bench::Run(argc, argv); }
