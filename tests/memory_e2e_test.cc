// Picture memory across calls, through the built daemon: large pictures
// hashed at once stay within the daemon's picture memory budget, every one of
// them is still answered, and the memory goes back to the system afterwards.
#include <gtest/gtest.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

// Shadow memory and the sanitizers' own allocators make resident figures
// meaningless; the behaviour is still checked. gcc says a sanitizer is on
// with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXO_SANITIZED 1
#endif
#endif
#ifdef VEXO_SANITIZED
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

constexpr uint64_t kMiB = 1 << 20;

// A progressive JPEG with every component at full resolution, the layout
// whose decoding holds the most: coefficient buffers of 1.5 times the RGBA
// picture beside it. A mild pattern keeps the file clear of the
// pixels-per-byte cap.
void WriteProgressiveJpeg(const std::string& path, int side) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = cinfo.image_height = static_cast<JDIMENSION>(side);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(side) * 3);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      row[3 * x] = static_cast<uint8_t>((x + y) / 64);
      row[3 * x + 1] = static_cast<uint8_t>(x / 32);
      row[3 * x + 2] = 128;
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

// A figure of /proc/<pid>/status ("VmRSS", "VmHWM") in bytes.
uint64_t StatusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Hashes one file on a GetHash stream of its own.
pb::HashCollection HashOne(const std::shared_ptr<grpc::Channel>& channel, const std::string& path) {
  auto stub = pb::FileUtil::NewStub(channel);
  auto r = RunStream(*stub, &pb::FileUtil::Stub::GetHash, {HashRequest(path, path)}, 120s);
  EXPECT_EQ(r.written, 1u);
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.replies.size(), 1u);
  return r.replies.empty() ? pb::HashCollection() : std::move(r.replies[0]);
}

class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~EnvironmentVariable() { unsetenv(name_); }

 private:
  const char* name_;
};

class MemoryE2E : public ::testing::Test {
 protected:
  // The picture memory budget the daemon gets.
  static constexpr uint64_t kBudget = 256 * kMiB;
  // How far above its idle figure the daemon may stay once done.
  static constexpr uint64_t kIdleSlack = 30'000'000;

  void SetUp() override {
    {
      EnvironmentVariable budget("VEXO_PICTURE_MEMORY_MB", std::to_string(kBudget / kMiB));
      daemon_.emplace();
    }
    ASSERT_TRUE(daemon_->WaitServing()) << daemon_->Stderr();
    std::this_thread::sleep_for(1s);
    idle_ = StatusBytes(daemon_->pid(), "VmRSS");
  }

  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
  }

  // `count` progressive JPEGs of side x side pixels.
  std::vector<std::string> Pictures(int side, int count) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(dir_.File(std::to_string(side) + "_" + std::to_string(i) + ".jpg"));
      if (i == 0) {
        WriteProgressiveJpeg(files[0], side);
      } else {
        std::filesystem::copy_file(files[0], files[i]);
      }
    }
    return files;
  }

  // Hashes every file on a stream of its own, all at once, and checks that
  // each got its MD5 and its flat perceptual hash.
  void HashConcurrently(const std::vector<std::string>& files) {
    // One connection carries every stream, as the application's does.
    const auto channel = daemon_->Channel();
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s));
    std::vector<pb::HashCollection> replies(files.size());
    std::vector<std::thread> clients;
    for (size_t i = 0; i < files.size(); ++i) {
      clients.emplace_back([&, i] { replies[i] = HashOne(channel, files[i]); });
    }
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i]);
      ASSERT_EQ(replies[i].hashes_size(), 2);
      EXPECT_EQ(replies[i].hashes(0).sourcetype(), "file.md5");
      EXPECT_EQ(replies[i].hashes(1).sourcetype(), "image.phash.flat");
      EXPECT_EQ(replies[i].hashes(1).value().size(), 32u);
    }
  }

  // The resident size comes back to near its idle figure within 5 s.
  void ExpectResidentBackToIdle() {
    uint64_t resident = StatusBytes(daemon_->pid(), "VmRSS");
    for (int i = 0; i < 50 && resident > idle_ + kIdleSlack; ++i) {
      std::this_thread::sleep_for(100ms);
      resident = StatusBytes(daemon_->pid(), "VmRSS");
    }
    EXPECT_LE(resident, idle_ + kIdleSlack)
        << "idle " << idle_ / kMiB << " MiB, after the pictures " << resident / kMiB << " MiB";
  }

  TempDir dir_;
  std::optional<DaemonProcess> daemon_;
  uint64_t idle_ = 0;
};

TEST_F(MemoryE2E, ConcurrentLargePicturesStayWithinTheBudget) {
  // 64 MiB of RGBA and 96 MiB of coefficients each: the budget has room for
  // one at a time, where three at once would take about 500 MB.
  const std::vector<std::string> files = Pictures(4096, 3);
  HashConcurrently(files);
  const uint64_t peak = StatusBytes(daemon_->pid(), "VmHWM");
  EXPECT_NE(daemon_->Log().find("picture memory budget set"), std::string::npos);
  if (!kMeasureMemory) return;
  // The daemon's own memory and what hashing uses beside the budget.
  constexpr uint64_t kMargin = 64 * kMiB;
  EXPECT_LT(peak, kBudget + kMargin) << "peak resident " << peak / kMiB << " MiB";
  ExpectResidentBackToIdle();
}

// Memory freed by many pictures decoded at once is left scattered over the
// allocator's arenas, which keep it unless it is handed back.
TEST_F(MemoryE2E, ManyPicturesGiveTheirMemoryBack) {
  HashConcurrently(Pictures(1400, 16));
  if (kMeasureMemory) ExpectResidentBackToIdle();
}

}  // namespace
}  // namespace vexo::testing
