// BMP through stb_image's callback reader. The header is checked here first:
// stb pads a short file with zeros instead of failing, so the file must be
// known to hold every row before it is handed over.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hashing/imageio/decoders.h"
#include "hashing/imageio/limits.h"

namespace vexo::imageio::internal {
namespace {

// stb allocates its output itself. The decoder arms this hook with the
// picture's own buffer so the rows land there directly, without a second
// full-size copy.
struct OutputHook {
  uint8_t* buffer = nullptr;
  size_t size = 0;
};
thread_local OutputHook tls_hook;

void* BmpMalloc(size_t n) {
  if (tls_hook.buffer && n == tls_hook.size) {
    void* p = tls_hook.buffer;
    tls_hook.size = 0;  // handed out once
    return p;
  }
  return std::malloc(n);
}

void BmpFree(void* p) {
  if (p && p == tls_hook.buffer) return;
  std::free(p);
}

[[maybe_unused]] void* BmpRealloc(void* p, size_t n) {
  if (p && p == tls_hook.buffer) return nullptr;
  return std::realloc(p, n);
}

}  // namespace
}  // namespace vexo::imageio::internal

#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STB_IMAGE_STATIC
#define STBI_ASSERT(x) ((void)0)
#define STBI_MAX_DIMENSIONS (1 << 17)
#define STBI_MALLOC(n) ::vexo::imageio::internal::BmpMalloc(n)
#define STBI_FREE(p) ::vexo::imageio::internal::BmpFree(p)
#define STBI_REALLOC(p, n) ::vexo::imageio::internal::BmpRealloc(p, n)
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "stb_image.h"
#pragma GCC diagnostic pop

namespace vexo::imageio::internal {
namespace {

// stb's callbacks read the source through a cursor; a read error ends the
// data for stb and is kept for the decoder to report.
struct StbReader {
  ByteCursor cursor;
  Error error;
};

int OnStbRead(void* user, char* data, int size) {
  auto* r = static_cast<StbReader*>(user);
  if (size <= 0 || r->error) return 0;
  auto got = r->cursor.ReadSome(data, static_cast<size_t>(size));
  if (!got.ok()) {
    r->error = got.error();
    return 0;
  }
  return static_cast<int>(*got);
}

void OnStbSkip(void* user, int n) {
  auto* r = static_cast<StbReader*>(user);
  const ByteCursor& c = r->cursor;
  // stb may skip backwards, or past the end: either stops at the range's edge.
  const uint64_t to =
      n < 0 ? c.Position() - std::min<uint64_t>(c.Position() - c.Begin(), -static_cast<int64_t>(n))
            : c.Position() + std::min<uint64_t>(c.Remaining(), n);
  if (Error e = r->cursor.Seek(to)) r->error = e;
}

int OnStbEof(void* user) {
  auto* r = static_cast<StbReader*>(user);
  return r->error || r->cursor.Remaining() == 0;
}

struct HookGuard {
  ~HookGuard() { tls_hook = OutputHook{}; }
};

}  // namespace

Result<Image> DecodeBmp(const ByteSource& src) {
  // The file header and the start of the info header, whatever its version.
  ByteCursor file(src, 0, 30);
  ASSIGN_OR_RETURN(auto head, file.Bytes(30));
  ByteCursor h(head);
  RETURN_IF_ERROR(h.Skip(10));
  ASSIGN_OR_RETURN(const uint32_t offset, h.LE<uint32_t>());
  ASSIGN_OR_RETURN(const uint32_t header_size, h.LE<uint32_t>());
  int64_t width, height;
  uint16_t bpp;
  if (header_size == 12) {
    ASSIGN_OR_RETURN(width, h.LE<uint16_t>());
    ASSIGN_OR_RETURN(height, h.LE<uint16_t>());
    RETURN_IF_ERROR(h.Skip(2));  // planes
  } else {
    ASSIGN_OR_RETURN(width, h.LE<int32_t>());
    ASSIGN_OR_RETURN(height, h.LE<int32_t>());
    RETURN_IF_ERROR(h.Skip(2));
    if (height < 0) height = -height;  // rows stored top to bottom
  }
  RETURN_IF_ERROR(h.ReadLE(&bpp));
  RETURN_IF_ERROR(CheckImageSize(width, height));
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return Errorf("unsupported BMP depth of {} bits", bpp);
  }
  // Rows are padded to four bytes; the last one may lack its padding.
  uint64_t packed = (static_cast<uint64_t>(width) * bpp + 7) / 8;
  uint64_t row = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
  uint64_t need = uint64_t{offset} + row * static_cast<uint64_t>(height - 1) + packed;
  if (src.Size() < need) return Error::New("BMP pixel data is truncated");

  // stb writes straight into the picture's buffer and needs little else.
  ASSIGN_OR_RETURN(auto img, AllocateImage(src.context(), PixelFormat::kNRGBA8, width, height));

  StbReader reader{ByteCursor(src, 0, src.Size()), {}};
  stbi_io_callbacks callbacks{OnStbRead, OnStbSkip, OnStbEof};
  HookGuard hook_guard;
  tls_hook = OutputHook{img.data(), img.SizeBytes()};
  int w = 0, hgt = 0, channels = 0;
  stbi_uc* out = stbi_load_from_callbacks(&callbacks, &reader, &w, &hgt, &channels, 4);
  if (!out) {
    const char* why = stbi_failure_reason();
    return Errorf("damaged BMP data ({})", why ? why : "unknown");
  }
  if (out != img.data()) {
    // Only when the header read here and the one stb read disagree.
    bool same = w == img.Width() && hgt == img.Height();
    if (same) std::memcpy(img.data(), out, img.SizeBytes());
    BmpFree(out);
    if (!same) return Error::New("damaged BMP header");
  }
  if (reader.error) return Error::WithCause("read error", reader.error);
  return img;
}

}  // namespace vexo::imageio::internal
