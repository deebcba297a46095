// SyncMap<K, V>: a map many tasks may read and write at once.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo {

template <typename K, typename V, typename Hash = std::hash<K>>
class SyncMap {
 public:
  // The value and true, or V{} and false.
  std::pair<V, bool> Load(const K& k) const {
    std::shared_lock l(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return {V{}, false};
    return {it->second, true};
  }

  void Store(const K& k, V v) {
    std::unique_lock l(mu_);
    m_.insert_or_assign(k, std::move(v));
  }

  // The existing value and true (nothing stored), or v stored and false.
  std::pair<V, bool> LoadOrStore(const K& k, V v) {
    std::unique_lock l(mu_);
    auto [it, inserted] = m_.try_emplace(k, std::move(v));
    return {it->second, !inserted};
  }

  std::pair<V, bool> LoadAndDelete(const K& k) {
    std::unique_lock l(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return {V{}, false};
    V v = std::move(it->second);
    m_.erase(it);
    return {std::move(v), true};
  }

  void Delete(const K& k) {
    std::unique_lock l(mu_);
    m_.erase(k);
  }

  // Stores v; returns the previous value and true, or V{} and false.
  std::pair<V, bool> Swap(const K& k, V v) {
    std::unique_lock l(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) {
      m_.emplace(k, std::move(v));
      return {V{}, false};
    }
    V old = std::exchange(it->second, std::move(v));
    return {std::move(old), true};
  }

  // Visits entries until the visitor returns false. The visit works on a
  // snapshot, so the visitor may store and delete entries, its own included.
  void Range(const std::function<bool(const K&, const V&)>& visit) const {
    std::vector<std::pair<K, V>> snapshot;
    {
      std::shared_lock l(mu_);
      snapshot.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : snapshot) {
      if (!visit(k, v)) return;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace vexo
