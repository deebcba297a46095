// The report server over real loopback connections: as a program (what the
// daemon's end-to-end tests run) and in the tests' own process (what the
// client's tests use).
#include "report_server/report_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "report_server/report_server_process.h"

namespace vexo::report_server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns a connected socket that the caller must close, or -1.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Returns only once the peer closes or the read fails, so a connection the server keeps alive
// would block it.
std::string readToEnd(int fd) {
  std::string got;
  char buf[64 << 10];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Sends `raw` on a connection of its own and reads until the server closes.
std::string Exchange(int port, std::string_view raw) {
  const int fd = connectTo(port);
  // The failure text takes the place of an answer, so the caller's check on the answer fails and
  // prints the reason.
  if (fd < 0) return "no connection";
  if (write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) return "short write";
  std::string got = readToEnd(fd);
  close(fd);
  return got;
}

// Asks for the connection to be closed, which is what lets Exchange return. Each line in
// extra_headers must end with its own \r\n, because Content-Length follows it directly.
std::string Post(std::string_view path, std::string_view body,
                 std::string_view extra_headers = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}", path,
      extra_headers, body.size(), body);
}

// Gives four answers for five requests, so the fifth shows what follows when the list has run out:
// a plain 200.
TEST(ReportServerProgram, RecordsEachRequestWholeAndAnswersInTheOrderGiven) {
  ReportServerProcess server(
      {"-answer", "429,503,garbage,ok", "-retry-after", "7", "-rate-limits", "7:error:key"});
  ASSERT_GT(server.port(), 0) << server.Journal();
  EXPECT_EQ(server.Banner(), fmt::format("listening on 127.0.0.1:{}", server.port()));

  // The length is explicit because the text holds a NUL, at which a plain C string would end after
  // 10 of the 22 bytes.
  const std::string binary("line one\r\n\0\xff line two\n", 22);
  // A braced list is evaluated left to right and each Exchange waits for its connection to close,
  // so the requests reach the server in this order.
  const std::vector<std::string> answers = {
      Exchange(server.port(),
               Post("/api/42/envelope/?x=1", binary, "X-Sentry-Auth: Sentry a=b\r\n")),
      Exchange(server.port(), Post("/second", "")),
      Exchange(server.port(), Post("/third", "3")),
      Exchange(server.port(), Post("/fourth", "4")),
      Exchange(server.port(), Post("/fifth", "5")),
  };
  EXPECT_THAT(answers[0], StartsWith("HTTP/1.1 429 "));
  EXPECT_THAT(answers[0], HasSubstr("\r\nRetry-After: 7\r\n"));
  EXPECT_THAT(answers[0], HasSubstr("\r\nX-Sentry-Rate-Limits: 7:error:key\r\n"));
  EXPECT_THAT(answers[1], StartsWith("HTTP/1.1 503 "));
  // The -retry-after value belongs to the 429 answer alone.
  EXPECT_THAT(answers[1], Not(HasSubstr("Retry-After")));
  // The garbage answer must send some bytes, but nothing that looks like an HTTP status line.
  EXPECT_THAT(answers[2], Not(StartsWith("HTTP/")));
  EXPECT_FALSE(answers[2].empty());
  EXPECT_THAT(answers[3], StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answers[4], StartsWith("HTTP/1.1 200 "));

  ASSERT_TRUE(server.WaitForRequests(5));
  const std::vector<HttpRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/42/envelope/?x=1");
  EXPECT_EQ(got[0].Path(), "/api/42/envelope/");
  // Sent as X-Sentry-Auth and looked up in lower case: header names must match regardless of case.
  EXPECT_EQ(got[0].Header("x-sentry-auth"), "Sentry a=b");
  EXPECT_EQ(got[0].body, binary);
  EXPECT_EQ(got[4].target, "/fifth");
  // Status 0 shows that the server ends by itself on SIGTERM instead of dying from it, which would
  // give 143 (128 + 15). Once it has ended, the journal read next can no longer grow.
  EXPECT_EQ(server.Terminate(), 0);
  EXPECT_THAT(server.Journal(), HasSubstr("POST /second 0 bytes: answered 503"));
}

TEST(ReportServerProgram, RefusesWhatItCannotServe) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"-answer", "teapot"}, 2, "unknown answer"},
      {{"-answer", "600"}, 2, "unknown answer"},
      {{"-answer", ""}, 2, "no answer"},
      {{"-port", "70000"}, 2, "takes a number"},
      {{"-port"}, 2, "needs a value"},
      {{"-colour", "blue"}, 2, "unknown flag"},
      {{"stray"}, 2, "unexpected argument"},
      {{"-help"}, 0, "usage: report-server"},
  };
  // args[0] labels a failing case, so every case needs at least one argument.
  for (const Case& c : cases) {
    std::string output;
    EXPECT_EQ(RunReportServer(c.args, &output), c.status) << c.args[0];
    EXPECT_THAT(output, HasSubstr(c.says)) << c.args[0];
    EXPECT_THAT(output, HasSubstr("usage: report-server")) << c.args[0];
  }
}

TEST(ReportServer, ServesSeveralRequestsOnOneConnection) {
  auto server = ReportServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  const std::string one = "POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  // Only the second request asks for a close: the first must leave the connection open, and the
  // second must end it for Exchange to return.
  const std::string two = "GET /two HTTP/1.1\r\nConnection: close\r\n\r\n";
  // Both at once: the second request waits in the buffer behind the first.
  const std::string answers = Exchange((*server)->port(), one + two);
  EXPECT_EQ(answers.find("HTTP/1.1 200 "), 0u);
  // Searching from 1 skips the status line found at 0, so a match has to be the second answer.
  EXPECT_NE(answers.find("HTTP/1.1 200 ", 1), std::string::npos);
  const auto got = (*server)->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "abc");
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].Path(), "/two");
}

TEST(ReportServer, RefusesMalformedRequestsWithoutRecordingThem) {
  // With a limit of 10, the 11-byte body below is one byte too large.
  auto server = ReportServer::Start({.max_body = 10});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  const int port = (*server)->port();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nno colon here\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nContent-Length: ten\r\n\r\n", "501"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501"},
      {"POST /x HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890", "413"},
      {"POST /x HTTP/1.1\r\nX: " + std::string(kMaxHead, 'a'), "431"},
  };
  // None of these requests asks for a close, so Exchange returns only because the server closes
  // after refusing. The last one never ends its head, so it must be refused on size alone.
  for (const Case& c : cases) {
    EXPECT_THAT(Exchange(port, c.request), StartsWith("HTTP/1.1 " + c.status))
        << c.request.substr(0, 40);
  }
  EXPECT_EQ((*server)->RequestCount(), 0u);
  // The refusals must leave the server able to serve and record a good request.
  EXPECT_THAT(Exchange(port, Post("/fine", "ok")), StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ((*server)->RequestCount(), 1u);
}

TEST(ReportServer, StreamsAHugeBodyAndStopEndsAHangingConnection) {
  auto server = ReportServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  (*server)->AnswerNext({Reply::Huge(3 << 20)});
  (*server)->Answer(Reply::Hang());
  const std::string huge = Exchange((*server)->port(), Post("/huge", ""));
  EXPECT_THAT(huge, HasSubstr("Content-Length: 3145728\r\n"));
  // Subtracting the head and the 4 bytes of its closing blank line leaves the body: 3 << 20 =
  // 3145728 bytes, as announced.
  EXPECT_EQ(huge.size() - huge.find("\r\n\r\n") - 4, size_t{3} << 20);

  // Starts as something other than the expected empty string, so the final check can't pass
  // without the client having finished.
  std::string hung = "not ended";
  std::thread client([&] { hung = Exchange((*server)->port(), Post("/hang", "")); });
  // Waits for the second request to be recorded, so that Stop meets a connection that has already
  // been accepted and read.
  ASSERT_TRUE((*server)->WaitForRequests(2, 10s));
  (*server)->Stop();
  client.join();
  EXPECT_EQ(hung, "");
}

}  // namespace
}  // namespace vexo::report_server
