#pragma once
// A reference count kept next to a spinlock and changed under it, so that a
// holder of the lock sees a stable count. Every operation takes the lock.
#include <tovra/types.h>
#include <tovra/spinlock.h>

struct lockref {
    spinlock_t lock;
    unsigned int count;         // LOCKREF_DEAD once the object is going away
};

#define LOCKREF_DEAD 0xffffff80u    // -128

extern "C" {
void lockref_get(struct lockref *lr);
int lockref_get_not_zero(struct lockref *lr);
// Fails once lockref_mark_dead ran (any count negative as a signed value).
int lockref_get_not_dead(struct lockref *lr);
// 1 with a reference taken; 0 with the lock held when the count was 0.
int lockref_get_or_lock(struct lockref *lr);
// 1 with a reference dropped; 0 with the lock held when the count was 0 or 1
// (the caller then decides about the last reference under the lock).
int lockref_put_or_lock(struct lockref *lr);
// The caller holds the lock.
void lockref_mark_dead(struct lockref *lr);
}
