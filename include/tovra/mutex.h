#pragma once
// Sleeping mutex interface. FIXME(#9): a busy-wait
// stand-in until the priority-inheriting rt_mutex lands.
#include <tovra/spinlock.h>

struct mutex {
    raw_spinlock_t wait_lock;
};
#define __MUTEX_INITIALIZER(name) { __RAW_SPIN_LOCK_UNLOCKED(name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *m) { raw_spin_lock_init(&m->wait_lock); }
static inline void mutex_lock(struct mutex *m) { raw_spin_lock(&m->wait_lock); }
static inline int mutex_lock_interruptible(struct mutex *m) { mutex_lock(m); return 0; }
static inline int mutex_lock_killable(struct mutex *m) { mutex_lock(m); return 0; }
static inline int mutex_trylock(struct mutex *m) { return raw_spin_trylock(&m->wait_lock); }
static inline void mutex_unlock(struct mutex *m) { raw_spin_unlock(&m->wait_lock); }
static inline bool mutex_is_locked(struct mutex *m) { return raw_spin_is_locked(&m->wait_lock); }
static inline bool lock_is_held(struct mutex *m) { return mutex_is_locked(m); }

class mutex_guard {
public:
    explicit mutex_guard(struct mutex *m) : m_(m) { mutex_lock(m_); }
    ~mutex_guard() { mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
private:
    struct mutex *m_;
};
