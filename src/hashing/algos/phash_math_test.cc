/*
 * Checks the whole hash on synthetic pictures, from pixels to region, coefficients, blob and text.
 * The tests build on one another's facts: blank input fixes the zero point, placement on different
 * canvases must change nothing, and the same input must give the same result on several threads.
 * The last test pins exact outputs, so a change that is merely consistent with itself still fails
 * there.
 */
#include "hashing/algos/phash_math.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>
#include <vector>

#include "hashing/algos/phash_test_pictures.h"

namespace vexo::hashing {
namespace {

using namespace phash_test;
using phash::Square;
using phash::SquareForm;

TEST(PHashMathTest, BlankPicture) {
  Image clear =
      Make8(PixelFormat::kNRGBA8, Rect{0, 0, 100, 80}, [](int, int) { return Px(9, 9, 9, 8); });
  // The black bar is 80 pixels wide but 2 high. The cut takes one pixel off each side, so its
  // height becomes 2 - 2 = 0 and the picture counts as blank although it has content.
  Image thin = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 100, 80}, [](int x, int y) {
    return x >= 10 && x < 90 && y >= 30 && y < 32 ? Px(0, 0, 0, 255) : Px(255, 255, 255, 255);
  });
  for (const Image* img : {&clear, &thin}) {
    ImagePHashConfig cfg;
    cfg.BlurSigma = 0;
    PictureHash h = Hash(*img, cfg);
    EXPECT_EQ(h.region, (Rect{0, 0, 64, 64}));
    for (const auto& list : h.continuous) {
      for (double v : list) EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(h.value, std::string(32, '0'));
    auto data = ParseImagePHashData(h.data);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->ContentWidth, 64);
    EXPECT_EQ(data->ContentHeight, 64);

    // Blurred, it goes through RGBA and comes out transparent: Y 0, Cb and
    // Cr 128, alpha 0.
    h = Hash(*img);
    // Coefficient 0 is the plain sum of the 64 x 64 = 4096 samples, so a plane filled with 128
    // gives 128 * 4096 = 524288.
    EXPECT_EQ(h.continuous[1][0], 128.0 * 4096);
    EXPECT_EQ(h.continuous[2][0], 128.0 * 4096);
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(h.continuous[0][i], 0.0);
      EXPECT_EQ(h.continuous[3][i], 0.0);
      if (i > 0) {
        // The cosine terms of a constant non-zero plane cancel only up to rounding, hence a
        // tolerance here, while the all-zero planes above must give exact zeros.
        EXPECT_NEAR(h.continuous[1][i], 0, 1e-6);
      }
    }
    EXPECT_EQ(h.value, std::string(32, '0'));
  }

  // Three pixels thick leaves one.
  Image three = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 20, 20}, [](int x, int y) {
    return x >= 5 && x < 8 && y >= 5 && y < 8 ? Px(10, 20, 30, 255) : Px(0, 0, 0, 0);
  });
  EXPECT_EQ(Hash(three).region, (Rect{0, 0, 1, 1}));
}

TEST(PHashMathTest, CanvasDoesNotChangeTheHash) {
  const int w = 150, h = 100;
  Image bare = Make8(PixelFormat::kNRGBA8, Rect{0, 0, w, h}, Content);
  const PictureHash want = Hash(bare);
  // One pixel goes from each side: 150 x 100 becomes 148 x 98.
  EXPECT_EQ(want.region, (Rect{0, 0, w - 2, h - 2}));

  struct Canvas {
    const char* name;
    NRGBA8 margin;
    Rect bounds;
  };
  // Each margin must be judged as no content, including the ones just short of white and just
  // short of transparent. The bounds also vary the origin, with positive and negative corners.
  const Canvas canvases[] = {
      {"transparent", Px(0, 0, 0, 0), Rect{0, 0, 300, 200}},
      {"white", Px(255, 255, 255, 255), Rect{0, 0, 300, 200}},
      {"nearly white", Px(250, 251, 252, 255), Rect{100, 50, 290, 170}},
      {"nearly transparent", Px(0, 0, 0, 12), Rect{-40, -30, 200, 90}},
  };
  for (const Canvas& c : canvases) {
    // The offset of 17, 9 keeps the content wholly inside each canvas: for the third one it spans
    // 117 to 267 across and 59 to 159 down, within 290 and 170.
    const int ox = c.bounds.x0 + 17, oy = c.bounds.y0 + 9;
    Image placed = Make8(PixelFormat::kNRGBA8, c.bounds, [&](int x, int y) {
      bool inside = x >= ox && x < ox + w && y >= oy && y < oy + h;
      return inside ? Content(x - ox, y - oy) : c.margin;
    });
    PictureHash got = Hash(placed);
    EXPECT_EQ(got.region, want.region) << c.name;
    EXPECT_EQ(got.continuous, want.continuous) << c.name;
    EXPECT_EQ(got.data, want.data) << c.name;
    EXPECT_EQ(got.value, want.value) << c.name;
  }

  // Counting white as content keeps the margin.
  Image on_white = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 300, 200}, [&](int x, int y) {
    return x >= 17 && x < 17 + w && y >= 9 && y < 9 + h ? Content(x - 17, y - 9)
                                                        : Px(255, 255, 255, 255);
  });
  ImagePHashConfig cfg;
  cfg.NoCropWhite = true;
  // The whole canvas is content now, and only the one-pixel trim is left: 300 - 2 by 200 - 2.
  EXPECT_EQ(Hash(on_white, cfg).region, (Rect{0, 0, 298, 198}));
}

TEST(PHashMathTest, NoCropToContent) {
  ImagePHashConfig cfg;
  cfg.NoCropToContent = true;
  Image img = Make8(PixelFormat::kNRGBA8, Rect{10, 20, 110, 100},
                    [](int x, int y) { return x < 30 ? Px(0, 0, 0, 0) : Content(x, y); });
  // The finder passed in reports a failure if it is called, which proves that the search is
  // skipped and not just ignored.
  PictureHash h = ComputePictureHash(img, cfg, "s", false, [](const Image&, uint16_t, uint16_t) {
    ADD_FAILURE() << "content finder called";
    return Rect{};
  });
  // Uncropped, the region keeps its origin at 10, 20. The blob holds only its size, 100 x 80.
  EXPECT_EQ(h.region, img.bounds());
  EXPECT_TRUE(h.value.empty());
  auto data = ParseImagePHashData(h.data);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->ContentWidth, 100);
  EXPECT_EQ(data->ContentHeight, 80);

  // In their own layout, 16-bit pictures resample with 16-bit weights; an
  // opaque one agrees closely with its 8-bit twin.
  Image wide16 = Make16(Rect{0, 0, 130, 70}, OpaqueContent16);
  Image wide8 = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 130, 70}, OpaqueContent);
  PictureHash h16 = Hash(wide16, cfg), h8 = Hash(wide8, cfg);
  for (int c = 0; c < 4; ++c) {
    for (int i = 0; i < 64; ++i) {
      // As coefficient 0 sums 4096 samples, this tolerance of 6144 allows a mean difference of 1.5
      // levels per sample.
      EXPECT_NEAR(h16.continuous[c][i], h8.continuous[c][i], 4096 * 1.5) << c << " " << i;
    }
  }
}

TEST(PHashMathTest, SixteenBitPicturesAreCutAs8Bit) {
  Image p16 = Make16(Rect{0, 0, 90, 70}, OpaqueContent16);
  Image p8 = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 90, 70}, OpaqueContent);
  // Cropping resamples the cut in 8 bits, so the two blobs must match byte for byte, with no
  // tolerance as in the uncropped case.
  EXPECT_EQ(Hash(p16).data, Hash(p8).data);
}

TEST(PHashMathTest, SameResultEveryTime) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 333, 217}, Content);
  const PictureHash first = Hash(img);
  std::vector<PictureHash> results(4);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each one writes to its own element
  // and none moves. The results are read only after the joins.
  for (auto& r : results) threads.emplace_back([&] { r = Hash(img); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.data, first.data);
    EXPECT_EQ(r.value, first.value);
    EXPECT_EQ(r.continuous, first.continuous);
  }
  EXPECT_EQ(first.value.size(), 32u);
  EXPECT_EQ(first.value.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.value, fmt::format("{:016x}{:016x}", phash::Discretise(first.continuous[0]),
                                     phash::Discretise(first.continuous[3])));
}

// A digest of the blob lets a test pin each of its bytes with a single short string.
std::string Sha256Hex(const std::vector<uint8_t>& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Stored hashes must not drift: this synthetic picture's hash is pinned. A
// failure here means every hash the application has stored would change.
TEST(PHashMathTest, Golden) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 200, 150}, [](int x, int y) {
    if (x < 6 || y < 4) return Px(0, 0, 0, 0);
    if (x >= 190 || y >= 141) return Px(255, 255, 255, 255);
    // Alpha runs from 40 to 255 here, so translucent pixels take part in the pinned result.
    return Px(x * 255 / 199, y * 255 / 149, (x + y) * 7 % 256, 40 + (x * 3 + y * 5) % 216);
  });
  PictureHash h = Hash(img);
  // Content spans x 6 to 189 and y 4 to 140, which is 184 x 137; the one-pixel trim leaves 182 x
  // 135.
  EXPECT_EQ(h.region, (Rect{0, 0, 182, 135}));
  EXPECT_EQ(h.value, "80455951557df957f9ace9aca9aca902");
  EXPECT_EQ(Sha256Hex(h.data), "a74dd26c2f5c696d3b6f139ff9a00e36bd36d787bbd8522655fecbc9e16324b1");
  // Hexadecimal floats show each bit of the double, so even a last-bit drift fails. This one is
  // 496377, a mean Y of about 121.2 over 4096 samples.
  EXPECT_EQ(fmt::format("{:a}", h.continuous[0][0]), "0x1.e4be4p+18");
  EXPECT_EQ(fmt::format("{:a}", h.continuous[3][9]), "-0x1.8af301b02e0f8p+5");

  ImagePHashConfig sharp;
  sharp.BlurSigma = 0;
  PictureHash s = Hash(img, sharp);
  // The text equals the blurred one because discretising hides so small a change. The digest and
  // the coefficient tell the two apart: blurring moves the latter from about -48.75 to -49.37.
  EXPECT_EQ(s.value, "80455951557df957f9ace9aca9aca902");
  EXPECT_EQ(Sha256Hex(s.data), "dbd5ee0fb53822cd4edd91e16bdfb0b832bae1b95583143cb5129e3e1ea18d43");
  EXPECT_EQ(fmt::format("{:a}", s.continuous[3][9]), "-0x1.8607644bf0bdfp+5");
}

}  // namespace
}  // namespace vexo::hashing
