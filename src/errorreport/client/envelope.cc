#include "errorreport/client/envelope.h"

namespace vexo::errorreport::client {

namespace {

std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string EncodeEnvelope(const Event& event, const Dsn& dsn, SystemTime sent_at) {
  const std::string body = compact(EventJson(event));
  const nlohmann::json header = {{"event_id", event.event_id.Hex()},
                                 {"sent_at", FormatTimestamp(sent_at)},
                                 {"dsn", dsn.String()}};
  const nlohmann::json item = {
      {"type", event.type == EventType::kTransaction ? "transaction" : "event"},
      {"length", body.size()}};
  std::string out = compact(header);
  out += '\n';
  out += compact(item);
  out += '\n';
  out += body;
  out += '\n';
  return out;
}

}  // namespace vexo::errorreport::client
