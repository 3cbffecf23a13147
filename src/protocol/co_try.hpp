#pragma once
// The propagation helpers of base/result.hpp for coroutines, which must
// leave with co_return.

#include "base/result.hpp"

#define CO_TRY_STATUS(expr)                                                  \
    do {                                                                     \
        auto&& corvane_co_try_result_ = (expr);                              \
        if (!corvane_co_try_result_)                                         \
            co_return ::corvane::Unexpected<::corvane::Error>(               \
                std::move(corvane_co_try_result_).error());                  \
    } while (0)
#define CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                   \
    auto tmp = (expr);                                                       \
    if (!tmp) co_return ::corvane::Unexpected<::corvane::Error>(std::move(tmp).error()); \
    lhs = std::move(tmp).value()
#define CO_TRY_ASSIGN(lhs, expr) CO_TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_co_try_, __LINE__), lhs, expr)
