// The daemon as the application sees it: started as a process, driven over
// gRPC and signals, judged by its answers, its exit status and its log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "daemon_process.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

// time="2026-12-14T09:30:05+01:00" (or ...05Z) followed by the start-up entry.
bool IsStartupLine(const std::string& line) {
  // This tail must match the end of the line exactly, from the space after the closing quote of
  // the timestamp onwards, so an extra or reordered field fails the check.
  const std::string rest =
      " level=info msg=\"starting the transfer utility\" BranchName=main Version=9.0.0-qa";
  if (line.rfind("time=\"", 0) != 0) return false;
  // The prefix time=" is six characters long, so the stamp starts at index 6 and the search for
  // its closing quote starts there too.
  size_t close = line.find('"', 6);
  if (close == std::string::npos || line.substr(close + 1) != rest) return false;
  const std::string stamp = line.substr(6, close - 6);
  // A stamp ending in Z is held to the 20-character UTC shape, any other to the 25-character shape
  // with a numeric offset. The length comparison that follows keeps the loop from indexing past
  // the stamp.
  const std::string shape = stamp.back() == 'Z' ? "dddd-dd-ddTdd:dd:ddZ" : "dddd-dd-ddTdd:dd:dd+dd:dd";
  if (stamp.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // In the shape, d stands for a digit and + for either sign, so +01:00 and -05:00 both fit
    // +dd:dd; other characters must match literally. Only the form is checked, so a month of 99
    // would pass.
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(stamp[i])) != 0
              : shape[i] == '+' ? (stamp[i] == '+' || stamp[i] == '-')
                                : stamp[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Blocks until the daemon answers, as no deadline is set on the context. The caller gets the RPC
// status, and the empty response is dropped.
grpc::Status CallShutdown(DaemonProcess& d, bool complete, const std::string& reason) {
  grpc::ClientContext ctx;
  pb::ShutdownInstruction req;
  req.set_completetransfers(complete);
  req.set_reason(reason);
  google::protobuf::Empty resp;
  return d.VexoUtil()->Shutdown(&ctx, req, &resp);
}

TEST(Daemon, ServesVersionLogsStartupAndShutsDownOnRequest) {
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();

  grpc::ClientContext ctx;
  google::protobuf::Empty req;
  pb::VexoVersion version;
  ASSERT_TRUE(d.VexoUtil()->Version(&ctx, req, &version).ok());
  EXPECT_EQ(version.version(), "9.0.0-qa");
  EXPECT_FALSE(version.isdev());

  ASSERT_TRUE(d.WaitLog("RPC server successfully started"));
  ASSERT_TRUE(CallShutdown(d, false, "user quit").ok());
  // A daemon that does not exit in time yields no status, which compares unequal to 0 and fails
  // here as well.
  EXPECT_EQ(d.WaitExit(), 0);

  // The log is read after the exit so that the entries written during the shutdown are in it.
  const std::string log = d.Log();
  const std::string first_line = log.substr(0, log.find('\n'));
  EXPECT_TRUE(IsStartupLine(first_line)) << first_line;
  EXPECT_NE(log.find("level=debug msg=\"adding service to kernel\" Service=Mirra"), std::string::npos);
  EXPECT_NE(log.find("level=info msg=\"client has requested the transfer utility shutdown\" "
                     "Shutdown reason=\"user quit\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"RPC server stopped\""), std::string::npos);
}

TEST(Daemon, TerminationSignalsEndInOrder) {
  // Each signal ends the process it is sent to, so each round starts a daemon of its own.
  for (int sig : {SIGTERM, SIGINT}) {
    DaemonProcess d;
    ASSERT_TRUE(d.WaitServing()) << d.Stderr();
    d.Signal(sig);
    EXPECT_EQ(d.WaitExit(), 0) << "signal " << sig;
    EXPECT_NE(d.Log().find("request received to stop RPC server"), std::string::npos);
  }
}

TEST(Daemon, TwoShutdownCallsBothAnswer) {
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing());
  ASSERT_TRUE(d.WaitLog("RPC server successfully started"));
  // Both calls leave together on one connection that is already up, so both
  // reach the daemon while it serves; a connection of their own could still
  // be dialling when the first call has already stopped the server.
  auto channel = d.Channel();
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
  auto stub = pb::VexoUtil::NewStub(channel);
  grpc::CompletionQueue cq;
  // gRPC writes the response and status through pointers into this struct when the call completes,
  // so both elements have to stay in place until the queue has returned their tags.
  struct Call {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<google::protobuf::Empty>> rpc;
  };
  Call calls[2];
  for (int i = 0; i < 2; ++i) {
    pb::ShutdownInstruction req;
    // The first call sends false and the second true, so the two requests differ in how they ask
    // for running transfers to be treated.
    req.set_completetransfers(i == 1);
    calls[i].ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    calls[i].rpc = stub->AsyncShutdown(&calls[i].ctx, req, &cq);
    calls[i].rpc->Finish(&calls[i].resp, &calls[i].status, &calls[i]);
  }
  // Two completions are taken, one for each call, in whichever order they arrive. The statuses may
  // be read only after this loop.
  for (int i = 0; i < 2; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
  }
  for (const Call& c : calls) EXPECT_TRUE(c.status.ok()) << c.status.error_code() << " " << c.status.error_message();
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_EQ(d.Log().find("client has requested the transfer utility shutdown"), std::string::npos);
}

// The address is zero-initialised, so binding to port 0 lets the system pick a free port, which
// getsockname then reports. Listening on it before the daemon starts makes the daemon's own
// attempt fail.
TEST(Daemon, PortTakenEndsWithStatusOne) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  DaemonProcess d(std::vector<std::string>{"-port=" + port});
  EXPECT_EQ(d.WaitExit(), 1);
  const std::string log = d.Log();
  // The expected text stops right after the port number, before the closing quote of the address.
  EXPECT_NE(log.find("level=error msg=\"could not start listening\" Address=\"127.0.0.1:" + port),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=fatal msg=\"could not run RPC server\""), std::string::npos);
  // The socket stays open until the daemon has exited; closing it earlier could free the port and
  // let the daemon start.
  close(fd);
}

TEST(Daemon, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stderr;
  };
  // Bad flags exit with 2 and requests for help with 0, and in both cases the text is looked for
  // on standard error. The -port case fails because no value follows the flag.
  for (const auto& c : {Case{{"-bogus"}, 2, "flag provided but not defined: -bogus"},
                        Case{{"-port"}, 2, "flag needs an argument: -port"},
                        Case{{"-h"}, 0, "The rpc port the application will listen on (default \"9091\")"},
                        Case{{"-help"}, 0, "-port string"}}) {
    DaemonProcess d(c.args);
    EXPECT_EQ(d.WaitExit(), c.status) << c.args[0];
    EXPECT_NE(d.Stderr().find(c.in_stderr), std::string::npos) << d.Stderr();
  }
}

TEST(Daemon, CallsStillOpenAfterTheGracePeriodAreCutOff) {
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing());
  ASSERT_TRUE(d.WaitLog("RPC server successfully started"));
  // A hash stream the application never half-closes holds the graceful stop.
  grpc::ClientContext ctx;
  auto stub = d.FileUtil();
  auto stream = stub->GetHash(&ctx);
  pb::VexoFileData req;
  req.set_filepath("/nonexistent");
  ASSERT_TRUE(stream->Write(req));
  pb::HashCollection reply;
  // Waiting for a reply proves that the handler is running before the signal is sent. The missing
  // file still produces one, so the stream stays open with no hashing under way.
  ASSERT_TRUE(stream->Read(&reply));

  const auto t0 = std::chrono::steady_clock::now();
  d.Signal(SIGTERM);
  // The wait is longer than the 20-second bound below, so a stop that is merely slow is still
  // timed and reported by that check.
  EXPECT_EQ(d.WaitExit(30s), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the daemon really waited for the open stream, with a second of
  // slack below the ten-second grace period; an immediate cut-off would fail here.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  EXPECT_NE(d.Log().find("level=warning msg=\"could not stop RPC server gracefully; aborting open "
                         "connections\""),
            std::string::npos);
  // The stream was aborted by the daemon, not completed, so the client must see an error status.
  EXPECT_FALSE(stream->Finish().ok());
}

}  // namespace
}  // namespace vexo::testing
