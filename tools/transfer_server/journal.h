// The test server's journal: one line per event, to standard error, which
// the tests and a person watching the server read. Never carries a secret.
#pragma once

#include <string>

namespace vexo::transfer_server {

// Writes `line` whole, even when several threads journal at once.
void Journal(const std::string& line);

}  // namespace vexo::transfer_server
