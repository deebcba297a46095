// TIFF through libtiff over the byte source. Plain 8- and 16-bit RGB and gray
// pictures (the common case, and the only way to keep 16 bits) are read
// directly; everything else goes through libtiff's RGBA conversion at 8 bits.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "hashing/imageio/decoders.h"
#include "hashing/imageio/limits.h"

namespace vexo::imageio::internal {
namespace {

// Largest single allocation libtiff may make for us: one strip of the largest
// accepted 8-bit RGB picture fits.
constexpr tmsize_t kMaxLibraryAlloc = tmsize_t{1} << 30;
// Tiles are read one at a time into a buffer of this size at most.
constexpr uint64_t kMaxTileBytes = uint64_t{256} << 20;
// Samples a pixel may have on the direct path: colour, alpha, a few extras.
constexpr uint16_t kMaxDirectSamples = 8;

struct TiffHandle {
  const ByteSource* src;
  uint64_t pos;
  Error read_error;
  char message[256];
};

tmsize_t OnRead(thandle_t h, void* buf, tmsize_t n) {
  auto* t = static_cast<TiffHandle*>(h);
  if (n <= 0) return 0;
  auto got = t->src->ReadAt(t->pos, buf, static_cast<size_t>(n));
  if (!got.ok()) {
    if (!t->read_error) t->read_error = got.error();
    return -1;
  }
  t->pos += *got;
  return static_cast<tmsize_t>(*got);
}

tmsize_t OnWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t OnSeek(thandle_t h, toff_t off, int whence) {
  auto* t = static_cast<TiffHandle*>(h);
  // Offsets are unsigned; a backward relative seek arrives as its two's
  // complement and wraps back into range.
  switch (whence) {
    case SEEK_SET:
      t->pos = off;
      break;
    case SEEK_CUR:
      t->pos += off;
      break;
    case SEEK_END:
      t->pos = t->src->Size() + off;
      break;
    default:
      return static_cast<toff_t>(-1);
  }
  return t->pos;
}

int OnClose(thandle_t) { return 0; }
toff_t OnSize(thandle_t h) { return static_cast<TiffHandle*>(h)->src->Size(); }
int OnMap(thandle_t, void**, toff_t*) { return 0; }
void OnUnmap(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* t = static_cast<TiffHandle*>(user);
  if (t && !t->message[0]) {
    char text[200];
    std::vsnprintf(text, sizeof text, fmt, ap);
    std::snprintf(t->message, sizeof t->message, "%s: %s", module ? module : "TIFF", text);
  }
  return 1;  // handled: the process-wide handlers stay silent
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff reports some failures before a handle exists through process-wide
// handlers, which by default print to stderr.
void SilenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
  });
}

struct TiffCloser {
  TIFF* tif = nullptr;
  TIFFOpenOptions* opts = nullptr;
  ~TiffCloser() {
    if (tif) TIFFClose(tif);
    if (opts) TIFFOpenOptionsFree(opts);
  }
};

Error TiffFailure(const TiffHandle& h, const char* fallback) {
  if (h.read_error) return h.read_error;
  return Error::New(h.message[0] ? h.message : fallback);
}

// How the direct path lays out a pixel: which samples are colour, where alpha
// is and whether it is premultiplied.
struct Layout {
  int samples = 0;  // per pixel in the file
  int colour = 0;   // 3 for RGB, 1 for gray
  int alpha = -1;   // index of the alpha sample, or -1
  bool associated = false;
  int bits = 8;
};

// The direct layout of the current directory, or samples == 0 when the
// picture needs libtiff's general conversion.
Layout DirectLayout(TIFF* tif) {
  uint16_t bits = 0, samples = 0, photometric = 0, planar = PLANARCONFIG_CONTIG;
  uint16_t format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, compression = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return {};
  if ((bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT || planar != PLANARCONFIG_CONTIG ||
      orientation != ORIENTATION_TOPLEFT || compression == COMPRESSION_OJPEG ||
      samples > kMaxDirectSamples) {
    return {};
  }
  Layout l;
  l.bits = bits;
  l.samples = samples;
  if (photometric == PHOTOMETRIC_RGB && samples >= 3) {
    l.colour = 3;
  } else if (photometric == PHOTOMETRIC_MINISBLACK && samples >= 1) {
    l.colour = 1;
  } else {
    return {};
  }
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  // The same reading of the extra samples as libtiff's general conversion, so
  // both paths agree on what is alpha.
  if (extra_count >= 1 && extra && samples > l.colour) {
    if (extra[0] == EXTRASAMPLE_UNASSALPHA) {
      l.alpha = l.colour;
    } else if (extra[0] == EXTRASAMPLE_ASSOCALPHA ||
               (extra[0] == EXTRASAMPLE_UNSPECIFIED && samples > 3)) {
      l.alpha = l.colour;
      l.associated = true;
    }
  } else if (extra_count == 0 && samples == 4 && l.colour == 3) {
    l.alpha = 3;
    l.associated = true;
  }
  return l;
}

// Converts count pixels to RGBA, last pixel first so that src and dst may be
// the same buffer when a file pixel is no larger than an output pixel.
template <typename T>
void ToRgba(const T* src, T* dst, size_t count, const Layout& l) {
  constexpr T kOpaque = static_cast<T>(~T{0});
  for (size_t i = count; i-- > 0;) {
    const T* s = src + i * static_cast<size_t>(l.samples);
    T r = s[0];
    T g = l.colour == 3 ? s[1] : r;
    T b = l.colour == 3 ? s[2] : r;
    T a = l.alpha >= 0 ? s[l.alpha] : kOpaque;
    T* d = dst + i * 4;
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = a;
  }
}

void ConvertPixels(const uint8_t* src, uint8_t* dst, size_t count, const Layout& l) {
  if (l.bits == 16) {
    auto* d = reinterpret_cast<uint16_t*>(dst);
    ToRgba(reinterpret_cast<const uint16_t*>(src), d, count, l);
    if (l.associated) UnpremultiplyRow(d, count);
  } else {
    ToRgba(src, dst, count, l);
    if (l.associated) UnpremultiplyRow(dst, count);
  }
}

Error ReadDirect(TIFF* tif, const TiffHandle& h, const Layout& l, Image& img) {
  const size_t width = static_cast<size_t>(img.Width());
  const size_t pixel_bytes = static_cast<size_t>(l.samples) * (l.bits / 8);
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    uint64_t tile_bytes = TIFFTileSize64(tif);
    if (tw == 0 || th == 0 || tile_bytes == 0 || tile_bytes > kMaxTileBytes ||
        tile_bytes < uint64_t{tw} * th * pixel_bytes) {
      return Error::New("unsupported TIFF tile layout");
    }
    std::vector<uint8_t> tile(tile_bytes);
    for (uint32_t ty = 0; ty < static_cast<uint32_t>(img.Height()); ty += th) {
      for (uint32_t tx = 0; tx < width; tx += tw) {
        if (TIFFReadEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, 0), tile.data(),
                                static_cast<tmsize_t>(tile_bytes)) < 0) {
          return TiffFailure(h, "damaged TIFF tile");
        }
        size_t cols = std::min<size_t>(tw, width - tx);
        uint32_t rows = std::min<uint32_t>(th, img.Height() - ty);
        for (uint32_t r = 0; r < rows; ++r) {
          const uint8_t* src = tile.data() + size_t{r} * tw * pixel_bytes;
          uint8_t* dst =
              img.Row(static_cast<int>(ty + r)) + tx * Image::BytesPerPixel(img.format());
          ConvertPixels(src, dst, cols, l);
        }
      }
    }
    return {};
  }
  // Scanlines come straight into the row when they fit there and are widened
  // in place; wider file pixels need a row of their own.
  const size_t line_bytes = width * pixel_bytes;
  if (static_cast<uint64_t>(TIFFScanlineSize64(tif)) != line_bytes) {
    return Error::New("unsupported TIFF strip layout");
  }
  std::vector<uint8_t> scratch(line_bytes > img.stride() ? line_bytes : 0);
  for (int y = 0; y < img.Height(); ++y) {
    uint8_t* row = img.Row(y);
    uint8_t* line = scratch.empty() ? row : scratch.data();
    if (TIFFReadScanline(tif, line, static_cast<uint32_t>(y), 0) < 0) {
      return TiffFailure(h, "damaged TIFF strip");
    }
    ConvertPixels(line, row, width, l);
  }
  return {};
}

Error ReadGeneral(TIFF* tif, const TiffHandle& h, Image& img) {
  char emsg[1024] = {};
  if (!TIFFRGBAImageOK(tif, emsg)) return Errorf("unsupported TIFF: {}", emsg);
  TIFFRGBAImage rgba;
  std::memset(&rgba, 0, sizeof rgba);
  if (!TIFFRGBAImageBegin(&rgba, tif, 1, emsg)) return Errorf("unsupported TIFF: {}", emsg);
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  // The conversion has many put routines; clearing first means no odd one
  // can leave a pixel holding whatever the allocator gave.
  std::memset(img.data(), 0, img.SizeBytes());
  // Rows are exactly width pixels of four bytes, as the raster expects.
  int ok =
      TIFFRGBAImageGet(&rgba, reinterpret_cast<uint32_t*>(img.data()),
                       static_cast<uint32_t>(img.Width()), static_cast<uint32_t>(img.Height()));
  bool alpha = rgba.alpha != 0;
  TIFFRGBAImageEnd(&rgba);
  if (!ok) return TiffFailure(h, "damaged TIFF data");
  for (int y = 0; y < img.Height(); ++y) {
    uint8_t* row = img.Row(y);
    if constexpr (std::endian::native == std::endian::big) {
      // The raster packs R in the low byte of each 32-bit word.
      for (int x = 0; x < img.Width(); ++x) {
        uint8_t* p = row + 4 * x;
        std::swap(p[0], p[3]);
        std::swap(p[1], p[2]);
      }
    }
    // The conversion always hands back premultiplied colour.
    if (alpha) UnpremultiplyRow(row, static_cast<size_t>(img.Width()));
  }
  return {};
}

// What libtiff and the readers above hold besides the picture while they
// decode, for the picture memory budget. An estimate: compressed data is
// taken to be no larger than its decoded form, and nothing counts beyond
// what libtiff may allocate at once.
uint64_t WorkingBytes(TIFF* tif, const Layout& l, uint64_t file_size) {
  auto capped = [](uint64_t v) { return std::min<uint64_t>(v, kMaxLibraryAlloc); };
  if (TIFFIsTiled(tif)) {
    // A decoded tile and the compressed tile it comes from.
    const uint64_t tile = capped(TIFFTileSize64(tif));
    return tile + std::min(tile, file_size);
  }
  const uint64_t strip = capped(TIFFStripSize64(tif));
  if (l.samples) {
    // Scanlines are decoded straight into the rows; libtiff holds at most a
    // bounded read-ahead of the compressed strip.
    const uint64_t line = capped(TIFFScanlineSize64(tif));
    constexpr uint64_t kReadAhead = uint64_t{10} << 20;
    return 2 * line + std::min({strip, file_size, kReadAhead + 16 * line});
  }
  // The general conversion decodes a whole strip into a buffer of its own,
  // one per sample when the samples lie in separate planes.
  uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const uint64_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  return planes * strip + std::min(planes * strip, file_size);
}

}  // namespace

Result<Image> DecodeTiff(const ByteSource& src) {
  SilenceGlobalHandlers();
  TiffHandle h{&src, 0, {}, {}};
  // Released after libtiff's buffers, which are freed by the closer.
  MemoryReservation working;
  TiffCloser closer;
  closer.opts = TIFFOpenOptionsAlloc();
  if (!closer.opts) return Error::New("could not set up the TIFF decoder");
  TIFFOpenOptionsSetMaxSingleMemAlloc(closer.opts, kMaxLibraryAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(closer.opts, OnError, &h);
  TIFFOpenOptionsSetWarningHandlerExtR(closer.opts, OnWarning, &h);
  closer.tif = TIFFClientOpenExt("picture", "rm", &h, OnRead, OnWrite, OnSeek, OnClose, OnSize,
                                 OnMap, OnUnmap, closer.opts);
  TIFF* tif = closer.tif;
  if (!tif) return TiffFailure(h, "damaged TIFF header");

  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  RETURN_IF_ERROR(CheckImageSize(width, height));
  uint64_t pixel_bits = uint64_t{bits} * samples;
  if (pixel_bits == 0 || pixel_bits > 1024) {
    return Errorf("unsupported TIFF layout of {} samples of {} bits", samples, bits);
  }
  uint64_t pixels = uint64_t{width} * height;
  uint64_t sample_bytes = (uint64_t{width} * pixel_bits + 7) / 8 * height;
  if (pixels > static_cast<uint64_t>(kSmallImagePixels) &&
      sample_bytes / kMaxSampleBytesPerByteTiff > src.Size()) {
    return Errorf("picture claims {}x{} pixels, more than {} bytes of data can hold", width, height,
                  src.Size());
  }

  Layout l = DirectLayout(tif);
  PixelFormat format = l.samples && l.bits == 16 ? PixelFormat::kNRGBA16 : PixelFormat::kNRGBA8;
  ASSIGN_OR_RETURN(auto img, AllocateImage(src.context(), format, width, height,
                                           WorkingBytes(tif, l, src.Size()), &working));
  RETURN_IF_ERROR(l.samples ? ReadDirect(tif, h, l, img) : ReadGeneral(tif, h, img));
  return img;
}

}  // namespace vexo::imageio::internal
