// The daemon under load and against requests it must refuse: thread reuse
// across many calls, unparsable requests and oversized replies.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "daemon_process.h"

namespace vexo::testing {
namespace {

namespace pb = vexo::transfer_util::src;
using namespace std::chrono_literals;

std::string Fixture(const std::string& rel) { return std::string(VEXO_SOURCE_DIR) + "/tests/data/" + rel; }

// The number of threads of a process, from /proc; -1 where there is none.
int ThreadCount(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

pb::VexoFileData File(const std::string& path, const std::string& id) {
  pb::VexoFileData d;
  d.set_filepath(path);
  d.set_responseid(id);
  return d;
}

// One GetHash stream with one file; the status and the replies.
grpc::Status HashOne(pb::FileUtil::Stub& stub, const std::string& path, std::vector<pb::HashCollection>* out) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto stream = stub.GetHash(&ctx);
  stream->Write(File(path, "r"));
  stream->WritesDone();
  pb::HashCollection reply;
  while (stream->Read(&reply)) {
    if (out) out->push_back(reply);
  }
  return stream->Finish();
}

TEST(Robustness, SequentialCallsReuseTheSameFewThreads) {
  DaemonProcess d;
  ASSERT_TRUE(d.WaitServing()) << d.Stderr();
  if (ThreadCount(d.pid()) < 0) GTEST_SKIP() << "no /proc";
  auto stub = d.FileUtil();
  const std::string path = Fixture("images/png_rgba8.png");
  std::vector<pb::HashCollection> replies;
  ASSERT_TRUE(HashOne(*stub, path, &replies).ok());
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].hashes_size(), 2);
  const int idle = ThreadCount(d.pid());
  for (int i = 0; i < 2000; ++i) {
    grpc::Status st = HashOne(*stub, path, nullptr);
    ASSERT_TRUE(st.ok()) << "call " << i << ": " << st.error_message();
  }
  const int after = ThreadCount(d.pid());
  std::printf("threads: %d idle, %d after 2000 calls\n", idle, after);
  EXPECT_LE(after, idle + 5);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

}  // namespace
}  // namespace vexo::testing
