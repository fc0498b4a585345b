#pragma once
// Local locks: a per-CPU sleeping spinlock with an owner and a nesting
// count. Taking one keeps the task on its CPU and locks that CPU's
// instance; the owner may take it again. Another task may take a given
// CPU's instance by naming the CPU (to drain that CPU's data).
#include <tovra/spinlock.h>
#include <tovra/percpu.h>

// The owner is the one the lock word names (rt_mutex_owner); nested counts
// the owner's takes beyond the first (0 while free or held once), so that
// the common take and release neither set nor clear it.
struct local_irq_lock {
    spinlock_t lock;
    int nested;
    unsigned long flags;            // what the irqsave forms return: always 0
};

#define __LOCAL_IRQ_LOCK_INITIALIZER(lvar) { __SPIN_LOCK_UNLOCKED((lvar).lock), 0, 0 }
#define DEFINE_LOCAL_IRQ_LOCK(lvar) \
    DEFINE_PER_CPU(struct local_irq_lock, lvar) = __LOCAL_IRQ_LOCK_INITIALIZER(lvar)
#define DECLARE_LOCAL_IRQ_LOCK(lvar) DECLARE_PER_CPU(struct local_irq_lock, lvar)

#define local_irq_lock_init(lvar)                                           \
    do {                                                                    \
        int __cpu;                                                          \
        for_each_possible_cpu(__cpu)                                        \
            spin_lock_init(&per_cpu(lvar, __cpu).lock);                     \
    } while (0)

#ifdef TOVRA_HOST
#define __local_lock_self() TOVRA_HOST_LOCK_OWNER
#else
#define __local_lock_self() current
#endif

static inline struct task_struct *local_lock_owner(const struct local_irq_lock *lv)
{
    return rt_mutex_owner(&lv->lock.lock);
}

// Nested by the owner, or contended. Out of line.
static noinline void __local_lock_slow(struct local_irq_lock *lv)
{
    if (local_lock_owner(lv) == __local_lock_self()) {
        lv->nested++;
        return;
    }
    __spin_lock_fast(&lv->lock);
}

// Take and release one instance; the caller keeps the task on its CPU when
// the instance is its own CPU's. self is __local_lock_self().
static __always_inline void __local_lock_as(struct local_irq_lock *lv, struct task_struct *self)
{
    if (likely(rt_mutex_cmpxchg(&lv->lock.lock, nullptr, self)))
        return;
    __local_lock_slow(lv);
}
static __always_inline void __local_lock(struct local_irq_lock *lv)
{
    __local_lock_as(lv, __local_lock_self());
}

static __always_inline int __local_trylock(struct local_irq_lock *lv)
{
    return local_lock_owner(lv) != __local_lock_self() && __spin_trylock_fast(&lv->lock);
}

static __always_inline void __local_unlock_as(struct local_irq_lock *lv, struct task_struct *self)
{
    if (unlikely(lv->nested)) {
        lv->nested--;
        return;
    }
    __spin_unlock_fast_as(&lv->lock, self);
}
static __always_inline void __local_unlock(struct local_irq_lock *lv)
{
    __local_unlock_as(lv, __local_lock_self());
}

// This CPU's instance, reached through the per-CPU segment instead of its
// address; the caller keeps the task on the CPU. lv is the per-CPU variable
// itself (not a this_cpu_ptr).
#ifdef TOVRA_HOST
static __always_inline void __local_lock_this_cpu(struct local_irq_lock &lv, struct task_struct *self)
{
    __local_lock_as(this_cpu_ptr(&lv), self);
}
static __always_inline void __local_unlock_this_cpu(struct local_irq_lock &lv, struct task_struct *self)
{
    __local_unlock_as(this_cpu_ptr(&lv), self);
}
#else
// The owner word's compare-and-exchange, locked: another CPU may take this
// CPU's instance by name.
static __always_inline bool __local_owner_cmpxchg_this_cpu(struct local_irq_lock &lv,
                                                           struct task_struct *old,
                                                           struct task_struct *new_owner)
{
    bool ok;
    asm volatile("lock cmpxchgl %3, %%fs:%1"
                 : "=@ccz"(ok), "+m"(lv.lock.lock.owner), "+a"(old)
                 : "r"(new_owner) : "memory");
    return ok;
}
static __always_inline void __local_lock_this_cpu(struct local_irq_lock &lv, struct task_struct *self)
{
    if (likely(__local_owner_cmpxchg_this_cpu(lv, nullptr, self)))
        return;
    __local_lock_slow(this_cpu_ptr(&lv));
}
static __always_inline void __local_unlock_this_cpu(struct local_irq_lock &lv, struct task_struct *self)
{
    bool nested;
    asm volatile("cmpl $0, %%fs:%1" : "=@ccnz"(nested) : "m"(lv.nested));
    if (unlikely(nested)) {
        this_cpu_dec(lv.nested);
        return;
    }
    if (unlikely(!__local_owner_cmpxchg_this_cpu(lv, self, nullptr)))
        rt_spin_lock_slowunlock(&this_cpu_ptr(&lv)->lock.lock);
}
#endif

#define local_lock(lvar)                                                    \
    do { spin_lock_migrate_disable(); __local_lock(this_cpu_ptr(&(lvar))); } while (0)
#define local_unlock(lvar)                                                  \
    do { __local_unlock(this_cpu_ptr(&(lvar))); spin_lock_migrate_enable(); } while (0)
#define local_trylock(lvar)                                                 \
    ({ spin_lock_migrate_disable(); __local_trylock(this_cpu_ptr(&(lvar))) ? 1 : (spin_lock_migrate_enable(), 0); })
#define local_lock_irqsave(lvar, _flags)                                    \
    do { local_lock(lvar); (_flags) = 0; } while (0)
#define local_unlock_irqrestore(lvar, _flags)                               \
    do { (void)(_flags); local_unlock(lvar); } while (0)
#define local_lock_on(lvar, cpu)   __local_lock(&per_cpu(lvar, cpu))
#define local_unlock_on(lvar, cpu) __local_unlock(&per_cpu(lvar, cpu))
#define local_lock_irqsave_on(lvar, _flags, cpu)                            \
    do { __local_lock(&per_cpu(lvar, cpu)); (_flags) = 0; } while (0)
#define local_unlock_irqrestore_on(lvar, _flags, cpu)                       \
    do { (void)(_flags); __local_unlock(&per_cpu(lvar, cpu)); } while (0)
static inline bool local_lock_is_held(struct local_irq_lock *lv) { return local_lock_owner(lv) == __local_lock_self(); }
