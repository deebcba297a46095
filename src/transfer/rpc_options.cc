/*
 * Keeps process-wide gRPC options and applies them to the server builders and channels set up
 * here. Each kind has a map by id and a list rebuilt from that map after a change, all behind one
 * shared mutex. NewServer and DialContext copy the list under a shared lock and run the options
 * after releasing it, so an option may itself add or remove global ones without deadlock.
 */
#include "transfer/rpc_options.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace vexo::transfer {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::atomic<uint32_t> counter{0};
  std::map<uint32_t, ServerOption> server_map;
  std::vector<ServerOption> server_list;
  std::map<uint32_t, DialOption> dial_map;
  std::vector<DialOption> dial_list;
};

Registry& Global() {
  // Never deleted, so it stays usable by code that runs during static destruction.
  static Registry* r = new Registry();
  return *r;
}

template <typename Opt>
std::vector<uint32_t> AddTo(std::map<uint32_t, Opt>& m, std::vector<Opt>& list,
                            std::vector<Opt> opts) {
  Registry& r = Global();
  std::unique_lock l(r.mu);
  std::vector<uint32_t> ids;
  for (auto& o : opts) {
    // One counter serves both kinds: two server options added first get 1 and 2, and a dial option
    // added next gets 3.
    uint32_t id = ++r.counter;
    m.emplace(id, std::move(o));
    ids.push_back(id);
  }
  list.clear();
  // The map iterates by ascending id, so the list keeps the order in which options were added.
  for (auto& [id, o] : m) list.push_back(o);
  return ids;
}

template <typename Opt>
void RemoveFrom(std::map<uint32_t, Opt>& m, std::vector<Opt>& list,
                const std::vector<uint32_t>& ids) {
  Registry& r = Global();
  std::unique_lock l(r.mu);
  // Ids that are not in the map are ignored, so removing twice does no harm.
  for (uint32_t id : ids) m.erase(id);
  list.clear();
  for (auto& [id, o] : m) list.push_back(o);
}

}  // namespace

std::vector<uint32_t> AddGlobalServerOptions(std::vector<ServerOption> opts) {
  return AddTo(Global().server_map, Global().server_list, std::move(opts));
}

void RemoveGlobalServerOptions(const std::vector<uint32_t>& ids) {
  RemoveFrom(Global().server_map, Global().server_list, ids);
}

std::vector<uint32_t> AddGlobalDialOptions(std::vector<DialOption> opts) {
  return AddTo(Global().dial_map, Global().dial_list, std::move(opts));
}

void RemoveGlobalDialOptions(const std::vector<uint32_t>& ids) {
  RemoveFrom(Global().dial_map, Global().dial_list, ids);
}

void NewServer(grpc::ServerBuilder& builder, const std::vector<ServerOption>& opts) {
  std::vector<ServerOption> all;
  {
    std::shared_lock l(Global().mu);
    all = Global().server_list;
  }
  all.insert(all.end(), opts.begin(), opts.end());
  for (const auto& o : all) o(builder);
}

Result<std::shared_ptr<grpc::Channel>> DialContext(const Context& ctx, const std::string& target,
                                                   const std::vector<DialOption>& opts) {
  if (ctx.Done()) return ctx.Err();
  // The caller's options run before the global ones, the reverse of NewServer, so a global option
  // has the last word on a setting both assign.
  std::vector<DialOption> all = opts;
  {
    std::shared_lock l(Global().mu);
    all.insert(all.end(), Global().dial_list.begin(), Global().dial_list.end());
  }
  DialSettings s;
  for (const auto& o : all) o(s);
  if (!s.credentials) return Error::New("no transport credentials set");
  // A gRPC channel connects lazily, so success here does not mean the target was reached.
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target, s.credentials, s.args, std::move(s.interceptors));
}

}  // namespace vexo::transfer
