// GIF through giflib: the first frame, composited onto a transparent canvas
// of the logical screen size.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "hashing/imageio/decoders.h"
#include "hashing/imageio/limits.h"

namespace vexo::imageio::internal {
namespace {

// Fewer bytes than asked for tells giflib that the read failed. The reader keeps the cause, which
// GifFailure looks up later.
int OnGifRead(GifFileType* gif, GifByteType* out, int n) {
  if (n <= 0) return 0;
  return static_cast<int>(static_cast<BufferedReader*>(gif->UserData)->Read(out, n));
}

// Closes the giflib handle on every way out of DecodeGif. The handle is null when opening failed,
// and an error from closing is dropped because the result is already settled.
struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

// A read error comes first, since giflib's own code would not tell its cause.
Error GifFailure(const BufferedReader& reader, int code) {
  if (reader.failed()) return reader.error();
  const char* text = GifErrorString(code);
  return Error::New(text ? text : "damaged GIF data");
}

// The transparent colour index a graphic control block names, or -1.
Result<int> ReadExtension(GifFileType* gif, const BufferedReader& reader, int transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return GifFailure(reader, gif->Error);
  // giflib puts the block length in block[0], so the flags are in block[1] and the colour index in
  // block[4]. A control block without the flag resets an earlier index to -1.
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    transparent = (block[1] & 1) ? block[4] : -1;
  }
  // The remaining sub-blocks must be read to the end, or the next record would be looked for in
  // the middle of this extension.
  while (block) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return GifFailure(reader, gif->Error);
  }
  return transparent;
}

Result<Image> ReadFrame(GifFileType* gif, const BufferedReader& reader, int transparent,
                        uint64_t source_size) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return GifFailure(reader, gif->Error);
  const GifImageDesc& d = gif->Image;
  int64_t left = d.Left, top = d.Top, fw = d.Width, fh = d.Height;
  RETURN_IF_ERROR(CheckPixelsPerByte(fw, fh, source_size, kMaxPixelsPerByteGif));
  // A screen of size zero is taken to be as large as the frame needs.
  int64_t cw = gif->SWidth > 0 ? gif->SWidth : left + fw;
  // With a zero screen width, a frame 3 wide at left 2 gives a canvas 5 wide.
  int64_t ch = gif->SHeight > 0 ? gif->SHeight : top + fh;
  RETURN_IF_ERROR(CheckPixelsPerByte(cw, ch, source_size, kMaxPixelsPerByteGif));
  // A frame's own colour table takes precedence over the table of the screen.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
  if (!map || !map->Colors || map->ColorCount <= 0)
    return Error::New("GIF frame has no colour table");

  // One frame row of indices, and giflib's fixed decoding tables.
  MemoryReservation line_memory;
  ASSIGN_OR_RETURN(auto img,
                   AllocateImage(reader.source().context(), PixelFormat::kNRGBA8, cw, ch,
                                 static_cast<uint64_t>(fw) + (uint64_t{64} << 10), &line_memory));
  std::memset(img.data(), 0, img.SizeBytes());

  // Palette as RGBA once, so the row loop is a table look-up; indices past
  // the table show as opaque black.
  uint8_t palette[256][4];
  for (int i = 0; i < 256; ++i) {
    // Tested first, so the transparent index counts even when it lies past the colour table. All
    // 256 entries are filled because an index may be any byte.
    if (i == transparent) {
      std::memset(palette[i], 0, 4);
    } else if (i < map->ColorCount) {
      palette[i][0] = map->Colors[i].Red;
      palette[i][1] = map->Colors[i].Green;
      palette[i][2] = map->Colors[i].Blue;
      palette[i][3] = 255;
    } else {
      palette[i][0] = palette[i][1] = palette[i][2] = 0;
      palette[i][3] = 255;
    }
  }

  // The part of each frame row that lies on the canvas.
  int64_t x0 = std::max<int64_t>(0, left), x1 = std::min<int64_t>(cw, left + fw);
  // A frame 3 wide at left 2 on a canvas 4 wide gives x0 = 2 and x1 = 4, so two pixels per row are
  // copied.
  std::vector<GifPixelType> line(static_cast<size_t>(fw));
  auto put_row = [&](int64_t fy) -> Error {
    // Rows come from one compressed stream, so a row off the canvas must still be decoded before
    // it is dropped.
    if (DGifGetLine(gif, line.data(), static_cast<int>(fw)) == GIF_ERROR) {
      return GifFailure(reader, gif->Error);
    }
    int64_t y = top + fy;
    if (y < 0 || y >= ch || x0 >= x1) return {};
    uint8_t* out = img.Row(static_cast<int>(y)) + x0 * 4;
    for (int64_t x = x0; x < x1; ++x, out += 4) std::memcpy(out, palette[line[x - left]], 4);
    return {};
  };
  if (d.Interlace) {
    // For 20 rows the passes fill 0, 8, 16, then 4, 12, then 2, 6, 10, 14, 18, then the odd rows.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int64_t fy = kStart[pass]; fy < fh; fy += kStep[pass]) {
        RETURN_IF_ERROR(put_row(fy));
      }
    }
  } else {
    for (int64_t fy = 0; fy < fh; ++fy) {
      RETURN_IF_ERROR(put_row(fy));
    }
  }
  return img;
}

}  // namespace

Result<Image> DecodeGif(const ByteSource& src) {
  // Declared before the closer, so it is destroyed after it and giflib's pointer to it stays valid
  // until the handle is closed.
  BufferedReader reader(src);
  int err = 0;
  GifCloser closer{DGifOpen(&reader, OnGifRead, &err)};
  GifFileType* gif = closer.gif;
  if (!gif) return GifFailure(reader, err);

  // Carried from record to record until the first frame, where it is used.
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return GifFailure(reader, gif->Error);
    switch (type) {
      case EXTENSION_RECORD_TYPE: {
        ASSIGN_OR_RETURN(auto t, ReadExtension(gif, reader, transparent));
        transparent = t;
        break;
      }
      case IMAGE_DESC_RECORD_TYPE:
        return ReadFrame(gif, reader, transparent, src.Size());
      case TERMINATE_RECORD_TYPE:
        return Error::New("GIF holds no picture");
      default:
        return Error::New("damaged GIF data");
    }
  }
}

}  // namespace vexo::imageio::internal
