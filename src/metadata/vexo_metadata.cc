/*
 * Moves the record between the protocol message, the in-memory object and its JSON text. Reading
 * feeds parser events to a handler that tracks only the nesting depth and the current top-level
 * member, stores the known fields and stops the parse at the first wrong type. The object is
 * assigned only after the whole text has been accepted, so a failure changes nothing. Writing uses
 * a fixed member order and the map's key order, so equal records give equal bytes.
 */
#include "metadata/vexo_metadata.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "metadata/json_string.h"
#include "vexo_transfer.pb.h"

namespace vexo::metadata {

namespace {

using json = nlohmann::json;

// The last element of a "/"-separated path.
std::string baseName(std::string_view p) {
  // Tested before the slashes are stripped, since afterwards an empty view means the path held
  // nothing but slashes. "a//b//" becomes "a//b" and yields "b".
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Reads the record from parser events without building a document, so that
// unknown members of any size or depth cost nothing but the parse.
class reader final : public nlohmann::json_sax<json> {
 public:
  // A null member reads as the field's zero, as if absent.
  bool null() override {
    // The fields are cleared rather than left alone so that the last occurrence counts:
    // {"AssetID":1,"AssetID":null} gives 0. Among the custom values, a null creates the key with
    // empty text.
    return scalar(
        "null",
        [&] {
          if (member_ == Member::kAssetID) assetID_ = 0;
          if (member_ == Member::kMediaObjectID) mediaObjectID_ = 0;
          if (member_ == Member::kFilepath) filepath_.clear();
          if (member_ == Member::kCustomValues) rec_values_.reset();
          return true;
        },
        [&] {
          (*rec_values_)[valueKey_].clear();
          return true;
        });
  }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t v) override { return integer("a number", v); }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports non-negative integers as unsigned. 9223372036854775808 fits that type but
    // would turn negative in the cast below.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      return scalar("a number beyond 64 bits");
    }
    return integer("a number", static_cast<int64_t>(v));
  }
  // Also what the parser reports for integers too large for 64 bits.
  bool number_float(number_float_t, const string_t& text) override {
    // The number's own text tells the cases apart: -9223372036854775809 has no '.', 'e' or 'E', so
    // it is an integer that overflowed. 1e3 is refused although its value is whole.
    const bool fraction = text.find_first_of(".eE") != string_t::npos;
    return scalar(fraction ? "a number with a fraction or exponent" : "a number beyond 64 bits");
  }
  bool string(string_t& s) override {
    return scalar(
        "a string",
        [&] {
          if (member_ != Member::kFilepath) return false;
          filepath_ = std::move(s);
          return true;
        },
        [&] {
          (*rec_values_)[valueKey_] = std::move(s);
          return true;
        });
  }
  // JSON text never produces this event, but the parser interface requires the method.
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && member_ == Member::kCustomValues) {
      // Starts from a fresh map, so a repeated "CustomValues" replaces the earlier one instead of
      // merging with it.
      rec_values_.emplace();
      inValues_ = true;
      depth_ = 2;
      return true;
    }
    return container("an object");
  }
  bool start_array(std::size_t) override { return container("an array"); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  // Keys deeper inside an unknown member are ignored, so {"Nested":{"AssetID":9}} leaves the
  // identifier at zero.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      memberName_ = k;
      member_ = k == "AssetID"         ? Member::kAssetID
                : k == "Filepath"      ? Member::kFilepath
                : k == "MediaObjectID" ? Member::kMediaObjectID
                : k == "CustomValues"  ? Member::kCustomValues
                                       : Member::kOther;
    } else if (inValues_ && depth_ == 2) {
      valueKey_ = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix, and the
    // echo of the input after "; last read:": the input may be anything,
    // ill-formed UTF-8 included, and error texts end up in the log.
    if (auto p = what.find("] "); !what.empty() && what[0] == '[' && p != std::string_view::npos) {
      what.remove_prefix(p + 2);
    }
    if (auto p = what.find("; last read:"); p != std::string_view::npos) what = what.substr(0, p);
    // The text is copied into the error here because the view points into the exception, which
    // does not outlive this call.
    err_ = Errorf("metadata is not valid JSON: {}", what);
    return false;
  }

  Error err() const { return err_; }
  // Moves the fields out, so it is to be called once, after a successful parse.
  VexoMetadata record() {
    return VexoMetadata(assetID_, std::move(filepath_), mediaObjectID_, std::move(rec_values_));
  }

 private:
  enum class Member { kOther, kAssetID, kFilepath, kMediaObjectID, kCustomValues };

  // A scalar event. Top level: not an object. A member of the record: `onMember`
  // (false: wrong type). A value among the custom values: `onValue`.
  template <typename OnMember = std::nullptr_t, typename OnValue = std::nullptr_t>
  bool scalar(const char* kind, OnMember onMember = nullptr, OnValue onValue = nullptr) {
    // The order of the tests decides the meaning: first the document itself, then a known member,
    // then a custom value. Whatever is left belongs to an unknown member and is accepted unread. A
    // handler left at its nullptr default means that this kind of value is wrong in that place.
    if (depth_ == 0) return fail(Errorf("metadata JSON is {}, not an object", kind));
    if (depth_ == 1 && member_ != Member::kOther) {
      if constexpr (!std::is_same_v<OnMember, std::nullptr_t>) {
        if (onMember()) return true;
      }
      return wrongType(kind);
    }
    if (inValues_ && depth_ == 2) {
      if constexpr (!std::is_same_v<OnValue, std::nullptr_t>) {
        return onValue();
      }
      return valueNotText(kind);
    }
    return true;
  }

  bool integer(const char* kind, int64_t v) {
    // Gives no handler for custom values, so a number there is refused rather than turned into
    // text.
    return scalar(kind, [&] {
      if (member_ == Member::kAssetID) {
        assetID_ = v;
      } else if (member_ == Member::kMediaObjectID) {
        mediaObjectID_ = v;
      } else {
        return false;
      }
      return true;
    });
  }

  // Reached for arrays, and for objects other than the record itself and its "CustomValues". Only
  // those inside unknown members get past the checks, and they are merely counted.
  bool container(const char* kind) {
    if (depth_ == 0) return fail(Errorf("metadata JSON is {}, not an object", kind));
    if (depth_ == 1 && member_ != Member::kOther) return wrongType(kind);
    if (inValues_ && depth_ == 2) {
      return valueNotText(kind);
    }
    ++depth_;
    return true;
  }

  bool end() {
    --depth_;
    // Without this reset, {"CustomValues":{},"Other":{"k":5}} would be refused, because 5 also
    // sits at depth 2.
    if (depth_ == 1) inValues_ = false;
    return true;
  }

  // The key is left out: it is the caller's text, of any length.
  bool valueNotText(const char* kind) {
    return fail(Errorf("metadata member \"CustomValues\" holds {}, not a string", kind));
  }

  bool wrongType(const char* kind) {
    const char* want = member_ == Member::kFilepath       ? "a string"
                       : member_ == Member::kCustomValues ? "an object of strings"
                                                          : "a 64-bit integer";
    return fail(Errorf("metadata member \"{}\" is {}, not {}", memberName_, kind, want));
  }

  bool fail(Error e) {
    // The error is kept here because the parser passes on only the false that makes it stop.
    err_ = std::move(e);
    return false;
  }

  int depth_ = 0;  // containers open; the record's object is depth 1
  Member member_ = Member::kOther;
  std::string memberName_;
  bool inValues_ = false;  // the open depth-2 container is "CustomValues"
  std::string valueKey_;
  Error err_;

  int64_t assetID_ = 0;
  std::string filepath_;
  int64_t mediaObjectID_ = 0;
  std::optional<VexoMetadata::Values> rec_values_;
};

}  // namespace

VexoMetadata VexoMetadata::FromRPC(const transfer_util::src::VexoFileData* req) {
  if (req == nullptr) return VexoMetadata(0, ".", 0, std::nullopt);
  std::optional<Values> values;
  // A message without pairs gives no map, so it is written as null and not as {}. Copying into an
  // ordered map also matters: a protocol map has no defined iteration order.
  if (req->has_metadata() && !req->metadata().keyvalues().empty()) {
    values.emplace(req->metadata().keyvalues().begin(), req->metadata().keyvalues().end());
  }
  return VexoMetadata(req->assetid(), baseName(req->filepath()), req->mediaobjectid(),
                      std::move(values));
}

std::string VexoMetadata::MarshalJSON() const {
  std::string out = "{\"AssetID\":";
  out += std::to_string(assetID_);
  out += ",\"Filepath\":";
  AppendJSONString(out, filepath_);
  out += ",\"MediaObjectID\":";
  out += std::to_string(mediaObjectID_);
  out += ",\"CustomValues\":";
  // Keeps "no map" apart from an empty map, which is written as {}; reading the text back restores
  // the same state.
  if (!customValues_) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : *customValues_) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, k);
      out += ':';
      AppendJSONString(out, v);
    }
    out += '}';
  }
  out += '}';
  return out;
}

Error VexoMetadata::UnmarshalJSON(std::string_view text) {
  // Checked before parsing, so oversized text costs no parse. The limit itself, 4194304 bytes, is
  // still accepted.
  if (text.size() > kMaxJSONBytes) {
    return Errorf("metadata JSON of {} bytes exceeds the limit of {} bytes", text.size(),
                  kMaxJSONBytes);
  }
  reader r;
  bool ok = false;
  // Syntax errors arrive through parse_error; the catch turns anything thrown, such as a failed
  // allocation, into an ordinary error.
  try {
    // The parser is strict by default: text after the closing brace, as in "{} x", is an error
    // too.
    ok = json::sax_parse(text.begin(), text.end(), &r);
  } catch (const std::exception& e) {
    return Errorf("metadata is not valid JSON: {}", e.what());
  }
  if (!ok) return r.err() ? r.err() : Error::New("metadata is not valid JSON");
  *this = r.record();
  return {};
}

}  // namespace vexo::metadata
