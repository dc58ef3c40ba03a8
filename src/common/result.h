// Result and error conventions shared by every layer.
//
// A fallible operation returns Result<T, E>: the value, or an error of its layer's own type.
// Error types are closed sets of kinds, each with the exact display text users see; they are
// plain values (cheap to move, nothing on the success path). No exception crosses a layer; only
// std::bad_alloc may propagate.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace nimbat {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Status = std::expected<void, E>;

template <class E>
[[nodiscard]] inline std::unexpected<std::decay_t<E>> fail(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace nimbat

// Propagate an error from an expression whose type is Result<T, E> (or convertible to the enclosing
// function's error type), keeping the value otherwise. Statement-expressions keep call sites flat,
// the way early returns would in hand-written code.
#define NB_TRY(expr)                                                                \
  ({                                                                                \
    auto&& nb_try_result_ = (expr);                                                 \
    if (!nb_try_result_) return std::unexpected(std::move(nb_try_result_).error()); \
    std::move(nb_try_result_).value();                                              \
  })

// Same as NB_TRY for Status<E>, which carries no value.
#define NB_CHECK(expr)                                                                  \
  do {                                                                                  \
    auto&& nb_check_result_ = (expr);                                                   \
    if (!nb_check_result_) return std::unexpected(std::move(nb_check_result_).error()); \
  } while (0)
