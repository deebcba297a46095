#include "transfer_server/transfer_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <thread>

#include "base/uuid.h"
#include "signing/signing.h"
#include "transfer_server/file_space.h"
#include "transfer_server/journal.h"

namespace vexo::transfer_server {

namespace {

namespace fs = std::filesystem;
namespace pkg = vexo::transfer_util::pkg;
using namespace std::chrono_literals;
using Start = pkg::TransferReq::StartMessage;
using Recv = pkg::TransferResp::RecvResp;
using Close = pkg::TransferReq::CloseMessage;

// Metadata beyond this is not looked into: it only names the file to serve.
constexpr size_t kMaxMetadataParse = 64 << 10;

// An answer the protocol buffer library refuses: an empty Returned, then a
// field key of wire type 7, which no encoding uses.
constexpr std::string_view kUnparsable("\x12\x00\x0f", 3);

// Outside text shown in the journal: printable ASCII only, and not much of it.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7f && c != '"') ? c : '?';
  return "\"" + out + "\"";
}

grpc::Status invalid(const std::string& why) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why);
}

// How long a silent stream waits for a client that has half-closed to end
// the call; the server then ends it.
constexpr auto kLongestSilence = 10min;

// Waits for `ctx` to be cancelled, in short naps: the synchronous API has no
// callback for it.
bool napUntilCancelled(grpc::ServerContext* ctx, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ctx->IsCancelled()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(10ms, end - std::chrono::steady_clock::now()));
  }
  return true;
}

// The canonical text of `text` when it is a UUID in canonical form: it
// names a folder, so nothing else may pass.
std::optional<std::string> canonicalUuid(const std::string& text) {
  auto id = Uuid::Parse(text);
  if (!id.ok() || id->String() != text) return std::nullopt;
  return text;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the first `n` bytes of `pieces`, which hold at least that many, at
// `off`.
Error pwriteAll(int fd, std::span<const std::span<const char>> pieces, int64_t n, int64_t off) {
  constexpr size_t kBatch = 256;  // well under every system's IOV_MAX
  std::vector<iovec> iov;
  for (auto p : pieces) {
    const size_t take = std::min<size_t>(p.size(), static_cast<size_t>(n));
    if (take > 0) iov.push_back({const_cast<char*>(p.data()), take});
    n -= static_cast<int64_t>(take);
  }
  for (size_t first = 0; first < iov.size();) {
    const int count = static_cast<int>(std::min(kBatch, iov.size() - first));
    ssize_t w = pwritev(fd, &iov[first], count, off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Wrap(ErrnoError(errno), "could not store chunk");
    if (w == 0) return Error::New("could not store chunk: nothing was written");
    off += w;
    // Skip what was written; a short write leaves part of an entry.
    for (auto left = static_cast<size_t>(w); left > 0;) {
      const size_t step = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      left -= step;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return {};
}

Error preadAll(int fd, char* p, int64_t n, int64_t off) {
  while (n > 0) {
    ssize_t r = pread(fd, p, static_cast<size_t>(n), off);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wrap(ErrnoError(errno), "could not read file");
    if (r == 0) return Error::New("could not read file: it became shorter");
    p += r;
    n -= r;
    off += r;
  }
  return {};
}

Error writeWhole(const fs::path& path, const std::string& content) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Wrap(ErrnoError(errno), "could not create {}", path.string());
  const std::span<const char> whole(content);
  return pwriteAll(fd.get(), {&whole, 1}, static_cast<int64_t>(content.size()), 0);
}

// The n bytes of a download at `at`, in a buffer of their own that the answer
// is sent from.
Result<std::unique_ptr<char[]>> readChunk(int fd, int64_t at, int64_t n) {
  std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(n)]);
  RETURN_IF_ERROR(preadAll(fd, bytes.get(), n, at));
  return bytes;
}

// The next chunk of a download, read before the client asks for it.
class ReadAhead {
 public:
  // Reads n bytes at `at`; on a failure holds nothing, and the chunk is read
  // again (and the failure reported) when it is asked for.
  void Read(int fd, int64_t at, int64_t n) {
    auto read = readChunk(fd, at, n);
    bytes_ = read.ok() ? std::move(*read) : nullptr;
    at_ = at;
    n_ = n;
  }
  // The bytes read, if they are the n bytes at `at`; else null.
  std::unique_ptr<char[]> Take(int64_t at, int64_t n) {
    if (at != at_ || n != n_) bytes_.reset();
    return std::move(bytes_);
  }

 private:
  std::unique_ptr<char[]> bytes_;
  int64_t at_ = -1;
  int64_t n_ = 0;
};

// The file a download names: <downloads>/<AssetID>, else <downloads>/<Filepath>
// when Filepath is a plain file name.
Result<fs::path> findDownload(const std::string& downloads, const std::string& metadata) {
  int64_t asset = 0;
  std::string name;
  if (metadata.size() <= kMaxMetadataParse) {
    auto j = nlohmann::json::parse(metadata, nullptr, false);
    if (j.is_object()) {
      if (auto it = j.find("AssetID"); it != j.end() && it->is_number_integer()) {
        asset = it->get<int64_t>();
      }
      if (auto it = j.find("Filepath"); it != j.end() && it->is_string()) {
        name = it->get<std::string>();
      }
    }
  }
  std::vector<fs::path> candidates;
  if (asset != 0) candidates.push_back(fs::path(downloads) / std::to_string(asset));
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
      name.find('\0') == std::string::npos) {
    candidates.push_back(fs::path(downloads) / name);
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return Errorf("file not found: asset {}, name {}", asset, printable(name));
}

bool inWindow(int64_t n, int64_t first, int64_t count) {
  return first > 0 && n >= first && n - first < count;
}

// One Transfer stream after its start message.
class Conversation {
 public:
  // `endings` counts the times the process ended every call.
  Conversation(const Options& opts, const Faults& faults, grpc::ServerContext* ctx,
               TransferService::Stream* stream, int64_t number, std::function<bool()> chunk_hook,
               const std::atomic<int64_t>& endings)
      : opts_(opts),
        faults_(faults),
        ctx_(ctx),
        stream_(stream),
        number_(number),
        chunk_hook_(std::move(chunk_hook)),
        endings_(endings),
        endings_at_start_(endings.load()) {}

  grpc::Status Upload(const std::string& id, const Start& start);
  grpc::Status Download(const std::string& id, const Start& start);
  grpc::Status Cancel(const std::string& id);

 private:
  struct UploadRun {
    int fd;
    int64_t offset, total, chunks = 0, first = 0, largest = 0;
    bool closed = false;
  };
  std::optional<grpc::Status> uploadChunk(UploadRun& u, const ReceivedRequest& req);
  std::optional<grpc::Status> uploadClose(UploadRun& u, Close::CloseStatus status);
  Error finishUpload(const UploadRun& u);
  struct DownloadRun {
    Error missing;  // why there is no file to serve
    int fd = -1;
    int64_t size = 0, offset = 0, requests = 0;
    ReadAhead ahead;
  };
  // Answers the data message that is request number d.requests.
  std::optional<grpc::Status> downloadRequest(DownloadRun& d);
  // Sends the chunk at d.offset; `count` numbers it for the faults.
  std::optional<grpc::Status> sendChunk(DownloadRun& d, int64_t count);
  // Sends every chunk from d.offset on without waiting for requests.
  grpc::Status sendRest(DownloadRun& d);
  std::optional<grpc::Status> answerFailed(const Error& err);
  // What the faults send in place of the chunk of download request
  // `request`; the chunk stays due for the next request.
  std::optional<SentResponse> standIn(int64_t request) const;
  // Answers nothing more, whatever comes, until the call ends; `at` says
  // what went unanswered.
  grpc::Status fallSilent(const std::string& at);
  // Ends the stream when the faults say so after `count` chunks.
  std::optional<grpc::Status> afterChunk(int64_t count);
  grpc::Status abort(int64_t chunks) const;
  bool answer(const pkg::TransferResp& resp) { return stream_->Write(SentResponse(resp)); }
  // The per-chunk delay, cut short when the call ends.
  void delay() {
    if (opts_.chunk_delay_ms > 0)
      napUntilCancelled(ctx_, std::chrono::milliseconds(opts_.chunk_delay_ms));
  }
  grpc::Status gone() const {
    return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  }
  void journal(const std::string& event, const std::string& rest) const {
    Journal(fmt::format("{} stream={} uuid={}{}{}", event, number_, id_.empty() ? "none" : id_,
                        rest.empty() ? "" : " ", rest));
  }

  const Options& opts_;
  const Faults faults_;
  grpc::ServerContext* ctx_;
  TransferService::Stream* stream_;
  const int64_t number_;
  const std::function<bool()> chunk_hook_;
  const std::atomic<int64_t>& endings_;
  const int64_t endings_at_start_;
  std::string id_;
};

grpc::Status Conversation::fallSilent(const std::string& at) {
  journal("silent", "at=" + at);
  // Reading returns once the client half-closes or the call ends.
  ReceivedRequest dropped;
  int64_t n = 0;
  while (stream_->Read(&dropped)) ++n;
  const std::string rest = fmt::format("dropped={}", n);
  if (!napUntilCancelled(ctx_, kLongestSilence)) {
    journal("silence-ended", "by=limit " + rest);
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "silent for too long");
  }
  if (endings_.load() != endings_at_start_) {
    journal("silence-ended", "by=server " + rest);
    return grpc::Status(grpc::StatusCode::CANCELLED, "the server ended every call");
  }
  journal("client-ended", rest);
  return gone();
}

grpc::Status Conversation::abort(int64_t chunks) const {
  journal("abort", fmt::format("after_chunks={}", chunks));
  return grpc::Status(grpc::StatusCode::ABORTED, "stream aborted by the test server");
}

std::optional<grpc::Status> Conversation::afterChunk(int64_t count) {
  if (count == faults_.abort_after) return abort(count);
  if (chunk_hook_()) {
    napUntilCancelled(ctx_, 5s);
    return grpc::Status(grpc::StatusCode::CANCELLED, "connections dropped");
  }
  return std::nullopt;
}

grpc::Status Conversation::Upload(const std::string& id, const Start& start) {
  id_ = id;
  if (start.totalbytes() < 0) return invalid("TotalBytes is negative");
  const fs::path dir = fs::path(opts_.uploads) / id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  Fd fd(open((dir / "data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  struct stat st {};
  if (ec || fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "could not open the upload's folder");
  }
  const int64_t held = st.st_size;
  int64_t from = held > 0 ? std::max<int64_t>(0, held - faults_.rewind) : 0;
  from = std::min(from, start.totalbytes());
  fs::remove(dir / "complete", ec);
  if (ftruncate(fd.get(), from) != 0 || writeWhole(dir / "metadata", start.metadata())) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "could not prepare the upload's folder");
  }
  journal(
      "start",
      fmt::format("action=upload state={} client_from={} total={} ext={} held={} from={} peer={}",
                  Start::StartState_Name(start.state()), start.startfrom(), start.totalbytes(),
                  printable(start.originalext()), held, from, ctx_->peer()));
  if (faults_.silent_start) return fallSilent("start");
  pkg::TransferResp resp;
  resp.mutable_received()->set_startfrom(from);
  if (opts_.max_frame > 0) resp.mutable_received()->set_maxframesize(opts_.max_frame);
  if (!answer(resp)) return gone();
  if (faults_.abort_after == 0) return abort(0);

  UploadRun u{fd.get(), from, start.totalbytes()};
  ReceivedRequest received;
  while (stream_->Read(&received)) {
    const pkg::TransferReq& req = received.Message();
    std::optional<grpc::Status> end;
    if (req.has_datamsg()) {
      end = uploadChunk(u, received);
    } else if (req.has_closemsg()) {
      end = uploadClose(u, req.closemsg().status());
    } else {
      end = invalid("only data and close messages may follow the start message");
    }
    if (end) return *end;
  }
  if (!u.closed) journal("half-closed", fmt::format("held={}", u.offset));
  return grpc::Status::OK;
}

std::optional<grpc::Status> Conversation::uploadChunk(UploadRun& u, const ReceivedRequest& req) {
  ++u.chunks;
  if (u.chunks == faults_.silent_chunk) return fallSilent(fmt::format("chunk={}", u.chunks));
  const int64_t n = req.Message().datamsg().data().chunksize();
  if (n < 0 || n > req.ChunkBytes()) {
    return invalid("ChunkSize does not match the bytes carried");
  }
  delay();
  pkg::TransferResp resp;
  Recv* rec = resp.mutable_received();
  Error err;
  if (inWindow(u.chunks, faults_.chunk_error, faults_.chunk_error_times)) {
    err = Error::New("injected chunk error");
  } else {
    err = pwriteAll(u.fd, req.Chunk(), n, u.offset);
  }
  if (err) {
    rec->set_status(Recv::ERROR);
    rec->set_error(err.Message());
  } else {
    u.offset += n;
    if (u.first == 0) u.first = n;
    u.largest = std::max(u.largest, n);
  }
  if (!answer(resp)) return gone();
  // The next chunk is likely as large as this one.
  if (!err) ReserveSpace(u.fd, u.offset, std::min(n, u.total - u.offset));
  return afterChunk(u.chunks);
}

std::optional<grpc::Status> Conversation::uploadClose(UploadRun& u, Close::CloseStatus status) {
  journal("close", fmt::format("status={}", Close::CloseStatus_Name(status)));
  // Only the first close message is answered, and only when it completes.
  if (u.closed) return std::nullopt;
  u.closed = true;
  if (status != Close::COMPLETE) return std::nullopt;
  if (faults_.silent_close) return fallSilent("close");
  delay();
  pkg::TransferResp resp;
  if (Error err = finishUpload(u); err) {
    resp.mutable_received()->set_status(Recv::ERROR);
    resp.mutable_received()->set_error(err.Message());
    journal("upload-failed", fmt::format("reason={}", printable(err.Message())));
  } else {
    resp.mutable_received()->set_status(Recv::SUCCESS);
    journal("upload-complete",
            fmt::format("bytes={} first_chunk={} largest_chunk={}", u.offset, u.first, u.largest));
  }
  if (!answer(resp)) return gone();
  return std::nullopt;
}

// The post-upload work: the bytes must be whole and on disk.
Error Conversation::finishUpload(const UploadRun& u) {
  if (faults_.post_upload_error) return Error::New("injected post-upload error");
  if (u.offset != u.total) return Errorf("upload holds {} of {} bytes", u.offset, u.total);
  if (fsync(u.fd) != 0) return Wrap(ErrnoError(errno), "could not store the upload");
  return writeWhole(fs::path(opts_.uploads) / id_ / "complete", "");
}

grpc::Status Conversation::Download(const std::string& id, const Start& start) {
  id_ = id;
  auto path = findDownload(opts_.downloads, start.metadata());
  std::optional<Fd> fd;
  DownloadRun d;
  if (path.ok()) {
    fd.emplace(open(path->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd->get() < 0 || fstat(fd->get(), &st) != 0) {
      path = Wrap(ErrnoError(errno), "could not open {}", path->filename().string());
    }
    d.fd = fd->get();
    d.size = st.st_size;
  }
  d.missing = path.error();
  d.offset = faults_.ignore_resume ? 0 : std::clamp<int64_t>(start.startfrom(), 0, d.size);
  const int64_t announced = faults_.announce_total >= 0 ? faults_.announce_total : d.size;
  journal("start",
          fmt::format("action=download state={} client_from={} total={}{} file={} from={} peer={}",
                      Start::StartState_Name(start.state()), start.startfrom(), d.size,
                      announced != d.size ? fmt::format(" announced={}", announced) : "",
                      path.ok() ? printable(path->filename().string()) : "none", d.offset,
                      ctx_->peer()));
  if (faults_.silent_start) return fallSilent("start");
  pkg::TransferResp resp;
  Recv* rec = resp.mutable_received();
  if (path.ok()) {
    rec->set_totalbytes(announced);
    if (opts_.max_frame > 0) rec->set_maxframesize(opts_.max_frame);
  } else {
    rec->set_status(Recv::ERROR);
    rec->set_error(path.error().Message());
  }
  if (!answer(resp)) return gone();
  if (faults_.abort_after == 0) return abort(0);

  ReceivedRequest received;
  while (stream_->Read(&received)) {
    const pkg::TransferReq& req = received.Message();
    if (req.has_closemsg()) {
      journal("close", fmt::format("status={}", Close::CloseStatus_Name(req.closemsg().status())));
      continue;
    }
    if (!req.has_datamsg())
      return invalid("only data and close messages may follow the start message");
    ++d.requests;
    if (auto end = downloadRequest(d)) return *end;
  }
  journal("half-closed", fmt::format("sent={}", d.offset));
  return grpc::Status::OK;
}

std::optional<grpc::Status> Conversation::downloadRequest(DownloadRun& d) {
  if (d.requests == faults_.silent_chunk) return fallSilent(fmt::format("chunk={}", d.requests));
  delay();
  if (d.missing) return answerFailed(d.missing);
  if (d.offset >= d.size) {
    journal("download-complete", fmt::format("bytes={}", d.size));
    return grpc::Status::OK;  // the end of the stream is the end of the file
  }
  if (auto other = standIn(d.requests)) {
    if (!stream_->Write(*other)) return gone();
    return std::nullopt;
  }
  if (d.requests == faults_.download_error) {
    return answerFailed(Error::New("injected download error"));
  }
  if (faults_.chunks_ahead && d.requests == 1) return sendRest(d);
  return sendChunk(d, d.requests);
}

grpc::Status Conversation::sendRest(DownloadRun& d) {
  int64_t chunks = 0;
  while (d.offset < d.size) {
    const int64_t at = d.offset;
    if (auto end = sendChunk(d, ++chunks)) return *end;
    // A chunk that could not be read has been answered with its error; no
    // request will come to try it again.
    if (d.offset == at) return grpc::Status::OK;
  }
  journal("download-complete", fmt::format("bytes={} ahead={}", d.size, chunks));
  return grpc::Status::OK;
}

std::optional<grpc::Status> Conversation::sendChunk(DownloadRun& d, int64_t count) {
  const int64_t n = std::min(opts_.chunk_size, d.size - d.offset);
  std::unique_ptr<char[]> bytes = d.ahead.Take(d.offset, n);
  if (!bytes) {
    auto read = readChunk(d.fd, d.offset, n);
    if (!read.ok()) return answerFailed(read.error());
    bytes = std::move(*read);
  }
  const int64_t claimed = count == faults_.bad_chunk_size ? n + 1 : n;
  if (!stream_->Write(SentResponse::Chunk(std::move(bytes), n, claimed))) return gone();
  d.offset += n;
  if (auto end = afterChunk(count)) return end;
  // The client asks for the next chunk once it has taken this one in:
  // reading it meanwhile takes the read off the time of each exchange.
  if (d.offset < d.size) {
    d.ahead.Read(d.fd, d.offset, std::min(opts_.chunk_size, d.size - d.offset));
  }
  return std::nullopt;
}

std::optional<grpc::Status> Conversation::answerFailed(const Error& err) {
  pkg::TransferResp failed;
  failed.mutable_returned()->set_error(err.Message());
  if (!answer(failed)) return gone();
  return std::nullopt;
}

std::optional<SentResponse> Conversation::standIn(int64_t request) const {
  static const pkg::TransferResp received = [] {
    pkg::TransferResp r;
    r.mutable_received()->set_status(Recv::SUCCESS);
    return r;
  }();
  static const pkg::TransferResp no_data = [] {
    pkg::TransferResp r;
    r.mutable_returned();
    return r;
  }();
  std::optional<SentResponse> out;
  std::string_view what;
  if (request == faults_.garbage_answer) {
    out = SentResponse::Raw(kUnparsable);
    what = "garbage";
  } else if (request == faults_.wrong_answer) {
    out.emplace(received);
    what = "received";
  } else if (request == faults_.no_data_answer) {
    out.emplace(no_data);
    what = "no-data";
  }
  if (out) journal("replaced-answer", fmt::format("request={} with={}", request, what));
  return out;
}

grpc::Status Conversation::Cancel(const std::string& id) {
  id_ = id;
  journal("cancel", fmt::format("peer={}", ctx_->peer()));
  if (!id.empty()) {
    std::error_code ec;
    fs::remove_all(fs::path(opts_.uploads) / id, ec);
  }
  ReceivedRequest req;
  while (stream_->Read(&req)) {
  }
  return grpc::Status::OK;
}

}  // namespace

bool BusySet::Claim(const std::string& id, grpc::ServerContext* ctx) {
  std::unique_lock lock(mu_);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (busy_.count(id)) {
    if (ctx->IsCancelled() || std::chrono::steady_clock::now() >= end) return false;
    cv_.wait_for(lock, 10ms);
  }
  busy_.insert(id);
  return true;
}

void BusySet::Release(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(id);
  }
  cv_.notify_all();
}

TransferService::TransferService(Options options, std::function<void()> drop)
    : opts_(std::move(options)), drop_(std::move(drop)) {
  // The generated service lists its methods in the order of the .proto:
  // Ping, then Transfer.
  constexpr int kTransferIndex = 1;
  MarkMethodStreamed(
      kTransferIndex,
      new grpc::internal::BidiStreamingHandler<TransferService, ReceivedRequest, SentResponse>(
          [](TransferService* service, grpc::ServerContext* ctx, Stream* stream) {
            return service->ServeTransfer(ctx, stream);
          },
          this));
}

grpc::Status TransferService::Ping(grpc::ServerContext*, const google::protobuf::Empty*,
                                   google::protobuf::Empty*) {
  return grpc::Status::OK;
}

grpc::Status TransferService::checkSignature(const grpc::ServerContext& ctx) const {
  const auto& md = ctx.client_metadata();
  auto auth = md.find(signing::kAuthHeader);
  auto time = md.find(signing::kTimeHeader);
  auto refuse = [](const char* why) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, why);
  };
  if (auth == md.end() || time == md.end()) return refuse("missing signature");
  std::string_view value(auth->second.data(), auth->second.size());
  size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse("malformed signature");
  std::string access(value.substr(0, colon));
  std::string_view sig = value.substr(colon + 1);
  std::string secret;
  if (access.empty()) {
    secret = opts_.server_id;
  } else if (auto it = opts_.access.find(access); it != opts_.access.end()) {
    secret = it->second;
  }
  if (secret.empty()) return refuse("unknown access id");
  auto want = signing::MessageSignature(
      secret, {kTransferMethod, std::string_view(time->second.data(), time->second.size())});
  if (!want.ok() || want->size() != sig.size() ||
      CRYPTO_memcmp(want->data(), sig.data(), sig.size()) != 0) {
    return refuse("bad signature");
  }
  return grpc::Status::OK;
}

// The trace a stream continues, as its caller sent it: one "sentry-trace"
// value after another (trace id, span id, and perhaps the sampling
// decision), so that a test or a person sees trace headers arrive.
void TransferService::journalTrace(const grpc::ServerContext& ctx, int64_t number) const {
  auto [first, last] = ctx.client_metadata().equal_range("sentry-trace");
  if (first == last) return;
  std::string values;
  for (auto it = first; it != last; ++it) {
    if (!values.empty()) values += ',';
    values += printable(std::string_view(it->second.data(), it->second.size()));
  }
  Journal(fmt::format("trace stream={} values={}", number, values));
}

void TransferService::requestDrop(const std::string& why) {
  Journal("drop-connections " + why);
  drop_();
}

bool TransferService::chunkAnswered() {
  int64_t n = ++chunks_;
  if (n != opts_.drop_after_chunks) return false;
  requestDrop(fmt::format("after_chunks={}", n));
  return true;
}

grpc::Status TransferService::ServeTransfer(grpc::ServerContext* ctx, Stream* stream) {
  if (grpc::Status st = checkSignature(*ctx); !st.ok()) {
    Journal(fmt::format("refused reason={}", printable(st.error_message())));
    return st;
  }
  const int64_t number = ++streams_;
  journalTrace(*ctx, number);
  if (number == opts_.drop_at_stream) {
    requestDrop(fmt::format("at_stream={}", number));
    napUntilCancelled(ctx, 5s);
    return grpc::Status(grpc::StatusCode::CANCELLED, "connections dropped");
  }
  ReceivedRequest received;
  if (!stream->Read(&received)) return grpc::Status::OK;
  const pkg::TransferReq& first = received.Message();
  if (!first.has_startmsg()) return invalid("the first message must be a start message");
  const Start& start = first.startmsg();
  const bool faulty = opts_.fault_streams == 0 || number <= opts_.fault_streams;
  Conversation conv(
      opts_, faulty ? opts_.faults : Faults{}, ctx, stream, number,
      [this] { return chunkAnswered(); }, endings_);
  std::optional<std::string> id = canonicalUuid(first.uuid());
  const bool cancel = start.state() == Start::CANCEL;
  // A cancel conversation may name no transfer; every other needs its id.
  if (!id && !(cancel && first.uuid().empty())) return invalid("UUID is not a canonical UUID");
  if (!id) return conv.Cancel("");
  if (!busy_.Claim(*id, ctx)) {
    return grpc::Status(grpc::StatusCode::ABORTED, "another stream holds this transfer");
  }
  grpc::Status st = cancel                            ? conv.Cancel(*id)
                    : start.action() == Start::UPLOAD ? conv.Upload(*id, start)
                                                      : conv.Download(*id, start);
  busy_.Release(*id);
  return st;
}

}  // namespace vexo::transfer_server
