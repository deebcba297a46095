// The daemon under load and against requests it must refuse: thread reuse
// across many calls, unparsable requests and oversized replies.
#include <dirent.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "daemon_process.h"
#include "shared_daemon.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

// The number of threads of a process, from /proc; -1 where there is none.
int ThreadCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Big-endian integers for the document writer below.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

// An 8-bit RGB Photoshop document of 1 x 1 pixel with `layers` visible
// one-pixel layers, each channel stored raw.
std::string ManyLayerPsd(int layers) {
  std::string doc = "8BPS";
  Put16(doc, 1);
  doc.append(6, '\0');
  Put16(doc, 3);  // channels
  Put32(doc, 1);  // height
  Put32(doc, 1);  // width
  Put16(doc, 8);  // depth
  Put16(doc, 3);  // RGB
  Put32(doc, 0);  // colour mode data
  Put32(doc, 0);  // image resources
  std::string info;
  Put16(info, static_cast<uint16_t>(layers));
  for (int i = 0; i < layers; ++i) {
    Put32(info, 0), Put32(info, 0), Put32(info, 1), Put32(info, 1);  // top, left, bottom, right
    Put16(info, 3);
    for (uint16_t c = 0; c < 3; ++c) Put16(info, c), Put32(info, 3);  // compression word + 1 byte
    info += "8BIMnorm";
    info += std::string("\xff\0\0\0", 4);  // opacity, clipping, flags (visible), filler
    Put32(info, 12);
    Put32(info, 0), Put32(info, 0);  // no mask, no blending ranges
    info += std::string("\x01L\0\0", 4);  // name "L", padded to 4
  }
  for (int i = 0; i < layers; ++i) {
    for (int c = 0; c < 3; ++c) Put16(info, 0), info += static_cast<char>(40 * c + i % 7);
  }
  if (info.size() % 2) info += '\0';
  std::string section;
  Put32(section, static_cast<uint32_t>(info.size()));
  section += info;
  Put32(section, 0);  // global layer mask
  Put32(doc, static_cast<uint32_t>(section.size()));
  doc += section;
  Put16(doc, 0);  // merged picture, raw
  doc += std::string("\x10\x80\xf0", 3);
  return doc;
}

TEST(Robustness, SequentialCallsReuseTheSameFewThreads) {
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();
  if (ThreadCount(d.pid()) < 0) GTEST_SKIP() << "no /proc";
  auto stub = d.FileUtil();
  const std::string path = Fixture("images/png_rgba8.png");
  const auto first = GetHash(*stub, {HashRequest(path, "r")}, 30s);
  ASSERT_TRUE(first.status.ok());
  ASSERT_EQ(first.replies.size(), 1u);
  ASSERT_EQ(first.replies[0].hashes_size(), 2);
  const int idle = ThreadCount(d.pid());
  for (int i = 0; i < 2000; ++i) {
    grpc::Status st = GetHash(*stub, {HashRequest(path, "r")}, 30s).status;
    ASSERT_TRUE(st.ok()) << "call " << i << ": " << st.error_message();
  }
  const int after = ThreadCount(d.pid());
  std::printf("threads: %d idle, %d after 2000 calls\n", idle, after);
  // The framework's own serving threads vary by a few; a pool that ran away
  // would leave hundreds.
  EXPECT_LE(after, idle + 8);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

class RobustnessE2E : public SharedDaemonTest {
 protected:
  static StreamReplies<pb::HashCollection> Hash(const std::vector<pb::VexoFileData>& reqs) {
    return GetHash(*daemon_->FileUtil(), reqs);
  }
};

TEST_F(RobustnessE2E, PathWithNulIsUnreadable) {
  const std::string real = Fixture("images/png_interlaced.png");
  const auto [replies, status, written] =
      Hash({HashRequest(real + std::string("\0", 1) + "tail", "nul"), HashRequest(real, "real")});
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].responseid(), "nul");
  EXPECT_EQ(replies[0].filepath(), real + std::string("\0", 1) + "tail");
  EXPECT_EQ(replies[0].hashes_size(), 0);
  EXPECT_EQ(replies[1].hashes_size(), 2);
}

TEST_F(RobustnessE2E, UnparsableRequestEndsTheCallWithAnErrorAfterTheAnswersDue) {
  // A path that is not UTF-8 makes a message the daemon cannot parse.
  const std::string good = Fixture("images/png_interlaced.png");
  const std::string bad = "bad\xff\xfe.png";
  {
    const auto [replies, status, written] =
        Hash({HashRequest(good, "a"), HashRequest(bad, "b"), HashRequest(good, "c")});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].responseid(), "a");
    EXPECT_EQ(replies[0].hashes_size(), 2);
  }
  {
    std::vector<pb::CheckRequest> reqs(3);
    for (int i = 0; i < 3; ++i) {
      reqs[i].set_filename(i == 1 ? bad : good);
      reqs[i].set_responseid(std::to_string(i));
    }
    const auto [replies, status, written] = CheckMatches(*daemon_->FileUtil(), reqs);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].responseid(), "0");
  }
  EXPECT_NE(daemon_->Log().find("could not read request from client"), std::string::npos);
}

TEST_F(RobustnessE2E, OutOfRangeOptionFailsThatFileOnly) {
  const std::string good = Fixture("images/png_interlaced.png");
  pb::VexoFileData refused = HashRequest(good, "refused");
  refused.mutable_hashingoptions()->mutable_phashoptions()->set_blursigma(std::numeric_limits<double>::quiet_NaN());
  const auto [replies, status, written] = Hash({refused, HashRequest(good, "default")});
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].hashes_size(), 0);
  EXPECT_EQ(replies[1].hashes_size(), 2);
  EXPECT_NE(daemon_->Log().find("invalid perceptual hash option BlurSigma"), std::string::npos);
}

TEST_F(RobustnessE2E, OversizedCollectionKeepsItsIdentityAndLeavesOutLayers) {
  TempDir dir;
  const std::string few = dir.File("few.psd"), many = dir.File("many.psd");
  WriteFile(few, ManyLayerPsd(3));
  WriteFile(many, ManyLayerPsd(9000));
  const auto [replies, status, written] = Hash({HashRequest(few, "few"), HashRequest(many, "many")});
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(SourceTypes(replies[0]), (std::vector<std::string>{"file.md5", "image.phash.flat", "image.phash.layer.0",
                                                               "image.phash.layer.1", "image.phash.layer.2"}));
  EXPECT_EQ(SourceTypes(replies[1]), (std::vector<std::string>{"file.md5", "image.phash.flat"}));
  EXPECT_LE(replies[1].ByteSizeLong(), 4u * 1024 * 1024);
  const std::string log = daemon_->Log();
  EXPECT_NE(log.find("msg=\"hash collection too large to send, leaving out the layer hashes\" File=" + many),
            std::string::npos);
}

}  // namespace
}  // namespace vexo::testing
