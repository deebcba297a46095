/*
 * Splits received bytes front to back: each step cuts a piece off the same view, so the view is
 * the parser's only position. Headers go through the JSON check, and payloads are copied as raw
 * bytes into the result. The first malformed piece ends the parse with an error instead of a
 * partial envelope.
 */
#include "report_server/envelope_reader.h"

namespace vexo::report_server {

namespace {

// The next line of s (without its newline; the rest of s when there is
// none) and s moved past it.
std::string_view nextLine(std::string_view& s) {
  const size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  return line;
}

Result<nlohmann::json> object(std::string_view line, std::string_view what) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line turns
  // into an error.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Errorf("the {} is not a JSON object", what);
  return j;
}

}  // namespace

Result<Envelope> ParseEnvelope(std::string_view body) {
  Envelope e;
  ASSIGN_OR_RETURN(e.header, object(nextLine(body), "envelope header"));
  while (!body.empty()) {
    EnvelopeItem item;
    ASSIGN_OR_RETURN(item.header, object(nextLine(body), "item header"));
    const auto length = item.header.find("length");
    if (length == item.header.end()) {
      item.payload = nextLine(body);
    } else {
      // Negative, fractional or overlong lengths stop here, before the cut.
      if (!length->is_number_unsigned() || length->get<uint64_t>() > body.size()) {
        return Errorf("an item's length is not the number of bytes that follow");
      }
      const size_t n = length->get<size_t>();
      item.payload = body.substr(0, n);
      body.remove_prefix(n);
      // The newline after a counted payload may be missing only at the end of the input: "hi" with
      // length 2 ends cleanly, "hi!" is an error.
      if (!body.empty() && body.front() != '\n')
        return Errorf("an item's payload runs past its length");
      if (!body.empty()) body.remove_prefix(1);
    }
    e.items.push_back(std::move(item));
  }
  return e;
}

}  // namespace vexo::report_server
