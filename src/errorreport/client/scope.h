// A scope: what is applied to every event captured through it (tags,
// contexts, extra values, a level, the recent breadcrumbs and the span of
// the current operation). A plain value: copying it copies everything but
// the span, which the copies share; its owner (a hub) guards it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "errorreport/client/event.h"
#include "errorreport/client/span.h"

namespace vexo::errorreport::client {

class Scope {
 public:
  static constexpr size_t kMaxBreadcrumbs = 100;

  void SetTag(std::string key, std::string value);
  void RemoveTag(const std::string& key);
  // A context is an object; anything else is put under "value".
  void SetContext(std::string name, nlohmann::json context);
  void RemoveContext(const std::string& name);
  void SetExtra(std::string key, nlohmann::json value);
  // Overrides the level of events captured through the scope; nullopt
  // leaves theirs.
  void SetLevel(std::optional<Level> level) { level_ = level; }
  void SetSpan(std::shared_ptr<Span> span) { span_ = std::move(span); }
  // Keeps the last kMaxBreadcrumbs, dropping the oldest; an unset time
  // becomes now.
  void AddBreadcrumb(Breadcrumb breadcrumb);
  void ClearBreadcrumbs() { breadcrumbs_.clear(); }
  void Clear() { *this = Scope(); }

  const std::map<std::string, std::string>& tags() const { return tags_; }
  const std::map<std::string, nlohmann::json>& contexts() const { return contexts_; }
  const std::map<std::string, nlohmann::json>& extra() const { return extra_; }
  std::optional<Level> level() const { return level_; }
  const std::shared_ptr<Span>& span() const { return span_; }
  const std::deque<Breadcrumb>& breadcrumbs() const { return breadcrumbs_; }

  // Adds the scope to an event: tags, contexts and extra values the event
  // lacks (the span's trace context as "trace"), the scope's level over the
  // event's, and the breadcrumbs before the event's own, the newest
  // kMaxBreadcrumbs of them. Transactions take the tags only.
  void ApplyToEvent(Event& event) const;

 private:
  std::map<std::string, std::string> tags_;
  std::map<std::string, nlohmann::json> contexts_;
  std::map<std::string, nlohmann::json> extra_;
  std::optional<Level> level_;
  std::shared_ptr<Span> span_;
  std::deque<Breadcrumb> breadcrumbs_;
};

}  // namespace vexo::errorreport::client
