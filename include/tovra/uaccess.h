#pragma once
// Copies between kernel memory and user addresses (user_ptr<T>). The bulk
// routines return the number of bytes NOT copied (0 on full success); callers
// usually turn a non-zero result into -EFAULT. The single-value and array
// routines return 0 or -EFAULT. All of them may sleep (a fault may page user
// memory in), except the _inatomic forms under pagefault_disable.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/user_ptr.h>
#include <tovra/string.h>
#include <x86/uaccess.h>

#define TASK_SIZE 0xC0000000UL

#define VERIFY_READ  0
#define VERIFY_WRITE 1

// A user range is acceptable when it does not wrap and ends at or below the
// thread's address limit. It says nothing about whether the memory is mapped.
static inline bool __access_ok(unsigned long addr, unsigned long size)
{
    return !__range_not_ok(addr, size, user_addr_max());
}
template <typename T>
static inline bool access_ok(int type, user_ptr<T> addr, unsigned long size)
{
    return __access_ok(addr.addr(), size);
}

extern "C" {
// Fills the whole destination with zeros when the source range is refused.
unsigned long _copy_from_user(void *to, user_ptr<const void> from, unsigned long n);
unsigned long _copy_to_user(user_ptr<void> to, const void *from, unsigned long n);

// Nestable (defined with the fault handler). While disabled, a page fault of
// the current thread is not served but goes straight to the exception
// fix-up; the task stays on its CPU.
void pagefault_disable(void);
void pagefault_enable(void);

// Copies from or to a kernel address that may not be mapped: 0, or -EFAULT
// with the part before the fault copied. Callable in atomic context.
long __probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_read(void *dst, const void *src, size_t size);
long __probe_kernel_write(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
}

[[nodiscard]] static inline unsigned long copy_from_user(void *to, user_ptr<const void> from,
                                                         unsigned long n)
{
    return _copy_from_user(to, from, n);
}
[[nodiscard]] static inline unsigned long copy_to_user(user_ptr<void> to, const void *from,
                                                       unsigned long n)
{
    return _copy_to_user(to, from, n);
}

// One value of 1, 2, 4 or 8 bytes, its size taken from the pointed-to type
// (which may itself be a user pointer stored in user memory). On -EFAULT, x
// is 0 and nothing was stored. The 8-byte forms are two 4-byte accesses.
// get_user/put_user apply the range rule; __get_user/__put_user leave it to
// the caller.
template <typename T>
concept user_value_size = sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8;

#ifndef TOVRA_HOST
template <typename X, typename T>
    requires user_value_size<T>
[[nodiscard]] static __always_inline int get_user(X &x, user_ptr<T> ptr)
{
    typename x86_uaccess::uint_of<sizeof(T)>::type raw;
    int err = x86_uaccess::get_user_sized<sizeof(T)>(&raw, ptr.addr());
    x = static_cast<X>(__builtin_bit_cast(typename user_ptr_detail::remove_const<T>::type, raw));
    return err;
}
template <typename X, typename T>
    requires user_value_size<T>
[[nodiscard]] static __always_inline int __get_user(X &x, user_ptr<T> ptr)
{
    typename x86_uaccess::uint_of<sizeof(T)>::type raw;
    int err = x86_uaccess::get_user_unchecked<sizeof(T)>(&raw, ptr.addr());
    x = static_cast<X>(__builtin_bit_cast(typename user_ptr_detail::remove_const<T>::type, raw));
    return err;
}
template <typename X, typename T>
    requires user_value_size<T> && (!user_ptr_detail::is_const<T>::value)
[[nodiscard]] static __always_inline int put_user(X x, user_ptr<T> ptr)
{
    T v = static_cast<T>(x);
    return x86_uaccess::put_user_sized<sizeof(T)>(
        __builtin_bit_cast(typename x86_uaccess::uint_of<sizeof(T)>::type, v), ptr.addr());
}
template <typename X, typename T>
    requires user_value_size<T> && (!user_ptr_detail::is_const<T>::value)
[[nodiscard]] static __always_inline int __put_user(X x, user_ptr<T> ptr)
{
    T v = static_cast<T>(x);
    return x86_uaccess::put_user_unchecked<sizeof(T)>(
        __builtin_bit_cast(typename x86_uaccess::uint_of<sizeof(T)>::type, v), ptr.addr());
}
#else
// The host tests reach single values through the bulk copies of their doubles.
template <typename X, typename T>
    requires user_value_size<T>
[[nodiscard]] static inline int get_user(X &x, user_ptr<T> ptr)
{
    typename user_ptr_detail::remove_const<T>::type v;
    if (copy_from_user(&v, ptr, sizeof(v))) {
        x = static_cast<X>(decltype(v){});
        return -EFAULT;
    }
    x = static_cast<X>(v);
    return 0;
}
template <typename X, typename T>
    requires user_value_size<T>
[[nodiscard]] static inline int __get_user(X &x, user_ptr<T> ptr)
{
    return get_user(x, ptr);
}
template <typename X, typename T>
    requires user_value_size<T> && (!user_ptr_detail::is_const<T>::value)
[[nodiscard]] static inline int put_user(X x, user_ptr<T> ptr)
{
    T v = static_cast<T>(x);
    return copy_to_user(ptr, &v, sizeof(v)) ? -EFAULT : 0;
}
template <typename X, typename T>
    requires user_value_size<T> && (!user_ptr_detail::is_const<T>::value)
[[nodiscard]] static inline int __put_user(X x, user_ptr<T> ptr)
{
    return put_user(x, ptr);
}
#endif

// count elements of T. The byte count is multiplied with an overflow check:
// a count whose size does not fit the address space is refused like any
// other bad range. 0, or -EFAULT.
template <typename T>
[[nodiscard]] static inline int
copy_array_from_user(T *to, user_ptr<const typename user_ptr_detail::identity<T>::type> from,
                     size_t count)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes))
        return -EFAULT;
    return copy_from_user(to, from, bytes) ? -EFAULT : 0;
}
template <typename T>
[[nodiscard]] static inline int
copy_array_to_user(user_ptr<typename user_ptr_detail::identity<T>::type> to, const T *from,
                   size_t count)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes))
        return -EFAULT;
    return copy_to_user(to, from, bytes) ? -EFAULT : 0;
}

#ifndef TOVRA_HOST
// Lifts the address limit to the kernel's for the scope, so that kernel
// buffers pass through the operations' user-copy routines.
class kernel_ds_guard {
public:
    kernel_ds_guard() : old_(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_ds_guard() { set_fs(old_); }
    kernel_ds_guard(const kernel_ds_guard &) = delete;
    kernel_ds_guard &operator=(const kernel_ds_guard &) = delete;
private:
    mm_segment_t old_;
};
#endif
