/*
 * Follows each outgoing gRPC call through the library's hook points, leaving breadcrumbs on the
 * global hub and timing the call with a span. The dial option installs a factory, which makes one
 * interceptor per call, and Intercept() leads to start() and finish(). start() opens the span and
 * writes its ids into the outgoing metadata; finish() closes it when the status arrives.
 */
#include "errorreport/grpc_interceptors.h"

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/interceptor.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "errorreport/client/hub.h"
#include "errorreport/client/span.h"

namespace vexo::errorreport {

namespace {

namespace gx = grpc::experimental;
using client::Breadcrumb;
using client::Level;

constexpr char kTraceKey[] = "sentry-trace";

bool isUnary(const gx::ClientRpcInfo& info) {
  return info.type() == gx::ClientRpcInfo::Type::UNARY;
}

// The contents of messages are removed by this system's policy; the key
// stays so that a report shows a message passed.
nlohmann::json messageData(const char* key) { return {{key, ""}}; }

Breadcrumb grpcCrumb(std::string message, nlohmann::json data = nlohmann::json::object()) {
  return {.category = "grpc", .message = std::move(message), .data = std::move(data)};
}

Breadcrumb errorCrumb() {
  // The error's text is removed by this system's policy.
  return {.type = "error", .category = "grpc", .message = "unknown error", .level = Level::kError};
}

class ClientInterceptor final : public gx::Interceptor {
 public:
  explicit ClientInterceptor(gx::ClientRpcInfo* info)
      : unary_(isUnary(*info)), method_(info->method() ? info->method() : "") {}

  void Intercept(gx::InterceptorBatchMethods* m) override {
    using P = gx::InterceptionHookPoints;
    // One batch can carry several hook points, so these are separate tests, with start() first
    // because it sets span_. It also records a unary call's request, hence the !unary_ below.
    if (m->QueryInterceptionHookPoint(P::PRE_SEND_INITIAL_METADATA)) start(m);
    if (m->QueryInterceptionHookPoint(P::PRE_SEND_MESSAGE) && !unary_) {
      hub_->AddBreadcrumb(grpcCrumb("sending grpc message", messageData("Data")));
    }
    if (m->QueryInterceptionHookPoint(P::POST_RECV_MESSAGE)) {
      hub_->AddBreadcrumb(
          grpcCrumb("received grpc message", messageData(unary_ ? "Response" : "Data")));
    }
    if (m->QueryInterceptionHookPoint(P::POST_RECV_STATUS)) finish(m);
    // Without Proceed() the batch would not go on and the call would hang.
    m->Proceed();
  }

 private:
  void start(gx::InterceptorBatchMethods* m) {
    span_ = hub_->StartSpan("grpc.client", method_);
    auto* md = m->GetSendInitialMetadata();
    // The metadata is a multimap, so the values go as separate entries under one key, in this
    // order: trace id, span id, then the decision. A sampled trace sends three, an undecided one
    // two.
    md->emplace(kTraceKey, span_->trace_id().Hex());
    md->emplace(kTraceKey, span_->span_id().Hex());
    if (span_->sampled() != client::Sampled::kUndecided) {
      md->emplace(kTraceKey, span_->sampled() == client::Sampled::kYes ? "1" : "0");
    }
    if (unary_) {
      hub_->AddBreadcrumb(
          grpcCrumb("calling unary grpc method", {{"Method", method_}, {"Request", ""}}));
    } else {
      hub_->ConfigureScope([&](client::Scope& s) { s.SetContext("GRPC", {{"Method", method_}}); });
      hub_->AddBreadcrumb(grpcCrumb("opening new grpc stream", {{"method", method_}}));
    }
  }

  void finish(gx::InterceptorBatchMethods* m) {
    const grpc::Status* status = m->GetRecvStatus();
    // A missing status is not taken as an error; a successful unary call adds no breadcrumb here.
    if (status && !status->ok()) {
      hub_->AddBreadcrumb(errorCrumb());
    } else if (!unary_) {
      hub_->AddBreadcrumb(grpcCrumb("received eof"));
    }
    // span_ is null if start() has not run.
    if (span_) span_->Finish();
  }

  const bool unary_;
  const std::string method_;
  // Calls on transfer connections carry no context of ours to take a hub
  // from.
  const std::shared_ptr<client::Hub> hub_ = client::Hub::Global();
  std::shared_ptr<client::Span> span_;
};

class ClientInterceptorFactory final : public gx::ClientInterceptorFactoryInterface {
 public:
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    // gRPC takes ownership of the interceptor.
    return new ClientInterceptor(info);
  }
};

}  // namespace

transfer::DialOption ClientInterceptorOption() {
  return [](transfer::DialSettings& s) {
    // Each run adds a new factory, since the settings own theirs through a unique_ptr.
    s.interceptors.push_back(std::make_unique<ClientInterceptorFactory>());
  };
}

}  // namespace vexo::errorreport
