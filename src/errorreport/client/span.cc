/*
 * Takes spans from their start to their sending. A span without a parent settles the trace's
 * sampling and, if the trace is to be sent, creates a Transaction, which StartChild hands down at
 * every depth. Finish() stamps the end and puts a child's record into the Transaction, while the
 * first span takes the collected records and passes them to the client as one event. A span's
 * changing fields are guarded by its own mu_, the collected list by the Transaction's.
 */
#include "errorreport/client/span.h"

#include <utility>
#include <vector>

#include "errorreport/client/client.h"

namespace vexo::errorreport::client {

namespace detail {

// A sampled trace's first span in this process, with the spans finished
// under it so far.
struct Transaction {
  explicit Transaction(std::shared_ptr<Client> c) : client(std::move(c)) {}

  void Add(SpanRecord record) {
    std::lock_guard l(mu);
    // Once 1000 records are held, further ones are dropped without notice; the transaction is
    // still sent with those it has.
    if (!sent && spans.size() < Span::kMaxSpansPerTransaction) spans.push_back(std::move(record));
  }

  // Spans that finish after the transaction are not sent.
  std::vector<SpanRecord> Take() {
    std::lock_guard l(mu);
    // Set under the same lock as the move, so a span finishing at that moment either gets into the
    // list or is dropped.
    sent = true;
    return std::move(spans);
  }

  const std::shared_ptr<Client> client;
  std::mutex mu;
  std::vector<SpanRecord> spans;
  bool sent = false;
};

}  // namespace detail

namespace {

Sampled decide(const Client* client) {
  if (!client || !client->options().enable_tracing) return Sampled::kNo;
  // The comparison is strict: at a rate of 0.25 a draw of 0.2 samples the trace and a draw of 0.25
  // does not.
  return detail::RandomUnit() < client->options().traces_sample_rate ? Sampled::kYes : Sampled::kNo;
}

}  // namespace

Result<SpanOptions> ContinueTrace(std::string_view trace_id, std::string_view parent_span_id,
                                  std::string_view sampled) {
  SpanOptions o;
  ASSIGN_OR_RETURN(o.trace_id, TraceId::FromHex(trace_id));
  ASSIGN_OR_RETURN(o.parent_span_id, SpanId::FromHex(parent_span_id));
  if (sampled == "1") o.sampled = Sampled::kYes;
  if (sampled == "0") o.sampled = Sampled::kNo;
  return o;
}

std::shared_ptr<Span> Span::Start(std::shared_ptr<Client> client, std::string op,
                                  std::string description, SpanOptions options) {
  // A parent overrides the client and the other options, since the child takes its trace id,
  // decision and transaction from it.
  if (options.parent) return options.parent->StartChild(std::move(op), std::move(description));
  Init init{.trace_id = options.trace_id.value_or(TraceId::Random()),
            .parent_span_id = options.trace_id ? options.parent_span_id : SpanId(),
            .sampled = options.sampled,
            .op = std::move(op),
            .description = std::move(description),
            .first = true};
  if (init.sampled == Sampled::kUndecided) init.sampled = decide(client.get());
  // A "yes" that arrived with the trace is not enough to send it: with tracing off here the span
  // keeps the decision, so TraceHeader() still ends in "-1", but it has no transaction and
  // Finish() sends nothing.
  if (init.sampled == Sampled::kYes && client && client->options().enable_tracing) {
    init.transaction = std::make_shared<detail::Transaction>(std::move(client));
  }
  return std::make_shared<Span>(std::move(init));
}

std::shared_ptr<Span> Span::StartChild(std::string op, std::string description) {
  return std::make_shared<Span>(Init{.trace_id = trace_id_,
                                     .parent_span_id = span_id_,
                                     .sampled = sampled_,
                                     .op = std::move(op),
                                     .description = std::move(description),
                                     .transaction = transaction_,
                                     .first = false});
}

Span::Span(Init init)
    : trace_id_(init.trace_id),
      span_id_(SpanId::Random()),
      parent_span_id_(init.parent_span_id),
      sampled_(init.sampled),
      op_(std::move(init.op)),
      description_(std::move(init.description)),
      start_(std::chrono::system_clock::now()),
      transaction_(std::move(init.transaction)),
      first_(init.first) {}

void Span::SetStatus(std::string status) {
  std::lock_guard l(mu_);
  status_ = std::move(status);
}

void Span::SetTag(std::string key, std::string value) {
  std::lock_guard l(mu_);
  tags_.insert_or_assign(std::move(key), std::move(value));
}

void Span::SetData(std::string key, nlohmann::json value) {
  std::lock_guard l(mu_);
  data_.insert_or_assign(std::move(key), std::move(value));
}

bool Span::Finished() const {
  std::lock_guard l(mu_);
  // The epoch, SystemTime{}, stands for a span still running.
  return end_ != SystemTime{};
}

void Span::Finish() {
  {
    // The lock ends with this block because Record() and TraceContext() below take mu_ again, and
    // a std::mutex must not be locked twice by one thread.
    std::lock_guard l(mu_);
    if (end_ != SystemTime{}) return;
    end_ = std::chrono::system_clock::now();
  }
  if (!transaction_) return;
  if (!first_) {
    transaction_->Add(Record());
    return;
  }
  const SpanRecord self = Record();
  Event e{.type = EventType::kTransaction,
          .timestamp = self.end,
          .transaction = description_.empty() ? op_ : description_,
          .tags = self.tags,
          .contexts = {{"trace", TraceContext()}},
          .start_timestamp = self.start,
          .spans = transaction_->Take()};
  transaction_->client->CaptureEvent(std::move(e));
}

std::string Span::TraceHeader() const {
  // Needs no lock, as the ids and the decision are const.
  std::string h = trace_id_.Hex() + "-" + span_id_.Hex();
  if (sampled_ != Sampled::kUndecided) h += sampled_ == Sampled::kYes ? "-1" : "-0";
  return h;
}

nlohmann::json Span::TraceContext() const {
  const SpanRecord r = Record();
  nlohmann::json j = {{"trace_id", r.trace_id.Hex()}, {"span_id", r.span_id.Hex()}};
  if (!r.parent_span_id.IsNil()) j["parent_span_id"] = r.parent_span_id.Hex();
  if (!r.op.empty()) j["op"] = r.op;
  if (!r.description.empty()) j["description"] = r.description;
  if (!r.status.empty()) j["status"] = r.status;
  return j;
}

SpanRecord Span::Record() const {
  std::lock_guard l(mu_);
  return {.trace_id = trace_id_,
          .span_id = span_id_,
          .parent_span_id = parent_span_id_,
          .op = op_,
          .description = description_,
          .status = status_,
          .start = start_,
          .end = end_,
          .tags = tags_,
          .data = data_};
}

}  // namespace vexo::errorreport::client
