#pragma once
// Errors as values: an Error holds a chain of messages, outermost first.
// Result<T> mirrors std::expected's interface (clang 14 cannot use
// libstdc++'s <expected>, so this is our own small type).

#include "base/fmt.hpp"

#include <cassert>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : chain_(std::make_unique<Chain>()) { chain_->push_back(std::move(message)); }
    Error(const Error& other) : chain_(other.chain_ ? std::make_unique<Chain>(*other.chain_) : nullptr) {}
    Error(Error&&) noexcept = default;
    Error& operator=(const Error& other) {
        if (this != &other) chain_ = other.chain_ ? std::make_unique<Chain>(*other.chain_) : nullptr;
        return *this;
    }
    Error& operator=(Error&&) noexcept = default;

    // Wraps this error in a more general message, which becomes the outermost.
    [[nodiscard]] Error context(std::string outer) && {
        if (!chain_) chain_ = std::make_unique<Chain>();
        chain_->insert(chain_->begin(), std::move(outer));
        return std::move(*this);
    }
    [[nodiscard]] Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message: what a user sees.
    [[nodiscard]] const std::string& message() const {
        static const std::string empty;
        return chain_ && !chain_->empty() ? chain_->front() : empty;
    }
    // The whole chain joined by ": ", for logs.
    [[nodiscard]] std::string full() const {
        std::string out;
        for (const auto& m : chain()) {
            if (!out.empty()) out += ": ";
            out += m;
        }
        return out;
    }
    [[nodiscard]] const std::vector<std::string>& chain() const {
        static const Chain empty;
        return chain_ ? *chain_ : empty;
    }

    friend bool operator==(const Error& a, const Error& b) { return a.chain() == b.chain(); }

private:
    using Chain = std::vector<std::string>;
    // One pointer, so that passing results around costs little when nothing failed.
    std::unique_ptr<Chain> chain_;
};

template <typename E>
class Unexpected {
public:
    explicit Unexpected(E e) : error_(std::move(e)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

inline Unexpected<Error> unexpected(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> fail(std::string message) { return Unexpected<Error>(Error(std::move(message))); }
template <typename... Args>
Unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return Unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = Error;

    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <typename U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<Error>>) Result(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Unexpected<Error> e) : v_(std::in_place_index<1>, std::move(e).error()) {}
    template <typename... Args>
    explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    [[nodiscard]] bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & {
        assert(!has_value());
        return std::get<1>(v_);
    }
    const Error& error() const& {
        assert(!has_value());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(v_));
    }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

    template <typename F>
    auto and_then(F&& f) && {
        using R = std::invoke_result_t<F, T&&>;
        if (has_value()) return std::forward<F>(f)(std::move(*this).value());
        return R(Unexpected<Error>(std::move(*this).error()));
    }
    template <typename F>
    auto transform(F&& f) && {
        using U = std::invoke_result_t<F, T&&>;
        if (!has_value()) return Result<U>(Unexpected<Error>(std::move(*this).error()));
        if constexpr (std::is_void_v<U>) {
            std::forward<F>(f)(std::move(*this).value());
            return Result<U>();
        } else {
            return Result<U>(std::forward<F>(f)(std::move(*this).value()));
        }
    }
    // Wraps a failure in an outer message.
    Result context(std::string outer) && {
        if (has_value()) return std::move(*this);
        return Result(Unexpected<Error>(std::move(*this).error().context(std::move(outer))));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;
    using error_type = Error;

    Result() = default;
    Result(Unexpected<Error> e) : error_(std::move(e).error()), failed_(true) {}

    [[nodiscard]] bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }
    void operator*() const {}

    Error& error() & {
        assert(failed_);
        return error_;
    }
    const Error& error() const& {
        assert(failed_);
        return error_;
    }
    Error&& error() && {
        assert(failed_);
        return std::move(error_);
    }

    template <typename F>
    auto and_then(F&& f) && {
        using R = std::invoke_result_t<F>;
        if (has_value()) return std::forward<F>(f)();
        return R(Unexpected<Error>(std::move(error_)));
    }
    Result context(std::string outer) && {
        if (has_value()) return {};
        return Result(Unexpected<Error>(std::move(error_).context(std::move(outer))));
    }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace corvane

// "{}" prints the outermost message, "{:#}" the whole chain joined by ": ".
template <>
struct fmt::formatter<corvane::Error> {
    bool alternate = false;
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        return it;
    }
    template <typename Ctx>
    auto format(const corvane::Error& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
    }
};

// Propagation helpers: evaluate an expression yielding Result; on failure
// return its error from the enclosing function.
#define CORVANE_CONCAT_INNER(a, b) a##b
#define CORVANE_CONCAT(a, b) CORVANE_CONCAT_INNER(a, b)
#define TRY_STATUS(expr)                                                                            \
    do {                                                                                            \
        auto&& corvane_try_result_ = (expr);                                                        \
        if (!corvane_try_result_)                                                                   \
            return ::corvane::Unexpected<::corvane::Error>(std::move(corvane_try_result_).error()); \
    } while (0)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                                               \
    auto tmp = (expr);                                                                \
    if (!tmp) return ::corvane::Unexpected<::corvane::Error>(std::move(tmp).error()); \
    lhs = std::move(tmp).value()
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(CORVANE_CONCAT(corvane_try_, __LINE__), lhs, expr)
