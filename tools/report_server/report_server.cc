/*
 * Runs a small recording HTTP server on tasks that share one ServerState. Start opens the
 * listening socket and the wake pipe, then launches the accepting task, which launches a task per
 * connection. Each connection loops through serveOne: read a head, read its body, record the
 * request, pick a reply, send it. Callers script replies and inspect requests through the same
 * state under its mutex. Stop writes one byte to the pipe, which ends every wait, and returns once
 * the task count is zero.
 */
#include "report_server/report_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>

#include "base/task.h"

namespace vexo::report_server {

// Shared by the server object and its tasks, so the descriptors close only when the last holder
// lets go. The mutex guards the fields declared after the condition variable; options never
// change, and the descriptors are set before the first task starts.
struct ServerState {
  explicit ServerState(ReportServer::Options o) : options(std::move(o)) {}
  ~ServerState() {
    for (int fd : {listen_fd, wake_read, wake_write}) {
      if (fd >= 0) close(fd);
    }
  }

  const ReportServer::Options options;
  // -1 means not opened, which lets the destructor clean up after a listenOn that failed halfway.
  int listen_fd = -1, wake_read = -1, wake_write = -1;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<HttpRequest> requests;
  std::deque<Reply> next;
  Reply standing;
  size_t tasks = 0;  // the accepting task and the connections' tasks
  bool stopping = false;
};

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Non-blocking, so that a client that stops reading cannot hold a task;
// not inherited by programs a test starts.
bool setFlags(int fd) {
  const int fl = fcntl(fd, F_GETFL);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Waits until fd is ready for `events`; false once the server stops or the
// wait fails. The wake pipe is never drained, so every wait sees a stop.
bool waitFor(const ServerState& s, int fd, short events) {
  for (;;) {
    // Every wait watches the wake pipe as well, and the missing timeout is what makes that
    // necessary: nothing else would end a wait on a silent client.
    pollfd fds[2] = {{fd, events, 0}, {s.wake_read, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop is tested first, so it wins when both descriptors are ready.
    if (fds[1].revents != 0) return false;
    // Errors and hang-ups count as ready too; the following recv, send or accept finds out which
    // it was.
    if (fds[0].revents != 0) return true;
  }
}

// Appends what has arrived; false at the end of the connection or a stop.
bool readSome(const ServerState& s, int fd, std::string& buf) {
  for (;;) {
    if (!waitFor(s, fd, POLLIN)) return false;
    char chunk[64 << 10];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    // Zero means that the client closed its side. The three tolerated errors only mean that
    // nothing was read this time, so the loop waits again.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  }
}

// Sends first and waits only when the socket takes no more, continuing after a partial send with
// the bytes left over. False means that the connection failed or the server is stopping.
bool writeAll(const ServerState& s, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), kSendFlags);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!waitFor(s, fd, POLLOUT)) return false;
  }
  return true;
}

// Bytes no HTTP client can take for an answer, zero bytes included.
constexpr char kGarbage[] = "\x16\x03\x01\x02\x00 \xff\xfe not an answer\r\n\r\n\x00\x01";

// Until the client closes the connection (or the server stops).
void hang(const ServerState& s, int fd) {
  // Cleared after each read so that a client that keeps sending does not make the buffer grow.
  std::string ignored;
  while (readSome(s, fd, ignored)) ignored.clear();
}

// Whether the connection may carry another request.
bool answer(const ServerState& s, int fd, const Reply& r) {
  switch (r.kind) {
    case Reply::Kind::kHang:
      hang(s, fd);
      return false;
    case Reply::Kind::kGarbage:
      // The explicit size is needed because the bytes include zeros, at which a view made from the
      // bare pointer would end; the 1 removes the literal's own terminator.
      writeAll(s, fd, std::string_view(kGarbage, sizeof kGarbage - 1));
      return false;
    case Reply::Kind::kHttp:
      break;
  }
  if (!writeAll(s, fd, r.Encode())) return false;
  const std::string filler(64 << 10, 'x');
  // Sent in pieces of at most 64 KiB, so the default 10 MiB body takes 160 rounds without being
  // held in memory. An ordinary reply has no filler and skips the loop.
  for (size_t left = r.filler_bytes; left > 0;) {
    const size_t n = std::min(left, filler.size());
    if (!writeAll(s, fd, std::string_view(filler).substr(0, n))) return false;
    left -= n;
  }
  // The connection closes after a filler body and stays usable after an ordinary one.
  return r.filler_bytes == 0;
}

void writeRecord(const std::string& dir, size_t n, std::string_view raw) {
  const std::string name = fmt::format("{}/{:06}.http", dir, n);
  // Written under another name and renamed once the stream is closed, so whoever watches for the
  // final name does not meet a half-written file. Record 7 becomes 000007.http.
  const std::string temporary = fmt::format("{}/.{:06}.http.partial", dir, n);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(raw.data(), static_cast<std::streamsize>(raw.size()));
  }
  std::rename(temporary.c_str(), name.c_str());
}

// Records the request and picks its answer.
Reply take(ServerState& s, HttpRequest request, std::string_view raw) {
  size_t n;
  Reply r;
  {
    std::lock_guard l(s.mu);
    s.requests.push_back(std::move(request));
    // The number is taken under the same lock as the insertion, so concurrent connections get
    // distinct file names that match the order of the stored requests.
    n = s.requests.size();
    // The standing reply is copied because it serves again; a queued one is moved out and used
    // once.
    r = s.standing;
    if (!s.next.empty()) {
      r = std::move(s.next.front());
      s.next.pop_front();
    }
    s.cv.notify_all();
  }
  // Done after the lock is released, so that disk work does not hold up other connections or
  // callers.
  if (!s.options.record_dir.empty()) writeRecord(s.options.record_dir, n, raw);
  return r;
}

// Called from the connections' tasks without the lock, so the callback must cope with concurrent
// calls.
void journal(const ServerState& s, const std::string& line) {
  if (s.options.journal) s.options.journal(line);
}

// One request from buf (read further from fd as needed) answered; false
// when the connection is done.
bool serveOne(ServerState& s, int fd, std::string& buf) {
  std::optional<size_t> end;
  // The buffer may already hold a whole request that arrived together with the previous one; then
  // nothing is read.
  while (!(end = HeadEnd(buf))) {
    if (buf.size() > kMaxHead) {
      answer(s, fd, Reply::Status(431));
      return false;
    }
    if (!readSome(s, fd, buf)) return false;
  }
  Result<HttpRequest> request = ParseHead(std::string_view(buf).substr(0, *end));
  // A failed parse passes its error on as the length's, so one check covers both. The status tells
  // them apart: 400 for a malformed head, 501 for a body length that cannot be used.
  Result<size_t> length = request.ok() ? BodyLength(*request) : request.error();
  if (!length.ok()) {
    journal(s, fmt::format("refused: {}", length.error()));
    answer(s, fd, Reply::Status(request.ok() ? 501 : 400));
    return false;
  }
  // Checked before the body is read, so an oversized one is never collected.
  if (*length > s.options.max_body) {
    journal(s, fmt::format("refused: a body of {} bytes", *length));
    answer(s, fd, Reply::Status(413));
    return false;
  }
  while (buf.size() < *end + *length) {
    if (!readSome(s, fd, buf)) return false;
  }
  const std::string_view raw = std::string_view(buf).substr(0, *end + *length);
  request->body = raw.substr(*end);
  // This and the journal line are taken now because the request is moved away below.
  const bool close_after = request->Header("Connection") == "close";
  const std::string line = fmt::format("{} {} {} bytes", request->method, request->target, *length);
  const Reply reply = take(s, std::move(*request), raw);
  // raw points into buf, so the erase has to wait until take has written the record. What remains
  // is the start of the next request.
  buf.erase(0, *end + *length);
  journal(s, fmt::format("{}: answered {}", line, reply.Name()));
  // The answer goes out first in either case; close_after only decides whether the loop goes on.
  return answer(s, fd, reply) && !close_after;
}

void endTask(ServerState& s) {
  std::lock_guard l(s.mu);
  --s.tasks;
  // Wakes a Stop that is waiting for the count to reach zero.
  s.cv.notify_all();
}

void serveConnection(const std::shared_ptr<ServerState>& s, int fd) {
  std::string buf;
  while (serveOne(*s, fd, buf)) {
  }
  // Closed before the task is counted out, so no connection is still open when Stop returns.
  close(fd);
  endTask(*s);
}

bool startTask(const std::shared_ptr<ServerState>& s, std::function<void()> fn) {
  {
    std::lock_guard l(s->mu);
    // Counted before the task exists; otherwise Stop could see zero while one is about to run. A
    // failed start takes the count back.
    ++s->tasks;
  }
  if (!StartTask(Background(), [fn = std::move(fn)](const Context&) { fn(); })) return true;
  endTask(*s);
  return false;
}

void acceptLoop(const std::shared_ptr<ServerState>& s) {
  while (waitFor(*s, s->listen_fd, POLLIN)) {
    const int fd = accept(s->listen_fd, nullptr, nullptr);
    if (fd < 0) continue;
    // On failure no task owns the descriptor, so it is closed here. The accepting task's own count
    // is held throughout, which keeps the total above zero while it adds connections.
    if (!setFlags(fd) || !startTask(s, [s, fd] { serveConnection(s, fd); })) close(fd);
  }
  endTask(*s);
}

Result<int> listenOn(ServerState& s) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.options.port));
  if (inet_pton(AF_INET, s.options.host.c_str(), &addr.sin_addr) != 1) {
    return Errorf("{} is not an IPv4 address", s.options.host);
  }
  s.listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  socklen_t len = sizeof addr;
  // The chain stops at the first failing call. getsockname replaces the requested port in addr
  // with the bound one, which matters for port 0.
  if (s.listen_fd < 0 || !setFlags(s.listen_fd) ||
      setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s.listen_fd, SOMAXCONN) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return ErrnoError(errno);
  }
  int wake[2];
  if (pipe(wake) != 0) return ErrnoError(errno);
  s.wake_read = wake[0];
  s.wake_write = wake[1];
  fcntl(s.wake_read, F_SETFD, FD_CLOEXEC);
  fcntl(s.wake_write, F_SETFD, FD_CLOEXEC);
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace

Result<std::unique_ptr<ReportServer>> ReportServer::Start(Options options) {
  auto s = std::make_shared<ServerState>(std::move(options));
  Result<int> port = listenOn(*s);
  if (!port.ok()) return Wrap(port.error(), "could not listen on {}", s->options.host);
  // The lambda's copy of the pointer keeps the state alive for as long as the task needs it.
  if (!startTask(s, [s] { acceptLoop(s); })) return Errorf("could not start the accepting task");
  return std::unique_ptr<ReportServer>(new ReportServer(s, *port));
}

ReportServer::~ReportServer() { Stop(); }

std::string ReportServer::Address() const {
  return fmt::format("{}:{}", state_->options.host, port_);
}

std::string ReportServer::Dsn(std::string_view key, std::string_view project,
                              std::string_view prefix) const {
  return fmt::format("http://{}@{}{}/{}", key, Address(), prefix, project);
}

void ReportServer::Answer(Reply reply) {
  std::lock_guard l(state_->mu);
  state_->standing = std::move(reply);
}

void ReportServer::AnswerNext(std::vector<Reply> replies) {
  std::lock_guard l(state_->mu);
  // Added behind replies still waiting; the standing reply is used again once the queue is empty.
  for (Reply& r : replies) state_->next.push_back(std::move(r));
}

std::vector<HttpRequest> ReportServer::Requests() const {
  std::lock_guard l(state_->mu);
  // Returns a copy, so the caller can read it while further requests arrive.
  return state_->requests;
}

size_t ReportServer::RequestCount() const {
  std::lock_guard l(state_->mu);
  return state_->requests.size();
}

bool ReportServer::WaitForRequests(size_t n, Clock::duration limit) const {
  std::unique_lock l(state_->mu);
  // The condition is tested before the first wait, so requests that have already arrived count.
  // False means that the limit passed first.
  return state_->cv.wait_for(l, limit, [&] { return state_->requests.size() >= n; });
}

void ReportServer::Stop() {
  std::unique_lock l(state_->mu);
  // The flag limits the wake-up to one byte; a later call, such as the destructor's, only waits.
  if (!state_->stopping) {
    state_->stopping = true;
    const char byte = 0;
    // The pipe is empty before the first byte, so this write cannot block.
    if (write(state_->wake_write, &byte, 1) != 1) {
      // Without a wake-up the tasks would never end; nothing else can reach them.
      std::abort();
    }
  }
  // The wait releases the lock, which endTask needs to count down. Calling Stop from the journal
  // callback would wait for the very task that runs it.
  state_->cv.wait(l, [&] { return state_->tasks == 0; });
}

}  // namespace vexo::report_server
