// Transfers that must never be reported complete with the wrong bytes, and
// transfers that must stop when asked even when their server has gone
// silent, through the built daemon against the built test transfer server
// over TLS on loopback.
#include <sys/stat.h>

#include "transfer_e2e_support.h"

namespace vexo::testing {
namespace {

using P = pb::TransferItemProgress;
using Integrity = TransferE2E;

constexpr char kChanged[] = "the file changed while it was being uploaded";

// Whether `text` holds `part`.
bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(Integrity, AnUploadWhoseFileChangesMeanwhileNeverCompletes) {
  struct Case {
    const char* name;
    // Changes the file at `path`, whose content is `was`.
    std::function<void(const std::string& path, const std::string& was)> change;
    bool completes;
  } cases[] = {
      {"rewritten in place",
       [](const std::string& path, const std::string& was) {
         std::string other = was;
         other[other.size() / 2] ^= 1;
         WriteFile(path, other);
       },
       false},
      {"truncated",
       [](const std::string& path, const std::string& was) {
         WriteFile(path, was.substr(0, was.size() / 3));
       },
       false},
      {"appended to",
       [](const std::string& path, const std::string& was) { WriteFile(path, was + "more"); },
       false},
      // The run reads the file it opened: its bytes are one state of the file.
      {"deleted", [](const std::string& path, const std::string&) { std::remove(path.c_str()); },
       true},
  };
  Start({"-chunk-delay-ms", "20", "-max-frame", "65536"});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string content = RandomBytes(1'500'000, static_cast<unsigned>(i + 1));
    const std::string path = dir_.File(Numbered("changing", i));
    WriteFile(path, content);
    const std::string id = Upload(path);
    // Under way: some chunks are with the server.
    ASSERT_TRUE(Eventually([&] {
      auto ev = progress_->Events(id);
      return !ev.empty() && ev.back().percentagecomplete() >= 5;
    }));
    c.change(path, content);
    auto last = Final(id);
    ASSERT_TRUE(last);
    if (c.completes) {
      EXPECT_EQ(last->state(), P::COMPLETE) << last->errormessage();
      EXPECT_TRUE(Uploaded(id) == content);
      continue;
    }
    EXPECT_EQ(last->state(), P::ERRORED);
    EXPECT_TRUE(Holds(last->errormessage(), kChanged)) << last->errormessage();
    EXPECT_FALSE(UploadComplete(id));
    // The server is told to drop it, and never asked to finish it.
    EXPECT_EQ(WaitCloses(*server_, id, 1), std::vector<std::string>{"CANCEL"});
  }
}

TEST_F(Integrity, AnUploadWhoseFileChangedWhileQueuedNeverStarts) {
  Start({"-chunk-delay-ms", "20", "-max-frame", "65536"});
  const std::string first = WriteRandom("first.bin", 1'000'000, 1);
  const std::string second = WriteRandom("second.bin", 1000, 2);
  // One worker: the second waits behind the first.
  const auto ids = Create(true, {Request(first), Request(second)});
  ASSERT_TRUE(progress_->WaitSeen(ids[0], P::PROCESSING));
  WriteFile(second, RandomBytes(1000, 3));
  auto last = Final(ids[1]);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state(), P::ERRORED);
  EXPECT_TRUE(Holds(last->errormessage(), kChanged)) << last->errormessage();
  EXPECT_TRUE(LinesWith(server_->Journal(), {"uuid=" + ids[1]}).empty());
  EXPECT_EQ(Final(ids[0])->state(), P::COMPLETE);
}

// Whether `got` is the first bytes of `whole`.
bool PrefixOf(const std::string& got, const std::string& whole) {
  return got.size() <= whole.size() && whole.compare(0, got.size(), got) == 0;
}

TEST_F(Integrity, ADownloadIsCompleteOnlyAtTheSizeTheServerAnnounced) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    size_t size;      // of the file on the server
    size_t held;      // bytes of it already at the destination
    State state;
    std::string error;  // a part of the final event's error
    // After the run: what the destination holds of the file, at most.
    size_t keptAtMost;
  } cases[] = {
      {"the server ends early", {"-announce-total", "1000000"}, 300'000, 0, P::ERRORED,
       "the server ended the download at byte 300000 of 1000000", 300'000},
      {"the server sends past its size", {"-announce-total", "65536"}, 1'000'000, 0, P::ERRORED,
       "the server sent more than the file's 65536 bytes", 65'536},
      {"the server ignores the resume", {"-ignore-resume"}, 100'000, 30'000, P::ERRORED,
       "it may have sent the file from its start instead of from byte 30000", 30'000},
      {"an answer that does not parse", {"-garbage-answer", "2"}, 100'000, 0, P::ERRORED,
       "the server sent an answer that is not a TransferResp", 100'000},
      {"a Received answer", {"-wrong-answer", "2"}, 100'000, 0, P::ERRORED,
       "the server answered a chunk request with a Received answer", 100'000},
      {"an answer without data", {"-no-data-answer", "2"}, 100'000, 0, P::ERRORED,
       "the server answered a chunk request without data", 100'000},
      // Chunks sent before they were asked for are read before the end.
      {"chunks ahead of the requests", {"-chunks-ahead"}, 300'000, 0, P::COMPLETE, "", 300'000},
  };
  for (auto& c : cases) {
    c.flags.insert(c.flags.end(), {"-fault-streams", "1", "-chunk-size", "16384"});
    AddServer(c.flags);
  }
  StartDaemonForAll();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const TransferServerProcess& server = *extra_[i];
    SetServers({&server});
    const std::string content = RandomBytes(c.size, static_cast<unsigned>(i + 1));
    WriteFile(server.Downloads() + "/42", content);
    const std::string dest = dir_.File(Numbered("down", i));
    if (c.held > 0) WriteFile(dest, content.substr(0, c.held));
    auto last = Final(Download(dest, 42));
    ASSERT_TRUE(last) << server.Journal();
    EXPECT_EQ(last->state(), c.state) << last->errormessage();
    EXPECT_TRUE(Holds(last->errormessage(), c.error)) << last->errormessage();
    const std::string kept = ReadFile(dest);
    EXPECT_LE(kept.size(), c.keptAtMost);
    // Whatever stays is the file's own first bytes, for a later run to go on
    // from: that run, with the server behaving, completes the file.
    EXPECT_TRUE(PrefixOf(kept, content)) << kept.size();
    if (c.state == P::COMPLETE) {
      EXPECT_TRUE(kept == content);
      continue;
    }
    auto again = Final(Download(dest, 42));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state(), P::COMPLETE) << again->errormessage();
    EXPECT_TRUE(ReadFile(dest) == content);
  }
}

TEST_F(Integrity, ADownloadOverALargerFileLeavesItAlone) {
  Start();
  WriteFile(server_->Downloads() + "/7", RandomBytes(100'000, 1));
  const std::string other = RandomBytes(200'000, 2);
  const std::string dest = dir_.File("taken");
  WriteFile(dest, other);
  auto last = Final(Download(dest, 7));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state(), P::ERRORED);
  EXPECT_TRUE(Holds(last->errormessage(), "200000") && Holds(last->errormessage(), "100000"))
      << last->errormessage();
  EXPECT_TRUE(ReadFile(dest) == other);
}

// The application's ways of stopping one transfer.
enum class Stop { kPause, kCancel, kCancelAll };

TEST_F(Integrity, StoppingATransferWhoseServerIsSilentTakesEffectWithinASecond) {
  struct Case {
    const char* name;
    const char* silence;  // the server's flag
    const char* at;       // its value, or nullptr for a switch
    bool upload;
    Stop stop;
  } cases[] = {
      {"upload, start unanswered, paused", "-silent-start", nullptr, true, Stop::kPause},
      {"upload, chunk unanswered, cancelled", "-silent-chunk", "2", true, Stop::kCancel},
      {"upload, close unanswered, all cancelled", "-silent-close", nullptr, true, Stop::kCancelAll},
      {"upload, close unanswered, paused", "-silent-close", nullptr, true, Stop::kPause},
      {"download, chunk unanswered, paused", "-silent-chunk", "2", false, Stop::kPause},
      {"download, start unanswered, cancelled", "-silent-start", nullptr, false, Stop::kCancel},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags = {c.silence};
    if (c.at) flags.push_back(c.at);
    flags.insert(flags.end(), {"-fault-streams", "1", "-chunk-size", "16384", "-max-frame", "65536"});
    AddServer(flags);
  }
  StartDaemonForAll();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const TransferServerProcess& server = *extra_[i];
    SetServers({&server});
    const std::string content = RandomBytes(200'000, static_cast<unsigned>(i + 1));
    const std::string local = dir_.File(Numbered("silent", i));
    std::string id;
    if (c.upload) {
      WriteFile(local, content);
      id = Upload(local);
    } else {
      WriteFile(server.Downloads() + "/9", content);
      id = Download(local, 9);
    }
    ASSERT_TRUE(server.WaitJournal("silent stream=1 uuid=" + id)) << server.Journal();

    switch (c.stop) {
      case Stop::kPause:
        SendUUIDs("pause", {id});
        break;
      case Stop::kCancel:
        SendUUIDs("cancel", {id});
        break;
      case Stop::kCancelAll: {
        grpc::ClientContext ctx;
        google::protobuf::Empty req, resp;
        ASSERT_TRUE(d_->FileTransfer()->CancelAll(&ctx, req, &resp).ok());
      }
    }
    const State want = c.stop == Stop::kPause ? P::PAUSED : P::CANCELLED;
    EXPECT_TRUE(progress_->WaitState(id, want, 1s)) << progress_->Last(id).value_or(P::QUEUED);
    // The daemon ended the stream; the server did not.
    EXPECT_TRUE(server.WaitJournal("client-ended stream=1 uuid=" + id)) << server.Journal();

    // The slot is free again, and the server behaves from its second stream
    // on: a paused transfer resumed completes, and so does a new one.
    if (c.stop == Stop::kPause) {
      SendUUIDs("resume", {id});
      auto last = Final(id);
      ASSERT_TRUE(last);
      EXPECT_EQ(last->state(), P::COMPLETE) << last->errormessage();
      EXPECT_TRUE((c.upload ? Uploaded(server, id) : ReadFile(local)) == content);
    }
    const std::string next = WriteRandom(Numbered("next", i), 1000, 7);
    auto done = Final(Upload(next));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state(), P::COMPLETE) << done->errormessage();
  }
}

TEST_F(Integrity, ACancelEndsAConnectionAttemptThatNeverCompletes) {
  TransferServerProcess& mute = AddServer({"-no-tls"});
  TransferServerProcess& good = AddServer();
  StartDaemonForAll();
  SetServers({&mute});
  const std::string id = Upload(WriteRandom("a.bin", 1000, 1));
  ASSERT_TRUE(mute.WaitJournal("tcp-accepted")) << mute.Journal();
  ASSERT_TRUE(progress_->WaitSeen(id, P::PROCESSING));
  SendUUIDs("cancel", {id});
  EXPECT_TRUE(progress_->WaitState(id, P::CANCELLED, 1s));
  // The slot came back: a transfer to a server that answers goes through.
  SetServers({&good});
  auto done = Final(Upload(WriteRandom("b.bin", 1000, 2)));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state(), P::COMPLETE) << done->errormessage();
}

TEST_F(Integrity, AServerThatStopsAnsweringFailsTheTransferButMayTakeItsTimeToFinish) {
  TransferServerProcess& chunk =
      AddServer({"-silent-chunk", "2", "-fault-streams", "1", "-chunk-size", "16384"});
  TransferServerProcess& start = AddServer({"-silent-start", "-fault-streams", "1"});
  TransferServerProcess& close = AddServer({"-silent-close", "-fault-streams", "1"});
  StartDaemonForAll({"-stall-timeout", "1s"});
  const std::string content = RandomBytes(100'000, 1);
  WriteFile(chunk.Downloads() + "/5", content);
  const std::string path = WriteRandom("up.bin", 100'000, 2);

  struct Case {
    const TransferServerProcess& server;
    bool upload;
  } stalls[] = {{chunk, false}, {start, true}};
  for (const auto& c : stalls) {
    SetServers({&c.server});
    const std::string id = c.upload ? Upload(path) : Download(dir_.File("down"), 5);
    auto last = Final(id, 10s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state(), P::ERRORED);
    EXPECT_TRUE(Holds(last->errormessage(), "the server stopped answering"))
        << last->errormessage();
    // The slot is free: the next transfer goes through.
    auto next = Final(Upload(path));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->state(), P::COMPLETE) << next->errormessage();
  }

  // The work after an upload is not bounded: the transfer waits on.
  SetServers({&close});
  const std::string id = Upload(path);
  ASSERT_TRUE(close.WaitJournal("silent stream=1 uuid=" + id));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(progress_->Last(id), P::PROCESSING);
  SendUUIDs("cancel", {id});
  EXPECT_TRUE(progress_->WaitState(id, P::CANCELLED, 2s));
}

}  // namespace
}  // namespace vexo::testing
