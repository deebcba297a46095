// The vocabulary of identity hashing: hashes, checks, hashers and the
// configuration that says which hashers run and how.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "hashing/imageio/source.h"

namespace vexo::hashing {

// One hash of one file.
struct Hash {
  std::string Value;       // printable value; may be empty (layer hashes have none)
  std::string SourceType;  // "file.md5", "image.phash.flat", "image.phash.layer.N..."
  std::vector<uint8_t> Data;

  // A copy: no caller gets a reference into a stored hash.
  std::vector<uint8_t> GetData() const { return Data; }
};

using HashPtr = std::shared_ptr<const Hash>;
using HashList = std::vector<HashPtr>;

// Media object identifiers supplied by the application.
using Id = int64_t;

// Which of a set of candidates a file is.
struct HashCheck {
  std::string Filename;
  std::map<Id, HashList> PotentialMatches;
};

// A hasher-specific configuration value (none for MD5, ImagePHashConfig for
// the perceptual hasher).
using HasherConfig = std::any;

using SourceTypeSet = std::set<std::string>;

struct HashOutcome {
  HashList hashes;
  // False when the hasher does not apply to the file or failed.
  bool handled = false;
};

class Hasher {
 public:
  virtual ~Hasher() = default;
  // The best match: by convention the first of CheckAll's answer.
  virtual Result<std::optional<Id>> Check(const HashList& hashes, const HashCheck& check,
                                          const HasherConfig& cfg) const {
    ASSIGN_OR_RETURN(auto all, CheckAll(hashes, check, cfg));
    if (all.empty()) return std::optional<Id>();
    return std::optional<Id>(all.front());
  }
  // The candidates that match the file whose hashes are `hashes`.
  virtual Result<std::vector<Id>> CheckAll(const HashList& hashes, const HashCheck& check,
                                           const HasherConfig& cfg) const = 0;
  // Hashes the file; skips source types already in `generated`.
  virtual Result<HashOutcome> Hash(const imageio::ByteSource& file, const HasherConfig& cfg,
                                   const SourceTypeSet& generated) const = 0;
  // The hasher's name, unique in a registry.
  virtual std::string String() const = 0;
};

class DefaultConfigHasher : public Hasher {
 public:
  virtual HasherConfig DefaultConfig() const = 0;
};

// An error raised on behalf of a hasher: "<name>::<context> - <cause>".
inline Error HasherError(const Hasher& h, const std::string& context, const Error& cause) {
  return Error::WithCause(h.String() + "::" + context + " - " + cause.Message(), cause);
}

const Error& ErrHasherAlreadyRegistered();

// Which hashers run and with which settings.
struct Config {
  std::optional<std::vector<std::string>> DisabledHasherNames;
  // If not empty, only these run (the disabled list is then ignored).
  std::optional<std::vector<std::string>> EnabledHasherNames;
  // Per-hasher configuration keyed by the hasher's name. Shared between a
  // call's private record and the default until a change copies it.
  std::shared_ptr<const std::map<std::string, HasherConfig>> HasherConfigs =
      std::make_shared<const std::map<std::string, HasherConfig>>();

  // A new Config whose entry for `name` is update(entry); this one is untouched.
  Config WithHasherConfig(const std::string& name,
                          const std::function<HasherConfig(const HasherConfig&)>& update) const {
    Config c = *this;
    auto copy = std::make_shared<std::map<std::string, HasherConfig>>(*HasherConfigs);
    HasherConfig current;
    if (auto it = copy->find(name); it != copy->end()) current = it->second;
    (*copy)[name] = update(current);
    c.HasherConfigs = std::move(copy);
    return c;
  }

  // Whether the hasher named `name` runs under this configuration.
  bool CanRun(const std::string& name) const {
    auto contains = [&](const std::vector<std::string>& l) {
      for (const auto& n : l) {
        if (n == name) return true;
      }
      return false;
    };
    if (EnabledHasherNames && !EnabledHasherNames->empty()) return contains(*EnabledHasherNames);
    if (!DisabledHasherNames || DisabledHasherNames->empty()) return true;
    return !contains(*DisabledHasherNames);
  }

  // The configuration for `name`, or an empty value.
  HasherConfig For(const std::string& name) const {
    auto it = HasherConfigs->find(name);
    return it == HasherConfigs->end() ? HasherConfig() : it->second;
  }
};

// The options of one call.
struct hashOpt {
  Config config;
  HashList reusedHashes;
};
using HashOptFunc = std::function<void(hashOpt&)>;

// An option replacing the call's configuration of one hasher by
// update(current). The update works on the hasher's own configuration type;
// an entry of another type is left as it is.
template <typename C>
HashOptFunc WithHasherConfig(const std::string& hasher_name, std::function<C(C)> update) {
  return [hasher_name, update = std::move(update)](hashOpt& o) {
    o.config = o.config.WithHasherConfig(hasher_name, [&](const HasherConfig& cur) {
      const C* typed = std::any_cast<C>(&cur);
      return typed ? HasherConfig(update(*typed)) : cur;
    });
  };
}

// An option handing the call hashes the caller already has for the file.
inline HashOptFunc WithReusedHashes(HashList hashes) {
  return [hashes = std::move(hashes)](hashOpt& o) { o.reusedHashes = hashes; };
}

}  // namespace vexo::hashing
