/*
 * Keeps the data set for a scope and merges it into events as they are captured. Tags, contexts
 * and extras only fill gaps in the event, whereas a level set here replaces the event's.
 */
#include "errorreport/client/scope.h"

#include <chrono>
#include <iterator>

namespace vexo::errorreport::client {

void Scope::SetTag(std::string key, std::string value) {
  tags_.insert_or_assign(std::move(key), std::move(value));
}

void Scope::RemoveTag(const std::string& key) { tags_.erase(key); }

void Scope::SetContext(std::string name, nlohmann::json context) {
  // A context must be an object, so a bare value such as 5 is stored as {"value": 5}.
  if (!context.is_object()) context = {{"value", std::move(context)}};
  contexts_.insert_or_assign(std::move(name), std::move(context));
}

void Scope::RemoveContext(const std::string& name) { contexts_.erase(name); }

void Scope::SetExtra(std::string key, nlohmann::json value) {
  extra_.insert_or_assign(std::move(key), std::move(value));
}

void Scope::AddBreadcrumb(Breadcrumb breadcrumb) {
  if (breadcrumb.timestamp == SystemTime{}) breadcrumb.timestamp = std::chrono::system_clock::now();
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
}

void Scope::ApplyToEvent(Event& event) const {
  event.tags.insert(tags_.begin(), tags_.end());
  // Transactions take the tags and nothing else from the scope.
  if (event.type == EventType::kTransaction) return;
  event.contexts.insert(contexts_.begin(), contexts_.end());
  // emplace leaves a "trace" context already set by the event or the scope untouched.
  if (span_) event.contexts.emplace("trace", span_->TraceContext());
  event.extra.insert(extra_.begin(), extra_.end());
  if (level_) event.level = *level_;
  std::vector<Breadcrumb> all(breadcrumbs_.begin(), breadcrumbs_.end());
  all.insert(all.end(), std::make_move_iterator(event.breadcrumbs.begin()),
             std::make_move_iterator(event.breadcrumbs.end()));
  // Cut from the front, so the event's own breadcrumbs, which come last, outlive the scope's.
  if (all.size() > kMaxBreadcrumbs)
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(kMaxBreadcrumbs));
  event.breadcrumbs = std::move(all);
}

}  // namespace vexo::errorreport::client
