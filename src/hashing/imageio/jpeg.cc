// JPEG through libjpeg-turbo: a source manager over the byte source, scanlines
// decoded straight into the picture's rows as RGBA.
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "hashing/imageio/decoders.h"
#include "hashing/imageio/limits.h"

namespace vexo::imageio::internal {
namespace {

// Real progressive files use about ten scans; thousands of empty ones are
// only a way to make every pixel be revisited thousands of times.
constexpr int kMaxScans = 500;

// Everything the library's callbacks reach. Plain data only: the functions
// that hold a setjmp frame own nothing with a destructor.
struct JpegState {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_source_mgr source;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  BufferedReader* reader;
  size_t handed_out;  // bytes of the reader's buffer lent to the library
  bool eof_inserted;  // the data ran out and a fake end marker was fed
  bool cmyk;
  char message[JMSG_LENGTH_MAX];
  uint8_t* data;
  size_t stride;
};

JpegState* StateOf(j_common_ptr cinfo) { return static_cast<JpegState*>(cinfo->client_data); }

[[noreturn]] void Fail(JpegState* st, const char* message) {
  std::snprintf(st->message, sizeof st->message, "%s", message);
  std::longjmp(st->jump, 1);
}

[[noreturn]] void OnErrorExit(j_common_ptr cinfo) {
  JpegState* st = StateOf(cinfo);
  (*cinfo->err->format_message)(cinfo, st->message);
  std::longjmp(st->jump, 1);
}

// Warnings are not printed. Damage the library can step over is tolerated,
// but once the data has run out any further complaint means the picture
// would be finished with invented pixels: that is a truncated file.
void OnEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  JpegState* st = StateOf(cinfo);
  if (st->eof_inserted && cinfo->err->msg_code != JWRN_JPEG_EOF) {
    Fail(st, "truncated JPEG data");
  }
}

void OnProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) Fail(StateOf(cinfo), "too many JPEG scans");
}

void OnInitSource(j_decompress_ptr) {}
void OnTermSource(j_decompress_ptr) {}

const JOCTET kFakeEoi[2] = {0xff, JPEG_EOI};

boolean OnFillInput(j_decompress_ptr cinfo) {
  JpegState* st = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
  // The library asks again only once everything lent before is used up.
  st->reader->Consume(st->handed_out);
  st->handed_out = 0;
  const uint8_t* p = nullptr;
  size_t n = st->reader->Peek(&p, BufferedReader::kBlock);
  if (n == 0) {
    if (st->reader->failed()) Fail(st, "read error");
    WARNMS(cinfo, JWRN_JPEG_EOF);
    st->eof_inserted = true;
    st->source.next_input_byte = kFakeEoi;
    st->source.bytes_in_buffer = sizeof kFakeEoi;
    return TRUE;
  }
  st->handed_out = n;
  st->source.next_input_byte = p;
  st->source.bytes_in_buffer = n;
  return TRUE;
}

void OnSkipInput(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  JpegState* st = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
  auto n = static_cast<size_t>(count);
  if (n <= st->source.bytes_in_buffer) {
    st->source.next_input_byte += n;
    st->source.bytes_in_buffer -= n;
    return;
  }
  n -= st->source.bytes_in_buffer;
  if (st->source.next_input_byte != kFakeEoi) {
    st->reader->Consume(st->handed_out);
    st->reader->Skip(n);
  }
  st->handed_out = 0;
  st->source.next_input_byte = nullptr;
  st->source.bytes_in_buffer = 0;
}

bool JpegReadHeader(JpegState* st) {
  if (setjmp(st->jump)) return false;
  j_decompress_ptr cinfo = &st->cinfo;
  jpeg_create_decompress(cinfo);
  cinfo->client_data = st;
  cinfo->src = &st->source;
  cinfo->progress = &st->progress;
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) {
    // CMYK comes out as four bytes a pixel and is turned to RGBA in place.
    cinfo->out_color_space = JCS_CMYK;
    st->cmyk = true;
  } else {
    cinfo->out_color_space = JCS_EXT_RGBA;
  }
  jpeg_calc_output_dimensions(cinfo);
  return true;
}

bool JpegReadRows(JpegState* st) {
  if (setjmp(st->jump)) return false;
  j_decompress_ptr cinfo = &st->cinfo;
  jpeg_start_decompress(cinfo);
  if (cinfo->output_components != 4) Fail(st, "unexpected JPEG output layout");
  JSAMPROW rows[16];
  while (cinfo->output_scanline < cinfo->output_height) {
    JDIMENSION y = cinfo->output_scanline;
    JDIMENSION n = cinfo->output_height - y;
    if (n > 16) n = 16;
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = st->data + (y + i) * st->stride;
    if (jpeg_read_scanlines(cinfo, rows, n) == 0) Fail(st, "JPEG decoder stalled");
  }
  return true;
}

// CMYK as JPEG files store it is inverted (0 means full ink), which is how
// the encoders that write CMYK JPEG all do it.
void CmykToRgba(uint8_t* px, size_t count) {
  for (size_t i = 0; i < count; ++i, px += 4) {
    unsigned k = px[3];
    px[0] = static_cast<uint8_t>((px[0] * k + 127) / 255);
    px[1] = static_cast<uint8_t>((px[1] * k + 127) / 255);
    px[2] = static_cast<uint8_t>((px[2] * k + 127) / 255);
    px[3] = 255;
  }
}

// Bytes of the whole-picture coefficient buffers the library keeps when the
// data comes in several scans (progressive, or components sent one scan
// each): a block of 64 coefficients for every 8 x 8 block of every
// component, rows and columns of blocks rounded up to the sampling factors,
// as the library lays them out. A single interleaved scan needs none.
uint64_t CoefficientBytes(const jpeg_decompress_struct& ci) {
  const bool multi_scan = ci.progressive_mode || ci.comps_in_scan < ci.num_components;
  if (!multi_scan) return 0;
  uint64_t total = 0;
  for (int i = 0; i < ci.num_components; ++i) {
    const jpeg_component_info& c = ci.comp_info[i];
    auto round_up = [](uint64_t v, uint64_t m) { return m == 0 ? v : (v + m - 1) / m * m; };
    total += round_up(c.width_in_blocks, static_cast<uint64_t>(c.h_samp_factor)) *
             round_up(c.height_in_blocks, static_cast<uint64_t>(c.v_samp_factor)) * sizeof(JBLOCK);
  }
  return total;
}

// Everything else the library allocates while decoding: tables and strip
// buffers a few block rows high across the picture's width.
uint64_t LibraryWorkingBytes(const jpeg_decompress_struct& ci) {
  constexpr uint64_t kFixed = uint64_t{2} << 20;
  constexpr uint64_t kRowsPerComponent = 64;
  const uint64_t width = uint64_t{ci.output_width} + 64;
  return kFixed + kRowsPerComponent * width * static_cast<uint64_t>(ci.num_components + 4);
}

struct JpegGuard {
  JpegState* st;
  ~JpegGuard() { jpeg_destroy_decompress(&st->cinfo); }
};

}  // namespace

Result<Image> DecodeJpeg(const ByteSource& src) {
  BufferedReader reader(src);
  // Released after the library's buffers, which are freed by the guard.
  MemoryReservation library_memory;
  auto holder = std::make_unique<JpegState>();  // zeroed: safe to destroy at any point
  JpegState* st = holder.get();
  st->reader = &reader;
  st->cinfo.err = jpeg_std_error(&st->err);
  st->err.error_exit = OnErrorExit;
  st->err.emit_message = OnEmitMessage;
  st->cinfo.client_data = st;
  st->source.init_source = OnInitSource;
  st->source.fill_input_buffer = OnFillInput;
  st->source.skip_input_data = OnSkipInput;
  st->source.resync_to_restart = jpeg_resync_to_restart;
  st->source.term_source = OnTermSource;
  st->progress.progress_monitor = OnProgress;
  JpegGuard guard{st};

  auto failure = [&]() -> Error {
    if (reader.failed()) return reader.error();
    return Error::New(st->message[0] ? st->message : "damaged JPEG data");
  };
  if (!JpegReadHeader(st)) return failure();
  const jpeg_decompress_struct& ci = st->cinfo;
  if (Error e = CheckPixelsPerByte(ci.output_width, ci.output_height, src.Size(),
                                   kMaxPixelsPerByteJpeg)) {
    return e;
  }
  // The library's buffers are reserved with the picture, and its memory
  // manager is held to that share: past it, it fails rather than allocate.
  const uint64_t library_bytes = CoefficientBytes(ci) + LibraryWorkingBytes(ci);
  ASSIGN_OR_RETURN(auto img, AllocateImage(src.context(), PixelFormat::kNRGBA8, ci.output_width,
                                           ci.output_height, library_bytes, &library_memory));
  st->cinfo.mem->max_memory_to_use = static_cast<long>(library_bytes);
  st->data = img.data();
  st->stride = img.stride();
  if (!JpegReadRows(st)) return failure();
  if (st->cmyk) {
    for (int y = 0; y < img.Height(); ++y) CmykToRgba(img.Row(y), img.Width());
  }
  return img;
}

}  // namespace vexo::imageio::internal
