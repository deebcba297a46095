// The test transfer server's FileTransfer service: stores uploads in one
// folder per transfer UUID so that an interrupted upload resumes from what
// the server holds, serves downloads from a folder, checks the signature of
// every Transfer stream, and misbehaves on request (Faults).
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "transfer.grpc.pb.h"
#include "transfer_server/options.h"
#include "transfer_server/received_request.h"
#include "transfer_server/sent_response.h"

namespace vexo::transfer_server {

inline constexpr char kTransferMethod[] = "/vexo.transfer_util.pkg.FileTransfer/Transfer";

// Transfers of one UUID take turns: a resumed run may open its stream while
// the server is still finishing the previous one.
class BusySet {
 public:
  // Waits up to a few seconds, or until `ctx` is cancelled, for `id` to be
  // free; false when it stayed busy.
  bool Claim(const std::string& id, grpc::ServerContext* ctx);
  void Release(const std::string& id);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> busy_;
};

class TransferService final : public vexo::transfer_util::pkg::FileTransfer::Service {
 public:
  // Requests arrive as ReceivedRequest, so that upload chunks are written
  // from the buffers they were received in; responses leave as
  // SentResponse, so that download chunks are sent from the buffers they
  // were read into.
  using Stream = grpc::ServerReaderWriter<SentResponse, ReceivedRequest>;

  // `drop` asks the process to drop every connection; it returns at once,
  // the calls in progress are then cancelled.
  TransferService(Options options, std::function<void()> drop);

  grpc::Status Ping(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                    google::protobuf::Empty* resp) override;
  // Serves the Transfer method in place of the generated handler.
  grpc::Status ServeTransfer(grpc::ServerContext* ctx, Stream* stream);
  // Says that the process is about to end every call, to drop its
  // connections or to stop, so that a silent stream that ends then does not
  // take it for the client's doing.
  void EndingCalls() { ++endings_; }

 private:
  grpc::Status checkSignature(const grpc::ServerContext& ctx) const;
  // Counts a chunk answered on any stream; true when that count dropped
  // every connection.
  bool chunkAnswered();
  void requestDrop(const std::string& why);
  void journalTrace(const grpc::ServerContext& ctx, int64_t number) const;

  const Options opts_;
  const std::function<void()> drop_;
  std::atomic<int64_t> streams_{0};
  std::atomic<int64_t> chunks_{0};
  std::atomic<int64_t> endings_{0};
  BusySet busy_;
};

}  // namespace vexo::transfer_server
