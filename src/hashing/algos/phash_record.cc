#include "hashing/algos/phash_record.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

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

constexpr std::string_view kHashField = "Hash";
constexpr std::string_view kWidthField = "ContentWidth";
constexpr std::string_view kHeightField = "ContentHeight";

class Writer {
 public:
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

  void Int(int64_t i) {
    uint64_t u = static_cast<uint64_t>(i);
    Uint(i < 0 ? (~u << 1) | 1 : u << 1);
  }

  // Byte-reversing the bit pattern puts the exponent in the low bytes, so the
  // many coefficients whose low mantissa bits are zero come out short.
  void Float(double f) {
    uint64_t bits;
    std::memcpy(&bits, &f, sizeof bits);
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
  m.Int(-id);
  m.Uint(kDefList + 1);
  m.Uint(1);  // common part
  WriteCommon(m, name, id);
  m.Uint(1);  // element type
  m.Int(elem);
  m.Uint(0);
  m.Uint(0);
  out.Message(m);
}

// The three type definitions that open every blob.
const std::vector<uint8_t>& Prefix() {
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
    WriteListDefinition(out, "[][]float32", kFloatListListId, kFloatListId);
    WriteListDefinition(out, "", kFloatListId, kFloatId);
    return std::move(out.bytes());
  }();
  return prefix;
}

// ---------------------------------------------------------------------------
// Reading.

struct Cursor {
  std::span<const uint8_t> data;
  size_t pos = 0;
  size_t Remaining() const { return data.size() - pos; }
};

struct FieldDef {
  std::string name;
  int32_t id = 0;
};

enum class Kind { kArray, kList, kRecord, kMap, kOpaque };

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

class Decoder {
 public:
  Result<ImagePHashData> Decode(std::span<const uint8_t> blob) {
    ImagePHashData out;
    if (!DecodeMessages(Cursor{blob}, out)) return Errorf("unreadable hash record: {}", error_);
    return out;
  }

 private:
  bool Fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  bool DecodeMessages(Cursor all, ImagePHashData& out) {
    for (;;) {
      if (all.Remaining() == 0) return Fail("no value");
      uint64_t len;
      if (!Uint(all, len)) return false;
      if (len == 0 || len > all.Remaining()) return Fail("message cut short");
      Cursor msg{all.data.subspan(all.pos, len)};
      all.pos += len;
      int32_t id;
      if (!TypeId(msg, id)) return false;
      if (id < 0) {
        if (!ReadDefinition(msg, -id)) return false;
        continue;
      }
      const TypeDef* t = Lookup(id);
      if (t == nullptr) return false;
      if (t->kind != Kind::kRecord) return Fail("value is not a record");
      if (!ReadRecordValue(msg, *t, out)) return false;
      if (msg.Remaining() != 0) return Fail("extra bytes after the value");
      return true;
    }
  }

  bool Uint(Cursor& c, uint64_t& v) {
    if (c.Remaining() == 0) return Fail("data cut short");
    uint8_t first = c.data[c.pos++];
    if (first < 0x80) {
      v = first;
      return true;
    }
    size_t n = 256 - first;
    if (n > 8) return Fail("integer longer than 8 bytes");
    if (n > c.Remaining()) return Fail("data cut short");
    v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | c.data[c.pos++];
    return true;
  }

  bool Int(Cursor& c, int64_t& v) {
    uint64_t u;
    if (!Uint(c, u)) return false;
    v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }

  bool TypeId(Cursor& c, int32_t& id) {
    int64_t v;
    if (!Int(c, v)) return false;
    if (v > std::numeric_limits<int32_t>::max() || v < -std::numeric_limits<int32_t>::max()) {
      return Fail("type id out of range");
    }
    id = static_cast<int32_t>(v);
    return true;
  }

  // A count of items that each take at least one byte.
  bool Count(Cursor& c, uint64_t& n) {
    if (!Uint(c, n)) return false;
    if (n > c.Remaining()) return Fail("count runs past the end");
    return true;
  }

  bool Text(Cursor& c, std::string* s) {
    uint64_t n;
    if (!Count(c, n)) return false;
    if (s != nullptr) s->assign(reinterpret_cast<const char*>(c.data.data() + c.pos), n);
    c.pos += n;
    return true;
  }

  bool Float(Cursor& c, double& f) {
    uint64_t rev;
    if (!Uint(c, rev)) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i, rev >>= 8) bits = (bits << 8) | (rev & 0xff);
    std::memcpy(&f, &bits, sizeof f);
    return true;
  }

  // Walks the fields of a record: deltas until the terminating 0. Field
  // numbers only grow and must name one of `nfields` fields.
  template <typename OnField>
  bool Record(Cursor& c, int64_t nfields, OnField&& on_field) {
    int64_t field = -1;
    for (;;) {
      uint64_t delta;
      if (!Uint(c, delta)) return false;
      if (delta == 0) return true;
      if (delta > static_cast<uint64_t>(nfields - 1 - field)) {
        return Fail("field number out of range");
      }
      field += static_cast<int64_t>(delta);
      if (!on_field(field)) return false;
    }
  }

  bool ReadCommon(Cursor& c) {
    return Record(c, 2, [&](int64_t f) {
      int32_t ignored;
      return f == 0 ? Text(c, nullptr) : TypeId(c, ignored);
    });
  }

  bool ReadFieldList(Cursor& c, std::vector<FieldDef>& fields) {
    uint64_t n;
    if (!Count(c, n)) return false;
    fields.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      FieldDef fd;
      bool ok =
          Record(c, 2, [&](int64_t f) { return f == 0 ? Text(c, &fd.name) : TypeId(c, fd.id); });
      if (!ok) return false;
      fields.push_back(std::move(fd));
    }
    return true;
  }

  bool ReadDefinition(Cursor& c, int32_t id) {
    if (id < kFirstUserId) return Fail(fmt::format("type id {} is reserved", id));
    if (types_.count(id) != 0) return Fail(fmt::format("type id {} defined twice", id));
    TypeDef def;
    int kinds = 0;
    bool ok = Record(c, kDefEntries, [&](int64_t entry) {
      ++kinds;
      switch (entry) {
        case kDefArray:
          def.kind = Kind::kArray;
          return Record(c, 3, [&](int64_t f) {
            if (f == 0) return ReadCommon(c);
            if (f == 1) return TypeId(c, def.elem);
            return Int(c, def.len);
          });
        case kDefList:
          def.kind = Kind::kList;
          return Record(c, 2,
                        [&](int64_t f) { return f == 0 ? ReadCommon(c) : TypeId(c, def.elem); });
        case kDefRecord:
          def.kind = Kind::kRecord;
          return Record(c, 2, [&](int64_t f) {
            return f == 0 ? ReadCommon(c) : ReadFieldList(c, def.fields);
          });
        case kDefMap:
          def.kind = Kind::kMap;
          return Record(c, 3, [&](int64_t f) {
            if (f == 0) return ReadCommon(c);
            if (f == 1) return TypeId(c, def.key);
            return TypeId(c, def.elem);
          });
        default:
          def.kind = Kind::kOpaque;
          return Record(c, 1, [&](int64_t) { return ReadCommon(c); });
      }
    });
    if (!ok) return false;
    if (kinds != 1) return Fail(fmt::format("type {} must define exactly one kind", id));
    if (def.kind == Kind::kArray && def.len < 0) return Fail("negative array length");
    if (c.Remaining() != 0) return Fail("extra bytes after a type definition");
    types_.emplace(id, std::move(def));
    return true;
  }

  const TypeDef* Lookup(int32_t id) {
    if (id < kFirstUserId) {
      Fail(fmt::format("type id {} is not a composite type", id));
      return nullptr;
    }
    auto it = types_.find(id);
    if (it == types_.end()) {
      Fail(fmt::format("type id {} used before it is defined", id));
      return nullptr;
    }
    return &it->second;
  }

  bool ReadRecordValue(Cursor& c, const TypeDef& rec, ImagePHashData& out) {
    return Record(c, static_cast<int64_t>(rec.fields.size()), [&](int64_t f) {
      const FieldDef& fd = rec.fields[static_cast<size_t>(f)];
      if (fd.name == kHashField) return ReadHash(c, fd.id, out.Hash);
      if (fd.name == kWidthField || fd.name == kHeightField) {
        if (fd.id != kIntId) return Fail(fmt::format("field {} is not an integer", fd.name));
        return Int(c, fd.name == kWidthField ? out.ContentWidth : out.ContentHeight);
      }
      return Skip(c, fd.id, 1);
    });
  }

  bool ReadHash(Cursor& c, int32_t id, std::vector<std::vector<float>>& hash) {
    const TypeDef* outer = id >= kFirstUserId ? Lookup(id) : nullptr;
    const TypeDef* inner = outer && outer->kind == Kind::kList && outer->elem >= kFirstUserId
                               ? Lookup(outer->elem)
                               : nullptr;
    if (!error_.empty()) return false;
    if (inner == nullptr || inner->kind != Kind::kList || inner->elem != kFloatId) {
      return Fail("field Hash is not a list of lists of floating-point numbers");
    }
    uint64_t lists;
    if (!Count(c, lists)) return false;
    hash.clear();
    hash.reserve(lists);
    for (uint64_t i = 0; i < lists; ++i) {
      uint64_t n;
      if (!Count(c, n)) return false;
      std::vector<float>& list = hash.emplace_back();
      list.reserve(n);
      for (uint64_t j = 0; j < n; ++j) {
        double v;
        if (!Float(c, v)) return false;
        if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
          return Fail("coefficient out of single-precision range");
        }
        list.push_back(static_cast<float>(v));
      }
    }
    return true;
  }

  // Passes over a value of any type this encoding can describe, except the
  // dynamically typed one, which no writer of these records produces.
  bool Skip(Cursor& c, int32_t id, int depth) {
    if (depth > kMaxDepth) return Fail("value nested too deeply");
    uint64_t n;
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        return Uint(c, n);
      case kComplexId:
        return Uint(c, n) && Uint(c, n);
      case kBytesId:
      case kStringId:
        return Text(c, nullptr);
      default:
        break;
    }
    const TypeDef* t = Lookup(id);
    if (t == nullptr) return false;
    switch (t->kind) {
      case Kind::kArray:
        if (!Count(c, n)) return false;
        if (n != static_cast<uint64_t>(t->len)) return Fail("array length mismatch");
        return SkipElements(c, t->elem, n, depth);
      case Kind::kList:
        return Count(c, n) && SkipElements(c, t->elem, n, depth);
      case Kind::kMap:
        if (!Count(c, n)) return false;
        for (uint64_t i = 0; i < n; ++i) {
          if (!Skip(c, t->key, depth + 1) || !Skip(c, t->elem, depth + 1)) return false;
        }
        return true;
      case Kind::kRecord:
        return Record(c, static_cast<int64_t>(t->fields.size()), [&](int64_t f) {
          return Skip(c, t->fields[static_cast<size_t>(f)].id, depth + 1);
        });
      case Kind::kOpaque:
        return Text(c, nullptr);
    }
    return Fail("unknown kind");
  }

  bool SkipElements(Cursor& c, int32_t elem, uint64_t n, int depth) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!Skip(c, elem, depth + 1)) return false;
    }
    return true;
  }

  std::map<int32_t, TypeDef> types_;
  std::string error_;
};

}  // namespace

std::vector<uint8_t> EncodeImagePHashData(const ImagePHashData& data) {
  Writer value;
  value.Int(kRecordId);
  int last = -1;
  if (!data.Hash.empty()) {
    value.Uint(0 - last);
    last = 0;
    value.Uint(data.Hash.size());
    for (const auto& list : data.Hash) {
      value.Uint(list.size());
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
  out.bytes() = Prefix();
  out.Message(value);
  return std::move(out.bytes());
}

std::vector<uint8_t> ContinuousToBytes(const imageio::Rect& region, const ContinuousHash& hash) {
  ImagePHashData data;
  data.Hash.reserve(hash.size());
  for (const auto& list : hash) data.Hash.emplace_back(list.begin(), list.end());
  data.ContentWidth = region.Width();
  data.ContentHeight = region.Height();
  return EncodeImagePHashData(data);
}

Result<ImagePHashData> ParseImagePHashData(std::span<const uint8_t> blob) {
  return Decoder().Decode(blob);
}

}  // namespace vexo::hashing
