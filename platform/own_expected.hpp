/*
 * Implements expected<T, E> as a tagged union whose ok_ flag tells which member is alive.
 * unexpected<E> builds the error side, and a void specialisation keeps just a flag and an error.
 * Constructors placement-new the chosen member, destroy() ends the one ok_ names, and assignment
 * destroys first, then rebuilds from the source's side. value() throws bad_expected_access on an
 * error, while operator*, operator-> and error() check nothing.
 */
#pragma once
// A small expected<T, E> for compilers whose standard library hides
// std::expected (clang 14 over libstdc++ 12). Only what the code uses.
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace vostrel_platform::own {

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(E e) : e_(std::move(e)) {}
    constexpr const E& error() const& noexcept { return e_; }
    constexpr E& error() & noexcept { return e_; }
    constexpr E&& error() && noexcept { return std::move(e_); }

private:
    E e_;
};

// Lets unexpected(e) deduce E from its argument.
template <class E>
unexpected(E) -> unexpected<E>;

struct bad_expected_access : std::exception {
    const char* what() const noexcept override { return "bad expected access"; }
};

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    expected() requires std::is_default_constructible_v<T> : ok_(true) { new (&v_) T(); }
    // The constraint keeps expected and unexpected<E> out of this converting constructor, so the
    // copy, move and error constructors are chosen for them.
    template <class U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>) expected(U&& v)
        : ok_(true) {
        new (&v_) T(std::forward<U>(v));
    }
    // G may differ from E as long as an E can be built from it.
    template <class G>
    expected(const unexpected<G>& u) : ok_(false) {
        new (&e_) E(u.error());
    }
    template <class G>
    expected(unexpected<G>&& u) : ok_(false) {
        new (&e_) E(std::move(u.error()));
    }
    expected(const expected& o) : ok_(o.ok_) {
        if (ok_) new (&v_) T(o.v_);
        else new (&e_) E(o.e_);
    }
    expected(expected&& o) noexcept(std::is_nothrow_move_constructible_v<T>) : ok_(o.ok_) {
        if (ok_) new (&v_) T(std::move(o.v_));
        else new (&e_) E(std::move(o.e_));
    }
    // The self-check matters: destroying first would otherwise end the very member about to be
    // copied.
    expected& operator=(const expected& o) {
        if (this != &o) {
            destroy();
            ok_ = o.ok_;
            if (ok_) new (&v_) T(o.v_);
            else new (&e_) E(o.e_);
        }
        return *this;
    }
    expected& operator=(expected&& o) noexcept {
        if (this != &o) {
            destroy();
            ok_ = o.ok_;
            if (ok_) new (&v_) T(std::move(o.v_));
            else new (&e_) E(std::move(o.e_));
        }
        return *this;
    }
    ~expected() { destroy(); }

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    T& value() & {
        if (!ok_) throw bad_expected_access();
        return v_;
    }
    const T& value() const& {
        if (!ok_) throw bad_expected_access();
        return v_;
    }
    T&& value() && {
        if (!ok_) throw bad_expected_access();
        return std::move(v_);
    }
    T& operator*() & noexcept { return v_; }
    const T& operator*() const& noexcept { return v_; }
    T&& operator*() && noexcept { return std::move(v_); }
    T* operator->() noexcept { return &v_; }
    const T* operator->() const noexcept { return &v_; }
    E& error() & noexcept { return e_; }
    const E& error() const& noexcept { return e_; }
    E&& error() && noexcept { return std::move(e_); }
    template <class U>
    T value_or(U&& d) const& {
        // Copies the value, or converts d to T on an error.
        return ok_ ? v_ : static_cast<T>(std::forward<U>(d));
    }

private:
    // Every constructor sets ok_ and builds exactly one member, so this always ends the live one.
    void destroy() noexcept {
        if (ok_) v_.~T();
        else e_.~E();
    }
    // The anonymous union leaves construction and destruction of its members to the code around
    // it.
    union {
        T v_;
        E e_;
    };
    bool ok_;
};

// e_ is default-constructed even on success, so E must be default constructible.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    expected() : ok_(true) {}
    template <class G>
    expected(const unexpected<G>& u) : ok_(false), e_(u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : ok_(false), e_(std::move(u.error())) {}
    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    // Only checks the flag; there is nothing to return.
    void value() const {
        if (!ok_) throw bad_expected_access();
    }
    const E& error() const& noexcept { return e_; }
    E& error() & noexcept { return e_; }

private:
    bool ok_;
    E e_{};
};

}  // namespace vostrel_platform::own
