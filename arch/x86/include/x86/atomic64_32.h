#pragma once
// 64-bit atomics on a 32-bit processor. Operations with a result call the
// out-of-line routines of arch/x86/lib/atomic64_cx8_32.S through their
// private register contract (documented there); add, sub, inc and dec
// without a result are compare-and-exchange loops at the call site. All are
// full barriers except atomic64_set, a plain atomic store. The counter must be
// in writable memory even to be read.
#include <tovra/types.h>

#define ATOMIC64_INIT(i) { (i) }

// Returns the value found; n was stored if that equals o. A full barrier.
static inline long long atomic64_cmpxchg(atomic64_t *v, long long o, long long n)
{
    asm volatile("lock cmpxchg8b %1"
                 : "+A"(o), "+m"(v->counter)
                 : "b"((u32)n), "c"((u32)((u64)n >> 32))
                 : "memory", "cc");
    return o;
}

#ifdef TOVRA_HOST
// Host unit tests have no kernel assembly: compare-and-exchange loops stand in.
static inline long long atomic64_read(const atomic64_t *v)
{
    return atomic64_cmpxchg((atomic64_t *)v, 0, 0);
}
static inline long long atomic64_xchg(atomic64_t *v, long long n)
{
    long long c = v->counter, o;
    while ((o = atomic64_cmpxchg(v, c, n)) != c)
        c = o;
    return c;
}
static inline void atomic64_set(atomic64_t *v, long long i) { atomic64_xchg(v, i); }
static inline long long atomic64_add_return(long long i, atomic64_t *v)
{
    long long c = v->counter, o;
    while ((o = atomic64_cmpxchg(v, c, (long long)((u64)c + (u64)i))) != c)
        c = o;
    return (long long)((u64)c + (u64)i);
}
static inline long long atomic64_sub_return(long long i, atomic64_t *v)
{
    return atomic64_add_return((long long)-(u64)i, v);
}
static inline long long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline long long atomic64_dec_return(atomic64_t *v) { return atomic64_add_return(-1, v); }
static inline long long atomic64_dec_if_positive(atomic64_t *v)
{
    long long c = v->counter, o;
    while ((long long)((u64)c - 1) >= 0 && (o = atomic64_cmpxchg(v, c, (long long)((u64)c - 1))) != c)
        c = o;
    return (long long)((u64)c - 1);
}
static inline int atomic64_add_unless(atomic64_t *v, long long a, long long u)
{
    long long c = v->counter, o;
    while (c != u) {
        if ((o = atomic64_cmpxchg(v, c, (long long)((u64)c + (u64)a))) == c)
            return 1;
        c = o;
    }
    return 0;
}
#else
extern "C" {
// Not callable from C: see the register contract in atomic64_cx8_32.S.
void atomic64_read_cx8(void);
void atomic64_set_cx8(void);
void atomic64_xchg_cx8(void);
void atomic64_add_return_cx8(void);
void atomic64_sub_return_cx8(void);
void atomic64_inc_return_cx8(void);
void atomic64_dec_return_cx8(void);
void atomic64_dec_if_positive_cx8(void);
void atomic64_add_unless_cx8(void);
void atomic64_inc_not_zero_cx8(void);
}

static inline long long atomic64_read(const atomic64_t *v)
{
    long long r;
    asm volatile("call atomic64_read_cx8" : "=A"(r) : "S"(v) : "memory", "cc");
    return r;
}

static inline void atomic64_set(atomic64_t *v, long long i)
{
    asm volatile("call atomic64_set_cx8"
                 : : "S"(v), "b"((u32)i), "c"((u32)((u64)i >> 32))
                 : "eax", "edx", "memory", "cc");
}

static inline long long atomic64_xchg(atomic64_t *v, long long n)
{
    long long o;
    asm volatile("call atomic64_xchg_cx8"
                 : "=A"(o) : "S"(v), "b"((u32)n), "c"((u32)((u64)n >> 32))
                 : "memory", "cc");
    return o;
}

static inline long long atomic64_add_return(long long i, atomic64_t *v)
{
    asm volatile("call atomic64_add_return_cx8"
                 : "+A"(i) : "S"(v) : "ebx", "ecx", "memory", "cc");
    return i;
}

static inline long long atomic64_sub_return(long long i, atomic64_t *v)
{
    asm volatile("call atomic64_sub_return_cx8"
                 : "+A"(i) : "S"(v) : "ebx", "ecx", "memory", "cc");
    return i;
}

static inline long long atomic64_inc_return(atomic64_t *v)
{
    long long r;
    asm volatile("call atomic64_inc_return_cx8"
                 : "=A"(r) : "S"(v) : "ebx", "ecx", "memory", "cc");
    return r;
}

static inline long long atomic64_dec_return(atomic64_t *v)
{
    long long r;
    asm volatile("call atomic64_dec_return_cx8"
                 : "=A"(r) : "S"(v) : "ebx", "ecx", "memory", "cc");
    return r;
}

// Returns the old value minus 1; stores it only when it is not negative.
static inline long long atomic64_dec_if_positive(atomic64_t *v)
{
    long long r;
    asm volatile("call atomic64_dec_if_positive_cx8"
                 : "=A"(r) : "S"(v) : "ebx", "ecx", "memory", "cc");
    return r;
}

// Adds a unless the counter is u; returns whether it added.
static inline int atomic64_add_unless(atomic64_t *v, long long a, long long u)
{
    u32 ulow = (u32)u;
    asm volatile("call atomic64_add_unless_cx8"
                 : "+A"(a), "+c"(ulow)
                 : "S"(v), "D"((u32)((u64)u >> 32))
                 : "ebx", "memory", "cc");
    return (int)(u32)a;
}

static inline int atomic64_inc_not_zero(atomic64_t *v)
{
    int r;
    asm volatile("call atomic64_inc_not_zero_cx8"
                 : "=a"(r) : "S"(v) : "ebx", "ecx", "edx", "memory", "cc");
    return r;
}
#endif

// The result-less forms: a compare-and-exchange loop where they are used.
// A torn first guess only costs one more turn: the exchange compares the
// whole value atomically.
static inline void atomic64_add(long long i, atomic64_t *v)
{
    long long c = v->counter, o;
    while ((o = atomic64_cmpxchg(v, c, (long long)((u64)c + (u64)i))) != c)
        c = o;
}
static inline void atomic64_sub(long long i, atomic64_t *v) { atomic64_add((long long)-(u64)i, v); }
static inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_add(-1, v); }

static inline bool atomic64_sub_and_test(long long i, atomic64_t *v) { return atomic64_sub_return(i, v) == 0; }
static inline bool atomic64_inc_and_test(atomic64_t *v) { return atomic64_inc_return(v) == 0; }
static inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_dec_return(v) == 0; }
static inline bool atomic64_add_negative(long long i, atomic64_t *v) { return atomic64_add_return(i, v) < 0; }
