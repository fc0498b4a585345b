#pragma once
// Sequence counts: writers, serialised by a lock of their own, make the count
// odd for the time of a change; readers retry when it was odd or moved.
// seqlock_t bundles the count with the writers' sleeping spinlock.

// Before the includes: the task structure, which the lock headers pull in,
// embeds a count.
typedef struct seqcount {
    unsigned sequence;
} seqcount_t;

#include <tovra/compiler.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>

#define SEQCNT_ZERO(name) { 0 }

static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

static inline unsigned read_seqcount_begin(const seqcount_t *s)
{
    unsigned ret;
    while ((ret = READ_ONCE(s->sequence)) & 1)
        cpu_relax();
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return ret;
}

// Begins a section without waiting for a writer: a change in progress makes
// the retry fail, and the caller waits for the writer its own way (on the
// writer's sleeping lock) rather than spin behind a preempted one.
static inline unsigned raw_seqcount_begin(const seqcount_t *s)
{
    unsigned ret = READ_ONCE(s->sequence);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return ret & ~1u;
}

// True when the section that began at start saw a change and must be redone.
static inline bool read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    return READ_ONCE(s->sequence) != start;
}

static inline void write_seqcount_begin(seqcount_t *s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
}

static inline void write_seqcount_end(seqcount_t *s)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(s->sequence, s->sequence + 1);
}

// A sequence count with the sleeping spinlock that serialises its writers.
// A reader that finds a change in progress waits for the writer on its lock
// (boosting it) instead of spinning, as the writer may be preempted.
typedef struct {
    struct seqcount seqcount;
    spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) { SEQCNT_ZERO(name), __SPIN_LOCK_UNLOCKED(name.lock) }
#define DEFINE_SEQLOCK(x) seqlock_t x = __SEQLOCK_UNLOCKED(x)
#define seqlock_init(x) do { seqcount_init(&(x)->seqcount); spin_lock_init(&(x)->lock); } while (0)

static inline unsigned read_seqbegin(seqlock_t *sl)
{
    for (;;) {
        unsigned ret = READ_ONCE(sl->seqcount.sequence);
        if (likely(!(ret & 1))) {
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            return ret;
        }
        spin_unlock_wait(&sl->lock);
    }
}

static inline bool read_seqretry(seqlock_t *sl, unsigned start)
{
    return read_seqcount_retry(&sl->seqcount, start);
}

static inline void write_seqlock(seqlock_t *sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}

static inline void write_sequnlock(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}

#define write_seqlock_irqsave(sl, flags)      do { (flags) = 0; write_seqlock(sl); } while (0)
#define write_sequnlock_irqrestore(sl, flags) do { (void)(flags); write_sequnlock(sl); } while (0)
#define write_seqlock_irq(sl)                 write_seqlock(sl)
#define write_sequnlock_irq(sl)               write_sequnlock(sl)
#define write_seqlock_bh(sl)                  do { local_bh_disable(); write_seqlock(sl); } while (0)
#define write_sequnlock_bh(sl)                do { write_sequnlock(sl); local_bh_enable(); } while (0)

// Readers that must exclude writers (and each other).
static inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }
