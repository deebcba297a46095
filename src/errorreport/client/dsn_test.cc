#include "errorreport/client/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vexo::errorreport::client {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Dsn, ParsesEveryPartAndDropsTheSecret) {
  struct Case {
    std::string text;
    std::string scheme, key, host;
    int port;
    std::string prefix, project, url, without_secret;
  } cases[] = {
      {"https://public@sentry.example.com/42", "https", "public", "sentry.example.com", 0, "", "42",
       "https://sentry.example.com/api/42/envelope/", "https://public@sentry.example.com/42"},
      {"http://key:TOPSECRET@127.0.0.1:9000/relay/deeper/7", "http", "key", "127.0.0.1", 9000,
       "/relay/deeper", "7", "http://127.0.0.1:9000/relay/deeper/api/7/envelope/",
       "http://key@127.0.0.1:9000/relay/deeper/7"},
      {" \tHTTPS://abc123@[::1]:443/1\n", "https", "abc123", "[::1]", 443, "", "1",
       "https://[::1]:443/api/1/envelope/", "https://abc123@[::1]:443/1"},
      {"https://k:@host/p-1_x", "https", "k", "host", 0, "", "p-1_x",
       "https://host/api/p-1_x/envelope/", "https://k@host/p-1_x"},
      {"https://k:TOP@SECRET@host:65535/1", "https", "k", "host", 65535, "", "1",
       "https://host:65535/api/1/envelope/", "https://k@host:65535/1"},
  };
  for (const Case& c : cases) {
    Result<Dsn> d = Dsn::Parse(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->scheme(), c.scheme) << c.text;
    EXPECT_EQ(d->public_key(), c.key) << c.text;
    EXPECT_EQ(d->host(), c.host) << c.text;
    EXPECT_EQ(d->port(), c.port) << c.text;
    EXPECT_EQ(d->path_prefix(), c.prefix) << c.text;
    EXPECT_EQ(d->project_id(), c.project) << c.text;
    EXPECT_EQ(d->EnvelopeUrl(), c.url) << c.text;
    EXPECT_EQ(d->String(), c.without_secret) << c.text;
    // What the client makes of a DSN reads back as the same DSN.
    Result<Dsn> again = Dsn::Parse(d->String());
    ASSERT_TRUE(again.ok()) << c.text;
    EXPECT_EQ(*again, *d) << c.text;
  }
}

TEST(Dsn, RefusesMalformedOnesWithoutQuotingThem) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {std::string(3000, 'a'), "longer than"},
      {"TOPSECRET sentry.example.com/42", "white space"},
      {"https://k:TOPSECRET@report.example\r\nX-Injected: 1/42", "white space"},
      {"sentry.example.com/TOPSECRET", "scheme is missing"},
      {"ftp://k:TOPSECRET@report.example/42", "not http or https"},
      {"https://k:TOPSECRET@report.example", "project id is missing"},
      {"https://k:TOPSECRET@report.example/", "project id is missing"},
      {"https://k:TOPSECRET@report.example/4$2", "project id is not valid"},
      {"https://host/42", "public key is missing"},
      {"https://:TOPSECRET@report.example/42", "public key is missing"},
      {"https://k-e.y:TOPSECRET@report.example/42", "letters and digits"},
      {"https://k:TOPSECRET@/42", "host is missing"},
      {"https://k:TOPSECRET@:80/42", "host is missing"},
      {"https://k:TOPSECRET@report%example/42", "host is not valid"},
      {"https://k:TOPSECRET@[::1/example/42", "IPv6"},
      {"https://k:TOPSECRET@[]/42", "IPv6"},
      {"https://k:TOPSECRET@[::1]x/42", "host is not valid"},
      {"https://k:TOPSECRET@report.example:/42", "port is not a number"},
      {"https://k:TOPSECRET@report.example:8o/42", "port is not a number"},
      {"https://k:TOPSECRET@report.example:0/42", "out of range"},
      {"https://k:TOPSECRET@report.example:65536/42", "out of range"},
      {"https://k:TOPSECRET@report.example:123456/42", "port is not a number"},
      {"https://k:TOPSECRET@report.example/42?TOPSECRET=1", "query or a fragment"},
      {"https://k:TOPSECRET@report.example/42#TOPSECRET", "query or a fragment"},
      {"https://k:TOPSECRET@report.example//42", "path is not valid"},
      {"https://k:TOPSECRET@report.example/a\"b/42", "path is not valid"},
  };
  for (const Case& c : cases) {
    Result<Dsn> d = Dsn::Parse(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_TRUE(Is(d.error(), ErrInvalidDsn())) << c.text;
    EXPECT_THAT(d.error().Message(), HasSubstr(c.reason)) << c.text;
    EXPECT_THAT(d.error().Message(), Not(HasSubstr("TOPSECRET"))) << c.text;
    EXPECT_THAT(d.error().Message(), Not(HasSubstr("example"))) << c.text;
  }
}

}  // namespace
}  // namespace vexo::errorreport::client
