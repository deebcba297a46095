// The local file store ("Filesystem Manager"): the one place through which
// the transfer engine touches the local file system. Paths are used exactly
// as given (uploads come from wherever the user keeps them, downloads go
// wherever the application asks); the file root only decides where New
// creates files. Every operation that needs the running state fails, before
// any system call, with "current state <name>" inside its own wrapper.
#pragma once

#include <fcntl.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "kernel/kernel.h"
#include "transfer/file.h"
#include "transfer/keys.h"
#include "transfer/service_state.h"

namespace vexo::transfer {

// The two ways the engine opens files: read-only for uploads; write-only
// with create, neither truncating nor appending, for downloads.
inline constexpr int uploadOpenFlags = O_RDONLY;
inline constexpr int downloadOpenFlags = O_WRONLY | O_CREAT;
// Files a download creates: read and write for all, before the umask.
inline constexpr mode_t newFilePerm = 0666;

class FilesystemManageri : public kernel::Servicer {
 public:
  // Opens path with the given flags (newFilePerm for a file it creates). A
  // system failure (missing, unreadable, not a regular file) is returned as
  // the system gives it.
  virtual Result<std::unique_ptr<File>> Open(const Context& ctx, const std::string& path,
                                             int flags) = 0;
  // A new empty file with a unique name inside the root (the system's
  // temporary folder while no root is set), created exclusively, read-write,
  // owner-only.
  virtual Result<std::unique_ptr<File>> New(const Context& ctx) = 0;
  virtual Result<FileInfo> Stat(const Context& ctx, const std::string& path) = 0;
  // Removes a file or an empty folder.
  virtual Error Delete(const Context& ctx, const std::string& path) = 0;
  // The file's MD5 as 32 lowercase hexadecimal characters, streamed.
  virtual Result<std::string> Hash(const Context& ctx, const std::string& path) = 0;
  // Makes an existing folder the root, stored exactly as given.
  virtual Error SetFileRoot(const Context& ctx, const std::string& path) = 0;
  // The root, its folder (and missing parents) created owner-only first when
  // missing; a failed creation is logged and the root returned all the same.
  virtual std::string FileRoot() = 0;
};

class fileSystemManager final : public FilesystemManageri {
 public:
  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override;
  void Stop(const Context& ctx) override;

  Result<std::unique_ptr<File>> Open(const Context& ctx, const std::string& path,
                                     int flags) override;
  Result<std::unique_ptr<File>> New(const Context& ctx) override;
  Result<FileInfo> Stat(const Context& ctx, const std::string& path) override;
  Error Delete(const Context& ctx, const std::string& path) override;
  Result<std::string> Hash(const Context& ctx, const std::string& path) override;
  Error SetFileRoot(const Context& ctx, const std::string& path) override;
  std::string FileRoot() override;

 private:
  ServiceState state_;
  std::mutex mu_;  // guards root_
  std::string root_;
};

}  // namespace vexo::transfer
