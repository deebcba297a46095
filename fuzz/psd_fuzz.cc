// Arbitrary bytes through both Photoshop entry points: the merged picture and
// the full layer tree. Either may fail; neither may crash, hang or allocate
// beyond what the input could describe.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hashing/imageio/psd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::imageio::MemorySource src(std::span<const uint8_t>(data, size));
  (void)vexo::imageio::DecodePsdMerged(src);
  (void)vexo::imageio::ReadPsdLayers(src);
  return 0;
}
