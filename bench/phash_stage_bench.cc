// What each stage of the perceptual hash costs on one ordinary photo-sized
// picture (640 x 480, opaque, noisy): content bounds, resampling to 64 x 64,
// blur, colour conversion and the transform of the four planes. Each figure
// is the median over rounds of the mean time of one call.
//
//   phash_stage_bench [--reps N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hashing/algos/crop/crop.h"
#include "hashing/algos/phash_blur.h"
#include "hashing/algos/phash_colour.h"
#include "hashing/algos/phash_dct.h"
#include "hashing/algos/phash_resize.h"

namespace {

using namespace vexo::hashing;
using vexo::imageio::Image;
using vexo::imageio::PixelFormat;
using vexo::imageio::Rect;

// A smooth gradient with noise on it, as a photo's pixels are.
Image Photo(int w, int h) {
  Image img(PixelFormat::kNRGBA8, Rect{0, 0, w, h});
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.Row(y);
    for (int x = 0; x < w; ++x) {
      const int noise = static_cast<int>(rng() % 32);
      row[4 * x] = static_cast<uint8_t>((x * 200 / w + noise) & 0xff);
      row[4 * x + 1] = static_cast<uint8_t>((y * 200 / h + noise) & 0xff);
      row[4 * x + 2] = static_cast<uint8_t>(((x + y) * 100 / (w + h) + noise) & 0xff);
      row[4 * x + 3] = 255;
    }
  }
  return img;
}

// Median over `rounds` of the mean microseconds of one call of `f`.
double Micros(int rounds, int calls, const std::function<void()>& f) {
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
    per.push_back(d.count() / calls);
  }
  std::nth_element(per.begin(), per.begin() + rounds / 2, per.end());
  return per[static_cast<size_t>(rounds / 2)];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reps") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const Image photo = Photo(640, 480);
  const phash::Square sq = phash::Resize64(photo, photo.bounds(), phash::ResampleInput::kCutNRGBA8);
  const phash::Square blurred = phash::GaussianBlur(sq, 0.3);
  const phash::Planes planes = phash::ToYCbCrA(blurred);
  volatile uint64_t sink = 0;
  struct Stage {
    const char* what;
    int calls;
    std::function<void()> run;
  };
  const std::vector<Stage> stages = {
      {"content bounds of the 640x480 picture (one worker)", 200,
       [&] {
         sink = sink + static_cast<uint64_t>(crop::FindContent(photo, 0, 0xffff, 1).Width());
       }},
      {"resampling the 640x480 picture to 64x64", 200,
       [&] {
         sink =
             sink + phash::Resize64(photo, photo.bounds(), phash::ResampleInput::kCutNRGBA8).px[7];
       }},
      {"blur of the 64x64 picture, sigma 0.3", 2000,
       [&] { sink = sink + phash::GaussianBlur(sq, 0.3).px[9]; }},
      {"colour conversion of the 64x64 picture to four planes", 2000,
       [&] { sink = sink + phash::ToYCbCrA(blurred)[0][5]; }},
      {"transform of the four planes, 8x8 coefficients each", 2000,
       [&] {
         for (const auto& p : planes) sink = sink + static_cast<uint64_t>(phash::Dct8x8(p)[1]);
       }},
  };
  for (const Stage& s : stages) {
    std::printf("%8.2f us  %s\n", Micros(rounds, s.calls, s.run), s.what);
  }
  return 0;
}
