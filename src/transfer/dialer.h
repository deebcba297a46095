// Connections to the transfer servers. The dialer creates one TLS connection
// per server and set of credentials on demand, caches it, and makes every
// stream opened on it carry the signed "fnauth" and "time" headers. Closing
// all connections ends every stream still open on them.
//
// The cache key names the server (scheme, address, port, id) and the
// credentials by their access id and a SHA-256 of the secret, so neither the
// key nor any log line or error text ever holds the secret in clear.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "transfer.grpc.pb.h"
#include "transfer/ema_controller.h"
#include "transfer/stream_guard.h"
#include "transfer/transfer_item.h"

namespace vexo::transfer {

namespace pkg = ::vexo::transfer_util::pkg;

// The full name of the one method the worker calls.
inline constexpr char transferMethod[] = "/vexo.transfer_util.pkg.FileTransfer/Transfer";
// The largest message sent or accepted on a transfer connection.
inline constexpr int messageLimit = 3'999'744;

// How the daemon trusts transfer servers; built once by the process entry.
struct DialerConfig {
  // PEM certificates trusted for servers whose isSSL is false (the framework's
  // default roots serve the others). Without them such servers cannot be
  // reached.
  std::string trustedCerts;

  // Reads the PEM bundle at path; an empty path gives an empty bundle.
  static Result<DialerConfig> FromFile(const std::string& path);
};

// Signs the streams of one connection. It keeps the item whose run created
// the connection: later items sharing the key carry the same credentials.
class requestSigner {
 public:
  requestSigner(std::shared_ptr<const TransferItem> item,
                std::chrono::system_clock::time_point created);
  // The "fnauth" value for a stream of `method`: accessID ":" signature. On
  // failure logs "could not sign grpc request" and returns the error.
  Result<std::string> fnauth(const std::string& method) const;
  // The connection's creation time, UTC, RFC 3339 in whole seconds; the same
  // for every stream on the connection.
  const std::string& timeText() const { return timeText_; }

 private:
  std::shared_ptr<const TransferItem> item_;
  std::string timeText_;
};

class connWrapper;

// "the server stopped answering": a bounded wait on a stream outlasted the
// stall limit and the stream was ended.
const Error& ErrServerStalled();

// One Transfer conversation on a cached connection, on the synchronous API.
// It ends (the framework cancels it) when the run's context ends, the
// connection is closed, or its guard ends it. Sending and receiving return
// false at the end of the stream, when it broke, or (receiving) when the
// server's answer is not a TransferResp, which ends the stream; Finish then
// tells which.
//
// Every send and receive is a bounded wait for the guard, until
// AwaitServerWork: the server may take as long as it likes after that.
class transferStream {
 public:
  ~transferStream();
  transferStream(const transferStream&) = delete;
  transferStream& operator=(const transferStream&) = delete;

  bool Send(const pkg::TransferReq& req);
  // Sends a request already encoded (chunkMessage).
  bool Send(const grpc::ByteBuffer& wire);
  bool Recv(pkg::TransferResp* resp);
  // Half-closes the sending side; later calls do nothing.
  void CloseSend();
  // The stream's final status: empty for a stream the server ended normally;
  // otherwise why not: an answer that did not parse, ErrServerStalled, or the
  // framework's error (its status code kept). Waits for the server's status
  // the first time; later calls return the same.
  Error Finish();
  // Whether the stream has ended with an error of the framework.
  bool Broken() const { return finished_ && status_; }
  // Whether the guard ended the stream for a pause or cancel of its item.
  bool Interrupted() const { return guard_ && guard_->Interrupted(); }
  // The server is now to work on what it was sent for as long as it needs:
  // no wait is bounded any more, and a pause or cancel gives it longer.
  void AwaitServerWork() {
    bounded_ = false;
    if (guard_) guard_->AwaitServerWork();
  }
  // Half-closes, then lets the server end the stream, reading and dropping
  // what it still sends, for at most `limit`; cancels it after that.
  void Drain(std::chrono::milliseconds limit);

 private:
  friend class connWrapper;
  explicit transferStream(std::shared_ptr<streamGuard> guard) : guard_(std::move(guard)) {}
  // Brackets one send or receive for the guard.
  struct waiting {
    waiting(const transferStream& s) : g(s.bounded_ ? s.guard_.get() : nullptr) {
      if (g) g->BeginWait();
    }
    ~waiting() {
      if (g) g->EndWait();
    }
    streamGuard* g;
  };

  grpc::ClientContext ctx_;  // outlives rw_
  // Requests go out encoded, so that an upload chunk's bytes are sent from
  // the buffer they were read into; answers come in encoded, so that one
  // that does not parse is told from the end of the stream.
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>> rw_;
  const std::shared_ptr<streamGuard> guard_;
  bool bounded_ = true;
  bool halfClosed_ = false;
  bool finished_ = false;
  Error badAnswer_;
  Error status_;
  Registration runDone_;
  Registration connDone_;
};

// A cached connection: the channel, a stub on it and the chunk controller
// that every upload on it shares.
class connWrapper {
 public:
  connWrapper(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<requestSigner> signer,
              std::shared_ptr<EMAController> ema);
  ~connWrapper();

  // Opens a Transfer stream that lives at most as long as ctx, the
  // connection and what `guard`, if given, allows; the wait for the
  // connection to be made is covered by all three. Fails when the stream
  // cannot be signed; nothing is sent then.
  Result<std::unique_ptr<transferStream>> OpenStream(const Context& ctx,
                                                      std::shared_ptr<streamGuard> guard = nullptr);

  const std::shared_ptr<EMAController>& emaController() const { return emaController_; }
  const std::shared_ptr<grpc::Channel>& conn() const { return conn_; }
  const std::shared_ptr<requestSigner>& signer() const { return signer_; }

  // Ends every stream on the connection and the controller's task.
  void Close();

 private:
  std::shared_ptr<grpc::Channel> conn_;
  // The Transfer method on this channel, as a generated stub holds it; the
  // stream is made as the stub makes it, with encoded requests.
  grpc::internal::RpcMethod transferRpc_;
  std::shared_ptr<requestSigner> signer_;
  std::shared_ptr<EMAController> emaController_;
  Context closed_;
  CancelFunc close_;
};

// The cache key of an item that has a server: "<server>_<credentials>".
std::string connectionStringKey(const TransferItem& item);

class connDialer {
 public:
  explicit connDialer(DialerConfig config);

  // The cached connection for the item's key, or a new one dialled and
  // cached. The item must have a server. Errors: "could not dial server: %w".
  Result<std::shared_ptr<connWrapper>> getConn(const Context& ctx,
                                               const std::shared_ptr<TransferItem>& item);
  // Closes and forgets every cached connection.
  void CloseConnections(const Context& ctx);
  // Drops conn from the cache, if it is still there, without closing it:
  // streams on it run on, and the next run for its key dials afresh.
  void forget(const std::shared_ptr<connWrapper>& conn);
  // Connections in the cache.
  size_t Len();

 private:
  Result<std::shared_ptr<connWrapper>> dial(const Context& ctx,
                                            const std::shared_ptr<TransferItem>& item);

  const DialerConfig config_;
  std::mutex connMu_;
  std::map<std::string, std::shared_ptr<connWrapper>> conns_;  // guarded by connMu_
};

}  // namespace vexo::transfer
