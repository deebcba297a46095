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

// Hashes one picture under the call's context; fails with its error once it
// has ended, whatever the passes left behind.
Result<HashPtr> HashPicture(const imageio::Image& picture, const ImagePHashConfig& cfg,
                            const std::string& source_type, bool with_value, const Context& ctx) {
  PictureHash ph = ComputePictureHash(
      picture, cfg, source_type, with_value,
      [&ctx](const imageio::Image& img, uint16_t min_alpha, uint16_t max_white) {
        return crop::FindContent(img, min_alpha, max_white, ctx);
      },
      LogDebugImageFailure, ctx);
  RETURN_IF_ERROR(ctx.Err());
  auto h = std::make_shared<hashing::Hash>();
  h->Value = std::move(ph.value);
  h->SourceType = source_type;
  h->Data = std::move(ph.data);
  return HashPtr(std::move(h));
}

// Visits one level of the layer tree. Hidden layers are passed over unless
// asked for; a folder ends its level with the walk of its children; a layer
// without pixels leaves its index to the next one.
Error walkLayers(const std::vector<imageio::PsdLayer>& layers, const std::string& prefix,
                 const ImagePHashConfig& cfg, const SourceTypeSet& generated, const Context& ctx,
                 HashList& out) {
  int index = 0;
  for (const auto& layer : layers) {
    if (!layer.visible && !cfg.HashHiddenLayers) continue;
    const std::string key = fmt::format("{}.{}", prefix, index);
    if (layer.is_folder) return walkLayers(layer.children, key, cfg, generated, ctx, out);
    if (generated.count(key)) {
      ++index;
      continue;
    }
    if (layer.image.Empty()) continue;
    ASSIGN_OR_RETURN(auto h, HashPicture(layer.image, cfg, key, false, ctx));
    out.push_back(std::move(h));
    ++index;
  }
  return {};
}

Result<HashOutcome> hashImage(const imageio::ByteSource& file, const HasherConfig& config,
                              const SourceTypeSet& generated) {
  const Context& ctx = file.context();
  std::string format;
  HashOutcome outcome;
  {
    auto decoded = imageio::Decode(file);
    // A decoder cut short by the end of the call says nothing about the file.
    RETURN_IF_ERROR(ctx.Err());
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
      ASSIGN_OR_RETURN(auto flat,
                       HashPicture(decoded->image, *cfg, std::string(kFlatSourceType), true, ctx));
      outcome.hashes.push_back(std::move(flat));
    }
  }  // the flat picture is released before the layers are read
  const auto& cfg = std::any_cast<const ImagePHashConfig&>(config);
  if (format == "psd" && !cfg.NoGenerateLayerHashes) {
    auto doc = imageio::ReadPsdLayers(file);
    // A reader cut short by the end of the call says nothing about the file.
    RETURN_IF_ERROR(ctx.Err());
    RETURN_IF_ERROR(doc);
    RETURN_IF_ERROR(
        walkLayers(doc->layers, std::string(kLayerPrefix), cfg, generated, ctx, outcome.hashes));
  }
  outcome.handled = true;
  return outcome;
}

}  // namespace

Result<HashOutcome> ImagePHash::Hash(const imageio::ByteSource& file, const HasherConfig& cfg,
                                     const SourceTypeSet& generated) const {
  if (const auto* c = std::any_cast<ImagePHashConfig>(&cfg)) {
    RETURN_IF_ERROR(ValidatePHashConfig(*c));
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
  RETURN_IF_ERROR(ValidatePHashConfig(*cfg));
  return MatchCandidates(hashes, check, *cfg);
}

}  // namespace vexo::hashing::algos
