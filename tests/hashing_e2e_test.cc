// Hashing and matching as the application drives them: GetHash and
// CheckMatches streams against the built daemon, with real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon_process.h"
#include "shared_daemon.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

// Sends batches of hash or match requests down one stream to the shared daemon and compares the
// replies with the requests by index. Both helpers pass through a common check of the call itself,
// so the tests deal with reply contents alone. Replies of a hash call also serve as candidates for
// a match call.
class HashingE2E : public SharedDaemonTest {
 protected:
  static std::vector<pb::HashCollection> GetHashes(const std::vector<pb::VexoFileData>& reqs) {
    return Succeeded(GetHash(*daemon_->FileUtil(), reqs), reqs.size());
  }

  static std::vector<pb::CheckResponse> Check(const std::vector<pb::CheckRequest>& reqs) {
    return Succeeded(CheckMatches(*daemon_->FileUtil(), reqs), reqs.size());
  }

  // The replies of a stream that took all `sent` requests and ended well.
  template <typename Reply>
  static std::vector<Reply> Succeeded(StreamReplies<Reply> r, size_t sent) {
    // EXPECT, since ASSERT needs a function returning void. A failed call therefore still returns
    // what it got, and callers must check the size before indexing.
    EXPECT_EQ(r.written, sent);
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    // A member is not moved implicitly on return; without std::move the vector would be copied.
    return std::move(r.replies);
  }
};

TEST_F(HashingE2E, AnswersEveryFileInRequestOrder) {
  TempDir dir;
  WriteFile(dir.File("notes.txt"), "plain text, not a picture\n");
  const std::string fifo = dir.File("pipe");
  // Nothing opens the write end, so a blocking open for reading would hang the stream before r6
  // and r7 are answered.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Files that yield nothing sit between good ones, so a dropped or swapped reply shows up as a
  // wrong ID.
  const std::vector<pb::VexoFileData> reqs = {
      HashRequest(Fixture("images/png_rgba8.png"), "r0"),
      HashRequest(dir.File("missing.png"), "r1"),
      HashRequest(dir.path(), "r2"),
      HashRequest(dir.File("notes.txt"), "r3"),
      HashRequest(Fixture("images/png_truncated.png"), "r4"),
      HashRequest(Fixture("images/jpeg_rgb.jpg"), "r5"),
      HashRequest(fifo, "r6"),
      HashRequest(Fixture("psd/gimp_tree.psd"), "r7"),
  };
  const auto out = GetHashes(reqs);
  ASSERT_EQ(out.size(), reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(out[i].responseid(), reqs[i].responseid());
    EXPECT_EQ(out[i].filepath(), reqs[i].filepath());
  }
  using V = std::vector<std::string>;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(SourceTypes(out[0]), (V{"file.md5", "image.phash.flat"}));
  EXPECT_TRUE(out[1].hashes().empty());
  EXPECT_TRUE(out[2].hashes().empty());
  EXPECT_EQ(SourceTypes(out[3]), V{"file.md5"});
  EXPECT_EQ(SourceTypes(out[4]), V{"file.md5"});  // damaged: no picture, still a file
  EXPECT_EQ(SourceTypes(out[5]), (V{"file.md5", "image.phash.flat"}));
  EXPECT_TRUE(out[6].hashes().empty());  // a FIFO is refused, never read
  // Guards the indexing below: MD5, flat hash and at least one layer.
  ASSERT_GT(out[7].hashes_size(), 2);
  EXPECT_EQ(out[7].hashes(1).sourcetype(), "image.phash.flat");
  EXPECT_EQ(out[7].hashes(2).sourcetype().rfind("image.phash.layer.", 0), 0u);

  const auto& flat = out[0].hashes(1);
  EXPECT_EQ(flat.value().size(), 32u);
  EXPECT_EQ(flat.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GT(flat.data().size(), 113u);
  EXPECT_TRUE(out[7].hashes(2).value().empty());

  // Failed files come back as empty collections in a stream that ends OK, so the failures
  // themselves show only in the log.
  const std::string log = daemon_->Log();
  EXPECT_NE(log.find("msg=\"could not calculate hashes for file\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"failed to get hash from file\""), std::string::npos);
}

TEST_F(HashingE2E, OptionsApplyToTheirRequestOnly) {
  auto with_opts = HashRequest(Fixture("psd/gimp_tree.psd"), "opts");
  // Set on the first request, so an option that leaked into later ones would cut the second reply
  // to two hashes as well.
  with_opts.mutable_hashingoptions()->mutable_phashoptions()->set_nogeneratelayerhashes(true);
  const auto out = GetHashes({with_opts, HashRequest(Fixture("psd/gimp_tree.psd"), "plain")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].hashes_size(), 2);
  EXPECT_GT(out[1].hashes_size(), 2);
  // The flat hash does not depend on whether layers were hashed.
  EXPECT_EQ(out[0].hashes(1).value(), out[1].hashes(1).value());
  EXPECT_EQ(out[0].hashes(1).data(), out[1].hashes(1).data());
}

TEST_F(HashingE2E, ChecksAgainstCandidates) {
  const auto hashed = GetHashes({HashRequest(Fixture("images/png_rgba8.png"), "a"),
                                 HashRequest(Fixture("images/jpeg_gray.jpg"), "b")});
  ASSERT_EQ(hashed.size(), 2u);
  // Shares only the file hash with the picture, so candidate 30 can match by MD5 alone.
  pb::HashCollection md5_only;
  *md5_only.add_hashes() = hashed[0].hashes(0);

  pb::CheckRequest req;
  req.set_filename(Fixture("images/png_rgba8.png"));
  req.set_responseid("c1");
  (*req.mutable_potentialmatches())[10] = hashed[0];
  (*req.mutable_potentialmatches())[20] = hashed[1];
  (*req.mutable_potentialmatches())[30] = md5_only;

  // Copied once the candidates are in place: the same ones match in c1, so an empty result comes
  // from the flag or the missing file.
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
  // With two hashes in hashed[0], indexes 0 and 1 belong to candidate 10 and index 2 is the lone
  // MD5 of candidate 30.
  EXPECT_EQ(out[0].hashes().hashes(hashed[0].hashes_size()).sourcetype(), "file.md5");
  for (const auto& r : {out[1], out[2]}) {
    // No match is -1, not the protobuf default 0, so a reply that left the field unset would fail.
    EXPECT_EQ(r.mediaobjectid(), -1);
    EXPECT_EQ(r.mediaobjectids_size(), 0);
    EXPECT_EQ(r.hashes().hashes_size(), 0);
  }
  EXPECT_EQ(out[1].filename(), req.filename());
}

TEST_F(HashingE2E, EmptyStreamEndsCleanly) {
  // Succeeded also checks here that zero requests were written and the status is OK.
  EXPECT_TRUE(GetHashes({}).empty());
  EXPECT_TRUE(Check({}).empty());
}

}  // namespace
}  // namespace vexo::testing
