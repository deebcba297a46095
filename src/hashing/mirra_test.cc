/*
 * Tests the hasher manager from registration to matching, using fake hashers for order,
 * configuration and error handling, and real hashers for digests and cancellation. Most tests
 * register hashers on a fresh Mirra, hash a source or a temporary file, then compare the hash list
 * or the matched ids. Some fakes change the file or cancel the context in the middle of a call, so
 * the retry and cancellation paths run at a known point instead of by timing. An Error converts to
 * true when it is set, so ASSERT_FALSE around Register means that registration succeeded.
 */
#include "hashing/mirra.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "hashing/algos/md5_hasher.h"

namespace vexo::hashing {
namespace {

using algos::FileMD5;

// A hasher with canned answers that records what it was given.
class FakeHasher : public DefaultConfigHasher {
 public:
  // With check_error left out, the stored Error is empty and tests false, so CheckAll returns the
  // canned answer whatever hashes it is given.
  FakeHasher(std::string name, std::vector<Id> answer, Error check_error = {})
      : name_(std::move(name)), answer_(std::move(answer)), check_error_(std::move(check_error)) {}
  Result<std::vector<Id>> CheckAll(const HashList&, const HashCheck&,
                                   const HasherConfig& cfg) const override {
    // Recorded before the error return, so a failing check also leaves its configuration behind.
    last_config = cfg;
    if (check_error_) return check_error_;
    return answer_;
  }
  Result<HashOutcome> Hash(const imageio::ByteSource&, const HasherConfig& cfg,
                           const SourceTypeSet& generated) const override {
    last_config = cfg;
    // Handled with no hashes means "already there": Mirra keeps the reused hash and appends
    // nothing. Returning a hash here would put the same source type in the list twice.
    if (generated.count(name_)) return HashOutcome{{}, true};
    auto h = std::make_shared<hashing::Hash>();
    h->SourceType = name_;
    h->Value = "v-" + name_;
    return HashOutcome{{h}, true};
  }
  std::string String() const override { return name_; }
  HasherConfig DefaultConfig() const override { return std::string("default"); }

  // Mutable because Hash and CheckAll are const. It holds only the configuration of the latest
  // call, so a test must read it before making the next one.
  mutable HasherConfig last_config;

 private:
  std::string name_;
  std::vector<Id> answer_;
  Error check_error_;
};

HashPtr MakeHash(std::string source_type, std::string value) {
  auto h = std::make_shared<Hash>();
  h->SourceType = std::move(source_type);
  h->Value = std::move(value);
  return h;
}

// Keeps the order of the list, which is what the tests on ordering compare.
std::vector<std::string> SourceTypes(const HashList& l) {
  std::vector<std::string> out;
  for (const auto& h : l) out.push_back(h->SourceType);
  return out;
}

TEST(Config, WhichHashersRun) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    Names enabled, disabled;
    bool md5, phash;
  };
  // An empty list counts as no list: with both empty, both hashers run. Otherwise a non-empty
  // enabled list decides alone, which is why file.md5 runs in the third case although it is also
  // disabled.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {Names(std::vector<std::string>{}), Names(std::vector<std::string>{}), true, true},
      {Names{{"file.md5"}}, Names{{"file.md5"}}, true, false},  // the enabled list wins
      {std::nullopt, Names{{"image.phash"}}, true, false},
      {std::nullopt, Names{{"IMAGE.PHASH"}}, true, true},  // names compare exactly
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.EnabledHasherNames = c.enabled;
    cfg.DisabledHasherNames = c.disabled;
    EXPECT_EQ(cfg.CanRun("file.md5"), c.md5);
    EXPECT_EQ(cfg.CanRun("image.phash"), c.phash);
  }
}

TEST(Mirra, DuplicateRegistrationFailsAndKeepsTheFirst) {
  Mirra m;
  auto first = std::make_shared<FileMD5>();
  ASSERT_FALSE(m.Register(first, {}));
  // HasherError puts the hasher's name in front of the message and keeps the cause, so Is still
  // finds ErrHasherAlreadyRegistered beneath it.
  Error e = m.Register(std::make_shared<FakeHasher>("file.md5", std::vector<Id>{1}), {});
  EXPECT_EQ(e.Message(), "file.md5::cannot register hasher - hasher already registered");
  EXPECT_TRUE(Is(e, ErrHasherAlreadyRegistered()));
  HashCheck check;
  check.PotentialMatches[1] = {MakeHash("file.md5", "x")};
  EXPECT_EQ(m.HashesMatchAll({MakeHash("file.md5", "x")}, check), std::vector<Id>{1});
}

TEST(Mirra, ReusedHashesComeFirstAndAreNotRecomputed) {
  Mirra m;
  ASSERT_FALSE(m.Register(std::make_shared<FakeHasher>("a", std::vector<Id>{}), {}));
  ASSERT_FALSE(m.Register(std::make_shared<FakeHasher>("b", std::vector<Id>{}), {}));
  std::vector<uint8_t> bytes;
  imageio::MemorySource src(bytes);
  // The list starts as the reused {b}. Hashers then run in name order, as the registry is a
  // std::map: "a" adds its hash, and "b" finds its source type already generated and adds none.
  // The result is b, a, with b still holding "old".
  auto got = m.GetHashes("f", src, {WithReusedHashes({MakeHash("b", "old")})});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(SourceTypes(*got), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ((*got)[0]->Value, "old");
}

TEST(Mirra, MatchesAreTheUnionInFirstSeenOrderAndFailingHashersAreSkipped) {
  Mirra m;
  ASSERT_FALSE(m.Register(std::make_shared<FakeHasher>("a", std::vector<Id>{7, 9}), {}));
  ASSERT_FALSE(m.Register(std::make_shared<FakeHasher>("b", std::vector<Id>{9, 4}), {}));
  ASSERT_FALSE(m.Register(
      std::make_shared<FakeHasher>("c", std::vector<Id>{5}, Error::New("broken blob")), {}));
  // The answers join in name order as 7, 9, 9, 4, and the second 9 is dropped. The failing "c"
  // costs only its own answer, and its 5 never appears.
  EXPECT_EQ(m.HashesMatchAll({}, HashCheck{}), (std::vector<Id>{7, 9, 4}));
  EXPECT_EQ(m.HashesMatch({}, HashCheck{}), std::optional<Id>(7));

  Config only_c;
  only_c.EnabledHasherNames = std::vector<std::string>{"c"};
  // SetConfig replaces the whole default configuration, including the entries that Register
  // stored. Now only the failing hasher runs, so the union is empty and HashesMatch has no first
  // element to return.
  m.SetConfig(only_c);
  EXPECT_TRUE(m.HashesMatchAll({}, HashCheck{}).empty());
  EXPECT_EQ(m.HashesMatch({}, HashCheck{}), std::nullopt);
}

TEST(Mirra, PerCallConfigurationNeverLeaks) {
  Mirra m;
  auto fake = std::make_shared<FakeHasher>("a", std::vector<Id>{});
  ASSERT_FALSE(m.Register(fake, std::string("default")));
  // The function receives the registered value and returns the one to use. It runs on the copy of
  // the default configuration that prepare makes for each call, so the second call below, made
  // without the option, sees plain "default" again.
  auto opt = WithHasherConfig<std::string>("a", [](std::string s) { return s + "+override"; });
  (void)m.HashesMatchAll({}, HashCheck{}, {opt});
  EXPECT_EQ(std::any_cast<std::string>(fake->last_config), "default+override");
  (void)m.HashesMatchAll({}, HashCheck{});
  EXPECT_EQ(std::any_cast<std::string>(fake->last_config), "default");
}

// The file exists only as long as the object, so the object must outlive each call that opens its
// path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // The process id separates test processes running at once, and the counter separates files
    // within one process.
    path_ = std::filesystem::temp_directory_path() / ("mirra-" + std::to_string(getpid()) + "-" +
                                                       std::to_string(counter_++));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test can open it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(FileMD5, HashesWholeFilesAndMatchesExactly) {
  Mirra m;
  ASSERT_FALSE(m.Register(std::make_shared<FileMD5>(), {}));
  // The empty file is never copied to memory, as ReadWhole returns at size 0, so its digest comes
  // through the file source.
  TempFile empty(""), abc("abc");
  auto e = m.GetHashesF(empty.path());
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 1u);
  EXPECT_EQ((*e)[0]->Value, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ((*e)[0]->SourceType, "file.md5");
  EXPECT_TRUE((*e)[0]->Data.empty());

  auto h = m.GetHashesF(abc.path());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)[0]->Value, "900150983cd24fb0d6963f7d28e17f72");

  HashCheck check;
  // Candidate 1 is equal; 2 differs only in letter case and must not match; 3 matches through the
  // second of its hashes; 4 has the right value under another source type. That leaves 1 and 3.
  check.PotentialMatches[1] = {MakeHash("file.md5", "900150983cd24fb0d6963f7d28e17f72")};
  check.PotentialMatches[2] = {MakeHash("file.md5", "900150983CD24FB0D6963F7D28E17F72")};
  check.PotentialMatches[3] = {MakeHash("image.phash.flat", "x"),
                               MakeHash("file.md5", "900150983cd24fb0d6963f7d28e17f72")};
  check.PotentialMatches[4] = {MakeHash("other", "900150983cd24fb0d6963f7d28e17f72")};
  auto ids = m.FileMatchesAllF(abc.path(), check);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<Id>{1, 3}));
  // Candidate 3 holds this very hash, but the only registered hasher compares file.md5 hashes, so
  // nothing matches.
  EXPECT_TRUE(m.HashesMatchAll({MakeHash("image.phash.flat", "x")}, check).empty());
}

// Small files are hashed from one copy in memory, large ones as they are
// read: either way the digest of the bytes, and an ended call fails.
TEST(FileMD5, SameDigestFromTheCopyInMemoryAndFromTheFile) {
  std::string content(3 << 20, '\0');
  // Keeps bits 24 to 31 of the product, so neighbouring bytes differ: index 1 gives 0x9E and index
  // 2 gives 0x3C. A block read twice or out of order would then change the digest, which constant
  // content could hide.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 24);
  // The sizes are 3 MiB and 6 MiB. Both paths are covered only while kReadWholeBelow is above the
  // first and not above the second.
  TempFile small(content), large(content + content);
  Mirra m;
  ASSERT_FALSE(m.Register(std::make_shared<FileMD5>(), {}));
  for (const TempFile* f : {&small, &large}) {
    auto hashes = m.GetHashesF(f->path());
    ASSERT_TRUE(hashes.ok());
    // Opened directly, without OpenForHashing, so the expected digest comes from a file source for
    // both sizes.
    const int fd = ::open(f->path().c_str(), O_RDONLY | O_CLOEXEC);
    auto src = imageio::FileSource::FromFd(fd);
    ASSERT_TRUE(src.ok());
    auto read = algos::MD5Hex(*src);
    ::close(fd);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ((*hashes)[0]->Value, *read) << f->path();
  }
  imageio::MemorySource memory(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  // The context has ended before the first read. The bytes are all in memory and no system read
  // could fail, so the error has to come from the context.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  memory.BindContext(ctx);
  EXPECT_FALSE(algos::MD5Hex(memory).ok());
}

TEST(FileMD5, SkipsWorkAlreadyDone) {
  FileMD5 md5;
  // A source that fails every read proves the file is not read.
  class FailingSource : public imageio::ByteSource {
   public:
    uint64_t Size() const override { return 10; }
    Result<size_t> ReadAt(uint64_t, void*, size_t) const override { return Error::New("read"); }
  } failing;
  auto skipped = md5.Hash(failing, {}, {"file.md5"});
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->handled);
  EXPECT_TRUE(skipped->hashes.empty());
  // The same source with nothing generated yet does fail, which shows that the success above came
  // from skipping the read.
  EXPECT_FALSE(md5.Hash(failing, {}, {}).ok());
}

TEST(Mirra, FilesThatCannotBeHashedFailWithoutBlocking) {
  Mirra m;
  ASSERT_FALSE(m.Register(std::make_shared<FileMD5>(), {}));
  auto missing = m.GetHashesF("/nonexistent/file.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/file.png: No such file or directory");

  // A directory can be opened read-only, so the refusal comes from the file type check after
  // fstat, not from open.
  auto dir = m.GetHashesF(std::filesystem::temp_directory_path().string());
  EXPECT_FALSE(dir.ok());

  // A FIFO without a writer would block a plain open and read forever.
  std::string fifo = std::filesystem::temp_directory_path() / ("mirra-fifo-" + std::to_string(getpid()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the open return without a writer, and the regular file check then refuses the
  // FIFO before anything reads from it.
  auto f = m.GetHashesF(fifo);
  EXPECT_FALSE(f.ok());
  auto matched = m.FileMatchesAllF(fifo, HashCheck{});
  ASSERT_FALSE(matched.ok());
  // Finding the prefix at position 0 is a starts-with test; the rest of the message depends on the
  // path.
  EXPECT_EQ(matched.error().Message().rfind("could not open file for hashing: ", 0), 0u);
  unlink(fifo.c_str());
}


// MD5 that then changes the file the first `changes` times it runs, as a
// writer would while the file is read.
class ChangingHasher : public DefaultConfigHasher {
 public:
  ChangingHasher(int changes, std::function<void()> change)
      : changes_(changes), change_(std::move(change)) {}
  Result<std::vector<Id>> CheckAll(const HashList& hashes, const HashCheck& check,
                                   const HasherConfig& cfg) const override {
    return FileMD5().CheckAll(hashes, check, cfg);
  }
  Result<HashOutcome> Hash(const imageio::ByteSource& file, const HasherConfig& cfg,
                           const SourceTypeSet& generated) const override {
    // The digest is taken before the change, so it describes the old content. Mirra has to discard
    // this successful answer when it sees the new stamp.
    auto out = FileMD5().Hash(file, cfg, generated);
    if (changes_ > 0) {
      --changes_;
      change_();
    }
    return out;
  }
  std::string String() const override { return "file.md5"; }
  HasherConfig DefaultConfig() const override { return {}; }

 private:
  mutable int changes_;
  std::function<void()> change_;
};

std::string MD5Of(const std::string& content) {
  imageio::MemorySource src(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  return *algos::MD5Hex(src);
}

TEST(Mirra, AFileThatChangesWhileHashedIsHashedAgainOnceThenRefused) {
  struct Change {
    const char* name;
    std::string after;  // the content once changed
  };
  const Change changes[] = {
      {"truncated", "abc"},
      // Same size: only the modification time tells.
      {"rewritten in place", "ABCDEF"},
  };
  for (const auto& c : changes) {
    // With one change, the second attempt reopens the file and finds it stable. With two, the
    // second attempt is disturbed as well, and there is no third.
    for (int times : {1, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << " " << times << " time(s)");
      TempFile f("abcdef");
      const std::string path = f.path();
      int changed = 0;
      auto change = [&] {
        // Rewrites the same file instead of replacing it by rename, so fstat on the descriptor
        // Mirra already holds sees the change.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.after;
        // An explicit, different time each change: a rewrite within one
        // clock tick of the open could otherwise keep it.
        struct timespec stamps[2] = {{0, UTIME_OMIT}, {1'000'000'000 + ++changed, 0}};
        // The times are 1000000001 and then 1000000002 seconds. The second change writes the same
        // content and size as the first, so only the differing time reveals it to the second
        // attempt.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), stamps, 0), 0);
      };
      Mirra m;
      ASSERT_FALSE(m.Register(std::make_shared<ChangingHasher>(times, change), {}));
      auto hashes = m.GetHashesF(path);
      if (times == 1) {
        ASSERT_TRUE(hashes.ok()) << hashes.error().Message();
        ASSERT_EQ(hashes->size(), 1u);
        EXPECT_EQ((*hashes)[0]->Value, MD5Of(c.after));
      } else {
        ASSERT_FALSE(hashes.ok());
        EXPECT_TRUE(Is(hashes.error(), ErrFileChanged()));
        EXPECT_EQ(hashes.error().Message(), "read " + path + ": the file changed while it was being hashed");
      }
    }
  }

  // Matching hashes the file the same way.
  TempFile f("abcdef");
  const std::string path = f.path();
  Mirra m;
  // Cutting six bytes to three changes the size, so no explicit time is needed here.
  ASSERT_FALSE(m.Register(std::make_shared<ChangingHasher>(
                              1, [&] { ASSERT_EQ(truncate(path.c_str(), 3), 0); }),
                          {}));
  HashCheck check;
  // Candidate 1 would match the discarded first digest and candidate 2 the digest after the
  // change, so the ids show which one was used.
  check.PotentialMatches[1] = {MakeHash("file.md5", MD5Of("abcdef"))};
  check.PotentialMatches[2] = {MakeHash("file.md5", MD5Of("abc"))};
  auto ids = m.FileMatchesAllF(path, check);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<Id>{2});
}

// A source that ends its context just before its n-th read, as a client
// cancelling at that moment would.
class CancelAtRead : public imageio::ByteSource {
 public:
  // Holds the inner source by reference, so that source must outlive this one.
  CancelAtRead(const imageio::ByteSource& inner, int n) : inner_(inner), left_(n) {
    auto [ctx, cancel] = WithCancel(Background());
    BindContext(ctx);
    cancel_ = cancel;
  }
  uint64_t Size() const override { return inner_.Size(); }
  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) const override {
    // Comparing with zero fires once, on read n. The context check that follows makes that same
    // read fail, before the inner source is touched.
    if (--left_ == 0) cancel_();
    if (Error e = context().Err()) return e;
    return inner_.ReadAt(offset, buf, n);
  }
  int reads_left() const { return left_; }

 private:
  const imageio::ByteSource& inner_;
  // Mutable because ReadAt is const, and atomic so that reads from several threads would each be
  // counted.
  mutable std::atomic<int> left_;
  CancelFunc cancel_;
};

TEST(Mirra, ACancelledCallNeverGetsAPartialAnswer) {
  Mirra m;
  ASSERT_FALSE(RegisterAll(m));
  for (const char* fixture : {"psd/gimp_tree.psd", "images/png_rgba8.png", "images/jpeg_rgb.jpg"}) {
    SCOPED_TRACE(fixture);
    std::ifstream in(std::string(VEXO_SOURCE_DIR) + "/tests/data/" + fixture, std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    imageio::MemorySource memory(bytes);
    auto whole = m.GetHashes(fixture, memory);
    ASSERT_TRUE(whole.ok());
    ASSERT_GE(whole->size(), 2u);  // a picture: MD5 and the perceptual hashes

    // The budget is too large to run out, so this source never cancels. What is missing from it
    // afterwards is the number of reads: 5 reads leave the maximum minus 5.
    CancelAtRead counting(memory, std::numeric_limits<int>::max());
    ASSERT_TRUE(m.GetHashes(fixture, counting).ok());
    const int reads = std::numeric_limits<int>::max() - counting.reads_left();

    // Cut the call short at every read the hashing makes: whichever hasher
    // or decoder is reading, the call fails with the cancellation.
    for (int n = 1; n <= reads; ++n) {
      CancelAtRead src(memory, n);
      auto cut = m.GetHashes(fixture, src);
      ASSERT_FALSE(cut.ok()) << "cancelled at read " << n << " of " << reads;
      // The cancellation arrives wrapped by HasherError, hence Is and not equality.
      ASSERT_TRUE(Is(cut.error(), ErrCanceled())) << cut.error().Message();
    }
  }

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  TempFile f("abc");
  auto before = m.GetHashesF(ctx, f.path());
  ASSERT_FALSE(before.ok());
  // Here the context is checked before the file is opened and its error is returned unwrapped, so
  // plain equality holds, for matching as well.
  EXPECT_EQ(before.error(), ErrCanceled());
  auto matched = m.FileMatchesAllF(ctx, f.path(), HashCheck{});
  ASSERT_FALSE(matched.ok());
  EXPECT_EQ(matched.error(), ErrCanceled());
}

}  // namespace
}  // namespace vexo::hashing
