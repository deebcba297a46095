// Real transfers: the built daemon moves files to and from the built test
// transfer server over TLS on loopback, driven by the application's calls
// and judged by the bytes on both sides, the progress events, the server's
// journal and the daemon's log.
#include <map>

#include "transfer_e2e_support.h"

namespace vexo::testing {
namespace {

namespace fs = std::filesystem;

using Transfers = TransferE2E;

// Every upload and its matching download use the same random bytes, so one content vector judges
// both directions.
TEST_F(Transfers, UploadsAndDownloadsArriveByteIdenticalAndTheSecretStaysOutOfTheLog) {
  Start({"-chunk-size", "65536"});
  // The sizes cover an empty file, exactly a quarter of the 65536 passed above, a size that is no
  // multiple of 16384, and one more than 305 times 65536.
  const std::vector<size_t> sizes = {0, 16384, 20000, 20'000'000};
  std::vector<pb::VexoFileData> ups, downs;
  std::vector<std::string> content;
  for (size_t i = 0; i < sizes.size(); ++i) {
    content.push_back(RandomBytes(sizes[i], static_cast<unsigned>(i + 1)));
    const std::string name = Numbered("file", i);
    WriteFile(dir_.File(name + ".up"), content[i]);
    // The download's name on the server is its asset id: for i = 2 the file is "102" and the
    // request below asks for asset 102.
    WriteFile(server_->Downloads() + "/" + std::to_string(100 + i), content[i]);
    ups.push_back(Request(dir_.File(name + ".up")));
    downs.push_back(Request(dir_.File(name + ".down"), static_cast<int64_t>(100 + i)));
  }
  const auto up_ids = Create(true, ups);
  const auto down_ids = Create(false, downs);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // COMPLETE has to come first, because the files on either side may still be growing until
    // then. Each wait has its own 30 s limit.
    ASSERT_TRUE(progress_->WaitState(up_ids[i], pb::TransferItemProgress::COMPLETE)) << i;
    ASSERT_TRUE(progress_->WaitState(down_ids[i], pb::TransferItemProgress::COMPLETE)) << i;
    EXPECT_TRUE(UploadComplete(up_ids[i])) << i;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 20 MB of random bytes.
    EXPECT_TRUE(Uploaded(up_ids[i]) == content[i]) << "upload of " << sizes[i] << " bytes";
    EXPECT_TRUE(ReadFile(dir_.File(Numbered("file", i) + ".down")) == content[i])
        << "download of " << sizes[i] << " bytes";
  }
  // This covers the empty file too, which must report 100 although it has no bytes to count.
  for (const auto& ev : progress_->Events()) {
    if (ev.state() == pb::TransferItemProgress::COMPLETE) {
      EXPECT_EQ(ev.percentagecomplete(), 100u);
    }
  }
  EXPECT_EQ(d_->Log().find(kSecret), std::string::npos);
  EXPECT_EQ(server_->Journal().find(kSecret), std::string::npos);
}

TEST_F(Transfers, CancelOfAQueuedAndOfARunningUpload) {
  // With chunks capped at 95 % of the frame, 62259 bytes, the 4,000,000 bytes of a.bin need at
  // least 65 chunks. At 50 ms each that is over 3 s, time enough for both cancels to land while it
  // runs.
  Start({"-chunk-delay-ms", "50", "-max-frame", "65536"});
  WriteFile(dir_.File("a.bin"), RandomBytes(4'000'000, 1));
  WriteFile(dir_.File("b.bin"), RandomBytes(1000, 2));
  const auto ids = Create(true, {Request(dir_.File("a.bin")), Request(dir_.File("b.bin"))});
  ASSERT_TRUE(progress_->WaitState(ids[0], pb::TransferItemProgress::PROCESSING));
  // One worker: b waits behind a, and is told to its server once a has
  // given its slot back.
  SendUUIDs("cancel", {ids[1]});
  SendUUIDs("cancel", {ids[0]});
  EXPECT_TRUE(progress_->WaitState(ids[0], pb::TransferItemProgress::CANCELLED));
  EXPECT_TRUE(progress_->WaitState(ids[1], pb::TransferItemProgress::CANCELLED));
  EXPECT_FALSE(UploadComplete(ids[0]));
  EXPECT_LT(Uploaded(ids[0]).size(), 4'000'000u);
  // A limit of 0 ms checks the events so far once without blocking. That is enough here, as b's
  // latest event is already CANCELLED.
  EXPECT_FALSE(progress_->WaitSeen(ids[1], pb::TransferItemProgress::PROCESSING, 0ms));
  // The server hears of both cancellations.
  EXPECT_TRUE(server_->WaitJournal("cancel stream=2 uuid=" + ids[1])) << server_->Journal();
  EXPECT_TRUE(server_->WaitJournal("status=CANCEL")) << server_->Journal();
}

TEST_F(Transfers, PauseThenResumeFinishesTheUploadWhole) {
  Start({"-chunk-delay-ms", "50", "-max-frame", "65536"});
  const std::string content = RandomBytes(2'000'000, 3);
  WriteFile(dir_.File("a.bin"), content);
  const std::string id = Upload(dir_.File("a.bin"));
  ASSERT_TRUE(progress_->WaitState(id, pb::TransferItemProgress::PROCESSING));
  SendUUIDs("pause", {id});
  ASSERT_TRUE(progress_->WaitState(id, pb::TransferItemProgress::PAUSED));
  const size_t held = Uploaded(id).size();
  // Six chunk delays long, so an upload that was still running would show growth.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Uploaded(id).size(), held) << "a paused upload went on";
  // Shows that the pause landed midway; a finished upload would also have kept its size.
  EXPECT_LT(held, content.size());
  SendUUIDs("resume", {id});
  ASSERT_TRUE(progress_->WaitState(id, pb::TransferItemProgress::COMPLETE));
  EXPECT_TRUE(Uploaded(id) == content);
  EXPECT_TRUE(UploadComplete(id));
}

TEST_F(Transfers, CancelAllEndsEveryTransfer) {
  Start({"-chunk-delay-ms", "50", "-max-frame", "65536"});
  std::vector<pb::VexoFileData> reqs;
  for (int i = 0; i < 3; ++i) {
    WriteFile(dir_.File(Numbered("f", i)), RandomBytes(2'000'000, 10 + i));
    reqs.push_back(Request(dir_.File(Numbered("f", i))));
  }
  const auto ids = Create(true, reqs);
  // With one worker the other two are still queued behind the first, so CancelAll meets both
  // running and waiting transfers.
  ASSERT_TRUE(progress_->WaitState(ids[0], pb::TransferItemProgress::PROCESSING));
  grpc::ClientContext ctx;
  google::protobuf::Empty req, resp;
  ASSERT_TRUE(d_->FileTransfer()->CancelAll(&ctx, req, &resp).ok());
  for (const auto& id : ids) {
    EXPECT_TRUE(progress_->WaitState(id, pb::TransferItemProgress::CANCELLED)) << id;
    EXPECT_FALSE(UploadComplete(id));
  }
}

TEST_F(Transfers, AWorkerLimitOfOneRunsTransfersOneAtATime) {
  Start({"-chunk-delay-ms", "10", "-chunk-size", "16384"});
  std::vector<pb::VexoFileData> reqs;
  for (int i = 0; i < 3; ++i) {
    // These requests carry asset 0; the server's file has the name that ends the request's path,
    // which Request also sends as the response id.
    WriteFile(server_->Downloads() + "/" + Numbered("f", i), RandomBytes(200'000, 20 + i));
    reqs.push_back(Request(dir_.File(Numbered("f", i))));
  }
  // Downloads hold their slot until they complete (an upload gives it back
  // at its last chunk, before the server's post-upload answer).
  const auto ids = Create(false, reqs);
  for (const auto& id : ids) {
    ASSERT_TRUE(progress_->WaitState(id, pb::TransferItemProgress::COMPLETE));
  }
  // Replay the events: no transfer starts while another is processing.
  std::map<std::string, int32_t> state;
  // Events are kept in order of arrival across all transfers, so f1 turning PROCESSING before f0
  // has left that state fails the check. A transfer's own entry is skipped, since it reports
  // PROCESSING repeatedly as it advances.
  for (const auto& ev : progress_->Events()) {
    if (ev.state() == pb::TransferItemProgress::PROCESSING) {
      for (const auto& [id, s] : state) {
        if (id != ev.uuid()) {
          EXPECT_NE(s, pb::TransferItemProgress::PROCESSING) << id;
        }
      }
    }
    state[ev.uuid()] = ev.state();
  }
}

TEST_F(Transfers, TerminationDuringTransfersEndsTheDaemonPromptly) {
  Start({"-chunk-delay-ms", "50", "-max-frame", "65536"});
  // Replaces the single worker set by Start: two uploads can run while the third waits when the
  // signal comes.
  SetWorkers(2);
  std::vector<pb::VexoFileData> reqs;
  for (int i = 0; i < 3; ++i) {
    WriteFile(dir_.File(Numbered("f", i)), RandomBytes(3'000'000, 30 + i));
    reqs.push_back(Request(dir_.File(Numbered("f", i))));
  }
  const auto ids = Create(true, reqs);
  ASSERT_TRUE(progress_->WaitState(ids[0], pb::TransferItemProgress::PROCESSING));
  const auto t0 = std::chrono::steady_clock::now();
  d_->Signal(SIGTERM);
  // The wait is longer than the 8 s bound below, so a slow exit is still collected and fails on
  // its time.
  EXPECT_EQ(d_->WaitExit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  // TearDown signals and awaits the daemon only while d_ is set, and this one has already exited.
  d_.reset();
}

TEST_F(Transfers, AShutdownThatAsksForCompletionWaitsForLiveTransfers) {
  Start({"-chunk-delay-ms", "20", "-max-frame", "65536"});
  const std::string content = RandomBytes(1'000'000, 40);
  WriteFile(dir_.File("a.bin"), content);
  WriteFile(dir_.File("p.bin"), RandomBytes(1'000'000, 41));
  // The upload to be paused goes first, so with one worker the other can run only if the pause
  // frees the slot.
  const auto ids = Create(true, {Request(dir_.File("p.bin")), Request(dir_.File("a.bin"))});
  // A paused transfer would never finish: it does not hold the shut-down up.
  SendUUIDs("pause", {ids[0]});
  // WaitSeen accepts a PROCESSING event that newer ones have followed; at 20 ms a chunk this
  // upload may be over in well under a second.
  ASSERT_TRUE(progress_->WaitSeen(ids[1], pb::TransferItemProgress::PROCESSING));
  grpc::ClientContext ctx;
  pb::ShutdownInstruction req;
  req.set_completetransfers(true);
  google::protobuf::Empty resp;
  ASSERT_TRUE(d_->VexoUtil()->Shutdown(&ctx, req, &resp).ok());
  EXPECT_EQ(d_->WaitExit(60s), 0);
  d_.reset();
  // The server is a process of its own, so what it received can still be read after the daemon has
  // gone.
  EXPECT_TRUE(UploadComplete(ids[1]));
  EXPECT_TRUE(Uploaded(ids[1]) == content);
  EXPECT_FALSE(UploadComplete(ids[0]));
}

}  // namespace
}  // namespace vexo::testing
