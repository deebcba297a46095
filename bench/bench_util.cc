/*
 * Makes reproducible pictures, writes them as JPEG or PNG, and turns measured ratios into flushed
 * verdict lines. The photo writers pull rows from PhotoContent, top to bottom, into one reused row
 * buffer, so memory grows with width plus height and not with area. Its random state moves on with
 * each pixel, so seed, size and call order together fix the picture. Failures to create or write a
 * file throw, but errors inside libjpeg end the process.
 */
#include "bench_util.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <sstream>

namespace vexo::bench {

namespace fs = std::filesystem;

// Takes a copy, so sorting leaves the caller's samples in their order. The empty check keeps n / 2
// - 1 from wrapping. {3, 1, 2} gives v[1] = 2; {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The verdict uses the unrounded ratio, so 0.6004 against kAtMost 0.6 prints as 0.600 and still
// fails. A NaN ratio fails under each bound, because its comparisons are false.
bool Report(const std::string& name, const std::string& what, double ratio, Bound bound,
            double limit) {
  bool pass = false;
  const char* op = "";
  switch (bound) {
    case Bound::kBelow:
      pass = ratio < limit;
      op = "<";
      break;
    case Bound::kAtMost:
      pass = ratio <= limit;
      op = "<=";
      break;
    case Bound::kAtLeast:
      pass = ratio >= limit;
      op = ">=";
      break;
  }
  std::printf("RESULT %-7s %s = %.3f  limit %s %.2f  %s\n", name.c_str(), what.c_str(), ratio, op,
              limit, pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  return pass;
}

void ReportBroken(const std::string& name, const std::string& why) {
  std::printf("RESULT %-7s not measured: %s  FAIL\n", name.c_str(), why.c_str());
  std::fflush(stdout);
}

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "vexo-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("could not create a temporary folder");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload does not report failure by throwing, which matters because an
  // exception leaving a destructor ends the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

// The state must not be zero: the shifts and xors would keep it zero and every draw would be 0.
uint64_t NextRandom(uint64_t& s) {
  // xorshift64*: plenty for grain, and fast enough for pictures of tens of
  // millions of pixels.
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s * 0x2545F4914F6CDD1DULL;
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
// lies in [0, 1) and never rounds up to 1.
double UnitRandom(uint64_t& s) { return static_cast<double>(NextRandom(s) >> 11) / 9007199254740992.0; }

}  // namespace

// The sines are tabulated per column and per row, width + height values a term instead of width *
// height. Each UnitRandom call advances rng_, so adding or reordering draws changes the picture a
// seed gives.
PhotoContent::PhotoContent(int width, int height, uint64_t seed)
    : width_(width), height_(height), rng_(seed * 0x9E3779B97F4A7C15ULL + 1) {
  // Amplitudes keep every channel within 30..230: no pixel is white or dark
  // enough to look like a margin, as in an ordinary photograph.
  const double two_pi = 2 * std::numbers::pi;
  for (int c = 0; c < 3; ++c) {
    // Between 0.3 and 1.5 periods span the picture: a draw of 0.5 gives fx = 0.9, nine tenths of a
    // sine wave over the width.
    const double fx = 0.3 + 1.2 * UnitRandom(rng_), px = two_pi * UnitRandom(rng_);
    const double fy = 0.3 + 1.2 * UnitRandom(rng_), py = two_pi * UnitRandom(rng_);
    gx_[c].resize(width);
    gy_[c].resize(height);
    for (int x = 0; x < width; ++x) {
      gx_[c][x] = static_cast<float>(40 * std::sin(two_pi * fx * x / width + px));
    }
    for (int y = 0; y < height; ++y) {
      gy_[c][y] = static_cast<float>(35 * std::sin(two_pi * fy * y / height + py));
    }
  }
  const double wx = 1 + 3 * UnitRandom(rng_), wy = 1 + 3 * UnitRandom(rng_);
  const double qx = two_pi * UnitRandom(rng_), qy = two_pi * UnitRandom(rng_);
  wave_x_.resize(width);
  wave_y_.resize(height);
  for (int x = 0; x < width; ++x) {
    wave_x_[x] = static_cast<float>(std::sin(two_pi * wx * x / width + qx));
  }
  for (int y = 0; y < height; ++y) {
    wave_y_[y] = static_cast<float>(20 * std::sin(two_pi * wy * y / height + qy));
  }
}

// Draws from rng_ once per pixel, so asking for a row twice, or out of order, gives different
// grain. out must hold width_ * channels bytes.
void PhotoContent::Row(int y, int channels, uint8_t* out) {
  const float base[3] = {130.0f + gy_[0][y], 125.0f + gy_[1][y], 120.0f + gy_[2][y]};
  const float wy = wave_y_[y];
  for (int x = 0; x < width_; ++x, out += channels) {
    const uint64_t r = NextRandom(rng_);
    const float wave = wave_x_[x] * wy;
    for (int c = 0; c < 3; ++c) {
      // Grain of -8..+7 per channel from one draw.
      const float grain = static_cast<float>(static_cast<int>((r >> (16 * c)) & 15) - 8);
      const float v = base[c] + gx_[c][x] + wave + grain;
      out[c] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    if (channels == 4) out[3] = 255;
  }
}

namespace {

// The result of fclose is dropped here, so the writers flush explicitly first to catch bytes that
// could not be written.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr OpenForWriting(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) throw std::runtime_error("could not create " + path);
  return f;
}

// An RGB encoder writing to f with the library's defaults. The library's
// default error handler exits the process, which is what a benchmark that
// cannot write its own input should do anyway.
void SetUpRgbJpeg(jpeg_compress_struct& cinfo, jpeg_error_mgr& err, FILE* f, int width,
                  int height) {
  // cinfo keeps a pointer to err, so the caller must keep both alive until jpeg_destroy_compress.
  // The handler is set first because jpeg_create_compress can already report errors.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space, so it follows that assignment. It also resets quality, sampling and scan
  // settings, so callers make their changes afterwards.
  jpeg_set_defaults(&cinfo);
}

}  // namespace

void WriteJpeg(const std::string& path, int width, int height, int quality, uint64_t seed) {
  FilePtr f = OpenForWriting(path);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  SetUpRgbJpeg(cinfo, err, f.get(), width, height);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  PhotoContent content(width, height, seed);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    content.Row(y, 3, row.data());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (std::fflush(f.get()) != 0) throw std::runtime_error("could not write " + path);
}

void WriteFlatProgressiveJpeg(const std::string& path, int width, int height) {
  FilePtr f = OpenForWriting(path);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  SetUpRgbJpeg(cinfo, err, f.get(), width, height);
  // The defaults sample luma 2 x 2 against 1 x 1 for chroma; lowering luma to 1 x 1 makes the
  // factors equal, so chroma is not reduced.
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (size_t i = 0; i < row.size(); i += 3) row[i] = 200, row[i + 1] = 120, row[i + 2] = 40;
  for (int y = 0; y < height; ++y) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  if (std::fflush(f.get()) != 0) throw std::runtime_error("could not write " + path);
}

void WritePng(const std::string& path, int width, int height, uint64_t seed, int channels) {
  FilePtr f = OpenForWriting(path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) throw std::runtime_error("could not set up the PNG encoder");
  // Everything with a destructor exists before the jump point, so a libpng
  // error unwinds past nothing.
  PhotoContent content(width, height, seed);
  std::vector<uint8_t> row(static_cast<size_t>(width) * channels);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("could not encode " + path);
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    content.Row(y, channels, row.data());
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(f.get()) != 0) throw std::runtime_error("could not write " + path);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("could not open " + path);
  // FileSize throws a filesystem_error, itself a runtime_error, if the size cannot be had. A size
  // of zero skips the read and returns an empty vector.
  std::vector<uint8_t> out(FileSize(path));
  if (!out.empty() && std::fread(out.data(), 1, out.size(), f.get()) != out.size()) {
    throw std::runtime_error("could not read " + path);
  }
  return out;
}

uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

namespace {

// A line such as "VmRSS:   5120 kB" yields 5120 * 1024 = 5242880; extraction skips the blanks and
// stops before the unit. The colon in the prefix keeps longer field names from matching.
uint64_t StatusField(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      std::istringstream ss(line.substr(prefix.size()));
      uint64_t kb = 0;
      ss >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

}  // namespace

uint64_t ResidentBytes() { return StatusField("VmRSS"); }
uint64_t PeakResidentBytes() { return StatusField("VmHWM"); }

}  // namespace vexo::bench
