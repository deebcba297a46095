// VexoMetadata: the transfer metadata record. Every transfer created through
// the local protocol carries one: the application's identifiers for the file,
// the file's name and the application's free key/value pairs. It reaches the
// transfer server as JSON in each transfer's start message, and it is what
// cancelling by filter matches against.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexo::transfer_util::src {
class VexoFileData;
}  // namespace vexo::transfer_util::src

namespace vexo::metadata {

class VexoMetadata {
 public:
  // Ordered by key bytes, the order the JSON form lists them in.
  using Values = std::map<std::string, std::string>;

  // Upper bound on the JSON text UnmarshalJSON accepts.
  static constexpr size_t kMaxJSONBytes = 4 << 20;

  VexoMetadata() = default;
  VexoMetadata(int64_t assetID, std::string filepath, int64_t mediaObjectID,
               std::optional<Values> customValues)
      : assetID_(assetID),
        filepath_(std::move(filepath)),
        mediaObjectID_(mediaObjectID),
        customValues_(std::move(customValues)) {}

  // The record of an upload or download request: its AssetID and
  // MediaObjectID, the last element of its Filepath ("/" separated, trailing
  // separators ignored; "." for an empty path, "/" for one made only of
  // separators), and its Metadata.KeyValues, or no map when the request has
  // no Metadata or no pairs in it. A null request gives zeros, "." and no map.
  static VexoMetadata FromRPC(const transfer_util::src::VexoFileData* req);

  // The compact JSON object
  //   {"AssetID":<int>,"Filepath":<string>,"MediaObjectID":<int>,
  //    "CustomValues":<object of strings by ascending key bytes, or null>}
  // with strings as AppendJSONString (json_string.h) writes them. Never
  // fails. A transfer's start message carries these bytes followed by one
  // newline (0x0A).
  std::string MarshalJSON() const;

  // Reads a JSON object of that form into this record. Members that are
  // absent or null leave their field at zero (no map for "CustomValues");
  // members of other names (matched case-sensitively) are ignored; a
  // repeated member counts as its last occurrence; a null value inside
  // "CustomValues" reads as empty text. Text that is not JSON (ill-formed
  // UTF-8 included), is larger than kMaxJSONBytes, is not an object, or has
  // a known member of the wrong JSON type (an identifier that is not an
  // integer within 64 bits, a non-string value) is an error, and the record
  // is left unchanged.
  Error UnmarshalJSON(std::string_view json);

  // MarshalJSON as text.
  std::string ToString() const { return MarshalJSON(); }

  // True when every key of `test` is among the custom values with exactly
  // (byte for byte) the same value. An empty `test` matches every record,
  // one without a map included; a record without a map matches only that.
  // Identifiers and file name take no part. Map is any map of text to text
  // (std::map, the protocol's map field).
  template <typename Map>
  bool Matches(const Map& test) const {
    for (const auto& kv : test) {
      if (!customValues_) return false;
      auto it = customValues_->find(kv.first);
      if (it == customValues_->end() || it->second != kv.second) return false;
    }
    return true;
  }

  int64_t AssetID() const { return assetID_; }
  const std::string& Filepath() const { return filepath_; }
  int64_t MediaObjectID() const { return mediaObjectID_; }
  const std::optional<Values>& CustomValues() const { return customValues_; }

  friend bool operator==(const VexoMetadata&, const VexoMetadata&) = default;

 private:
  int64_t assetID_ = 0;
  std::string filepath_;
  int64_t mediaObjectID_ = 0;
  std::optional<Values> customValues_;
};

}  // namespace vexo::metadata
