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

}  // namespace
}  // namespace vexo::testing
