#pragma once
// Spinning and sleeping locks.
//
// raw_spinlock_t spins with interrupts off and is what hard-interrupt code
// takes. spinlock_t, rwlock_t and struct mutex keep their interfaces here;
// FIXME(#9): until the priority-inheriting rt_mutex
// lands they are simple busy-wait stand-ins that never sleep. Callers must
// already pick raw versus sleeping per lock as the design says, so that only
// this header changes when the real locks arrive.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <x86/irqflags.h>

typedef struct raw_spinlock {
    volatile unsigned int slock;
} raw_spinlock_t;

typedef struct spinlock {
    raw_spinlock_t rlock;
} spinlock_t;

typedef struct {
    raw_spinlock_t lock;
} rwlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { 0 }
#define __SPIN_LOCK_UNLOCKED(name)     { { 0 } }
#define __RW_LOCK_UNLOCKED(name)       { { 0 } }
#define DEFINE_RAW_SPINLOCK(x)  raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x)      spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x)        rwlock_t x = __RW_LOCK_UNLOCKED(x)

static inline void raw_spin_lock_init(raw_spinlock_t *l) { l->slock = 0; }
static inline bool raw_spin_trylock(raw_spinlock_t *l)
{
    return __atomic_exchange_n(&l->slock, 1u, __ATOMIC_ACQUIRE) == 0;
}
static inline void raw_spin_lock(raw_spinlock_t *l)
{
    while (!raw_spin_trylock(l))
        while (READ_ONCE(l->slock))
            cpu_relax();
}
static inline void raw_spin_unlock(raw_spinlock_t *l) { __atomic_store_n(&l->slock, 0u, __ATOMIC_RELEASE); }
static inline bool raw_spin_is_locked(raw_spinlock_t *l) { return READ_ONCE(l->slock) != 0; }
static inline void raw_spin_lock_irq(raw_spinlock_t *l) { arch_local_irq_disable(); raw_spin_lock(l); }
static inline void raw_spin_unlock_irq(raw_spinlock_t *l) { raw_spin_unlock(l); arch_local_irq_enable(); }
#define raw_spin_lock_irqsave(l, flags) do { (flags) = arch_local_irq_save(); raw_spin_lock(l); } while (0)
#define raw_spin_unlock_irqrestore(l, flags) do { raw_spin_unlock(l); arch_local_irq_restore(flags); } while (0)
#define raw_spin_trylock_irqsave(l, flags) \
    ({ (flags) = arch_local_irq_save(); raw_spin_trylock(l) ? true : (arch_local_irq_restore(flags), false); })

static inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static inline bool spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { spin_lock(l); }
static inline void spin_unlock_irq(spinlock_t *l) { spin_unlock(l); }
static inline void spin_lock_bh(spinlock_t *l) { spin_lock(l); }
static inline void spin_unlock_bh(spinlock_t *l) { spin_unlock(l); }
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
// The sleeping form leaves interrupts on; flags only keep the interface.
#define spin_lock_irqsave(l, flags) do { (flags) = 0; spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { (void)(flags); spin_unlock(l); } while (0)

static inline void rwlock_init(rwlock_t *l) { raw_spin_lock_init(&l->lock); }
static inline void read_lock(rwlock_t *l) { raw_spin_lock(&l->lock); }
static inline void read_unlock(rwlock_t *l) { raw_spin_unlock(&l->lock); }
static inline void write_lock(rwlock_t *l) { raw_spin_lock(&l->lock); }
static inline void write_unlock(rwlock_t *l) { raw_spin_unlock(&l->lock); }
#define read_lock_irqsave(l, f)       do { (f) = 0; read_lock(l); } while (0)
#define read_unlock_irqrestore(l, f)  do { (void)(f); read_unlock(l); } while (0)
#define write_lock_irqsave(l, f)      do { (f) = 0; write_lock(l); } while (0)
#define write_unlock_irqrestore(l, f) do { (void)(f); write_unlock(l); } while (0)

// Whether a lock is held, for functions that need their caller to hold it:
//
//   // Merges the block with its free buddies. Zone lock held.
//   void free_one_page_locked(struct zone *zone, struct page *page, ...)
//   {
//       lockdep_assert_held(&zone->lock);
//
// The stand-ins know only that the lock is taken, not by whom (one CPU runs
// until the secondary CPUs start). A missed lock is reported once per call
// site as a warning, which fails the test case that ran into it. The check
// is a load and a branch, cheap enough for every image.
static inline bool lock_is_held(raw_spinlock_t *l) { return raw_spin_is_locked(l); }
static inline bool lock_is_held(spinlock_t *l) { return spin_is_locked(l); }
static inline bool lock_is_held(rwlock_t *l) { return raw_spin_is_locked(&l->lock); }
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

class spin_guard {
public:
    explicit spin_guard(spinlock_t *l) : l_(l) { spin_lock(l_); }
    ~spin_guard() { spin_unlock(l_); }
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;
private:
    spinlock_t *l_;
};
