// Layered Photoshop documents (version 1) and large documents (version 2).
//
// A document is a fixed header followed by four length-prefixed sections:
// colour mode data, image resources, layer and mask information, and the
// merged picture. Only the last two matter here. Everything is read through
// bounded cursors over the byte source; pixel planes are decoded row by row,
// so no channel is ever held whole in memory.
//
// The merged picture's first extra channel is transparency only when the layer
// section says so with a negative layer count (the convention of the format:
// the absolute value is the layer count). Without that mark any extra channels
// are saved selections or spot colours, which are not transparency, and the
// merged picture is opaque.

#include "hashing/imageio/psd.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "hashing/imageio/decoders.h"
#include "hashing/imageio/limits.h"

namespace vexo::imageio {
namespace {

// Allocation caps: a damaged or hostile header must not make us allocate more
// than a real document of that size could need. Sides and pixel counts follow
// the other decoders; the pixel cap holds for each layer and for all layers
// of a document together.
constexpr int64_t kMaxSide = kMaxImageSide;
constexpr uint64_t kMaxPixels = static_cast<uint64_t>(kMaxImagePixels);
constexpr int kMaxLayers = 10000;
constexpr size_t kMaxFolderDepth = 100;
constexpr int kMaxChannels = 56;

constexpr int kModeGray = 1;
constexpr int kModeRGB = 3;
constexpr int kModeCMYK = 4;

constexpr uint16_t kRaw = 0;
constexpr uint16_t kRle = 1;
constexpr uint16_t kZip = 2;
constexpr uint16_t kZipPredicted = 3;

Error Damaged(std::string_view what) { return Errorf("damaged PSD document: {}", what); }
const Error& Truncated() {
  static const Error& e = Immortal(Damaged("unexpected end of data"));
  return e;
}

// Every read goes through a bounded cursor over [begin, end) of the source;
// running out of data there is damage.
ByteCursor Range(const ByteSource& src, uint64_t begin, uint64_t end) {
  return ByteCursor(src, begin, end, Truncated());
}

// A length field: 4 bytes, or 8 where large documents widen it.
Error ReadLength(ByteCursor& c, bool wide, uint64_t* v) {
  if (wide) return c.ReadBE(v);
  uint32_t u;
  RETURN_IF_ERROR(c.ReadBE(&u));
  *v = u;
  return {};
}
Error ReadTag(ByteCursor& c, std::array<char, 4>* t) { return c.Read(t->data(), 4); }

bool TagIs(const std::array<char, 4>& t, const char* s) { return std::memcmp(t.data(), s, 4) == 0; }
bool IsSignature(const std::array<char, 4>& t) { return TagIs(t, "8BIM") || TagIs(t, "8B64"); }

struct Header {
  int version = 1;
  int channels = 0;
  int width = 0;
  int height = 0;
  int depth = 8;
  int mode = kModeRGB;
  uint64_t layers_start = 0;  // layer and mask information, after its length
  uint64_t layers_end = 0;    // also where the merged picture starts

  bool Wide() const { return version == 2; }
  size_t SampleBytes() const { return static_cast<size_t>(depth / 8); }
  int ColourChannels() const { return mode == kModeGray ? 1 : mode == kModeCMYK ? 4 : 3; }
};

Result<Header> ReadHeader(const ByteSource& src) {
  ByteCursor c = Range(src, 0, src.Size());
  std::array<char, 4> sig{};
  if (ReadTag(c, &sig) || !TagIs(sig, "8BPS")) return Error::New("not a PSD document");
  Header h;
  uint16_t version, channels, depth, mode;
  uint32_t height, width;
  RETURN_IF_ERROR(c.ReadBE(&version));
  if (version != 1 && version != 2) return Errorf("unsupported PSD version {}", version);
  h.version = version;
  RETURN_IF_ERROR(c.Skip(6));
  RETURN_IF_ERROR(c.ReadBE(&channels));
  RETURN_IF_ERROR(c.ReadBE(&height));
  RETURN_IF_ERROR(c.ReadBE(&width));
  RETURN_IF_ERROR(c.ReadBE(&depth));
  RETURN_IF_ERROR(c.ReadBE(&mode));
  if (channels < 1 || channels > kMaxChannels) return Damaged("channel count");
  if (width == 0 || height == 0) return Damaged("empty canvas");
  if (width > kMaxSide || height > kMaxSide || uint64_t{width} * height > kMaxPixels) {
    return Errorf("PSD canvas too large: {}x{}", width, height);
  }
  if (depth != 8 && depth != 16) return Errorf("unsupported PSD bit depth {}", depth);
  if (mode != kModeGray && mode != kModeRGB && mode != kModeCMYK) {
    return Errorf("unsupported PSD colour mode {}", mode);
  }
  h.channels = channels;
  h.width = static_cast<int>(width);
  h.height = static_cast<int>(height);
  h.depth = depth;
  h.mode = mode;
  if (h.channels < h.ColourChannels()) return Damaged("too few channels for the colour mode");

  uint32_t len;
  RETURN_IF_ERROR(c.ReadBE(&len));  // colour mode data
  RETURN_IF_ERROR(c.Skip(len));
  RETURN_IF_ERROR(c.ReadBE(&len));  // image resources
  RETURN_IF_ERROR(c.Skip(len));
  uint64_t layers_len;
  RETURN_IF_ERROR(ReadLength(c, h.Wide(), &layers_len));
  RETURN_IF_ERROR(c.Skip(layers_len));
  h.layers_end = c.Position();
  h.layers_start = h.layers_end - layers_len;
  return h;
}

// Tagged blocks whose length field is 8 bytes wide in large documents.
bool HasWideLength(const std::array<char, 4>& key) {
  static constexpr const char* kWide[] = {"LMsk", "Lr16", "Lr32", "Layr", "Mt16", "Mt32", "Mtrn",
                                          "Alph", "FMsk", "lnk2", "FEid", "FXid", "PxSD"};
  for (const char* k : kWide) {
    if (TagIs(key, k)) return true;
  }
  return false;
}

// Positions the cursor on the next tagged block's signature. Writers disagree
// on whether block lengths include padding to 2 or 4 bytes, so up to 3 filler
// bytes are passed over. False when no further block starts here.
bool FindBlock(ByteCursor& c) {
  for (int skip = 0; skip < 4 && c.Remaining() >= 12; ++skip) {
    uint64_t at = c.Position();
    std::array<char, 4> sig{};
    if (!ReadTag(c, &sig) && IsSignature(sig)) return !c.Seek(at);
    if (c.Seek(at + 1)) return false;
  }
  return false;
}

struct Block {
  std::array<char, 4> key;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Reads one tagged block header at the cursor and leaves the cursor after the
// block. The block must lie inside the cursor's range.
Error NextBlock(ByteCursor& c, bool wide, Block* b) {
  std::array<char, 4> sig{};
  RETURN_IF_ERROR(ReadTag(c, &sig));
  RETURN_IF_ERROR(ReadTag(c, &b->key));
  uint64_t len;
  RETURN_IF_ERROR(ReadLength(c, wide && HasWideLength(b->key), &len));
  b->start = c.Position();
  RETURN_IF_ERROR(c.Skip(len));
  b->end = c.Position();
  return {};
}

// Where the layer records live: the layer info of the layer section, or, when
// that is empty, the "Lr16"/"Lr32"/"Layr" block that deep documents use instead.
struct LayerInfoRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool Empty() const { return end - start < 2; }
};

Result<LayerInfoRange> LocateLayerInfo(const ByteSource& src, const Header& h) {
  ByteCursor c = Range(src, h.layers_start, h.layers_end);
  LayerInfoRange none;
  if (c.Remaining() == 0) return none;
  uint64_t len;
  RETURN_IF_ERROR(ReadLength(c, h.Wide(), &len));
  uint64_t start = c.Position();
  // Some writers count the layer info's padding but not the section's, so the
  // layer info may overrun the section by a byte or so: clamp, and let the
  // record parser catch real truncation.
  LayerInfoRange main{start, start + std::min(len, c.Remaining())};
  if (!main.Empty()) {
    int16_t count;
    RETURN_IF_ERROR(c.ReadBE(&count));
    if (count != 0) return main;
  }
  if (len > c.End() - start) return none;
  RETURN_IF_ERROR(c.Seek(start + len));
  // Global layer mask info, absent altogether in some writers' output.
  if (c.Remaining() >= 4) {
    uint32_t mask_len;
    RETURN_IF_ERROR(c.ReadBE(&mask_len));
    if (c.Skip(mask_len)) return none;
  }
  while (FindBlock(c)) {
    Block b;
    if (NextBlock(c, h.Wide(), &b)) break;
    if (TagIs(b.key, "Lr16") || TagIs(b.key, "Lr32") || TagIs(b.key, "Layr")) {
      return LayerInfoRange{b.start, b.end};
    }
  }
  return none;
}

// ---------------------------------------------------------------------------
// Pixel planes

uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The fewest encoded bytes that can produce `rows` rows of `row_bytes`, so a
// header cannot make us allocate far more than its data could fill.
uint64_t MinEncodedBytes(uint16_t compression, uint64_t rows, uint64_t row_bytes,
                         uint64_t count_bytes) {
  switch (compression) {
    case kRaw:
      return rows * row_bytes;
    case kRle:
      // A two-byte run yields at most 128 bytes.
      return rows * (count_bytes + 2 * CeilDiv(row_bytes, 128));
    default:
      return CeilDiv(rows * row_bytes, static_cast<uint64_t>(kMaxDeflateRatio));
  }
}

Error CheckCompression(uint16_t compression) {
  if (compression > kZipPredicted) return Errorf("unsupported PSD compression {}", compression);
  return {};
}

// Decodes a run of equally long rows from one compressed stream.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  virtual Error Next(uint8_t* row) = 0;
};

class RawRows : public RowDecoder {
 public:
  RawRows(ByteCursor c, size_t row_bytes) : c_(std::move(c)), row_bytes_(row_bytes) {}
  Error Next(uint8_t* row) override { return c_.Read(row, row_bytes_); }

 private:
  ByteCursor c_;
  size_t row_bytes_;
};

// PackBits rows, each preceded in a separate table by its encoded length.
class RleRows : public RowDecoder {
 public:
  RleRows(ByteCursor counts, ByteCursor data, size_t row_bytes, bool wide_counts)
      : counts_(std::move(counts)),
        data_(std::move(data)),
        row_bytes_(row_bytes),
        wide_(wide_counts) {}

  Error Next(uint8_t* row) override {
    uint64_t n;
    if (wide_) {
      uint32_t v;
      RETURN_IF_ERROR(counts_.ReadBE(&v));
      n = v;
    } else {
      uint16_t v;
      RETURN_IF_ERROR(counts_.ReadBE(&v));
      n = v;
    }
    // Even the worst encoder (one literal byte per packet) stays within twice
    // the row; anything longer is damage, not data.
    if (n > 2 * static_cast<uint64_t>(row_bytes_) + 2) return Damaged("PackBits row too long");
    packed_.resize(static_cast<size_t>(n));
    RETURN_IF_ERROR(data_.Read(packed_.data(), packed_.size()));
    return Unpack(row);
  }

 private:
  Error Unpack(uint8_t* row) const {
    size_t in = 0, out = 0;
    const size_t n = packed_.size();
    while (out < row_bytes_ && in < n) {
      int8_t h = static_cast<int8_t>(packed_[in++]);
      if (h >= 0) {
        size_t len = std::min<size_t>(static_cast<size_t>(h) + 1, row_bytes_ - out);
        if (len > n - in) return Damaged("PackBits literal overruns its row");
        std::memcpy(row + out, packed_.data() + in, len);
        in += static_cast<size_t>(h) + 1;
        out += len;
      } else if (h != -128) {
        if (in >= n) return Damaged("PackBits run overruns its row");
        size_t len = std::min<size_t>(static_cast<size_t>(1 - h), row_bytes_ - out);
        std::memset(row + out, packed_[in++], len);
        out += len;
      }
    }
    if (out < row_bytes_) return Damaged("PackBits row too short");
    return {};
  }

  ByteCursor counts_;
  ByteCursor data_;
  size_t row_bytes_;
  bool wide_;
  std::vector<uint8_t> packed_;
};

// One deflate stream; with prediction each row holds differences from the
// sample to its left (16-bit samples differ as big-endian words).
class ZipRows : public RowDecoder {
 public:
  ZipRows(ByteCursor c, size_t row_bytes, bool predicted, size_t sample_bytes)
      : c_(std::move(c)),
        row_bytes_(row_bytes),
        predicted_(predicted),
        sample_bytes_(sample_bytes) {}
  ~ZipRows() override {
    if (initialised_) inflateEnd(&z_);
  }

  Error Next(uint8_t* row) override {
    if (!initialised_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit(&z_) != Z_OK) return Error::New("PSD: cannot start inflate");
      initialised_ = true;
    }
    z_.next_out = row;
    z_.avail_out = static_cast<uInt>(row_bytes_);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0 && c_.Remaining() > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(in_.size(), c_.Remaining()));
        RETURN_IF_ERROR(c_.Read(in_.data(), want));
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(want);
      }
      // With the input used up, inflate may still hold output (the rest of a
      // match); it reports a buffer error only once it can make no progress.
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        if (z_.avail_out > 0) return Damaged("deflate data ends early");
        break;
      }
      if (rc == Z_BUF_ERROR) {
        if (z_.avail_in > 0 || c_.Remaining() == 0) return Damaged("deflate data ends early");
        continue;  // refill
      }
      if (rc != Z_OK) return Damaged("bad deflate data");
    }
    if (predicted_) Unpredict(row);
    return {};
  }

 private:
  void Unpredict(uint8_t* row) const {
    if (sample_bytes_ == 2) {
      for (size_t i = 2; i + 1 < row_bytes_; i += 2) {
        unsigned prev = unsigned{row[i - 2]} << 8 | row[i - 1];
        unsigned cur = (unsigned{row[i]} << 8 | row[i + 1]) + prev;
        row[i] = static_cast<uint8_t>(cur >> 8);
        row[i + 1] = static_cast<uint8_t>(cur);
      }
    } else {
      for (size_t i = 1; i < row_bytes_; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - 1]);
    }
  }

  ByteCursor c_;
  size_t row_bytes_;
  bool predicted_;
  size_t sample_bytes_;
  bool initialised_ = false;
  z_stream z_;
  std::array<uint8_t, 16 * 1024> in_;
};

// Where one compressed stream of rows lies.
struct PlaneStream {
  uint16_t compression = kRaw;
  uint64_t start = 0;       // after the compression word
  uint64_t end = 0;         // end of this stream's data
  uint64_t total_rows = 0;  // rows whose counts head an RLE stream
};

Result<std::unique_ptr<RowDecoder>> MakeDecoder(const ByteSource& src, const PlaneStream& s,
                                                uint64_t rows, size_t row_bytes, const Header& h) {
  if (s.end < s.start) return Truncated();
  uint64_t available = s.end - s.start;
  uint64_t count_bytes = h.Wide() ? 4 : 2;
  if (MinEncodedBytes(s.compression, rows, row_bytes, count_bytes) > available) {
    return Truncated();
  }
  switch (s.compression) {
    case kRaw:
      return std::unique_ptr<RowDecoder>(new RawRows(Range(src, s.start, s.end), row_bytes));
    case kRle: {
      uint64_t table = s.total_rows * count_bytes;
      if (table > available) return Truncated();
      return std::unique_ptr<RowDecoder>(new RleRows(Range(src, s.start, s.start + table),
                                                     Range(src, s.start + table, s.end), row_bytes,
                                                     h.Wide()));
    }
    case kZip:
    case kZipPredicted:
      return std::unique_ptr<RowDecoder>(new ZipRows(
          Range(src, s.start, s.end), row_bytes, s.compression == kZipPredicted, h.SampleBytes()));
  }
  return Errorf("unsupported PSD compression {}", s.compression);
}

// Writing decoded planes into the interleaved picture.
class PixelWriter {
 public:
  PixelWriter(Image& img, size_t sample_bytes) : img_(img), wide_(sample_bytes == 2) {}

  uint32_t Max() const { return wide_ ? 0xffff : 0xff; }

  void Fill(int component, uint32_t value) {
    for (int y = img_.bounds().y0; y < img_.bounds().y1; ++y) {
      if (wide_) {
        FillRow<uint16_t>(y, component, value);
      } else {
        FillRow<uint8_t>(y, component, value);
      }
    }
  }

  // Copies one decoded row (big-endian samples) into the given components.
  void Store(int y, const uint8_t* row, std::initializer_list<int> components) {
    for (int c : components) {
      if (wide_) {
        StoreRow<uint16_t>(y, row, c);
      } else {
        StoreRow<uint8_t>(y, row, c);
      }
    }
  }

  // Applies a CMYK key row to the three colour components, which hold the
  // stored (inverted) cyan, magenta and yellow: colour = stored × key / max.
  void ApplyKey(int y, const uint8_t* row) {
    if (wide_) {
      KeyRow<uint16_t>(y, row);
    } else {
      KeyRow<uint8_t>(y, row);
    }
  }

 private:
  // Samples are T in native order, four per pixel; decoded rows are big-endian.
  template <typename T>
  static T Sample(const uint8_t* row, size_t x) {
    if constexpr (sizeof(T) == 1) {
      return row[x];
    } else {
      return static_cast<T>(row[2 * x] << 8 | row[2 * x + 1]);
    }
  }
  template <typename T>
  static T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <typename T>
  static void Put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
  }

  template <typename T>
  void FillRow(int y, int c, uint32_t value) {
    uint8_t* p = img_.Row(y) + static_cast<size_t>(c) * sizeof(T);
    const size_t w = static_cast<size_t>(img_.Width());
    for (size_t x = 0; x < w; ++x, p += 4 * sizeof(T)) Put<T>(p, static_cast<T>(value));
  }
  template <typename T>
  void StoreRow(int y, const uint8_t* row, int c) {
    uint8_t* p = img_.Row(y) + static_cast<size_t>(c) * sizeof(T);
    const size_t w = static_cast<size_t>(img_.Width());
    for (size_t x = 0; x < w; ++x, p += 4 * sizeof(T)) Put<T>(p, Sample<T>(row, x));
  }
  template <typename T>
  void KeyRow(int y, const uint8_t* row) {
    uint8_t* p = img_.Row(y);
    const size_t w = static_cast<size_t>(img_.Width());
    const uint32_t max = Max();
    for (size_t x = 0; x < w; ++x, p += 4 * sizeof(T)) {
      uint32_t k = Sample<T>(row, x);
      for (size_t c = 0; c < 3; ++c) {
        uint8_t* q = p + c * sizeof(T);
        Put<T>(q, static_cast<T>(Load<T>(q) * k / max));
      }
    }
  }

  Image& img_;
  bool wide_;
};

// What decoding rows of row_bytes holds besides the picture: the row, the
// decoder's packed row or inflate buffers, and inflate's fixed state.
uint64_t RowWorkingBytes(uint64_t row_bytes) { return 3 * row_bytes + (uint64_t{64} << 10); }

PixelFormat FormatFor(const Header& h) {
  return h.depth == 16 ? PixelFormat::kNRGBA16 : PixelFormat::kNRGBA8;
}

// ---------------------------------------------------------------------------
// Merged picture

Result<Image> DecodeMerged(const ByteSource& src, const Header& h) {
  bool alpha = false;
  if (h.channels > h.ColourChannels()) {
    ASSIGN_OR_RETURN(auto info, LocateLayerInfo(src, h));
    if (!info.Empty()) {
      ByteCursor c = Range(src, info.start, info.end);
      int16_t count;
      RETURN_IF_ERROR(c.ReadBE(&count));
      alpha = count < 0;
    }
  }
  const int used = h.ColourChannels() + (alpha ? 1 : 0);

  ByteCursor c = Range(src, h.layers_end, src.Size());
  PlaneStream s;
  RETURN_IF_ERROR(c.ReadBE(&s.compression));
  RETURN_IF_ERROR(CheckCompression(s.compression));
  s.start = c.Position();
  s.end = src.Size();
  s.total_rows = static_cast<uint64_t>(h.channels) * static_cast<uint64_t>(h.height);
  const uint64_t rows = static_cast<uint64_t>(used) * static_cast<uint64_t>(h.height);
  const size_t row_bytes = static_cast<size_t>(h.width) * h.SampleBytes();
  // Released after the decoder and the row, which it pays for.
  MemoryReservation working;
  ASSIGN_OR_RETURN(auto dec, MakeDecoder(src, s, rows, row_bytes, h));

  ASSIGN_OR_RETURN(Image img,
                   internal::AllocateImage(src.context(), FormatFor(h), h.width, h.height,
                                           RowWorkingBytes(row_bytes), &working));
  PixelWriter out(img, h.SampleBytes());
  if (!alpha) out.Fill(3, out.Max());
  std::vector<uint8_t> row(row_bytes);
  for (int ch = 0; ch < used; ++ch) {
    for (int y = 0; y < h.height; ++y) {
      RETURN_IF_ERROR(dec->Next(row.data()));
      if (h.mode == kModeGray) {
        if (ch == 0) {
          out.Store(y, row.data(), {0, 1, 2});
        } else {
          out.Store(y, row.data(), {3});
        }
      } else if (h.mode == kModeCMYK && ch == 3) {
        out.ApplyKey(y, row.data());
      } else {
        out.Store(y, row.data(), {ch == 4 ? 3 : ch});
      }
    }
  }
  return img;
}

// ---------------------------------------------------------------------------
// Layer records

struct ChannelRef {
  int16_t id = 0;
  uint64_t offset = 0;  // of the compression word
  uint64_t length = 0;  // compression word included
};

struct LayerRecord {
  Rect rect;
  std::vector<ChannelRef> channels;
  uint8_t flags = 0;
  std::string name;
  uint32_t section = 0;  // 0 pixel layer, 1/2 open/closed folder, 3 end of a folder
};

void AppendUtf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The "luni" block: a count of UTF-16 code units, then the units big-endian.
Error ReadUnicodeName(ByteCursor& c, std::string* name) {
  uint32_t units;
  RETURN_IF_ERROR(c.ReadBE(&units));
  if (uint64_t{units} * 2 > c.Remaining()) return Damaged("layer name overruns its block");
  std::string out;
  for (uint32_t i = 0; i < units; ++i) {
    uint16_t u;
    RETURN_IF_ERROR(c.ReadBE(&u));
    uint32_t cp = u;
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < units) {
      uint64_t at = c.Position();
      uint16_t lo;
      RETURN_IF_ERROR(c.ReadBE(&lo));
      if (lo >= 0xdc00 && lo < 0xe000) {
        cp = 0x10000 + ((uint32_t{u} - 0xd800) << 10) + (lo - 0xdc00);
        ++i;
      } else {
        RETURN_IF_ERROR(c.Seek(at));
      }
    }
    if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;  // lone surrogate
    if (cp == 0 && i + 1 == units) break;          // some writers add a terminator
    AppendUtf8(out, cp);
  }
  *name = std::move(out);
  return {};
}

Error ReadRecord(ByteCursor& c, const Header& h, LayerRecord* rec) {
  int32_t top, left, bottom, right;
  RETURN_IF_ERROR(c.ReadBE(&top));
  RETURN_IF_ERROR(c.ReadBE(&left));
  RETURN_IF_ERROR(c.ReadBE(&bottom));
  RETURN_IF_ERROR(c.ReadBE(&right));
  int64_t w = int64_t{right} - left;
  int64_t ht = int64_t{bottom} - top;
  if (w < 0 || ht < 0) return Damaged("inverted layer rectangle");
  if (w > kMaxSide || ht > kMaxSide) return Errorf("PSD layer too large: {}x{}", w, ht);
  rec->rect = Rect{left, top, right, bottom};

  uint16_t nch;
  RETURN_IF_ERROR(c.ReadBE(&nch));
  if (nch > kMaxChannels) return Damaged("layer channel count");
  rec->channels.resize(nch);
  for (auto& ch : rec->channels) {
    RETURN_IF_ERROR(c.ReadBE(&ch.id));
    RETURN_IF_ERROR(ReadLength(c, h.Wide(), &ch.length));
  }
  std::array<char, 4> sig{}, blend{};
  RETURN_IF_ERROR(ReadTag(c, &sig));
  if (!IsSignature(sig)) return Damaged("layer blend signature");
  RETURN_IF_ERROR(ReadTag(c, &blend));
  uint8_t opacity, clipping, filler;
  RETURN_IF_ERROR(c.ReadBE(&opacity));
  RETURN_IF_ERROR(c.ReadBE(&clipping));
  RETURN_IF_ERROR(c.ReadBE(&rec->flags));
  RETURN_IF_ERROR(c.ReadBE(&filler));
  uint32_t extra_len;
  RETURN_IF_ERROR(c.ReadBE(&extra_len));
  // The extra data gets a cursor of its own so nothing inside can overrun it.
  ASSIGN_OR_RETURN(ByteCursor x, c.Sub(extra_len));
  if (x.Remaining() == 0) return {};
  uint32_t len;
  RETURN_IF_ERROR(x.ReadBE(&len));  // layer mask data (masks are not applied)
  RETURN_IF_ERROR(x.Skip(len));
  RETURN_IF_ERROR(x.ReadBE(&len));  // blending ranges
  RETURN_IF_ERROR(x.Skip(len));
  uint8_t name_len;
  RETURN_IF_ERROR(x.ReadBE(&name_len));
  rec->name.resize(name_len);
  RETURN_IF_ERROR(x.Read(rec->name.data(), name_len));
  // The length byte and the text are padded together to a multiple of 4.
  uint64_t pad = (4 - (1 + name_len) % 4) % 4;
  RETURN_IF_ERROR(x.Skip(std::min(pad, x.Remaining())));

  bool have_lsct = false;
  while (FindBlock(x)) {
    Block b;
    if (NextBlock(x, h.Wide(), &b)) break;  // an overrunning block ends the list
    ByteCursor bc = x.Slice(b.start, b.end);
    if (TagIs(b.key, "lsct") || (TagIs(b.key, "lsdk") && !have_lsct)) {
      uint32_t type;
      if (!bc.ReadBE(&type)) {
        rec->section = type <= 3 ? type : 0;
        have_lsct = have_lsct || TagIs(b.key, "lsct");
      }
    } else if (TagIs(b.key, "luni")) {
      std::string name;
      if (!ReadUnicodeName(bc, &name) && !name.empty()) rec->name = std::move(name);
    }
  }
  return {};
}

Result<std::vector<LayerRecord>> ReadLayerRecords(const ByteSource& src, const Header& h,
                                                  const LayerInfoRange& range) {
  ByteCursor c = Range(src, range.start, range.end);
  int16_t count;
  RETURN_IF_ERROR(c.ReadBE(&count));
  // A negative count only marks merged transparency.
  int n = count < 0 ? -int{count} : count;
  if (n > kMaxLayers) return Errorf("PSD document has too many layers: {}", n);
  std::vector<LayerRecord> records;
  records.reserve(
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), c.Remaining() / 34)));
  for (int i = 0; i < n; ++i) {
    LayerRecord rec;
    RETURN_IF_ERROR(ReadRecord(c, h, &rec));
    records.push_back(std::move(rec));
  }
  // The channel data follows the records: every layer's channels in order.
  uint64_t pos = c.Position();
  for (auto& rec : records) {
    for (auto& ch : rec.channels) {
      if (ch.length > c.End() - pos) return Truncated();
      ch.offset = pos;
      pos += ch.length;
    }
  }
  return records;
}

// The channels that feed a layer's picture: the colour channels, then
// transparency. Channel ids: 0.. the colour channels, -1 transparency, -2 and
// below masks, which are not applied.
using Feeds = std::array<const ChannelRef*, 5>;

Feeds FeedsOf(const LayerRecord& rec, int colours) {
  Feeds feed{};
  for (const auto& ch : rec.channels) {
    if (ch.length < 2) continue;  // no compression word: no data
    if (ch.id == -1) {
      feed[4] = &ch;
    } else if (ch.id >= 0 && ch.id < colours) {
      feed[static_cast<size_t>(ch.id)] = &ch;
    }
  }
  return feed;
}

// Without any pixel channel a layer has no picture; this also keeps a header
// alone from making us allocate a large blank layer.
bool HasPixels(const LayerRecord& rec, int colours) {
  if (rec.section != 0 || rec.rect.Empty()) return false;
  const Feeds feed = FeedsOf(rec, colours);
  return std::any_of(feed.begin(), feed.end(), [](const ChannelRef* c) { return c != nullptr; });
}

// Picture memory for every layer picture of the document and the working
// rows, reserved in one step before the first layer is read, so that reading
// a document never waits for memory while its earlier layers hold some.
Result<MemoryReservation> ReserveLayerMemory(const ByteSource& src, const Header& h,
                                             const std::vector<LayerRecord>& records) {
  uint64_t pixels = 0, widest = 0;
  for (const auto& rec : records) {
    if (!HasPixels(rec, h.ColourChannels())) continue;
    const auto w = static_cast<uint64_t>(rec.rect.Width());
    pixels += w * static_cast<uint64_t>(rec.rect.Height());
    widest = std::max(widest, w);
  }
  // Past the cap the reading fails before allocating more.
  pixels = std::min(pixels, kMaxPixels);
  const uint64_t bytes = pixels * Image::BytesPerPixel(FormatFor(h)) +
                         RowWorkingBytes(std::min<uint64_t>(widest, kMaxSide) * h.SampleBytes());
  auto memory = ReservePictureMemory(src.context(), bytes);
  if (!memory.ok()) return Wrap(memory.error(), "no memory for the PSD layers");
  return memory;
}

class LayerPictures {
 public:
  // Layer pictures are paid for out of `memory`.
  LayerPictures(const ByteSource& src, const Header& h, MemoryReservation& memory)
      : src_(src), h_(h), memory_(memory) {}

  Result<Image> Read(const LayerRecord& rec) {
    const Rect& r = rec.rect;
    const PixelFormat format = FormatFor(h_);
    if (r.Empty()) return Image(format, r);
    if (!HasPixels(rec, h_.ColourChannels())) return Image(format, Rect{r.x0, r.y0, r.x0, r.y0});
    const Feeds feed = FeedsOf(rec, h_.ColourChannels());

    const uint64_t w = static_cast<uint64_t>(r.Width());
    const uint64_t ht = static_cast<uint64_t>(r.Height());
    if (w * ht > kMaxPixels) return Errorf("PSD layer too large: {}x{}", w, ht);
    total_pixels_ += w * ht;
    if (total_pixels_ > kMaxPixels) return Error::New("PSD layers hold too many pixels");

    const size_t row_bytes = static_cast<size_t>(w) * h_.SampleBytes();
    std::array<std::unique_ptr<RowDecoder>, 5> dec;
    for (size_t i = 0; i < feed.size(); ++i) {
      if (!feed[i]) continue;
      ByteCursor c = Range(src_, feed[i]->offset, feed[i]->offset + feed[i]->length);
      PlaneStream s;
      RETURN_IF_ERROR(c.ReadBE(&s.compression));
      RETURN_IF_ERROR(CheckCompression(s.compression));
      s.start = c.Position();
      s.end = feed[i]->offset + feed[i]->length;
      s.total_rows = ht;
      ASSIGN_OR_RETURN(auto d, MakeDecoder(src_, s, ht, row_bytes, h_));
      dec[i] = std::move(d);
    }

    Image img(format, r, memory_.Split(internal::PictureBytes(format, r.Width(), r.Height())));
    PixelWriter out(img, h_.SampleBytes());
    // Absent colour channels read as 0, in CMYK as no ink; absent
    // transparency as opaque.
    const uint32_t blank = h_.mode == kModeCMYK ? out.Max() : 0;
    for (int comp = 0; comp < 3; ++comp) out.Fill(comp, blank);
    out.Fill(3, out.Max());

    std::vector<uint8_t> row(row_bytes);
    for (size_t i = 0; i < dec.size(); ++i) {
      if (!dec[i]) continue;
      for (int y = r.y0; y < r.y1; ++y) {
        RETURN_IF_ERROR(dec[i]->Next(row.data()));
        if (i == 4) {
          out.Store(y, row.data(), {3});
        } else if (h_.mode == kModeGray) {
          out.Store(y, row.data(), {0, 1, 2});
        } else if (i == 3) {
          out.ApplyKey(y, row.data());  // decoded after cyan, magenta and yellow
        } else {
          out.Store(y, row.data(), {static_cast<int>(i)});
        }
      }
    }
    return img;
  }

 private:
  const ByteSource& src_;
  const Header& h_;
  MemoryReservation& memory_;
  uint64_t total_pixels_ = 0;
};

// Records run bottom-most first. A folder's end marker comes before (below)
// its children and the folder's own record after them, so the marker opens a
// level and the folder record closes it.
Result<std::vector<PsdLayer>> BuildTree(const std::vector<LayerRecord>& records,
                                        LayerPictures& pictures) {
  std::vector<std::vector<PsdLayer>> levels(1);
  for (const auto& rec : records) {
    if (rec.section == 3) {
      if (levels.size() > kMaxFolderDepth) return Error::New("PSD folders nested too deeply");
      levels.emplace_back();
      continue;
    }
    PsdLayer layer;
    layer.name = rec.name;
    layer.visible = (rec.flags & 2) == 0;
    if (rec.section == 1 || rec.section == 2) {
      layer.is_folder = true;
      // A folder without an end marker below it holds nothing.
      if (levels.size() > 1) {
        layer.children = std::move(levels.back());
        levels.pop_back();
      }
    } else {
      ASSIGN_OR_RETURN(auto img, pictures.Read(rec));
      layer.image = std::move(img);
    }
    levels.back().push_back(std::move(layer));
  }
  // End markers without a folder record: keep their layers one level up.
  while (levels.size() > 1) {
    auto orphans = std::move(levels.back());
    levels.pop_back();
    for (auto& l : orphans) levels.back().push_back(std::move(l));
  }
  return std::move(levels.front());
}

}  // namespace

Result<Image> DecodePsdMerged(const ByteSource& src) {
  ASSIGN_OR_RETURN(auto h, ReadHeader(src));
  return DecodeMerged(src, h);
}

Result<PsdDocument> ReadPsdLayers(const ByteSource& src) {
  ASSIGN_OR_RETURN(auto h, ReadHeader(src));
  PsdDocument doc;
  doc.version = h.version;
  doc.width = h.width;
  doc.height = h.height;
  ASSIGN_OR_RETURN(auto range, LocateLayerInfo(src, h));
  if (range.Empty()) return doc;
  ASSIGN_OR_RETURN(auto records, ReadLayerRecords(src, h, range));
  ASSIGN_OR_RETURN(auto memory, ReserveLayerMemory(src, h, records));
  LayerPictures pictures(src, h, memory);
  ASSIGN_OR_RETURN(auto tree, BuildTree(records, pictures));
  doc.layers = std::move(tree);
  return doc;
}

}  // namespace vexo::imageio
