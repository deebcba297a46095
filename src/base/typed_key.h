// TypedKey<T, K>: a named key that fixes the type of the value it retrieves
// (T) and the registry it belongs to (K). Registries compare keys by the
// identity of their shared indexer, never by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vexo {

class Indexer {
 public:
  virtual ~Indexer() = default;
  virtual const std::string& Name() const = 0;
};

namespace detail {
class NamedIndexer final : public Indexer {
 public:
  explicit NamedIndexer(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
};
}  // namespace detail

template <typename T, typename K>
class TypedKey {
 public:
  using ValueType = T;

  static TypedKey NewTypedKey(std::string name) {
    return TypedKey(std::make_shared<detail::NamedIndexer>(std::move(name)));
  }

  const std::string& Name() const { return indexer_->Name(); }
  // The identity registries use.
  const Indexer* GetIndexer() const { return indexer_.get(); }

  // Serialised form: the raw bytes of the name. Decoding makes a new identity.
  std::string Encode() const { return Name(); }
  static TypedKey Decode(std::string_view bytes) { return NewTypedKey(std::string(bytes)); }

  friend bool operator==(const TypedKey& a, const TypedKey& b) {
    return a.indexer_ == b.indexer_;
  }

 private:
  explicit TypedKey(std::shared_ptr<const Indexer> idx) : indexer_(std::move(idx)) {}
  std::shared_ptr<const Indexer> indexer_;
};

}  // namespace vexo
