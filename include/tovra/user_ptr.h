#pragma once
// A user address: the address as an integer, never a C++ pointer. It cannot
// be dereferenced, indexed or turned into a kernel pointer; user memory is
// reached only through the routines of <tovra/uaccess.h>, which check the
// range and report faults. Arithmetic steps in elements of T (bytes for
// void) and may produce any address: the copy routines judge it.
//
// The type is four bytes, trivially copyable and standard-layout, so passed
// by value it is the same as a pointer to C-linkage functions and assembly.
// Returning one from a C-linkage function is not: i386 returns classes in
// memory, so such functions return an unsigned long instead.
#include <tovra/types.h>

namespace user_ptr_detail {
template <typename T> struct identity { using type = T; };
template <typename T> struct remove_const { using type = T; };
template <typename T> struct remove_const<const T> { using type = T; };
template <typename T> struct is_const { static constexpr bool value = false; };
template <typename T> struct is_const<const T> { static constexpr bool value = true; };
template <typename T> struct step { static constexpr unsigned long value = sizeof(T); };
template <> struct step<void> { static constexpr unsigned long value = 1; };
template <> struct step<const void> { static constexpr unsigned long value = 1; };
// A pointer to From converts implicitly to a pointer to To: adding const, or to void.
template <typename From, typename To>
concept pointer_convertible = requires(From *from, void (*take)(To *)) { take(from); };
}

template <typename T>
class user_ptr {
public:
    using element_type = T;

    user_ptr() = default;
    constexpr user_ptr(decltype(nullptr)) : addr_(0) {}
    constexpr explicit user_ptr(unsigned long addr) : addr_(addr) {}
    template <typename U>
        requires user_ptr_detail::pointer_convertible<U, T>
    constexpr user_ptr(user_ptr<U> other) : addr_(other.addr()) {}

    constexpr unsigned long addr() const { return addr_; }
    constexpr explicit operator bool() const { return addr_ != 0; }

    constexpr user_ptr operator+(long n) const
    {
        return user_ptr(addr_ + (unsigned long)n * user_ptr_detail::step<T>::value);
    }
    constexpr user_ptr operator-(long n) const
    {
        return user_ptr(addr_ - (unsigned long)n * user_ptr_detail::step<T>::value);
    }
    constexpr user_ptr &operator+=(long n) { return *this = *this + n; }
    constexpr user_ptr &operator-=(long n) { return *this = *this - n; }
    constexpr user_ptr &operator++() { return *this += 1; }
    constexpr user_ptr &operator--() { return *this -= 1; }
    constexpr user_ptr operator++(int) { user_ptr old = *this; *this += 1; return old; }
    constexpr user_ptr operator--(int) { user_ptr old = *this; *this -= 1; return old; }
    // Elements between two user pointers of one array.
    constexpr long operator-(user_ptr other) const
    {
        return (long)(addr_ - other.addr_) / (long)user_ptr_detail::step<T>::value;
    }
    friend constexpr bool operator==(user_ptr, user_ptr) = default;
    // Ordering by address; spelled out, as <=> needs library headers.
    friend constexpr bool operator<(user_ptr a, user_ptr b) { return a.addr_ < b.addr_; }
    friend constexpr bool operator<=(user_ptr a, user_ptr b) { return a.addr_ <= b.addr_; }
    friend constexpr bool operator>(user_ptr a, user_ptr b) { return a.addr_ > b.addr_; }
    friend constexpr bool operator>=(user_ptr a, user_ptr b) { return a.addr_ >= b.addr_; }

private:
    unsigned long addr_;
};

static_assert(sizeof(user_ptr<void>) == sizeof(void *));
static_assert(alignof(user_ptr<void>) == alignof(void *));
static_assert(__is_trivially_copyable(user_ptr<void>) && __is_standard_layout(user_ptr<void>));

// The same address seen as another type, the user-space counterpart of a
// static_cast from void *. Constness is kept or added, never dropped.
template <typename To, typename From>
    requires(!user_ptr_detail::is_const<From>::value || user_ptr_detail::is_const<To>::value)
constexpr user_ptr<To> user_ptr_cast(user_ptr<From> p)
{
    return user_ptr<To>(p.addr());
}

// A kernel object named by a user address. Only tests, and code that runs
// with the address limit raised over kernel memory, have a use for it: under
// the normal limit every kernel address is refused.
template <typename T>
inline user_ptr<T> as_user_ptr(T *p)
{
    return user_ptr<T>((unsigned long)p);
}
