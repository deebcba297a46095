#include "hashing/algos/md5_hasher.h"
#include "hashing/algos/phash_hasher.h"
#include "hashing/mirra.h"
#include "log/log.h"

namespace vexo::hashing {

namespace {
Error registerDefault(Mirra& m, std::shared_ptr<const DefaultConfigHasher> h) {
  if (Error e = m.Register(h, h->DefaultConfig())) return e;
  log::WithField("Hasher", h->String()).Info("registered hashing algorithm");
  return {};
}
}  // namespace

Error RegisterAll(Mirra& m) {
  if (Error e = registerDefault(m, std::make_shared<algos::FileMD5>())) return e;
  return registerDefault(m, std::make_shared<algos::ImagePHash>());
}

}  // namespace vexo::hashing
