// PNG through libpng, read from the source through a callback and decoded
// row by row straight into the picture's buffer.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "hashing/imageio/decoders.h"
#include "hashing/imageio/limits.h"

namespace vexo::imageio::internal {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Everything libpng's error path can reach. Plain data only: the functions
// holding a setjmp frame own nothing with a destructor.
struct PngState {
  BufferedReader* reader = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[160] = {};
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0;
  int file_channels = 0;
  int passes = 1;
  size_t row_bytes = 0;
  uint8_t* data = nullptr;
  size_t stride = 0;
};

void OnPngError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

void OnPngRead(png_structp png, png_bytep out, size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (st->reader->Read(out, n) != n) {
    png_error(png, st->reader->failed() ? "read error" : "unexpected end of data");
  }
}

// Reads the chunks up to the first IDAT and sets up the conversion of every
// colour type to RGBA at 8 or 16 bits per sample.
bool PngReadHeader(PngState* st) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  png_structp png = st->png;
  png_infop info = st->info;
  png_read_info(png, info);
  int color_type = 0, interlace = 0;
  png_get_IHDR(png, info, &st->width, &st->height, &st->bit_depth, &color_type, &interlace, nullptr,
               nullptr);
  st->file_channels = png_get_channels(png, info);

  bool alpha = (color_type & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  png_set_expand(png);  // palette to RGB, gray below 8 bits to 8, tRNS to alpha
  if (!(color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  if (!alpha) png_set_filler(png, st->bit_depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
  if (st->bit_depth == 16 && kLittleEndian) png_set_swap(png);
  st->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  st->row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Every pass visits every row; libpng writes only the pixels of the pass, so
// after the last pass each pixel has been written once.
bool PngReadRows(PngState* st) {
  if (setjmp(png_jmpbuf(st->png))) return false;
  for (int pass = 0; pass < st->passes; ++pass) {
    for (png_uint_32 y = 0; y < st->height; ++y) {
      png_read_row(st->png, st->data + y * st->stride, nullptr);
    }
  }
  return true;
}

Error Failure(const PngState& st, const BufferedReader& reader) {
  if (reader.failed()) return reader.error();
  return Errorf("{}", st.message[0] ? st.message : "damaged PNG data");
}

struct PngGuard {
  PngState* st;
  ~PngGuard() {
    if (st->png) png_destroy_read_struct(&st->png, st->info ? &st->info : nullptr, nullptr);
  }
};

}  // namespace

Result<Image> DecodePng(const ByteSource& src) {
  // The size caps are checked on the raw header so that their errors read the
  // same for every format and come before libpng allocates anything.
  ByteCursor file(src, 0, 24);
  ASSIGN_OR_RETURN(auto head, file.Bytes(24));
  if (std::memcmp(head.data() + 12, "IHDR", 4) != 0) {
    return Error::New("PNG does not start with IHDR");
  }
  ByteCursor ihdr(head.subspan(16));
  ASSIGN_OR_RETURN(const uint32_t width, ihdr.BE<uint32_t>());
  ASSIGN_OR_RETURN(const uint32_t height, ihdr.BE<uint32_t>());
  RETURN_IF_ERROR(CheckImageSize(width, height));

  BufferedReader reader(src);
  // Released after libpng's buffers, which are freed by the guard.
  MemoryReservation library_memory;
  PngState st;
  st.reader = &reader;
  PngGuard guard{&st};
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, OnPngError, OnPngWarning);
  if (!st.png) return Error::New("could not set up the PNG decoder");
  st.info = png_create_info_struct(st.png);
  if (!st.info) return Error::New("could not set up the PNG decoder");
  png_set_read_fn(st.png, &st, OnPngRead);
  png_set_user_limits(st.png, kMaxImageSide, kMaxImageSide);
#ifdef PNG_IGNORE_ADLER32
  // Every compressed byte is already guarded by its chunk's CRC; checking the
  // inflated stream's sum as well costs a twentieth of the decoding.
  png_set_option(st.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  // Text, profiles and metadata play no part in the pixels.
  static const png_byte kIgnored[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0hIST\0pCAL\0sCAL";
  png_set_keep_unknown_chunks(st.png, PNG_HANDLE_CHUNK_NEVER, kIgnored, 9);

  if (!PngReadHeader(&st)) return Failure(st, reader);

  // Deflate cannot expand beyond a fixed ratio, so a claimed size whose
  // filtered rows could not come out of the whole file is a bomb.
  uint64_t file_row = (uint64_t{st.width} * st.file_channels * st.bit_depth + 7) / 8 + 1;
  if (file_row * st.height > src.Size() * kMaxDeflateRatio) {
    return Errorf("picture claims {}x{} pixels, more than {} bytes of data can hold", st.width,
                  st.height, src.Size());
  }

  PixelFormat format = st.bit_depth == 16 ? PixelFormat::kNRGBA16 : PixelFormat::kNRGBA8;
  // libpng keeps the current and the previous row, and one more for
  // interlaced pictures; inflate's window is fixed.
  const uint64_t library_bytes = 3 * (uint64_t{st.row_bytes} + 64) + (uint64_t{64} << 10);
  ASSIGN_OR_RETURN(auto img, AllocateImage(src.context(), format, st.width, st.height,
                                           library_bytes, &library_memory));
  if (st.row_bytes != img.stride()) return Error::New("unexpected PNG row layout");
  st.data = img.data();
  st.stride = img.stride();
  if (!PngReadRows(&st)) return Failure(st, reader);
  return img;
}

}  // namespace vexo::imageio::internal
