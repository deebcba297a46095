// A GetHash client of the benchmarks: one stream over a list of files on a
// channel of its own, timed from its first request to its last answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"

namespace vexo::bench {

class StreamClient {
 public:
  // Connects before returning, so that Run times only the hashing. Throws
  // std::runtime_error when the daemon cannot be reached. Every file must get
  // `hashes_per_file` hashes (2 for a picture: its MD5 and its perceptual
  // hash; 1 for any other file).
  StreamClient(const testing::DaemonProcess& d, std::vector<std::string> files,
               int hashes_per_file = 2);

  // Sends every request, reads every answer, and checks that each file got
  // its hashes, in request order. Returns an error text, empty on success.
  std::string Run();

  // When Run started, and when the first and the last answer came (Now()
  // seconds).
  double started() const { return started_; }
  double first_answer() const { return first_answer_; }
  double last_answer() const { return last_answer_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<transfer_util::src::FileUtil::Stub> stub_;
  std::vector<std::string> files_;
  int hashes_per_file_;
  double started_ = 0, first_answer_ = 0, last_answer_ = 0;
};

}  // namespace vexo::bench
