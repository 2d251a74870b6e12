// A value or an error, the way every fallible operation of Brivex reports.
// A small stand-in for std::expected, which C++20 does not have, with its monadic steps:
// `and_then` (the next fallible step, on the value), `transform` (a plain function of the
// value), `or_else` (the next try, on the error) and `transform_error` (the error in
// another type). An error passes through `and_then` and `transform` unchanged, a value
// through `or_else` and `transform_error`.
#pragma once

#include <cassert>
#include <functional>
#include <type_traits>
#include <utility>
#include <variant>

namespace brivex {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class E>
[[nodiscard]] Unexpected<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class Expected;

namespace result_detail {

template <class R>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<Expected<T, E>> : std::true_type {};

// The result of calling `f` with the value of `self` (nothing for Expected<void, E>).
template <class F, class Self>
decltype(auto) with_value(F&& f, Self&& self) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<Self>::value_type>) {
    return std::invoke(std::forward<F>(f));
  } else {
    return std::invoke(std::forward<F>(f), std::forward<Self>(self).value());
  }
}

template <class F, class Self>
using ValueStep =
    std::remove_cvref_t<decltype(with_value(std::declval<F>(), std::declval<Self>()))>;

template <class F, class Self>
using ErrorStep =
    std::remove_cvref_t<std::invoke_result_t<F, decltype(std::declval<Self>().error())>>;

template <class Self, class F>
auto and_then_step(Self&& self, F&& f) {
  using Next = ValueStep<F, Self>;
  static_assert(IsExpected<Next>::value, "and_then's step returns an Expected");
  static_assert(
      std::is_same_v<typename Next::error_type, typename std::remove_cvref_t<Self>::error_type>,
      "and_then's step fails with the same error type");
  if (!self.has_value()) return Next(Unexpected{std::forward<Self>(self).error()});
  return Next(with_value(std::forward<F>(f), std::forward<Self>(self)));
}

template <class Self, class F>
auto transform_step(Self&& self, F&& f) {
  using U = ValueStep<F, Self>;
  using Next = Expected<U, typename std::remove_cvref_t<Self>::error_type>;
  if (!self.has_value()) return Next(Unexpected{std::forward<Self>(self).error()});
  if constexpr (std::is_void_v<U>) {
    with_value(std::forward<F>(f), std::forward<Self>(self));
    return Next();
  } else {
    return Next(with_value(std::forward<F>(f), std::forward<Self>(self)));
  }
}

template <class Self, class F>
auto or_else_step(Self&& self, F&& f) {
  using Next = ErrorStep<F, Self>;
  static_assert(IsExpected<Next>::value, "or_else's step returns an Expected");
  static_assert(
      std::is_same_v<typename Next::value_type, typename std::remove_cvref_t<Self>::value_type>,
      "or_else's step succeeds with the same value type");
  if (self.has_value()) {
    if constexpr (std::is_void_v<typename Next::value_type>) {
      return Next();
    } else {
      return Next(std::forward<Self>(self).value());
    }
  }
  return Next(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
}

template <class Self, class F>
auto transform_error_step(Self&& self, F&& f) {
  using G = ErrorStep<F, Self>;
  using T = typename std::remove_cvref_t<Self>::value_type;
  using Next = Expected<T, G>;
  if (!self.has_value()) {
    return Next(Unexpected<G>{std::invoke(std::forward<F>(f), std::forward<Self>(self).error())});
  }
  if constexpr (std::is_void_v<T>) {
    return Next();
  } else {
    return Next(std::forward<Self>(self).value());
  }
}

// The steps as members of Expected, for each value category of the Expected they start from.
template <class Self>
class Steps {
 public:
  template <class F>
  auto and_then(F&& f) & {
    return and_then_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) const& {
    return and_then_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) && {
    return and_then_step(std::move(self()), std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) & {
    return transform_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) const& {
    return transform_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) && {
    return transform_step(std::move(self()), std::forward<F>(f));
  }
  template <class F>
  auto or_else(F&& f) & {
    return or_else_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto or_else(F&& f) const& {
    return or_else_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto or_else(F&& f) && {
    return or_else_step(std::move(self()), std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) & {
    return transform_error_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) const& {
    return transform_error_step(self(), std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) && {
    return transform_error_step(std::move(self()), std::forward<F>(f));
  }

 private:
  Self& self() & { return static_cast<Self&>(*this); }
  const Self& self() const& { return static_cast<const Self&>(*this); }
};

}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Expected : public result_detail::Steps<Expected<T, E>> {
 public:
  using value_type = T;
  using error_type = E;

  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  // A default value, for machinery that needs one (futures, coroutine results).
  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class G>
  Expected(Unexpected<G> e) : state_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> : public result_detail::Steps<Expected<void, E>> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> e) : error_(std::move(e.error)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }

  E& error() & {
    assert(failed_);
    return error_;
  }
  const E& error() const& {
    assert(failed_);
    return error_;
  }
  E&& error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace brivex
