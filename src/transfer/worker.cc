#include "transfer/worker.h"

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "transfer/chunk_message.h"
#include "transfer/connection_manager.h"
#include "transfer/constants.h"
#include "transfer/filesystem_manager.h"
#include "transfer/overlapped_io.h"
#include "transfer/queue.h"
#include "transfer/sub_pub.h"

namespace vexo::transfer {

namespace {

using Req = pkg::TransferReq;
using Resp = pkg::TransferResp;
using StartMsg = pkg::TransferReq::StartMessage;
using CloseMsg = pkg::TransferReq::CloseMessage;
using Recv = pkg::TransferResp::RecvResp;

// Chunk answers of ERROR one run accepts; the last of them fails it.
constexpr int chunkErrorLimit = 100;
// How long the end of a conversation may take once the client has said all
// it has to say: the server then ends the stream, or it is cancelled.
constexpr std::chrono::milliseconds streamDrainLimit{1000};
// How long telling a server of a cancel may take, connecting included: the
// item is cancelled whatever the server does, and a server that does not
// listen must not hold a worker slot.
constexpr std::chrono::milliseconds cancelConversationLimit{3000};
// How long a pause or cancel lets the server go on answering before the
// stream is ended: a server that answers gets the conversation ended in the
// protocol, between chunks, well within it. Finishing an upload takes a
// server longer; what it confirms within the longer grace still completes.
constexpr std::chrono::milliseconds stopGrace{500};
constexpr std::chrono::milliseconds finishGrace{750};

const Error& errSourceChanged() {
  static const Error& e =
      Immortal(Error::Fixed("ErrSourceChanged", "the file changed while it was being uploaded"));
  return e;
}

const Error& errEndOfStream() {
  static const Error& e = Immortal(Error::Fixed("ErrEndOfStream", "end of stream"));
  return e;
}

// Why a stream that stopped sending or receiving stopped: the framework's
// error, or the end of the stream when the server ended it normally.
Error streamEnd(transferStream& s) {
  Error err = s.Finish();
  return err ? err : errEndOfStream();
}

// The extension of the last path element, dot included; empty without one.
std::string originalExt(const std::string& path) {
  std::string_view name(path);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

// The state of one run.
struct transferWrapper {
  std::shared_ptr<connWrapper> conn;
  int errorCount = 0;
  std::unique_ptr<File> f;
  std::shared_ptr<TransferItem> item;
  std::shared_ptr<EMAController> emaController;
  // Where the next chunk is read from (uploads) or written to (downloads).
  int64_t pos = 0;

  // Removes a finished item from the manager, then closes the file.
  void Close(kernel::Kernel* k) {
    item->Close(k);
    // The run's outcome is settled before the file is closed (downloads have
    // written every chunk at its offset already), so a failing close changes
    // nothing a caller could act on.
    if (f) (void)f->Close();
  }
};

// One RunTransfer: the item, its context and kernel, its worker slot.
class transferRun {
 public:
  transferRun(const Context& ctx, kernel::Kernel* k, connDialer& cd,
              std::shared_ptr<TransferItem> item, WorkerSlot& slot, streamGuard::Limits limits)
      : ctx_(ctx), k_(k), cd_(cd), item_(std::move(item)), slot_(slot), limits_(limits) {}

  void run() {
    startedAs_ = item_->State();
    switch (startedAs_) {
      case TransferState::Paused:
        ctx_.WaitFor(pauseDelay);
        requeueItem();
        break;
      case TransferState::Cancelled:
        cancelTransfer();
        break;
      default:
        process();
    }
  }

 private:
  // A run that moves the item's bytes. Its stream is guarded: a pause or
  // cancel, or a server that stops answering, ends it even while the run
  // waits on it.
  void process() {
    guard_ = streamGuard::Start(limits_, [item = item_] {
      const TransferState st = item->State();
      return st == TransferState::Paused || st == TransferState::Cancelled;
    });
    auto w = initialiseTransfer();
    if (!w.ok()) {
      item_->SetState(TransferState::Errored);
      publishProgress(w.error());
    } else if (Error err = checkSource(**w); err) {
      failTransfer(**w, nullptr, err);
    } else {
      // A pause or cancel that came while the run was set up is noticed at
      // the first check; the stream must not wait for the server meanwhile.
      if (hold_ == 0) guard_->Stopped();
      processLoop(**w);
    }
    guard_->Stop();
    // Every way out of the loop ends the hold first; one still standing here
    // would leave the item Processing with nobody to run it.
    if (item_->EndProcessing(hold_)) {
      itemLog().Error("transfer run ended without settling its item; queueing it again");
      requeueItem();
    }
  }

  bool isUpload() const { return item_->Direction() == TransferDirection::Upload; }

  log::Entry itemLog() const {
    return log::WithContext(ctx_).WithField("TransferItem", item_->String());
  }

  Result<std::unique_ptr<File>> getFile() {
    auto store = kernel::GetService(k_, ServiceKeyFilesystemManager);
    const char* what = isUpload() ? "could not get file to update data from"
                                  : "could not get file to download data to";
    if (!store.ok()) return Wrap(store.error(), "{}", what);
    auto f =
        (*store)->Open(ctx_, item_->FilePath(), isUpload() ? uploadOpenFlags : downloadOpenFlags);
    if (!f.ok()) return Wrap(f.error(), "{}", what);
    return f;
  }

  Result<std::shared_ptr<connWrapper>> getConn() {
    if (!item_->ServerURL()) {
      auto servers = kernel::GetService(k_, ServiceKeyConnectionManager);
      if (!servers.ok()) {
        return Wrap(Wrap(servers.error(), "could not URL for TransferItem"),
                    "could not get connection");
      }
      ServerConnectionDetail url = (*servers)->GetURL(ctx_);
      // The server list answers the empty detail when it has nothing to give.
      if (url.Empty()) {
        return Wrap(
            Wrap(Error::New("no transfer server is known"), "could not URL for TransferItem"),
            "could not get connection");
      }
      item_->SetServerURL(std::move(url));
    }
    return cd_.getConn(ctx_, item_);
  }

  Result<std::unique_ptr<transferWrapper>> initialiseTransfer() {
    auto w = std::make_unique<transferWrapper>();
    w->item = item_;
    auto f = getFile();
    if (!f.ok()) return Wrap(f.error(), "could not initialise transfer item wrapper");
    w->f = std::move(*f);
    auto conn = getConn();
    if (!conn.ok()) return Wrap(conn.error(), "could not initialise transfer item wrapper");
    w->conn = *conn;
    w->emaController = w->conn->emaController();
    if (isUpload()) {
      Error err;
      if (auto store = kernel::GetService(k_, ServiceKeyFilesystemManager); !store.ok()) {
        err = store.error();
      } else if (auto info = (*store)->Stat(ctx_, item_->FilePath()); !info.ok()) {
        err = info.error();
      } else {
        item_->SetTotalBytes(static_cast<uint64_t>(info->size));
      }
      if (err) {
        item_->SetTotalBytes(0);
        return Wrap(Wrap(err, "could not get file size of {}", item_->FilePath()),
                    "could not initialise transfer item wrapper");
      }
    }
    // A pause or cancel that came while the run was being set up stands
    // (no hold is taken); the process loop then ends the run as it would
    // between chunks.
    std::shared_ptr<streamGuard> guard = guard_;
    hold_ = item_->StartProcessing(startedAs_, [guard] {
      if (guard) guard->Stopped();
    });
    publishProgress({}, false);
    return w;
  }

  // An upload sends only the version of its file that the item was made
  // for: one changed since (rewritten, truncated, appended to) fails it. A
  // file removed meanwhile is still the open one, and may complete.
  Error checkSource(transferWrapper& w) {
    if (!isUpload()) return {};
    auto info = w.f->Stat();
    if (!info.ok()) return info.error();
    const FileVersion now{info->size, info->modTime};
    const std::optional<FileVersion> was = item_->Source();
    if (!was) {
      item_->SetSource(now);
      return {};
    }
    return now == *was ? Error() : errSourceChanged();
  }

  // The run's stream was ended by its guard for a pause or cancel: the
  // pause outcome (the item back in line, no close message) or the cancel
  // outcome, as though the run had noticed them between chunks. False when
  // the stream ended for any other reason.
  bool endedForStop(transferWrapper& w, transferStream& s) {
    if (!s.Interrupted()) return false;
    // A resume that came after the stream was ended finds the item still
    // Processing: it goes back in line all the same.
    (void)item_->EndProcessing(hold_);
    if (item_->State() == TransferState::Cancelled) {
      failTransfer(
          w, &s,
          Wrap(ErrUserCancelledTransfer(), "{}",
               isUpload() ? "leaving upload process loop" : "leaving download process loop"));
      return true;
    }
    item_->speedPause();
    w.Close(k_);
    requeueItem();
    return true;
  }

  void processLoop(transferWrapper& w) {
    auto opened = w.conn->OpenStream(ctx_, guard_);
    if (!opened.ok()) {
      itemLog().WithError(opened.error()).Error("could not create client - exiting process loop");
      failTransfer(w, nullptr, opened.error());
      return;
    }
    transferStream& s = **opened;
    // However the loop ends, the client's side of the stream is closed and
    // the server gets to end the stream.
    struct drainAtEnd {
      transferStream& s;
      ~drainAtEnd() { s.Drain(streamDrainLimit); }
    } drain{s};

    auto start = firstMsg(w, s);
    if (!start.ok()) {
      if (endedForStop(w, s)) return;
      itemLog()
          .WithError(start.error())
          .Error("could not send first message - exiting process loop");
      failTransfer(w, &s, start.error());
      return;
    }
    if (isUpload()) item_->speedStart();
    Error err = isUpload() ? processLoopUpload(w, s, *start) : processLoopDownload(w, s, *start);
    if (err) {
      if (endedForStop(w, s)) return;
      itemLog().WithError(err).Error("could not run process function - exiting process loop");
      failTransfer(w, &s, err);
      return;
    }
    if (stoppedAs_ == TransferState::Paused) {
      item_->speedPause();
      // The stream ends before the item is queued again, so a quick resume
      // never finds the server still holding this conversation.
      s.Drain(streamDrainLimit);
      requeueItem();
      return;
    }
    closeMessage(s, {});
    itemLog().Info("transfer has completed");
  }

  Result<Resp> firstMsg(transferWrapper& w, transferStream& s) {
    Req req;
    StartMsg* start = req.mutable_startmsg();
    start->set_action(isUpload() ? StartMsg::UPLOAD : StartMsg::DOWNLOAD);
    start->set_state(item_->percentageComplete() > 0 ? StartMsg::RESUME : StartMsg::NEW);
    int64_t startFrom = 0;
    if (auto info = w.f->Stat(); info.ok()) {
      startFrom = info->size;
    } else {
      log::WithContext(ctx_)
          .WithError(info.error())
          .Warning("could not get size of file, starting from 0 bytes");
    }
    // A download continues where the destination ends: the server sends the
    // bytes from there on.
    if (!isUpload()) w.pos = startFrom;
    start->set_startfrom(startFrom);
    start->set_totalbytes(static_cast<int64_t>(item_->TotalBytes()));
    start->set_metadata(item_->metadataBytes(ctx_));
    start->set_originalext(originalExt(item_->FilePath()));
    req.set_uuid(item_->ID().String());
    if (!s.Send(req)) return Wrap(streamEnd(s), "could not send first message");
    Resp resp;
    if (!s.Recv(&resp)) return streamEnd(s);
    if (resp.has_received() && resp.received().maxframesize() > 0) {
      w.emaController->SetMaxChunkSize(resp.received().maxframesize());
    }
    return resp;
  }

  // The upload conversation after the start answer: chunks one at a time,
  // each answered, then the post-upload wait.
  Error processLoopUpload(transferWrapper& w, transferStream& s, const Resp& start) {
    auto fail = [](Error err) { return Wrap(err, "leaving upload process loop"); };
    int64_t chunkSizeLimit = w.emaController->NextChunkSize();
    const int64_t from = start.has_received() ? start.received().startfrom() : 0;
    const int64_t size = static_cast<int64_t>(item_->TotalBytes());
    if (from < 0 || from > size) {
      return fail(Errorf("server asked to resume from byte {} of a {}-byte file", from, size));
    }
    w.pos = from;
    // Progress counts what the server holds, which a resume may have set back.
    item_->SetCompletedBytes(static_cast<uint64_t>(from));

    // Each chunk is read straight into the buffer it is sent from
    // (chunkMessage). Once a chunk is sent, the next is read while the server
    // takes it, on this task: it would only wait for the answer otherwise.
    const std::string uuid = item_->ID().String();
    std::optional<Result<chunkMessage>> ahead;  // the chunk after the one sent
    Resp resp;
    while (item_->KeepProcessing(hold_, &stoppedAs_)) {
      std::optional<Result<chunkMessage>> chunk = std::exchange(ahead, std::nullopt);
      if (!chunk) chunk = chunkMessage::Read(*w.f, w.pos, chunkSizeLimit, uuid);
      if (!chunk->ok()) {
        return fail(Wrap(Wrap(chunk->error(), "could not read data from file"),
                         "could not create data send message"));
      }
      const int64_t n = (*chunk)->size();
      const bool last = n < chunkSizeLimit;

      const auto sendStart = std::chrono::steady_clock::now();
      if (!s.Send((*chunk)->wire())) return fail(streamEnd(s));
      const auto sendTime = std::chrono::steady_clock::now() - sendStart;
      // The empty end-of-data message carries no timing.
      if (n > 0) w.emaController->LogChunkProcessed(n, sendTime);
      chunkSizeLimit = w.emaController->NextChunkSize();
      if (!last) ahead = chunkMessage::Read(*w.f, w.pos + n, chunkSizeLimit, uuid);

      if (!s.Recv(&resp)) return fail(Wrap(streamEnd(s), "could not get read response"));
      if (resp.has_received() && resp.received().status() == Recv::ERROR) {
        Error retry = Error::WithCause(
            fmt::format("read response failed, retry chunk: {}", resp.received().error()),
            Error::New(resp.received().error()));
        if (++w.errorCount >= chunkErrorLimit) return fail(retry);
        // The same bytes are read and sent again, not those read ahead.
        ahead.reset();
        continue;
      }
      w.pos += n;
      item_->SetCompletedBytes(static_cast<uint64_t>(w.pos));
      publishProgress({}, false);
      if (last) {
        // The server is asked to finish only the version the item was made
        // for.
        if (Error e = checkSource(w); e) return fail(e);
        slot_.Release(ctx_);
        // The server may work on the whole file for as long as it needs.
        s.AwaitServerWork();
        if (!waitForPostUploadFuncs(s)) return fail(streamEnd(s));
        break;
      }
    }
    // A chunk read ahead of a pause or cancel is not sent.
    if (stoppedAs_ == TransferState::Cancelled) return fail(ErrUserCancelledTransfer());
    w.Close(k_);
    return {};
  }

  // False when the wait was cut short for a pause or cancel of the item;
  // otherwise the item is Complete, Errored or (cancelled before the close
  // message went) Cancelled.
  bool waitForPostUploadFuncs(transferStream& s) {
    log::WithContext(ctx_)
        .WithField("Item", item_->String())
        .Info("upload complete, waiting for server to complete post upload functions");
    CloseMsg::CloseStatus sent = CloseMsg::COMPLETE;
    if (!closeMessage(s, {}, &sent)) {
      if (s.Interrupted()) return false;
      item_->SetState(TransferState::Errored);
      log::WithContext(ctx_).WithError(streamEnd(s)).Error("failed completing transfer on server");
      return true;
    }
    // A cancel that came before the close message went to the server in its
    // place: the server finishes nothing and answers nothing, and the item
    // ends as a cancelled one.
    if (sent != CloseMsg::COMPLETE) return true;
    Resp resp;
    if (!s.Recv(&resp)) {
      if (s.Interrupted()) return false;
      item_->SetState(TransferState::Errored);
      log::WithContext(ctx_)
          .WithError(streamEnd(s))
          .Error("failed receiving post upload status check message");
      return true;
    }
    if (resp.has_received() && resp.received().status() != Recv::SUCCESS) {
      item_->SetState(TransferState::Errored);
      log::WithContext(ctx_).Error("failed receiving post upload status check message");
      return true;
    }
    log::WithContext(ctx_)
        .WithField("Item", item_->String())
        .Debug("post upload functions complete");
    // The server holds the whole file and has finished it: a cancel that
    // came meanwhile is too late, and telling the application otherwise
    // would hide an upload that exists.
    item_->SetConfirmed();
    return true;
  }

  // The download conversation after the start answer: one chunk requested
  // and written at a time until the server ends the stream. The file is
  // whole only when its bytes reach the size the server announced; a server
  // that ends early leaves a prefix for a later run to resume from, and one
  // that sends past the size leaves the file as this run found it, since
  // nothing it sent in this run can be trusted.
  Error processLoopDownload(transferWrapper& w, transferStream& s, const Resp& start) {
    auto fail = [](Error err) { return Wrap(err, "leaving download process loop"); };
    const int64_t total =
        std::max<int64_t>(start.has_received() ? start.received().totalbytes() : 0, 0);
    item_->SetTotalBytes(static_cast<uint64_t>(total));
    const int64_t from = w.pos;  // what the destination held when the stream opened
    item_->SetCompletedBytes(static_cast<uint64_t>(from));
    if (from > total) {
      return fail(Errorf("the destination already holds {} bytes, more than the file's {} bytes",
                         from, total));
    }

    Req request;  // the empty data request: no UUID, an empty chunk
    request.mutable_datamsg()->mutable_data();
    // Two answers: while one chunk is written to the file, the next is asked
    // for and received into the other. Chunks are written one at a time, in
    // order, and each counts as done once it is written.
    Resp resps[2];
    int cur = 0;
    OverlappedIO<size_t> behind;
    int64_t behindBytes = 0;  // the size of the chunk `behind` writes
    auto written = [&]() -> Error {
      if (!behind.Pending()) return {};
      RETURN_IF_ERROR(behind.Wait());
      item_->AddCompletedBytes(static_cast<uint64_t>(behindBytes));
      publishProgress({}, false);
      return {};
    };
    // A server that has ended the stream may still have sent chunks that
    // were not asked for yet: they are read, and held to the size, before
    // the stream is finished.
    bool asking = true;
    Error err;
    while (item_->KeepProcessing(hold_, &stoppedAs_)) {
      if (asking && !s.Send(request)) asking = false;
      Resp& resp = resps[cur];
      if (!s.Recv(&resp)) {
        err = ended(w, s, written(), total, fail);
        break;
      }
      auto chunk = chunkOf(resp);
      if (!chunk.ok()) {
        err = fail(chunk.error());
        break;
      }
      if (w.pos + static_cast<int64_t>(chunk->size()) > total) {
        // The chunk under way lands before the file is cut back; whether it
        // landed no longer matters.
        (void)written();
        err = fail(oversent(w, from, total));
        break;
      }
      if (Error e = written(); e) {
        err = fail(e);
        break;
      }
      behindBytes = static_cast<int64_t>(chunk->size());
      behind.Start(ctx_,
                   [f = w.f.get(), data = *chunk, at = w.pos] { return f->WriteAt(data, at); });
      w.pos += behindBytes;
      cur ^= 1;
    }
    // A pause or cancel still writes the chunk that was received, before the
    // file is closed.
    if (Error e = written(); e && !err) err = fail(e);
    if (!err && stoppedAs_ == TransferState::Cancelled) err = fail(ErrUserCancelledTransfer());
    if (!err) w.Close(k_);
    if (item_->State() == TransferState::Complete) slot_.Release(ctx_);
    return err;
  }

  // The valid bytes of a download answer, within the message. Only a
  // Returned answer with data answers a chunk request.
  static Result<std::string_view> chunkOf(const Resp& resp) {
    if (resp.has_returned() && !resp.returned().error().empty()) {
      return Error::New(resp.returned().error());
    }
    if (!resp.has_returned()) {
      return Errorf("the server answered a chunk request with {}",
                    resp.has_received() ? "a Received answer" : "an empty answer");
    }
    if (!resp.returned().has_data()) {
      return Error::New("the server answered a chunk request without data");
    }
    const pkg::ChunkData& data = resp.returned().data();
    const int64_t n = data.chunksize();
    const int64_t carried = static_cast<int64_t>(data.chunkdata().size());
    if (n < 0 || n > carried) {
      return Errorf("server sent a chunk whose size {} does not fit the {} bytes it carries", n,
                    carried);
    }
    return std::string_view(data.chunkdata().data(), static_cast<size_t>(n));
  }

  // The download's stream ended on a receive: complete when the server
  // ended it normally, every chunk is written and the destination holds the
  // whole file; otherwise why not.
  Error ended(transferWrapper& w, transferStream& s, Error writeErr, int64_t total,
              const std::function<Error(Error)>& fail) {
    if (Error e = s.Finish(); e) return fail(Wrap(e, "could not get read response"));
    if (writeErr) return fail(writeErr);
    if (w.pos != total) {
      return fail(Errorf("the server ended the download at byte {} of {}", w.pos, total));
    }
    auto info = w.f->Stat();
    if (!info.ok()) return fail(info.error());
    if (info->size != total) {
      return fail(
          Errorf("the destination holds {} bytes, not the file's {} bytes", info->size, total));
    }
    item_->SetState(TransferState::Complete);
    return {};
  }

  // A chunk would take the file past the size the server announced: the
  // run's bytes are taken back, and the error says what may have happened.
  Error oversent(transferWrapper& w, int64_t from, int64_t total) {
    Error cut = w.f->Truncate(from);
    item_->SetCompletedBytes(static_cast<uint64_t>(from));
    std::string why = fmt::format("the server sent more than the file's {} bytes", total);
    if (from > 0) {
      why +=
          fmt::format("; it may have sent the file from its start instead of from byte {}", from);
    }
    return cut ? Wrap(cut, "{}; could not take back what it sent", why) : Error::New(why);
  }

  // Sends the close message that the item's state calls for, publishing the
  // item's progress with err first; whether the send succeeded. The status
  // sent goes to `sent` when given.
  bool closeMessage(transferStream& s, const Error& err, CloseMsg::CloseStatus* sent = nullptr) {
    item_->speedStop(ctx_);
    TransferState st = item_->State();
    bool cancel = st == TransferState::Errored || st == TransferState::Cancelled;
    publishProgress(err);
    Req req;
    req.mutable_closemsg()->set_status(cancel ? CloseMsg::CANCEL : CloseMsg::COMPLETE);
    if (sent) *sent = req.closemsg().status();
    req.set_uuid(item_->ID().String());
    return s.Send(req);
  }

  void failTransfer(transferWrapper& w, transferStream* s, const Error& err) {
    // A connection whose stream broke (dropped, aborted, refused) is not
    // handed to the next run: that one dials afresh.
    if (s != nullptr && s->Broken()) cd_.forget(w.conn);
    w.Close(k_);
    item_->SetState(Is(err, ErrUserCancelledTransfer()) ? TransferState::Cancelled
                                                        : TransferState::Errored);
    if (s != nullptr) closeMessage(*s, err);
    publishProgress(err);
  }

  // Tells the server of an item cancelled before this run began.
  void cancelTransfer() {
    item_->speedStop(ctx_);
    auto w = initialiseTransfer();
    if (!w.ok()) {
      itemLog().WithError(w.error()).Error(
          "could not initialise transfer when cancelling transfer on the server");
      publishProgress(ErrUserCancelledTransfer());
      return;
    }
    auto [bounded, stop] = WithTimeout(ctx_, cancelConversationLimit);
    auto s = (*w)->conn->OpenStream(bounded);
    if (!s.ok()) {
      itemLog().WithError(s.error()).Error(
          "could not connect to server when cancelling transfer on the server");
    } else {
      Req req;
      req.mutable_startmsg()->set_state(StartMsg::CANCEL);
      // The server needs to know which transfer is cancelled.
      req.set_uuid(item_->ID().String());
      if (!(*s)->Send(req)) {
        itemLog()
            .WithError(streamEnd(**s))
            .Error("could not send cancel message when cancelling transfer on the server");
      }
      (*s)->Drain(streamDrainLimit);
    }
    stop();
    (*w)->Close(k_);
    publishProgress(ErrUserCancelledTransfer());
  }

  void requeueItem() {
    if (auto q = queueFromDirection(item_->Direction(), k_)) {
      q->Add(ctx_, item_);
      return;
    }
    itemLog().Error("could not find queue, item will be cancelled");
    auto w = initialiseTransfer();
    if (!w.ok()) return;
    auto [bounded, stop] = WithTimeout(ctx_, cancelConversationLimit);
    auto s = (*w)->conn->OpenStream(bounded);
    if (!s.ok()) {
      (*w)->Close(k_);
      return;
    }
    failTransfer(**w, s->get(), Error::New("could not requeue TransferItem"));
    (*s)->Drain(streamDrainLimit);
    stop();
  }

  // Publishes the item's progress with err. The event is final when the
  // snapshot shows a finished state, and only one final event is ever
  // published. Progress of a run under way (allowFinal false) never claims
  // it: a cancel that lands mid-chunk leaves it to the run's end, which
  // carries the cancel's error.
  void publishProgress(const Error& err, bool allowFinal = true) {
    auto subPub = kernel::GetService(k_, ServiceKeySubPub);
    if (!subPub.ok()) return;
    TransferItemProgress p = item_->progress(err);
    bool final = IsFinished(static_cast<TransferState>(p.State()));
    if (final && !allowFinal) return;
    if (final ? !item_->canSendFinal() : !item_->canSend()) return;
    (*subPub)->Publish(ctx_, p);
  }

  const Context& ctx_;
  kernel::Kernel* const k_;
  connDialer& cd_;
  const std::shared_ptr<TransferItem> item_;
  WorkerSlot& slot_;
  const streamGuard::Limits limits_;
  // The item's state when the run began.
  TransferState startedAs_ = TransferState::Queued;
  // The run's hold on the item (0 for none) and, once a check between
  // chunks found the item no longer Processing, the state it found.
  uint64_t hold_ = 0;
  TransferState stoppedAs_ = TransferState::Processing;
  std::shared_ptr<streamGuard> guard_;
};

}  // namespace

std::shared_ptr<transferWorker> transferWorker::New(DialerConfig config,
                                                    std::chrono::milliseconds stallTimeout) {
  return std::shared_ptr<transferWorker>(new transferWorker(std::move(config), stallTimeout));
}

Error transferWorker::Run(const Context&, kernel::Kernel* k) {
  k_.Set(k);
  state_.Store(kernel::State::kRunning);
  return {};
}

void transferWorker::Stop(const Context&) { state_.Store(kernel::State::kStopped); }

void transferWorker::CloseConnections(const Context& ctx) { cd_.CloseConnections(ctx); }

void transferWorker::RunTransfer(const Context& ctx, std::shared_ptr<TransferItem> item,
                                 WorkerSlot slot) {
  if (!item) return;
  std::shared_ptr<kernel::Kernel> k = k_.Lock();
  transferRun(
      ctx, k.get(), cd_, std::move(item), slot,
      streamGuard::Limits{.grace = stopGrace, .workGrace = finishGrace, .stall = stallTimeout_})
      .run();
  slot.Release(ctx);
}

}  // namespace vexo::transfer
