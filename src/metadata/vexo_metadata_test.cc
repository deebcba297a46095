/*
 * Pins down the record's JSON text byte by byte and checks that reading, building from a request
 * and filtering agree with it. Tables drive the larger tests: a case gives an input and the exact
 * record, text or error wanted. Tests of reading start from a record already filled with other
 * values, so that a field left unset, or changed by a failed read, shows up. An Error counts as
 * true when it holds a failure, so ASSERT_FALSE on one means success.
 */
#include "metadata/vexo_metadata.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "vexo_transfer.pb.h"

namespace vexo::metadata {
namespace {

using Values = VexoMetadata::Values;
using namespace std::string_literals;

// The ends of the 64-bit range cannot both pass through a double: the largest value would round up
// by one. They therefore show that identifiers stay integers all the way.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The JSON of a record with identifiers 1 and 2 around a file name and values.
std::string With(const std::string& file, const std::string& values) {
  // Both arguments go in as raw JSON, so callers supply their own quotes and escapes.
  return R"({"AssetID":1,"Filepath":)" + file + R"(,"MediaObjectID":2,"CustomValues":)" + values +
         "}";
}

// One record and the exact text it must produce; the name labels a failure.
struct BytesCase {
  const char* name;
  VexoMetadata rec;
  std::string want;
};

TEST(VexoMetadata, ExactJSONBytes) {
  // Keys sort by unsigned byte value: "B" (0x42), "a" (0x61), "b" (0x62), then "é" (0xC3 ...). The
  // NUL is appended as a separate character because a plain literal would end at it. The separator
  // text is split in two since a hex escape takes in every hex digit that follows, and "b" is one.
  // In the ill-formed case F4 90 80 80 gives four replacements: 90 is above the 8F allowed after
  // F4, and the other bytes cannot start a sequence.
  const BytesCase cases[] = {
      {"example",
       {12, "item2.psd", 345, Values{{"group", "g1"}}},
       R"({"AssetID":12,"Filepath":"item2.psd","MediaObjectID":345,"CustomValues":{"group":"g1"}})"},
      {"no map", {1, "f", 2, std::nullopt}, With(R"("f")", "null")},
      {"empty map", {1, "f", 2, Values{}}, With(R"("f")", "{}")},
      {"empty texts", {1, "", 2, Values{{"", ""}}}, With(R"("")", R"({"":""})")},
      {"keys by byte order",
       {1, "f", 2, Values{{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"B", "0"}}},
       With(R"("f")", R"({"B":"0","a":"1","b":"2","é":"3"})")},
      {"extreme identifiers",
       {kMin, "f", kMax, std::nullopt},
       R"({"AssetID":-9223372036854775808,"Filepath":"f","MediaObjectID":9223372036854775807,"CustomValues":null})"},
      {"html characters",
       {1, "<a>&b", 2, Values{{"<k>", "R&D"}}},
       With(R"("\u003ca\u003e\u0026b")", R"({"\u003ck\u003e":"R\u0026D"})")},
      {"quote and backslash", {1, R"(a"b\c)", 2, std::nullopt}, With(R"("a\"b\\c")", "null")},
      {"control characters",
       {1, "\n\r\t\b\f\x01\x1f\x7f"s + '\0', 2, std::nullopt},
       With("\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\\u0000\"", "null")},
      {"non-ASCII kept",
       {1, "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd", 2, std::nullopt},
       With("\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd\"", "null")},
      {"line and paragraph separators",
       {1,
        "a\xe2\x80\xa8"
        "b\xe2\x80\xa9",
        2, std::nullopt},
       With(R"("a\u2028b\u2029")", "null")},
      // Each byte that does not start a whole well-formed sequence becomes
      // one U+FFFD: a lone high byte, a stray continuation, a truncated
      // sequence at the end, an overlong form, an encoded surrogate, a value
      // above U+10FFFF.
      {"ill-formed UTF-8",
       {1, "\xff|\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|\xe2\x82", 2,
        Values{{"k\xfe", "v\xc3"}}},
       With(
           R"("\ufffd|\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd")",
           R"({"k\ufffd":"v\ufffd"})")},
  };
  for (const auto& c : cases) {
    const std::string got = c.rec.MarshalJSON();
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(c.rec.ToString(), got) << c.name;
    // Always valid JSON (the parser also rejects ill-formed UTF-8).
    EXPECT_TRUE(nlohmann::json::accept(got)) << c.name;
  }
}

TEST(VexoMetadata, WellFormedRecordsSurviveARoundTrip) {
  // Only well-formed text belongs here: an ill-formed byte is written as U+FFFD and would not come
  // back. The cases include both no map and an empty map, which compare as different.
  const VexoMetadata recs[] = {
      {12, "item2.psd", 345, Values{{"group", "g1"}, {"kind", "1"}}},
      {kMin, "", kMax, std::nullopt},
      {-1, "\"<\\>\"\n\x01\xe2\x80\xa8 caf\xc3\xa9", 0, Values{}},
      {0, "f", 0, Values{{"&", "\t"}, {"", ""}}},
  };
  for (const auto& r : recs) {
    // Filled with values that none of the cases contain, so equality proves that reading replaced
    // every field.
    VexoMetadata back(7, "old", 7, Values{{"old", "old"}});
    ASSERT_FALSE(back.UnmarshalJSON(r.MarshalJSON())) << r.MarshalJSON();
    EXPECT_EQ(back, r) << r.MarshalJSON();
  }
}

// A JSON text and the record it must read as.
struct ReadCase {
  const char* json;
  VexoMetadata want;
};

TEST(VexoMetadata, UnmarshalReadsWhatItKnows) {
  const ReadCase cases[] = {
      {R"({"AssetID":12,"Filepath":"item2.psd","MediaObjectID":345,"CustomValues":{"group":"g1"}})",
       {12, "item2.psd", 345, Values{{"group", "g1"}}}},
      {"{}", {0, "", 0, std::nullopt}},
      {R"({"Other":[1,{"x":[null,"y"]}],"MediaObjectID":-5,"Nested":{"AssetID":9}})",
       {0, "", -5, std::nullopt}},
      {R"({"AssetID":null,"Filepath":null,"MediaObjectID":null,"CustomValues":null})",
       {0, "", 0, std::nullopt}},
      {R"({"CustomValues":{}})", {0, "", 0, Values{}}},
      {R"({"CustomValues":{"a":null,"b":"\u003c\ud83d\ude00"}})",
       {0, "", 0, Values{{"a", ""}, {"b", "<\xf0\x9f\x98\x80"}}}},
      // Member names match exactly; a repeated member counts as its last.
      {R"({"assetid":5,"AssetID":1,"AssetID":2,"CustomValues":{"k":"1","k":"2"}})",
       {2, "", 0, Values{{"k", "2"}}}},
      {R"({"CustomValues":{"a":"1"},"CustomValues":{"b":"2"}})", {0, "", 0, Values{{"b", "2"}}}},
      {R"( {"AssetID":-9223372036854775808,"MediaObjectID":9223372036854775807} )",
       {kMin, "", kMax, std::nullopt}},
  };
  for (const auto& c : cases) {
    // With old values in place, even "{}" has work to do: absent members must come out as zero,
    // not as 7 or "old".
    VexoMetadata r(7, "old", 7, Values{{"old", "old"}});
    ASSERT_FALSE(r.UnmarshalJSON(c.json)) << c.json;
    EXPECT_EQ(r, c.want) << c.json;
  }
}

TEST(VexoMetadata, UnmarshalErrorsLeaveTheRecordUnchanged) {
  // An empty message means that only the failure is checked. The two out-of-range identifiers take
  // different routes to the same message: 9223372036854775808 still fits an unsigned integer,
  // while -9223372036854775809 fits no integer type and arrives as a floating-point number. In the
  // 0xFF case the bad byte is the 14th of the text, hence column 14, and the message ends before
  // the parser's echo of the input.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"AssetID":"12"})", R"(metadata member "AssetID" is a string, not a 64-bit integer)"},
      {R"({"MediaObjectID":1.5})",
       R"(metadata member "MediaObjectID" is a number with a fraction or exponent, not a 64-bit integer)"},
      {R"({"AssetID":1e3})", ""},
      {R"({"AssetID":1.0})", ""},
      {R"({"AssetID":9223372036854775808})",
       R"(metadata member "AssetID" is a number beyond 64 bits, not a 64-bit integer)"},
      {R"({"AssetID":-9223372036854775809})",
       R"(metadata member "AssetID" is a number beyond 64 bits, not a 64-bit integer)"},
      {R"({"AssetID":true})", ""},
      {R"({"AssetID":{}})", ""},
      {R"({"Filepath":5})", R"(metadata member "Filepath" is a number, not a string)"},
      {R"({"Filepath":["a"]})", ""},
      {R"({"CustomValues":[]})",
       R"(metadata member "CustomValues" is an array, not an object of strings)"},
      {R"({"CustomValues":"x"})", ""},
      {R"({"CustomValues":{"a":1}})",
       R"(metadata member "CustomValues" holds a number, not a string)"},
      {R"({"CustomValues":{"a":{}}})", ""},
      {R"({"CustomValues":{"a":["b"]}})", ""},
      {"[1]", "metadata JSON is an array, not an object"},
      {"12", ""},
      {"null", "metadata JSON is null, not an object"},
      {R"("x")", ""},
      {"", ""},
      {"nope", ""},
      {"{", ""},
      {"{} x", ""},
      {R"({"AssetID":1,})", ""},
      {"{\"Filepath\":\"\xff\"}",
       "metadata is not valid JSON: parse error at line 1, column 14: syntax error while parsing "
       "value - invalid string: ill-formed UTF-8 byte"},
      {R"({"Filepath":"\ud800"})", ""},
      {"{\"Filepath\":\"a\nb\"}", ""},
      {std::string(VexoMetadata::kMaxJSONBytes + 1, ' '), ""},
  };
  // The two identifiers differ, so a mix-up between them would be noticed.
  const VexoMetadata before(7, "old", 8, Values{{"old", "old"}});
  for (const auto& [json, msg] : cases) {
    // A fresh copy for each case, so one that changed the record could not disturb the next.
    VexoMetadata r = before;
    Error err = r.UnmarshalJSON(json);
    // Only the first 60 bytes are shown, which keeps the case of over four million spaces from
    // flooding the output.
    ASSERT_TRUE(err) << json.substr(0, 60);
    if (!msg.empty()) {
      EXPECT_EQ(err.Message(), msg);
    }
    EXPECT_EQ(r, before) << json.substr(0, 60);
  }
}

// Unknown members are skipped without building them, however deep.
TEST(VexoMetadata, DeeplyNestedUnknownMemberIsSkipped) {
  // The text is 400021 bytes, well under the size limit, so depth alone is on trial. Code using
  // one call frame per level could exhaust the stack here.
  constexpr size_t kDepth = 200000;
  std::string json =
      R"({"Deep":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"AssetID":3})";
  VexoMetadata r;
  ASSERT_FALSE(r.UnmarshalJSON(json));
  // The member follows the nested one, so it is read only if the depth count has returned to
  // exactly 1.
  EXPECT_EQ(r.AssetID(), 3);
}

TEST(VexoMetadata, FromRPC) {
  // The name is "." here, as for an empty path, and not empty text.
  EXPECT_EQ(VexoMetadata::FromRPC(nullptr), VexoMetadata(0, ".", 0, std::nullopt));

  // Only "/" separates: the path with backslashes is kept whole. Repeated and trailing slashes
  // count as one, and a path of slashes alone gives "/".
  const std::pair<const char*, const char*> names[] = {
      {"/work/lib/item2.psd", "item2.psd"},
      {"/work/lib/", "lib"},
      {"", "."},
      {"///", "/"},
      {"item", "item"},
      {"a//b//", "b"},
      {"/", "/"},
      {"C:\\dir\\f.psd", "C:\\dir\\f.psd"},
  };
  for (const auto& [path, want] : names) {
    transfer_util::src::VexoFileData req;
    req.set_filepath(path);
    EXPECT_EQ(VexoMetadata::FromRPC(&req).Filepath(), want) << path;
  }

  transfer_util::src::VexoFileData req;
  req.set_filepath("/work/lib/item2.psd");
  req.set_assetid(12);
  // A negative identifier must pass through unchanged.
  req.set_mediaobjectid(-345);
  EXPECT_EQ(VexoMetadata::FromRPC(&req), VexoMetadata(12, "item2.psd", -345, std::nullopt));
  req.mutable_metadata();  // present, no pairs: still no map
  EXPECT_EQ(VexoMetadata::FromRPC(&req).CustomValues(), std::nullopt);
  EXPECT_TRUE(VexoMetadata::FromRPC(&req).MarshalJSON().ends_with(R"("CustomValues":null})"));
  (*req.mutable_metadata()->mutable_keyvalues())["group"] = "g1";
  (*req.mutable_metadata()->mutable_keyvalues())["a"] = "R&D";
  // "group" was added first but "a" is listed first: the order comes from the key bytes, not from
  // insertion.
  EXPECT_EQ(
      VexoMetadata::FromRPC(&req).MarshalJSON(),
      R"({"AssetID":12,"Filepath":"item2.psd","MediaObjectID":-345,"CustomValues":{"a":"R\u0026D","group":"g1"}})");
}

TEST(VexoMetadata, Matches) {
  // g1 has one pair more than the filter `group` asks for; extra pairs in the record do not
  // prevent a match.
  const VexoMetadata g1(1, "f", 2, Values{{"group", "g1"}, {"kind", "1"}});
  const VexoMetadata g2(1, "f", 2, Values{{"group", "g2"}});
  const VexoMetadata none(1, "f", 2, std::nullopt);
  const VexoMetadata empty(1, "f", 2, Values{});
  const Values group{{"group", "g1"}};
  const Values both{{"group", "g1"}, {"kind", "1"}};
  // Differs from g1's value only in letter case, which is enough to fail.
  const Values wrongCase{{"group", "G1"}};
  const Values nothing;

  EXPECT_TRUE(g1.Matches(group));
  EXPECT_TRUE(g1.Matches(both));
  EXPECT_FALSE(g1.Matches(wrongCase));
  EXPECT_FALSE(g2.Matches(group));
  // A record without a map and one with an empty map behave alike: both fail any filter that has a
  // pair, and both pass the empty filter below.
  EXPECT_FALSE(none.Matches(group));
  EXPECT_FALSE(empty.Matches(group));
  for (const auto* r : {&g1, &g2, &none, &empty}) EXPECT_TRUE(r->Matches(nothing));

  // The protocol's own map type serves as test values too.
  transfer_util::src::TransferItemMetadata filter;
  (*filter.mutable_keyvalues())["group"] = "g1";
  // Matches is a template, so the protocol map is used directly, with no copy into an ordered map.
  EXPECT_TRUE(g1.Matches(filter.keyvalues()));
  EXPECT_FALSE(g2.Matches(filter.keyvalues()));
}

}  // namespace
}  // namespace vexo::metadata
