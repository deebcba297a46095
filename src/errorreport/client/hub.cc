#include "errorreport/client/hub.h"

#include <utility>

namespace vexo::errorreport::client {

Hub::Hub(std::shared_ptr<Client> client, Scope scope) {
  stack_.push_back({std::move(client), std::move(scope)});
}

const std::shared_ptr<Hub>& Hub::Global() {
  // Never destroyed: tasks still running while the process exits may use it.
  static const auto* hub = new std::shared_ptr<Hub>(std::make_shared<Hub>());
  return *hub;
}

std::shared_ptr<Hub> Hub::Clone() const {
  std::lock_guard l(mu_);
  return std::make_shared<Hub>(stack_.back().client, stack_.back().scope);
}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard l(mu_);
  return stack_.back().client;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::lock_guard l(mu_);
  stack_.back().client = std::move(client);
}

void Hub::PushScope() {
  std::lock_guard l(mu_);
  Layer copy = stack_.back();
  stack_.push_back(std::move(copy));
}

bool Hub::PopScope() {
  std::lock_guard l(mu_);
  if (stack_.size() == 1) return false;
  stack_.pop_back();
  return true;
}

void Hub::ConfigureScope(const std::function<void(Scope&)>& fn) {
  std::lock_guard l(mu_);
  fn(stack_.back().scope);
}

Scope Hub::CurrentScope() const {
  std::lock_guard l(mu_);
  return stack_.back().scope;
}

void Hub::WithScope(const std::function<void(Hub&)>& fn) const {
  std::shared_ptr<Hub> temporary = Clone();
  fn(*temporary);
}

void Hub::AddBreadcrumb(Breadcrumb breadcrumb) {
  std::lock_guard l(mu_);
  stack_.back().scope.AddBreadcrumb(std::move(breadcrumb));
}

EventId Hub::CaptureEvent(Event event) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard l(mu_);
    client = stack_.back().client;
    if (client) stack_.back().scope.ApplyToEvent(event);
  }
  // The client runs the last-step hook, which must not run under the lock.
  const EventId id = client ? client->CaptureEvent(std::move(event)) : EventId();
  std::lock_guard l(mu_);
  last_event_id_ = id;
  return id;
}

EventId Hub::CaptureException(Exception exception) {
  Event e{.level = Level::kError};
  e.exceptions.push_back(std::move(exception));
  return CaptureEvent(std::move(e));
}

EventId Hub::CaptureMessage(std::string message, Level level) {
  return CaptureEvent({.level = level, .message = std::move(message)});
}

EventId Hub::LastEventId() const {
  std::lock_guard l(mu_);
  return last_event_id_;
}

std::shared_ptr<Span> Hub::StartSpan(std::string op, std::string description, SpanOptions options) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard l(mu_);
    client = stack_.back().client;
    if (!options.parent && !options.trace_id) options.parent = stack_.back().scope.span();
  }
  return Span::Start(std::move(client), std::move(op), std::move(description), std::move(options));
}

bool Hub::Flush(Clock::duration timeout) const {
  std::shared_ptr<Client> c = client();
  return !c || c->Flush(timeout);
}

}  // namespace vexo::errorreport::client
