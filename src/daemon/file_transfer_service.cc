/*
 * Forwards the calls of the FileTransfer service to the client API, which each call looks up in
 * the kernel before it does any work. The calls that take a stream of UUIDs share uuidCall, which
 * applies one API operation to each UUID it can parse. Uploads and downloads share transferCall
 * and transferFile, where the handler's thread reads requests and creates transfers while a second
 * task writes the replies, the two joined by a bounded queue. The cancel, upload and download
 * handlers take the server's one priority lock before anything else; the remaining handlers run
 * without it.
 */
#include "daemon/file_transfer_service.h"

#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/task.h"
#include "base/uuid.h"
#include "daemon/call_context.h"
#include "daemon/request_reader.h"
#include "daemon/status.h"
#include "log/log.h"
#include "metadata/vexo_metadata.h"
#include "transfer/client_api.h"

namespace vexo::daemon {

namespace pb = vexo::transfer_util::src;

namespace {

// Replies an upload or download call may have queued and not yet sent.
constexpr size_t kReplyQueueCapacity = 32;
// Failed progress sends after which a Subscribe call gives up.
constexpr int kMaxSubscribeSendErrors = 4;

// The failure of a read that the client's cancellation ended.
Error readCancelled() { return ErrCanceled(); }

// A send to a client that is gone or has broken the stream.
Error sendFailed() {
  // sendUUIDs only logs this error, while Subscribe may return it as the status of the call.
  return Error::New("could not send on the stream: the call has ended", StatusCode::kUnavailable);
}

// Holds the priority lock for the lifetime of a call.
class priorityGuard {
 public:
  // Blocks until the lock is granted. The choice of high is kept in high_ because the two ways of
  // locking have separate unlocks, and the destructor must use the one that matches.
  priorityGuard(prioritylock::PriorityLock& l, bool high) : l_(l), high_(high) {
    high_ ? l_.HighPriorityLock() : l_.Lock();
  }
  ~priorityGuard() { high_ ? l_.HighPriorityUnlock() : l_.Unlock(); }
  // A copy would unlock a second time for a single lock.
  priorityGuard(const priorityGuard&) = delete;
  priorityGuard& operator=(const priorityGuard&) = delete;

 private:
  // Only a reference, so the guard must not outlive the lock, which here is a member of the
  // server.
  prioritylock::PriorityLock& l_;
  bool high_;
};

// Logs a failed lookup and still hands the error back, so a caller has to check ok() before it
// dereferences the result.
Result<std::shared_ptr<transfer::ClientAPIi>> getAPI(kernel::Kernel* k) {
  log::Trace("getting API from kernel");
  auto api = kernel::GetService(k, transfer::ServiceKeyClientAPI);
  if (!api.ok()) log::WithError(api.error()).Error("failed to get API from kernel");
  return api;
}

// getAPI with the handlers' own failure line.
Result<std::shared_ptr<transfer::ClientAPIi>> handlerAPI(kernel::Kernel* k) {
  // A failed lookup leaves two log lines, one from getAPI and one from here. SetConfig calls
  // getAPI directly and wraps the error instead.
  auto api = getAPI(k);
  if (!api.ok()) log::WithError(api.error()).Error("could not get API from kernel");
  return api;
}

using uuidAction = std::function<void(const Context&, const Uuid&)>;

// Reads TransferItems until the client half-closes, acting on each parsable
// UUID in turn. The synchronous reader reports a broken transport as the end
// of the stream, so a failing transport cannot make this loop spin.
Error receiveUUIDs(const Context& ctx, grpc::ServerContext* gctx, const char* action,
                   grpc::ServerReader<pb::TransferItem>* reader, const uuidAction& act) {
  pb::TransferItem msg;
  while (reader->Read(&msg)) {
    auto id = Uuid::Parse(msg.uuid());
    if (!id.ok()) {
      log::WithField("UUID", msg.uuid())
          .WithError(id.error())
          .Warning("could not parse UUID from request, skipping");
      // One bad entry does not end the call: a stream of a valid UUID, a malformed one and another
      // valid one leads to two calls of act.
      continue;
    }
    log::WithField("ParsedUUID", id->String())
        .WithField("Action", action)
        .Debug("performing action on UUID");
    // act returns nothing, so the status of the call tells whether the stream was read to its end,
    // not what became of a single UUID.
    act(ctx, *id);
  }
  // Read returns false for a half-close and for a cancellation alike; this check tells them apart.
  // UUIDs handled before the cancellation are not undone.
  if (gctx->IsCancelled()) return Wrap(readCancelled(), "exiting receive UUID loop");
  log::Trace("end of stream");
  return {};
}

// The common body of the cancel, pause and resume calls. op selects the API operation; entry,
// action and failure serve only as log text.
grpc::Status uuidCall(kernel::Kernel* k, grpc::ServerContext* gctx,
                      grpc::ServerReader<pb::TransferItem>* reader, const char* entry,
                      const char* action, const char* failure,
                      void (transfer::ClientAPIi::*op)(const Context&, const Uuid&)) {
  log::Info(entry);
  auto api = handlerAPI(k);
  if (!api.ok()) return ToStatus(api.error());
  const CallContext call(gctx);
  auto target = *api;
  // The lambda may capture target by reference because receiveUUIDs runs it before returning.
  // Unary * binds tighter than .*, so op is called on the object target points to.
  Error err = receiveUUIDs(call.get(), gctx, action, reader,
                           [&target, op](const Context& c, const Uuid& id) { (*target.*op)(c, id); });
  if (err) {
    log::WithError(err).Error(failure);
    return ToStatus(err);
  }
  return grpc::Status::OK;
}

using createOp = Uuid (transfer::ClientAPIi::*)(const Context&, const std::string&,
                                                 const std::string&, transfer::MetadataValue,
                                                 const std::vector<transfer::TransferOpt>&);
using replyQueue = Channel<std::optional<pb::TransferItem>>;

// Creates one transfer and queues its reply. Requests are handled one after another, so the queue
// keeps request order; when it is full, the send waits, and a client slow to read replies also
// slows the reading of its requests.
void initialiseTransfer(const Context& ctx, const pb::VexoFileData& req,
                        transfer::ClientAPIi& api, createOp create, replyQueue& replies) {
  std::vector<transfer::TransferOpt> opts;
  // Credentials are passed on only as a pair. With just the id or just the secret set, opts stays
  // empty and the transfer is created without them.
  if (!req.apisecretstring().empty() && !req.apiaccessid().empty()) {
    opts.push_back(transfer::WithSecret(req.apiaccessid(), req.apisecretstring()));
  }
  // create reports no error, only an id, so a reply is built for the request whatever id comes
  // back.
  const Uuid id = (api.*create)(ctx, req.filepath(), req.responseid(),
                                metadata::VexoMetadata::FromRPC(&req), opts);
  pb::TransferItem reply;
  reply.set_uuid(id.String());
  // The request's own fields are echoed so that the client can tie the new UUID to what it asked
  // for.
  reply.set_filepath(req.filepath());
  reply.set_assetid(req.assetid());
  reply.set_mediaobjectid(req.mediaobjectid());
  reply.set_responseid(req.responseid());
  // A client that stopped reading its replies and then went away must not
  // hold the loop; the reply is lost with the call.
  (void)replies.Send(ctx, std::move(reply));
}

// The reply task: sends queued replies in order until the end marker.
void sendUUIDs(FileTransferServer::TransferStream* stream, replyQueue& replies) {
  // Receives under Background() and not the call's context, so a cancelled call does not stop the
  // task early. It ends on the empty optional that transferFile queues last, or when receiving
  // fails.
  for (;;) {
    auto next = replies.Receive(Background());
    if (!next.ok() || !next->has_value()) break;
    const pb::TransferItem& reply = **next;
    log::WithField("TransferItem", reply.ShortDebugString()).Trace("sending TransferItem to caller");
    // A failed write does not end the loop. The queue has to be drained to the marker, or
    // transferFile could block on a full queue.
    if (!stream->Write(reply)) {
      log::WithField("UUID", reply.ShortDebugString())
          .WithError(sendFailed())
          .Error("failed to send UUID to caller");
    }
  }
  log::Trace("ending TransferItem sending");
}

// Reads on this thread while the reply task writes; gRPC allows one reader and one writer on a
// stream at the same time. The task holds a plain pointer to the stream, so once it has started,
// each path out of here first queues the end marker and waits for done.
Error transferFile(const Context& ctx, grpc::ServerContext* gctx,
                   FileTransferServer::TransferStream* stream, transfer::ClientAPIi& api,
                   createOp create) {
  // Shared with the task, which may still be returning from its send on done when this function
  // leaves.
  auto replies = std::make_shared<replyQueue>(kReplyQueueCapacity);
  // Room for one value lets the task report its end without waiting for a receiver.
  auto done = std::make_shared<Channel<bool>>(1);
  if (Error err = StartTask(Background(), [stream, replies, done](const Context&) {
        sendUUIDs(stream, *replies);
        (void)done->Send(Background(), true);
      })) {
    // Without the task nothing would drain the queue, so the call ends before a request is read.
    return err;
  }
  pb::VexoFileData req;
  // Declared outside the loop because the last outcome decides the status: true is a request,
  // false the end of the stream, an error a failed read.
  Result<bool> got = false;
  while ((got = ReadRequest(gctx, stream, &req)).ok() && *got) {
    initialiseTransfer(ctx, req, api, create, *replies);
  }
  // The end marker always finds room: the reply task drains the queue, and
  // its sends fail fast once the call has ended.
  (void)replies->Send(Background(), std::nullopt);
  (void)done->Receive(Background());
  replies->Close();
  // A cancelled read is not logged as an error; it is left to the cancellation check below.
  if (!got.ok() && got.error().Code() != StatusCode::kCancelled) {
    log::WithError(got.error()).Error("could not read request from client");
    return got.error();
  }
  // Asked again once the replies are out: the cancellation arrives through
  // an operation of its own, which may complete after the failed read.
  if (gctx->IsCancelled()) return Wrap(readCancelled(), "exiting transfer file request loop");
  log::Trace("end of stream");
  return {};
}

// The common body of uploads and downloads, told apart by create. api keeps its shared pointer
// until the call is over, so transferFile can work with a plain reference.
grpc::Status transferCall(kernel::Kernel* k, grpc::ServerContext* gctx,
                          FileTransferServer::TransferStream* stream, const char* entry,
                          createOp create) {
  log::Info(entry);
  auto api = handlerAPI(k);
  if (!api.ok()) return ToStatus(api.error());
  const CallContext call(gctx);
  return ToStatus(transferFile(call.get(), gctx, stream, **api, create));
}

pb::TransferItemProgress toRPC(const transfer::TransferItemProgress& ev) {
  pb::TransferItemProgress out;
  // The state crosses by its number, without a mapping, so both enums must keep equal values for
  // equal states.
  out.set_state(static_cast<pb::TransferItemProgress::TransferState>(ev.State()));
  out.set_percentagecomplete(ev.PercentageComplete());
  out.set_uuid(ev.ID());
  out.set_filepath(ev.Filepath());
  out.set_errormessage(ev.Error());
  out.set_responseid(ev.ResponseID());
  return out;
}

// The positions of the methods in the service, in the order the protocol
// declares them.
constexpr int kDownloadFileMethod = 3;
// Positions count from zero, so 3 is the fourth method and 9 the tenth. A change in the order of
// the protocol's methods has to be followed here.
constexpr int kUploadFileMethod = 9;

}  // namespace

FileTransferServer::FileTransferServer(Context rpc_ctx, std::shared_ptr<kernel::Kernel> k)
    : rpc_ctx_(std::move(rpc_ctx)), k_(std::move(k)) {
  // Replaces the generated handlers of these two methods with ones that receive raw bytes. The
  // handlers are bound to this, so the server object must live as long as calls can arrive.
  MarkMethodStreamed(kDownloadFileMethod, RawBidiHandler(&FileTransferServer::DownloadFile, this));
  MarkMethodStreamed(kUploadFileMethod, RawBidiHandler(&FileTransferServer::UploadFile, this));
}

grpc::Status FileTransferServer::CancelAll(grpc::ServerContext*, const Empty*, Empty*) {
  // Taken before the log line, which therefore marks when the lock was granted and not when the
  // request arrived.
  const priorityGuard lock(priorityLocker_, true);
  log::Info("RPC request received to cancel all transfers");
  auto api = handlerAPI(k_.get());
  if (!api.ok()) return ToStatus(api.error());
  (*api)->CancelAll(Background());
  return grpc::Status::OK;
}

grpc::Status FileTransferServer::CancelByFilter(grpc::ServerContext*,
                                                const pb::TransferItemMetadata* req, Empty*) {
  const priorityGuard lock(priorityLocker_, true);
  log::WithField("Metadata", req->ShortDebugString())
      .Info("RPC request received to cancel transfers which match the metadata");
  auto api = handlerAPI(k_.get());
  if (!api.ok()) return ToStatus(api.error());
  // A reference into req, captured by the filter below, so the filter must not be used after this
  // call returns.
  const auto& test = req->keyvalues();
  (*api)->CancelByFilter(Background(), [&test](const transfer::TransferItem& item) {
    const auto* md = item.Metadata().Get<metadata::VexoMetadata>();
    // Every item made here carries a record; anything else is matched as a
    // record without custom values.
    return md ? md->Matches(test) : test.empty();
  });
  return grpc::Status::OK;
}

grpc::Status FileTransferServer::CancelTransfer(grpc::ServerContext* gctx,
                                                grpc::ServerReader<TransferItem>* reader, Empty*) {
  // Held while the client streams its UUIDs, so it is released only after the half-close or the
  // end of the call.
  const priorityGuard lock(priorityLocker_, true);
  return uuidCall(k_.get(), gctx, reader, "RPC request received to cancel transfers",
                  "cancel transfer", "could not cancel ongoing transfers",
                  &transfer::ClientAPIi::CancelTransfer);
}

// Takes no priority lock, and neither does ResumeTransfer, so both can run while an upload or
// download call holds it.
grpc::Status FileTransferServer::PauseTransfer(grpc::ServerContext* gctx,
                                               grpc::ServerReader<TransferItem>* reader, Empty*) {
  return uuidCall(k_.get(), gctx, reader, "RPC request received to pause transfers",
                  "pause transfer", "could not pause ongoing transfer",
                  &transfer::ClientAPIi::PauseTransfer);
}

grpc::Status FileTransferServer::ResumeTransfer(grpc::ServerContext* gctx,
                                                grpc::ServerReader<TransferItem>* reader, Empty*) {
  return uuidCall(k_.get(), gctx, reader, "RPC request received to resume transfers",
                  "resume transfer", "could not resumse transfers",
                  &transfer::ClientAPIi::ResumeTransfer);
}

grpc::Status FileTransferServer::UploadFile(grpc::ServerContext* gctx, TransferStream* stream) {
  // Covers the reading of requests and the sending of replies, not the transfers themselves, which
  // go on after the call.
  const priorityGuard lock(priorityLocker_, false);
  return transferCall(k_.get(), gctx, stream, "RPC request received to upload files",
                      &transfer::ClientAPIi::UploadFile);
}

grpc::Status FileTransferServer::DownloadFile(grpc::ServerContext* gctx, TransferStream* stream) {
  const priorityGuard lock(priorityLocker_, false);
  return transferCall(k_.get(), gctx, stream, "RPC request received to download files",
                      &transfer::ClientAPIi::DownloadFile);
}

grpc::Status FileTransferServer::SetConfig(grpc::ServerContext*, const pb::VexoTUConfig* req,
                                           Empty*) {
  auto api = getAPI(k_.get());
  if (!api.ok()) return ToStatus(Wrap(api.error(), "could not get client API"));
  // An absent count leaves the current setting alone and counts as success; a count that is
  // present is passed on, even when it is 0.
  if (!req->has_workersperserver()) return grpc::Status::OK;
  // The low 32 bits, as a signed count.
  const auto n = static_cast<int32_t>(static_cast<uint32_t>(req->workersperserver()));
  // Because of the narrowing above, 4294967301 would arrive here as 5 and 4294967295 as -1.
  if (Error e = (*api)->SetWorkersPerServer(Background(), n)) {
    return ToStatus(Wrap(e, "could not set workers per server"));
  }
  return grpc::Status::OK;
}

// Gathers the whole list first and hands it to the API in one call, so the API is not given a
// half-read list. A stream without a usable entry still leads to a call, with an empty list.
grpc::Status FileTransferServer::SetURLs(grpc::ServerContext* gctx,
                                         grpc::ServerReader<pb::VexoServer>* reader, Empty*) {
  log::Info("RPC request received to set URLs");
  auto api = handlerAPI(k_.get());
  if (!api.ok()) return ToStatus(api.error());
  std::vector<transfer::ServerConnectionDetail> urls;
  pb::VexoServer msg;
  while (reader->Read(&msg)) {
    auto id = Uuid::Parse(msg.uuid());
    if (!id.ok()) {
      log::WithError(id.error()).WithField("UUID", msg.uuid()).Warning("could not parse UUID, skipping");
      continue;
    }
    urls.push_back({msg.ip(), msg.transferport(), *id, msg.isssl()});
  }
  // Must come before the API is called: a cancelled stream may have delivered only some of the
  // servers, and those are dropped.
  if (gctx->IsCancelled()) return ToStatus(Wrap(readCancelled(), "exiting set URL request loop"));
  log::Trace("end of stream");
  // The text for the log is built here because urls is moved into the API afterwards.
  std::vector<std::string> shown;
  shown.reserve(urls.size());
  for (const auto& u : urls) shown.push_back(u.String());
  log::WithField("URLs", fmt::format("[{}]", fmt::join(shown, " "))).Info("asking API to set URLs");
  (*api)->SetURLs(Background(), std::move(urls));
  return grpc::Status::OK;
}

grpc::Status FileTransferServer::Subscribe(grpc::ServerContext* gctx, const Empty*,
                                           grpc::ServerWriter<pb::TransferItemProgress>* writer) {
  log::Info("RPC request received to subscribe");
  auto api = handlerAPI(k_.get());
  if (!api.ok()) return ToStatus(api.error());
  // The call's context also ends when the daemon stops; the subscription
  // lives no longer than the call.
  const CallContext call(gctx, rpc_ctx_);
  const Context& ctx = call.get();
  std::unique_ptr<transfer::Subscription> sub = (*api)->Subscribe(ctx);
  // Without a subscription there is nothing to forward, but the call stays open until its context
  // ends and then reports OK.
  if (!sub) {
    ctx.Wait();
    return grpc::Status::OK;
  }
  // Counts failures over the whole call; a successful send clears last but not the count. Failure,
  // success, then three failures reach the limit of four.
  int errCount = 0;
  Error last;
  while (errCount < kMaxSubscribeSendErrors) {
    auto ev = sub->Receive(ctx);
    // Receiving fails once the context or the subscription has ended. last is then empty, giving
    // OK, unless the latest send failed, in which case that failure is returned.
    if (!ev.ok()) return ToStatus(last);
    if (writer->Write(toRPC(*ev))) {
      last = Error();
      continue;
    }
    last = sendFailed();
    // Logged before the increment, so the four failures appear as 0 to 3.
    log::WithField("ErrCount", errCount).WithError(last).Warning("issue sending progress");
    ++errCount;
  }
  log::WithError(last).Error("max errors reached, returning from stream loop");
  return ToStatus(last);
}

}  // namespace vexo::daemon
