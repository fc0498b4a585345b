#pragma once
// CPU-local counters: a word changed only by its own CPU (from any context
// nested on it) and read by anybody. Read-modify-write steps are single
// instructions without the bus lock, so an interrupt or NMI on the same
// CPU sees either the old or the new value, never half a step.
#include <tovra/types.h>
#include <tovra/compiler.h>

typedef struct {
    long a;
} local_t;

#define LOCAL_INIT(i) { (i) }

static __always_inline long local_read(const local_t *l) { return __atomic_load_n(&l->a, __ATOMIC_RELAXED); }
static __always_inline void local_set(local_t *l, long i) { __atomic_store_n(&l->a, i, __ATOMIC_RELAXED); }

#ifdef TOVRA_HOST
static inline long local_add_return(long i, local_t *l) { return l->a += i; }
static inline long local_cmpxchg(local_t *l, long o, long n)
{
    long v = l->a;
    if (v == o)
        l->a = n;
    return v;
}
#else
static __always_inline long local_add_return(long i, local_t *l)
{
    long old = i;
    asm volatile("xaddl %0, %1" : "+r"(old), "+m"(l->a) : : "memory");
    return old + i;
}
// Returns the value found; the store happened when it equals o.
static __always_inline long local_cmpxchg(local_t *l, long o, long n)
{
    long prev;
    asm volatile("cmpxchgl %2, %1" : "=a"(prev), "+m"(l->a) : "r"(n), "0"(o) : "memory");
    return prev;
}
#endif

static __always_inline void local_add(long i, local_t *l) { (void)local_add_return(i, l); }
static __always_inline void local_sub(long i, local_t *l) { (void)local_add_return(-i, l); }
static __always_inline void local_inc(local_t *l) { local_add(1, l); }
static __always_inline void local_dec(local_t *l) { local_add(-1, l); }
static __always_inline long local_inc_return(local_t *l) { return local_add_return(1, l); }
