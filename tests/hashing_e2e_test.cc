// Hashing and matching as the application drives them: GetHash and
// CheckMatches streams against the built daemon, with real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon_process.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

std::string Fixture(const std::string& rel) { return std::string(VEXO_SOURCE_DIR) + "/tests/data/" + rel; }

std::vector<std::string> SourceTypes(const pb::HashCollection& c) {
  std::vector<std::string> out;
  for (const auto& h : c.hashes()) out.push_back(h.sourcetype());
  return out;
}

class HashingE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new DaemonProcess();
    ASSERT_TRUE(daemon_->WaitServing()) << daemon_->Stderr();
  }
  static void TearDownTestSuite() {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
    delete daemon_;
  }

  // Sends every request, half-closes, and collects the replies of one stream.
  template <typename Resp, typename Req, typename Open>
  static std::vector<Resp> RunStream(const std::vector<Req>& reqs, Open open) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto stub = daemon_->FileUtil();
    auto stream = open(*stub, &ctx);
    for (const auto& r : reqs) EXPECT_TRUE(stream->Write(r));
    stream->WritesDone();
    std::vector<Resp> out;
    Resp reply;
    while (stream->Read(&reply)) out.push_back(reply);
    EXPECT_TRUE(stream->Finish().ok());
    return out;
  }

  static std::vector<pb::HashCollection> GetHashes(const std::vector<pb::VexoFileData>& reqs) {
    return RunStream<pb::HashCollection>(
        reqs, [](pb::FileUtil::Stub& s, grpc::ClientContext* c) { return s.GetHash(c); });
  }

  static std::vector<pb::CheckResponse> Check(const std::vector<pb::CheckRequest>& reqs) {
    return RunStream<pb::CheckResponse>(
        reqs, [](pb::FileUtil::Stub& s, grpc::ClientContext* c) { return s.CheckMatches(c); });
  }

  static pb::VexoFileData File(const std::string& path, const std::string& id) {
    pb::VexoFileData d;
    d.set_filepath(path);
    d.set_responseid(id);
    return d;
  }

  static inline DaemonProcess* daemon_ = nullptr;
};

TEST_F(HashingE2E, AnswersEveryFileInRequestOrder) {
  TempDir dir;
  WriteFile(dir.File("notes.txt"), "plain text, not a picture\n");
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const std::vector<pb::VexoFileData> reqs = {
      File(Fixture("images/png_rgba8.png"), "r0"),
      File(dir.File("missing.png"), "r1"),
      File(dir.path(), "r2"),
      File(dir.File("notes.txt"), "r3"),
      File(Fixture("images/png_truncated.png"), "r4"),
      File(Fixture("images/jpeg_rgb.jpg"), "r5"),
      File(fifo, "r6"),
      File(Fixture("psd/gimp_tree.psd"), "r7"),
  };
  const auto out = GetHashes(reqs);
  ASSERT_EQ(out.size(), reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(out[i].responseid(), reqs[i].responseid());
    EXPECT_EQ(out[i].filepath(), reqs[i].filepath());
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(SourceTypes(out[0]), (V{"file.md5", "image.phash.flat"}));
  EXPECT_TRUE(out[1].hashes().empty());
  EXPECT_TRUE(out[2].hashes().empty());
  EXPECT_EQ(SourceTypes(out[3]), V{"file.md5"});
  EXPECT_EQ(SourceTypes(out[4]), V{"file.md5"});  // damaged: no picture, still a file
  EXPECT_EQ(SourceTypes(out[5]), (V{"file.md5", "image.phash.flat"}));
  EXPECT_TRUE(out[6].hashes().empty());  // a FIFO is refused, never read
  ASSERT_GT(out[7].hashes_size(), 2);
  EXPECT_EQ(out[7].hashes(1).sourcetype(), "image.phash.flat");
  EXPECT_EQ(out[7].hashes(2).sourcetype().rfind("image.phash.layer.", 0), 0u);

  const auto& flat = out[0].hashes(1);
  EXPECT_EQ(flat.value().size(), 32u);
  EXPECT_EQ(flat.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GT(flat.data().size(), 113u);
  EXPECT_TRUE(out[7].hashes(2).value().empty());

  const std::string log = daemon_->Log();
  EXPECT_NE(log.find("msg=\"could not calculate hashes for file\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"failed to get hash from file\""), std::string::npos);
}

TEST_F(HashingE2E, OptionsApplyToTheirRequestOnly) {
  auto with_opts = File(Fixture("psd/gimp_tree.psd"), "opts");
  with_opts.mutable_hashingoptions()->mutable_phashoptions()->set_nogeneratelayerhashes(true);
  const auto out = GetHashes({with_opts, File(Fixture("psd/gimp_tree.psd"), "plain")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].hashes_size(), 2);
  EXPECT_GT(out[1].hashes_size(), 2);
  // The flat hash does not depend on whether layers were hashed.
  EXPECT_EQ(out[0].hashes(1).value(), out[1].hashes(1).value());
  EXPECT_EQ(out[0].hashes(1).data(), out[1].hashes(1).data());
}

TEST_F(HashingE2E, ChecksAgainstCandidates) {
  const auto hashed = GetHashes({File(Fixture("images/png_rgba8.png"), "a"),
                                 File(Fixture("images/jpeg_gray.jpg"), "b")});
  ASSERT_EQ(hashed.size(), 2u);
  pb::HashCollection md5_only;
  *md5_only.add_hashes() = hashed[0].hashes(0);

  pb::CheckRequest req;
  req.set_filename(Fixture("images/png_rgba8.png"));
  req.set_responseid("c1");
  (*req.mutable_potentialmatches())[10] = hashed[0];
  (*req.mutable_potentialmatches())[20] = hashed[1];
  (*req.mutable_potentialmatches())[30] = md5_only;

  pb::CheckRequest disabled = req;
  disabled.set_matchdisabled(true);
  disabled.set_responseid("c2");

  pb::CheckRequest missing = req;
  missing.set_filename("/nonexistent/picture.png");
  missing.set_responseid("c3");

  const auto out = Check({req, disabled, missing});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].responseid(), "c1");
  EXPECT_EQ(out[0].mediaobjectid(), 10);
  ASSERT_EQ(out[0].mediaobjectids_size(), 2);
  EXPECT_EQ(out[0].mediaobjectids(0), 10);
  EXPECT_EQ(out[0].mediaobjectids(1), 30);
  // Each match's own candidate hashes, in match order.
  ASSERT_EQ(out[0].hashes().hashes_size(), hashed[0].hashes_size() + 1);
  EXPECT_EQ(out[0].hashes().hashes(hashed[0].hashes_size()).sourcetype(), "file.md5");
  for (const auto& r : {out[1], out[2]}) {
    EXPECT_EQ(r.mediaobjectid(), -1);
    EXPECT_EQ(r.mediaobjectids_size(), 0);
    EXPECT_EQ(r.hashes().hashes_size(), 0);
  }
  EXPECT_EQ(out[1].filename(), req.filename());
}

TEST_F(HashingE2E, EmptyStreamEndsCleanly) {
  EXPECT_TRUE(GetHashes({}).empty());
  EXPECT_TRUE(Check({}).empty());
}

}  // namespace
}  // namespace vexo::testing
