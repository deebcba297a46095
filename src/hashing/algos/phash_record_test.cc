/*
 * Checks EncodeImagePHashData, ContinuousToBytes and ParseImagePHashData down to single bytes.
 * Expected bytes come from hex strings through Hex or from Enc, a second writer whose chained
 * calls append to one buffer; the Def helpers use it to build type definitions, which the tests
 * join with a value into whole blobs. Encoder tests cut off the fixed prefix with ValueBody and
 * compare the rest. Reader tests feed in unusual but valid layouts, which must give the same data,
 * and malformed ones, which must come back as an error.
 */
#include "hashing/algos/phash_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace vexo::hashing {
namespace {

using Bytes = std::vector<uint8_t>;

// Blanks and newlines are dropped before pairing, so the grouping of digits in a literal has no
// effect. A last digit without a partner is ignored.
Bytes Hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The encoder writes these bytes ahead of the value whatever the data is, which is why ValueBody
// can cut them off by size alone.
const Bytes kPrefix =
    Hex("48 7F 03 01 01 0E 49 6D 61 67 65 50 48 61 73 68 44 61 74 61 01 FF 80 00 01 03 01 04 48 61 "
        "73 68 01 FF 84 00 01 0C 43 6F 6E 74 65 6E 74 57 69 64 74 68 01 04 00 01 0D 43 6F 6E 74 65 "
        "6E 74 48 65 69 67 68 74 01 04 00 00 00 1A FF 83 02 01 01 0B 5B 5D 5B 5D 66 6C 6F 61 74 33 "
        "32 01 FF 84 00 01 FF 82 00 00 0C FF 81 02 01 02 FF 82 00 01 08 00 00");

// The value message of a blob: what follows the fixed prefix, less its
// length.
Bytes ValueBody(const Bytes& blob) {
  // EXPECT rather than ASSERT, because the fatal form needs a function returning void; a blob that
  // is too short is reported and the function still runs on.
  EXPECT_GE(blob.size(), kPrefix.size() + 1);
  Bytes rest(blob.begin() + static_cast<ptrdiff_t>(kPrefix.size()), blob.end());
  // A length below 0x80 is its own single byte. Otherwise the first byte is 256 minus the number
  // of length bytes that follow: 0xFE means two, so three bytes are skipped.
  size_t skip = rest[0] < 0x80 ? 1 : 1 + (256 - rest[0]);
  return Bytes(rest.begin() + static_cast<ptrdiff_t>(skip), rest.end());
}

// An independent writer of the encoding, to build blobs the way other
// writers might lay them out.
class Enc {
 public:
  // Small numbers take one byte; larger ones take a negated byte count and then the big-endian
  // bytes without leading zeros. 300 is 0x012C and becomes FE 01 2C.
  Enc& U(uint64_t u) {
    if (u < 0x80) {
      b.push_back(static_cast<uint8_t>(u));
      return *this;
    }
    Bytes be;
    for (; u; u >>= 8) be.insert(be.begin(), static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(256 - be.size()));
    b.insert(b.end(), be.begin(), be.end());
    return *this;
  }
  // The sign goes into the lowest bit so that small negative numbers stay short: 5 becomes 10, and
  // -65 becomes 64 * 2 + 1 = 129. Negating i + 1 instead of i keeps the smallest int64_t from
  // overflowing.
  Enc& I(int64_t i) {
    return U(i < 0 ? (static_cast<uint64_t>(-(i + 1)) << 1) | 1 : static_cast<uint64_t>(i) << 1);
  }
  Enc& F(double f) {
    uint64_t bits;
    std::memcpy(&bits, &f, 8);
    uint64_t rev = 0;
    // Reversing the bytes moves the zero bytes at the end of a round number's mantissa to the top,
    // where U drops them. 1.0 is 0x3FF0000000000000, reversed 0xF03F, and takes three bytes
    // instead of nine.
    for (int i = 0; i < 8; ++i) rev = (rev << 8) | ((bits >> (8 * i)) & 0xff);
    return U(rev);
  }
  Enc& S(std::string_view s) {
    U(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Enc& Raw(const Bytes& r) {
    b.insert(b.end(), r.begin(), r.end());
    return *this;
  }
  // Appends `body` as a message.
  Enc& Msg(const Enc& body) {
    U(body.b.size());
    return Raw(body.b);
  }
  Bytes b;
};

// Common part: name (if any) and id.
Enc Common(std::string_view name, int id) {
  Enc e;
  if (!name.empty()) {
    e.U(1).S(name).U(1).I(id);
  } else {
    e.U(2).I(id);
  }
  e.U(0);
  return e;
}

// A negative id marks the message as a definition, and the number after it picks the kind: 1
// array, 2 list, 3 record, 4 map. The two closing zeros end the inner description and the
// definition around it.
Enc ListDef(int id, std::string_view name, int elem) {
  Enc m;
  m.I(-id).U(2).U(1).Raw(Common(name, id).b).U(1).I(elem).U(0).U(0);
  return m;
}

Enc RecordDef(int id, std::string_view name,
              const std::vector<std::pair<std::string, int>>& fields) {
  Enc m;
  m.I(-id).U(3).U(1).Raw(Common(name, id).b).U(1).U(fields.size());
  // Each field is a small record of its own, with a name, a type id and a closing 0, so the count
  // before the loop must match the number of pairs.
  for (const auto& [n, t] : fields) m.U(1).S(n).U(1).I(t).U(0);
  m.U(0).U(0);
  return m;
}

Enc MapDef(int id, int key, int elem) {
  Enc m;
  m.I(-id).U(4).U(1).Raw(Common("", id).b).U(1).I(key).U(1).I(elem).U(0).U(0);
  return m;
}

Enc ArrayDef(int id, int elem, int len) {
  Enc m;
  m.I(-id).U(1).U(1).Raw(Common("", id).b).U(1).I(elem).U(1).I(len).U(0).U(0);
  return m;
}

// Fixed data with both signs, a wide range of sizes and an exact 0 and 1. StoredFixtures compares
// a stored blob with it, so changing a number here also means replacing that file.
ImagePHashData Sample() {
  ImagePHashData d;
  for (int c = 0; c < 4; ++c) {
    std::vector<float> list;
    double m = 1;
    for (int i = 0; i < 64; ++i) {
      list.push_back(static_cast<float>((c - 1.5) * m * (i + 1) / 3.0));
      // The factor starts again after every ninth coefficient, which holds its size to at most
      // 1.7^8, about 70.
      m = i % 9 == 8 ? 1 : m * -1.7;
    }
    d.Hash.push_back(list);
  }
  d.Hash[1][5] = 0.0f;
  d.Hash[2][7] = 1.0f;
  d.ContentWidth = 198;
  d.ContentHeight = 148;
  return d;
}

// The value of Sample() as a field list: Hash as four lists of 64.
Enc HashValue(const ImagePHashData& d) {
  Enc e;
  e.U(d.Hash.size());
  for (const auto& l : d.Hash) {
    e.U(l.size());
    // Floats are written as doubles. Zeros inside a list are written too, since the reader counts
    // elements; leaving out zeros applies to record fields.
    for (float f : l) e.F(f);
  }
  return e;
}

TEST(PHashRecordTest, BlobStartsWithTheFixedDefinitions) {
  Bytes blob = EncodeImagePHashData(Sample());
  ASSERT_GE(blob.size(), 113u);
  EXPECT_EQ(kPrefix.size(), 113u);
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 113), kPrefix);
  // Zero-filled hashes are the smallest; a full one stays under the
  // documented size and its length takes the three-byte form.
  EXPECT_EQ(blob[113], 0xFE);
  // The prefix ends at 113 and the length takes bytes 113 to 115, so the value message starts at
  // 116 and must run exactly to the end of the blob.
  EXPECT_EQ(blob.size() - 116, size_t(blob[114]) << 8 | blob[115]);
}

TEST(PHashRecordTest, ValueLayout) {
  ImagePHashData d;
  d.Hash.assign(4, std::vector<float>(64, 0.0f));
  d.Hash[0][0] = 1.0f;
  d.Hash[0][1] = -2.5f;
  d.Hash[0][2] = 1500.0f;
  d.ContentWidth = 64;
  d.ContentHeight = 640;
  // The message opens with the record's id, 64, doubled to 128 and so written FF 80. After the
  // field step come the list count 4, the element count 0x40 and the three coefficients; 1500.0 is
  // 0x4097700000000000, which reversed leaves the three bytes 70 97 40.
  Bytes want = Hex("FF 80 01 04 40 FE F0 3F FE 04 C0 FD 70 97 40");
  // The other 61 of the 64 coefficients are zero and take one byte each.
  want.insert(want.end(), 61, 0x00);
  for (int c = 1; c < 4; ++c) {
    want.push_back(0x40);
    want.insert(want.end(), 64, 0x00);
  }
  // Width 64 is doubled to 128, hence FF 80, and height 640 to 1280, hence FE 05 00. The last 00
  // ends the record.
  Bytes tail = Hex("01 FF 80 01 FE 05 00 00");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(ValueBody(EncodeImagePHashData(d)), want);
}

TEST(PHashRecordTest, IntegerEncodings) {
  // Unsigned integers show as list lengths, signed ones as the width.
  for (auto [n, hex] : std::vector<std::pair<size_t, std::string>>{
           {0, "00"}, {127, "7F"}, {128, "FF 80"}, {256, "FE 01 00"}}) {
    ImagePHashData d;
    d.Hash.push_back(std::vector<float>(n, 0.0f));
    // One list of n zeros: the two 01 bytes are the step to Hash and the count of lists, and n
    // itself follows. Both sizes are zero and left out, so a single 00 closes the record.
    Bytes want = Hex("FF 80 01 01 " + hex);
    want.insert(want.end(), n, 0x00);
    want.push_back(0x00);
    EXPECT_EQ(ValueBody(EncodeImagePHashData(d)), want) << n;
  }
  for (auto [i, hex] : std::vector<std::pair<int64_t, std::string>>{
           {2, "04"}, {64, "FF 80"}, {-64, "7F"}, {-65, "FF 81"}, {640, "FE 05 00"}}) {
    ImagePHashData d;
    d.ContentWidth = i;
    // Hash is empty and therefore left out, so the step to ContentWidth is 2. The numbers sit on
    // both sides of the one-byte limit: -64 gives 127 and fits, while 64 gives 128 and does not.
    EXPECT_EQ(ValueBody(EncodeImagePHashData(d)), Hex("FF 80 02 " + hex + " 00")) << i;
    auto back = ParseImagePHashData(EncodeImagePHashData(d));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->ContentWidth, i);
  }
}

TEST(PHashRecordTest, ZeroFieldsAreLeftOut) {
  ImagePHashData d;
  d.ContentHeight = 5;
  // With nothing before it, ContentHeight is reached by a step of 3, and 5 is stored as 0A.
  EXPECT_EQ(ValueBody(EncodeImagePHashData(d)), Hex("FF 80 03 0A 00"));
  d.Hash.assign(4, std::vector<float>(64, 0.0f));
  Bytes body = ValueBody(EncodeImagePHashData(d));
  // Hash now counts as present although all its coefficients are zero, because its lists are not
  // empty. The step to ContentHeight shrinks to 2, passing over the zero width alone.
  EXPECT_EQ(Bytes(body.end() - 3, body.end()), Hex("02 0A 00"));
  auto back = ParseImagePHashData(EncodeImagePHashData(d));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->ContentWidth, 0);
  EXPECT_EQ(back->ContentHeight, 5);
  EXPECT_EQ(back->Hash, d.Hash);

  d = ImagePHashData{};
  d.ContentWidth = 7;
  EXPECT_EQ(ValueBody(EncodeImagePHashData(d)), Hex("FF 80 02 0E 00"));
}

TEST(PHashRecordTest, RoundTrip) {
  ImagePHashData d = Sample();
  d.Hash[3][1] = -0.0f;
  d.Hash[3][2] = 1e-30f;
  d.Hash[3][3] = 3.4e38f;
  // Needs more than 32 bits, so a reader that narrows the width on the way would fail here.
  d.ContentWidth = int64_t{1} << 40;
  d.ContentHeight = -3;
  auto back = ParseImagePHashData(EncodeImagePHashData(d));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, d);
  // -0.0 and 0.0 compare equal, so the comparison above cannot notice a lost sign.
  EXPECT_TRUE(std::signbit(back->Hash[3][1]));

  // Narrowing to single precision rounds to nearest.
  ContinuousHash h{};
  h[0][0] = 0.1;
  h[1][63] = -123456.789;
  // The rectangle gives the size as differences, 13 - 3 = 10 and 24 - 4 = 20; its position is not
  // stored.
  auto narrowed = ParseImagePHashData(ContinuousToBytes(imageio::Rect{3, 4, 13, 24}, h));
  ASSERT_TRUE(narrowed.ok());
  EXPECT_EQ(narrowed->Hash.size(), 4u);
  EXPECT_EQ(narrowed->Hash[0][0], 0.1f);
  EXPECT_EQ(narrowed->Hash[1][63], -123456.789f);
  EXPECT_EQ(narrowed->ContentWidth, 10);
  EXPECT_EQ(narrowed->ContentHeight, 20);
}

// Blobs from writers that number, order or name their types differently, or
// carry fields of their own.
TEST(PHashRecordTest, ReadsForeignLayouts) {
  // The reference for all layouts below: whatever the type ids, names and extra fields, the reader
  // must return exactly this.
  const ImagePHashData want = Sample();
  const Enc hash = HashValue(want);
  auto value = [&](int record_id) {
    Enc v;
    v.I(record_id).U(1).Raw(hash.b).U(1).I(want.ContentWidth).U(1).I(want.ContentHeight).U(0);
    return v;
  };
  // Type ids below 64 stand for built-in types: 2 is a signed integer and 4 floating point. 67 is
  // the outer list, which each case has to define itself.
  std::vector<std::pair<std::string, int>> std_fields = {
      {"Hash", 67}, {"ContentWidth", 2}, {"ContentHeight", 2}};

  struct Case {
    std::string name;
    Bytes blob;
  };
  std::vector<Case> cases;
  {
    Enc e;
    // The record above already refers to 67, and this list to 66, before either is defined. The
    // reader can therefore resolve ids no earlier than when the value arrives.
    e.Msg(RecordDef(65, "ImagePHashData", std_fields)).Msg(ListDef(67, "[][]float32", 66));
    e.Msg(ListDef(66, "", 4)).Msg(value(65));
    cases.push_back({"renumbered", e.b});
  }
  {
    Enc e;
    e.Msg(ListDef(66, "", 4)).Msg(ListDef(67, "[][]float32", 66));
    e.Msg(RecordDef(65, "Other", std_fields)).Msg(value(65));
    cases.push_back({"definitions in another order", e.b});
  }
  {
    Enc e;
    e.Msg(RecordDef(1000, "", {{"Hash", 70000}, {"ContentWidth", 2}, {"ContentHeight", 2}}));
    // Id 64, which the encoder gives its record, belongs to the inner list here, and the other ids
    // are large enough to need several bytes.
    e.Msg(ListDef(70000, "", 64)).Msg(ListDef(64, "[]float32", 4)).Msg(value(1000));
    cases.push_back({"named inner list, unnamed outer", e.b});
  }
  {
    // Extra fields of every kind before, between and after the known ones.
    Enc e;
    e.Msg(RecordDef(70, "Inner", {{"A", 2}, {"B", 6}, {"C", 71}}));
    e.Msg(ListDef(71, "", 6));
    e.Msg(ListDef(72, "", 70));
    e.Msg(MapDef(73, 6, 4));
    e.Msg(ArrayDef(74, 3, 2));
    e.Msg(RecordDef(80, "ImagePHashData",
                    {{"Version", 2},
                     {"Note", 6},
                     {"Hash", 67},
                     {"Scale", 4},
                     {"Flag", 1},
                     {"ContentWidth", 2},
                     {"Tags", 71},
                     {"Inner", 70},
                     {"Many", 72},
                     {"ContentHeight", 2},
                     {"Map", 73},
                     {"Pair", 74},
                     {"Raw", 5},
                     {"Z", 7},
                     {"U", 3}}));
    e.Msg(ListDef(67, "[][]float32", 66)).Msg(ListDef(66, "", 4));
    Enc inner;
    // A is -9, B is "txt" and C holds two strings; the closing 0 is what lets a reader that skips
    // this record find its end.
    inner.U(1).I(-9).U(1).S("txt").U(1).U(2).S("a").S("bc").U(0);
    Enc v;
    v.I(80).U(1).I(42).U(1).S("hello").U(1).Raw(hash.b).U(1).F(2.5).U(1).U(1);
    v.U(1).I(want.ContentWidth).U(1).U(1).S("t").U(1).Raw(inner.b);
    // Many holds two Inner records, the second of them empty and thus a lone 0. The reader has to
    // walk through both to reach ContentHeight.
    v.U(1).U(2).Raw(inner.b).U(0).U(1).I(want.ContentHeight);
    v.U(1).U(1).S("k").F(1.0).U(1).U(2).U(300).U(7).U(1).S("\x01\x02").U(1).F(1).F(2);
    v.U(1).U(1000).U(0);
    e.Msg(v);
    cases.push_back({"extra fields", e.b});
  }
  {
    // Definitions that are never used, and a second value after the first.
    Enc e;
    e.Msg(ListDef(90, "unused", 6));
    e.Raw(EncodeImagePHashData(want));
    // The encoder's own definitions come just before, so this value uses their record id, 64.
    e.Msg(value(64));
    cases.push_back({"unused definition and trailing value", e.b});
  }
  for (const Case& c : cases) {
    auto got = ParseImagePHashData(c.blob);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << c.name;
  }

  // A record without the known fields reads as zero.
  Enc e;
  // The one field is unknown and skipped, which leaves every member at its default.
  e.Msg(RecordDef(64, "X", {{"Other", 2}})).Msg(Enc().I(64).U(1).I(5).U(0));
  auto got = ParseImagePHashData(e.b);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, ImagePHashData{});
}

TEST(PHashRecordTest, UnreadableBlobs) {
  const ImagePHashData d = Sample();
  const Bytes good = EncodeImagePHashData(d);
  ASSERT_TRUE(ParseImagePHashData(good).ok());

  // Every truncation fails, including the loss of the last byte.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ParseImagePHashData(std::span(good.data(), n)).ok()) << n;
  }

  std::mt19937 rng(7);
  // The generator's seed is fixed and its sequence is laid down by the standard, so each run tries
  // the same 2000 blobs of 1 to 300 bytes.
  for (int i = 0; i < 2000; ++i) {
    Bytes junk(1 + rng() % 300);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    EXPECT_FALSE(ParseImagePHashData(junk).ok());
  }

  std::vector<std::pair<std::string, Bytes>> cases;
  auto std_defs = [] {
    Enc e;
    e.Msg(
        RecordDef(64, "ImagePHashData", {{"Hash", 66}, {"ContentWidth", 2}, {"ContentHeight", 2}}));
    e.Msg(ListDef(66, "", 65)).Msg(ListDef(65, "", 4));
    return e;
  };
  {
    Enc e;
    // List 66 is never defined. The blob must fail even though the Hash it carries is empty and
    // has no element to read.
    e.Msg(RecordDef(64, "ImagePHashData", {{"Hash", 66}})).Msg(Enc().I(64).U(1).U(0).U(0));
    cases.push_back({"type used before it is defined", e.b});
  }
  {
    Enc e = std_defs();
    e.Msg(Enc().I(2).U(0).I(5));
    cases.push_back({"value of a built-in type", e.b});
  }
  {
    Enc e = std_defs();
    e.Msg(Enc().I(65).U(1).F(1));
    cases.push_back({"value of a list type", e.b});
  }
  {
    Enc e;
    e.Msg(RecordDef(64, "", {{"Hash", 65}})).Msg(ListDef(65, "", 4));
    e.Msg(Enc().I(64).U(1).U(1).F(1).U(0));
    cases.push_back({"Hash of a flat list", e.b});
  }
  {
    Enc e;
    e.Msg(RecordDef(64, "", {{"Hash", 66}})).Msg(ListDef(66, "", 65)).Msg(ListDef(65, "", 2));
    // The nesting is right but the innermost type is an integer, so it must be the declared
    // element type that rules this out.
    e.Msg(Enc().I(64).U(1).U(1).U(1).I(1).U(0));
    cases.push_back({"Hash of integers", e.b});
  }
  {
    Enc e;
    e.Msg(RecordDef(64, "", {{"ContentWidth", 4}})).Msg(Enc().I(64).U(1).F(3).U(0));
    cases.push_back({"ContentWidth of floating point", e.b});
  }
  {
    Enc e = std_defs();
    // The second definition of 65 is identical to the first; repeating an id is an error even
    // without a conflict.
    e.Msg(ListDef(65, "", 4)).Msg(Enc().I(64).U(0));
    cases.push_back({"type defined twice", e.b});
  }
  {
    Enc e;
    e.Msg(ListDef(20, "", 4)).Msg(Enc().I(20).U(0));
    cases.push_back({"reserved type id", e.b});
  }
  {
    Enc e = std_defs();
    // The first 0 ends the record, and the second is still inside the message length, so the
    // reader must check that a value uses up its whole message.
    e.Msg(Enc().I(64).U(2).I(3).U(0).U(0));
    cases.push_back({"extra bytes in the value message", e.b});
  }
  {
    Enc e = std_defs();
    // The first step counts from before the first field, so 4 points past the last of three
    // fields.
    e.Msg(Enc().I(64).U(4).U(0));
    cases.push_back({"field number out of range", e.b});
  }
  {
    Enc e = std_defs();
    // 0xF7 announces 256 - 247 = 9 bytes, one more than a 64-bit integer can hold.
    e.Msg(Enc().I(64).U(2).Raw({0xF7, 1, 2, 3, 4, 5, 6, 7, 8, 9}).U(0));
    cases.push_back({"integer of nine bytes", e.b});
  }
  {
    Enc e = std_defs();
    e.Msg(Enc().I(64).U(1).U(1).U(1).F(1e300).U(0));
    cases.push_back({"coefficient beyond single precision", e.b});
  }
  {
    Enc e;
    e.Msg(Enc().I(-64).U(0));
    cases.push_back({"definition of no kind", e.b});
  }
  {
    Enc e = std_defs();
    // Promises 200 lists with a single byte left in the message.
    e.Msg(Enc().I(64).U(1).U(200).U(0));
    cases.push_back({"list count past the end", e.b});
  }
  {
    Enc e;
    e.Raw(std_defs().b);
    cases.push_back({"definitions only", e.b});
  }
  {
    // A record type holding a list of itself, nested far beyond any sensible
    // depth.
    Enc e;
    e.Msg(RecordDef(64, "", {{"Self", 65}})).Msg(ListDef(65, "", 64));
    Enc v;
    v.I(64);
    // Each pair steps to Self and opens a list of one record, one level deeper. The zeros below
    // close all 5001 records, so the blob is well formed and has to be refused for its depth.
    for (int i = 0; i < 5000; ++i) v.U(1).U(1);
    for (int i = 0; i < 5000; ++i) v.U(0);
    v.U(0);
    e.Msg(v);
    cases.push_back({"deep nesting", e.b});
  }
  for (const auto& [name, blob] : cases) {
    auto r = ParseImagePHashData(blob);
    EXPECT_FALSE(r.ok()) << name;
  }
}

// Blobs kept in the repository: the golden record must read and be written
// back byte for byte; every other file (inputs that once broke the reader)
// must simply be handled.
TEST(PHashRecordTest, StoredFixtures) {
  const std::filesystem::path dir = std::filesystem::path(VEXO_SOURCE_DIR) / "tests/data/records";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator stop the line from being read as a function
    // declaration.
    Bytes blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto r = ParseImagePHashData(blob);
    ++seen;
    if (entry.path().filename() == "golden-sample.bin") {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, Sample());
      // Reading and writing back has to reproduce the file itself, which also pins the encoder's
      // choice of ids, names and number forms.
      EXPECT_EQ(EncodeImagePHashData(*r), blob);
    }
  }
  EXPECT_GE(seen, 1u);
}

}  // namespace
}  // namespace vexo::hashing
