#pragma once
// Reference counts whose final put calls a release function.
#include <tovra/atomic.h>
#include <tovra/bug.h>

struct kref {
    atomic_t refcount;
};

#define KREF_INIT(n) { ATOMIC_INIT(n) }

static inline void kref_init(struct kref *kref)
{
    atomic_set(&kref->refcount, 1);
}

static inline unsigned int kref_read(const struct kref *kref)
{
    return (unsigned int)atomic_read(&kref->refcount);
}

// The caller must already hold a reference: taking one from 0 is a bug.
static inline void kref_get(struct kref *kref)
{
    WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

// Drops count references; calls release and returns 1 when that was the last.
// Without a release the object leaks, which beats a call through NULL.
static inline int kref_sub(struct kref *kref, unsigned int count,
                           void (*release)(struct kref *kref))
{
    WARN_ON(release == nullptr);
    if (atomic_sub_and_test((int)count, &kref->refcount)) {
        if (release)
            release(kref);
        return 1;
    }
    return 0;
}

static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
    return kref_sub(kref, 1, release);
}

// For lookups that race with the final put: fails once the count is 0.
[[nodiscard]] static inline int kref_get_unless_zero(struct kref *kref)
{
    return atomic_add_unless(&kref->refcount, 1, 0);
}
