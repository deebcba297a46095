#include "daemon/file_util_service.h"

#include <chrono>
#include <mutex>

#include "daemon/call_context.h"
#include "daemon/request_reader.h"
#include "daemon/services.h"
#include "daemon/status.h"
#include "hashing/algos/phash_config.h"
#include "hashing/algos/phash_match.h"
#include "hashing/mirra.h"
#include "log/log.h"
#include "parallel/parallel.h"
#include "transfer/client_api.h"

namespace vexo::daemon {

namespace pb = vexo::transfer_util::src;
using hashing::HashOptFunc;
using hashing::ImagePHashConfig;

namespace {

// One input item of the job runner: a received request, or the failure of
// receiving one.
template <typename Req>
struct Received {
  std::shared_ptr<Req> request;
  Error err;
};

// Turns a request stream into the runner's input: each request in turn, then
// either the end, or one item carrying the read failure: the call's
// cancellation, or a request that cannot be parsed (after which nothing more
// is read).
template <typename Req, typename Stream>
std::function<std::optional<Received<Req>>()> grpcToSeq(grpc::ServerContext* ctx, Stream* stream) {
  auto ended = std::make_shared<bool>(false);
  return [ctx, stream, ended]() -> std::optional<Received<Req>> {
    if (*ended) return std::nullopt;
    auto req = std::make_shared<Req>();
    Result<bool> got = ReadRequest(ctx, stream, req.get());
    if (got.ok() && *got) return Received<Req>{std::move(req), {}};
    *ended = true;
    if (!got.ok()) return Received<Req>{nullptr, got.error()};
    return std::nullopt;
  };
}

// The per-request override of the perceptual hasher's settings: every field
// present in the request replaces the one of the same name.
HashOptFunc getHashingOptions(const pb::PHashOptions& o) {
  return hashing::WithHasherConfig<ImagePHashConfig>(
      "image.phash", [o](ImagePHashConfig c) {
        if (o.has_blursigma()) c.BlurSigma = o.blursigma();
        if (o.has_nocroptocontent()) c.NoCropToContent = o.nocroptocontent();
        if (o.has_alphacutoff()) c.AlphaCutoff = o.alphacutoff();
        if (o.has_nocropwhite()) c.NoCropWhite = o.nocropwhite();
        if (o.has_whitecutoff()) c.WhiteCutoff = o.whitecutoff();
        if (o.has_nogeneratelayerhashes()) c.NoGenerateLayerHashes = o.nogeneratelayerhashes();
        if (o.has_ignorelayerhashes()) c.IgnoreLayerHashes = o.ignorelayerhashes();
        if (o.has_maxresolutionchange()) c.MaxResolutionChange = o.maxresolutionchange();
        if (o.has_nocompareresolution()) c.NoCompareResolution = o.nocompareresolution();
        if (o.has_maxdistance()) c.MaxDistance = o.maxdistance();
        if (o.has_debugsaveimagefolder()) c.DebugSaveImageFolder = o.debugsaveimagefolder();
        if (o.has_hashhiddenlayers()) c.HashHiddenLayers = o.hashhiddenlayers();
        return c;
      });
}

template <typename Req>
std::vector<HashOptFunc> hashingOptionsOf(const Req& req) {
  if (!req.has_hashingoptions() || !req.hashingoptions().has_phashoptions()) return {};
  return {getHashingOptions(req.hashingoptions().phashoptions())};
}

Result<std::shared_ptr<hashing::Mirra>> getHasherManager(kernel::Kernel* k) {
  log::Trace("getting FilesystemManager from kernel");
  auto m = kernel::GetService(k, ServiceKeyHasherManager);
  if (!m.ok()) log::WithError(m.error()).Error("failed to get Filesystem Manager from kernel");
  return m;
}

// Runs fn, turning an exception escaping the hashers or decoders into an error.
template <typename T, typename F>
Result<T> guarded(const char* what, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("{}: {}", what, e.what());
  } catch (...) {
    return Errorf("{}: unknown exception", what);
  }
}

Result<hashing::HashList> getHashesF(const Context& ctx, kernel::Kernel* k, const std::string& path,
                                     const std::vector<HashOptFunc>& opts) {
  return guarded<hashing::HashList>(
      "unexpected panic while processing hash request from client",
      [&]() -> Result<hashing::HashList> {
        auto m = getHasherManager(k);
        if (!m.ok()) {
          log::WithError(m.error()).Error("could not get FilesystemManager from kernel");
          return m.error();
        }
        auto hashes = (*m)->GetHashesF(ctx, path, opts);
        if (!hashes.ok()) {
          log::WithField("Filepath", path).WithError(hashes.error()).Warning("failed to get hash from file");
          return hashes.error();
        }
        log::WithField("Filepath", path).WithField("HashCount", hashes->size()).Debug("got file hash");
        return hashes;
      });
}

// The largest message a client accepts by default; a reply over it would
// fail the client's whole stream.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

void addHashes(pb::HashCollection& out, const hashing::HashList& hashes, bool layers) {
  for (const auto& h : hashes) {
    if (!layers && h->SourceType.starts_with(hashing::algos::kLayerPrefix)) continue;
    auto* wire = out.add_hashes();
    wire->set_value(h->Value);
    wire->set_sourcetype(h->SourceType);
    wire->set_data(h->Data.data(), h->Data.size());
  }
}

pb::HashCollection createHashCollection(const Context& ctx, kernel::Kernel* k,
                                        const pb::VexoFileData& req) {
  pb::HashCollection out;
  out.set_filepath(req.filepath());
  out.set_responseid(req.responseid());
  auto hashes = getHashesF(ctx, k, req.filepath(), hashingOptionsOf(req));
  if (!hashes.ok()) {
    log::WithError(hashes.error()).WithField("File", req.filepath()).Error("could not calculate hashes for file");
    return out;
  }
  addHashes(out, *hashes, true);
  if (const size_t size = out.ByteSizeLong(); size > kMaxReplyBytes) {
    // The file's identity (its MD5 and flat hash) still fits; its layers do not.
    log::WithField("File", req.filepath()).WithField("ReplySize", size).WithField("HashCount", hashes->size())
        .Warning("hash collection too large to send, leaving out the layer hashes");
    out.clear_hashes();
    addHashes(out, *hashes, false);
  }
  return out;
}

hashing::HashCheck toHashCheck(const pb::CheckRequest& req) {
  hashing::HashCheck check;
  check.Filename = req.filename();
  for (const auto& [id, collection] : req.potentialmatches()) {
    hashing::HashList& list = check.PotentialMatches[id];
    for (const auto& h : collection.hashes()) {
      auto hash = std::make_shared<hashing::Hash>();
      hash->Value = h.value();
      hash->SourceType = h.sourcetype();
      hash->Data.assign(h.data().begin(), h.data().end());
      list.push_back(std::move(hash));
    }
  }
  return check;
}

Result<std::vector<hashing::Id>> hashMatchF(const Context& ctx, kernel::Kernel* k,
                                            const std::string& filename,
                                            const hashing::HashCheck& check,
                                            const std::vector<HashOptFunc>& opts) {
  return guarded<std::vector<hashing::Id>>(
      "unexpected panic while processing image match request from client",
      [&]() -> Result<std::vector<hashing::Id>> {
        auto m = getHasherManager(k);
        if (!m.ok()) {
          log::WithError(m.error()).Error("could not get FilesystemManager from kernel");
          return m.error();
        }
        auto ids = (*m)->FileMatchesAllF(ctx, filename, check, opts);
        if (!ids.ok()) {
          log::WithField("Filepath", filename).WithError(ids.error()).Warning("failed to check hash of file");
          return ids.error();
        }
        log::WithField("Filepath", filename).WithField("MatchesFound", ids->size())
            .Debug("checked file against hashes");
        return ids;
      });
}

pb::CheckResponse checkMatches(const Context& ctx, kernel::Kernel* k, const pb::CheckRequest& req) {
  std::vector<hashing::Id> matches;
  if (req.matchdisabled()) {
    log::Warning("matching hashes is disabled, no matches will be returned");
  } else {
    auto ids = hashMatchF(ctx, k, req.filename(), toHashCheck(req), hashingOptionsOf(req));
    if (!ids.ok()) {
      log::WithError(ids.error()).WithField("File", req.filename()).Error("could not compare hashes for file");
    } else {
      matches = std::move(*ids);
    }
  }
  pb::CheckResponse resp;
  resp.set_filename(req.filename());
  resp.set_responseid(req.responseid());
  resp.set_mediaobjectid(matches.empty() ? -1 : matches.front());
  auto* hashes = resp.mutable_hashes();
  for (hashing::Id id : matches) {
    resp.add_mediaobjectids(id);
    // Each matched candidate contributes its own hashes, in match order.
    auto it = req.potentialmatches().find(id);
    if (it == req.potentialmatches().end()) continue;
    for (const auto& h : it->second.hashes()) *hashes->add_hashes() = h;
  }
  return resp;
}

// Runs every request of a stream through the job runner and sends the
// results in request order; ends with the read failure, if any. Requests are
// transformed under the call's context.
template <typename Req, typename Resp, typename Transform>
grpc::Status serveStream(grpc::ServerContext* gctx, grpc::ServerReaderWriter<Resp, grpc::ByteBuffer>* stream,
                         int workers, Transform transform) {
  const CallContext call(gctx);
  std::mutex mu;
  Error read_failure;
  auto [ctx, cancel] = WithCancel(Background());
  // A read failure has no answer of its own; it ends the call after the
  // answers to the requests before it.
  auto output = parallel::RunParallel<Received<Req>, std::optional<Resp>>(
      ctx, grpcToSeq<Req>(gctx, stream), workers,
      // The context and the transform by value: a worker may still be inside
      // the transform when a failed send has ended the call.
      [&, call_ctx = call.get(), transform](Received<Req> item) -> std::optional<Resp> {
        if (item.err || !item.request) {
          std::lock_guard l(mu);
          read_failure = item.err;
          return std::nullopt;
        }
        return transform(call_ctx, *item.request);
      });
  if (Error e = output.StartFailure()) {
    log::WithError(e).Error("could not start hashing tasks");
    cancel();
    return ToStatus(e);
  }
  Error send_failure;
  while (auto resp = output.Next()) {
    if (!*resp) continue;
    if (!stream->Write(**resp)) {
      send_failure = Error::New("could not send reply", StatusCode::kCancelled);
      break;
    }
  }
  output.Stop();
  cancel();
  if (send_failure) return ToStatus(send_failure);
  std::lock_guard l(mu);
  if (read_failure && read_failure.Code() != StatusCode::kCancelled) {
    log::WithError(read_failure).Error("could not read request from client");
  }
  return ToStatus(read_failure);
}

// The positions of the methods in the service, in the order the protocol
// declares them.
constexpr int kGetHashMethod = 0;
constexpr int kCheckMatchesMethod = 1;

}  // namespace

FileUtilServer::FileUtilServer(std::shared_ptr<kernel::Kernel> k, int hash_parallel_count)
    : k_(std::move(k)), hash_parallel_count_(hash_parallel_count) {
  MarkMethodStreamed(kGetHashMethod, RawBidiHandler(&FileUtilServer::GetHash, this));
  MarkMethodStreamed(kCheckMatchesMethod, RawBidiHandler(&FileUtilServer::CheckMatches, this));
}

grpc::Status FileUtilServer::GetHash(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<pb::HashCollection, grpc::ByteBuffer>* stream) {
  log::Debug("getting file hashes");
  kernel::Kernel* k = k_.get();
  return serveStream<pb::VexoFileData, pb::HashCollection>(
      ctx, stream, hash_parallel_count_,
      [k](const Context& c, const pb::VexoFileData& req) { return createHashCollection(c, k, req); });
}

grpc::Status FileUtilServer::CheckMatches(
    grpc::ServerContext* ctx, grpc::ServerReaderWriter<pb::CheckResponse, grpc::ByteBuffer>* stream) {
  kernel::Kernel* k = k_.get();
  return serveStream<pb::CheckRequest, pb::CheckResponse>(
      ctx, stream, hash_parallel_count_,
      [k](const Context& c, const pb::CheckRequest& req) { return checkMatches(c, k, req); });
}

grpc::Status FileUtilServer::SetFileRoot(grpc::ServerContext*, const pb::Directory* req,
                                         google::protobuf::Empty*) {
  log::WithField("DirectoryPath", req->path()).Debug("setting file root");
  log::Trace("getting API from kernel");
  auto api = kernel::GetService(k_.get(), transfer::ServiceKeyClientAPI);
  if (!api.ok()) {
    log::WithError(api.error()).Error("failed to get API from kernel");
    log::WithError(api.error()).Error("could not get API from kernel");
    return ToStatus(api.error());
  }
  return ToStatus((*api)->SetFileRoot(Background(), req->path()));
}

}  // namespace vexo::daemon
