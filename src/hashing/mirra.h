// Mirra, the hasher manager: a registry of hashers, the default
// configuration, and the operations that hash a file with every enabled
// hasher and check it against candidate hashes.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "hashing/hasher.h"
#include "kernel/kernel.h"

namespace vexo::hashing {

// An open file being hashed (OpenForHashing below).
struct OpenedFile;

class Mirra : public kernel::Servicer {
 public:
  Mirra() = default;

  Error Register(std::shared_ptr<const Hasher> hasher, HasherConfig cfg);
  void SetConfig(Config cfg);

  // Hashes `file` with every enabled hasher. The call runs under the context
  // bound to the source: once it ends, hashing stops at the next read or
  // stage and the call fails with the context's error, never with a partial
  // answer.
  Result<HashList> GetHashes(const std::string& path, const imageio::ByteSource& file,
                             const std::vector<HashOptFunc>& opts = {}) const;
  // Opens the file at `path` and hashes it under ctx. A file whose size or
  // modification time changed while it was hashed is hashed once more from a
  // fresh open; if it changes again it is refused (ErrFileChanged).
  Result<HashList> GetHashesF(const Context& ctx, const std::string& path,
                              const std::vector<HashOptFunc>& opts = {}) const;
  Result<HashList> GetHashesF(const std::string& path,
                              const std::vector<HashOptFunc>& opts = {}) const {
    return GetHashesF(Background(), path, opts);
  }
  // Never fails: a hasher that cannot check is skipped with a warning.
  std::vector<Id> HashesMatchAll(const HashList& hashes, const HashCheck& check,
                                 const std::vector<HashOptFunc>& opts = {}) const;
  std::optional<Id> HashesMatch(const HashList& hashes, const HashCheck& check,
                                const std::vector<HashOptFunc>& opts = {}) const;
  // As GetHashes, then HashesMatchAll.
  Result<std::vector<Id>> FileMatchesAll(const std::string& path, const imageio::ByteSource& file,
                                         const HashCheck& check,
                                         const std::vector<HashOptFunc>& opts = {}) const;
  Result<std::optional<Id>> FileMatches(const std::string& path, const imageio::ByteSource& file,
                                        const HashCheck& check,
                                        const std::vector<HashOptFunc>& opts = {}) const;
  // As GetHashesF under ctx, then HashesMatchAll.
  Result<std::vector<Id>> FileMatchesAllF(const Context& ctx, const std::string& path,
                                          const HashCheck& check,
                                          const std::vector<HashOptFunc>& opts = {}) const;
  Result<std::vector<Id>> FileMatchesAllF(const std::string& path, const HashCheck& check,
                                          const std::vector<HashOptFunc>& opts = {}) const {
    return FileMatchesAllF(Background(), path, check, opts);
  }
  Result<std::optional<Id>> FileMatchesF(const Context& ctx, const std::string& path,
                                         const HashCheck& check,
                                         const std::vector<HashOptFunc>& opts = {}) const;
  Result<std::optional<Id>> FileMatchesF(const std::string& path, const HashCheck& check,
                                         const std::vector<HashOptFunc>& opts = {}) const {
    return FileMatchesF(Background(), path, check, opts);
  }

  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override;
  void Stop(const Context& ctx) override;

 private:
  hashOpt prepare(const std::vector<HashOptFunc>& opts) const;
  Result<HashList> hashUnchangedFile(const Context& ctx, const std::string& path,
                                     std::shared_ptr<OpenedFile> file,
                                     const std::vector<HashOptFunc>& opts) const;

  mutable std::shared_mutex hasherMU_;
  Config defaultConfig_;
  std::map<std::string, std::shared_ptr<const Hasher>> hashers_;

  mutable std::shared_mutex stateMU_;
  kernel::Kernel* k_ = nullptr;
  kernel::State state_ = kernel::State::kInitialised;
};

// Registers the MD5 hasher and then the perceptual hasher, each with its
// default configuration; stops at the first error.
Error RegisterAll(Mirra& m);

// Opens a file for hashing. Anything but a regular file is refused, so a
// FIFO or device can never block a hashing worker.
Result<std::shared_ptr<OpenedFile>> OpenForHashing(const std::string& path);

// The cause of refusing a file that kept changing while it was hashed: its
// hashes would describe contents that never existed as a whole.
const Error& ErrFileChanged();

}  // namespace vexo::hashing
