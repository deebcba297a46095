#include "errorreport/client/diagnostics.h"

#include <string>

namespace vexo::errorreport::client {

void Diagnostics::Print(std::string_view text) const {
  if (!out_) return;
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t begin = line.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) continue;
    line = line.substr(begin, line.find_last_not_of(kSpace) - begin + 1);
    out_("[Sentry] " + std::string(line));
  }
}

}  // namespace vexo::errorreport::client
