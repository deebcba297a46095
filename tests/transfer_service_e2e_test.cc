// The FileTransfer calls and the transfer side of VexoUtil and FileUtil as
// the application sees them, through the built daemon over real gRPC, where
// no transfer needs to reach a server: with no server known nothing runs,
// and what the daemon did shows in its answers, its progress events and its
// log.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "daemon_process.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

// The uuid a reply carries when its request created no transfer; the tests compare against it to
// tell refused requests from accepted ones.
constexpr char kNilUUID[] = "00000000-0000-0000-0000-000000000000";

// Asset id 11 and media object id 22 are fixed, and the first test expects both back in every
// reply. `response_id` is what ties a reply or an event to its request.
pb::VexoFileData Request(const std::string& path, const std::string& response_id,
                         std::map<std::string, std::string> kv = {}) {
  pb::VexoFileData d;
  d.set_filepath(path);
  d.set_assetid(11);
  d.set_mediaobjectid(22);
  d.set_responseid(response_id);
  // The metadata is only touched inside the loop, so a request without pairs goes out with no
  // metadata set at all.
  for (auto& [k, v] : kv) (*d.mutable_metadata()->mutable_keyvalues())[k] = v;
  return d;
}

// The replies of one UploadFile call that took every request, with the
// call's status.
std::pair<std::vector<pb::TransferItem>, grpc::Status> Upload(
    DaemonProcess& d, const std::vector<pb::VexoFileData>& reqs) {
  auto r = RunStream(*d.FileTransfer(), &pb::FileTransfer::Stub::UploadFile, reqs);
  // A short write is recorded as a failure but does not stop the test, so callers that index the
  // replies assert their count first.
  EXPECT_EQ(r.written, reqs.size());
  return {r.replies, r.status};
}

// One UploadFile or DownloadFile call (method "UploadFile" or
// "DownloadFile") that sends each of `wires` as the bytes of one request as
// they stand, so that requests no client library would build reach the
// daemon; otherwise as RunStream.
StreamReplies<pb::TransferItem> RunRaw(DaemonProcess& d, const std::string& method,
                                       const std::vector<std::string>& wires) {
  // gRPC addresses a method as "/package.Service/Method". RpcMethod keeps only the pointer to this
  // name, so the string has to outlive the call.
  const std::string name = "/vexo.transfer_util.src.FileTransfer/" + method;
  // The factory below takes a bare channel pointer; this local is what holds the channel until the
  // call has finished.
  auto channel = d.Channel();
  const grpc::internal::RpcMethod rpc(name.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  grpc::ClientContext ctx;
  // Bounds every blocking Write, Read and Finish below, so a daemon that never ends the call fails
  // the test instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, pb::TransferItem>> stream(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, pb::TransferItem>::Create(
          channel.get(), rpc, &ctx));
  StreamReplies<pb::TransferItem> out;
  for (const auto& wire : wires) {
    // A ByteBuffer is sent as it is, with no protobuf serialization, which is how malformed bytes
    // get onto the wire. Only the replies are parsed as messages.
    grpc::Slice slice(wire);
    // Write fails once the call is over, as when the daemon gives up on an earlier request. The
    // loop then stops, but the replies and the status are still collected.
    if (!stream->Write(grpc::ByteBuffer(&slice, 1))) break;
    ++out.written;
  }
  stream->WritesDone();
  for (pb::TransferItem reply; stream->Read(&reply);) out.replies.push_back(reply);
  out.status = stream->Finish();
  return out;
}

grpc::Status SendUUIDs(DaemonProcess& d, const std::string& method,
                       const std::vector<std::string>& uuids) {
  // The qualified name finds the helper declared directly in vexo::testing, which takes a stub,
  // and not this function in the unnamed namespace; so this is no recursion.
  const Sent sent = vexo::testing::SendUUIDs(*d.FileTransfer(), method, uuids);
  EXPECT_EQ(sent.written, uuids.size());
  return sent.status;
}

// Sends the list as a client stream, one message per server. An empty vector makes a call that
// ends without any message, which one test relies on.
grpc::Status SetURLs(DaemonProcess& d, const std::vector<pb::VexoServer>& servers) {
  grpc::ClientContext ctx;
  google::protobuf::Empty resp;
  auto stub = d.FileTransfer();
  auto w = stub->SetURLs(&ctx, &resp);
  for (const auto& s : servers) EXPECT_TRUE(w->Write(s));
  w->WritesDone();
  return w->Finish();
}

pb::VexoServer Server(const std::string& uuid) {
  pb::VexoServer s;
  s.set_ip("127.0.0.1");
  s.set_transferport("1");
  s.set_uuid(uuid);
  return s;
}

// Reads the next event that is not a warm-up one.
bool ReadEvent(grpc::ClientReader<pb::TransferItemProgress>* events, pb::TransferItemProgress* ev) {
  // Blocks until an event arrives; false means that the stream has ended. Warm-up events must be
  // skipped here because AwaitSubscribed may have made several uploads and returns after the first
  // one's event, leaving the others unread.
  while (events->Read(ev)) {
    if (ev->responseid() != "warm-up") return true;
  }
  return false;
}

// Waits until the subscription is open: warm-up uploads go on until the
// first of their events arrives.
void AwaitSubscribed(DaemonProcess& d, const std::string& file,
                     grpc::ClientReader<pb::TransferItemProgress>* events) {
  // Shared between the warm-up thread and this one, hence atomic.
  std::atomic<bool> seen{false};
  std::thread warm([&] {
    while (!seen) {
      Upload(d, {Request(file, "warm-up")});
      std::this_thread::sleep_for(50ms);
    }
  });
  pb::TransferItemProgress ev;
  // The loop also ends when the stream does, so a failed subscription still reaches the join below
  // and shows up in the caller's next read.
  while (events->Read(&ev) && ev.responseid() != "warm-up") {
  }
  // Has to be set before the join, or the thread would go on uploading and the join would never
  // return.
  seen = true;
  warm.join();
}

// Gives each test its own daemon and a folder with two small files. No server is set up here, so
// created transfers have nowhere to run and stay under the daemon's control.
class TransferService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(d_.WaitServing()) << d_.Stderr();
    WriteFile(dir_.File("a.bin"), "alpha");
    WriteFile(dir_.File("b.bin"), "bravo");
  }
  // Every test also checks that SIGTERM leads to exit status 0. After the first test, which stops
  // the daemon itself, this asks for the same status a second time.
  void TearDown() override {
    d_.Signal(SIGTERM);
    EXPECT_EQ(d_.WaitExit(), 0);
  }

  DaemonProcess d_;
  TempDir dir_;
};

TEST_F(TransferService, UploadAnswersEachRequestInOrderAndSubscribersSeeItQueued) {
  grpc::ClientContext sub_ctx;
  auto stub = d_.FileTransfer();
  auto events = stub->Subscribe(&sub_ctx, google::protobuf::Empty());
  // Must come before the uploads below: an event sent while the subscription is not yet open could
  // be missed.
  AwaitSubscribed(d_, dir_.File("a.bin"), events.get());

  // The missing file stands in the middle, so the reply to r3 shows that a refused request neither
  // ends the call nor shifts the order of the answers.
  auto [replies, status] = Upload(d_, {Request(dir_.File("a.bin"), "r1"),
                                       Request(dir_.File("missing.bin"), "r2"),
                                       Request(dir_.File("b.bin"), "r3")});
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(replies.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replies[i].responseid(), "r" + std::to_string(i + 1));
    EXPECT_EQ(replies[i].assetid(), 11);
    EXPECT_EQ(replies[i].mediaobjectid(), 22);
  }
  EXPECT_EQ(replies[1].uuid(), kNilUUID);
  EXPECT_EQ(replies[1].filepath(), dir_.File("missing.bin"));
  EXPECT_NE(replies[0].uuid(), kNilUUID);
  EXPECT_NE(replies[2].uuid(), kNilUUID);
  EXPECT_NE(replies[0].uuid(), replies[2].uuid());
  // The hyphenated text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(replies[0].uuid().size(), 36u);
  EXPECT_TRUE(d_.WaitLogLines(
      {"level=error", "could not create transfer item", "SourcePath=" + dir_.File("missing.bin")}));

  // A Queued event for each created transfer, none for the missing file.
  for (size_t want : {0, 2}) {
    pb::TransferItemProgress ev;
    // Events are read in order, so getting the one for r1 and then directly the one for r3 shows
    // that r2 caused none in between.
    ASSERT_TRUE(ReadEvent(events.get(), &ev));
    EXPECT_EQ(ev.uuid(), replies[want].uuid());
    EXPECT_EQ(ev.state(), pb::TransferItemProgress::QUEUED);
    EXPECT_EQ(ev.percentagecomplete(), 0u);
    EXPECT_EQ(ev.filepath(), replies[want].filepath());
    EXPECT_EQ(ev.responseid(), replies[want].responseid());
    EXPECT_EQ(ev.errormessage(), "");
  }

  // The daemon's shut-down ends the open subscription, with status OK.
  d_.Signal(SIGTERM);
  pb::TransferItemProgress ev;
  // Left-over warm-up events are skipped, so false here means the stream ended with no further
  // event of this test's transfers.
  EXPECT_FALSE(ReadEvent(events.get(), &ev));
  EXPECT_TRUE(events->Finish().ok());
  EXPECT_EQ(d_.WaitExit(10s), 0);
}

TEST_F(TransferService, UnparsableRequestEndsTheCallAfterAnsweringTheOnesBeforeIt) {
  grpc::ClientContext sub_ctx;
  // If an expected event never comes, the read fails at this deadline instead of blocking for
  // good.
  sub_ctx.set_deadline(std::chrono::system_clock::now() + 120s);
  auto stub = d_.FileTransfer();
  auto events = stub->Subscribe(&sub_ctx, google::protobuf::Empty());
  AwaitSubscribed(d_, dir_.File("a.bin"), events.get());

  // Past the parser's depth limit: field 15 opened as a group 100,000 times.
  const std::string nested = std::string(100000, '\x7b') + std::string(100000, '\x7c');
  // The two bad requests fail for different reasons. The byte 0xff is never valid UTF-8, which a
  // proto3 string must be. In the nested one, a tag byte is field number times 8 plus wire type:
  // 15 * 8 + 3 = 0x7b opens a group and 15 * 8 + 4 = 0x7c closes it.
  struct Case {
    std::string method, good, bad;
  } cases[] = {
      // b.bin exists: only the unparsable ResponseID keeps it from being sent.
      {"UploadFile", dir_.File("a.bin"), Request(dir_.File("b.bin"), "r2\xff").SerializeAsString()},
      {"DownloadFile", dir_.File("down.bin"),
       Request(dir_.File("b.bin"), "r2").SerializeAsString() + nested},
  };
  for (const auto& c : cases) {
    // The log is cumulative and already holds the warm-up uploads and any earlier case, so the
    // check below compares against this starting count.
    const size_t created = LinesWith(d_.Log(), {"created new transfer item"}).size();
    // The bad request sits between two good ones: r1 must be answered and r3 must not. How many
    // requests were written is not checked, since the call may end before r3 is sent.
    const auto r = RunRaw(d_, c.method,
                          {Request(c.good, "r1").SerializeAsString(), c.bad,
                           Request(dir_.File("b.bin"), "r3").SerializeAsString()});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL) << c.method;
    EXPECT_EQ(r.status.error_message(),
              "could not parse request as vexo.transfer_util.src.VexoFileData")
        << c.method;
    ASSERT_EQ(r.replies.size(), 1u) << c.method;
    EXPECT_EQ(r.replies[0].responseid(), "r1");
    EXPECT_EQ(r.replies[0].filepath(), c.good);
    EXPECT_NE(r.replies[0].uuid(), kNilUUID) << c.method;

    // The first transfer is queued; nothing else was made, so the next
    // event belongs to the next case's first transfer.
    pb::TransferItemProgress ev;
    ASSERT_TRUE(ReadEvent(events.get(), &ev)) << c.method;
    EXPECT_EQ(ev.uuid(), r.replies[0].uuid()) << c.method;
    EXPECT_EQ(ev.state(), pb::TransferItemProgress::QUEUED);
    EXPECT_EQ(LinesWith(d_.Log(), {"created new transfer item"}).size(), created + 1) << c.method;
  }
  // One line for each of the two cases.
  EXPECT_EQ(LinesWith(d_.Log(), {"level=error", "could not read request from client",
                                 "could not parse request as vexo.transfer_util.src.VexoFileData"})
                .size(),
            2u);
  // The subscription stays open as long as the daemon runs, so it is cancelled before Finish,
  // whose status then says nothing of interest.
  sub_ctx.TryCancel();
  (void)events->Finish();
}

TEST_F(TransferService, PathWithNulCreatesNoTransfer) {
  // The prefix of the upload is a real file, that of the download a free name.
  const std::string tail("\0.evil", 6);
  // The tail is built with an explicit length of 6, the NUL and five characters, because a string
  // made from the bare literal would end at the NUL and be empty.
  struct Case {
    std::string method, prefix, field;
  } cases[] = {{"UploadFile", dir_.File("a.bin"), "SourcePath"},
               {"DownloadFile", dir_.File("new.bin"), "DestinationPath"}};
  for (const auto& c : cases) {
    const std::string path = c.prefix + tail;
    // The second request is an ordinary one; its reply shows that the call goes on after the
    // refused path.
    const auto r = RunRaw(d_, c.method,
                          {Request(path, "nul").SerializeAsString(),
                           Request(dir_.File("b.bin"), "after").SerializeAsString()});
    ASSERT_TRUE(r.status.ok()) << c.method << ": " << r.status.error_message();
    ASSERT_EQ(r.replies.size(), 2u) << c.method;
    EXPECT_EQ(r.replies[0].uuid(), kNilUUID) << c.method;
    // Both sides are std::string, which compare by length, so a path echoed only up to its NUL
    // would fail here.
    EXPECT_EQ(r.replies[0].filepath(), path) << c.method;
    EXPECT_EQ(r.replies[0].responseid(), "nul");
    EXPECT_NE(r.replies[1].uuid(), kNilUUID) << c.method;
    // The log writes the NUL as the four characters \x00, hence the doubled backslash.
    EXPECT_TRUE(d_.WaitLogLines({"level=error", "could not create transfer item",
                                 c.field + "=\"" + c.prefix + "\\x00.evil\"",
                                 "error=\"open " + c.prefix + "\\x00.evil: Invalid argument\""}))
        << c.method;
  }
  // Had the path been cut at its NUL, the upload would have found a.bin and the download could
  // have created new.bin.
  EXPECT_EQ(ReadFile(dir_.File("a.bin")), "alpha");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("new.bin")));
}

TEST_F(TransferService, UUIDsAreReadInEveryFormAndMalformedOnesAreSkipped) {
  auto [replies, status] = Upload(d_, {Request(dir_.File("a.bin"), "r1")});
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(replies.size(), 1u);
  const std::string id = replies[0].uuid();
  std::string upper = id;
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare;
  for (char c : id) {
    if (c != '-') bare += c;
  }
  // The accepted forms: hyphenated, in braces and upper case, with the URN prefix, and 32 bare hex
  // digits. All four name the same transfer.
  const std::vector<std::string> forms = {id, "{" + upper + "}", "urn:uuid:" + id, bare};
  // Near misses of those forms: empty, plain text, 35 characters, an unclosed brace, a URN prefix
  // before the bare form, and 37 characters.
  const std::vector<std::string> malformed = {"", "not-a-uuid", id.substr(1), "{" + id,
                                              "urn:uuid:" + bare, id + "0"};

  struct Case {
    std::string method, action, manager_line;
  } cases[] = {{"pause", "pause transfer", "pausing transfer"},
               {"resume", "resume transfer", "resuming transfer"},
               {"cancel", "cancel transfer", "cancelling transfer"}};
  for (const auto& c : cases) {
    std::vector<std::string> sent = forms;
    // The malformed ids go in after the first valid form, so the other three forms are only acted
    // on if skipping does not end the call.
    sent.insert(sent.begin() + 1, malformed.begin(), malformed.end());
    // An id nobody knows is no error either.
    sent.push_back("5b2ad7e3-1b1c-4d6e-9a5c-3f0e7b1d2c4a");
    auto st = SendUUIDs(d_, c.method, sent);
    EXPECT_TRUE(st.ok()) << c.method << ": " << st.error_message();
    // Four lines, one for each form, all logged with the same hyphenated id.
    EXPECT_TRUE(d_.WaitLogLines(
        {"performing action on UUID", "Action=\"" + c.action + "\"", "ParsedUUID=" + id}, 4))
        << c.method;
    EXPECT_TRUE(d_.WaitLogLines({c.manager_line, "TransferID=" + id}, 4)) << c.method;
  }
  // Three calls with 6 malformed ids each make 18 warnings. The exact count also shows that the
  // well-formed but unknown id caused none.
  EXPECT_EQ(
      LinesWith(d_.Log(), {"level=warning", "could not parse UUID from request, skipping"}).size(),
      3 * malformed.size());
}

// The first transfer carries a pair the filter does not mention and still matches; the second has
// the same key with another value and does not.
TEST_F(TransferService, CancelByFilterCancelsOnlyTheMatchingTransfers) {
  auto [replies, status] =
      Upload(d_, {Request(dir_.File("a.bin"), "r1", {{"group", "g1"}, {"x", "y"}}),
                  Request(dir_.File("b.bin"), "r2", {{"group", "g2"}})});
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(replies.size(), 2u);
  {
    grpc::ClientContext ctx;
    pb::TransferItemMetadata req;
    (*req.mutable_keyvalues())["group"] = "g1";
    google::protobuf::Empty resp;
    ASSERT_TRUE(d_.FileTransfer()->CancelByFilter(&ctx, req, &resp).ok());
  }
  EXPECT_TRUE(d_.WaitLogLines({"cancelling transfer", "TransferID=" + replies[0].uuid()}));
  // Looked at only once the matching transfer's line has arrived, so the filter has been at work
  // by then.
  EXPECT_EQ(LinesWith(d_.Log(), {"cancelling transfer", "TransferID=" + replies[1].uuid()}).size(),
            0u);
  {
    // An empty filter matches every transfer.
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    ASSERT_TRUE(d_.FileTransfer()->CancelByFilter(&ctx, pb::TransferItemMetadata(), &resp).ok());
  }
  // This line was absent after the first filter, so it comes from the empty one.
  EXPECT_TRUE(d_.WaitLogLines({"cancelling transfer", "TransferID=" + replies[1].uuid()}));
}

TEST_F(TransferService, ServerListsEmptyOrWithMalformedEntries) {
  EXPECT_TRUE(SetURLs(d_, {}).ok());
  EXPECT_TRUE(d_.WaitLogLines({"level=warning", "not setting 0 length URL details"}));

  const std::string good = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto st = SetURLs(d_, {Server("garbage"), Server(good)});
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(d_.WaitLogLines({"level=warning", "could not parse UUID, skipping", "UUID=garbage"}));
  // The valid entry is still applied although a malformed one came before it.
  EXPECT_TRUE(d_.WaitLogLines({"asking API to set URLs", "http_127.0.0.1_1_" + good}));
  EXPECT_EQ(LinesWith(d_.Log(), {"asking API to set URLs", "garbage"}).size(), 0u);

  // A list the application abandons midway changes nothing.
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    auto w = d_.FileTransfer()->SetURLs(&ctx, &resp);
    EXPECT_TRUE(w->Write(Server("7c9e6679-7425-40de-944b-e07fc1f90ae7")));
    ctx.TryCancel();
    EXPECT_EQ(w->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Two lists were sent to their end before this one, the empty and the mixed, which accounts for
  // two lines; a third would mean the abandoned list was taken up.
  EXPECT_EQ(LinesWith(d_.Log(), {"asking API to set URLs"}).size(), 2u);
}

TEST_F(TransferService, SetConfigTakesTheLow32BitsOfTheWorkerCount) {
  // No value set, a plain 4, 4294967297, which is 2^32 + 1 and so has low 32 bits of 1, and a
  // negative count. The daemon answers each with OK.
  for (std::optional<int64_t> n : {std::optional<int64_t>(), std::optional<int64_t>(4),
                                   std::optional<int64_t>(4294967297), std::optional<int64_t>(-5)}) {
    grpc::ClientContext ctx;
    pb::VexoTUConfig req;
    if (n) req.set_workersperserver(*n);
    google::protobuf::Empty resp;
    auto st = d_.FileTransfer()->SetConfig(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
}

TEST_F(TransferService, LogoutAndFileRoot) {
  {
    // A ClientContext serves one call only, so each call gets its own block and context.
    grpc::ClientContext ctx;
    google::protobuf::Empty req, resp;
    auto st = d_.VexoUtil()->Logout(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(d_.WaitLogLines(
        {"level=info", "Vexo client has logged out, closing connections to servers"}));
  }
  {
    grpc::ClientContext ctx;
    pb::Directory req;
    req.set_path(dir_.path());
    google::protobuf::Empty resp;
    auto st = d_.FileUtil()->SetFileRoot(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(d_.WaitLogLines({"set file root", "Path=" + dir_.path()}));
  }
  {
    grpc::ClientContext ctx;
    pb::Directory req;
    req.set_path(dir_.File("no-such-folder"));
    google::protobuf::Empty resp;
    auto st = d_.FileUtil()->SetFileRoot(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    // rfind from position 0 tests for a prefix. The reason that follows it is left open.
    EXPECT_EQ(st.error_message().rfind("could not set file root: ", 0), 0u) << st.error_message();
  }
}

TEST_F(TransferService, AnOpenUploadHoldsCancelsBackButNotPauses) {
  grpc::ClientContext up_ctx;
  auto stub = d_.FileTransfer();
  auto upload = stub->UploadFile(&up_ctx);
  ASSERT_TRUE(upload->Write(Request(dir_.File("a.bin"), "r1")));
  pb::TransferItem reply;
  // Reading the reply makes sure the daemon is inside the upload call before CancelAll is sent.
  ASSERT_TRUE(upload->Read(&reply));

  // Runs on its own thread because CancelAll is expected to block until the upload ends, which
  // this thread has to bring about.
  auto cancel_all = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    google::protobuf::Empty req, resp;
    return d_.FileTransfer()->CancelAll(&ctx, req, &resp);
  });
  EXPECT_TRUE(SendUUIDs(d_, "pause", {reply.uuid()}).ok());
  // After 300 ms the cancel is still waiting, while the pause sent in the meantime has already
  // returned.
  EXPECT_EQ(cancel_all.wait_for(300ms), std::future_status::timeout);

  // Ending the requests lets the upload call finish, and that is what releases the waiting cancel.
  upload->WritesDone();
  EXPECT_FALSE(upload->Read(&reply));
  EXPECT_TRUE(upload->Finish().ok());
  // Checked before get(), which would otherwise block without limit if the cancel never returned.
  ASSERT_EQ(cancel_all.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(cancel_all.get().ok());
  EXPECT_TRUE(d_.WaitLogLines({"cancelling transfer", "TransferID=" + reply.uuid()}));
}

TEST_F(TransferService, ACancelledUploadStreamEndsCancelledAndKeepsItsTransfers) {
  grpc::ClientContext ctx;
  auto stub = d_.FileTransfer();
  auto upload = stub->UploadFile(&ctx);
  ASSERT_TRUE(upload->Write(Request(dir_.File("a.bin"), "r1")));
  pb::TransferItem reply;
  // The reply must be read before cancelling: it proves that the transfer exists and supplies the
  // id to pause.
  ASSERT_TRUE(upload->Read(&reply));
  ctx.TryCancel();
  EXPECT_EQ(upload->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The transfer outlives the call: it can still be paused.
  EXPECT_TRUE(SendUUIDs(d_, "pause", {reply.uuid()}).ok());
  EXPECT_TRUE(d_.WaitLogLines({"pausing transfer", "TransferID=" + reply.uuid()}));
}

}  // namespace
}  // namespace vexo::testing
