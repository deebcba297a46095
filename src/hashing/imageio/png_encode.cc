// Debug pictures written as PNG with libpng.
#include <png.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include "hashing/imageio/decode.h"

namespace vexo::imageio {
namespace {

// Plain data only: PngWriteAll holds the setjmp frame.
struct PngWriter {
  std::FILE* file;
  png_structp png;
  png_infop info;
  const Image* img;
  uint8_t* scratch;  // one row, for premultiplied pictures
  char message[160];
};

// libpng does not allow an error handler to return, so this keeps the text, cut to fit the buffer,
// and jumps back to the setjmp in PngWriteAll.
void OnPngWriteError(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  std::snprintf(w->message, sizeof w->message, "%s", msg);
  png_longjmp(png, 1);
}

void OnPngWriteWarning(png_structp, png_const_charp) {}

bool PngWriteAll(PngWriter* w) {
  // Any libpng error in the calls below lands here a second time and becomes a false return.
  if (setjmp(png_jmpbuf(w->png))) return false;
  const Image& img = *w->img;
  bool sixteen = img.format() == PixelFormat::kNRGBA16;
  png_init_io(w->png, w->file);
  png_set_IHDR(w->png, w->info, static_cast<png_uint_32>(img.Width()),
               static_cast<png_uint_32>(img.Height()), sixteen ? 16 : 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w->png, w->info);
  // PNG stores 16-bit samples high byte first, while the picture holds them in native order.
  if (sixteen && std::endian::native == std::endian::little) png_set_swap(w->png);
  for (int y = img.bounds().y0; y < img.bounds().y1; ++y) {
    const uint8_t* row = img.Row(y);
    // PNG alpha is not premultiplied, so these rows are converted into scratch and the picture
    // itself stays untouched.
    if (img.format() == PixelFormat::kRGBA8) {
      // The same conversion the pixel accessor applies to such pictures.
      for (int i = 0; i < img.Width(); ++i) {
        const uint8_t* p = row + 4 * i;
        // Multiplying by 0x101 widens 8 bits to the full 16-bit range: 0x80 becomes 0x8080 and
        // 0xff becomes 0xffff.
        NRGBA8 c =
            UnpremultiplyTo8(RGBA64{p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u, p[3] * 0x101u});
        uint8_t* o = w->scratch + 4 * i;
        o[0] = c.r;
        o[1] = c.g;
        o[2] = c.b;
        o[3] = c.a;
      }
      row = w->scratch;
    }
    png_write_row(w->png, row);
  }
  png_write_end(w->png, nullptr);
  return true;
}

}  // namespace

Error EncodePngFile(const Image& img, const std::string& path) {
  if (img.Empty()) return Error::New("cannot encode an empty picture as PNG");
  // Owned here and not in PngWriteAll, because a longjmp out of libpng would skip the vector's
  // destructor. It stays empty for formats that are written directly.
  std::vector<uint8_t> scratch;
  if (img.format() == PixelFormat::kRGBA8) scratch.resize(static_cast<size_t>(img.Width()) * 4);

  PngWriter w{};
  w.img = &img;
  w.scratch = scratch.data();
  w.file = std::fopen(path.c_str(), "wb");  // 0666 less the process's mask
  if (!w.file) return ErrnoError(errno);
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, OnPngWriteError, OnPngWriteWarning);
  if (w.png) w.info = png_create_info_struct(w.png);
  bool ok = w.png && w.info && PngWriteAll(&w);
  // Runs after success and failure alike; info may still be null if its creation failed.
  if (w.png) png_destroy_write_struct(&w.png, &w.info);
  // Buffered data reaches the file only here, so a full disk shows up now.
  bool closed = std::fclose(w.file) == 0;
  // Saved at once, since later calls may change errno.
  int close_errno = errno;
  // A libpng failure is reported ahead of a close error; the message is empty when no error text
  // was recorded.
  if (!ok) return Errorf("could not write PNG: {}", w.message[0] ? w.message : "out of memory");
  if (!closed) return ErrnoError(close_errno);
  return {};
}

}  // namespace vexo::imageio
