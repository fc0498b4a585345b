#pragma once
#include <tovra/types.h>

// 32-bit atomics. Every read-modify-write is a locked instruction and a full
// barrier; plain reads and writes are single aligned accesses.
#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
static inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }
static inline void atomic_add(int i, atomic_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_sub(int i, atomic_t *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
static inline bool atomic_add_negative(int i, atomic_t *v) { return atomic_add_return(i, v) < 0; }
static inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}
// Adds a to v unless v is u; returns the old value.
static inline int __atomic_add_unless(atomic_t *v, int a, int u)
{
    int c = atomic_read(v);
    while (c != u) {
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            break;
        c = old;
    }
    return c;
}
static inline bool atomic_add_unless(atomic_t *v, int a, int u) { return __atomic_add_unless(v, a, u) != u; }
#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)
static inline void atomic_or(int i, atomic_t *v) { __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST); }
static inline void atomic_and(int i, atomic_t *v) { __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST); }

#define atomic_long_read(v)           ((long)atomic_read(v))
#define atomic_long_set(v, i)         atomic_set((v), (int)(i))
#define atomic_long_inc(v)            atomic_inc(v)
#define atomic_long_dec(v)            atomic_dec(v)
#define atomic_long_add(i, v)         atomic_add((int)(i), (v))
#define atomic_long_sub(i, v)         atomic_sub((int)(i), (v))
#define atomic_long_add_return(i, v)  ((long)atomic_add_return((int)(i), (v)))
#define atomic_long_cmpxchg(v, o, n)  ((long)atomic_cmpxchg((v), (int)(o), (int)(n)))
#define ATOMIC_LONG_INIT(i)           ATOMIC_INIT(i)

#define xchg(ptr, v)          __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, o, n) ({ __typeof__(*(ptr)) _o = (o); \
    __atomic_compare_exchange_n((ptr), &_o, (n), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); _o; })
#define smp_mb()    __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb()   barrier()
#define smp_wmb()   barrier()
#define mb()        smp_mb()
#define rmb()       smp_mb()
#define wmb()       smp_mb()
#define smp_read_barrier_depends() do { } while (0)
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic()  barrier()
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_load_acquire(p)     __atomic_load_n((p), __ATOMIC_ACQUIRE)

static inline void cpu_relax(void)
{
#ifndef TOVRA_HOST
    asm volatile("rep; nop" ::: "memory");
#endif
}

#include <x86/atomic64_32.h>
