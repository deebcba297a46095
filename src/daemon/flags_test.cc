/*
 * Checks the command-line parser through ParseFlags: first the flag syntax and its error messages,
 * then the conversion of the stall timeout. Both tests run tables of inputs, so a new case is
 * usually one more row. Error texts are compared literally and must change along with the parser's
 * wording.
 */
#include "daemon/flags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vexo::daemon {
namespace {

TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string port;
    std::string first_line;
  };
  // In the row with "rest", parsing stops at that word, so the port stays 9095 and the later
  // "-port", "1" is ignored.
  const Case cases[] = {
      {{}, ParseOutcome::kRun, "9091", ""},
      {{"-port", "9092"}, ParseOutcome::kRun, "9092", ""},
      {{"-port=9093"}, ParseOutcome::kRun, "9093", ""},
      {{"--port=9094"}, ParseOutcome::kRun, "9094", ""},
      {{"-port", "9095", "rest", "-port", "1"}, ParseOutcome::kRun, "9095", ""},
      {{"-h"}, ParseOutcome::kHelp, "", "Usage of prog:"},
      {{"-help"}, ParseOutcome::kHelp, "", "Usage of prog:"},
      {{"-nope"}, ParseOutcome::kError, "", "flag provided but not defined: -nope"},
      {{"-port"}, ParseOutcome::kError, "", "flag needs an argument: -port"},
      {{"---port=1"}, ParseOutcome::kError, "", "bad flag syntax: ---port=1"},
  };
  for (const auto& c : cases) {
    auto out = ParseFlags("prog", c.args);
    EXPECT_EQ(out.kind, c.kind) << c.args.size();
    if (c.kind == ParseOutcome::kRun) {
      EXPECT_EQ(out.flags.port, c.port);
    } else {
      // For help and errors the message's first line is compared, then the usage text is looked
      // for anywhere in it.
      EXPECT_EQ(out.message.substr(0, out.message.find('\n')), c.first_line);
      EXPECT_NE(out.message.find("The rpc port the application will listen on (default \"9091\")"),
                std::string::npos);
    }
  }
  EXPECT_EQ(ParseFlags("p", {"-trusted-certs", "/x.pem"}).flags.trusted_certs, "/x.pem");
}

TEST(Flags, StallTimeoutTakesADuration) {
  using std::chrono::milliseconds;
  // With no arguments this pins the Flags initializer, not the default shown in the usage.
  EXPECT_EQ(ParseFlags("p", {}).flags.stall_timeout, milliseconds(120'000));
  const std::pair<const char*, milliseconds> good[] = {
      {"0", milliseconds(0)},          {"2s", milliseconds(2000)},
      {"1.5s", milliseconds(1500)},    {"2m30s", milliseconds(150'000)},
      {"250ms", milliseconds(250)},    {"1h", milliseconds(3'600'000)},
      {"1500us", milliseconds(2)},  // rounded up: a limit never shorter than asked
  };
  for (const auto& [text, want] : good) {
    auto out = ParseFlags("p", {"-stall-timeout", text});
    ASSERT_EQ(out.kind, ParseOutcome::kRun) << text << ": " << out.message;
    EXPECT_EQ(out.flags.stall_timeout, want) << text;
  }
  // These fail at different points: "5" and "2m30" lack a unit, "1x" has an unknown one, "-1s" and
  // "s" have no leading number, and "1..5s" has two dots.
  for (const char* bad : {"", "5", "-1s", "1x", "s", "1..5s", "2m30"}) {
    auto out = ParseFlags("p", {std::string("-stall-timeout=") + bad});
    EXPECT_EQ(out.kind, ParseOutcome::kError) << bad;
    // Searching backwards from position 0 can match just at the start, so this is a prefix check
    // that leaves the reason after the colon open.
    EXPECT_EQ(out.message.rfind(fmt::format("invalid value \"{}\" for flag -stall-timeout: ", bad), 0),
              0u)
        << out.message;
  }
}

}  // namespace
}  // namespace vexo::daemon
