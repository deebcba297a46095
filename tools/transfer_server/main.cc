// transfer-server: the test transfer server. See Usage() in options.cc and
// the README for its flags.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/allocator.h"
#include "transfer_server/certificates.h"
#include "transfer_server/journal.h"
#include "transfer_server/options.h"
#include "transfer_server/silent_listener.h"
#include "transfer_server/transfer_service.h"

namespace vexo::transfer_server {
namespace {

// What the main thread is asked to do next; a stop outranks a drop.
class Requests {
 public:
  enum Kind { kNone, kDrop, kStop };
  void Post(Kind k) {
    {
      std::lock_guard lock(mu_);
      pending_ = std::max(pending_, k);
    }
    cv_.notify_all();
  }
  Kind Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ != kNone; });
    return std::exchange(pending_, kNone);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Kind pending_ = kNone;
};

std::string hostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return in.good() || in.eof();
}

std::unique_ptr<grpc::Server> startServer(const Options& o, TransferService& service,
                                          const grpc::SslServerCredentialsOptions& tls, int port,
                                          int* selected) {
  grpc::ServerBuilder b;
  b.AddListeningPort(hostPort(o.host, port), grpc::SslServerCredentials(tls), selected);
  // A second server on a taken port must fail, not share it.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  b.SetMaxReceiveMessageSize(static_cast<int>(o.max_frame > 0 ? o.max_frame : kMessageLimit));
  b.SetMaxSendMessageSize(static_cast<int>(kMessageLimit));
  b.RegisterService(&service);
  return b.BuildAndStart();
}

int makeCerts(const std::string& dir) {
  auto certs = MakeTestCertificates();
  Error err = certs.ok() ? WriteTestCertificates(*certs, dir) : certs.error();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("wrote %s/ca.pem, %s/cert.pem and %s/key.pem\n", dir.c_str(), dir.c_str(),
              dir.c_str());
  return 0;
}

void announce(const std::string& host, int port) {
  std::printf("listening on %s\n", hostPort(host, port).c_str());
  std::fflush(stdout);
}

// Serves transfers until a stop is requested; a drop starts the server again
// on the same port.
void serveTransfers(const Options& o, const grpc::SslServerCredentialsOptions& tls,
                    Requests& requests) {
  TransferService service(o, [&requests] { requests.Post(Requests::kDrop); });
  int port = o.port;
  for (bool first = true;; first = false) {
    int selected = 0;
    auto server = startServer(o, service, tls, port, &selected);
    if (!server || selected == 0) {
      std::fprintf(stderr, "could not listen on %s\n", hostPort(o.host, port).c_str());
      std::_Exit(1);  // at once: the signal thread still uses `requests`
    }
    if (first) {
      port = selected;
      announce(o.host, port);
    }
    Requests::Kind next = requests.Wait();
    // Cancels every call now; connections close with the server.
    service.EndingCalls();
    server->Shutdown(std::chrono::system_clock::now());
    server.reset();
    if (next == Requests::kStop) return;
    Journal("connections-dropped");
  }
}

// Holds TCP connections without a word until a stop is requested.
void holdConnections(const Options& o, Requests& requests) {
  auto listener = SilentListener::Listen(o.host, o.port);
  if (!listener.ok()) {
    std::fprintf(stderr, "could not listen on %s: %s\n", hostPort(o.host, o.port).c_str(),
                 listener.error().Message().c_str());
    std::_Exit(1);  // at once: the signal thread still uses `requests`
  }
  SilentListener& held = **listener;
  announce(o.host, held.Port());
  std::thread holder([&held] { held.Run(); });
  while (requests.Wait() != Requests::kStop) held.DropConnections();
  held.Stop();
  holder.join();
}

int serve(const Options& o) {
  grpc::SslServerCredentialsOptions tls;
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!readFile(o.key_file, &pair.private_key) || !readFile(o.cert_file, &pair.cert_chain)) {
    std::fprintf(stderr, "could not read %s or %s\n", o.key_file.c_str(), o.cert_file.c_str());
    return 1;
  }
  tls.pem_key_cert_pairs.push_back(pair);
  std::error_code ec;
  std::filesystem::create_directories(o.uploads, ec);
  std::filesystem::create_directories(o.downloads, ec);

  // Signals arrive at one thread, as requests to the main thread, which
  // alone starts and stops the server.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Only a signal stops the server, so this thread has ended, or is about
  // to, when the main thread joins it.
  Requests requests;
  std::thread signals([&requests, sigs] {
    for (;;) {
      int sig = 0;
      if (sigwait(&sigs, &sig) != 0) continue;
      requests.Post(sig == SIGUSR1 ? Requests::kDrop : Requests::kStop);
      if (sig != SIGUSR1) return;
    }
  });
  if (o.no_tls) {
    holdConnections(o, requests);
  } else {
    serveTransfers(o, tls, requests);
  }
  signals.join();
  return 0;
}

}  // namespace
}  // namespace vexo::transfer_server

int main(int argc, char** argv) {
  using namespace vexo::transfer_server;
  vexo::KeepStreamingBuffersForReuse(kKeptFreeBytes);
  auto parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (parsed.kind) {
    case ParseOutcome::kHelp:
      std::fputs(parsed.message.c_str(), stdout);
      return 0;
    case ParseOutcome::kError:
      std::fputs(parsed.message.c_str(), stderr);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  if (!parsed.options.make_certs.empty()) return makeCerts(parsed.options.make_certs);
  return serve(parsed.options);
}
