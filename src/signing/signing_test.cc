#include "signing/signing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::signing {
namespace {

using namespace std::string_view_literals;
using namespace std::chrono_literals;

constexpr std::string_view kMethod = "/vexo.transfer_util.pkg.FileTransfer/Transfer";
constexpr std::string_view kTime = "2026-01-05T09:30:00Z";

// Expected values computed outside this code, e.g.
//   printf '%s' MESSAGE | openssl dgst -sha256 -hmac KEY -binary | base64
struct Vector {
  std::string secret;
  std::vector<std::string_view> parts;
  std::string want;
};

TEST(MessageSignatureTest, MatchesIndependentlyComputedVectors) {
  const std::vector<Vector> cases = {
      {"key",
       {"The quick brown fox jumps over the lazy dog"},
       "97yD9DBThCSxMpjmqm+xQ+9NWaFJRhdZl0edvC0aPNg="},
      {"key", {"abc"}, "nBluMtwBdfhvSxy4konWYZ3mvuaZ5MN45oMJ7Zehpqs="},
      {"s3cret", {kMethod, kTime}, "3Re20kU6OnTqdzrUuY70DqYAbx3n96QDW3rNam3zdlE="},
      // A call without credentials is keyed by the server id's text.
      {"0f5e8c1a-7d2b-4c3e-9a61-2b8f4d7e6c10",
       {kMethod, kTime},
       "pk/lV+4C/IqIDjA181TIoegIzBUModQnMa18Asv3QAc="},
      // Parts are joined with no separator; empty parts add nothing.
      {"k", {"part1", "", "part2"}, "R/xlGBKk9vuzqFWDUFdITLogN/G66OqZEaMwxUBLbaI="},
      // Keys longer than the hash block are hashed first; all 100 bytes count.
      {std::string(100, 'k'), {"x"}, "jBhYv/bPnLc3CLS1T0O8puG4tMM4B2DcAJABsmW2TG8="},
      // The key is bytes, a zero byte included.
      {std::string("a\0b", 3), {"msg"}, "0Fal0EP6bziTKxr0PQelYJ3I2gAGX7e0j6zxBVrK75c="},
  };
  for (const auto& c : cases) {
    auto got = MessageSignature(c.secret, c.parts);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << "parts[0]=" << c.parts[0];
    EXPECT_EQ(got->size(), 44u);
  }
}

TEST(MessageSignatureTest, RefusesEmptySecretOrMessage) {
  auto no_secret = MessageSignature("", {kMethod, kTime});
  ASSERT_FALSE(no_secret.ok());
  EXPECT_EQ(no_secret.error().Message(), "empty secret provided");

  for (auto parts : {std::vector<std::string_view>{}, std::vector<std::string_view>{"", ""}}) {
    auto no_message = MessageSignature("top-secret-value", parts);
    ASSERT_FALSE(no_message.ok());
    EXPECT_EQ(no_message.error().Message(), "empty message provided");
  }
}

TEST(AuthHeaderValueTest, AccessIdColonSignature) {
  auto v = AuthHeaderValue("AK1", "s3cret", kMethod, kTime);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "AK1:3Re20kU6OnTqdzrUuY70DqYAbx3n96QDW3rNam3zdlE=");

  auto anonymous = AuthHeaderValue("", "0f5e8c1a-7d2b-4c3e-9a61-2b8f4d7e6c10", kMethod, kTime);
  ASSERT_TRUE(anonymous.ok());
  EXPECT_EQ(*anonymous, ":pk/lV+4C/IqIDjA181TIoegIzBUModQnMa18Asv3QAc=");

  auto failed = AuthHeaderValue("AK1", "", kMethod, kTime);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "empty secret provided");
}

TEST(TimeTextTest, UtcWholeSeconds) {
  // 2026-01-05T09:30:00Z is 1767605400 seconds after the epoch.
  auto t = std::chrono::system_clock::time_point(1767605400s) + 999ms;
  EXPECT_EQ(TimeText(t), "2026-01-05T09:30:00Z");
  EXPECT_EQ(TimeText(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vexo::signing
