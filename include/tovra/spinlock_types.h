#pragma once
// The spinning lock word. Included by the task structure and by every lock
// built on it, so it carries no operations.
#include <tovra/types.h>

// A ticket lock: tail is the next ticket handed out, head the ticket being
// served; free when they are equal. 256 tickets cover the 32 CPUs.
struct __raw_tickets {
    u8 head;
    u8 tail;
};

typedef struct arch_spinlock {
    union {
        u16 head_tail;
        struct __raw_tickets tickets;
    };
} arch_spinlock_t;
static_assert(sizeof(arch_spinlock_t) == 2);

typedef struct raw_spinlock {
    arch_spinlock_t raw_lock;
} raw_spinlock_t;

#define __ARCH_SPIN_LOCK_UNLOCKED      { { 0 } }
#define __RAW_SPIN_LOCK_UNLOCKED(name) { __ARCH_SPIN_LOCK_UNLOCKED }
#define __RAW_SPIN_LOCK_INITIALIZER(name) __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)

static inline void raw_spin_lock_init(raw_spinlock_t *lock) { lock->raw_lock.head_tail = 0; }
