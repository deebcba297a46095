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

class Mirra : public kernel::Servicer {
 public:
  Mirra() = default;

  Error Register(std::shared_ptr<const Hasher> hasher, HasherConfig cfg);
  void SetConfig(Config cfg);

  Result<HashList> GetHashes(const std::string& path, const imageio::ByteSource& file,
                             const std::vector<HashOptFunc>& opts = {}) const;
  Result<HashList> GetHashesF(const std::string& path,
                              const std::vector<HashOptFunc>& opts = {}) const;
  // Never fails: a hasher that cannot check is skipped with a warning.
  std::vector<Id> HashesMatchAll(const HashList& hashes, const HashCheck& check,
                                 const std::vector<HashOptFunc>& opts = {}) const;
  std::optional<Id> HashesMatch(const HashList& hashes, const HashCheck& check,
                                const std::vector<HashOptFunc>& opts = {}) const;
  Result<std::vector<Id>> FileMatchesAll(const std::string& path, const imageio::ByteSource& file,
                                         const HashCheck& check,
                                         const std::vector<HashOptFunc>& opts = {}) const;
  Result<std::optional<Id>> FileMatches(const std::string& path, const imageio::ByteSource& file,
                                        const HashCheck& check,
                                        const std::vector<HashOptFunc>& opts = {}) const;
  Result<std::vector<Id>> FileMatchesAllF(const std::string& path, const HashCheck& check,
                                          const std::vector<HashOptFunc>& opts = {}) const;
  Result<std::optional<Id>> FileMatchesF(const std::string& path, const HashCheck& check,
                                         const std::vector<HashOptFunc>& opts = {}) const;

  Error Run(const Context& ctx, kernel::Kernel* k) override;
  kernel::State State() const override;
  void Stop(const Context& ctx) override;

 private:
  hashOpt prepare(const std::vector<HashOptFunc>& opts) const;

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
struct OpenedFile;
Result<std::shared_ptr<OpenedFile>> OpenForHashing(const std::string& path);

}  // namespace vexo::hashing
