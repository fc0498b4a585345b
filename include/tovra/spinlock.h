#pragma once
// Spinning and sleeping locks.
//
// raw_spinlock_t is a ticket lock that spins with preemption disabled (and
// interrupts, for the irq forms); the scheduler, hard-interrupt code and the
// sleeping locks' internals take it. spinlock_t and rwlock_t are
// priority-inheriting sleeping locks on struct rt_mutex: the holder may be
// preempted but stays on its CPU (migration disabled), and the interrupt
// forms leave interrupts on, so hard-interrupt code never takes them (it may
// try one with rt_spin_trylock and release it with
// rt_spin_unlock_after_trylock_in_irq).
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/spinlock_types.h>
#include <tovra/rtmutex.h>
#include <tovra/preempt.h>
#include <tovra/bottom_half.h>
#include <x86/irqflags.h>

// ---- the ticket lock ----

#ifdef TOVRA_HOST
static inline void arch_spin_lock_wait(arch_spinlock_t *lock, u8 ticket)
{
    while (__atomic_load_n(&lock->tickets.head, __ATOMIC_ACQUIRE) != ticket)
        ;
}
#else
extern "C" {
// Waits until the ticket is served; out of line, the fast path stays short.
void arch_spin_lock_wait(arch_spinlock_t *lock, u8 ticket);
}
#endif

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
#ifdef TOVRA_HOST
    u16 old = __atomic_fetch_add(&lock->head_tail, (u16)0x100, __ATOMIC_ACQUIRE);
    bool contended = (u8)old != (u8)(old >> 8);
#else
    // Our ticket is the old tail; the lock is ours when it equals the head.
    u16 old = 0x100;
    bool contended;
    asm volatile("lock xaddw %w0, %1\n\t"
                 "cmpb %h0, %b0"
                 : "+Q"(old), "+m"(lock->head_tail), "=@ccne"(contended)
                 : : "memory");
#endif
    if (unlikely(contended))
        arch_spin_lock_wait(lock, (u8)(old >> 8));
}

static __always_inline bool arch_spin_trylock(arch_spinlock_t *lock)
{
    u16 old = READ_ONCE(lock->head_tail);
    if ((u8)(old >> 8) != (u8)old)
        return false;
    return __atomic_compare_exchange_n(&lock->head_tail, &old, (u16)(old + 0x100), false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Only the holder writes head: a plain byte increment, after the section.
static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
    barrier();
#ifdef TOVRA_HOST
    lock->tickets.head++;
#else
    asm volatile("incb %0" : "+m"(lock->tickets.head) : : "memory", "cc");
#endif
}

static __always_inline bool arch_spin_is_locked(const arch_spinlock_t *lock)
{
    u16 v = READ_ONCE(lock->head_tail);
    return (u8)(v >> 8) != (u8)v;
}

// ---- raw spinlocks ----
// Inline: the fast paths are a few instructions. The out-of-line entry
// points below (the lock text) serve callers that want a call.

static __always_inline void __raw_spin_lock(raw_spinlock_t *lock)
{
    preempt_disable();
    arch_spin_lock(&lock->raw_lock);
}

static __always_inline unsigned long __raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
    unsigned long flags = arch_local_irq_save();
    preempt_disable();
    arch_spin_lock(&lock->raw_lock);
    return flags;
}

static __always_inline void __raw_spin_lock_irq(raw_spinlock_t *lock)
{
    arch_local_irq_disable();
    preempt_disable();
    arch_spin_lock(&lock->raw_lock);
}

static __always_inline int __raw_spin_trylock(raw_spinlock_t *lock)
{
    preempt_disable();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    preempt_enable();
    return 0;
}

static __always_inline void __raw_spin_unlock(raw_spinlock_t *lock)
{
    arch_spin_unlock(&lock->raw_lock);
    preempt_enable();
}

static __always_inline void __raw_spin_unlock_irq(raw_spinlock_t *lock)
{
    arch_spin_unlock(&lock->raw_lock);
    arch_local_irq_enable();
    preempt_enable();
}

static __always_inline void __raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
    arch_spin_unlock(&lock->raw_lock);
    arch_local_irq_restore(flags);
    preempt_enable();
}

extern "C" {
void _raw_spin_lock(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
// 1 when addr lies in the code of the lock functions.
int in_lock_functions(unsigned long addr);
}

#define do_raw_spin_lock(l)   arch_spin_lock(&(l)->raw_lock)
#define do_raw_spin_unlock(l) arch_spin_unlock(&(l)->raw_lock)
#define raw_spin_is_locked(l) arch_spin_is_locked(&(l)->raw_lock)
#define raw_spin_lock(l)                   __raw_spin_lock(l)
#define raw_spin_lock_irq(l)               __raw_spin_lock_irq(l)
#define raw_spin_lock_irqsave(l, flags)    do { (flags) = __raw_spin_lock_irqsave(l); } while (0)
#define raw_spin_trylock(l)                __raw_spin_trylock(l)
#define raw_spin_unlock(l)                 __raw_spin_unlock(l)
#define raw_spin_unlock_irq(l)             __raw_spin_unlock_irq(l)
#define raw_spin_unlock_irqrestore(l, f)   __raw_spin_unlock_irqrestore((l), (f))
#ifndef TOVRA_HOST
#define raw_spin_lock_bh(l)                _raw_spin_lock_bh(l)
#define raw_spin_trylock_bh(l)             _raw_spin_trylock_bh(l)
#define raw_spin_unlock_bh(l)              _raw_spin_unlock_bh(l)
#endif
#define raw_spin_lock_nested(l, subclass)  raw_spin_lock(l)
#define raw_spin_trylock_irqsave(l, flags) \
    ({ (flags) = arch_local_irq_save(); raw_spin_trylock(l) ? 1 : (arch_local_irq_restore(flags), 0); })

// ---- sleeping spinlocks ----

typedef struct spinlock {
    struct rt_mutex lock;
    unsigned int break_lock;            // unused
} spinlock_t;

// rwlock_t: one holder at a time; the owning task may take it again for
// reading (read_depth counts those).
typedef struct rwlock {
    struct rt_mutex lock;
    int read_depth;
    unsigned int break_lock;            // unused
} rwlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { __RT_MUTEX_INITIALIZER_SAVE_STATE(name.lock), 0 }
#define __RW_LOCK_UNLOCKED(name)   { __RT_MUTEX_INITIALIZER_SAVE_STATE(name.lock), 0, 0 }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x)   rwlock_t x = __RW_LOCK_UNLOCKED(x)

#ifndef TOVRA_HOST
extern "C" {
// All may sleep except the trylocks; callers bracket them with migrate_disable
// and migrate_enable (the inline wrappers below).
void rt_spin_lock(spinlock_t *lock);
void rt_spin_unlock(spinlock_t *lock);
void __rt_spin_lock(struct rt_mutex *lock);
void __rt_spin_unlock(struct rt_mutex *lock);
int rt_spin_trylock(spinlock_t *lock);
int __rt_spin_trylock(struct rt_mutex *lock);
int rt_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags);
int rt_spin_trylock_bh(spinlock_t *lock);
void rt_spin_unlock_after_trylock_in_irq(spinlock_t *lock);
void rt_spin_unlock_wait(spinlock_t *lock);
void rt_spin_lock_slowlock(struct rt_mutex *lock);
void rt_spin_lock_slowunlock(struct rt_mutex *lock);
void rt_spin_lock_slowunlock_hirq(struct rt_mutex *lock);
void __rt_spin_lock_init(spinlock_t *lock, const char *name, void *key);
// When the count drops to 0, returns 1 with the lock held; else 0, unlocked.
int atomic_dec_and_spin_lock(atomic_t *atomic, spinlock_t *lock);

void rt_write_lock(rwlock_t *rwlock);
void rt_read_lock(rwlock_t *rwlock);
int rt_write_trylock(rwlock_t *rwlock);
int rt_write_trylock_irqsave(rwlock_t *rwlock, unsigned long *flags);
int rt_read_trylock(rwlock_t *rwlock);
void rt_write_unlock(rwlock_t *rwlock);
void rt_read_unlock(rwlock_t *rwlock);
unsigned long rt_write_lock_irqsave(rwlock_t *rwlock);
unsigned long rt_read_lock_irqsave(rwlock_t *rwlock);
void __rt_rwlock_init(rwlock_t *rwlock, const char *name, void *key);
}
#endif

#define spin_lock_init(l) \
    do { rt_mutex_init(&(l)->lock); __rt_spin_lock_init((l), #l, nullptr); } while (0)
#define rwlock_init(l) \
    do { rt_mutex_init(&(l)->lock); __rt_rwlock_init((l), #l, nullptr); } while (0)

#ifdef TOVRA_HOST
// Host tests run one thread without a scheduler: a lock records that it is
// held and refuses a second taker.
#define TOVRA_HOST_LOCK_OWNER ((struct task_struct *)0x10)
static inline void rt_spin_lock(spinlock_t *l)
{
    BUG_ON(!rt_mutex_cmpxchg(&l->lock, nullptr, TOVRA_HOST_LOCK_OWNER));
}
static inline void rt_spin_unlock(spinlock_t *l) { l->lock.owner = nullptr; }
static inline int rt_spin_trylock(spinlock_t *l) { return rt_mutex_cmpxchg(&l->lock, nullptr, TOVRA_HOST_LOCK_OWNER); }
static inline void __rt_spin_lock_init(spinlock_t *, const char *, void *) {}
static inline void __rt_rwlock_init(rwlock_t *l, const char *, void *) { l->lock.save_state = 1; l->read_depth = 0; }
static inline void __rt_mutex_init(struct rt_mutex *l, const char *)
{
    l->owner = nullptr; l->waiters.rb_node = nullptr; l->waiters_leftmost = nullptr;
}
static inline void rt_read_lock(rwlock_t *l)
{
    if (l->lock.owner != TOVRA_HOST_LOCK_OWNER)
        BUG_ON(!rt_mutex_cmpxchg(&l->lock, nullptr, TOVRA_HOST_LOCK_OWNER));
    l->read_depth++;
}
static inline void rt_read_unlock(rwlock_t *l) { if (--l->read_depth == 0) l->lock.owner = nullptr; }
static inline void rt_write_lock(rwlock_t *l) { BUG_ON(!rt_mutex_cmpxchg(&l->lock, nullptr, TOVRA_HOST_LOCK_OWNER)); }
static inline void rt_write_unlock(rwlock_t *l) { l->lock.owner = nullptr; }
static inline unsigned long rt_read_lock_irqsave(rwlock_t *l) { rt_read_lock(l); return 0; }
static inline unsigned long rt_write_lock_irqsave(rwlock_t *l) { rt_write_lock(l); return 0; }
#define spin_lock_migrate_disable() barrier()
#define spin_lock_migrate_enable()  barrier()
#define spin_lock_migrate_disable_task(p) ((void)(p), barrier())
#define spin_lock_migrate_enable_task(p)  ((void)(p), barrier())
static inline bool spin_lock_owned_by_current(const struct rt_mutex *l)
{
    return rt_mutex_owner(l) == TOVRA_HOST_LOCK_OWNER;
}
#else
// migrate_disable/migrate_enable with their common case inline (defined in
// <tovra/sched.h>, which this header includes at its end).
static __always_inline void spin_lock_migrate_disable(void);
static __always_inline void spin_lock_migrate_enable(void);
static __always_inline void spin_lock_migrate_disable_task(struct task_struct *p);
static __always_inline void spin_lock_migrate_enable_task(struct task_struct *p);
static inline bool spin_lock_owned_by_current(const struct rt_mutex *l)
{
    return rt_mutex_owned_by_current(l);
}
#endif

#ifdef TOVRA_HOST
static __always_inline void __spin_lock_fast(spinlock_t *l) { rt_spin_lock(l); }
static __always_inline void __spin_unlock_fast(spinlock_t *l) { rt_spin_unlock(l); }
static __always_inline void __spin_unlock_fast_as(spinlock_t *l, struct task_struct *) { rt_spin_unlock(l); }
static __always_inline int __spin_trylock_fast(spinlock_t *l) { return rt_spin_trylock(l); }
#else
// rt_spin_lock, rt_spin_unlock and rt_spin_trylock inline: uncontended, one
// compare-and-exchange of the owner word.
static __always_inline void __spin_lock_fast(spinlock_t *l)
{
    if (unlikely(!rt_mutex_cmpxchg(&l->lock, nullptr, current)))
        rt_spin_lock_slowlock(&l->lock);
}
// self is current.
static __always_inline void __spin_unlock_fast_as(spinlock_t *l, struct task_struct *self)
{
    if (unlikely(!rt_mutex_cmpxchg_release(&l->lock, self, nullptr)))
        rt_spin_lock_slowunlock(&l->lock);
}
static __always_inline void __spin_unlock_fast(spinlock_t *l) { __spin_unlock_fast_as(l, current); }
// Whether p is queued (or being queued) as a waiter of some lock (defined
// in <tovra/sched.h>).
static __always_inline bool task_queued_on_lock(const struct task_struct *p);
// A trylock from a hard interrupt takes the lock for the task it
// interrupted, which may just be queued as a waiter and not yet asleep (the
// slow paths' window with interrupts on). It must not own a lock on top:
// a task that blocks on this one and holds the lock the interrupted one
// waits for would close a cycle that the chain walk takes for a deadlock,
// although the interrupt lets go at once. Refused as if busy (the callers
// fall back); a task that tries a lock itself is never queued meanwhile.
static __always_inline int __spin_trylock_fast(spinlock_t *l)
{
    struct task_struct *self = current;
    if (unlikely(task_queued_on_lock(self)))
        return 0;
    if (likely(rt_mutex_cmpxchg(&l->lock, nullptr, self)))
        return 1;
    return rt_mutex_slowtrylock(&l->lock);
}
#endif

static __always_inline void spin_lock(spinlock_t *l)
{
    spin_lock_migrate_disable();
    __spin_lock_fast(l);
}
static __always_inline void spin_unlock(spinlock_t *l)
{
    __spin_unlock_fast(l);
    spin_lock_migrate_enable();
}
// The same for a caller that has current at hand: reading it is a per-CPU
// load each time, which the compiler cannot merge.
#ifdef TOVRA_HOST
static __always_inline void spin_lock_as(spinlock_t *l, struct task_struct *) { spin_lock(l); }
static __always_inline void spin_unlock_as(spinlock_t *l, struct task_struct *) { spin_unlock(l); }
#else
static __always_inline void spin_lock_as(spinlock_t *l, struct task_struct *self)
{
    spin_lock_migrate_disable_task(self);
    if (unlikely(!rt_mutex_cmpxchg(&l->lock, nullptr, self)))
        rt_spin_lock_slowlock(&l->lock);
}
static __always_inline void spin_unlock_as(spinlock_t *l, struct task_struct *self)
{
    __spin_unlock_fast_as(l, self);
    spin_lock_migrate_enable_task(self);
}
#endif

// A lock that is free, held for a section of a few list operations that
// neither sleeps nor takes a sleeping lock other than by a trylock: with
// preemption off in place of the migrate-disable bracket, which keeps the
// task on its CPU as well and costs more than the section itself. A
// preemption request waits no longer than the bracket's own path would.
// false when the lock is busy: nothing is held, take it with spin_lock_as.
// self is current.
#ifdef TOVRA_HOST
static __always_inline bool spin_trylock_short_as(spinlock_t *l, struct task_struct *)
{
    return rt_spin_trylock(l);
}
static __always_inline void spin_unlock_short_as(spinlock_t *l, struct task_struct *) { rt_spin_unlock(l); }
#else
// The end of the section: a hard request, or a lazy one the task does not
// hold off, is served as at the end of the bracket.
static __always_inline void spin_unlock_short_preempt_enable(void)
{
    barrier();
    if (unlikely(__preempt_count_dec_and_test() ||
                 (__tif_need_resched_lazy() && current_thread_info()->preempt_lazy_count == 0 &&
                  preempt_count() == 0)))
        preempt_check_resched_call();
}
static __always_inline bool spin_trylock_short_as(spinlock_t *l, struct task_struct *self)
{
    // The raw count, as the bracket takes it.
    __preempt_count_add(1);
    barrier();
    if (likely(rt_mutex_cmpxchg(&l->lock, nullptr, self)))
        return true;
    spin_unlock_short_preempt_enable();
    return false;
}
static __always_inline void spin_unlock_short_as(spinlock_t *l, struct task_struct *self)
{
    // A waiter that came meanwhile is handed the lock here, with
    // preemption still off: the hand-off only takes raw locks.
    __spin_unlock_fast_as(l, self);
    spin_unlock_short_preempt_enable();
}
#endif
static __always_inline int spin_trylock(spinlock_t *l)
{
    spin_lock_migrate_disable();
    if (__spin_trylock_fast(l))
        return 1;
    spin_lock_migrate_enable();
    return 0;
}
#define spin_lock_nested(l, subclass) spin_lock(l)
// The interrupt forms leave interrupts on; the flags carry nothing.
static __always_inline void spin_lock_irq(spinlock_t *l) { spin_lock(l); }
static __always_inline void spin_unlock_irq(spinlock_t *l) { spin_unlock(l); }
#define spin_lock_irqsave(l, flags) do { (flags) = 0; spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { (void)(flags); spin_unlock(l); } while (0)
static __always_inline void spin_lock_bh(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}
static __always_inline void spin_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}
static inline bool spin_is_locked(spinlock_t *l) { return rt_mutex_is_locked(&l->lock); }
#ifdef TOVRA_HOST
static inline void spin_unlock_wait(spinlock_t *l) { spin_lock(l); spin_unlock(l); }
#else
#define spin_trylock_irqsave(l, flags) rt_spin_trylock_irqsave((l), &(flags))
#define spin_trylock_bh(l)             rt_spin_trylock_bh(l)
#define spin_unlock_wait(l)            rt_spin_unlock_wait(l)
#define atomic_dec_and_lock(a, l)      atomic_dec_and_spin_lock((a), (l))
#endif
#define assert_spin_locked(l)          BUG_ON(!spin_is_locked(l))

#define read_lock(l)                   rt_read_lock(l)
#define read_unlock(l)                 rt_read_unlock(l)
#define write_lock(l)                  rt_write_lock(l)
#define write_unlock(l)                rt_write_unlock(l)
#define read_lock_irq(l)               rt_read_lock(l)
#define read_unlock_irq(l)             rt_read_unlock(l)
#define write_lock_irq(l)              rt_write_lock(l)
#define write_unlock_irq(l)            rt_write_unlock(l)
#define read_lock_irqsave(l, f)        do { (f) = rt_read_lock_irqsave(l); } while (0)
#define read_unlock_irqrestore(l, f)   do { (void)(f); rt_read_unlock(l); } while (0)
#define write_lock_irqsave(l, f)       do { (f) = rt_write_lock_irqsave(l); } while (0)
#define write_unlock_irqrestore(l, f)  do { (void)(f); rt_write_unlock(l); } while (0)
#define read_lock_bh(l)                do { local_bh_disable(); rt_read_lock(l); } while (0)
#define read_unlock_bh(l)              do { rt_read_unlock(l); local_bh_enable(); } while (0)
#define write_lock_bh(l)               do { local_bh_disable(); rt_write_lock(l); } while (0)
#define write_unlock_bh(l)             do { rt_write_unlock(l); local_bh_enable(); } while (0)
#ifndef TOVRA_HOST
#define read_trylock(l)                rt_read_trylock(l)
#define write_trylock(l)               rt_write_trylock(l)
#define write_trylock_irqsave(l, f)    rt_write_trylock_irqsave((l), &(f))
#endif

// Whether a lock is held, for functions that need their caller to hold it:
//
//   // Merges the block with its free buddies. Zone lock held.
//   void free_one_page_locked(struct zone *zone, struct page *page, ...)
//   {
//       lockdep_assert_held(&zone->lock);
//
// The sleeping locks know their owner, so they check that the caller holds
// the lock; a raw spinlock only knows that it is taken. A missed lock is
// reported once per call site as a warning, which fails the test case that
// ran into it.
static inline bool lock_is_held(raw_spinlock_t *l) { return raw_spin_is_locked(l); }
static inline bool lock_is_held(spinlock_t *l) { return spin_lock_owned_by_current(&l->lock); }
static inline bool lock_is_held(rwlock_t *l) { return spin_lock_owned_by_current(&l->lock); }
static inline bool lock_is_held(struct rt_mutex *l) { return spin_lock_owned_by_current(l); }
#define lockdep_assert_held(l) do { WARN_ON_ONCE(!lock_is_held(l)); } while (0)

// Guards: the unlock cannot be forgotten on an early return.
class raw_spin_guard {
public:
    explicit raw_spin_guard(raw_spinlock_t *l) : l_(l) { raw_spin_lock(l_); }
    ~raw_spin_guard() { raw_spin_unlock(l_); }
    raw_spin_guard(const raw_spin_guard &) = delete;
    raw_spin_guard &operator=(const raw_spin_guard &) = delete;
private:
    raw_spinlock_t *l_;
};

class raw_spin_guard_irqsave {
public:
    explicit raw_spin_guard_irqsave(raw_spinlock_t *l) : l_(l) { raw_spin_lock_irqsave(l_, flags_); }
    ~raw_spin_guard_irqsave() { raw_spin_unlock_irqrestore(l_, flags_); }
    raw_spin_guard_irqsave(const raw_spin_guard_irqsave &) = delete;
    raw_spin_guard_irqsave &operator=(const raw_spin_guard_irqsave &) = delete;
private:
    raw_spinlock_t *l_;
    unsigned long flags_;
};

// A sleeping spinlock, the migrate-disable bracket included.
class spin_guard {
public:
    explicit spin_guard(spinlock_t *l) : l_(l) { spin_lock(l_); }
    ~spin_guard() { spin_unlock(l_); }
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;
private:
    spinlock_t *l_;
};

// The same with bottom halves disabled around it.
class spin_guard_bh {
public:
    explicit spin_guard_bh(spinlock_t *l) : l_(l) { spin_lock_bh(l_); }
    ~spin_guard_bh() { spin_unlock_bh(l_); }
    spin_guard_bh(const spin_guard_bh &) = delete;
    spin_guard_bh &operator=(const spin_guard_bh &) = delete;
private:
    spinlock_t *l_;
};

#ifndef TOVRA_HOST
#include <tovra/sched.h>
#endif
