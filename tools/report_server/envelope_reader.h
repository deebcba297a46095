// Takes apart an envelope as the server received it, for tests that check
// what a client sent: a header line of JSON, then items, each a header line
// of JSON and a payload of the header's "length" in bytes (or, without a
// length, up to the next newline).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vexo::report_server {

struct EnvelopeItem {
  nlohmann::json header{};
  std::string payload{};
};

struct Envelope {
  nlohmann::json header{};
  std::vector<EnvelopeItem> items{};
};

Result<Envelope> ParseEnvelope(std::string_view body);

}  // namespace vexo::report_server
