// The built transfer-server over real TLS on loopback, driven by a small
// client written against the generated stubs that talks the way the daemon
// does.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>

#include "base/eventually.h"
#include "base/uuid.h"
#include "signing/signing.h"
#include "transfer.grpc.pb.h"
#include "transfer_server/server_process.h"
#include "transfer_server/transfer_service.h"

namespace vexo::testing {
namespace {

namespace fs = std::filesystem;
namespace pkg = vexo::transfer_util::pkg;
using namespace std::chrono_literals;
using Req = pkg::TransferReq;
using Resp = pkg::TransferResp;
using Start = Req::StartMessage;
using Recv = Resp::RecvResp;
using Close = Req::CloseMessage;

// Serve hands this pair to the server as "-access AK1:<secret>", and a default Signer signs with
// it. The secret is a distinctive text so that a search of the journal for it means something.
const std::string kAccess = "AK1";
const std::string kSecret = "s3cret-value-never-logged";
// Given to the server as -server-id. A call signed with an empty access id uses this value as its
// secret.
const std::string kServerId = "0f5e8c1a-7d2b-4c3e-9a61-2b8f4d7e6c10";

// What a Conversation signs with. The defaults are the credentials the server knows, so a test
// names a Signer just to depart from them; with sign false neither the signature nor the time
// header is sent.
struct Signer {
  std::string access = kAccess;
  std::string secret = kSecret;
  std::string time;  // sent in place of the signed time when set
  bool sign = true;
};

Signer SignedAs(std::string access, std::string secret, std::string time = "") {
  return Signer{std::move(access), std::move(secret), std::move(time), true};
}

// The same seed gives the same bytes on each run, so a failure can be repeated. Tests pass
// different seeds to keep contents apart.
std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string NewId() { return Uuid::NewRandom().String(); }

// The name goes into the JSON unescaped, so it must hold no quotes or backslashes. The closing
// newline is part of the text: the upload test compares the stored metadata file with this string
// byte for byte.
std::string Meta(int64_t asset, const std::string& name) {
  return "{\"AssetID\":" + std::to_string(asset) + ",\"Filepath\":\"" + name +
         "\",\"MediaObjectID\":345,\"CustomValues\":null}\n";
}

// One Transfer stream, signed the way the daemon signs it.
class Conversation {
 public:
  // Metadata, wait_for_ready and the deadline belong to the context and must be set before
  // stub.Transfer starts the call; later changes would not reach it. The deadline covers the whole
  // stream, not a single message.
  explicit Conversation(pkg::FileTransfer::Stub& stub, const Signer& s = {},
                        bool wait_for_ready = false,
                        std::chrono::milliseconds deadline = std::chrono::seconds(30),
                        const std::vector<std::string>& trace = {}) {
    // Each value becomes a metadata entry of its own under the same key, in the order given.
    for (const auto& v : trace) ctx_.AddMetadata("sentry-trace", v);
    if (s.sign) {
      // The signature is made over this text. When s.time is set, the header carries that other
      // time instead, so signature and header disagree.
      std::string t = signing::TimeText(std::chrono::system_clock::now());
      auto v = signing::AuthHeaderValue(s.access, s.secret, transfer_server::kTransferMethod, t);
      ctx_.AddMetadata(signing::kAuthHeader, v.ok() ? *v : "");
      ctx_.AddMetadata(signing::kTimeHeader, s.time.empty() ? t : s.time);
    }
    ctx_.set_wait_for_ready(wait_for_ready);
    ctx_.set_deadline(std::chrono::system_clock::now() + deadline);
    stream_ = stub.Transfer(&ctx_);
  }
  bool Send(const Req& r) { return stream_->Write(r); }
  void Cancel() { ctx_.TryCancel(); }
  // Empty both when the stream has ended and when a read fails; Finish tells the two apart by the
  // status.
  std::optional<Resp> Receive() {
    Resp r;
    if (!stream_->Read(&r)) return std::nullopt;
    return r;
  }
  // Half-closes, counts what the server still sends, returns its status.
  grpc::Status Finish(int* answers = nullptr) {
    // The remaining answers are read before the status is asked for, since gRPC expects the
    // incoming messages to be drained first. Call it once, as the last step on a conversation.
    stream_->WritesDone();
    Resp r;
    int n = 0;
    while (stream_->Read(&r)) ++n;
    if (answers) *answers = n;
    return stream_->Finish();
  }

 private:
  // Declared before stream_, so that it is destroyed after it: the stream works on this context
  // for as long as it lives.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<Req, Resp>> stream_;
};

// from comes before total, both plain integers and easy to swap. Upload passes the content's size
// for both, and then goes by the StartFrom in the server's answer rather than by its own.
Req StartReq(const std::string& id, Start::StartAction action, int64_t from, int64_t total,
             const std::string& metadata, Start::StartState state = Start::NEW) {
  Req r;
  r.set_uuid(id);
  Start* s = r.mutable_startmsg();
  s->set_action(action);
  s->set_state(state);
  s->set_startfrom(from);
  s->set_totalbytes(total);
  s->set_metadata(metadata);
  s->set_originalext(".bin");
  return r;
}

// ChunkSize is set to the number of bytes carried. A test that wants the two to disagree changes
// it afterwards, as the malformed-stream test does with 11 for 10 bytes.
Req DataReq(const std::string& id, std::string_view bytes) {
  Req r;
  r.set_uuid(id);
  auto* d = r.mutable_datamsg()->mutable_data();
  d->set_chunksize(static_cast<int64_t>(bytes.size()));
  d->set_chunkdata(std::string(bytes));
  return r;
}

Req CloseReq(const std::string& id, Close::CloseStatus status) {
  Req r;
  r.set_uuid(id);
  r.mutable_closemsg()->set_status(status);
  return r;
}

// mutable_data marks the inner message as present though it stays empty, which is what sets a
// chunk request apart from a message without data. It carries no UUID; the start message has named
// the transfer.
Req ChunkRequest() {
  Req r;
  r.mutable_datamsg()->mutable_data();
  return r;
}

// The starting values tell how far a run got: start_from stays -1 when no start answer came, and
// post stays empty when the first close message was not reached or not answered.
struct UploadRun {
  int64_t start_from = -1;
  int64_t max_frame = 0;
  int errors = 0;  // chunks answered ERROR, and sent again
  std::optional<Recv> post;
  int late_answers = 0;  // answers after the second close message: none are due
  grpc::Status status;
};

// Uploads `content` the way the daemon does: from the server's StartFrom, in
// chunks of `chunk` bytes, each answered (an ERROR answer sends it again), an
// empty chunk when the content ends on a chunk boundary, then the two close
// messages. With `pause_at` it half-closes, without closing, once that many
// bytes are held.
UploadRun Upload(Conversation& c, const std::string& id, const std::string& content, int64_t chunk,
                 std::optional<int64_t> pause_at = std::nullopt,
                 Start::StartState state = Start::NEW) {
  UploadRun run;
  // Each way out goes through Finish, so status and late_answers are filled in even when the
  // upload breaks off at its first message.
  auto end = [&] {
    run.status = c.Finish(&run.late_answers);
    return run;
  };
  const auto size = static_cast<int64_t>(content.size());
  if (!c.Send(StartReq(id, Start::UPLOAD, size, size, Meta(7, "a.bin"), state))) return end();
  auto start = c.Receive();
  if (!start) return end();
  run.start_from = start->received().startfrom();
  run.max_frame = start->received().maxframesize();
  // The server's offset must lie within the content: past its end, substr below would throw. An
  // offset equal to the size is fine and leads to one empty chunk.
  int64_t off = run.start_from;
  for (;;) {
    // Tested before a chunk is sent, so the pause falls on a chunk boundary at or after the value:
    // with chunks of 8192 and pause_at 16384, two chunks go out and the third does not.
    if (pause_at && off >= *pause_at) return end();
    // For 20000 bytes in chunks of 8192, n is 8192, 8192, then 3616, which is short and ends the
    // loop. For 16384 bytes it is 8192, 8192, then 0.
    int64_t n = std::min(chunk, size - off);
    if (!c.Send(DataReq(id, std::string_view(content).substr(off, n)))) return end();
    auto answer = c.Receive();
    if (!answer) return end();
    if (answer->received().status() == Recv::ERROR) {
      // The limit keeps a server that refuses without end from holding the test in this loop.
      // Below it, off has not moved, so the same bytes are cut and sent again.
      if (++run.errors >= 100) return end();
      continue;
    }
    off += n;
    if (n < chunk) break;
  }
  // The first close message asks for the server's check of the upload, and its answer is kept in
  // post. The second reports the outcome back: COMPLETE after SUCCESS, CANCEL after an error or no
  // answer at all.
  c.Send(CloseReq(id, Close::COMPLETE));
  if (auto post = c.Receive()) run.post = post->received();
  bool done = run.post && run.post->status() == Recv::SUCCESS;
  c.Send(CloseReq(id, done ? Close::COMPLETE : Close::CANCEL));
  return end();
}

// start stays a default message when no start answer came. chunks holds the sizes in order of
// arrival, so a test can check how the server cut the file and not just the joined bytes.
struct DownloadRun {
  Recv start;
  std::string bytes;
  std::vector<int64_t> chunks;
  std::string error;
  grpc::Status status;
};

// Downloads the way the daemon does: chunk requests until the server ends
// the stream, then one close message.
DownloadRun Download(Conversation& c, const std::string& id, const std::string& metadata,
                     int64_t from) {
  DownloadRun run;
  if (c.Send(StartReq(id, Start::DOWNLOAD, from, 0, metadata))) {
    // A start answer with an error does not stop the run: the chunk request that follows draws the
    // error text, which ends up in run.error.
    if (auto start = c.Receive()) run.start = start->received();
    while (c.Send(ChunkRequest())) {
      auto r = c.Receive();
      if (!r) break;
      const auto& d = r->returned().data();
      if (!r->returned().error().empty()) {
        run.error = r->returned().error();
      } else if (d.chunksize() > static_cast<int64_t>(d.chunkdata().size())) {
        // Set by the client, not sent by the server. The append below would not notice the
        // mismatch, as it quietly takes fewer bytes when the count is too large.
        run.error = "ChunkSize exceeds the bytes carried";
      }
      // Leaves before the append, so bytes and chunks hold what arrived before the faulty answer
      // and nothing of it.
      if (!run.error.empty()) break;
      run.bytes.append(d.chunkdata(), 0, d.chunksize());
      run.chunks.push_back(d.chunksize());
    }
  }
  // Sent even when the server has already ended the stream. A failed write is of no interest here,
  // since the status comes from Finish.
  c.Send(CloseReq(id, run.error.empty() ? Close::COMPLETE : Close::CANCEL));
  run.status = c.Finish();
  return run;
}

// Runs one server at a time and holds one stub for it. Each Serve replaces both, so a test that
// loops over flags gets fresh folders, an empty journal and streams counted from 1 again.
class TransferServerTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Every server ends in order, and clean under the leak checker.
  void Stop() {
    // Nothing to do before the first Serve, which calls this as well.
    if (!server_) return;
    server_->Signal(SIGTERM);
    // When a test has already waited for the exit, the stored status is returned here and the
    // signal above was not sent.
    EXPECT_EQ(server_->WaitExit(), 0) << server_->Journal();
    server_.reset();
  }

  // The assertion inside ends this function but not the test, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. Without that, a server that failed to start would be used all the
  // same.
  void Serve(std::vector<std::string> flags = {}) {
    Stop();
    flags.insert(flags.end(), {"-access", kAccess + ":" + kSecret, "-server-id", kServerId});
    server_ = std::make_unique<TransferServerProcess>(flags);
    ASSERT_NE(server_->port(), 0) << server_->Journal();
    stub_ = pkg::FileTransfer::NewStub(server_->Channel());
  }
  // The server keeps an upload in a folder named by its UUID: the bytes in data, the start
  // message's metadata in metadata, and a file called complete once the upload is confirmed.
  std::string UploadFile(const std::string& id, const std::string& name = "data") const {
    return server_->Uploads() + "/" + id + "/" + name;
  }
  std::string Held(const std::string& id) const { return ReadFile(UploadFile(id)); }
  bool Confirmed(const std::string& id) const { return fs::exists(UploadFile(id, "complete")); }
  // The server looks in this folder for a file named by the asset id or by the Filepath of the
  // metadata, so the name "12" serves Meta(12, ...).
  void Offer(const std::string& name, const std::string& content) const {
    WriteFile(server_->Downloads() + "/" + name, content);
  }

  std::unique_ptr<TransferServerProcess> server_;
  std::unique_ptr<pkg::FileTransfer::Stub> stub_;
};

// Sends no signature headers, so it tests the connection rather than the credentials. The deadline
// turns a connection that never comes up into false.
bool Ping(pkg::FileTransfer::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  google::protobuf::Empty req, resp;
  return stub.Ping(&ctx, req, &resp).ok();
}

TEST_F(TransferServerTest, AnswersPingOverTlsToClientsThatTrustIt) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  for (const char* name : {"", "localhost"}) {
    EXPECT_TRUE(Ping(*pkg::FileTransfer::NewStub(server_->Channel(name)))) << name;
  }
  EXPECT_FALSE(Ping(*pkg::FileTransfer::NewStub(server_->Channel("example.com"))));
  // Neither a client trusting other roots nor a plain-text one gets through.
  auto untrusted = grpc::CreateChannel(server_->Address(), grpc::SslCredentials({}));
  EXPECT_FALSE(Ping(*pkg::FileTransfer::NewStub(untrusted)));
  auto plain = grpc::CreateChannel(server_->Address(), grpc::InsecureChannelCredentials());
  EXPECT_FALSE(Ping(*pkg::FileTransfer::NewStub(plain)));
}

TEST_F(TransferServerTest, JournalsTheTraceAStreamCarries) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string trace(32, 'a'), span(16, 'b');
  // The first conversation carries no trace and the second carries three values, so the streams
  // numbered 1 and 2 differ in this alone.
  for (const auto& values : {std::vector<std::string>{}, {trace, span, "1"}}) {
    Conversation conv(*stub_, {}, false, 30s, values);
    conv.Send(StartReq(NewId(), Start::UPLOAD, 0, 0, Meta(7, "a.bin")));
    (void)conv.Finish();
  }
  // Waiting for the second stream's line comes first: by then the first stream has long ended, so
  // the search below for a line of its own is not made too early.
  EXPECT_TRUE(server_->WaitJournal(
      fmt::format("trace stream=2 values=\"{}\",\"{}\",\"1\"", trace, span)))
      << server_->Journal();
  EXPECT_EQ(server_->Journal().find("trace stream=1 "), std::string::npos);
}

TEST_F(TransferServerTest, UploadsArriveWholeAtAnyChunkSize) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  struct Case {
    // 5,000,000 bytes in chunks of 3,799,756 make two messages, the second with 1,200,244 bytes.
    size_t size;
    int64_t chunk;
  };
  // Empty; ending on a chunk boundary (then an empty last chunk); a short last
  // chunk; and chunks at the daemon's ceiling, 95 % of the message limit.
  for (const Case& c :
       {Case{0, 8192}, Case{16384, 8192}, Case{20000, 8192}, Case{5'000'000, 3'799'756}}) {
    SCOPED_TRACE(c.size);
    const std::string id = NewId();
    const std::string content = Bytes(c.size, static_cast<unsigned>(c.size));
    Conversation conv(*stub_);
    UploadRun run = Upload(conv, id, content, c.chunk);
    EXPECT_TRUE(run.status.ok()) << run.status.error_message();
    EXPECT_EQ(run.start_from, 0);
    ASSERT_TRUE(run.post);
    EXPECT_EQ(run.post->status(), Recv::SUCCESS) << run.post->error();
    EXPECT_EQ(run.late_answers, 0);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary content.
    EXPECT_TRUE(Held(id) == content);
    EXPECT_TRUE(Confirmed(id));
    EXPECT_EQ(ReadFile(UploadFile(id, "metadata")), Meta(7, "a.bin"));
    EXPECT_TRUE(server_->WaitJournal(fmt::format("uuid={} bytes={}", id, c.size)));
  }
}

TEST_F(TransferServerTest, ResumedUploadStartsFromWhatTheServerHolds) {
  for (int64_t rewind : {0, 1000}) {
    SCOPED_TRACE(rewind);
    ASSERT_NO_FATAL_FAILURE(Serve({"-rewind", std::to_string(rewind)}));
    const std::string id = NewId();
    const std::string content = Bytes(50'000, 3);
    Conversation first(*stub_);
    // Two chunks of 8192 go out, then the client half-closes without a close message. The server
    // must keep the 16384 bytes but not confirm them.
    UploadRun paused = Upload(first, id, content, 8192, 16384);
    EXPECT_TRUE(paused.status.ok());
    EXPECT_FALSE(paused.post);
    EXPECT_EQ(Held(id), content.substr(0, 16384));
    EXPECT_FALSE(Confirmed(id));

    Conversation second(*stub_);
    UploadRun resumed = Upload(second, id, content, 8192, std::nullopt, Start::RESUME);
    // With a rewind of 1000 the server asks for 16384 - 1000 = 15384, so 1000 bytes arrive a
    // second time. The comparison of the whole content below shows that they landed in their old
    // place and were not appended.
    EXPECT_EQ(resumed.start_from, 16384 - rewind);
    ASSERT_TRUE(resumed.post);
    EXPECT_EQ(resumed.post->status(), Recv::SUCCESS) << resumed.post->error();
    EXPECT_TRUE(Held(id) == content);
  }
}

TEST_F(TransferServerTest, ServesDownloadsByAssetIdOrNameFromStartFrom) {
  ASSERT_NO_FATAL_FAILURE(Serve({"-chunk-size", "7000"}));
  const std::string a = Bytes(20'000, 1), b = Bytes(5'000, 2);
  Offer("12", a);
  Offer("item2.psd", b);
  Offer("empty.bin", "");
  // total is what the start answer announces. It is the size of the whole file even when from
  // skips a part of it: from 15,000 of 20,000, the total stays 20,000 and one chunk of 5,000
  // follows.
  struct Case {
    std::string metadata;
    int64_t from;
    std::string want;
    std::vector<int64_t> chunks;
    int64_t total;
  };
  // With -chunk-size 7000, the 20,000 bytes come as 7000, 7000 and 6000. When nothing is left to
  // send, no empty chunk comes and the list stays empty.
  const std::vector<Case> cases = {
      {Meta(12, "item2.psd"), 0, a, {7000, 7000, 6000}, 20'000},  // the asset id comes first
      {Meta(99, "item2.psd"), 0, b, {5000}, 5'000},               // no such asset: the name
      {Meta(12, ""), 15'000, a.substr(15'000), {5000}, 20'000},   // a resumed download
      {Meta(12, ""), 30'000, "", {}, 20'000},                     // StartFrom past the end
      {Meta(0, "empty.bin"), 0, "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata + " from " + std::to_string(c.from));
    Conversation conv(*stub_);
    DownloadRun run = Download(conv, NewId(), c.metadata, c.from);
    EXPECT_EQ(run.start.status(), Recv::SUCCESS);
    EXPECT_EQ(run.start.totalbytes(), c.total);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.bytes == c.want);
    EXPECT_EQ(run.chunks, c.chunks);
    EXPECT_TRUE(run.status.ok()) << run.status.error_message();
  }
  // Nothing outside the folder is served, and a missing file is a clear error.
  for (const std::string& metadata : {Meta(5, "../12"), Meta(0, ".."), std::string("{not json")}) {
    Conversation conv(*stub_);
    DownloadRun run = Download(conv, NewId(), metadata, 0);
    // The refusal shows twice: as ERROR in the start answer, and as the error text in the answer
    // to the chunk request that follows.
    EXPECT_EQ(run.start.status(), Recv::ERROR);
    EXPECT_EQ(run.error.rfind("file not found", 0), 0u) << run.error;
    EXPECT_TRUE(run.bytes.empty());
  }
}

TEST_F(TransferServerTest, RefusesStreamsWithoutAValidSignature) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  struct Case {
    const char* what;
    Signer signer;
    bool accepted;
  };
  // Each refused case changes one thing about a good signature. For the changed time, the
  // signature covers the present moment while the header says 2030.
  const std::vector<Case> cases = {
      {"credentials", SignedAs(kAccess, kSecret), true},
      {"server id for a call without credentials", SignedAs("", kServerId), true},
      {"wrong secret", SignedAs(kAccess, "wrong"), false},
      {"unknown access id", SignedAs("AK2", kSecret), false},
      {"another server's id", SignedAs("", "11111111-2222-4333-8444-555555555555"), false},
      {"time changed after signing", SignedAs(kAccess, kSecret, "2030-01-01T00:00:00Z"), false},
      {"unsigned", Signer{"", "", "", false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation conv(*stub_, c.signer);
    // Asset 1 is not offered. That does not matter here: an accepted stream answers the start
    // message either way and ends with OK, while a refused one ends before any answer.
    conv.Send(StartReq(NewId(), Start::DOWNLOAD, 0, 0, Meta(1, "")));
    bool answered = conv.Receive().has_value();
    grpc::Status st = conv.Finish();
    EXPECT_EQ(answered, c.accepted);
    EXPECT_EQ(st.error_code(),
              c.accepted ? grpc::StatusCode::OK : grpc::StatusCode::UNAUTHENTICATED);
  }
  // Searched after the last case, so the journal covers accepted and refused streams, among them
  // one signed with this secret under an unknown access id.
  EXPECT_EQ(server_->Journal().find(kSecret), std::string::npos);
}

TEST_F(TransferServerTest, AnswersErrorToChunksAsAskedThenAcceptsThem) {
  // Data messages 2, 3 and 4 of the first stream are refused.
  ASSERT_NO_FATAL_FAILURE(
      Serve({"-chunk-error", "2", "-chunk-error-times", "3", "-fault-streams", "1"}));
  const std::string content = Bytes(20'000, 4);
  // The first chunk passes, the second is refused as messages 2, 3 and 4 and accepted as message
  // 5. The second stream lies outside -fault-streams 1 and sees no errors.
  for (int want_errors : {3, 0}) {
    const std::string id = NewId();
    Conversation conv(*stub_);
    UploadRun run = Upload(conv, id, content, 8192);
    EXPECT_EQ(run.errors, want_errors);
    ASSERT_TRUE(run.post);
    EXPECT_EQ(run.post->status(), Recv::SUCCESS);
    EXPECT_TRUE(Held(id) == content);
  }
}

TEST_F(TransferServerTest, PostUploadErrorKeepsTheBytesUnconfirmed) {
  ASSERT_NO_FATAL_FAILURE(Serve({"-post-upload-error"}));
  const std::string id = NewId();
  const std::string content = Bytes(10'000, 5);
  Conversation conv(*stub_);
  UploadRun run = Upload(conv, id, content, 8192);
  ASSERT_TRUE(run.post);
  // The error answers the first close message, so Upload sends CANCEL as its second. That is the
  // status looked for in the journal at the end, while the call itself ends with OK.
  EXPECT_EQ(run.post->status(), Recv::ERROR);
  EXPECT_EQ(run.post->error(), "injected post-upload error");
  EXPECT_TRUE(run.status.ok());
  EXPECT_TRUE(Held(id) == content);
  EXPECT_FALSE(Confirmed(id));
  EXPECT_TRUE(server_->WaitJournal("uuid=" + id + " status=CANCEL"));
}

TEST_F(TransferServerTest, FailsDownloadChunksAsAsked) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  };
  // Both flags strike at the second chunk, so the first 1000 bytes are good in either case. The
  // first error text comes from the server; the second is the one Download sets when it compares
  // the sizes.
  for (const Case& c : {Case{{"-download-error", "2"}, "injected download error"},
                        Case{{"-bad-chunk-size", "2"}, "ChunkSize exceeds the bytes carried"}}) {
    SCOPED_TRACE(c.error);
    auto flags = c.flags;
    flags.insert(flags.end(), {"-chunk-size", "1000"});
    ASSERT_NO_FATAL_FAILURE(Serve(flags));
    const std::string content = Bytes(5'000, 6);
    Offer("12", content);
    Conversation conv(*stub_);
    DownloadRun run = Download(conv, NewId(), Meta(12, ""), 0);
    EXPECT_EQ(run.error, c.error);
    EXPECT_TRUE(run.bytes == content.substr(0, 1000));
    // The client closes with CANCEL after the error, and the server takes that as an orderly end
    // of the stream.
    EXPECT_TRUE(run.status.ok());
  }
}

TEST_F(TransferServerTest, DownloadsAnnounceAnotherSizeOrIgnoreStartFromAsAsked) {
  const std::string small = Bytes(300'000, 11), large = Bytes(1 << 20, 12);
  struct Case {
    std::vector<std::string> flags;
    // A reference to small or large above, which must outlive the cases.
    const std::string& content;  // served whole in every case
    int64_t from;
    int64_t announced;
    std::string journal;  // part of the start line
  };
  // In the first case the stream ends 700,000 bytes short of the size announced. In the second,
  // 1,048,576 bytes arrive where 65,536 were announced. In the third the client asks from 100,000
  // and still gets the file from its start.
  const std::vector<Case> cases = {
      // A server that ends the download early, and one that sends past the
      // size it announced.
      {{"-announce-total", "1000000"}, small, 0, 1'000'000, "total=300000 announced=1000000"},
      {{"-announce-total", "65536"}, large, 0, 65'536, "total=1048576 announced=65536"},
      {{"-ignore-resume"},
       small,
       100'000,
       300'000,
       "client_from=100000 total=300000 file=\"12\" from=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    ASSERT_NO_FATAL_FAILURE(Serve(c.flags));
    Offer("12", c.content);
    Conversation conv(*stub_);
    DownloadRun run = Download(conv, NewId(), Meta(12, ""), c.from);
    EXPECT_EQ(run.start.totalbytes(), c.announced);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.bytes == c.content) << run.bytes.size() << " bytes";
    EXPECT_TRUE(run.status.ok()) << run.status.error_message();
    EXPECT_NE(server_->Journal().find(c.journal), std::string::npos) << server_->Journal();
  }
}

// What a client reads in answer to a request, as the daemon tells answers
// apart.
std::string Shape(const std::optional<Resp>& r) {
  // "nothing" stands for an ended stream and for a message that could not be parsed, as Receive
  // does not tell them apart.
  if (!r) return "nothing";
  if (r->has_received()) return "Received " + Recv::RespStatus_Name(r->received().status());
  // Comes after the test for a received answer; a message with neither part would be named here
  // too, since returned() then yields an empty default.
  if (!r->returned().has_data()) return "Returned without Data";
  return fmt::format("chunk of {}", r->returned().data().chunkdata().size());
}

TEST_F(TransferServerTest, AnswersADownloadRequestWithSomethingElseThenServesOn) {
  const std::string content = Bytes(3'000, 13);
  struct Case {
    const char* flag;
    const char* with;  // in the journal
    std::string seen;
  };
  // A message that does not parse fails the Read without ending the stream.
  for (const Case& c : {Case{"-garbage-answer", "garbage", "nothing"},
                        Case{"-wrong-answer", "received", "Received SUCCESS"},
                        Case{"-no-data-answer", "no-data", "Returned without Data"}}) {
    SCOPED_TRACE(c.flag);
    // The 2 picks the second chunk request, so that a good chunk comes before the odd answer and
    // two after it.
    ASSERT_NO_FATAL_FAILURE(Serve({c.flag, "2", "-chunk-size", "1000"}));
    Offer("12", content);
    const std::string id = NewId();
    Conversation conv(*stub_);
    ASSERT_TRUE(conv.Send(StartReq(id, Start::DOWNLOAD, 0, 0, Meta(12, ""))));
    ASSERT_TRUE(conv.Receive());
    std::vector<std::string> seen;
    std::string bytes;
    // 3,000 bytes make three chunks; with the replaced answer and the end of the file that is five
    // requests. The loop counts them instead of stopping at an empty answer, because the garbage
    // answer looks empty too.
    for (int request = 1; request <= 5 && conv.Send(ChunkRequest()); ++request) {
      auto r = conv.Receive();
      seen.push_back(Shape(r));
      // An answer of the other kind adds nothing here: returned() of such a message is an empty
      // default.
      if (r) bytes += r->returned().data().chunkdata();
    }
    // The chunk that was due comes with the next request; the last request
    // finds the end of the file.
    EXPECT_EQ(seen, (std::vector<std::string>{"chunk of 1000", c.seen, "chunk of 1000",
                                              "chunk of 1000", "nothing"}));
    EXPECT_TRUE(bytes == content);
    EXPECT_TRUE(conv.Finish().ok());
    EXPECT_TRUE(server_->WaitJournal(
        fmt::format("replaced-answer stream=1 uuid={} request=2 with={}", id, c.with)));
  }
}

TEST_F(TransferServerTest, SendsEveryChunkAheadAtTheFirstRequestThenEnds) {
  ASSERT_NO_FATAL_FAILURE(Serve({"-chunks-ahead", "-chunk-size", "1000"}));
  const std::string content = Bytes(3'500, 14);
  Offer("12", content);
  const std::string id = NewId();
  Conversation conv(*stub_);
  // From 500 of 3,500 bytes, 3,000 are left, which makes three chunks. The bytes=3500 in the
  // journal line below is the skipped 500 plus the 3,000 sent.
  ASSERT_TRUE(conv.Send(StartReq(id, Start::DOWNLOAD, 500, 0, Meta(12, ""))));
  ASSERT_TRUE(conv.Receive());
  ASSERT_TRUE(conv.Send(ChunkRequest()));
  // The stream ends before the client has asked again or half-closed.
  std::vector<std::string> seen;
  std::string bytes;
  // No further request is sent in this loop, so each message read was sent on the strength of the
  // first one. It ends when the server ends the stream.
  while (auto r = conv.Receive()) {
    seen.push_back(Shape(r));
    bytes += r->returned().data().chunkdata();
  }
  EXPECT_EQ(seen, (std::vector<std::string>(3, "chunk of 1000")));
  EXPECT_TRUE(bytes == content.substr(500));
  EXPECT_TRUE(conv.Finish().ok());
  EXPECT_TRUE(server_->WaitJournal(
      fmt::format("download-complete stream=1 uuid={} bytes=3500 ahead=3", id)));
}

// Plays the daemon's side of a transfer of `content` (an upload, or a
// download of the offered file "12") in chunks of 8192 bytes until an answer
// does not come; the number of answers that came.
int AnswersBeforeSilence(Conversation& c, Start::StartAction action, const std::string& id,
                         const std::string& content) {
  // Counts one answer for the start, one for each chunk and, for an upload, one for the close
  // message. With 20,000 bytes an upload answered throughout gives 1 + 3 + 1 = 5, and a download 1
  // + 3 = 4.
  const auto size = static_cast<int64_t>(content.size());
  const bool up = action == Start::UPLOAD;
  int answers = 0;
  if (!c.Send(StartReq(id, action, 0, up ? size : 0, Meta(12, ""))) || !c.Receive()) return 0;
  ++answers;
  // The offsets are 0, 8192 and 16384; substr cuts the last piece to the 3616 bytes left. A
  // download uses off just to count its requests.
  for (int64_t off = 0; off < size; off += 8192) {
    Req r = up ? DataReq(id, std::string_view(content).substr(off, 8192)) : ChunkRequest();
    if (!c.Send(r) || !c.Receive()) return answers;
    ++answers;
  }
  // A send that succeeds is not enough: the answer has to arrive before it counts. A download has
  // no such step.
  if (up && c.Send(CloseReq(id, Close::COMPLETE)) && c.Receive()) ++answers;
  return answers;
}

TEST_F(TransferServerTest, SilentStreamsAnswerNothingUntilTheClientsDeadline) {
  const std::string content = Bytes(20'000, 15);  // three chunks
  struct Case {
    std::vector<std::string> flags;
    Start::StartAction action;
    int answers;
    std::string at;
    int64_t held;  // by an upload after the silence
  };
  // A silence at chunk 2 leaves two answers, the start and the first chunk, and the server holds
  // the 8192 bytes of that chunk but not those it was silent about. A silence at the close leaves
  // 1 + 3 = 4 answers with all 20,000 bytes held.
  const std::vector<Case> cases = {
      {{"-silent-start"}, Start::UPLOAD, 0, "start", 0},
      {{"-silent-start"}, Start::DOWNLOAD, 0, "start", 0},
      {{"-silent-chunk", "2"}, Start::UPLOAD, 2, "chunk=2", 8192},
      {{"-silent-chunk", "2"}, Start::DOWNLOAD, 2, "chunk=2", 0},
      {{"-silent-close"}, Start::UPLOAD, 4, "close", 20'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.flags[0], Start::StartAction_Name(c.action)));
    auto flags = c.flags;
    // Limiting the fault to the first stream is what lets the next stream below be served in full.
    flags.insert(flags.end(), {"-fault-streams", "1", "-chunk-size", "8192"});
    ASSERT_NO_FATAL_FAILURE(Serve(flags));
    Offer("12", content);
    // Connected first, so that the short deadline is spent waiting on the
    // server alone.
    ASSERT_TRUE(Ping(*stub_));
    const std::string id = NewId();
    {
      // The server sends no status of its own while silent, so this deadline is what ends the
      // call. The ping before it is not counted as a stream, hence stream=1 in the journal.
      Conversation silent(*stub_, {}, false, 2s);
      EXPECT_EQ(AnswersBeforeSilence(silent, c.action, id, content), c.answers);
      EXPECT_EQ(silent.Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
    // The newline ties the match to the end of the line, so that "chunk=2" cannot be found in a
    // longer number.
    EXPECT_TRUE(server_->WaitJournal(fmt::format("silent stream=1 uuid={} at={}\n", id, c.at)));
    EXPECT_TRUE(server_->WaitJournal(fmt::format("client-ended stream=1 uuid={}", id)));

    // The next stream of the transfer is served in full.
    Conversation next(*stub_);
    if (c.action == Start::UPLOAD) {
      UploadRun run = Upload(next, id, content, 8192, std::nullopt, Start::RESUME);
      // When the whole content is held already, the resumed upload starts at 20,000, sends one
      // empty chunk and closes.
      EXPECT_EQ(run.start_from, c.held);
      ASSERT_TRUE(run.post);
      EXPECT_EQ(run.post->status(), Recv::SUCCESS);
      EXPECT_TRUE(Held(id) == content);
    } else {
      DownloadRun run = Download(next, id, Meta(12, ""), 0);
      EXPECT_TRUE(run.bytes == content);
      EXPECT_TRUE(run.status.ok());
    }
  }
}

TEST_F(TransferServerTest, SilenceEndsWithTheCallNotWithAHalfClose) {
  ASSERT_NO_FATAL_FAILURE(Serve({"-silent-start"}));
  const std::string a = NewId(), b = NewId(), c = NewId();
  // The client half-closes after a message the server reads and drops; the
  // server still says nothing, not even how the call ends.
  {
    Conversation conv(*stub_, {}, false, 2s);
    ASSERT_TRUE(conv.Send(StartReq(a, Start::UPLOAD, 0, 10, "")));
    // The one message sent after the silence began; it is the dropped=1 of the journal line.
    ASSERT_TRUE(conv.Send(DataReq(a, "0123456789")));
    int answers = -1;
    // Finish half-closes and then waits. A server that took the half-close for the end would yield
    // a status sooner than the deadline.
    EXPECT_EQ(conv.Finish(&answers).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(answers, 0);
  }
  EXPECT_TRUE(server_->WaitJournal("client-ended stream=1 uuid=" + a + " dropped=1"));

  // A cancel from the client.
  {
    Conversation conv(*stub_);
    ASSERT_TRUE(conv.Send(StartReq(b, Start::DOWNLOAD, 0, 0, Meta(12, ""))));
    // Waits until the server has gone silent, so that the cancel reaches a silent stream and not
    // one still being opened.
    ASSERT_TRUE(server_->WaitJournal("silent stream=2 uuid=" + b + " at=start"));
    conv.Cancel();
    EXPECT_EQ(conv.Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_TRUE(server_->WaitJournal("client-ended stream=2 uuid=" + b));

  // The server told to stop ends a silent stream too, and does not take
  // that for the client's doing.
  Conversation conv(*stub_);
  ASSERT_TRUE(conv.Send(StartReq(c, Start::DOWNLOAD, 0, 0, Meta(12, ""))));
  ASSERT_TRUE(server_->WaitJournal("silent stream=3 uuid=" + c));
  server_->Signal(SIGTERM);
  // The process is gone and reaped after this, so the journal is complete and can be searched
  // without waiting. TearDown later gets the same stored status.
  EXPECT_EQ(server_->WaitExit(), 0);
  const grpc::Status st = conv.Finish();
  EXPECT_FALSE(st.ok());
  // The default deadline of 30 seconds is far off, so another code shows that the server's stop
  // ended the call.
  EXPECT_NE(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_NE(server_->Journal().find("silence-ended stream=3 uuid=" + c + " by=server"),
            std::string::npos)
      << server_->Journal();
  EXPECT_EQ(server_->Journal().find("client-ended stream=3"), std::string::npos);
}

TEST_F(TransferServerTest, AbortsStreamsAfterNChunks) {
  ASSERT_NO_FATAL_FAILURE(Serve({"-abort-after", "2", "-chunk-size", "1000"}));
  const std::string content = Bytes(50'000, 7);
  const std::string id = NewId();
  Conversation up(*stub_);
  // The client chooses the upload's chunk size; -chunk-size governs downloads. Two chunks of 8192
  // are held when the stream is aborted, which is 16384 bytes.
  UploadRun upload = Upload(up, id, content, 8192);
  EXPECT_EQ(upload.status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_FALSE(upload.post);
  EXPECT_EQ(Held(id), content.substr(0, 16384));

  Offer("12", content);
  Conversation down(*stub_);
  DownloadRun download = Download(down, NewId(), Meta(12, ""), 0);
  EXPECT_EQ(download.status.error_code(), grpc::StatusCode::ABORTED);
  // The count starts anew with each stream: the upload used up its two chunks, and the download
  // still gets two of its own.
  EXPECT_EQ(download.chunks, (std::vector<int64_t>{1000, 1000}));
}

TEST_F(TransferServerTest, AnnouncesAndEnforcesMaxFrameSize) {
  ASSERT_NO_FATAL_FAILURE(Serve({"-max-frame", "100000"}));
  const std::string content = Bytes(300'000, 8);
  Conversation ok(*stub_);
  // 95,000 bytes leave room under the limit of 100,000 for the other fields of the message. The
  // content goes out as three such chunks and a last one of 15,000.
  UploadRun run = Upload(ok, NewId(), content, 95'000);
  EXPECT_EQ(run.max_frame, 100'000);
  ASSERT_TRUE(run.post);
  EXPECT_EQ(run.post->status(), Recv::SUCCESS);

  Conversation too_big(*stub_);
  UploadRun refused = Upload(too_big, NewId(), content, 150'000);
  // The limit is enforced on the message received, not just announced: 150,000 bytes exceed it and
  // end the call.
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(TransferServerTest, DropsEveryConnectionAndServesOn) {
  const std::string content = Bytes(50'000, 9);
  auto expect_serving = [&] {
    // After a drop the channel may still be reconnecting. wait_for_ready makes the call wait for
    // that rather than fail at once.
    Conversation conv(*stub_, {}, /*wait_for_ready=*/true);
    UploadRun run = Upload(conv, NewId(), content, 8192);
    ASSERT_TRUE(run.post);
    EXPECT_EQ(run.post->status(), Recv::SUCCESS);
  };

  // After a number of chunks in all.
  ASSERT_NO_FATAL_FAILURE(Serve({"-drop-after-chunks", "2"}));
  {
    Conversation conv(*stub_);
    // 50,000 bytes take seven chunks of 8192, so the drop after two falls in the middle of the
    // upload and no post answer comes.
    UploadRun run = Upload(conv, NewId(), content, 8192);
    EXPECT_FALSE(run.status.ok());
    EXPECT_FALSE(run.post);
  }
  EXPECT_TRUE(server_->WaitJournal("connections-dropped"));
  // This upload takes the count of chunks well past two and must still succeed, so the drop
  // happens once and not at each later chunk.
  expect_serving();

  // When a given stream opens: the streams before and after it are served.
  ASSERT_NO_FATAL_FAILURE(Serve({"-drop-at-stream", "2"}));
  // This is stream 1. It also brings the connection up, so that the next stream opens on a live
  // one and is cut by the server.
  expect_serving();
  {
    Conversation conv(*stub_);
    UploadRun run = Upload(conv, NewId(), content, 8192);
    EXPECT_FALSE(run.status.ok());
    // The connection goes as the stream opens, before its start message is answered.
    EXPECT_EQ(run.start_from, -1);
  }
  EXPECT_TRUE(server_->WaitJournal("connections-dropped"));
  expect_serving();

  // On SIGUSR1, in the middle of a stream.
  ASSERT_NO_FATAL_FAILURE(Serve());
  {
    const std::string id = NewId();
    Conversation conv(*stub_);
    ASSERT_TRUE(conv.Send(StartReq(id, Start::UPLOAD, 10, 10, "")));
    // The start answer proves that the stream is open on the server before the signal is sent.
    ASSERT_TRUE(conv.Receive());
    server_->Signal(SIGUSR1);
    EXPECT_TRUE(server_->WaitJournal("connections-dropped"));
    // The result is ignored, as a write may still be accepted locally after the connection is
    // gone. The read that follows is the one that must fail.
    conv.Send(DataReq(id, "0123456789"));
    EXPECT_FALSE(conv.Receive());
    EXPECT_FALSE(conv.Finish().ok());
  }
  expect_serving();
}

TEST_F(TransferServerTest, NoTlsHoldsConnectionsWithoutAWord) {
  ASSERT_NO_FATAL_FAILURE(Serve({"-no-tls"}));
  // While the TLS handshake is pending the channel counts as connecting, not as failed. So even a
  // call that does not wait for readiness hangs until its deadline of one second.
  auto attempt = [&](bool wait_for_ready) {
    Conversation conv(*stub_, {}, wait_for_ready, 1s);
    conv.Send(StartReq(NewId(), Start::DOWNLOAD, 0, 0, Meta(12, "")));
    EXPECT_FALSE(conv.Receive());
    EXPECT_EQ(conv.Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  };
  attempt(false);
  EXPECT_TRUE(server_->WaitJournal("tcp-accepted peer=ipv4:127.0.0.1:"));

  // Dropped, the client connects again and is held again.
  server_->Signal(SIGUSR1);
  EXPECT_TRUE(server_->WaitJournal("connections-dropped"));
  // The drop puts the channel into its reconnect backoff, where a call that does not wait could
  // fail at once with another status.
  attempt(true);
  auto accepted = [&] {
    const std::string j = server_->Journal();
    int n = 0;
    // Moving on by one from each match is enough to step past it, since the text does not overlap
    // itself.
    for (size_t at = 0; (at = j.find("tcp-accepted", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Two connections: the first, which the server dropped, and the one made after it. The journal
  // may lag behind the call, hence the repeated check.
  EXPECT_TRUE(Eventually([&] { return accepted() == 2; })) << server_->Journal();

  // Its channel gone, the client closes the connection on which its hello
  // went unanswered.
  stub_.reset();
  ASSERT_TRUE(server_->WaitJournal("tcp-closed peer=ipv4:127.0.0.1:")) << server_->Journal();
  const std::string j = server_->Journal();
  // A drop by the server writes no tcp-closed line, so the first one found belongs to a connection
  // the client closed. The search for read= starts there to stay on that line.
  const size_t read = j.find(" read=", j.find("tcp-closed"));
  ASSERT_NE(read, std::string::npos);
  // The 6 is the length of " read=", and stoll stops at the end of the number. More than zero
  // bytes means the client did begin its handshake.
  EXPECT_GT(std::stoll(j.substr(read + 6)), 0);
}

TEST_F(TransferServerTest, CancelConversationForgetsTheUpload) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string id = NewId();
  Conversation first(*stub_);
  // Pauses after one chunk, which leaves an unconfirmed upload on the server for the cancel to
  // remove.
  Upload(first, id, Bytes(20'000, 10), 8192, 8192);
  ASSERT_TRUE(fs::exists(UploadFile(id)));

  // With the transfer's id, and without one, as the cancel conversation has
  // been held so far. Streams are counted from 1, the upload's being the first.
  int stream = 1;
  for (const std::string& named : {id, std::string()}) {
    Conversation cancel(*stub_);
    ASSERT_TRUE(cancel.Send(StartReq(named, Start::UPLOAD, 0, 0, "", Start::CANCEL)));
    // Starts at -1 so that the 0 checked below must have been written by Finish. A cancel
    // conversation gets a status but no answers.
    int answers = -1;
    EXPECT_TRUE(cancel.Finish(&answers).ok());
    EXPECT_EQ(answers, 0);
    // The increment comes before the value is used, so the two cancels are looked for as streams 2
    // and 3.
    EXPECT_TRUE(server_->WaitJournal(
        fmt::format("cancel stream={} uuid={} peer=", ++stream, named.empty() ? "none" : named)));
  }
  EXPECT_FALSE(fs::exists(server_->Uploads() + "/" + id));
}

TEST_F(TransferServerTest, RejectsMalformedStreamsAndServesOn) {
  ASSERT_NO_FATAL_FAILURE(Serve());
  const std::string id = NewId();
  Req overstated = DataReq(id, "0123456789");
  // One more than the ten bytes carried, the smallest overstatement there is.
  overstated.mutable_datamsg()->mutable_data()->set_chunksize(11);
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  struct Case {
    const char* what;
    std::vector<Req> requests;
    grpc::StatusCode want;
  };
  // The cases share one UUID. No case stores any bytes under it, and the short upload after the
  // loop relies on that when it expects 0 of 10 bytes.
  const std::vector<Case> cases = {
      {"nothing sent", {}, grpc::StatusCode::OK},
      {"data first", {DataReq(id, "x")}, grpc::StatusCode::INVALID_ARGUMENT},
      {"path as UUID",
       {StartReq("../../etc", Start::UPLOAD, 1, 1, "")},
       grpc::StatusCode::INVALID_ARGUMENT},
      {"UUID not canonical",
       {StartReq(upper, Start::UPLOAD, 1, 1, "")},
       grpc::StatusCode::INVALID_ARGUMENT},
      {"negative total",
       {StartReq(id, Start::UPLOAD, 0, -5, "")},
       grpc::StatusCode::INVALID_ARGUMENT},
      {"ChunkSize above the bytes",
       {StartReq(id, Start::UPLOAD, 10, 10, ""), overstated},
       grpc::StatusCode::INVALID_ARGUMENT},
      {"second start",
       {StartReq(id, Start::UPLOAD, 10, 10, ""), StartReq(id, Start::UPLOAD, 10, 10, "")},
       grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation conv(*stub_);
    // Send may fail once the server has refused an earlier message, so its result is ignored and
    // the status decides.
    for (const Req& r : c.requests) conv.Send(r);
    EXPECT_EQ(conv.Finish().error_code(), c.want);
  }

  // Closing an upload that is not whole is refused by the post-upload check.
  Conversation short_upload(*stub_);
  short_upload.Send(StartReq(id, Start::UPLOAD, 10, 10, ""));
  // Sent straight after the start message without waiting, so two answers are due: first the one
  // to the start, then the verdict on the close.
  short_upload.Send(CloseReq(id, Close::COMPLETE));
  short_upload.Receive();  // the start answer
  auto post = short_upload.Receive();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->received().status(), Recv::ERROR);
  EXPECT_EQ(post->received().error(), "upload holds 0 of 10 bytes");
  // A failed check is told in the answer and leaves the call itself OK, unlike the malformed
  // messages above.
  EXPECT_TRUE(short_upload.Finish().ok());

  EXPECT_TRUE(Ping(*stub_));
}

TEST(TransferServerCommandLineTest, ExitStatusAndUsage) {
  TempDir dir;
  std::string out;
  // Comes first because the later cases use these files. It is an ASSERT, as without a certificate
  // they would fail for another reason than the one they test.
  ASSERT_EQ(RunTransferServer({"-make-certs", dir.File("certs")}, &out), 0) << out;
  const std::string cert = dir.File("certs/cert.pem"), key = dir.File("certs/key.pem");
  EXPECT_TRUE(fs::exists(dir.File("certs/ca.pem")));

  EXPECT_EQ(RunTransferServer({"-h"}, &out), 0);
  EXPECT_NE(out.find("-drop-after-chunks"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  // Status 2 stands for a command line that is refused, such as port 70000, which is above 65535.
  // Status 1 stands for arguments that are well formed but cannot be carried out, as with a
  // certificate path where no file exists.
  const std::vector<Case> cases = {
      {{"-bogus"}, 2},
      {{}, 2},  // no certificate
      {{"-cert", cert, "-key", key, "-port", "70000"}, 2},
      {{"-cert", cert, "-key", key, "-chunk-size", "4000000"}, 2},
      {{"-cert", cert, "-key", key, "-access", "no-colon-secret"}, 2},
      {{"-cert", cert, "-key", key, "-post-upload-error=false"}, 2},
      {{"-cert", cert, "-key", key, "-announce-total", "-1"}, 2},
      {{"-cert", dir.File("missing.pem"), "-key", key}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunTransferServer(c.args, &out), c.want) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_EQ(out.find("no-colon-secret"), std::string::npos);

  // A taken port is an error, not a shared one.
  TransferServerProcess first;
  ASSERT_NE(first.port(), 0);
  const std::string taken = std::to_string(first.port());
  // The two modes open their listening sockets by different code, so each is tried against the
  // taken port.
  for (bool no_tls : {false, true}) {
    std::vector<std::string> args = {"-cert", cert, "-key", key, "-port", taken};
    if (no_tls) args.push_back("-no-tls");
    EXPECT_EQ(RunTransferServer(args, &out), 1) << out;
  }
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

}  // namespace
}  // namespace vexo::testing
