// MD5 of a large cached file through the hasher's file reader against
// OpenSSL's MD5 over the same bytes already in memory: what reading costs.
//
//   md5_bench [--reps N] [--mib N]
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "hashing/algos/md5_hasher.h"
#include "hashing/imageio/source.h"

namespace vexo::bench {
namespace {

// Run fills one block with pseudo-random bytes, writes it to a scratch file as often as the wanted
// size needs, and reads the file once to bring it into the page cache. Each round then times
// FileMD5 on the file and MemoryMD5 on the block, one after the other. The two digests must agree
// before speeds are compared, which holds only while the file stays a whole number of blocks and
// both sides use the same count of passes.
constexpr uint64_t kMiB = uint64_t{1} << 20;
// The file is this block repeated, so the in-memory digest over the block
// fed the same number of times covers exactly the file's bytes.
constexpr uint64_t kBlock = 256 * kMiB;

// Each turn takes a key and its number, and getline drops the rest of the line, such as the unit.
// Without a readable MemAvailable line the result is 0, which makes Run fall back to a single
// block.
uint64_t MemAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return 0;
}

// Writes two lower-case digits per byte, high half first, so 0xAF becomes "af". Run compares this
// text with MD5Hex's result as plain strings, so the format has to match.
std::string Hex(const unsigned char* d, unsigned n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// `block` must hold kBlock bytes. Feeding it `passes` times into one context gives the digest of
// the copies joined together, without needing memory for the whole file.
std::string MemoryMD5(const uint8_t* block, int passes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr);
  for (int i = 0; i < passes; ++i) EVP_DigestUpdate(md.get(), block, kBlock);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md.get(), d, &n);
  return Hex(d, n);
}

// Opens the file anew on each call, so opening and closing count in the timed figure.
std::string FileMD5(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("could not open " + path);
  auto src = imageio::FileSource::FromFd(fd);
  if (!src.ok()) {
    ::close(fd);
    throw std::runtime_error(src.error().Message());
  }
  auto hex = hashing::algos::MD5Hex(*src);
  ::close(fd);
  if (!hex.ok()) throw std::runtime_error(hex.error().Message());
  return *hex;
}

int Run(int argc, char** argv) {
  int reps = 5;
  uint64_t want = 1024 * kMiB;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mib" && i + 1 < argc) {
      // Rounds down to whole blocks, with one as the least: 700 gives 2 blocks or 512 MiB, while
      // 100 gives 256 MiB.
      want = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10) * kMiB / kBlock) * kBlock;
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--mib N (a multiple of 256)]\n", argv[0]);
      return 2;
    }
  }

  ScratchDir dir;
  struct statvfs vfs {};
  if (statvfs(dir.path().c_str(), &vfs) != 0) throw std::runtime_error("statvfs failed");
  const uint64_t disk_free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t mem_free = MemAvailable();
  // For the default 1024 MiB the check below asks for 2048 MiB of free disk and 2304 MiB of
  // available memory. A total of one block is used without this check.
  uint64_t total = want;
  // Room for the file with a margin on disk, and for the file in the page
  // cache plus the in-memory block; otherwise the smaller size.
  if (total > kBlock && (disk_free < total + 1024 * kMiB || mem_free < total + kBlock + 1024 * kMiB)) {
    std::printf("  only %.1f GB free on disk and %.1f GB of memory available: using %llu MiB "
                "instead of %llu MiB\n",
                disk_free / 1e9, mem_free / 1e9, static_cast<unsigned long long>(kBlock / kMiB),
                static_cast<unsigned long long>(total / kMiB));
    total = kBlock;
  }
  // Divides without remainder, because total is a multiple of kBlock; 1024 MiB gives 4 passes.
  const int passes = static_cast<int>(total / kBlock);

  std::unique_ptr<uint8_t[]> block(new uint8_t[kBlock]);
  // The state must not start at zero, since shifts and xors would keep it there. A fixed seed
  // gives the same bytes on every run.
  uint64_t s = 0x9E3779B97F4A7C15ULL;
  for (uint64_t i = 0; i < kBlock; i += 8) {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    const uint64_t v = s * 0x2545F4914F6CDD1DULL;
    std::memcpy(&block[i], &v, 8);
  }

  const std::string path = dir.File("large.bin");
  double t0 = Now();
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("could not create " + path);
    for (int p = 0; p < passes; ++p) {
      // write may take fewer bytes than asked, so off advances by what was really written until
      // the block is complete.
      for (uint64_t off = 0; off < kBlock;) {
        const ssize_t n = ::write(fd, block.get() + off, kBlock - off);
        if (n <= 0) {
          ::close(fd);
          throw std::runtime_error("could not write " + path);
        }
        off += static_cast<uint64_t>(n);
      }
    }
    // Written back now, so that no writeback runs while the timing does.
    fdatasync(fd);
    ::close(fd);
  }
  const double write_s = Now() - t0;
  t0 = Now();
  {
    // Once through, so the timed reads come from the page cache.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[4 * kMiB]);
    while (::read(fd, scratch.get(), 4 * kMiB) > 0) {
    }
    ::close(fd);
  }
  std::printf("  %llu MiB file written in %.1f s, read once in %.2f s\n",
              static_cast<unsigned long long>(total / kMiB), write_s, Now() - t0);
  std::fflush(stdout);

  std::vector<double> file_s, mem_s;
  std::string file_hex, mem_hex;
  // Both sides run in every round, so a slow spell of the machine tends to touch both medians.
  for (int i = 0; i < reps; ++i) {
    t0 = Now();
    file_hex = FileMD5(path);
    file_s.push_back(Now() - t0);
    t0 = Now();
    mem_hex = MemoryMD5(block.get(), passes);
    mem_s.push_back(Now() - t0);
  }
  if (file_hex != mem_hex) {
    ReportBroken("md5", "digests differ: file " + file_hex + ", memory " + mem_hex);
    return 1;
  }
  const double mb = static_cast<double>(total) / 1e6;
  // Both speeds cover the same number of bytes, so their ratio is memory time over file time: 1.9
  // s in memory against 2.0 s from the file gives 0.95, above the 0.90 bound.
  const double file_speed = mb / Median(file_s), mem_speed = mb / Median(mem_s);
  std::printf("  MD5 of %llu MiB: MD5Hex(FileSource) %.0f MB/s (%.3f s), OpenSSL EVP in memory "
              "%.0f MB/s (%.3f s); medians of %d, interleaved; digest %s\n",
              static_cast<unsigned long long>(total / kMiB), file_speed, Median(file_s), mem_speed,
              Median(mem_s), reps, file_hex.c_str());
  return Report("md5", "file speed/memory speed", file_speed / mem_speed, Bound::kAtLeast, 0.90) ? 0
                                                                                                  : 1;
}

}  // namespace
}  // namespace vexo::bench

// Exit code 1 stands for a missed bound, differing digests or an exception, and 2 for wrong
// arguments.
int main(int argc, char** argv) {
  try {
    return vexo::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    vexo::bench::ReportBroken("md5", e.what());
    return 1;
  }
}
