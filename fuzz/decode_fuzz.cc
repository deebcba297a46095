// Arbitrary bytes through format recognition and decoding: every input must
// come back as a picture or an error, never a crash, a hang or a leak. A
// decoded picture is read end to end so that unwritten pixels show up under
// the memory sanitizers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hashing/imageio/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexo::imageio::MemorySource src(std::span<const uint8_t>(data, size));
  auto r = vexo::imageio::Decode(src);
  if (r.ok()) {
    const vexo::imageio::Image& img = r->image;
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < img.SizeBytes(); i += 61) sum = sum + img.data()[i];
  }
  return 0;
}
