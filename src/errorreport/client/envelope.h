// The envelope an event travels in:
//   {"event_id":"...","sent_at":"...","dsn":"..."}\n
//   {"type":"event","length":N}\n
//   <N bytes of the event's body>\n
// ("transaction" in place of "event" for a transaction).
#pragma once

#include <string>

#include "errorreport/client/dsn.h"
#include "errorreport/client/event.h"

namespace vexo::errorreport::client {

inline constexpr char kEnvelopeContentType[] = "application/x-sentry-envelope";

// Texts that are not UTF-8 are sent with replacement characters rather than
// failing the event.
std::string EncodeEnvelope(const Event& event, const Dsn& dsn, SystemTime sent_at);

}  // namespace vexo::errorreport::client
