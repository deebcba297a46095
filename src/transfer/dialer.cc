#include "transfer/dialer.h"

#include <fcntl.h>
#include <grpcpp/support/client_interceptor.h>

#include "log/log.h"
#include "signing/signing.h"
#include "transfer/file.h"
#include "transfer/rpc_options.h"

namespace vexo::transfer {

namespace {

namespace exp = grpc::experimental;

// Stands in for the credentials of an item that has none.
constexpr char noAccessMarker[] = "<no access>";

class signingInterceptor final : public exp::Interceptor {
 public:
  signingInterceptor(std::shared_ptr<const requestSigner> signer, exp::ClientRpcInfo* info)
      : signer_(std::move(signer)), info_(info) {}

  void Intercept(exp::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            exp::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // A stream that cannot be signed is refused before it is opened
      // (connWrapper::OpenStream), so a failure here only leaves the
      // headers out and the server refuses the call.
      auto value = signer_->fnauth(info_->method());
      if (value.ok()) {
        auto* md = methods->GetSendInitialMetadata();
        md->emplace(signing::kAuthHeader, *value);
        md->emplace(signing::kTimeHeader, signer_->timeText());
      }
    }
    methods->Proceed();
  }

 private:
  std::shared_ptr<const requestSigner> signer_;
  exp::ClientRpcInfo* info_;
};

class signingInterceptorFactory final : public exp::ClientInterceptorFactoryInterface {
 public:
  explicit signingInterceptorFactory(std::shared_ptr<const requestSigner> signer)
      : signer_(std::move(signer)) {}
  exp::Interceptor* CreateClientInterceptor(exp::ClientRpcInfo* info) override {
    return new signingInterceptor(signer_, info);
  }

 private:
  std::shared_ptr<const requestSigner> signer_;
};

Error statusError(const grpc::Status& st) {
  if (st.ok()) return {};
  return Error::New(fmt::format("rpc error: code = {} desc = {}", static_cast<int>(st.error_code()),
                                st.error_message()),
                    static_cast<StatusCode>(st.error_code()));
}

Result<std::shared_ptr<grpc::ChannelCredentials>> transportCredentials(
    const ServerConnectionDetail& server, const DialerConfig& config) {
  grpc::SslCredentialsOptions tls;
  if (!server.isSSL) {
    if (config.trustedCerts.empty()) {
      return Error::New("no trusted certificates are configured for servers without IsSSL");
    }
    tls.pem_root_certs = config.trustedCerts;
  }
  // The framework negotiates the application protocol and never goes below
  // TLS 1.2; with no roots given it uses its defaults, which honour
  // GRPC_DEFAULT_SSL_ROOTS_FILE_PATH.
  return grpc::SslCredentials(tls);
}

}  // namespace

Result<DialerConfig> DialerConfig::FromFile(const std::string& path) {
  DialerConfig c;
  if (path.empty()) return c;
  auto f = File::Open(path, O_RDONLY, 0);
  if (!f.ok()) return Wrap(f.error(), "could not read trusted certificates");
  auto info = (*f)->Stat();
  if (!info.ok()) return Wrap(info.error(), "could not read trusted certificates");
  // A certificate bundle is small; anything larger is not one.
  constexpr int64_t maxBundle = 16 << 20;
  if (info->size > maxBundle) {
    return Errorf("could not read trusted certificates: {} is larger than {} bytes", path,
                  maxBundle);
  }
  c.trustedCerts.resize(static_cast<size_t>(info->size));
  auto n = (*f)->ReadAt(c.trustedCerts, 0);
  if (!n.ok()) return Wrap(n.error(), "could not read trusted certificates");
  c.trustedCerts.resize(*n);
  return c;
}

requestSigner::requestSigner(std::shared_ptr<const TransferItem> item,
                             std::chrono::system_clock::time_point created)
    : item_(std::move(item)), timeText_(signing::TimeText(created)) {}

Result<std::string> requestSigner::fnauth(const std::string& method) const {
  auto value = signing::AuthHeaderValue(item_->AccessID(), item_->Secret(), method, timeText_);
  if (!value.ok()) log::WithError(value.error()).Error("could not sign grpc request");
  return value;
}

const Error& ErrServerStalled() {
  static const Error& e =
      Immortal(Error::Fixed("ErrServerStalled", "the server stopped answering"));
  return e;
}

transferStream::~transferStream() {
  if (rw_ && !finished_) {
    ctx_.TryCancel();
    // Cancelled by us just above: the status can only say so.
    (void)Finish();
  }
  if (guard_) guard_->Detach();
}

bool transferStream::Send(const pkg::TransferReq& req) {
  grpc::ByteBuffer wire;
  bool own = false;
  if (!grpc::SerializationTraits<pkg::TransferReq>::Serialize(req, &wire, &own).ok()) return false;
  return Send(wire);
}

bool transferStream::Send(const grpc::ByteBuffer& wire) {
  if (finished_ || halfClosed_ || !rw_) return false;
  waiting w(*this);
  return rw_->Write(wire);
}

bool transferStream::Recv(pkg::TransferResp* resp) {
  if (finished_ || badAnswer_ || !rw_) return false;
  grpc::ByteBuffer wire;
  {
    waiting w(*this);
    if (!rw_->Read(&wire)) return false;
  }
  grpc::Status parsed = grpc::SerializationTraits<pkg::TransferResp>::Deserialize(&wire, resp);
  if (parsed.ok()) return true;
  // The conversation cannot go on after an answer nobody can read; ending
  // it also keeps Finish from waiting for what the server sends next.
  badAnswer_ = Error::New("the server sent an answer that is not a TransferResp");
  ctx_.TryCancel();
  return false;
}

void transferStream::CloseSend() {
  if (finished_ || halfClosed_) return;
  halfClosed_ = true;
  rw_->WritesDone();
}

Error transferStream::Finish() {
  if (!finished_) {
    finished_ = true;
    status_ = rw_ ? statusError(rw_->Finish()) : Error::New("the stream was never opened");
    if (badAnswer_) {
      status_ = badAnswer_;
    } else if (status_ && guard_ && guard_->Stalled()) {
      status_ = ErrServerStalled();
    }
  }
  return status_;
}

void transferStream::Drain(std::chrono::milliseconds limit) {
  if (finished_ || !rw_) return;
  CloseSend();
  auto [deadline, cancel] = WithTimeout(Background(), limit);
  {
    Registration stop = deadline.OnDone([this] { ctx_.TryCancel(); });
    grpc::ByteBuffer ignored;
    while (rw_->Read(&ignored)) {
    }
    // Kept in status_: a later Finish() gives it to whoever asks.
    (void)Finish();
  }
  cancel();
}

connWrapper::connWrapper(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<requestSigner> signer,
                         std::shared_ptr<EMAController> ema)
    : conn_(std::move(conn)),
      transferRpc_(transferMethod, grpc::internal::RpcMethod::BIDI_STREAMING, conn_),
      signer_(std::move(signer)),
      emaController_(std::move(ema)) {
  std::tie(closed_, close_) = WithCancel(Background());
}

connWrapper::~connWrapper() { Close(); }

void connWrapper::Close() {
  close_();
  emaController_->Close();
}

Result<std::unique_ptr<transferStream>> connWrapper::OpenStream(
    const Context& ctx, std::shared_ptr<streamGuard> guard) {
  RETURN_IF_ERROR(signer_->fnauth(transferMethod));
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<transferStream> s(new transferStream(std::move(guard)));
  // Making the call waits for the connection (a server that never completes
  // its handshake keeps it waiting for the framework's connect limit), so
  // everything that may end the stream is in place first: a cancel before
  // the call exists cancels it as soon as it does.
  grpc::ClientContext* cc = &s->ctx_;
  s->runDone_ = ctx.OnDone([cc] { cc->TryCancel(); });
  s->connDone_ = closed_.OnDone([cc] { cc->TryCancel(); });
  if (s->guard_) s->guard_->Attach([cc] { cc->TryCancel(); });
  s->rw_.reset(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
          conn_.get(), transferRpc_, &s->ctx_));
  return s;
}

std::string connectionStringKey(const TransferItem& item) {
  auto server = item.ServerURL();
  auto access = item.Access();
  return fmt::format("{}_{}", server ? server->String() : ServerConnectionDetail{}.String(),
                     access ? access->CacheKey() : noAccessMarker);
}

connDialer::connDialer(DialerConfig config) : config_(std::move(config)) {}

Result<std::shared_ptr<connWrapper>> connDialer::getConn(
    const Context& ctx, const std::shared_ptr<TransferItem>& item) {
  const std::string key = connectionStringKey(*item);
  std::lock_guard l(connMu_);
  if (auto it = conns_.find(key); it != conns_.end()) return it->second;
  ASSIGN_OR_RETURN(auto c, dial(ctx, item));
  conns_.emplace(key, c);
  return c;
}

Result<std::shared_ptr<connWrapper>> connDialer::dial(const Context& ctx,
                                                      const std::shared_ptr<TransferItem>& item) {
  const ServerConnectionDetail server = item->ServerURL().value_or(ServerConnectionDetail{});
  log::WithField("ConnectionDetails", server.String()).Info("creating new connection to server");
  auto creds = transportCredentials(server, config_);
  if (!creds.ok()) return Wrap(creds.error(), "could not dial server");
  auto signer = std::make_shared<requestSigner>(item, std::chrono::system_clock::now());

  std::vector<DialOption> opts;
  opts.push_back([creds = *creds](DialSettings& s) { s.credentials = creds; });
  opts.push_back([signer](DialSettings& s) {
    s.interceptors.push_back(std::make_unique<signingInterceptorFactory>(signer));
  });
  opts.push_back([](DialSettings& s) {
    s.args.SetMaxReceiveMessageSize(messageLimit);
    s.args.SetMaxSendMessageSize(messageLimit);
    // A connection of its own, so that closing it and dialling again really
    // makes a new one.
    s.args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  });
  for (auto& presend : item->PresendFunctions()) {
    opts.push_back([presend](DialSettings& s) { s.interceptors.push_back(presend()); });
  }
  auto conn = DialContext(ctx, server.Addr(), opts);
  if (!conn.ok()) return Wrap(conn.error(), "could not dial server");
  return std::make_shared<connWrapper>(*conn, std::move(signer), NewEMAController(ctx));
}

void connDialer::CloseConnections(const Context& ctx) {
  std::map<std::string, std::shared_ptr<connWrapper>> old;
  {
    std::lock_guard l(connMu_);
    log::WithContext(ctx)
        .WithField("ConnectionCount", static_cast<int64_t>(conns_.size()))
        .Info("closing all server connections");
    // Closing a channel cannot fail here: it ends the streams on it and its
    // chunk controller.
    for (auto& [key, c] : conns_) c->Close();
    old.swap(conns_);
  }
  log::WithContext(ctx).Debug("all server connections closed");
}

void connDialer::forget(const std::shared_ptr<connWrapper>& conn) {
  std::lock_guard l(connMu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->second == conn) {
      conns_.erase(it);
      return;
    }
  }
}

size_t connDialer::Len() {
  std::lock_guard l(connMu_);
  return conns_.size();
}

}  // namespace vexo::transfer
