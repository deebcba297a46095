/*
 * Tests the file store and `File` against the real file system, working mostly in temporary
 * folders and comparing whole error messages, so a changed wrapper or system reason shows up. Most
 * tests use a fixture whose store is already running; the others build their own store, or a bare
 * `File`, to reach states the fixture skips. An `Error` converts to true when it holds a failure,
 * which is why success is written as EXPECT_FALSE or ASSERT_FALSE. The last test runs the store
 * through the kernel instead of calling Run and Stop itself.
 */
#include "transfer/filesystem_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "transfer/test_support.h"

namespace vexo::transfer {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as "", so an expected empty result would not prove that the
// file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test a fresh store, started and without a root, and a folder of its own.
class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(store_.Run(Background(), nullptr)); }
  testing::TempDir dir_;
  fileSystemManager store_;
};

TEST(FileStore, NotRunningRefusesEveryGuardedOperation) {
  testing::LogCapture logs;
  testing::TempDir dir;
  const std::string p = dir.Join("a.bin");
  WriteFile(p, "abc");
  fileSystemManager store;
  // The first pass uses a store that was never run, the second the same store after Run and Stop;
  // both must refuse alike and differ only in the state's name.
  for (const char* name : {"initialised", "stopped"}) {
    if (std::string(name) == "stopped") {
      ASSERT_FALSE(store.Run(Background(), nullptr));
      store.Stop(Background());
    }
    const std::string st = std::string("current state ") + name;
    EXPECT_EQ(store.Open(Background(), p, uploadOpenFlags).error().Message(),
              "could not stat open '" + p + "': " + st);
    EXPECT_EQ(store.New(Background()).error().Message(), "could not create new file: " + st);
    EXPECT_EQ(store.Stat(Background(), p).error().Message(),
              "could not stat file '" + p + "': " + st);
    EXPECT_EQ(store.Delete(Background(), p).Message(), "could not delete file '" + p + "': " + st);
    // Hash is refused inside Open, so both wrappers appear, outermost first.
    EXPECT_EQ(store.Hash(Background(), p).error().Message(),
              "could not hash file '" + p + "': could not stat open '" + p + "': " + st);
    EXPECT_EQ(store.SetFileRoot(Background(), dir.path().string()).Message(),
              "could not set file root: could not stat file '" + dir.path().string() + "': " + st);
  }
  EXPECT_EQ(ReadFile(p), "abc");  // nothing touched the file
  // FileRoot is not guarded by the state; with no root set it returns the empty string instead of
  // an error.
  EXPECT_EQ(store.FileRoot(), "");
  // Hash logs this line too, through Open, so each of the two passes calls for it twice.
  EXPECT_GE(logs.Count({"level=error", "could not open file", "error=\"current state"}), 2);
  EXPECT_EQ(logs.Count({"level=info", "fileSystemManager has been stopped"}), 1);
}

TEST_F(FileStoreTest, UploadOpenFailuresCarryTheSystemReason) {
  const std::string missing = dir_.Join("missing.psd");
  auto r = store_.Open(Background(), missing, uploadOpenFlags);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open " + missing + ": No such file or directory");

  // Neither a folder nor a FIFO is handed out, and a FIFO without a writer
  // does not block the caller.
  EXPECT_EQ(store_.Open(Background(), dir_.path().string(), uploadOpenFlags).error().Message(),
            "open " + dir_.path().string() + ": not a regular file");
  // A plain read-only open of a FIFO waits for a writer, and none ever comes here, so a blocking
  // open would hang the test.
  const std::string fifo = dir_.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(store_.Open(Background(), fifo, uploadOpenFlags).error().Message(),
            "open " + fifo + ": not a regular file");

  // Permission bits do not stop root, so the refusal can only be seen as another user.
  if (::geteuid() != 0) {  // root reads anything
    const std::string locked = dir_.Join("locked.psd");
    WriteFile(locked, "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(store_.Open(Background(), locked, uploadOpenFlags).error().Message(),
              "open " + locked + ": Permission denied");
  }
}

TEST_F(FileStoreTest, DownloadFilesAreCreatedReadWriteForAllBeforeTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    // The umask belongs to the whole process, so it is put back right after the open, before any
    // assertion can leave the test early.
    mode_t old = ::umask(mask);
    const std::string p = dir_.Join("new-" + std::to_string(mask));
    auto f = store_.Open(Background(), p, downloadOpenFlags);
    ::umask(old);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    auto info = StatPath(p);
    ASSERT_TRUE(info.ok());
    // With mask 022 the file ends up 0644; with mask 0 it keeps the full 0666.
    EXPECT_EQ(info->mode & 0777, 0666 & ~mask);
    EXPECT_FALSE(info->isDir);
  }
  // O_CREAT makes the file but not its folder, so a download into a missing folder fails.
  const std::string nofolder = dir_.Join("absent/out.bin");
  EXPECT_EQ(store_.Open(Background(), nofolder, downloadOpenFlags).error().Message(),
            "open " + nofolder + ": No such file or directory");
}

TEST_F(FileStoreTest, ResumedDownloadWritesAtTheOffsetAndKeepsWhatIsThere) {
  const std::string p = dir_.Join("partial.bin");
  WriteFile(p, "0123456789");
  auto size = store_.Stat(Background(), p);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->size, 10);
  EXPECT_EQ(size->name, "partial.bin");

  auto f = store_.Open(Background(), p, downloadOpenFlags);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(ReadFile(p), "0123456789");  // no truncation
  auto start = (*f)->Stat();
  ASSERT_TRUE(start.ok());
  // The file's size is the resume offset: "abcdef" lands on bytes 10 to 15. The next write
  // replaces bytes 2 and 3 only, so "0123456789" becomes "01XY456789abcdef".
  ASSERT_EQ(*(*f)->WriteAt("abcdef", start->size), 6u);
  ASSERT_EQ(*(*f)->WriteAt("XY", 2), 2u);
  EXPECT_FALSE((*f)->Close());
  EXPECT_FALSE((*f)->Close());  // twice is harmless
  EXPECT_EQ(ReadFile(p), "01XY456789abcdef");
  // Use after Close reaches the caller as an ordinary error, still with the path in it.
  EXPECT_EQ((*f)->Write("z").error().Message(), "write " + p + ": Bad file descriptor");
}

TEST_F(FileStoreTest, UploadReadsSeeksAndReadsAt) {
  const std::string p = dir_.Join("up.bin");
  WriteFile(p, "hello, world");
  auto f = store_.Open(Background(), p, uploadOpenFlags);
  ASSERT_TRUE(f.ok());
  char buf[5];
  // Offset 7 is the "w" of "world". The five bytes read take the position to 12, the end, and
  // seeking back 3 gives 9.
  ASSERT_EQ(*(*f)->Seek(7, SEEK_SET), 7);
  ASSERT_EQ(*(*f)->Read(buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(*(*f)->Read(buf), 0u);  // the end
  ASSERT_EQ(*(*f)->Seek(-3, SEEK_CUR), 9);
  char big[64];
  // Reads from offset 0 although the position is 9; the 64-byte buffer is larger than the file, so
  // the count is 12. An offset past the end gives 0, not an error.
  EXPECT_EQ(*(*f)->ReadAt(big, 0), 12u);
  EXPECT_EQ(std::string(big, 12), "hello, world");
  EXPECT_EQ(*(*f)->ReadAt(big, 100), 0u);
  EXPECT_EQ((*f)->Name(), p);
  EXPECT_FALSE((*f)->Write("x").ok());  // opened read-only
}

// The constructor takes a descriptor directly, which gets a device past the regular-file check in
// Open. Every write to /dev/full fails with ENOSPC, and the error shows the name given here, not
// the device's.
TEST(File, FullDiskKeepsTheSystemReason) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full here";
  File f(fd, "/data/out.bin");
  auto r = f.Write("bytes");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "write /data/out.bin: No space left on device");
}

TEST(File, PathWithNulIsRefusedWithoutTouchingItsPrefix) {
  testing::TempDir dir;
  const std::string real = dir.Join("a.bin"), absent = dir.Join("new.bin");
  WriteFile(real, "abc");
  // The length is passed because a plain C string would end at the leading NUL: one NUL and five
  // characters make 6.
  const std::string tail("\0.evil", 6);
  // Cut at the NUL, each would succeed: a stat or read of a.bin, a new.bin made.
  EXPECT_EQ(StatPath(real + tail).error().Message(), "stat " + real + tail + ": Invalid argument");
  // One case each for reading, truncating and creating. The checks after the loop show that `real`
  // kept its content and `absent` was not made.
  for (const auto& [prefix, flags] :
       {std::pair{real, uploadOpenFlags}, std::pair{real, downloadOpenFlags | O_TRUNC},
        std::pair{absent, downloadOpenFlags}}) {
    auto f = File::Open(prefix + tail, flags, 0600);
    ASSERT_FALSE(f.ok()) << prefix << " " << flags;
    EXPECT_EQ(f.error().Message(), "open " + prefix + tail + ": Invalid argument");
  }
  EXPECT_EQ(ReadFile(real), "abc");
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(FileStoreTest, NewFilesGoToTheRootOrTheTemporaryFolder) {
  auto tmp = store_.New(Background());
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message();
  const char* env = ::getenv("TMPDIR");
  fs::path expect = (env && *env) ? fs::path(env) : fs::path("/tmp");
  EXPECT_EQ(fs::path((*tmp)->Name()).parent_path(), expect.lexically_normal());
  // This file lies in the system's temporary folder, outside the fixture's own, so it is removed
  // by hand.
  fs::remove((*tmp)->Name());

  // The trailing slash exercises the branch in New that adds no second one.
  ASSERT_FALSE(store_.SetFileRoot(Background(), dir_.path().string() + "/"));
  EXPECT_EQ(store_.FileRoot(), dir_.path().string() + "/");  // kept exactly as given
  auto a = store_.New(Background());
  auto b = store_.New(Background());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->Name(), (*b)->Name());
  EXPECT_EQ(fs::path((*a)->Name()).parent_path(), dir_.path());
  EXPECT_EQ(StatPath((*a)->Name())->mode & 0777, 0600u);
  ASSERT_EQ(*(*a)->Write("data"), 4u);
  // The write left the position at 4, so reading the data back needs a seek to the start.
  ASSERT_EQ(*(*a)->Seek(0, SEEK_SET), 0);
  char buf[4];
  EXPECT_EQ(*(*a)->Read(buf), 4u);  // opened for reading and writing
}

// Covers both refusals, a path that is not a folder and one that does not exist, and then checks
// that the root set first is still there.
TEST_F(FileStoreTest, SetFileRootRefusalsKeepThePreviousRoot) {
  testing::LogCapture logs;
  ASSERT_FALSE(store_.SetFileRoot(Background(), dir_.path().string()));
  const std::string file = dir_.Join("plain.txt");
  WriteFile(file, "x");
  Error notDir = store_.SetFileRoot(Background(), file);
  EXPECT_EQ(notDir.Message(), "could not set file root: path is not a directory '" + file + "'");
  // The message names the path, while the cause is the fixed error without it.
  EXPECT_EQ(notDir.Cause().Message(), "could not set file root: path is not a directory");
  EXPECT_EQ(logs.Count({"level=error", "msg=\"could not set file root: path is not a directory\""}),
            1);

  const std::string missing = dir_.Join("nowhere");
  EXPECT_EQ(store_.SetFileRoot(Background(), missing).Message(),
            "could not set file root: stat " + missing + ": No such file or directory");
  EXPECT_EQ(store_.FileRoot(), dir_.path().string());
}

TEST_F(FileStoreTest, FileRootRecreatesItsFolderOwnerOnly) {
  testing::LogCapture logs;
  EXPECT_EQ(store_.FileRoot(), "");  // none set: the failed creation is logged
  EXPECT_EQ(logs.Count({"level=error", "unable to create missing temp directory"}), 1);

  const std::string root = dir_.Join("work");
  fs::create_directories(root + "/sub");
  ASSERT_FALSE(store_.SetFileRoot(Background(), root + "/sub"));
  // Removes the root and its parent, so FileRoot has two levels to make; both must be 0700, as
  // mkdirAll hands its mode on to the parents.
  fs::remove_all(root);
  // The folder and its missing parents are made again.
  EXPECT_EQ(store_.FileRoot(), root + "/sub");
  EXPECT_EQ(StatPath(root + "/sub")->mode & 0777, 0700u);
  EXPECT_EQ(StatPath(root)->mode & 0777, 0700u);
}

TEST_F(FileStoreTest, HashAndDelete) {
  const std::string empty = dir_.Join("empty");
  const std::string abc = dir_.Join("abc");
  WriteFile(empty, "");
  WriteFile(abc, "abc");
  // The MD5 of empty input: the first read already returns 0, and the digest is finished without
  // any data.
  EXPECT_EQ(*store_.Hash(Background(), empty), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(*store_.Hash(Background(), abc), "900150983cd24fb0d6963f7d28e17f72");
  // Three blocks of 65536 bytes hold 196608, so 200000 bytes take at least four reads. Only the
  // length of the result is checked.
  std::string big(200000, 'v');
  WriteFile(abc, big);  // spans several reads
  EXPECT_EQ(store_.Hash(Background(), abc)->size(), 32u);
  const std::string missing = dir_.Join("gone");
  EXPECT_EQ(
      store_.Hash(Background(), missing).error().Message(),
      "could not hash file '" + missing + "': open " + missing + ": No such file or directory");

  EXPECT_FALSE(store_.Delete(Background(), abc));
  EXPECT_FALSE(fs::exists(abc));
  const std::string sub = dir_.Join("emptydir");
  fs::create_directory(sub);
  EXPECT_FALSE(store_.Delete(Background(), sub));
  // The first Delete removed the file, so a second one is an error, not a silent success.
  EXPECT_EQ(store_.Delete(Background(), abc).Message(),
            "remove " + abc + ": No such file or directory");
}

TEST(FileStoreKernel, FoundByKey) {
  auto k = kernel::Kernel::New(Background());
  // Held as the interface because the key is typed on it. This pointer also lets the state be read
  // after StopAll.
  std::shared_ptr<FilesystemManageri> svc = std::make_shared<fileSystemManager>();
  ASSERT_FALSE(kernel::AddService(k.get(), ServiceKeyFilesystemManager, svc));
  ASSERT_FALSE(k->StartAll(Background()));
  auto found = kernel::GetService(k.get(), ServiceKeyFilesystemManager);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->State(), kernel::State::kRunning);
  k->StopAll(Background());
  EXPECT_EQ(svc->State(), kernel::State::kStopped);
}

}  // namespace
}  // namespace vexo::transfer
