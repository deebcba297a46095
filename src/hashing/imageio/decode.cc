/*
 * Turns a byte source into a picture: the leading bytes pick a format, the matching decoder runs,
 * and failures come back as errors rather than exceptions for lack of memory. The rest serves the
 * decoders: size checks to run on header values, allocation charged to a memory reservation, and a
 * forward reader over the source. In that reader, base_ is the source offset of data_[0], the
 * unread bytes are data_[start_] up to data_[end_], and a stored error_ stops further reading.
 */
#include "hashing/imageio/decode.h"

#include <cstring>
#include <new>

#include "hashing/imageio/decoders.h"
#include "hashing/imageio/limits.h"
#include "hashing/imageio/psd.h"

namespace vexo::imageio {

std::string_view SniffFormat(std::span<const uint8_t> head) {
  auto starts = [&](std::string_view sig) {
    return head.size() >= sig.size() && std::memcmp(head.data(), sig.data(), sig.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (starts("\xff\xd8\xff"sv)) return "jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "gif";
  if (starts("BM"sv)) return "bmp";
  // The sv suffix keeps the zero byte inside these signatures; as plain C strings they would end
  // there and "MM" alone would pass.
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "tiff";
  if (starts("8BPS"sv) && head.size() >= 6) {
    // The version is big-endian, so bytes 0 and 2 give 2. Any other version falls through to the
    // empty answer.
    unsigned version = unsigned{head[4]} << 8 | head[5];
    if (version == 1) return "psd";
    if (version == 2) return "psb";
  }
  return "";
}

Result<DecodedImage> Decode(const ByteSource& src) {
  uint8_t head[kSniffBytes];
  auto n = src.ReadAt(0, head, sizeof head);
  if (!n.ok()) return Wrap(n.error(), "could not read picture");
  // Only the n bytes read are looked at, since a short source leaves the rest of head
  // uninitialised.
  std::string_view format = SniffFormat(std::span<const uint8_t>(head, *n));
  if (format.empty()) return Error::New("unknown picture format");

  auto decode = [&]() -> Result<Image> {
    if (format == "png") return internal::DecodePng(src);
    if (format == "jpeg") return internal::DecodeJpeg(src);
    if (format == "gif") return internal::DecodeGif(src);
    if (format == "bmp") return internal::DecodeBmp(src);
    if (format == "tiff") return internal::DecodeTiff(src);
    return DecodePsdMerged(src);
  };
  // This error stands if decode() throws, because the assignment below then never happens.
  Result<Image> img = Error::New("out of memory");
  try {
    img = decode();
  } catch (const std::bad_alloc&) {
    // Working buffers (rows, tiles) of a picture within the caps can still
    // be more than the machine has at the moment; that is this file's failure.
  }
  if (!img.ok()) return Wrap(img.error(), "could not decode {} picture", format);
  return DecodedImage{std::move(*img), std::string(format)};
}

Error CheckImageSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) {
    return Errorf("picture size {}x{} is empty", width, height);
  }
  if (width > kMaxImageSide) {
    return Errorf("picture width {} exceeds the limit of {} pixels", width, kMaxImageSide);
  }
  if (height > kMaxImageSide) {
    return Errorf("picture height {} exceeds the limit of {} pixels", height, kMaxImageSide);
  }
  // Multiplied only once both sides are within their limit, so huge header values never reach the
  // product.
  if (width * height > kMaxImagePixels) {
    return Errorf("picture of {}x{} pixels exceeds the limit of {} pixels", width, height,
                  kMaxImagePixels);
  }
  return {};
}

// Rejects headers claiming far more pixels than their data could encode. At 100 pixels per byte,
// 1000 bytes can hold 100000, so 400x300 fails unless kSmallImagePixels already lets it through.
Error CheckPixelsPerByte(int64_t width, int64_t height, uint64_t source_bytes,
                         int64_t max_pixels_per_byte) {
  RETURN_IF_ERROR(CheckImageSize(width, height));
  int64_t pixels = width * height;
  if (pixels <= kSmallImagePixels) return {};
  // Past 2^40 bytes any picture within the caps fits; below, the product
  // stays far from overflowing.
  uint64_t can_hold = source_bytes > uint64_t{1} << 40
                          ? UINT64_MAX
                          : source_bytes * static_cast<uint64_t>(max_pixels_per_byte);
  if (static_cast<uint64_t>(pixels) > can_hold) {
    return Errorf("picture claims {}x{} pixels, more than {} bytes of data can hold", width, height,
                  source_bytes);
  }
  return {};
}

namespace internal {

uint64_t PictureBytes(PixelFormat format, int64_t width, int64_t height) {
  // A negative side would become a huge number in the unsigned product.
  if (width <= 0 || height <= 0) return 0;
  return Image::BytesPerPixel(format) * static_cast<uint64_t>(width) *
         static_cast<uint64_t>(height);
}

Result<Image> AllocateImage(const Context& ctx, PixelFormat format, int64_t width, int64_t height,
                            uint64_t working_bytes, MemoryReservation* working) {
  RETURN_IF_ERROR(CheckImageSize(width, height));
  const uint64_t picture = PictureBytes(format, width, height);
  // Picture and working memory are reserved in one request, so a decoder gets both or neither;
  // working_bytes counts only when working is given.
  auto memory = ReservePictureMemory(ctx, picture + (working ? working_bytes : 0));
  if (!memory.ok()) {
    return Wrap(memory.error(), "no memory for a picture of {}x{} pixels", width, height);
  }
  if (working) *working = memory->Split(working_bytes);
  try {
    return Image(format, Rect{0, 0, static_cast<int>(width), static_cast<int>(height)},
                 std::move(*memory));
  } catch (const std::bad_alloc&) {
    return Errorf("out of memory for a picture of {}x{} pixels", width, height);
  }
}

BufferedReader::BufferedReader(const ByteSource& src, uint64_t offset)
    : src_(src), memory_(src.InMemory()), base_(offset) {
  if (memory_.empty()) {
    buf_.reset(new uint8_t[kBlock]);
    data_ = buf_.get();
  }
}

// Called once the block is used up. False means either the end of the data or an error, which
// error_ tells apart.
bool BufferedReader::Refill() {
  if (error_) return false;
  base_ += start_;
  start_ = end_ = 0;
  if (!memory_.empty()) {
    // The bytes are there already: the block is a view of them, with the
    // same check of the context a read would make.
    if (Error err = src_.context().Err()) {
      error_ = err;
      return false;
    }
    // Skip can leave base_ past the end, where the subtraction below would wrap.
    if (base_ >= memory_.size()) return false;
    data_ = memory_.data() + base_;
    end_ = std::min<uint64_t>(kBlock, memory_.size() - base_);
    return true;
  }
  auto r = src_.ReadAt(base_, buf_.get(), kBlock);
  if (!r.ok()) {
    error_ = r.error();
    return false;
  }
  end_ = *r;
  return end_ > 0;
}

size_t BufferedReader::Read(void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    if (start_ == end_) {
      // Large requests bypass the buffer rather than being copied through it.
      if (n - done >= kBlock && !error_) {
        // Folds the used block into base_ first, so the read starts at the next unread byte and a
        // later Refill adds nothing twice.
        base_ += start_;
        start_ = end_ = 0;
        auto r = src_.ReadAt(base_, dst + done, n - done);
        if (!r.ok()) {
          error_ = r.error();
          return done;
        }
        base_ += *r;
        done += *r;
        return done;
      }
      if (!Refill()) return done;
    }
    // With 4 bytes left and 10 wanted, this copies 4, and the next round refills and copies 6.
    size_t take = std::min(n - done, end_ - start_);
    std::memcpy(dst + done, data_ + start_, take);
    start_ += take;
    done += take;
  }
  return done;
}

// Consumes nothing and never joins two blocks, so it may give fewer than want before the end. On 0
// from a failed refill, *data is not set.
size_t BufferedReader::Peek(const uint8_t** data, size_t want) {
  if (start_ == end_ && !Refill()) return 0;
  *data = data_ + start_;
  return std::min(want, end_ - start_);
}

void BufferedReader::Skip(uint64_t n) {
  if (n <= end_ - start_) {
    start_ += n;
    return;
  }
  // Moves on without reading: base_ 0, start_ 10 and n 200 give 210 when the block ends sooner.
  // Running past the end shows only at the next read.
  base_ += start_ + n;
  start_ = end_ = 0;
}

}  // namespace internal
}  // namespace vexo::imageio
