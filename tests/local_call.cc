// One call of the local protocol from a process of its own, so that a test
// can make it as another user:
//   local-call PORT version
//   local-call PORT hash PATH
//   local-call PORT idle
// Prints the status code and message (if any) on the first line, then one
// line per hash returned ("file.md5 <value>"), and exits 0 once the call has
// ended, whatever its status. "idle" opens a connection that never sends a
// byte, prints "connected", and keeps it until its standard input ends.
// Exits 2 on a bad command line.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vexo_transfer.grpc.pb.h"

namespace {

namespace pb = vexo::transfer_util::src;

void printStatus(const grpc::Status& status) {
  std::printf("%d", static_cast<int>(status.error_code()));
  if (!status.error_message().empty()) std::printf(" %s", status.error_message().c_str());
  std::printf("\n");
}

void callVersion(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& ctx) {
  google::protobuf::Empty req;
  pb::VexoVersion resp;
  printStatus(pb::VexoUtil::NewStub(channel)->Version(&ctx, req, &resp));
}

void callHash(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& ctx,
              const std::string& path) {
  auto stub = pb::FileUtil::NewStub(channel);
  auto stream = stub->GetHash(&ctx);
  pb::VexoFileData req;
  req.set_filepath(path);
  req.set_responseid("1");
  // A refused call may have ended already; its status tells.
  stream->Write(req);
  stream->WritesDone();
  std::vector<pb::HashCollection> replies;
  for (pb::HashCollection reply; stream->Read(&reply);) replies.push_back(reply);
  printStatus(stream->Finish());
  for (const auto& r : replies) {
    for (const auto& h : r.hashes()) {
      std::printf("%s %s\n", h.sourcetype().c_str(), h.value().c_str());
    }
  }
}

int holdIdle(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  std::printf("connected\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string method = argc >= 3 ? argv[2] : "";
  if (!((method == "version" || method == "idle") && argc == 3) &&
      !(method == "hash" && argc == 4)) {
    std::fputs("usage: local-call PORT version | hash PATH | idle\n", stderr);
    return 2;
  }
  if (method == "idle") return holdIdle(std::atoi(argv[1]));
  auto channel =
      grpc::CreateChannel(std::string("127.0.0.1:") + argv[1], grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (method == "version") {
    callVersion(channel, ctx);
  } else {
    callHash(channel, ctx, argv[3]);
  }
  return 0;
}
