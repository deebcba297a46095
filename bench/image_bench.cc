// Perceptual hashing of large pictures against the raw speed of the decoding
// libraries, and the memory one hash needs against the decoded picture.
//
//   image_bench [--reps N] [--only jpeg|png|memory]
//
// jpeg:   hashing a 6000x4000 JPEG / decoding it alone with libjpeg-turbo
// png:    hashing a 4000x3000 RGBA PNG / decoding it alone with libpng
// memory: peak resident growth while hashing each / its 8-bit RGBA size
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_util.h"
#include "hashing/algos/crop/crop.h"
#include "hashing/algos/phash_config.h"
#include "hashing/algos/phash_hasher.h"
#include "hashing/algos/phash_math.h"
#include "hashing/imageio/decode.h"
#include "hashing/imageio/source.h"

namespace vexo::bench {
namespace {

using hashing::ImagePHashConfig;
using hashing::algos::ImagePHash;

constexpr int kJpegWidth = 6000, kJpegHeight = 4000, kJpegQuality = 90;
constexpr int kPngWidth = 4000, kPngHeight = 3000;

struct Picture {
  std::string name;  // "jpeg" or "png"
  std::string path;
  int width = 0, height = 0;
  size_t RgbaBytes() const { return static_cast<size_t>(width) * height * 4; }
};

// A checksum of a few decoded bytes, so that no decode can be optimised away
// and a blank result shows.
uint64_t Touch(const uint8_t* buf, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i += 4099) s = s * 31 + buf[i];
  return s;
}

// libjpeg-turbo at its own speed: the file read into memory, scanlines
// decoded straight into a fresh RGBA buffer, as the library's documentation
// has it.
uint64_t DecodeJpegRaw(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  const size_t stride = static_cast<size_t>(cinfo.output_width) * 4;
  const size_t size = stride * cinfo.output_height;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[size]);
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION y = cinfo.output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(16, cinfo.output_height - y);
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = buf.get() + (y + i) * stride;
    jpeg_read_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return Touch(buf.get(), size);
}

struct MemReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
  if (r->size - r->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// libpng at its own speed: the file read into memory, png_read_image into a
// fresh buffer. The bench's PNG is 8-bit RGBA, so no transform is needed.
uint64_t DecodePngRaw(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  MemReader reader{bytes.data(), bytes.size()};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &reader, ReadFromMemory);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB_ALPHA || png_get_bit_depth(png, info) != 8) {
    throw std::runtime_error("the bench PNG is not 8-bit RGBA");
  }
  const size_t stride = static_cast<size_t>(w) * 4;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[stride * h]);
  std::vector<png_bytep> rows(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = buf.get() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return Touch(buf.get(), stride * h);
}

uint64_t DecodeRaw(const Picture& p) {
  return p.name == "jpeg" ? DecodeJpegRaw(p.path) : DecodePngRaw(p.path);
}

// What the daemon does for the perceptual hash of one file.
hashing::HashOutcome HashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("could not open " + path);
  auto src = imageio::FileSource::FromFd(fd);
  if (!src.ok()) {
    ::close(fd);
    throw std::runtime_error(src.error().Message());
  }
  ImagePHash hasher;
  auto out = hasher.Hash(*src, ImagePHashConfig{}, {});
  ::close(fd);
  if (!out.ok()) throw std::runtime_error(out.error().Message());
  if (!out->handled || out->hashes.size() != 1) throw std::runtime_error("picture was not hashed");
  return std::move(*out);
}

double TimeIt(const std::function<void()>& fn) {
  const double t0 = Now();
  fn();
  return Now() - t0;
}

// Where the hasher's time goes: its decoder, then each step of the pipeline
// on the decoded picture. For reading a failure, not for the verdict.
void PrintStages(const Picture& p, int reps) {
  std::vector<double> decode, crop, resize, rest;
  for (int i = 0; i < reps; ++i) {
    const int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    auto src = imageio::FileSource::FromFd(fd);
    double t0 = Now();
    auto img = imageio::Decode(*src);
    decode.push_back(Now() - t0);
    ::close(fd);
    if (!img.ok()) throw std::runtime_error(img.error().Message());
    const auto limits = hashing::phash::CropLimitsFor(ImagePHashConfig{});
    imageio::Rect c;
    crop.push_back(TimeIt([&] {
      c = hashing::crop::FindContent(img->image, limits.minAlpha, limits.maxWhite);
    }));
    const imageio::Rect cut = imageio::Rect{c.x0 + 1, c.y0 + 1, c.x1 - 1, c.y1 - 1}.Intersect(
        img->image.bounds());
    hashing::phash::Square sq;
    resize.push_back(TimeIt([&] {
      sq = hashing::phash::Resize64(img->image, cut, hashing::phash::ResampleInput::kCutNRGBA8);
    }));
    rest.push_back(TimeIt([&] {
      sq = hashing::phash::GaussianBlur(sq, ImagePHashConfig{}.BlurSigma);
      const auto planes = hashing::phash::ToYCbCrA(sq);
      for (const auto& plane : planes) (void)hashing::phash::Dct8x8(plane);
    }));
  }
  std::printf("  %s hasher stages (median of %d): decode %.1f ms, crop %.2f ms, resize %.1f ms, "
              "blur+colour+dct %.2f ms\n",
              p.name.c_str(), reps, Median(decode) * 1e3, Median(crop) * 1e3, Median(resize) * 1e3,
              Median(rest) * 1e3);
}

bool SpeedBench(const Picture& p, int reps, double limit) {
  const char* lib = p.name == "jpeg" ? "libjpeg-turbo" : "libpng";
  // One untimed round of each: page cache, allocator and code warm.
  (void)DecodeRaw(p);
  (void)HashFile(p.path);
  std::vector<double> decode, hash;
  uint64_t sink = 0;
  for (int i = 0; i < reps; ++i) {
    decode.push_back(TimeIt([&] { sink += DecodeRaw(p); }));
    hash.push_back(TimeIt([&] { (void)HashFile(p.path); }));
  }
  const double d = Median(decode), h = Median(hash);
  std::printf("  %s %dx%d, %.1f MB file: decode alone (%s) %.1f ms, hash (ImagePHash) %.1f ms "
              "(medians of %d, interleaved; checksum %llx)\n",
              p.name.c_str(), p.width, p.height, FileSize(p.path) / 1e6, lib, d * 1e3, h * 1e3, reps,
              static_cast<unsigned long long>(sink & 0xffff));
  PrintStages(p, 3);
  return Report(p.name, "hash/decode", h / d, Bound::kAtMost, limit);
}

struct MemoryFigures {
  uint64_t before = 0;       // resident just before hashing
  uint64_t peak = 0;         // VmHWM after hashing
  uint64_t maxrss = 0;       // getrusage's peak, a cross-check
  int32_t peak_reset = 0;    // whether the peak could be reset to the current size first
  int32_t ok = 0;
};

// Hashes the picture once in a child process, so that nothing the parent
// allocated or freed before counts, and reports its peak resident growth.
MemoryFigures MeasureInChild(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    MemoryFigures f;
    {
      // Since Linux 4.0 writing 5 sets the peak back to the current size.
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
      reset.flush();
      f.peak_reset = reset.good() ? 1 : 0;
    }
    f.before = ResidentBytes();
    try {
      (void)HashFile(path);
      f.ok = 1;
    } catch (...) {
    }
    f.peak = PeakResidentBytes();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    f.maxrss = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  MemoryFigures f;
  const ssize_t n = read(fds[0], &f, sizeof f);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (n != static_cast<ssize_t>(sizeof f) || !f.ok) throw std::runtime_error("hashing in the child failed");
  return f;
}

bool MemoryBench(const Picture& p, double limit) {
  const MemoryFigures f = MeasureInChild(p.path);
  const double growth = static_cast<double>(f.peak > f.before ? f.peak - f.before : 0);
  std::printf("  %s memory: resident before %.1f MB, peak %.1f MB (getrusage %.1f MB%s), growth "
              "%.1f MB; decoded RGBA %dx%dx4 = %.1f MB\n",
              p.name.c_str(), f.before / 1e6, f.peak / 1e6, f.maxrss / 1e6,
              f.peak_reset ? "" : "; peak could not be reset, it includes the start-up", growth / 1e6,
              p.width, p.height, p.RgbaBytes() / 1e6);
  return Report(p.name + "-mem", "peak growth/RGBA size", growth / static_cast<double>(p.RgbaBytes()),
                Bound::kBelow, limit);
}

int Run(int argc, char** argv) {
  int reps = 7;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--reps N] [--only jpeg|png|memory]\n", argv[0]);
      return 2;
    }
  }
  auto wanted = [&](const char* what) { return only.empty() || only == what; };

  ScratchDir dir;
  Picture jpeg{"jpeg", dir.File("large.jpg"), kJpegWidth, kJpegHeight};
  Picture png{"png", dir.File("large.png"), kPngWidth, kPngHeight};
  double t0 = Now();
  WriteJpeg(jpeg.path, jpeg.width, jpeg.height, kJpegQuality, 1);
  std::printf("  wrote %dx%d JPEG (quality %d, %.1f MB) in %.1f s\n", jpeg.width, jpeg.height,
              kJpegQuality, FileSize(jpeg.path) / 1e6, Now() - t0);
  if (wanted("png") || wanted("memory")) {
    t0 = Now();
    WritePng(png.path, png.width, png.height, 2);
    std::printf("  wrote %dx%d RGBA PNG (%.1f MB) in %.1f s\n", png.width, png.height,
                FileSize(png.path) / 1e6, Now() - t0);
  }
  std::fflush(stdout);

  bool ok = true;
  // Memory first: the children then fork from a process that has hashed
  // nothing yet.
  if (wanted("memory")) {
    ok &= MemoryBench(jpeg, 2.5);
    ok &= MemoryBench(png, 2.5);
  }
  if (wanted("jpeg")) ok &= SpeedBench(jpeg, reps, 1.5);
  if (wanted("png")) ok &= SpeedBench(png, reps, 1.3);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace vexo::bench

int main(int argc, char** argv) {
  try {
    return vexo::bench::Run(argc, argv);
  } catch (const std::exception& e) {
    vexo::bench::ReportBroken("image", e.what());
    return 1;
  }
}
