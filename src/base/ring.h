// Ring<T>: a list with a current position that wraps from the last value to
// the first. It shares the list it was made from. No locking: its owner guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace vexo {

template <typename T>
class Ring {
 public:
  explicit Ring(std::shared_ptr<std::vector<T>> values) : values_(std::move(values)) {}

  static std::shared_ptr<Ring> NewRing(std::shared_ptr<std::vector<T>> values) {
    return std::make_shared<Ring>(std::move(values));
  }

  T Value() const {
    if (Len() == 0) return T{};
    return (*values_)[current_];
  }

  void Next() {
    if (Len() == 0) return;
    current_ = (current_ + 1) % values_->size();
  }

  size_t Len() const { return values_ ? values_->size() : 0; }

 private:
  std::shared_ptr<std::vector<T>> values_;
  size_t current_ = 0;
};

// An absent ring behaves as an empty one.
template <typename T>
T RingValue(const std::shared_ptr<Ring<T>>& r) {
  return r ? r->Value() : T{};
}
template <typename T>
void RingNext(const std::shared_ptr<Ring<T>>& r) {
  if (r) r->Next();
}
template <typename T>
size_t RingLen(const std::shared_ptr<Ring<T>>& r) {
  return r ? r->Len() : 0;
}

}  // namespace vexo
