// Result<T>: the value of a fallible operation, or an error whose message is a complete sentence
// for the user. The optional cause is for the log only and is never shown.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantrel {

// The few cases a caller tells apart and acts on; a caller never reads the sentence for that.
enum class ErrorKind : std::uint8_t {
    other,       // nothing a caller acts on
    too_large,   // past a bound the caller set: a number's type, an entry's size cap
    timed_out,   // no answer came within the wait
    refused,     // the other end said no; asking again gets the same answer
    unreadable,  // the thing is there but can't be read (damaged, encrypted)
};

struct Error {
    std::string message;  // shown to the user unchanged
    std::string cause;    // internal detail for the log; may be empty
    ErrorKind kind = ErrorKind::other;

    friend bool operator==(const Error&, const Error&) = default;
};

inline Error fail(std::string message, std::string cause = {}) {
    return Error{std::move(message), std::move(cause)};
}
inline Error fail(ErrorKind kind, std::string message, std::string cause = {}) {
    return Error{std::move(message), std::move(cause), kind};
}

template <class T>
class [[nodiscard]] Result {
  public:
    using value_type = T;

    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
        Result(U&& value)
        : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }

    const Error& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }
    // The user-facing sentence of a failed result, and its kind.
    const std::string& message() const { return error().message; }
    ErrorKind kind() const { return error().kind; }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : T(std::forward<U>(fallback));
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)), ok_(false) {}

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    void value() const { assert(ok_); }
    const Error& error() const& {
        assert(!ok_);
        return error_;
    }
    Error&& error() && {
        assert(!ok_);
        return std::move(error_);
    }
    const std::string& message() const { return error().message; }
    ErrorKind kind() const { return error().kind; }

  private:
    Error error_;
    bool ok_ = true;
};

using Status = Result<void>;

// The same failure told with more context, as a caller passes a lower layer's error up: the
// sentence becomes `prefix` + the old one (+ `suffix`); the kind and the cause stay, so the
// caller's callers still tell the case apart and the log keeps the detail.
inline Error prefixed(std::string_view prefix, Error error, std::string_view suffix = {}) {
    error.message.insert(0, prefix);
    error.message.append(suffix);
    return error;
}
template <class T>
Error prefixed(std::string_view prefix, const Result<T>& failed, std::string_view suffix = {}) {
    return prefixed(prefix, failed.error(), suffix);
}

// The same failure in a new sentence (made from the old one) where a prefix can't say it; the
// kind and the cause stay.
inline Error reworded(Error error, std::string message) {
    error.message = std::move(message);
    return error;
}
template <class T>
Error reworded(const Result<T>& failed, std::string message) {
    return reworded(failed.error(), std::move(message));
}

}  // namespace vantrel

// Returns the error of a failed Result from the enclosing function (which returns a Result).
#define VANTREL_TRY(expr)                                                             \
    do {                                                                              \
        auto&& vantrel_try_result_ = (expr);                                          \
        if (!vantrel_try_result_.ok()) return std::move(vantrel_try_result_).error(); \
    } while (0)

// The value of a successful Result, or a return of its error from the enclosing function:
//     auto port = VANTREL_TRY_VALUE(parse_u16(text));
// (a statement expression, which g++ and clang both take).
#define VANTREL_TRY_VALUE(expr)                                                       \
    ({                                                                                \
        auto&& vantrel_try_result_ = (expr);                                          \
        if (!vantrel_try_result_.ok()) return std::move(vantrel_try_result_).error(); \
        std::move(vantrel_try_result_).value();                                       \
    })

// The two forms for coroutines returning Task<Result<...>>. co_return can't appear inside a
// statement expression, so the value form names the variable it declares.
#define VANTREL_CO_TRY(expr)                                                             \
    do {                                                                                 \
        auto&& vantrel_try_result_ = (expr);                                             \
        if (!vantrel_try_result_.ok()) co_return std::move(vantrel_try_result_).error(); \
    } while (0)
#define VANTREL_CO_TRY_ASSIGN(var, expr)                                               \
    auto vantrel_try_##var##_ = (expr);                                                \
    if (!vantrel_try_##var##_.ok()) co_return std::move(vantrel_try_##var##_).error(); \
    auto var = std::move(vantrel_try_##var##_).value()
