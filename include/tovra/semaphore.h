#pragma once
// Counting semaphores: up to count holders; any task (or interrupt code)
// may release a unit, which goes straight to the longest waiter. No owner,
// hence no priority inheritance.
#include <tovra/spinlock.h>
#include <tovra/list.h>

struct semaphore {
    raw_spinlock_t lock;            // with interrupts off; guards the rest
    unsigned int count;
    struct list_head wait_list;     // struct semaphore_waiter, oldest first
};

#define __SEMAPHORE_INITIALIZER(name, n) \
    { __RAW_SPIN_LOCK_UNLOCKED(name.lock), (n), LIST_HEAD_INIT(name.wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
    raw_spin_lock_init(&sem->lock);
    sem->count = (unsigned)val;
    INIT_LIST_HEAD(&sem->wait_list);
}

extern "C" {
// May sleep. The timed and signal forms return 0 once a unit is held.
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);     // -EINTR
int down_killable(struct semaphore *sem);          // -EINTR
int down_timeout(struct semaphore *sem, long jiffies);  // -ETIME
// Never sleeps. 0 when a unit was taken, 1 when none was free.
int down_trylock(struct semaphore *sem);
// Any context.
void up(struct semaphore *sem);
}
