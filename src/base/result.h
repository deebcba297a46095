// Result<T>: a value or an error.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace vexo {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {     // NOLINT
    assert(std::get<1>(v_) && "Result built from an empty error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

namespace internal {
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace internal

}  // namespace vexo

#define VEXO_CONCAT_INNER_(a, b) a##b
#define VEXO_CONCAT_(a, b) VEXO_CONCAT_INNER_(a, b)

// ASSIGN_OR_RETURN(lhs, expr): evaluates `expr` (a Result<T>) once; when it
// failed, returns its error from the enclosing function (which must return
// Error or Result<U>), otherwise moves the value into `lhs`, which may be a
// declaration (`auto x`, `const Foo& x`) or an existing variable. It expands
// to several statements: do not use it as the unbraced body of if/else/for.
#define ASSIGN_OR_RETURN(lhs, ...) \
  VEXO_ASSIGN_OR_RETURN_IMPL_(VEXO_CONCAT_(vexo_result_, __COUNTER__), lhs, __VA_ARGS__)
#define VEXO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                         \
  if (!tmp.ok()) return tmp.error();                \
  lhs = std::move(tmp).value()
