/*
 * Hashes generated pictures with a debug folder set and looks at what lands on disk and what
 * reaches the logger. The fixture gives each test its own folder path, and Run collects logged
 * failures in logged_, which a test clears between runs when it counts them. The tests cover the
 * set of stages written, and three kinds of failure: the folder, one stage's file, and the
 * encoder.
 */
#include "hashing/algos/phash_debug_images.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hashing/algos/phash_test_pictures.h"

namespace vexo::hashing {
namespace {

using namespace phash_test;

// Owns copies of the text, because the logger receives string views that need not outlive the
// call.
struct LoggedFailure {
  std::string msg, field, value, error;
};

class DebugImagesTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. The folder is removed but not created,
  // so that the code under test has to create it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("phash-debug-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The source type passed here is the prefix of the file names that the tests expect.
  PictureHash Run(const Image& img, const ImagePHashConfig& cfg) {
    return ComputePictureHash(img, cfg, "image.phash.layer.1.0", false, ReferenceFindContent,
                              [&](std::string_view msg, std::string_view field,
                                  std::string_view value, const Error& err) {
                                logged_.push_back({std::string(msg), std::string(field),
                                                   std::string(value), err.Message()});
                              });
  }

  // A missing or short file leaves zeros in sig, so it compares unequal instead of failing
  // separately.
  static bool IsPng(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    return std::string_view(sig, 8) == "\x89PNG\r\n\x1a\n";
  }

  // Sorted because directory iteration has no specified order; expected lists must be in sorted
  // order too.
  static std::vector<std::string> Files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
  std::vector<LoggedFailure> logged_;
};

TEST_F(DebugImagesTest, EveryStageIsWritten) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 90, 70}, Content);
  ImagePHashConfig cfg;
  // Neither level exists yet, so the parents have to be created as well.
  const auto folder = dir_ / "a" / "b";
  cfg.DebugSaveImageFolder = folder.string();
  PictureHash with = Run(img, cfg);
  const std::vector<std::string> all = {
      "image.phash.layer.1.0.blurred.png", "image.phash.layer.1.0.cropped.png",
      "image.phash.layer.1.0.original.png", "image.phash.layer.1.0.resized.png"};
  EXPECT_EQ(Files(folder), all);
  for (const auto& f : all) EXPECT_TRUE(IsPng(folder / f)) << f;
  EXPECT_TRUE(logged_.empty());
  // Writing the debug pictures must not alter the hash.
  EXPECT_EQ(with.data, Hash(img).data);

  // No blur, no blurred picture; the whole picture, no cropped one.
  std::filesystem::remove_all(folder);
  cfg.BlurSigma = 0;
  cfg.NoCropToContent = true;
  Run(img, cfg);
  EXPECT_EQ(Files(folder), (std::vector<std::string>{"image.phash.layer.1.0.original.png",
                                                     "image.phash.layer.1.0.resized.png"}));
}

TEST_F(DebugImagesTest, FailuresAreLoggedAndHashingGoesOn) {
  Image img = Make8(PixelFormat::kNRGBA8, Rect{0, 0, 90, 70}, Content);
  const PictureHash plain = Hash(img);

  // The folder's place is taken by a file.
  std::filesystem::create_directories(dir_);
  const std::string blocked = (dir_ / "file").string();
  std::ofstream(blocked) << "x";
  ImagePHashConfig cfg;
  cfg.DebugSaveImageFolder = blocked;
  EXPECT_EQ(Run(img, cfg).data, plain.data);
  // One failure for each of the four stages: Save tries to create the folder anew every time and
  // returns before opening a file.
  ASSERT_EQ(logged_.size(), 4u);
  for (const auto& l : logged_) {
    EXPECT_EQ(l.msg, "could not create directories");
    EXPECT_EQ(l.field, "Directory");
    EXPECT_EQ(l.value, blocked);
    // The wording of the cause comes from the system, so it is only required to be present.
    EXPECT_FALSE(l.error.empty());
  }

  // One stage's file name is taken by a folder.
  logged_.clear();
  cfg.DebugSaveImageFolder = dir_.string();
  // Opening a directory for writing fails, so this one stage is logged while the others are still
  // written.
  const auto taken = dir_ / "image.phash.layer.1.0.resized.png";
  std::filesystem::create_directories(taken);
  EXPECT_EQ(Run(img, cfg).data, plain.data);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].msg, "could not create image file");
  EXPECT_EQ(logged_[0].field, "Filename");
  EXPECT_EQ(logged_[0].value, taken.string());
  EXPECT_TRUE(IsPng(dir_ / "image.phash.layer.1.0.blurred.png"));

  // A picture the encoder refuses (no pixels at all).
  logged_.clear();
  std::filesystem::remove_all(dir_);
  // Save creates the file before encoding, so the path is shown to be writable and the failure is
  // reported as the encoder's. The single entry names the original stage, so no later stage may
  // log anything for an empty picture.
  Run(Image(PixelFormat::kNRGBA8, Rect{}), cfg);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].msg, "could not encode png");
  EXPECT_EQ(logged_[0].field, "Filename");
  EXPECT_EQ(logged_[0].value, (dir_ / "image.phash.layer.1.0.original.png").string());
}

}  // namespace
}  // namespace vexo::hashing
