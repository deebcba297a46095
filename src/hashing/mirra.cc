#include "hashing/mirra.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <vector>

#include "hashing/imageio/memory_budget.h"
#include "hashing/imageio/source.h"
#include "log/log.h"

namespace vexo::hashing {

const Error& ErrHasherAlreadyRegistered() {
  static const Error& e =
      Immortal(Error::Fixed("ErrHasherAlreadyRegistered", "hasher already registered"));
  return e;
}

const Error& ErrFileChanged() {
  static const Error& e =
      Immortal(Error::Fixed("ErrFileChanged", "the file changed while it was being hashed"));
  return e;
}

namespace {

struct fileStamp {
  off_t size = 0;
  int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const fileStamp&) const = default;
};

fileStamp stampOf(const struct stat& st) {
#ifdef __APPLE__
  return fileStamp{st.st_size, st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
#else
  return fileStamp{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
}

}  // namespace

// Files below this size are read whole once, and every hasher reads that
// copy instead of the file: the MD5 hasher and the picture decoder would
// otherwise each read it through the system, which for an ordinary picture
// costs about as much as resizing it. The size is that below which picture
// memory is not counted either.
constexpr uint64_t kReadWholeBelow = imageio::kUncountedPictureBytes;

struct OpenedFile {
  int fd = -1;
  std::optional<imageio::FileSource> file;
  // The whole file, and a source over it, when it is small.
  std::unique_ptr<uint8_t[]> bytes;
  std::optional<imageio::MemorySource> memory;
  // Size and modification time at open.
  fileStamp opened;
  ~OpenedFile() {
    if (fd >= 0) close(fd);
  }
  imageio::ByteSource& Source() {
    if (memory) return *memory;
    return *file;
  }
  // Reads a small file whole. Anything unusual (a read error, a file that
  // ends early or goes on past its size) leaves the file to be read as it
  // is, where the hashers meet it as they would have.
  void ReadWhole() {
    const uint64_t size = file->Size();
    if (size == 0 || size >= kReadWholeBelow) return;
    // Not zeroed first: the read fills it.
    bytes.reset(new uint8_t[size]);
    size_t done = 0;
    while (done < size) {
      const ssize_t r = pread(fd, bytes.get() + done, size - done, static_cast<off_t>(done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    uint8_t probe;
    ssize_t more;
    do {
      more = pread(fd, &probe, 1, static_cast<off_t>(size));
    } while (more < 0 && errno == EINTR);
    if (done != size || more != 0) {
      bytes.reset();
      return;
    }
    memory.emplace(std::span<const uint8_t>(bytes.get(), size));
  }
  // Whether the file still has the size and modification time it had at open.
  Result<bool> Unchanged() const {
    struct stat st;
    if (fstat(fd, &st) != 0) return ErrnoError(errno);
    return stampOf(st) == opened;
  }
};

Result<std::shared_ptr<OpenedFile>> OpenForHashing(const std::string& path) {
  // The system would open the name up to the NUL; the whole name names no file.
  if (path.find('\0') != std::string::npos) return Wrap(ErrnoError(EINVAL), "open {}", path);
  auto f = std::make_shared<OpenedFile>();
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without writers.
  f->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (f->fd < 0) return Wrap(ErrnoError(errno), "open {}", path);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return Wrap(ErrnoError(errno), "stat {}", path);
  if (S_ISDIR(st.st_mode)) return Errorf("read {}: is a directory", path);
  if (!S_ISREG(st.st_mode)) return Errorf("read {}: not a regular file", path);
  f->opened = stampOf(st);
  // Regular files never block; reads go back to the ordinary blocking mode.
  fcntl(f->fd, F_SETFL, fcntl(f->fd, F_GETFL) & ~O_NONBLOCK);
  ASSIGN_OR_RETURN(auto src, imageio::FileSource::FromFd(f->fd));
  f->file.emplace(src);
  f->ReadWhole();
  return f;
}

Error Mirra::Register(std::shared_ptr<const Hasher> hasher, HasherConfig cfg) {
  std::unique_lock l(hasherMU_);
  const std::string name = hasher->String();
  log::WithField("Hasher", name).Debug("attempting to register hasher");
  if (hashers_.count(name)) {
    log::WithField("Hasher", name).Warning("unable to register hasher");
    return HasherError(*hasher, "cannot register hasher", ErrHasherAlreadyRegistered());
  }
  hashers_.emplace(name, std::move(hasher));
  defaultConfig_ = defaultConfig_.WithHasherConfig(name, [&](const HasherConfig&) { return cfg; });
  log::WithField("Hasher", name).Info("hasher successfully registered");
  return {};
}

void Mirra::SetConfig(Config cfg) {
  std::unique_lock l(hasherMU_);
  if (!cfg.HasherConfigs)
    cfg.HasherConfigs = std::make_shared<const std::map<std::string, HasherConfig>>();
  defaultConfig_ = std::move(cfg);
}

hashOpt Mirra::prepare(const std::vector<HashOptFunc>& opts) const {
  hashOpt o{defaultConfig_, {}};
  for (const auto& f : opts) f(o);
  return o;
}

Result<HashList> Mirra::GetHashes(const std::string&, const imageio::ByteSource& file,
                                  const std::vector<HashOptFunc>& opts) const {
  const Context& ctx = file.context();
  std::shared_lock l(hasherMU_);
  hashOpt o = prepare(opts);
  HashList result = o.reusedHashes;
  SourceTypeSet generated;
  for (const auto& h : result) generated.insert(h->SourceType);
  for (const auto& [name, hasher] : hashers_) {
    RETURN_IF_ERROR(ctx.Err());
    if (!o.config.CanRun(name)) {
      log::WithField("Hasher", name).Debug("hasher disabled, skipping");
      continue;
    }
    log::WithField("Hasher", name).Trace("getting hashes");
    auto out = hasher->Hash(file, o.config.For(name), generated);
    // A hasher cut short may take what it read for the whole file (a
    // picture that "does not decode", a damaged document): its answer, or
    // its failure, counts only if the call is still live.
    if (Error e = ctx.Err()) out = e;
    if (!out.ok()) {
      Error err = HasherError(*hasher, "could not calculate hashes", out.error());
      log::WithField("Hasher", name).WithError(err).Error("could not calculate hashes");
      return err;
    }
    if (!out->handled) continue;
    for (auto& h : out->hashes) {
      generated.insert(h->SourceType);
      result.push_back(std::move(h));
    }
  }
  log::WithField("HashCount", result.size()).Debug("calculated hashes");
  return result;
}

Result<HashList> Mirra::hashUnchangedFile(const Context& ctx, const std::string& path,
                                          std::shared_ptr<OpenedFile> file,
                                          const std::vector<HashOptFunc>& opts) const {
  // A file truncated or rewritten while it is read would get the hash of a
  // mixture that never existed as a file. Once is bad luck (a save finishing
  // as it is read), twice is a file being written: it cannot be hashed now.
  for (int attempt = 1;; ++attempt) {
    imageio::ByteSource& source = file->Source();
    source.BindContext(ctx);
    auto hashes = GetHashes(path, source, opts);
    if (!hashes.ok() && ctx.Done()) return hashes;
    auto unchanged = file->Unchanged();
    if (!unchanged.ok()) return Wrap(unchanged.error(), "stat {}", path);
    if (*unchanged) return hashes;
    if (attempt == 2) return Wrap(ErrFileChanged(), "read {}", path);
    log::WithField("Filepath", path).Info("file changed while being hashed, hashing it again");
    ASSIGN_OR_RETURN(auto reopened, OpenForHashing(path));
    file = std::move(reopened);
  }
}

Result<HashList> Mirra::GetHashesF(const Context& ctx, const std::string& path,
                                   const std::vector<HashOptFunc>& opts) const {
  RETURN_IF_ERROR(ctx.Err());
  auto f = OpenForHashing(path);
  if (!f.ok()) {
    log::WithField("Filepath", path).WithError(f.error()).Error("could not open file for hashing");
    return f.error();
  }
  log::WithField("Filepath", path).Debug("getting hashes for file");
  return hashUnchangedFile(ctx, path, std::move(*f), opts);
}

std::vector<Id> Mirra::HashesMatchAll(const HashList& hashes, const HashCheck& check,
                                      const std::vector<HashOptFunc>& opts) const {
  std::shared_lock l(hasherMU_);
  hashOpt o = prepare(opts);
  std::vector<Id> combined;
  for (const auto& [name, hasher] : hashers_) {
    if (!o.config.CanRun(name)) {
      log::WithField("Hasher", name).Debug("hasher disabled, skipping");
      continue;
    }
    log::WithField("Hasher", name).Trace("checking for matches");
    auto ids = hasher->CheckAll(hashes, check, o.config.For(name));
    if (!ids.ok()) {
      log::WithField("Hasher", name)
          .WithError(ids.error())
          .Warning("hasher could not check for potential match");
      continue;
    }
    combined.insert(combined.end(), ids->begin(), ids->end());
  }
  std::vector<Id> unique;
  std::set<Id> seen;
  for (Id id : combined) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  return unique;
}

std::optional<Id> Mirra::HashesMatch(const HashList& hashes, const HashCheck& check,
                                     const std::vector<HashOptFunc>& opts) const {
  auto all = HashesMatchAll(hashes, check, opts);
  if (all.empty()) return std::nullopt;
  return all.front();
}

Result<std::vector<Id>> Mirra::FileMatchesAll(const std::string& path,
                                              const imageio::ByteSource& file,
                                              const HashCheck& check,
                                              const std::vector<HashOptFunc>& opts) const {
  ASSIGN_OR_RETURN(auto hashes, GetHashes(path, file, opts));
  return HashesMatchAll(hashes, check, opts);
}

Result<std::optional<Id>> Mirra::FileMatches(const std::string& path,
                                             const imageio::ByteSource& file,
                                             const HashCheck& check,
                                             const std::vector<HashOptFunc>& opts) const {
  ASSIGN_OR_RETURN(auto all, FileMatchesAll(path, file, check, opts));
  if (all.empty()) return std::optional<Id>();
  return std::optional<Id>(all.front());
}

Result<std::vector<Id>> Mirra::FileMatchesAllF(const Context& ctx, const std::string& path,
                                               const HashCheck& check,
                                               const std::vector<HashOptFunc>& opts) const {
  RETURN_IF_ERROR(ctx.Err());
  auto f = OpenForHashing(path);
  if (!f.ok()) return Wrap(f.error(), "could not open file for hashing");
  log::WithField("Filepath", path).Debug("checking for potential matches for file");
  ASSIGN_OR_RETURN(auto hashes, hashUnchangedFile(ctx, path, std::move(*f), opts));
  return HashesMatchAll(hashes, check, opts);
}

Result<std::optional<Id>> Mirra::FileMatchesF(const Context& ctx, const std::string& path,
                                              const HashCheck& check,
                                              const std::vector<HashOptFunc>& opts) const {
  ASSIGN_OR_RETURN(auto all, FileMatchesAllF(ctx, path, check, opts));
  if (all.empty()) return std::optional<Id>();
  return std::optional<Id>(all.front());
}

Error Mirra::Run(const Context&, kernel::Kernel* k) {
  std::unique_lock l(stateMU_);
  k_ = k;
  state_ = kernel::State::kRunning;
  return {};
}

kernel::State Mirra::State() const {
  std::shared_lock l(stateMU_);
  return state_;
}

void Mirra::Stop(const Context&) {
  std::unique_lock l(stateMU_);
  state_ = kernel::State::kStopped;
}

}  // namespace vexo::hashing
