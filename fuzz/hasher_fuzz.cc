// The whole perceptual hasher on arbitrary bytes: recognition, decoding,
// layers, cropping, resampling and encoding must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hashing/algos/phash_config.h"
#include "hashing/algos/phash_hasher.h"
#include "hashing/imageio/source.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    vexo::log::SetLevel(vexo::log::Level::kPanic);
    return true;
  }();
  (void)quiet;
  vexo::hashing::algos::ImagePHash hasher;
  vexo::imageio::MemorySource src(std::span<const uint8_t>(data, size));
  vexo::hashing::ImagePHashConfig cfg;
  cfg.HashHiddenLayers = size % 2 == 1;  // reach hidden layers on half the inputs
  (void)hasher.Hash(src, cfg, {});
  return 0;
}
