// A hub: a client and a stack of scopes, the way captures reach the client.
// The process has one hub (Global); a task or a call that wants scopes of
// its own works on a clone, so that what it sets never reaches another.
// A hub's methods may be called from any thread.
//
//   auto hub = Hub::Global()->Clone();
//   hub->ConfigureScope([&](Scope& s) { s.SetTag("method", m); });
//   hub->AddBreadcrumb({.category = "grpc", .message = "received grpc message"});
//   hub->WithScope([&](Hub& h) {
//     h.ConfigureScope([](Scope& s) { s.SetLevel(Level::kFatal); });
//     h.CaptureException({.type = "vexo::Error"});
//   });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "errorreport/client/client.h"
#include "errorreport/client/event.h"
#include "errorreport/client/scope.h"
#include "errorreport/client/span.h"

namespace vexo::errorreport::client {

class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client = nullptr, Scope scope = Scope());
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The process-wide hub, without a client until one is bound; never
  // destroyed.
  static const std::shared_ptr<Hub>& Global();

  // A new hub with this hub's client and a copy of its current scope; the
  // two share nothing afterwards (but the span on the scope).
  std::shared_ptr<Hub> Clone() const;

  std::shared_ptr<Client> client() const;
  // The client of the current scope level.
  void BindClient(std::shared_ptr<Client> client);

  // A new current scope, a copy of the one before; PopScope returns to that
  // one, but never below the first (false then).
  void PushScope();
  bool PopScope();
  // Runs fn on the current scope under the hub's lock: fn must not use the
  // hub.
  void ConfigureScope(const std::function<void(Scope&)>& fn);
  // A copy of the current scope.
  Scope CurrentScope() const;

  // Runs fn with a hub of its own: this hub's client and a copy of its
  // current scope, gone when fn returns. What fn sets there (and the
  // breadcrumbs it adds) reaches only its captures; tasks using this hub
  // meanwhile see none of it.
  void WithScope(const std::function<void(Hub& hub)>& fn) const;

  // To the current scope, also while no client is bound.
  void AddBreadcrumb(Breadcrumb breadcrumb);

  // With the current scope applied. The event's id, or the nil id when the
  // hub has no client or the event was dropped before queueing.
  EventId CaptureEvent(Event event);
  // An event of level error holding the exception.
  EventId CaptureException(Exception exception);
  EventId CaptureMessage(std::string message, Level level = Level::kInfo);
  // The id of the last capture through this hub, nil or not.
  EventId LastEventId() const;

  // A span, by default a child of the current scope's span (a new trace
  // when there is none; options may name a parent or continue a trace).
  // The span is not put on the scope: ConfigureScope does that.
  std::shared_ptr<Span> StartSpan(std::string op, std::string description,
                                  SpanOptions options = {});

  // The client's Flush; true without a client.
  bool Flush(Clock::duration timeout) const;

 private:
  struct Layer {
    std::shared_ptr<Client> client;
    Scope scope;
  };

  mutable std::mutex mu_;
  std::vector<Layer> stack_;  // never empty; the back is current
  EventId last_event_id_;
};

}  // namespace vexo::errorreport::client
