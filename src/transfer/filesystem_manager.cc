/*
 * Implements the local file store as a thin layer over POSIX calls, `File` and `StatPath`, adding
 * a running-state check, logging and error wrappers. Open, New, Stat and Delete test `state_`
 * first; Hash and SetFileRoot get that test by going through Open and Stat, so their errors carry
 * two wrappers. SetFileRoot, New and FileRoot share `root_` under `mu_`. State is looked at on
 * entry only, so a file already handed out keeps working after Stop.
 */
#include "transfer/filesystem_manager.h"

#include <errno.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/hex.h"
#include "log/log.h"

namespace vexo::transfer {

namespace {

constexpr size_t kHashBlock = 64 * 1024;

// An empty TMPDIR counts as unset, so the result is never empty and New can look at its last
// character.
std::string tempDir() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// mkdir -p with `perm` for every folder it creates.
Error mkdirAll(const std::string& path, mode_t perm) {
  if (path.empty()) return Wrap(ErrnoError(ENOENT), "mkdir {}", path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Wrap(ErrnoError(ENOTDIR), "mkdir {}", path);
  }
  // Trailing slashes are skipped before the parent is cut off: "/a/b/" gives "/a". A name directly
  // under "/" or a relative name without a slash has no parent to make, which ends the recursion.
  size_t end = path.find_last_not_of('/');
  size_t slash = end == std::string::npos ? std::string::npos : path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(mkdirAll(path.substr(0, slash), perm));
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Another process may have made the folder since the stat above; that counts as success, while
    // a plain file of that name does not.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Wrap(ErrnoError(e), "mkdir {}", path);
  }
  return {};
}

// Digests from the file's current position to its end, so the caller passes a freshly opened file
// and still has to close it.
Result<std::string> md5Of(File& f) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    return Error::New("MD5 is not available");
  }
  std::vector<char> buf(kHashBlock);
  for (;;) {
    // A read may return less than the buffer holds; only 0 means the end, and only the n bytes
    // read are digested.
    ASSIGN_OR_RETURN(auto n, f.Read(buf));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return Error::New("MD5 failed");
  return HexString(std::span<const uint8_t>(digest, len));
}

}  // namespace

Error fileSystemManager::Run(const Context& ctx, kernel::Kernel*) {
  state_.Store(kernel::State::kRunning);
  log::WithContext(ctx).Info("fileSystemManager has been started");
  return {};
}

void fileSystemManager::Stop(const Context& ctx) {
  state_.Store(kernel::State::kStopped);
  log::WithContext(ctx).Info("fileSystemManager has been stopped");
}

kernel::State fileSystemManager::State() const {
  kernel::State s = state_.Load();
  log::WithField("State", kernel::StateString(s)).Trace("got current state");
  return s;
}

Result<std::unique_ptr<File>> fileSystemManager::Open(const Context& ctx, const std::string& path,
                                                      int flags) {
  if (Error err = state_.canRun()) {
    log::WithContext(ctx).WithField("Path", path).WithError(err).Error("could not open file");
    return Wrap(err, "could not stat open '{}'", path);
  }
  log::WithContext(ctx)
      .WithFields({{"Path", path}, {"Flag", flags}})
      .Debug("attempting to open file");
  return File::Open(path, flags, newFilePerm);
}

// Does not create the root folder: if it has gone since SetFileRoot, mkstemp fails until FileRoot
// has made it again.
Result<std::unique_ptr<File>> fileSystemManager::New(const Context& ctx) {
  if (Error err = state_.canRun()) {
    log::WithContext(ctx).WithError(err).Error("could not create new file");
    return Wrap(err, "could not create new file");
  }
  std::string dir;
  {
    // Copied so that the system calls below run without the lock.
    std::lock_guard l(mu_);
    dir = root_;
  }
  log::WithContext(ctx).WithField("RootDir", dir).Debug("attempting to create new file");
  if (dir.empty()) dir = tempDir();
  std::string name = dir + (dir.back() == '/' ? "" : "/") + "XXXXXX";
  // mkstemp overwrites the X's in place, so it needs a writable, NUL-terminated copy; the finished
  // path is then read back from `tmpl`.
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  int fd = ::mkstemp(tmpl.data());  // exclusive, read-write, 0600
  if (fd < 0) return Wrap(ErrnoError(errno), "open {}", name);
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<File>(fd, std::string(tmpl.data()));
}

Result<FileInfo> fileSystemManager::Stat(const Context& ctx, const std::string& path) {
  if (Error err = state_.canRun()) {
    log::WithContext(ctx).WithField("Path", path).WithError(err).Error("could not stat file");
    return Wrap(err, "could not stat file '{}'", path);
  }
  log::WithContext(ctx).WithField("Path", path).Debug("attempting to stat path");
  return StatPath(path);
}

Error fileSystemManager::Delete(const Context& ctx, const std::string& path) {
  if (Error err = state_.canRun()) {
    log::WithContext(ctx).WithField("Path", path).WithError(err).Error("could not delete file");
    return Wrap(err, "could not delete file '{}'", path);
  }
  log::WithContext(ctx).WithField("Path", path).Debug("attempting to delete file");
  // remove(3) unlinks a file and calls rmdir for a folder, so a folder with anything in it is
  // refused.
  if (::remove(path.c_str()) != 0) {
    return Wrap(ErrnoError(errno), "remove {}", path);
  }
  return {};
}

Result<std::string> fileSystemManager::Hash(const Context& ctx, const std::string& path) {
  auto f = Open(ctx, path, uploadOpenFlags);
  if (!f.ok()) {
    log::WithContext(ctx).WithField("Path", path).WithError(f.error()).Error("could not hash file");
    return Wrap(f.error(), "could not hash file '{}'", path);
  }
  log::WithContext(ctx).WithField("Path", path).Debug("attempting to hash file");
  // The result is kept aside so that the file is closed whether or not the digest succeeded.
  auto sum = md5Of(**f);
  (void)(*f)->Close();
  if (!sum.ok()) {
    log::WithContext(ctx).WithError(sum.error()).Error("could not hash file");
    return Wrap(sum.error(), "could not hash file");
  }
  log::WithContext(ctx).WithField("Hash", *sum).Trace("acquired hash of data");
  return sum;
}

Error fileSystemManager::SetFileRoot(const Context& ctx, const std::string& path) {
  log::WithContext(ctx).WithField("Path", path).Debug("attempting to set file root");
  auto info = Stat(ctx, path);
  if (!info.ok()) {
    log::WithContext(ctx)
        .WithField("Path", path)
        .WithError(info.error())
        .Error("could not set file root");
    return Wrap(info.error(), "could not set file root");
  }
  if (!info->isDir) {
    static const Error& notDir = Immortal(
        Error::Fixed("ErrNotDirectory", "could not set file root: path is not a directory"));
    log::WithContext(ctx).WithField("Path", path).Error(notDir.Message());
    return Error::WithCause(fmt::format("{} '{}'", notDir.Message(), path), notDir);
  }
  {
    // Reached only after every check has passed, so a refused path leaves the previous root in
    // place.
    std::lock_guard l(mu_);
    root_ = path;
  }
  log::WithContext(ctx).WithField("Path", path).Info("set file root");
  return {};
}

// Has no state check, so it answers before Run and after Stop too. The lock is held while folders
// are made, so New and SetFileRoot wait; with no root set, mkdirAll fails with ENOENT and "" is
// returned.
std::string fileSystemManager::FileRoot() {
  std::lock_guard l(mu_);
  if (Error err = mkdirAll(root_, 0700)) {
    log::WithField("Path", root_).WithError(err).Error("unable to create missing temp directory");
  }
  return root_;
}

}  // namespace vexo::transfer
