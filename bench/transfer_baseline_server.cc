// The yardstick of the transfer benchmark: a gRPC server over the same TLS,
// with the same message limit and the same messages as the transfer server,
// that moves a file's bytes as fast as one stream can carry them. An upload
// is a start message and then chunks, written to a file as they arrive and
// answered once, after the client has half-closed; a download is a start
// message answered by the whole file in chunks of the largest size a message
// holds. None of the protocol's per-chunk answers, signatures or journal.
//
//   transfer_baseline_server -cert FILE -key FILE -upload FILE -download FILE
//
// Listens on a free port of 127.0.0.1 and prints "listening on
// 127.0.0.1:PORT" once it serves; SIGTERM ends it.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/allocator.h"
#include "transfer.grpc.pb.h"
#include "transfer_server/file_space.h"
#include "transfer_server/options.h"

namespace vexo::bench {
namespace {

namespace pkg = vexo::transfer_util::pkg;
using transfer_server::kMaxChunkSize;
using transfer_server::kMessageLimit;
using transfer_server::ReserveSpace;

using Stream = grpc::ServerReaderWriter<pkg::TransferResp, pkg::TransferReq>;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

grpc::Status ioError(const char* what, const std::string& path) {
  return {grpc::StatusCode::INTERNAL, std::string(what) + " " + path + ": " + std::strerror(errno)};
}

class BaselineService final : public pkg::FileTransfer::Service {
 public:
  BaselineService(std::string upload, std::string download)
      : upload_(std::move(upload)), download_(std::move(download)) {}

  grpc::Status Transfer(grpc::ServerContext*, Stream* stream) override {
    pkg::TransferReq first;
    if (!stream->Read(&first) || !first.has_startmsg()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "expected a start message"};
    }
    return first.startmsg().action() == pkg::TransferReq::StartMessage::UPLOAD ? receive(stream)
                                                                               : send(stream);
  }

 private:
  grpc::Status receive(Stream* stream) {
    Fd f{open(upload_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    if (f.fd < 0) return ioError("cannot create", upload_);
    pkg::TransferReq req;
    off_t offset = 0;
    while (stream->Read(&req)) {
      const std::string& bytes = req.datamsg().data().chunkdata();
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t w = pwrite(f.fd, bytes.data() + done, bytes.size() - done, offset);
        if (w <= 0) return ioError("cannot write", upload_);
        done += static_cast<size_t>(w);
        offset += w;
      }
      // As the transfer server does between chunks.
      ReserveSpace(f.fd, offset, static_cast<off_t>(bytes.size()));
    }
    pkg::TransferResp done;
    done.mutable_received()->set_status(pkg::TransferResp::RecvResp::SUCCESS);
    stream->Write(done);
    return grpc::Status::OK;
  }

  grpc::Status send(Stream* stream) {
    Fd f{open(download_.c_str(), O_RDONLY)};
    if (f.fd < 0) return ioError("cannot open", download_);
    // One message for the whole file, its buffer kept from chunk to chunk.
    pkg::TransferResp resp;
    pkg::ChunkData* chunk = resp.mutable_returned()->mutable_data();
    std::string* bytes = chunk->mutable_chunkdata();
    for (off_t offset = 0;;) {
      bytes->resize(static_cast<size_t>(kMaxChunkSize));
      const ssize_t r = pread(f.fd, bytes->data(), bytes->size(), offset);
      if (r < 0) return ioError("cannot read", download_);
      if (r == 0) return grpc::Status::OK;
      bytes->resize(static_cast<size_t>(r));
      chunk->set_chunksize(r);
      offset += r;
      if (!stream->Write(resp)) return grpc::Status::CANCELLED;
    }
  }

  const std::string upload_, download_;
};

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return static_cast<bool>(in);
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (const char* f : {"-cert", "-key", "-upload", "-download"}) {
    if (flags[f].empty() || argc != 9) {
      std::fprintf(stderr, "usage: %s -cert FILE -key FILE -upload FILE -download FILE\n", argv[0]);
      return 2;
    }
  }
  grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
  if (!readFile(flags["-key"], &pair.private_key) || !readFile(flags["-cert"], &pair.cert_chain)) {
    std::fprintf(stderr, "cannot read the certificate or the key\n");
    return 1;
  }
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back(pair);
  BaselineService service(flags["-upload"], flags["-download"]);
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  b.SetMaxReceiveMessageSize(static_cast<int>(kMessageLimit));
  b.SetMaxSendMessageSize(static_cast<int>(kMessageLimit));
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}

}  // namespace
}  // namespace vexo::bench

int main(int argc, char** argv) {
  // The same allocator settings as the test transfer server's, so that the
  // two differ only in what they do with the stream.
  vexo::KeepStreamingBuffersForReuse(vexo::transfer_server::kKeptFreeBytes);
  return vexo::bench::Run(argc, argv);
}
