#pragma once
// The running CPU's copy of a per-CPU variable, through the per-CPU segment:
// fs holds selector 0xd8 on every kernel entry, and the segment's base is the
// CPU's offset, so %fs:var is this CPU's copy of var. Accesses of 1, 2 and 4
// bytes are single instructions and need no preemption or interrupt guard;
// other sizes go through this_cpu_ptr and need the caller to stay on its CPU.
#include <tovra/percpu-defs.h>

extern "C" {
// This CPU's own offset, readable through fs.
DECLARE_PER_CPU(unsigned long, this_cpu_off);
}

#ifdef TOVRA_HOST
// Host tests run as CPU host_this_cpu (0 unless a test simulates another
// CPU), with all offsets 0 unless a test sets them.
extern "C" int host_this_cpu;
#define __my_cpu_offset     per_cpu_offset(host_this_cpu)
#else
#define __my_cpu_offset     percpu_detail::fs_read(this_cpu_off)
#endif

#define raw_cpu_ptr(ptr)    SHIFT_PERCPU_PTR((ptr), __my_cpu_offset)
#define this_cpu_ptr(ptr)   raw_cpu_ptr(ptr)
#define __this_cpu_ptr(ptr) raw_cpu_ptr(ptr)

namespace percpu_detail {

#ifndef TOVRA_HOST
template <size_t N> struct word;
template <> struct word<1> { using type = u8; };
template <> struct word<2> { using type = u16; };
template <> struct word<4> { using type = u32; };

template <typename T>
constexpr bool fs_sized = sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4;
template <typename T> constexpr bool is_ptr = false;
template <typename T> constexpr bool is_ptr<T *> = true;

template <typename T>
static __always_inline T fs_read(const T &var)
{
    if constexpr (fs_sized<T>) {
        typename word<sizeof(T)>::type v;
        if constexpr (sizeof(T) == 1)
            asm volatile("movb %%fs:%1, %0" : "=q"(v) : "m"(var));
        else if constexpr (sizeof(T) == 2)
            asm volatile("movw %%fs:%1, %0" : "=r"(v) : "m"(var));
        else
            asm volatile("movl %%fs:%1, %0" : "=r"(v) : "m"(var));
        return __builtin_bit_cast(T, v);
    } else {
        return *SHIFT_PERCPU_PTR(&var, fs_read(this_cpu_off));
    }
}

template <typename T, typename V>
static __always_inline void fs_write(T &var, V val)
{
    if constexpr (fs_sized<T>) {
        T t = (T)val;
        auto v = __builtin_bit_cast(typename word<sizeof(T)>::type, t);
        if constexpr (sizeof(T) == 1)
            asm volatile("movb %1, %%fs:%0" : "=m"(var) : "qi"(v) : "memory");
        else if constexpr (sizeof(T) == 2)
            asm volatile("movw %1, %%fs:%0" : "=m"(var) : "ri"(v) : "memory");
        else
            asm volatile("movl %1, %%fs:%0" : "=m"(var) : "ri"(v) : "memory");
    } else {
        *SHIFT_PERCPU_PTR(&var, fs_read(this_cpu_off)) = val;
    }
}

// Integer (or pointer) arithmetic on this CPU's copy in one instruction.
template <typename T, typename V>
static __always_inline void fs_add(T &var, V val)
{
    if constexpr (fs_sized<T>) {
        typename word<sizeof(T)>::type v = (typename word<sizeof(T)>::type)(long)val;
        if constexpr (is_ptr<T>)
            v *= sizeof(*var);
        if constexpr (sizeof(T) == 1)
            asm volatile("addb %1, %%fs:%0" : "+m"(var) : "qi"(v) : "memory");
        else if constexpr (sizeof(T) == 2)
            asm volatile("addw %1, %%fs:%0" : "+m"(var) : "ri"(v) : "memory");
        else
            asm volatile("addl %1, %%fs:%0" : "+m"(var) : "ri"(v) : "memory");
    } else {
        *SHIFT_PERCPU_PTR(&var, fs_read(this_cpu_off)) += val;
    }
}

template <typename T, typename V>
static __always_inline void fs_or(T &var, V val)
{
    static_assert(fs_sized<T>);
    typename word<sizeof(T)>::type v = (typename word<sizeof(T)>::type)val;
    if constexpr (sizeof(T) == 1)
        asm volatile("orb %1, %%fs:%0" : "+m"(var) : "qi"(v) : "memory");
    else if constexpr (sizeof(T) == 2)
        asm volatile("orw %1, %%fs:%0" : "+m"(var) : "ri"(v) : "memory");
    else
        asm volatile("orl %1, %%fs:%0" : "+m"(var) : "ri"(v) : "memory");
}

template <typename T, typename V>
static __always_inline void fs_and(T &var, V val)
{
    static_assert(fs_sized<T>);
    typename word<sizeof(T)>::type v = (typename word<sizeof(T)>::type)val;
    if constexpr (sizeof(T) == 1)
        asm volatile("andb %1, %%fs:%0" : "+m"(var) : "qi"(v) : "memory");
    else if constexpr (sizeof(T) == 2)
        asm volatile("andw %1, %%fs:%0" : "+m"(var) : "ri"(v) : "memory");
    else
        asm volatile("andl %1, %%fs:%0" : "+m"(var) : "ri"(v) : "memory");
}

// Returns the new value; one locked-free xadd, atomic against interrupts on
// this CPU.
template <typename T, typename V>
static __always_inline T fs_add_return(T &var, V val)
{
    static_assert(fs_sized<T> && !is_ptr<T>);
    typename word<sizeof(T)>::type v = (typename word<sizeof(T)>::type)val;
    typename word<sizeof(T)>::type old = v;
    if constexpr (sizeof(T) == 1)
        asm volatile("xaddb %0, %%fs:%1" : "+q"(old), "+m"(var) : : "memory");
    else if constexpr (sizeof(T) == 2)
        asm volatile("xaddw %0, %%fs:%1" : "+r"(old), "+m"(var) : : "memory");
    else
        asm volatile("xaddl %0, %%fs:%1" : "+r"(old), "+m"(var) : : "memory");
    return (T)(old + v);
}

template <typename T, typename V>
static __always_inline T fs_xchg(T &var, V val)
{
    static_assert(fs_sized<T>);
    T n = (T)val;
    auto v = __builtin_bit_cast(typename word<sizeof(T)>::type, n);
    // No lock prefix: only this CPU writes its copy, and each cmpxchg is a
    // single instruction against interrupts.
    auto old = __builtin_bit_cast(typename word<sizeof(T)>::type, fs_read(var));
    for (;;) {
        typename word<sizeof(T)>::type prev = old;
        if constexpr (sizeof(T) == 1)
            asm volatile("cmpxchgb %2, %%fs:%1" : "+a"(prev), "+m"(var) : "q"(v) : "memory");
        else if constexpr (sizeof(T) == 2)
            asm volatile("cmpxchgw %2, %%fs:%1" : "+a"(prev), "+m"(var) : "r"(v) : "memory");
        else
            asm volatile("cmpxchgl %2, %%fs:%1" : "+a"(prev), "+m"(var) : "r"(v) : "memory");
        if (prev == old)
            break;
        old = prev;
    }
    return __builtin_bit_cast(T, old);
}

// Returns the value found; it equals `o` when the exchange happened.
template <typename T, typename O, typename N>
static __always_inline T fs_cmpxchg(T &var, O o, N n)
{
    static_assert(fs_sized<T>);
    T ot = (T)o, nt = (T)n;
    auto prev = __builtin_bit_cast(typename word<sizeof(T)>::type, ot);
    auto nv = __builtin_bit_cast(typename word<sizeof(T)>::type, nt);
    if constexpr (sizeof(T) == 1)
        asm volatile("cmpxchgb %2, %%fs:%1" : "+a"(prev), "+m"(var) : "q"(nv) : "memory");
    else if constexpr (sizeof(T) == 2)
        asm volatile("cmpxchgw %2, %%fs:%1" : "+a"(prev), "+m"(var) : "r"(nv) : "memory");
    else
        asm volatile("cmpxchgl %2, %%fs:%1" : "+a"(prev), "+m"(var) : "r"(nv) : "memory");
    return __builtin_bit_cast(T, prev);
}

// cmpxchg with its outcome as the result: on failure *o gets the value
// found, ready for the caller's next try.
template <typename T>
static __always_inline bool fs_try_cmpxchg(T &var, T *o, T n)
{
    static_assert(fs_sized<T>);
    auto prev = __builtin_bit_cast(typename word<sizeof(T)>::type, *o);
    auto nv = __builtin_bit_cast(typename word<sizeof(T)>::type, n);
    bool done;
    if constexpr (sizeof(T) == 1)
        asm volatile("cmpxchgb %3, %%fs:%2" : "+a"(prev), "=@ccz"(done), "+m"(var) : "q"(nv) : "memory");
    else if constexpr (sizeof(T) == 2)
        asm volatile("cmpxchgw %3, %%fs:%2" : "+a"(prev), "=@ccz"(done), "+m"(var) : "r"(nv) : "memory");
    else
        asm volatile("cmpxchgl %3, %%fs:%2" : "+a"(prev), "=@ccz"(done), "+m"(var) : "r"(nv) : "memory");
    *o = __builtin_bit_cast(T, prev);
    return done;
}
#else
// Host build: the running CPU's copy, plain C.
template <typename T> static inline T fs_read(const T &var) { return *raw_cpu_ptr(&var); }
template <typename T, typename V> static inline void fs_write(T &var, V val) { *raw_cpu_ptr(&var) = (T)val; }
template <typename T, typename V> static inline void fs_add(T &var, V val) { *raw_cpu_ptr(&var) += val; }
template <typename T, typename V> static inline void fs_or(T &var, V val) { *raw_cpu_ptr(&var) |= val; }
template <typename T, typename V> static inline void fs_and(T &var, V val) { *raw_cpu_ptr(&var) &= val; }
template <typename T, typename V> static inline T fs_add_return(T &var, V val) { return *raw_cpu_ptr(&var) += val; }
template <typename T, typename V> static inline T fs_xchg(T &var, V val)
{
    T old = *raw_cpu_ptr(&var);
    *raw_cpu_ptr(&var) = (T)val;
    return old;
}
template <typename T, typename O, typename N> static inline T fs_cmpxchg(T &var, O o, N n)
{
    T old = *raw_cpu_ptr(&var);
    if (old == (T)o)
        *raw_cpu_ptr(&var) = (T)n;
    return old;
}
template <typename T> static inline bool fs_try_cmpxchg(T &var, T *o, T n)
{
    T old = *raw_cpu_ptr(&var);
    if (old == *o) {
        *raw_cpu_ptr(&var) = n;
        return true;
    }
    *o = old;
    return false;
}
#endif

} // namespace percpu_detail

// All forms are single instructions on this CPU's copy, so the raw_, __
// and plain forms are the same here.
#define this_cpu_read(var)          percpu_detail::fs_read(var)
#define this_cpu_write(var, v)      percpu_detail::fs_write((var), (v))
#define this_cpu_add(var, v)        percpu_detail::fs_add((var), (v))
#define this_cpu_sub(var, v)        percpu_detail::fs_add((var), -(v))
#define this_cpu_inc(var)           this_cpu_add(var, 1)
#define this_cpu_dec(var)           this_cpu_sub(var, 1)
#define this_cpu_or(var, v)         percpu_detail::fs_or((var), (v))
#define this_cpu_and(var, v)        percpu_detail::fs_and((var), (v))
#define this_cpu_add_return(var, v) percpu_detail::fs_add_return((var), (v))
#define this_cpu_sub_return(var, v) percpu_detail::fs_add_return((var), -(v))
#define this_cpu_inc_return(var)    this_cpu_add_return(var, 1)
#define this_cpu_dec_return(var)    this_cpu_add_return(var, -1)
#define this_cpu_xchg(var, v)       percpu_detail::fs_xchg((var), (v))
#define this_cpu_cmpxchg(var, o, n) percpu_detail::fs_cmpxchg((var), (o), (n))
#define this_cpu_try_cmpxchg(var, o, n) percpu_detail::fs_try_cmpxchg((var), (o), (n))

#define __this_cpu_read(var)        this_cpu_read(var)
#define __this_cpu_write(var, v)    this_cpu_write(var, v)
#define __this_cpu_add(var, v)      this_cpu_add(var, v)
#define __this_cpu_sub(var, v)      this_cpu_sub(var, v)
#define __this_cpu_inc(var)         this_cpu_inc(var)
#define __this_cpu_dec(var)         this_cpu_dec(var)
#define __this_cpu_or(var, v)       this_cpu_or(var, v)
#define __this_cpu_and(var, v)      this_cpu_and(var, v)
#define __this_cpu_add_return(var, v) this_cpu_add_return(var, v)
#define __this_cpu_inc_return(var)  this_cpu_inc_return(var)
#define __this_cpu_dec_return(var)  this_cpu_dec_return(var)
#define __this_cpu_xchg(var, v)     this_cpu_xchg(var, v)
#define __this_cpu_cmpxchg(var, o, n) this_cpu_cmpxchg(var, o, n)
#define raw_cpu_read(var)           this_cpu_read(var)
#define raw_cpu_write(var, v)       this_cpu_write(var, v)
#define raw_cpu_add(var, v)         this_cpu_add(var, v)
#define raw_cpu_inc(var)            this_cpu_inc(var)
#define raw_cpu_dec(var)            this_cpu_dec(var)
