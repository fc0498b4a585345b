#pragma once
// Sequence counts: writers, serialised by a lock of their own, make the count
// odd for the time of a change; readers retry when it was odd or moved.
// FIXME(#9): the sequence locks that bundle a lock arrive with the
// lock substitutes; only the bare count is here.
#include <tovra/compiler.h>
#include <tovra/atomic.h>

typedef struct seqcount {
    unsigned sequence;
} seqcount_t;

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
