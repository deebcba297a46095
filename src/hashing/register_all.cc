/*
 * Registers the built-in hashers with a Mirra, each under its own default configuration, and
 * returns the first error, so the second hasher is not tried once the first has failed.
 */
#include "hashing/algos/md5_hasher.h"
#include "hashing/algos/phash_hasher.h"
#include "hashing/mirra.h"
#include "log/log.h"

namespace vexo::hashing {

namespace {
Error registerDefault(Mirra& m, std::shared_ptr<const DefaultConfigHasher> h) {
  RETURN_IF_ERROR(m.Register(h, h->DefaultConfig()));
  log::WithField("Hasher", h->String()).Info("registered hashing algorithm");
  return {};
}
}  // namespace

Error RegisterAll(Mirra& m) {
  RETURN_IF_ERROR(registerDefault(m, std::make_shared<algos::FileMD5>()));
  return registerDefault(m, std::make_shared<algos::ImagePHash>());
}

}  // namespace vexo::hashing
