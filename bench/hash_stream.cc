/*
 * Sends file paths over one GetHash stream and checks that answers return in request order with
 * the expected number of hashes. A writer thread sends while the calling thread reads; they join
 * before the stream's status is taken.
 */
#include "hash_stream.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bench_util.h"

namespace vexo::bench {

namespace pb = transfer_util::src;
using namespace std::chrono_literals;

StreamClient::StreamClient(const testing::DaemonProcess& d, std::vector<std::string> files,
                           int hashes_per_file)
    : channel_(d.Channel()),
      stub_(pb::FileUtil::NewStub(channel_)),
      files_(std::move(files)),
      hashes_per_file_(hashes_per_file) {
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + 20s)) {
    throw std::runtime_error("could not connect to the daemon");
  }
}

std::string StreamClient::Run() {
  first_answer_ = last_answer_ = 0;
  started_ = Now();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 600s);
  auto stream = stub_->GetHash(&ctx);
  // Requests go out from a thread of their own so that neither side's flow
  // control can hold the other up.
  std::thread writer([&] {
    for (size_t i = 0; i < files_.size(); ++i) {
      pb::VexoFileData req;
      req.set_filepath(files_[i]);
      // The index serves as the id, so the fourth answer must carry "3".
      req.set_responseid(std::to_string(i));
      if (!stream->Write(req)) break;
    }
    // Half-closes the stream, so the server can finish and Read below can return false.
    stream->WritesDone();
  });
  std::string err;
  size_t got = 0;
  pb::HashCollection c;
  // Reading goes on after a mismatch so that the stream drains before Finish; only the first
  // mismatch is kept.
  while (stream->Read(&c)) {
    last_answer_ = Now();
    if (got == 0) first_answer_ = last_answer_;
    if (got < files_.size() && err.empty()) {
      if (c.responseid() != std::to_string(got)) {
        err = "answers out of order";
      } else if (c.hashes_size() != hashes_per_file_) {
        err = "file " + c.filepath() + " got " + std::to_string(c.hashes_size()) + " hashes";
      }
    }
    ++got;
  }
  writer.join();
  const grpc::Status st = stream->Finish();
  // A failed status outranks err, since a broken stream also explains missing answers.
  if (!st.ok()) return "stream failed: " + st.error_message();
  if (got != files_.size() && err.empty()) {
    err = "got " + std::to_string(got) + " answers for " + std::to_string(files_.size()) + " files";
  }
  return err;
}

}  // namespace vexo::bench
