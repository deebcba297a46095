// Shared pieces of the benchmark programs: timing, the report lines the
// bench script collects, scratch folders, and generated pictures.
//
// Every measurement is a ratio of two figures taken side by side in the same
// run, so a slow or busy machine moves both and the ratio stays meaningful.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::bench {

// Seconds since an arbitrary start, monotonic.
inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v);

// How a ratio is held against its limit.
enum class Bound {
  kBelow,    // ratio < limit
  kAtMost,   // ratio <= limit
  kAtLeast,  // ratio >= limit
};

// Prints the verdict of one measurement as a line of its own:
//   RESULT <name> <what>=<ratio> limit <op> <limit> PASS|FAIL
// and returns whether it passed. The bench script gathers these lines into
// its summary.
bool Report(const std::string& name, const std::string& what, double ratio, Bound bound,
            double limit);

// A measurement that could not be taken counts as a failure.
void ReportBroken(const std::string& name, const std::string& why);

// A fresh folder under the temporary directory, removed with its content.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Photo-like content: smooth colour gradients of low frequency with grain on
// top, different for every seed. Rows come out one at a time so that large
// pictures are never held whole.
class PhotoContent {
 public:
  PhotoContent(int width, int height, uint64_t seed);
  // Fills row y with width pixels of `channels` bytes (3: RGB, 4: RGBA with
  // an opaque alpha).
  void Row(int y, int channels, uint8_t* out);

 private:
  int width_, height_;
  uint64_t rng_;
  // Per-channel gradient terms along x and along y, in 8-bit units.
  std::vector<float> gx_[3], gy_[3];
  std::vector<float> wave_x_, wave_y_;
};

// Writes a baseline JPEG (4:2:0, the library's defaults) of photo-like content.
// Throws std::runtime_error on failure.
void WriteJpeg(const std::string& path, int width, int height, int quality, uint64_t seed);
// Writes a progressive JPEG of one flat colour with every component at full
// resolution: the smallest file for its size, and the most memory to decode
// (coefficient buffers of 1.5 times the RGBA picture). Throws
// std::runtime_error on failure.
void WriteFlatProgressiveJpeg(const std::string& path, int width, int height);
// Writes an 8-bit PNG of photo-like content at zlib's default level: RGBA with
// an opaque alpha when `channels` is 4, RGB when it is 3.
void WritePng(const std::string& path, int width, int height, uint64_t seed, int channels = 4);

std::vector<uint8_t> ReadWholeFile(const std::string& path);
uint64_t FileSize(const std::string& path);

// Resident set size and its peak of this process, from /proc/self/status,
// in bytes (0 when unknown).
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();

}  // namespace vexo::bench
