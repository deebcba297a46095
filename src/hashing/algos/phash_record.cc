/*
 * Turns a hash record into a self-describing blob and back. A blob is a run of length-prefixed
 * messages: type definitions, marked by a negative type number, then one value marked by a
 * positive one. Writing builds each message in its own buffer, because the length goes before the
 * body, and puts the value after a fixed block of definitions. Reading collects definitions in a
 * table until the value arrives, then walks the value with their help, picking known fields by
 * name and stepping over the others by type. Records on both sides give each field as the distance
 * from the previous field number, starting at -1 and ending with 0.
 */
#include "hashing/algos/phash_record.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/byte_cursor.h"

namespace vexo::hashing {
namespace {

// Type numbers built into the encoding.
constexpr int32_t kBoolId = 1;
constexpr int32_t kIntId = 2;
constexpr int32_t kUintId = 3;
constexpr int32_t kFloatId = 4;
constexpr int32_t kBytesId = 5;
constexpr int32_t kStringId = 6;
constexpr int32_t kComplexId = 7;
// Blobs number their own types from here on.
constexpr int32_t kFirstUserId = 64;

// The numbers this writer gives its own types. Readers must not rely on them.
constexpr int32_t kRecordId = 64;
constexpr int32_t kFloatListId = 65;
constexpr int32_t kFloatListListId = 66;

// Entries of a type definition; exactly one is present. The last three kinds
// carry their value as opaque bytes.
constexpr int kDefArray = 0;
constexpr int kDefList = 1;
constexpr int kDefRecord = 2;
constexpr int kDefMap = 3;
constexpr int kDefEntries = 7;

// These names are part of the stored bytes and are what the reader matches on, so changing one
// alters new blobs and makes the reader skip that field in existing ones.
constexpr std::string_view kHashField = "Hash";
constexpr std::string_view kWidthField = "ContentWidth";
constexpr std::string_view kHeightField = "ContentHeight";

// Appends encoded values to a byte buffer. It knows nothing of fields or types: callers write the
// field distances and the closing zeros themselves.
class Writer {
 public:
  // Values below 128 take one byte. Larger ones take a byte holding 256 minus the byte count, then
  // the bytes, highest first and without leading zeros: 300 is 0x012c and becomes fe 01 2c. Counts
  // of 1 to 8 give ff down to f8, so the two forms cannot be confused.
  void Uint(uint64_t u) {
    if (u < 0x80) {
      out_.push_back(static_cast<uint8_t>(u));
      return;
    }
    uint8_t be[8];
    int n = 0;
    for (; u != 0; u >>= 8) be[n++] = static_cast<uint8_t>(u);
    out_.push_back(static_cast<uint8_t>(256 - n));
    while (n > 0) out_.push_back(be[--n]);
  }

  // The sign goes into the lowest bit so that small negative numbers stay short: 3 becomes 6, and
  // -3 becomes (2 << 1) | 1 = 5. Complementing instead of negating also covers the smallest int64,
  // which has no positive counterpart.
  void Int(int64_t i) {
    uint64_t u = static_cast<uint64_t>(i);
    Uint(i < 0 ? (~u << 1) | 1 : u << 1);
  }

  // Byte-reversing the bit pattern puts the exponent in the low bytes, so the
  // many coefficients whose low mantissa bits are zero come out short.
  void Float(double f) {
    uint64_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    // For example, 1.0 has the bits 0x3ff0000000000000; reversed they are 0xf03f, written as fe f0
    // 3f. Zero takes a single byte.
    uint64_t rev = 0;
    for (int i = 0; i < 8; ++i, bits >>= 8) rev = (rev << 8) | (bits & 0xff);
    Uint(rev);
  }

  void Text(std::string_view s) {
    Uint(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }

  // Appends `body` as one message: its length, then its bytes.
  void Message(const Writer& body) {
    Uint(body.out_.size());
    out_.insert(out_.end(), body.out_.begin(), body.out_.end());
  }

  std::vector<uint8_t>& bytes() { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// The common part of a type definition: name (field 0, left out when empty)
// and the type's own number (field 1).
void WriteCommon(Writer& w, std::string_view name, int32_t id) {
  // The number of the last field written. With a name the output is 1, name, 1, number, 0; without
  // one the first distance grows to 1 - (-1) = 2, giving 2, number, 0.
  int last = -1;
  if (!name.empty()) {
    w.Uint(0 - last);
    w.Text(name);
    last = 0;
  }
  w.Uint(1 - last);
  w.Int(id);
  w.Uint(0);
}

void WriteListDefinition(Writer& out, std::string_view name, int32_t id, int32_t elem) {
  Writer m;
  // The negative number marks the message as a definition. For the unnamed list of floats, number
  // 65, the whole message is 0c ff 81 02 01 02 ff 82 00 01 08 00 00, where 0c is the length of the
  // 12 bytes after it.
  m.Int(-id);
  m.Uint(kDefList + 1);
  m.Uint(1);  // common part
  WriteCommon(m, name, id);
  m.Uint(1);  // element type
  m.Int(elem);
  // The first zero ends the list type, the second the definition around it.
  m.Uint(0);
  m.Uint(0);
  out.Message(m);
}

// The three type definitions that open every blob.
const std::vector<uint8_t>& Prefix() {
  // Built on the first call and then shared, with initialisation that is thread-safe in C++.
  // Callers that want to append must copy it.
  static const std::vector<uint8_t> prefix = [] {
    Writer out;
    {
      Writer m;
      m.Int(-kRecordId);
      m.Uint(kDefRecord + 1);
      m.Uint(1);  // common part
      WriteCommon(m, "ImagePHashData", kRecordId);
      m.Uint(1);  // field list
      const std::pair<std::string_view, int32_t> fields[] = {
          {kHashField, kFloatListListId}, {kWidthField, kIntId}, {kHeightField, kIntId}};
      m.Uint(std::size(fields));
      for (const auto& [name, id] : fields) {
        // Each field is itself a small record of name and type number, so it needs its own
        // distances and closing zero.
        m.Uint(1);
        m.Text(name);
        m.Uint(1);
        m.Int(id);
        m.Uint(0);
      }
      m.Uint(0);  // end of the record type
      m.Uint(0);  // end of the definition
      out.Message(m);
    }
    // The record refers to this list, and this list to the next, before either is defined. That
    // works because the reader resolves type numbers only when it reaches the value.
    WriteListDefinition(out, "[][]float32", kFloatListListId, kFloatListId);
    WriteListDefinition(out, "", kFloatListId, kFloatId);
    return std::move(out.bytes());
  }();
  return prefix;
}

// ---------------------------------------------------------------------------
// Reading.

struct FieldDef {
  std::string name;
  int32_t id = 0;
};

// kOpaque stands for the three last entries of a definition, which are all read as a length and
// that many bytes.
enum class Kind { kArray, kList, kRecord, kMap, kOpaque };

// Which members count depends on kind: elem for arrays, lists and map values, key for maps, len
// for arrays and fields for records. A type number left at 0 names no type, so an incomplete
// definition is refused when a value needs that part.
struct TypeDef {
  Kind kind = Kind::kOpaque;
  int32_t elem = 0;
  int32_t key = 0;
  int64_t len = 0;
  std::vector<FieldDef> fields;
};

// Values of recursive or deeply nested foreign types are skipped only this
// deep, which keeps the stack bounded whatever the blob holds.
constexpr int kMaxDepth = 64;

// The reasons a blob is refused; the caller puts them in context.
Error Unreadable(std::string_view why) { return Error::New(std::string(why)); }
const Error& ErrCutShort() {
  static const Error& e = Immortal(Unreadable("data cut short"));
  return e;
}

// Decodes a single blob. The type table is not cleared between calls, so a second blob on the same
// object would have its definitions refused as duplicates.
class Decoder {
 public:
  Result<ImagePHashData> Decode(std::span<const uint8_t> blob) {
    ImagePHashData out;
    // On failure the partly filled record is dropped and only the error goes back.
    if (Error e = DecodeMessages(ByteCursor(blob, ErrCutShort()), out)) {
      return Wrap(e, "unreadable hash record");
    }
    return out;
  }

 private:
  Error DecodeMessages(ByteCursor all, ImagePHashData& out) {
    for (;;) {
      if (all.Remaining() == 0) return Unreadable("no value");
      ASSIGN_OR_RETURN(const uint64_t len, Uint(all));
      // A message holds at least its type number, so a length of 0 is refused as well.
      if (len == 0 || len > all.Remaining()) return Unreadable("message cut short");
      // The rest of the message is read through its own cursor, so a wrong count inside it cannot
      // run on into the next message.
      ASSIGN_OR_RETURN(ByteCursor msg, all.Sub(len));
      ASSIGN_OR_RETURN(const int32_t id, TypeId(msg));
      if (id < 0) {
        RETURN_IF_ERROR(ReadDefinition(msg, -id));
        continue;
      }
      ASSIGN_OR_RETURN(const TypeDef* t, Lookup(id));
      if (t->kind != Kind::kRecord) return Unreadable("value is not a record");
      RETURN_IF_ERROR(ReadRecordValue(msg, *t, out));
      if (msg.Remaining() != 0) return Unreadable("extra bytes after the value");
      return {};
    }
  }

  static Result<uint64_t> Uint(ByteCursor& c) {
    ASSIGN_OR_RETURN(const uint8_t first, c.BE<uint8_t>());
    if (first < 0x80) return uint64_t{first};
    // The first byte gives the count: 0xfe means 2 bytes, while 0x80 would mean 128 and is refused
    // below. Leading zero bytes are accepted, so ff 05 reads as 5 just as 05 does.
    const size_t n = 256 - first;
    if (n > 8) return Unreadable("integer longer than 8 bytes");
    ASSIGN_OR_RETURN(auto bytes, c.Bytes(n));
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }

  static Result<int64_t> Int(ByteCursor& c) {
    ASSIGN_OR_RETURN(const uint64_t u, Uint(c));
    // Undoes the writer's sign bit: 6 gives 3, and 5 gives ~2 = -3.
    return (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  }

  static Result<int32_t> TypeId(ByteCursor& c) {
    ASSIGN_OR_RETURN(const int64_t v, Int(c));
    // The smallest int32 is refused too, because DecodeMessages negates the numbers of definitions
    // and that one has no positive counterpart.
    if (v > std::numeric_limits<int32_t>::max() || v < -std::numeric_limits<int32_t>::max()) {
      return Unreadable("type id out of range");
    }
    return static_cast<int32_t>(v);
  }

  // A count of items that each take at least one byte.
  static Result<uint64_t> Count(ByteCursor& c) {
    ASSIGN_OR_RETURN(const uint64_t n, Uint(c));
    // Callers reserve memory for this many items, so a count is checked against the bytes left
    // before it can ask for more than the blob could hold.
    if (n > c.Remaining()) return Unreadable("count runs past the end");
    return n;
  }

  static Error Text(ByteCursor& c, std::string* s) {
    ASSIGN_OR_RETURN(const uint64_t n, Count(c));
    ASSIGN_OR_RETURN(auto bytes, c.Bytes(n));
    // A null s means that the text is only stepped over.
    if (s != nullptr) s->assign(bytes.begin(), bytes.end());
    return {};
  }

  static Result<double> Float(ByteCursor& c) {
    ASSIGN_OR_RETURN(uint64_t rev, Uint(c));
    uint64_t bits = 0;
    // Reverses the bytes back. Leading bytes that the writer dropped read as zero and land in the
    // low mantissa: 0xf03f becomes 0x3ff0000000000000, which is 1.0.
    for (int i = 0; i < 8; ++i, rev >>= 8) bits = (bits << 8) | (rev & 0xff);
    double f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

  // Walks the fields of a record: deltas until the terminating 0. Field
  // numbers only grow and must name one of `nfields` fields.
  template <typename OnField>
  static Error Record(ByteCursor& c, int64_t nfields, OnField&& on_field) {
    int64_t field = -1;
    for (;;) {
      ASSIGN_OR_RETURN(const uint64_t delta, Uint(c));
      if (delta == 0) return {};
      // Compares with the fields still ahead before adding, so a huge distance cannot overflow.
      // With 3 fields and field 1 just read, only a distance of 1 passes; a record without fields
      // accepts nothing but the closing zero.
      if (delta > static_cast<uint64_t>(nfields - 1 - field)) {
        return Unreadable("field number out of range");
      }
      field += static_cast<int64_t>(delta);
      // The callback must consume exactly the field's bytes, or the next distance would be read
      // from the middle of a value.
      RETURN_IF_ERROR(on_field(field));
    }
  }

  // Reads a type number into *id.
  static Error ReadTypeId(ByteCursor& c, int32_t* id) {
    ASSIGN_OR_RETURN(*id, TypeId(c));
    return {};
  }

  // The name and number are read just to get past them. A type is known by the number at the head
  // of its message.
  static Error ReadCommon(ByteCursor& c) {
    return Record(c, 2, [&](int64_t f) {
      int32_t ignored;
      return f == 0 ? Text(c, nullptr) : ReadTypeId(c, &ignored);
    });
  }

  // The order matters: a field's place in this list is the field number that values use.
  static Error ReadFieldList(ByteCursor& c, std::vector<FieldDef>& fields) {
    ASSIGN_OR_RETURN(const uint64_t n, Count(c));
    fields.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      FieldDef fd;
      RETURN_IF_ERROR(Record(
          c, 2, [&](int64_t f) { return f == 0 ? Text(c, &fd.name) : ReadTypeId(c, &fd.id); }));
      fields.push_back(std::move(fd));
    }
    return {};
  }

  Error ReadDefinition(ByteCursor& c, int32_t id) {
    // Numbers below 64 belong to the built-in types, which Skip handles without the table.
    if (id < kFirstUserId) return Errorf("type id {} is reserved", id);
    if (types_.count(id) != 0) return Errorf("type id {} defined twice", id);
    TypeDef def;
    // Record allows several entries in rising order, or none, so they are counted and anything but
    // one is refused afterwards.
    int kinds = 0;
    RETURN_IF_ERROR(Record(c, kDefEntries, [&](int64_t entry) -> Error {
      ++kinds;
      switch (entry) {
        case kDefArray:
          def.kind = Kind::kArray;
          return Record(c, 3, [&](int64_t f) -> Error {
            if (f == 0) return ReadCommon(c);
            if (f == 1) return ReadTypeId(c, &def.elem);
            ASSIGN_OR_RETURN(def.len, Int(c));
            return {};
          });
        case kDefList:
          def.kind = Kind::kList;
          return Record(
              c, 2, [&](int64_t f) { return f == 0 ? ReadCommon(c) : ReadTypeId(c, &def.elem); });
        case kDefRecord:
          def.kind = Kind::kRecord;
          return Record(c, 2, [&](int64_t f) {
            return f == 0 ? ReadCommon(c) : ReadFieldList(c, def.fields);
          });
        case kDefMap:
          def.kind = Kind::kMap;
          return Record(c, 3, [&](int64_t f) {
            if (f == 0) return ReadCommon(c);
            if (f == 1) return ReadTypeId(c, &def.key);
            return ReadTypeId(c, &def.elem);
          });
        default:
          def.kind = Kind::kOpaque;
          return Record(c, 1, [&](int64_t) { return ReadCommon(c); });
      }
    }));
    if (kinds != 1) return Errorf("type {} must define exactly one kind", id);
    // SkipElements runs on unsigned counts, and a negative length converted to one would turn into
    // a huge number.
    if (def.kind == Kind::kArray && def.len < 0) return Unreadable("negative array length");
    if (c.Remaining() != 0) return Unreadable("extra bytes after a type definition");
    // The type enters the table only once its message has been read to the end without error.
    types_.emplace(id, std::move(def));
    return {};
  }

  // The pointer refers into the table. Entries of a std::map stay in place when others are added,
  // and nothing is added while a value is read.
  Result<const TypeDef*> Lookup(int32_t id) const {
    if (id < kFirstUserId) return Errorf("type id {} is not a composite type", id);
    auto it = types_.find(id);
    if (it == types_.end()) return Errorf("type id {} used before it is defined", id);
    return &it->second;
  }

  // Matching by name lets other writers order and number their fields differently. A field that is
  // absent keeps its default, an empty list or 0, which is how the writer's left-out fields come
  // back.
  Error ReadRecordValue(ByteCursor& c, const TypeDef& rec, ImagePHashData& out) const {
    return Record(c, static_cast<int64_t>(rec.fields.size()), [&](int64_t f) -> Error {
      const FieldDef& fd = rec.fields[static_cast<size_t>(f)];
      if (fd.name == kHashField) return ReadHash(c, fd.id, out.Hash);
      if (fd.name == kWidthField || fd.name == kHeightField) {
        if (fd.id != kIntId) return Errorf("field {} is not an integer", fd.name);
        int64_t& size = fd.name == kWidthField ? out.ContentWidth : out.ContentHeight;
        ASSIGN_OR_RETURN(size, Int(c));
        return {};
      }
      return Skip(c, fd.id, 1);
    });
  }

  Error ReadHash(ByteCursor& c, int32_t id, std::vector<std::vector<float>>& hash) const {
    const TypeDef* outer = nullptr;
    const TypeDef* inner = nullptr;
    // Built-in numbers are kept from Lookup here, so that a Hash field of a plain type gets the
    // message below about its shape.
    if (id >= kFirstUserId) {
      ASSIGN_OR_RETURN(outer, Lookup(id));
    }
    if (outer && outer->kind == Kind::kList && outer->elem >= kFirstUserId) {
      ASSIGN_OR_RETURN(inner, Lookup(outer->elem));
    }
    if (inner == nullptr || inner->kind != Kind::kList || inner->elem != kFloatId) {
      return Unreadable("field Hash is not a list of lists of floating-point numbers");
    }
    ASSIGN_OR_RETURN(const uint64_t lists, Count(c));
    hash.clear();
    hash.reserve(lists);
    for (uint64_t i = 0; i < lists; ++i) {
      ASSIGN_OR_RETURN(const uint64_t n, Count(c));
      std::vector<float>& list = hash.emplace_back();
      list.reserve(n);
      for (uint64_t j = 0; j < n; ++j) {
        ASSIGN_OR_RETURN(const double v, Float(c));
        // A finite double beyond the float range has no valid conversion, so 1e39 is refused.
        // Infinities and NaN do exist as floats and pass through.
        if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
          return Unreadable("coefficient out of single-precision range");
        }
        list.push_back(static_cast<float>(v));
      }
    }
    return {};
  }

  // Passes over a value of any type this encoding can describe, except the
  // dynamically typed one, which no writer of these records produces.
  Error Skip(ByteCursor& c, int32_t id, int depth) const {
    // Each step into an element, key or field adds one, so a type that contains itself ends here
    // instead of exhausting the stack.
    if (depth > kMaxDepth) return Unreadable("value nested too deeply");
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        // These four share one wire form, a single unsigned integer, so it can be passed over
        // without undoing the sign bit or the byte order.
        return Uint(c).error();
      case kComplexId:
        RETURN_IF_ERROR(Uint(c));
        return Uint(c).error();
      case kBytesId:
      case kStringId:
        return Text(c, nullptr);
      default:
        break;
    }
    ASSIGN_OR_RETURN(const TypeDef* t, Lookup(id));
    switch (t->kind) {
      case Kind::kArray: {
        ASSIGN_OR_RETURN(const uint64_t n, Count(c));
        // Arrays carry their count in the value although the type fixes it, and the two must
        // agree.
        if (n != static_cast<uint64_t>(t->len)) return Unreadable("array length mismatch");
        return SkipElements(c, t->elem, n, depth);
      }
      case Kind::kList: {
        ASSIGN_OR_RETURN(const uint64_t n, Count(c));
        return SkipElements(c, t->elem, n, depth);
      }
      case Kind::kMap: {
        // This counts pairs, so each round below passes over a key and then its value.
        ASSIGN_OR_RETURN(const uint64_t n, Count(c));
        for (uint64_t i = 0; i < n; ++i) {
          RETURN_IF_ERROR(Skip(c, t->key, depth + 1));
          RETURN_IF_ERROR(Skip(c, t->elem, depth + 1));
        }
        return {};
      }
      case Kind::kRecord:
        return Record(c, static_cast<int64_t>(t->fields.size()), [&](int64_t f) {
          return Skip(c, t->fields[static_cast<size_t>(f)].id, depth + 1);
        });
      case Kind::kOpaque:
        return Text(c, nullptr);
    }
    return Unreadable("unknown kind");
  }

  Error SkipElements(ByteCursor& c, int32_t elem, uint64_t n, int depth) const {
    for (uint64_t i = 0; i < n; ++i) RETURN_IF_ERROR(Skip(c, elem, depth + 1));
    return {};
  }

  // Definitions seen so far, by their positive number. ReadDefinition fills it and Lookup reads
  // it.
  std::map<int32_t, TypeDef> types_;
};

}  // namespace

// Fields with nothing to say are left out: an empty Hash and a zero width or height, which the
// reader restores as defaults. An empty list inside Hash is still written, as a count of 0, so the
// number of lists survives.
std::vector<uint8_t> EncodeImagePHashData(const ImagePHashData& data) {
  Writer value;
  value.Int(kRecordId);
  // With all three fields present the distances are 1, 1, 1 and then 0; with the height alone the
  // first one is 2 - (-1) = 3.
  int last = -1;
  if (!data.Hash.empty()) {
    value.Uint(0 - last);
    last = 0;
    value.Uint(data.Hash.size());
    for (const auto& list : data.Hash) {
      value.Uint(list.size());
      // A float widened to double has at least 29 zero bits at the low end, which is three whole
      // bytes, so a coefficient takes at most 6 bytes with its count.
      for (float f : list) value.Float(f);
    }
  }
  if (data.ContentWidth != 0) {
    value.Uint(1 - last);
    last = 1;
    value.Int(data.ContentWidth);
  }
  if (data.ContentHeight != 0) {
    value.Uint(2 - last);
    value.Int(data.ContentHeight);
  }
  value.Uint(0);

  Writer out;
  // This copies the shared definitions, and the value is appended to the copy.
  out.bytes() = Prefix();
  out.Message(value);
  return std::move(out.bytes());
}

std::vector<uint8_t> ContinuousToBytes(const imageio::Rect& region, const ContinuousHash& hash) {
  ImagePHashData data;
  data.Hash.reserve(hash.size());
  // Each double is rounded to float here, so a parsed blob can differ slightly from the grids it
  // was made from.
  for (const auto& list : hash) data.Hash.emplace_back(list.begin(), list.end());
  // Only the size is kept; where the region began is not stored.
  data.ContentWidth = region.Width();
  data.ContentHeight = region.Height();
  return EncodeImagePHashData(data);
}

Result<ImagePHashData> ParseImagePHashData(std::span<const uint8_t> blob) {
  // A new decoder for each blob starts with an empty type table, so the numbering of one blob
  // cannot affect another.
  return Decoder().Decode(blob);
}

}  // namespace vexo::hashing
