// Result<T>: a value or an Error. Never throws across module boundaries.
#pragma once

#include <tl/expected.hpp>

#include "base/error.h"

namespace kl {

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) { return Fail(Error::New(std::move(message))); }

// The one propagation helper: KL_TRY(expr) returns the error of a failed Result from the caller.
#define KL_TRY(expr)                                          \
  do {                                                        \
    auto kl_try_result_ = (expr);                             \
    if (!kl_try_result_) return ::kl::Fail(std::move(kl_try_result_).error()); \
  } while (0)

}  // namespace kl
