#include "errorreport/client/http_transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace vexo::errorreport::client {

namespace {

// libcurl's process-wide set-up, once, before any handle exists; it is
// never undone, since handles may live until the process ends.
Error initCurl() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Errorf("could not initialise libcurl: {}", curl_easy_strerror(rc));
  return {};
}

long millis(Clock::duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Whether line is the header `name` (any case), its value in *value.
bool headerValue(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      strncasecmp(line.data(), name.data(), name.size()) != 0) {
    return false;
  }
  *value = trimmed(line.substr(name.size() + 1));
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& r = *static_cast<HttpResponse*>(user);
  const std::string_view line(data, size * count);
  // Each answer starts afresh (an interim "100 Continue" has headers too).
  if (line.starts_with("HTTP/")) r = HttpResponse();
  std::string_view value;
  if (headerValue(line, "retry-after", &value)) {
    r.retry_after = value.substr(0, HttpTransport::kMaxHeaderValue);
  } else if (headerValue(line, "x-sentry-rate-limits", &value)) {
    r.rate_limits = value.substr(0, HttpTransport::kMaxHeaderValue);
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& body = static_cast<HttpResponse*>(user)->body;
  const size_t n = size * count;
  // Returning short ends the transfer: the rest is never read.
  if (body.size() + n > HttpTransport::kMaxResponseBody) return 0;
  body.append(data, n);
  return n;
}

}  // namespace

struct HttpTransport::State {
  CURL* curl = nullptr;
  std::atomic<bool> aborted{false};
  // The connection's sockets, shut down by Abort; the lock keeps a socket
  // from being closed (and its number reused) while Abort holds it.
  std::mutex mu;
  std::set<curl_socket_t> sockets;

  ~State() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* s = static_cast<HttpTransport::State*>(user);
  std::lock_guard l(s->mu);
  if (s->aborted) return CURL_SOCKET_BAD;
  const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // Not inherited by programs the daemon starts.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  s->sockets.insert(fd);
  return fd;
}

int closeSocket(void* user, curl_socket_t fd) {
  auto* s = static_cast<HttpTransport::State*>(user);
  std::lock_guard l(s->mu);
  s->sockets.erase(fd);
  return close(fd);
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpTransport::State*>(user)->aborted ? 1 : 0;
}

}  // namespace

Result<std::unique_ptr<HttpTransport>> HttpTransport::New(Options options) {
  RETURN_IF_ERROR(initCurl());
  auto state = std::make_unique<State>();
  state->curl = curl_easy_init();
  if (!state->curl) return Errorf("could not create a libcurl handle");
  CURL* c = state->curl;
  // No signals: the handle runs on a task among others.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(options.connect_timeout));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(options.request_timeout));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // A proxy of the environment never stands between the client and loopback.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, state.get());
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, state.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, state.get());
  return std::unique_ptr<HttpTransport>(new HttpTransport(std::move(state)));
}

HttpTransport::HttpTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpTransport::~HttpTransport() = default;

Result<HttpResponse> HttpTransport::Post(const std::string& url,
                                         const std::vector<std::string>& headers,
                                         const std::string& body) {
  if (state_->aborted) return Errorf("the transport is closed");
  CURL* c = state_->curl;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // The server answers at once; waiting for "100 Continue" only adds a delay.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, &curl_slist_free_all);
  HttpResponse got;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (state_->aborted) return Errorf("the request was abandoned: the transport is closing");
  // A body cut short at the cap leaves the answer standing.
  if (rc == CURLE_WRITE_ERROR && status > 0) {
    got.status = static_cast<int>(status);
    return got;
  }
  if (rc != CURLE_OK) {
    return Errorf("request failed: {}", error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  got.status = static_cast<int>(status);
  return got;
}

void HttpTransport::Abort() {
  std::lock_guard l(state_->mu);
  state_->aborted = true;
  for (curl_socket_t fd : state_->sockets) shutdown(fd, SHUT_RDWR);
}

}  // namespace vexo::errorreport::client
