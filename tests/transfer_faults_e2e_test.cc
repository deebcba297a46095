// Transfers that go wrong, and the calls that steer them, through the built
// daemon against the built test transfer server over TLS on loopback: chunk
// sizing as the server sees it, refused chunks and their limit, a refused
// post-upload confirmation, a download error, a dropped connection, the
// server rotation, progress thinning, log-out, the worker slots after all of
// it, a cancel that comes too late to matter, and a shut-down that does not
// wait for idle connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "base/eventually.h"
#include "transfer_e2e_support.h"

namespace vexo::testing {
namespace {

using P = pb::TransferItemProgress;

// The peer (client address and port, so the connection) of each stream the
// server opened for the transfer, in order.
std::vector<std::string> Peers(const TransferServerProcess& server, const std::string& id) {
  std::vector<std::string> peers;
  for (const auto& line : LinesWith(server.Journal(), {"start stream=", "uuid=" + id + " "})) {
    peers.push_back(FieldOf(line, "peer"));
  }
  return peers;
}

// The journal's "upload-complete" line of the transfer, or "".
std::string UploadCompleteLine(const TransferServerProcess& server, const std::string& id) {
  auto lines = LinesWith(server.Journal(), {"upload-complete", "uuid=" + id + " "});
  return lines.empty() ? "" : lines.back();
}

// A socket connected to 127.0.0.1:port, or -1.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitListening(int port) {
  return Eventually([port] {
    int fd = Connect(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  });
}

// A client connection that says hello in HTTP/2 and then neither reads nor
// writes: a client that keeps its connection open without a call and does
// not answer the server's goodbye.
class IdleConnection {
 public:
  explicit IdleConnection(int port) : fd_(Connect(port)) {
    // The client preface, then an empty SETTINGS frame.
    static const char hello[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
    ok_ = fd_ >= 0 && write(fd_, hello, sizeof hello - 1) == static_cast<ssize_t>(sizeof hello - 1);
  }
  ~IdleConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// The index of the first log line holding every fragment, or -1.
int LineIndex(const std::string& log, const std::vector<std::string>& fragments) {
  std::istringstream in(log);
  int i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    if (HasAll(line, fragments)) return i;
  }
  return -1;
}

using TransferFaults = TransferE2E;

TEST_F(TransferFaults, ChunksStartAt8192AndNeverExceed95PercentOfTheAnnouncedFrame) {
  struct Case {
    std::vector<std::string> flags;
    size_t size;
    int64_t first, largest;
  } cases[] = {
      // No frame announced: the first chunks are the controller's 8192.
      {{}, 20'000, 8192, 8192},
      // The controller grows the chunks until 95 % of the frame caps them.
      {{"-max-frame", "65536"}, 3'000'000, 8192, 65536 * 95 / 100},
      // A frame smaller than the first chunk caps that one too.
      {{"-max-frame", "4096"}, 100'000, 4096 * 95 / 100, 4096 * 95 / 100},
  };
  for (auto& c : cases) AddServer(c.flags);
  StartDaemonForAll();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // Each server is dialled afresh, so each upload has a controller of its own.
    SetServers({extra_[i].get()});
    const std::string path = WriteRandom(Numbered("f", i), c.size, static_cast<unsigned>(i));
    const std::string id = Upload(path);
    auto last = Final(id);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state(), P::COMPLETE) << last->errormessage();
    const std::string line = UploadCompleteLine(*extra_[i], id);
    EXPECT_EQ(FieldOf(line, "bytes"), std::to_string(c.size)) << line;
    EXPECT_EQ(FieldOf(line, "first_chunk"), std::to_string(c.first)) << line;
    EXPECT_EQ(FieldOf(line, "largest_chunk"), std::to_string(c.largest)) << line;
    EXPECT_TRUE(Uploaded(*extra_[i], id) == ReadFile(path));
  }
}

TEST_F(TransferFaults, EachFaultEndsItsTransferAndTheNextOneSucceeds) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool upload;
    State state;
    std::string message;  // the final event's error text; a trailing '*' matches any rest
    std::vector<std::string> closes;  // what the server heard, in order
  } cases[] = {
      {"refused chunks are sent again",
       {"-chunk-error", "2", "-chunk-error-times", "5"},
       true,
       P::COMPLETE,
       "",
       {"COMPLETE", "COMPLETE"}},
      {"99 refusals still complete",
       {"-chunk-error", "1", "-chunk-error-times", "99"},
       true,
       P::COMPLETE,
       "",
       {"COMPLETE", "COMPLETE"}},
      {"the 100th refusal fails the run",
       {"-chunk-error", "1", "-chunk-error-times", "100"},
       true,
       P::ERRORED,
       "leaving upload process loop: read response failed, retry chunk: injected chunk error",
       {"CANCEL"}},
      {"a refused post-upload confirmation",
       {"-post-upload-error"},
       true,
       P::ERRORED,
       "",
       {"COMPLETE", "CANCEL"}},
      {"a download answered with an error",
       {"-download-error", "2"},
       false,
       P::ERRORED,
       "leaving download process loop: injected download error",
       {"CANCEL"}},
      {"a dropped connection",
       {"-drop-after-chunks", "3"},
       true,
       P::ERRORED,
       "leaving upload process loop: *",
       {}},
  };
  for (auto& c : cases) {
    c.flags.insert(c.flags.end(), {"-fault-streams", "1", "-chunk-size", "16384"});
    AddServer(c.flags);
  }
  // Slow enough to cancel or pause an upload under way.
  TransferServerProcess& slow = AddServer({"-chunk-delay-ms", "20", "-max-frame", "65536"});
  StartDaemonForAll();
  auto start = [&](const TransferServerProcess& server, bool upload, const std::string& name) {
    const std::string content = RandomBytes(100'000, static_cast<unsigned>(name.size()));
    if (upload) {
      WriteFile(dir_.File(name), content);
      return Upload(dir_.File(name));
    }
    WriteFile(server.Downloads() + "/" + name, content);
    return Create(false, {Request(dir_.File(name))})[0];
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case on a server of its own, whose first stream alone misbehaves.
    const TransferServerProcess& server = *extra_[i];
    SetServers({&server});
    const std::string failing = start(server, c.upload, Numbered("a", i));
    auto last = Final(failing);
    ASSERT_TRUE(last) << server.Journal();
    EXPECT_EQ(last->state(), c.state);
    if (c.message.ends_with('*')) {
      EXPECT_EQ(last->errormessage().rfind(c.message.substr(0, c.message.size() - 1), 0), 0u)
          << last->errormessage();
    } else {
      EXPECT_EQ(last->errormessage(), c.message);
    }
    if (c.state == P::ERRORED && c.upload) {
      EXPECT_FALSE(UploadComplete(server, failing));
    }
    EXPECT_EQ(WaitCloses(server, failing, c.closes.size()), c.closes) << server.Journal();
    // A dropped server takes a moment to listen again.
    ASSERT_TRUE(WaitListening(server.port()));

    // The daemon serves on, and the next transfer on the same server works.
    const std::string next = start(server, c.upload, Numbered("b", i));
    last = Final(next);
    ASSERT_TRUE(last) << server.Journal();
    EXPECT_EQ(last->state(), P::COMPLETE) << last->errormessage();
    EXPECT_TRUE(c.upload ? Uploaded(server, next) == ReadFile(dir_.File(Numbered("b", i)))
                         : ReadFile(dir_.File(Numbered("b", i))) ==
                               ReadFile(server.Downloads() + "/" + Numbered("b", i)));
    const auto before = Peers(server, failing), after = Peers(server, next);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    // A broken connection is not used again: the next run dials afresh.
    if (c.flags[0] == "-drop-after-chunks") {
      EXPECT_NE(before[0], after[0]);
    }
  }

  // A run cancelled under way, and one paused, then resumed.
  SetServers({&slow});
  const std::string cancelled = Upload(WriteRandom("cancelled", 1'000'000, 60));
  ASSERT_TRUE(progress_->WaitSeen(cancelled, P::PROCESSING));
  SendUUIDs("cancel", {cancelled});
  const std::string paused = Upload(WriteRandom("paused", 1'000'000, 61));
  ASSERT_TRUE(progress_->WaitSeen(paused, P::PROCESSING));
  SendUUIDs("pause", {paused});
  ASSERT_TRUE(progress_->WaitSeen(paused, P::PAUSED));
  SendUUIDs("resume", {paused});
  auto last = Final(cancelled);
  EXPECT_TRUE(last && last->state() == P::CANCELLED);
  last = Final(paused);
  EXPECT_TRUE(last && last->state() == P::COMPLETE);

  // After every outcome each run has given its worker slot back: with one
  // slot, three downloads all run, and never two at once.
  std::vector<pb::VexoFileData> reqs;
  for (int i = 0; i < 3; ++i) {
    WriteFile(slow.Downloads() + "/" + Numbered("c", i), RandomBytes(100'000, 50 + i));
    reqs.push_back(Request(dir_.File(Numbered("c", i))));
  }
  const auto ids = Create(false, reqs);
  std::set<std::string> mine(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto done = Final(id, 10s);
    ASSERT_TRUE(done) << "a worker slot was never given back";
    EXPECT_EQ(done->state(), P::COMPLETE);
  }
  std::map<std::string, State> state;
  for (const auto& ev : progress_->Events()) {
    if (!mine.count(ev.uuid())) continue;
    if (ev.state() == P::PROCESSING) {
      for (const auto& [id, s] : state) {
        EXPECT_TRUE(id == ev.uuid() || s != P::PROCESSING) << "two runs held the one slot";
      }
    }
    state[ev.uuid()] = ev.state();
  }
}

TEST_F(TransferFaults, ServersTakeTurnsAndAnEmptyListKeepsTheRotation) {
  TransferServerProcess& a = AddServer();
  TransferServerProcess& b = AddServer();
  StartDaemonForAll();
  SetServers({&a, &b});
  std::vector<const TransferServerProcess*> landed;
  auto upload = [&](size_t i) {
    const std::string path = WriteRandom(Numbered("f", i), 1000, static_cast<unsigned>(i));
    const std::string id = Upload(path);
    auto last = Final(id);
    ASSERT_TRUE(last);
    ASSERT_EQ(last->state(), P::COMPLETE) << last->errormessage();
    const bool on_a = UploadComplete(a, id), on_b = UploadComplete(b, id);
    EXPECT_NE(on_a, on_b);
    landed.push_back(on_a ? &a : &b);
  };
  for (size_t i = 0; i < 3; ++i) upload(i);
  // An empty list is refused: the rotation goes on from where it was.
  SetServers({});
  EXPECT_TRUE(d_->WaitLog("not setting 0 length URL details"));
  upload(3);
  EXPECT_EQ(landed, (std::vector<const TransferServerProcess*>{&a, &b, &a, &b}));
}

TEST_F(TransferFaults, SubscribersSeeEveryStateChangeAndAtMostFourSameStateEventsASecond) {
  Start({"-chunk-delay-ms", "20", "-max-frame", "65536"});
  const std::string id = Upload(WriteRandom("a.bin", 1'500'000, 1));
  ASSERT_TRUE(progress_->WaitSeen(id, P::PROCESSING));
  SendUUIDs("pause", {id});
  ASSERT_TRUE(progress_->WaitSeen(id, P::PAUSED));
  SendUUIDs("resume", {id});
  auto last = Final(id);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->state(), P::COMPLETE);

  // Every change of state reaches the subscriber, in order. (A resume
  // only changes the state; the Queued it sets is published only if the
  // paused item's queue round sees it.)
  const auto events = progress_->Events(id);
  const auto arrivals = progress_->Arrivals(id);
  ASSERT_EQ(events.size(), arrivals.size());
  std::vector<State> changes;
  for (const auto& ev : events) {
    if (changes.empty() || changes.back() != ev.state()) changes.push_back(ev.state());
  }
  std::erase_if(changes, [&, n = 0](State s) mutable { return s == P::QUEUED && n++ > 0; });
  EXPECT_EQ(changes, (std::vector<State>{P::QUEUED, P::PROCESSING, P::PAUSED, P::PROCESSING,
                                         P::COMPLETE}));

  // A chunk goes every 20 ms or so, each with its event; of a run of
  // same-state events the subscriber sees at most one per 250 ms (with a
  // little room for delivery), yet sees the progress move.
  size_t processing = 0;
  for (size_t first = 0; first < events.size();) {
    size_t end = first;
    while (end < events.size() && events[end].state() == events[first].state()) ++end;
    const auto span = arrivals[end - 1] - arrivals[first];
    EXPECT_LE(end - first, static_cast<size_t>(span / 250ms) + 2)
        << "a run of " << P::TransferState_Name(events[first].state()) << " events";
    if (events[first].state() == P::PROCESSING) processing += end - first;
    first = end;
  }
  EXPECT_GE(processing, 3u);
  std::vector<uint32_t> percents;
  for (const auto& ev : events) {
    if (ev.state() == P::PROCESSING) percents.push_back(ev.percentagecomplete());
  }
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
}

TEST_F(TransferFaults, LogoutClosesTheConnectionsAndTheNextRunDialsAfresh) {
  Start();
  auto upload = [&](const char* name) {
    const std::string id = Upload(WriteRandom(name, 1000, 1));
    auto last = Final(id);
    EXPECT_TRUE(last && last->state() == P::COMPLETE);
    auto peers = Peers(*server_, id);
    EXPECT_EQ(peers.size(), 1u);
    return peers.empty() ? "" : peers[0];
  };
  const std::string first = upload("a.bin");
  // Transfers share their server's connection...
  EXPECT_EQ(upload("b.bin"), first);
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty req, resp;
    ASSERT_TRUE(d_->VexoUtil()->Logout(&ctx, req, &resp).ok());
  }
  EXPECT_TRUE(d_->WaitLog("msg=\"closing all server connections\" ConnectionCount=1"));
  // ...until the log-out: then the next one makes a new connection.
  EXPECT_NE(upload("c.bin"), first);
}

TEST_F(TransferFaults, ACancelWhileTheServerFinishesAnUploadComesTooLate) {
  // Every answer, the post-upload one too, comes 400 ms after its message.
  Start({"-chunk-delay-ms", "400"});
  const std::string path = WriteRandom("a.bin", 1000, 1);
  const std::string id = Upload(path);
  // The one chunk is acknowledged and the server is finishing the upload.
  ASSERT_TRUE(server_->WaitJournal("close stream=1 uuid=" + id + " status=COMPLETE"));
  SendUUIDs("cancel", {id});
  auto last = Final(id);
  ASSERT_TRUE(last);
  // The server holds the whole file and confirmed it: so does the daemon.
  EXPECT_EQ(last->state(), P::COMPLETE) << last->errormessage();
  EXPECT_EQ(last->errormessage(), "");
  EXPECT_TRUE(UploadComplete(id));
  EXPECT_TRUE(Uploaded(id) == ReadFile(path));
  EXPECT_EQ(WaitCloses(*server_, id, 2), (std::vector<std::string>{"COMPLETE", "COMPLETE"}));
  // The cancel did arrive while the daemon waited for the server.
  const std::string log = d_->Log();
  const int cancelled = LineIndex(log, {"cancelling transfer", "TransferID=" + id});
  ASSERT_GE(cancelled, 0);
  EXPECT_LT(cancelled, LineIndex(log, {"post upload functions complete"}));
  EXPECT_GT(cancelled, LineIndex(log, {"upload complete, waiting for server"}));
}

TEST_F(TransferFaults, AShutdownAskingForCompletionEndsOnceTheTransferHas) {
  Start({"-chunk-delay-ms", "20", "-max-frame", "65536"});
  // Besides the open subscription, a client keeps an idle connection.
  IdleConnection idle(d_->port());
  ASSERT_TRUE(idle.ok());
  const std::string path = WriteRandom("a.bin", 300'000, 1);
  const std::string id = Upload(path);
  ASSERT_TRUE(progress_->WaitSeen(id, P::PROCESSING));
  {
    grpc::ClientContext ctx;
    pb::ShutdownInstruction req;
    req.set_completetransfers(true);
    google::protobuf::Empty resp;
    ASSERT_TRUE(d_->VexoUtil()->Shutdown(&ctx, req, &resp).ok());
  }
  // The subscription ends with the stop, after the transfer has completed...
  ASSERT_TRUE(progress_->WaitEnded(30s));
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(UploadComplete(id));
  EXPECT_TRUE(Uploaded(id) == ReadFile(path));
  // ...and the daemon ends soon after, not when the 10 s it grants running
  // calls are up.
  EXPECT_EQ(d_->WaitExit(20s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
  EXPECT_EQ(LinesWith(d_->Log(), {"could not stop RPC server gracefully"}).size(), 0u);
  d_.reset();
}

}  // namespace
}  // namespace vexo::testing
