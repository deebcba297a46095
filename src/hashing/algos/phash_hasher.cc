#include "hashing/algos/phash_hasher.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>

#include "hashing/algos/crop/crop.h"
#include "hashing/algos/phash_match.h"
#include "hashing/algos/phash_math.h"
#include "hashing/imageio/decode.h"
#include "hashing/imageio/psd.h"
#include "log/log.h"

namespace vexo::hashing::algos {

namespace {

// The name of the type a configuration value holds, as the error reports it.
std::string TypeName(const HasherConfig& cfg) {
  if (!cfg.has_value()) return "<nil>";
  int status = 0;
  char* demangled = abi::__cxa_demangle(cfg.type().name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : cfg.type().name();
  std::free(demangled);
  return name;
}

Error InvalidConfig(const HasherConfig& cfg) {
  return Errorf("invalid config type for PHash: {}", TypeName(cfg));
}

std::string_view SniffedFormat(const imageio::ByteSource& file) {
  uint8_t head[imageio::kSniffBytes];
  auto n = file.ReadAt(0, head, sizeof head);
  if (!n.ok()) return {};
  return imageio::SniffFormat(std::span<const uint8_t>(head, *n));
}

void LogDebugImageFailure(std::string_view msg, std::string_view field, std::string_view value,
                          const Error& err) {
  log::WithField(std::string(field), std::string(value)).WithError(err).Error(msg);
}

HashPtr HashPicture(const imageio::Image& picture, const ImagePHashConfig& cfg,
                    const std::string& source_type, bool with_value) {
  PictureHash ph = ComputePictureHash(picture, cfg, source_type, with_value,
                                      [](const imageio::Image& img, uint16_t min_alpha,
                                         uint16_t max_white) {
                                        return crop::FindContent(img, min_alpha, max_white);
                                      },
                                      LogDebugImageFailure);
  auto h = std::make_shared<hashing::Hash>();
  h->Value = std::move(ph.value);
  h->SourceType = source_type;
  h->Data = std::move(ph.data);
  return h;
}

// Visits one level of the layer tree. Hidden layers are passed over unless
// asked for; a folder ends its level with the walk of its children; a layer
// without pixels leaves its index to the next one.
void walkLayers(const std::vector<imageio::PsdLayer>& layers, const std::string& prefix,
                const ImagePHashConfig& cfg, const SourceTypeSet& generated, HashList& out) {
  int index = 0;
  for (const auto& layer : layers) {
    if (!layer.visible && !cfg.HashHiddenLayers) continue;
    const std::string key = fmt::format("{}.{}", prefix, index);
    if (layer.is_folder) {
      walkLayers(layer.children, key, cfg, generated, out);
      return;
    }
    if (generated.count(key)) {
      ++index;
      continue;
    }
    if (layer.image.Empty()) continue;
    out.push_back(HashPicture(layer.image, cfg, key, false));
    ++index;
  }
}

Result<HashOutcome> hashImage(const imageio::ByteSource& file, const HasherConfig& config,
                              const SourceTypeSet& generated) {
  std::string format;
  HashOutcome outcome;
  {
    auto decoded = imageio::Decode(file);
    if (!decoded.ok()) {
      // Not ours. A file that looks like a picture but cannot be decoded
      // (damaged, or over the size caps) is worth a line; other files are not.
      if (std::string_view f = SniffedFormat(file); !f.empty()) {
        log::WithField("Format", std::string(f)).WithError(decoded.error()).Warning("could not decode image");
      }
      return HashOutcome{};
    }
    const auto* cfg = std::any_cast<ImagePHashConfig>(&config);
    if (!cfg) return InvalidConfig(config);
    format = decoded->format;
    if (!generated.count(std::string(kFlatSourceType))) {
      outcome.hashes.push_back(HashPicture(decoded->image, *cfg, std::string(kFlatSourceType), true));
    }
  }  // the flat picture is released before the layers are read
  const auto& cfg = std::any_cast<const ImagePHashConfig&>(config);
  if (format == "psd" && !cfg.NoGenerateLayerHashes) {
    auto doc = imageio::ReadPsdLayers(file);
    if (!doc.ok()) return doc.error();
    walkLayers(doc->layers, std::string(kLayerPrefix), cfg, generated, outcome.hashes);
  }
  outcome.handled = true;
  return outcome;
}

}  // namespace

Result<HashOutcome> ImagePHash::Hash(const imageio::ByteSource& file, const HasherConfig& cfg,
                                     const SourceTypeSet& generated) const {
  if (const auto* c = std::any_cast<ImagePHashConfig>(&cfg)) {
    if (Error e = ValidatePHashConfig(*c)) return e;
  }
  try {
    return hashImage(file, cfg, generated);
  } catch (const std::exception& e) {
    return Errorf("unexpected panic hashing image: {}", e.what());
  } catch (...) {
    return Error::New("unexpected panic hashing image: unknown exception");
  }
}

Result<std::vector<Id>> ImagePHash::CheckAll(const HashList& hashes, const HashCheck& check,
                                             const HasherConfig& config) const {
  const auto* cfg = std::any_cast<ImagePHashConfig>(&config);
  if (!cfg) return InvalidConfig(config);
  if (Error e = ValidatePHashConfig(*cfg)) return e;
  return MatchCandidates(hashes, check, *cfg);
}

}  // namespace vexo::hashing::algos
