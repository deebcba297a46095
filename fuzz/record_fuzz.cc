// Arbitrary bytes as a stored continuous hash record: the reader must reject
// or accept them without crashing, and whatever it accepts must survive a
// write and a second read unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hashing/algos/phash_record.h"

namespace {

bool SameBits(const vexo::hashing::ImagePHashData& a, const vexo::hashing::ImagePHashData& b) {
  if (a.ContentWidth != b.ContentWidth || a.ContentHeight != b.ContentHeight) return false;
  if (a.Hash.size() != b.Hash.size()) return false;
  for (size_t i = 0; i < a.Hash.size(); ++i) {
    if (a.Hash[i].size() != b.Hash[i].size()) return false;
    for (size_t j = 0; j < a.Hash[i].size(); ++j) {
      float x = a.Hash[i][j], y = b.Hash[i][j];
      if (!(x == y || (std::isnan(x) && std::isnan(y))) || std::signbit(x) != std::signbit(y)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = vexo::hashing::ParseImagePHashData(std::span<const uint8_t>(data, size));
  if (!parsed.ok()) return 0;
  auto again = vexo::hashing::ParseImagePHashData(vexo::hashing::EncodeImagePHashData(*parsed));
  if (!again.ok() || !SameBits(*parsed, *again)) std::abort();
  return 0;
}
