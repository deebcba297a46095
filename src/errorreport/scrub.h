// The last scrubbing of an event before it leaves the machine. It runs on
// every event, whatever earlier code put into it, so that error texts,
// request contents and the trail of earlier activity never leave unless a
// caller asks for them explicitly.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "errorreport/client/event.h"

namespace vexo::errorreport {

struct ScrubOptions {
  // Frames whose module contains any of these are dropped: the reporting
  // machinery and the logger appear in every stack and say nothing of the
  // failure.
  std::vector<std::string> exclude_module_frames{"vexo::errorreport", "vexo::log"};
  bool preserve_errors = false;
  bool preserve_request = false;
  bool preserve_breadcrumbs = false;
};

using ScrubOption = std::function<void(ScrubOptions&)>;

ScrubOption WithPreserveBreadcrumbs();

// Drops the excluded frames of every thread and exception; then, unless
// preserved, empties every exception's value, cuts the request down to its
// method and the path of its URL, and removes the breadcrumbs.
void ScrubEvent(client::Event& event, std::initializer_list<ScrubOption> options = {});

}  // namespace vexo::errorreport
