/*
 * Edits an event in place. The caller's options run in order over fresh defaults, and the outcome
 * decides what is kept, while frames are filtered whatever the preserve flags say.
 */
#include "errorreport/scrub.h"

#include <algorithm>
#include <string_view>

namespace vexo::errorreport {

namespace {

bool excluded(const client::Frame& frame, const std::vector<std::string>& modules) {
  return std::any_of(modules.begin(), modules.end(), [&](const std::string& m) {
    // A substring match: "vexo::log" also catches a frame of module "vexo::log::Entry".
    return frame.module.find(m) != std::string::npos;
  });
}

void dropFrames(client::Stacktrace& frames, const std::vector<std::string>& modules) {
  std::erase_if(frames, [&](const client::Frame& f) { return excluded(f, modules); });
}

// The path of a URL, with or without scheme and authority; no query or
// fragment.
std::string urlPath(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const size_t path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

ScrubOption WithPreserveBreadcrumbs() {
  return [](ScrubOptions& o) { o.preserve_breadcrumbs = true; };
}

void ScrubEvent(client::Event& event, std::initializer_list<ScrubOption> options) {
  ScrubOptions o;
  for (const auto& apply : options) apply(o);
  for (auto& t : event.threads) dropFrames(t.stacktrace, o.exclude_module_frames);
  for (auto& e : event.exceptions) {
    dropFrames(e.stacktrace, o.exclude_module_frames);
    if (!o.preserve_errors) e.value.clear();
  }
  // Building a new request instead of clearing fields means that whatever is not named here falls
  // back to its default.
  if (!o.preserve_request && event.request) {
    event.request =
        client::Request{.method = event.request->method, .url = urlPath(event.request->url)};
  }
  if (!o.preserve_breadcrumbs) event.breadcrumbs.clear();
}

}  // namespace vexo::errorreport
