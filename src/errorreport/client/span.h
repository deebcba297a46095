// Spans time operations and carry a trace across calls: a 16-byte trace id
// shared by every span of the trace, an 8-byte id of the span itself, its
// parent's id, and the trace's sampling decision. The first span of a trace
// in this process (its transaction) sends itself with the spans finished
// under it when it finishes, but only when the client has tracing on and the
// trace is sampled; otherwise spans are never sent.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "errorreport/client/event.h"
#include "errorreport/client/ids.h"

namespace vexo::errorreport::client {

class Client;
class Span;

namespace detail {
struct Transaction;
}

struct SpanOptions {
  // The new span is a child of this one.
  std::shared_ptr<Span> parent{};
  // Without a parent: continue the trace begun elsewhere, as a child of its
  // span parent_span_id, with its sampling decision (undecided: this
  // process decides).
  std::optional<TraceId> trace_id{};
  SpanId parent_span_id{};
  Sampled sampled = Sampled::kUndecided;
};

// Options continuing a trace from incoming values: the trace id in 32 and
// the parent span id in 16 hexadecimal digits, and "1" (sampled) or "0"
// (not sampled); any other sampled text leaves the decision open. An id of
// the wrong length or not hexadecimal is an error.
Result<SpanOptions> ContinueTrace(std::string_view trace_id, std::string_view parent_span_id,
                                  std::string_view sampled = "");

class Span : public std::enable_shared_from_this<Span> {
 public:
  static constexpr size_t kMaxSpansPerTransaction = 1000;

  // A new span: a child of options.parent, else a continuation of
  // options.trace_id, else the first span of a new trace. A trace's first
  // span here is sampled by `client`'s options (never with tracing off, or
  // without a client) unless the trace arrived with a decision.
  static std::shared_ptr<Span> Start(std::shared_ptr<Client> client, std::string op,
                                     std::string description, SpanOptions options = {});
  std::shared_ptr<Span> StartChild(std::string op, std::string description);

  const TraceId& trace_id() const { return trace_id_; }
  const SpanId& span_id() const { return span_id_; }
  const SpanId& parent_span_id() const { return parent_span_id_; }  // nil for a trace's first
  Sampled sampled() const { return sampled_; }
  const std::string& op() const { return op_; }
  const std::string& description() const { return description_; }

  void SetStatus(std::string status);
  void SetTag(std::string key, std::string value);
  void SetData(std::string key, nlohmann::json value);

  // Ends the span; later calls do nothing. Any thread.
  void Finish();
  bool Finished() const;

  // "{trace_id}-{span_id}", with "-1" or "-0" when the trace is decided.
  std::string TraceHeader() const;
  // The context "trace" of events captured while the span is on the scope.
  nlohmann::json TraceContext() const;
  SpanRecord Record() const;

  // For make_shared; use Start.
  struct Init;
  explicit Span(Init init);

 private:
  const TraceId trace_id_;
  const SpanId span_id_;
  const SpanId parent_span_id_;
  const Sampled sampled_;
  const std::string op_, description_;
  const SystemTime start_;
  // Where finished spans go: shared by a sent trace's spans, null otherwise.
  const std::shared_ptr<detail::Transaction> transaction_;
  const bool first_;  // the transaction's own span

  mutable std::mutex mu_;
  SystemTime end_{};
  std::string status_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, nlohmann::json> data_;
};

struct Span::Init {
  TraceId trace_id{};
  SpanId parent_span_id{};
  Sampled sampled = Sampled::kUndecided;
  std::string op{}, description{};
  std::shared_ptr<detail::Transaction> transaction{};
  bool first = false;
};

}  // namespace vexo::errorreport::client
