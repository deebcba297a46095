/*
 * Drives transfer items through the worker against a live server process and checks what a run
 * leaves behind: the item's state and final event, the bytes on both sides, the server's journal,
 * and the counts kept by the limiter and the manager. Apart from the last test, each builds a
 * Fixture whose flags can make the server slow, small-framed or faulty, creates an item with its
 * engine and runs it in place, so the checks start after the run has ended. Pause and cancel are
 * set on the item's state midway through RunAndAct. The last test only fills the queues and lets
 * the manager start the runs.
 */
#include "transfer/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "transfer/constants.h"
#include "transfer/test_support.h"
#include "transfer/worker_test_support.h"

namespace vexo::transfer {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::Fixture;
using testing::JournalCount;
using testing::Loopback;
using testing::Pattern;
using testing::RunAndAct;
using testing::ServerFlags;
using vexo::testing::ReadFile;
using vexo::testing::TempDir;
using vexo::testing::TransferServerProcess;
using vexo::testing::WriteFile;

void ExpectCompleteEvent(Engine& e, const std::shared_ptr<TransferItem>& item) {
  auto ev = e.Final(item);
  // A failed ASSERT returns from this helper only, not from the calling test; here it guards the
  // dereferences of ev that follow.
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->State(), static_cast<int32_t>(TransferState::Complete));
  EXPECT_EQ(ev->PercentageComplete(), 100u);
  EXPECT_EQ(ev->Error(), "");
}

// The sizes cover an upload with no data, one that is exactly two chunks of 8192, and one that
// ends in a short chunk.
TEST(WorkerTest, UploadsArriveByteIdenticalInChunksFromTheController) {
  Fixture f;
  for (size_t size : {size_t{0}, size_t{16384}, size_t{20000}}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size, static_cast<uint32_t>(size));
    const std::string path = f.dir.File("up" + std::to_string(size) + ".tar.gz");
    WriteFile(path, content);
    auto item = f.engine.Item(TransferDirection::Upload, path);
    f.engine.Run(item);

    EXPECT_EQ(item->State(), TransferState::Complete);
    ExpectCompleteEvent(f.engine, item);
    EXPECT_EQ(f.UploadedData(item), content);
    const std::string id = item->ID().String();
    // Of the name's ".tar.gz" only the last suffix is expected to reach the server.
    EXPECT_EQ(JournalCount(f.srv, {"start", id, "state=NEW", R"(ext=".gz")"}), 1);
    // The first chunks of a new connection are 8192 bytes: 20,000 bytes go
    // as 8192, 8192 and 3616.
    EXPECT_EQ(JournalCount(f.srv, {"upload-complete", id, fmt::format("bytes={} ", size),
                                   fmt::format("largest_chunk={}", std::min<size_t>(size, 8192))}),
              1);
    // A successful upload leaves two COMPLETE closes, its own and that of the post-upload check.
    // When that check fails, one of the two becomes CANCEL, as the post-upload error test below
    // expects.
    EXPECT_EQ(JournalCount(f.srv, {"close", id, "status=COMPLETE"}), 2);
    EXPECT_EQ(f.engine.limiter->current, 0);
    EXPECT_EQ(f.engine.manager->Len(), 0);
  }
  // Every upload on the one server and credentials shared one connection.
  EXPECT_EQ(f.engine.worker->dialer().Len(), 1u);
}

// With server chunks of 8192, 20000 bytes arrive as 8192, 8192 and 3616, so the writes must land
// at offsets 0, 8192 and 16384. Size 0 must still produce an empty file and a complete item.
TEST(WorkerTest, DownloadsArriveByteIdentical) {
  Fixture f({"-chunk-size", "8192"});
  for (size_t size : {size_t{0}, size_t{16384}, size_t{20000}}) {
    SCOPED_TRACE(size);
    const std::string content = Pattern(size, static_cast<uint32_t>(size) + 7);
    const std::string name = "down" + std::to_string(size);
    auto item =
        f.engine.Item(TransferDirection::Download, f.dir.File(name), f.Offer(name, content));
    {
      // The inner scope drops the lock before Run, which needs the limiter to take and give back
      // the slot.
      std::lock_guard l(f.engine.limiter->mu);
      // The limiter notes the state of the watched item in releasedAt when a slot comes back,
      // which shows whether the release came before or after the final state.
      f.engine.limiter->watched = item;
    }
    f.engine.Run(item);

    EXPECT_EQ(item->State(), TransferState::Complete);
    ExpectCompleteEvent(f.engine, item);
    EXPECT_EQ(ReadFile(f.dir.File(name)), content);
    EXPECT_EQ(item->TotalBytes(), size);
    EXPECT_EQ(JournalCount(f.srv, {"download-complete", item->ID().String()}), 1);
    EXPECT_EQ(f.engine.limiter->current, 0);
    EXPECT_EQ(f.engine.manager->Len(), 0);
    // A download gives its slot back once it is complete.
    std::lock_guard l(f.engine.limiter->mu);
    // The limiter lives through the whole loop and releasedAt grows with it, so back() is the
    // entry of the current size.
    EXPECT_EQ(f.engine.limiter->releasedAt.back(), TransferState::Complete);
  }
}

// 20 << 20 is 20,971,520 bytes. At no more than 950,000 a chunk that takes at least 23 chunks,
// which leaves the controller room to grow from its first size up to the cap.
TEST(WorkerTest, TwentyMegabytesBothWaysWithinTheServersFrameSize) {
  Fixture f({"-max-frame", "1000000"});
  const std::string content = Pattern(20 << 20, 3);
  const std::string path = f.dir.File("big.bin");
  WriteFile(path, content);
  auto up = f.engine.Item(TransferDirection::Upload, path);
  f.engine.Run(up);
  ASSERT_EQ(up->State(), TransferState::Complete);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 20 MB strings, which
  // EXPECT_EQ would do.
  EXPECT_TRUE(f.UploadedData(up) == content);
  // No chunk exceeded 95 % of the announced frame size.
  std::string journal = f.srv.Journal();
  // Finds the first match in the journal, so it has to run while this upload is the sole transfer
  // the server has seen.
  auto at = journal.find("largest_chunk=");
  // Must stop the test here: npos + 14 wraps round to 13, and the parse below would then start at
  // an unrelated place in the journal.
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of "largest_chunk="; stoll reads the digits after it and stops at the first
  // character that is not one.
  EXPECT_LE(std::stoll(journal.substr(at + 14)), 950000);

  auto down = f.engine.Item(TransferDirection::Download, f.dir.File("big.copy"),
                            f.Offer("big.bin", content));
  f.engine.Run(down);
  ASSERT_EQ(down->State(), TransferState::Complete);
  EXPECT_TRUE(ReadFile(f.dir.File("big.copy")) == content);
}

TEST(WorkerTest, AnAnnouncedFrameSizeCapsChunksFromTheFirst) {
  // 95 % of 8000 is below the controller's first size of 8192.
  Fixture f({"-max-frame", "8000"});
  const std::string content = Pattern(20000, 29);
  const std::string path = f.dir.File("framed.bin");
  WriteFile(path, content);
  auto item = f.engine.Item(TransferDirection::Upload, path);
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Complete);
  EXPECT_EQ(f.UploadedData(item), content);
  // At the cap of 8000 * 0.95 = 7600 the 20000 bytes go as 7600, 7600 and 4800. A first chunk of
  // 8192 would show up here as the largest.
  EXPECT_EQ(JournalCount(f.srv, {"upload-complete", "largest_chunk=7600"}), 1);
}

// 5000 is deliberately no multiple of the 4096 byte chunk: the remaining 15000 bytes must be
// written from 5000 on, not from a chunk boundary. Starting at 4096 or 8192 would overlap the old
// bytes or leave a gap.
TEST(WorkerTest, ResumedDownloadWritesFromTheDestinationsEnd) {
  Fixture f({"-chunk-size", "4096"});
  const std::string content = Pattern(20000, 5);
  const std::string dest = f.dir.File("partial");
  WriteFile(dest, content.substr(0, 5000));
  // The factory counts the bytes already there as done.
  auto item =
      f.engine.Item(TransferDirection::Download, dest, f.Offer("whole", content), true, 5000);
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Complete);
  EXPECT_EQ(ReadFile(dest), content);
  EXPECT_EQ(JournalCount(f.srv, {"start", item->ID().String(), "client_from=5000", "from=5000"}),
            1);
}

TEST(WorkerTest, PausedUploadGoesBackToItsQueueAndResumesFromTheServersStartFrom) {
  // The server answers a resume 1000 bytes earlier than it holds: reading
  // must follow its StartFrom, not the client's idea.
  Fixture f({"-chunk-delay-ms", "3", "-rewind", "1000"});
  const std::string content = Pattern(300000, 9);
  const std::string path = f.dir.File("paused.bin");
  WriteFile(path, content);
  auto item = f.engine.Item(TransferDirection::Upload, path);
  // The delay per chunk stretches the run so that the pause lands in the middle of the 300000
  // bytes. The threshold of 40000 is far above the 1000 byte rewind, so the resume point cannot
  // fall back to 0.
  RunAndAct(
      f.engine, item, [&] { return item->CompletedBytes() > 40000; },
      [&] { item->SetState(TransferState::Paused); });

  // An ASSERT, because the resume below means nothing if the first run ended in another state.
  ASSERT_EQ(item->State(), TransferState::Paused);
  EXPECT_EQ(f.engine.uploads->Len(), 1);
  const std::string id = item->ID().String();
  // At a pause the client just finishes its sending side of the stream.
  EXPECT_EQ(JournalCount(f.srv, {"half-closed", id}), 1);
  // No status is reported for the item, neither CANCEL nor COMPLETE, so the server keeps the
  // partial upload and can accept the RESUME of the second run.
  EXPECT_EQ(JournalCount(f.srv, {"uuid=" + id + " status="}), 0);
  EXPECT_EQ(f.engine.limiter->current, 0);

  // Resume: the queue gives it out again and the next run continues.
  item->SetState(TransferState::Queued);
  // Takes the item out of the queue before it runs again, and shows that the same object was put
  // back rather than a copy.
  ASSERT_EQ(f.engine.uploads->Next(Background()), item);
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Complete);
  EXPECT_EQ(JournalCount(f.srv, {"start", id, "state=RESUME"}), 1);
  // A restart from the beginning would also end with identical bytes, so the content check alone
  // could not tell it from a real resume.
  EXPECT_EQ(JournalCount(f.srv, {"start", id, "state=RESUME", "from=0"}), 0);
  EXPECT_TRUE(f.UploadedData(item) == content);
}

TEST(WorkerTest, PausedDownloadResumesWhereItsFileEnds) {
  Fixture f({"-chunk-size", "4096", "-chunk-delay-ms", "3"});
  const std::string content = Pattern(200000, 11);
  const std::string dest = f.dir.File("paused.out");
  auto item = f.engine.Item(TransferDirection::Download, dest, f.Offer("p", content));
  // With 4096 byte chunks the count first exceeds 40000 at the tenth chunk, 40960, well before the
  // end at 200000.
  RunAndAct(
      f.engine, item, [&] { return item->CompletedBytes() > 40000; },
      [&] { item->SetState(TransferState::Paused); });
  ASSERT_EQ(item->State(), TransferState::Paused);
  EXPECT_EQ(f.engine.downloads->Len(), 1);
  // Read between the two runs, when nothing writes the file. This size is the offset the second
  // run has to announce as client_from; the item's own byte count is not what is compared.
  const auto held = std::filesystem::file_size(dest);
  EXPECT_GT(held, 0u);
  // Together with the check above this proves the pause fell inside the transfer; a finished or
  // empty file would make the resume check worthless.
  EXPECT_LT(held, content.size());

  item->SetState(TransferState::Queued);
  ASSERT_EQ(f.engine.downloads->Next(Background()), item);
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Complete);
  EXPECT_EQ(JournalCount(f.srv, {"start", item->ID().String(), "state=RESUME",
                                 fmt::format("client_from={}", held)}),
            1);
  EXPECT_TRUE(ReadFile(dest) == content);
}

TEST(WorkerTest, CancelOfARunningUploadTellsTheServer) {
  Fixture f({"-chunk-delay-ms", "3"});
  const std::string path = f.dir.File("cancel.bin");
  WriteFile(path, Pattern(300000));
  auto item = f.engine.Item(TransferDirection::Upload, path);
  RunAndAct(
      f.engine, item, [&] { return item->CompletedBytes() > 30000; },
      [&] { item->SetState(TransferState::Cancelled); });
  EXPECT_EQ(item->State(), TransferState::Cancelled);
  auto ev = f.engine.Final(item);
  ASSERT_TRUE(ev.has_value());
  // A cancel also ends the run through its error path, so the final event carries this text
  // although the state is Cancelled and not Errored.
  EXPECT_EQ(ev->Error(), "leaving upload process loop: user has cancelled the transfer");
  // The server is a separate process and may journal the cancel after Run has returned, so this
  // waits for the line instead of counting at once.
  EXPECT_TRUE(f.srv.WaitJournal("uuid=" + item->ID().String() + " status=CANCEL"));
  // A cancelled item leaves the manager, unlike a download that failed, which stays registered.
  EXPECT_EQ(f.engine.manager->Len(), 0);
  EXPECT_EQ(f.engine.limiter->current, 0);
}

TEST(WorkerTest, CancelOfARunningDownloadTellsTheServer) {
  Fixture f({"-chunk-size", "4096", "-chunk-delay-ms", "3"});
  const std::string content = Pattern(200000, 31);
  const std::string dest = f.dir.File("cancelled.out");
  auto item = f.engine.Item(TransferDirection::Download, dest, f.Offer("c", content));
  RunAndAct(
      f.engine, item, [&] { return item->CompletedBytes() > 20000; },
      [&] { item->SetState(TransferState::Cancelled); });
  EXPECT_EQ(item->State(), TransferState::Cancelled);
  auto ev = f.engine.Final(item);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Error(), "leaving download process loop: user has cancelled the transfer");
  EXPECT_TRUE(f.srv.WaitJournal("uuid=" + item->ID().String() + " status=CANCEL"));
  EXPECT_EQ(f.engine.manager->Len(), 0);
  EXPECT_EQ(f.engine.limiter->current, 0);
}

TEST(WorkerTest, APausedItemIsHeldAndPutBackWithoutAStream) {
  Fixture f;
  const std::string path = f.dir.File("held.bin");
  WriteFile(path, "0123456789");
  auto item = f.engine.Item(TransferDirection::Upload, path);
  item->SetState(TransferState::Paused);
  const auto start = std::chrono::steady_clock::now();
  f.engine.Run(item);
  // Only a lower bound is checked, so a slow machine cannot fail the test. Without this hold a
  // paused item could go round between queue and worker with no rest.
  EXPECT_GE(std::chrono::steady_clock::now() - start, pauseDelay);
  EXPECT_EQ(item->State(), TransferState::Paused);
  EXPECT_EQ(f.engine.uploads->Next(Background()), item);
  // The server belongs to this test alone, so zero lines with a stream number means that no stream
  // was opened at all.
  EXPECT_EQ(JournalCount(f.srv, {"stream="}), 0);
  EXPECT_EQ(f.engine.limiter->current, 0);
}

// Adds no hook; it only lets a test act while a connection is dialled.
class noHook final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo*) override {
    // gRPC accepts null here and adds no interceptor to the call, so the RPC runs unchanged.
    return nullptr;
  }
};

// A pause that comes while a run is being set up (here: while its
// connection is dialled) stands: the run ends as at a pause between chunks,
// sending no data, and the item goes back to its queue.
TEST(WorkerTest, APauseWhileTheRunIsSetUpStands) {
  Fixture f;
  const std::string path = f.dir.File("early.bin");
  WriteFile(path, Pattern(100000, 3));
  auto item = f.engine.Item(TransferDirection::Upload, path);
  // The item keeps this function, so capturing a shared_ptr to the item would form a cycle and it
  // would never be freed. The weak_ptr avoids that, and lock() yields null if the item is already
  // gone.
  item->AddPresendFunc(
      [weak = std::weak_ptr<TransferItem>(item)]()
          -> std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> {
        if (auto i = weak.lock()) i->SetState(TransferState::Paused);
        return std::make_unique<noHook>();
      });
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Paused);
  EXPECT_EQ(f.engine.uploads->Next(Background()), item);
  const std::string id = item->ID().String();
  // Unlike an item that was paused before its run, this one has opened its stream by the time the
  // pause is noticed. held=0 shows that the stream was ended before any chunk went out.
  EXPECT_EQ(JournalCount(f.srv, {"half-closed", id, "held=0"}), 1);
  EXPECT_EQ(f.engine.limiter->current, 0);
}

TEST(WorkerTest, CancelOfAQueuedItemNamesItToTheServer) {
  Fixture f;
  const std::string path = f.dir.File("queued.bin");
  WriteFile(path, "0123456789");
  auto item = f.engine.Item(TransferDirection::Upload, path);
  item->SetState(TransferState::Cancelled);
  f.engine.Run(item);
  // The item never started, so a stream, the first on this server, is opened just to deliver the
  // cancel, and the message has to carry the item's id.
  EXPECT_TRUE(f.srv.WaitJournal("cancel stream=1 uuid=" + item->ID().String()));
  auto ev = f.engine.Final(item);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->State(), static_cast<int32_t>(TransferState::Cancelled));
  EXPECT_EQ(f.engine.manager->Len(), 0);
  EXPECT_EQ(f.engine.limiter->current, 0);
}

// The cases sit on both sides of the limit: after 99 failures of a chunk the next try may still
// succeed, while the hundredth failure ends the run with the server's last error.
TEST(WorkerTest, ChunkErrorsAreRetriedUpToTheLimit) {
  struct Case {
    const char* times;
    TransferState want;
    std::string error;
  };
  for (const Case& c :
       {Case{"3", TransferState::Complete, ""}, Case{"99", TransferState::Complete, ""},
        Case{"100", TransferState::Errored,
             "leaving upload process loop: read response failed, retry chunk: "
             "injected chunk error"}}) {
    SCOPED_TRACE(c.times);
    // The fault flags are fixed when the server starts, so each case needs its own fixture.
    Fixture f({"-chunk-error", "2", "-chunk-error-times", c.times});
    const std::string content = Pattern(20000, 13);
    const std::string path = f.dir.File("retry.bin");
    WriteFile(path, content);
    auto item = f.engine.Item(TransferDirection::Upload, path);
    f.engine.Run(item);
    EXPECT_EQ(item->State(), c.want);
    auto ev = f.engine.Final(item);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Error(), c.error);
    if (c.want == TransferState::Complete) {
      // Also shows that a chunk sent again after an error is neither stored twice nor skipped.
      EXPECT_EQ(f.UploadedData(item), content);
    }
    if (c.want == TransferState::Errored) {
      // An upload that gives up reports CANCEL to the server, the same status as a cancel by the
      // user; just the item's own state tells the two apart.
      EXPECT_EQ(JournalCount(f.srv, {"close", item->ID().String(), "status=CANCEL"}), 1);
    }
    EXPECT_EQ(f.engine.limiter->current, 0);
  }
}

TEST(WorkerTest, PostUploadErrorEndsErroredAfterTheSlotWasGivenBack) {
  // Declared before the fixture, so it is destroyed after it and captures for the fixture's whole
  // life.
  testing::LogCapture logs;
  Fixture f({"-post-upload-error"});
  const std::string path = f.dir.File("post.bin");
  WriteFile(path, Pattern(20000));
  auto item = f.engine.Item(TransferDirection::Upload, path);
  {
    std::lock_guard l(f.engine.limiter->mu);
    f.engine.limiter->watched = item;
  }
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Errored);
  auto ev = f.engine.Final(item);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->State(), static_cast<int32_t>(TransferState::Errored));
  // This failure leaves the event's error empty although the state is Errored; its trace is the
  // log line counted below.
  EXPECT_EQ(ev->Error(), "");
  const std::string id = item->ID().String();
  // The upload's own stream still closes as COMPLETE, since all data was accepted. The CANCEL on
  // the next line belongs to the post-upload check.
  EXPECT_EQ(JournalCount(f.srv, {"close", id, "status=COMPLETE"}), 1);
  EXPECT_EQ(JournalCount(f.srv, {"close", id, "status=CANCEL"}), 1);
  EXPECT_EQ(logs.Count({"transfer has completed"}), 1);
  EXPECT_EQ(logs.Count({"failed receiving post upload status check message"}), 1);
  // The item leaves the manager even though it ended Errored, in contrast to the download failures
  // in the next test.
  EXPECT_EQ(f.engine.manager->Len(), 0);
  // The slot came back before the server's post-upload answer.
  std::lock_guard l(f.engine.limiter->mu);
  ASSERT_EQ(f.engine.limiter->releasedAt.size(), 1u);
  // Processing means the slot was free for another transfer while this item was still waiting for
  // its confirmation.
  EXPECT_EQ(f.engine.limiter->releasedAt[0], TransferState::Processing);
}

TEST(WorkerTest, DownloadFailuresFromTheServerKeepWhatWasWritten) {
  struct Case {
    const char* flag;
    std::string error;
  };
  // Both faults hit the second chunk. In the second case the chunk claims 8193 bytes but carries
  // 8192, which must be refused rather than cut down to fit.
  for (const Case& c :
       {Case{"-download-error", "leaving download process loop: injected download error"},
        Case{"-bad-chunk-size",
             "leaving download process loop: server sent a chunk whose size 8193 does not fit "
             "the 8192 bytes it carries"}}) {
    SCOPED_TRACE(c.flag);
    Fixture f({"-chunk-size", "8192", c.flag, "2"});
    const std::string content = Pattern(30000, 17);
    const std::string dest = f.dir.File("fail.out");
    auto item = f.engine.Item(TransferDirection::Download, dest, f.Offer("f", content));
    f.engine.Run(item);
    EXPECT_EQ(item->State(), TransferState::Errored);
    auto ev = f.engine.Final(item);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Error(), c.error);
    EXPECT_TRUE(f.srv.WaitJournal("uuid=" + item->ID().String() + " status=CANCEL"));
    // Exactly the first chunk remains: nothing of the faulty second one may reach the file, or a
    // later resume would continue after bad bytes.
    EXPECT_EQ(ReadFile(dest), content.substr(0, 8192));
    // A failed item stays registered.
    EXPECT_EQ(f.engine.manager->Len(), 1);
    EXPECT_EQ(f.engine.limiter->current, 0);
  }
}

TEST(WorkerTest, BrokenStreamsFailTheRunAndTheNextTransferGoesThrough) {
  for (const char* fault : {"-drop-after-chunks", "-abort-after"}) {
    SCOPED_TRACE(fault);
    // The fault is limited to the first stream, so the second transfer in this test meets a
    // healthy server.
    Fixture f({fault, "2", "-fault-streams", "1"});
    const std::string content = Pattern(100000, 19);
    const std::string path = f.dir.File("drop.bin");
    WriteFile(path, content);
    auto item = f.engine.Item(TransferDirection::Upload, path);
    f.engine.Run(item);
    EXPECT_EQ(item->State(), TransferState::Errored);
    auto ev = f.engine.Final(item);
    ASSERT_TRUE(ev.has_value());
    // rfind with position 0 tests for a prefix. What follows it depends on how the stream broke,
    // so it is left open.
    EXPECT_EQ(ev->Error().rfind("leaving upload process loop: ", 0), 0u) << ev->Error();
    EXPECT_EQ(f.engine.limiter->current, 0);

    // Once the server serves again, the next transfer goes through.
    if (std::string(fault) == "-drop-after-chunks") {
      EXPECT_TRUE(f.srv.WaitJournal("connections-dropped"));
      // It journals the drop before it listens again.
      EXPECT_TRUE(f.srv.Channel()->WaitForConnected(std::chrono::system_clock::now() + 10s));
    }
    // A new item on the same worker, so the dialer must get past whatever connection the fault
    // left in its cache.
    auto next = f.engine.Item(TransferDirection::Upload, path);
    f.engine.Run(next);
    EXPECT_EQ(next->State(), TransferState::Complete);
    EXPECT_TRUE(f.UploadedData(next) == content);
  }
}

TEST(WorkerTest, AMissingFileOrDestinationFolderFailsBeforeAnyStream) {
  Fixture f;
  auto upload = f.engine.Item(TransferDirection::Upload, f.dir.File("no-such-file"));
  f.engine.Run(upload);
  EXPECT_EQ(upload->State(), TransferState::Errored);
  auto ev = f.engine.Final(upload);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Error().rfind("could not initialise transfer item wrapper: could not get file to "
                              "update data from: ",
                              0),
            0u)
      << ev->Error();

  // Missing parent folders are not created for a download; opening the destination fails with the
  // system's reason.
  auto item = f.engine.Item(TransferDirection::Download, f.dir.File("no/such/folder/file"),
                            f.Offer("x", "abc"));
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Errored);
  ev = f.engine.Final(item);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Error().rfind("could not initialise transfer item wrapper: could not get file to "
                              "download data to: ",
                              0),
            0u)
      << ev->Error();
  EXPECT_NE(ev->Error().find("No such file or directory"), std::string::npos) << ev->Error();
  // Covers both items: each failed while its local file was being opened, before the server was
  // contacted. The slot still has to come back on this early path.
  EXPECT_EQ(JournalCount(f.srv, {"stream="}), 0);
  EXPECT_EQ(f.engine.limiter->current, 0);
}

TEST(WorkerTest, AFullDiskEndsErroredKeepingTheBytesForALaterResume) {
  Fixture f({"-chunk-size", "4096"});
  const std::string content = Pattern(30000, 23);
  const std::string dest = f.dir.File("full.out");
  auto item = f.engine.Item(TransferDirection::Download, dest, f.Offer("full", content));

  // A file size limit stands in for a full disk: writes past it fail with
  // the system's reason.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with EFBIG, which the worker can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers just the soft limit, so it can be raised again without privileges. 10000 falls inside
  // the third chunk: 2 * 4096 = 8192, leaving room for 1808 more bytes.
  small.rlim_cur = 10000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  f.engine.Run(item);
  // The limit holds for every file this process writes, so it is lifted right after the run and
  // before any check. The server was started earlier and keeps its own limit.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(item->State(), TransferState::Errored);
  auto ev = f.engine.Final(item);
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->Error().find("File too large"), std::string::npos) << ev->Error();
  // The 1808 bytes of the third chunk that still fitted are kept too, so the file ends at the
  // limit and not at 8192.
  EXPECT_EQ(ReadFile(dest), content.substr(0, 10000));

  // Asked again, the item continues from what the destination holds.
  item->SetState(TransferState::Queued);
  f.engine.Run(item);
  EXPECT_EQ(item->State(), TransferState::Complete);
  EXPECT_EQ(JournalCount(f.srv, {"start", item->ID().String(), "client_from=10000"}), 1);
  EXPECT_TRUE(ReadFile(dest) == content);
}

TEST(WorkerTest, TheManagerRunsQueuedItemsThroughTheWorkerWithOneWorker) {
  TransferServerProcess srv(ServerFlags({"-chunk-size", "8192"}));
  // With scheduling on, the manager takes items from the queues and starts the runs itself under
  // the real limiter; this test never calls Run.
  Engine engine(Loopback(srv), srv.CaPem(), /*scheduled=*/true);
  TempDir dir;
  std::vector<std::pair<std::shared_ptr<TransferItem>, std::string>> items;
  for (int i = 0; i < 3; ++i) {
    // Sizes and contents differ by i, so bytes that ended up under the wrong item would be
    // noticed.
    const std::string content = Pattern(20000 + i, 40 + i);
    const std::string up = dir.File("up" + std::to_string(i));
    WriteFile(up, content);
    items.emplace_back(engine.Item(TransferDirection::Upload, up), content);
    const std::string name = "down" + std::to_string(i);
    WriteFile(srv.Downloads() + "/" + name, content);
    items.emplace_back(engine.Item(TransferDirection::Download, dir.File(name),
                                   R"({"Filepath":")" + name + R"("})"),
                       content);
  }
  for (auto& [item, content] : items) {
    auto q = item->Direction() == TransferDirection::Upload ? engine.uploads : engine.downloads;
    q->Add(Background(), item);
  }
  bool done = false;
  // Polls for at most about 10 seconds, 2000 rounds of 5 ms, and stops early once all is done.
  for (int i = 0; i < 2000 && !done; ++i) {
    std::this_thread::sleep_for(5ms);
    // Both counts must be zero: an item can have left the manager while its run is still
    // finishing.
    done = engine.manager->Len() == 0 && engine.manager->Running() == 0;
  }
  // Stops here on a timeout, since the checks below would otherwise look at transfers still in
  // progress.
  ASSERT_TRUE(done);
  for (auto& [item, content] : items) {
    EXPECT_EQ(item->State(), TransferState::Complete);
    const std::string got = item->Direction() == TransferDirection::Upload
                                ? ReadFile(srv.Uploads() + "/" + item->ID().String() + "/data")
                                : ReadFile(item->FilePath());
    EXPECT_TRUE(got == content) << item->String();
  }
  // With a maximum of one worker the six items had to run one after another, so a slot that was
  // not given back would have stalled the rest.
  EXPECT_EQ(engine.realLimiter->MaxWorkers(), 1);
  EXPECT_EQ(engine.realLimiter->CurrentWorkers(), 0);
}

}  // namespace
}  // namespace vexo::transfer
