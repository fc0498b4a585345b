#pragma once
// struct mutex: a plain user of the priority-inheriting rt_mutex. Sleeps;
// task context only.
#include <tovra/rtmutex.h>

// Defined before spinlock.h pulls in sched.h, whose task holds one.
struct mutex {
    struct rt_mutex lock;
};
#define __MUTEX_INITIALIZER(name) { __RT_MUTEX_INITIALIZER(name.lock) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

#include <tovra/spinlock.h>

#ifdef TOVRA_HOST
// One thread without a scheduler: a mutex records that it is held.
static inline void __mutex_do_init(struct mutex *, const char *, void *) {}
static inline void _mutex_lock(struct mutex *m)
{
    BUG_ON(!rt_mutex_cmpxchg(&m->lock, nullptr, TOVRA_HOST_LOCK_OWNER));
}
static inline int _mutex_trylock(struct mutex *m) { return rt_mutex_cmpxchg(&m->lock, nullptr, TOVRA_HOST_LOCK_OWNER); }
static inline int _mutex_lock_interruptible(struct mutex *m) { _mutex_lock(m); return 0; }
static inline int _mutex_lock_killable(struct mutex *m) { _mutex_lock(m); return 0; }
static inline void _mutex_unlock(struct mutex *m) { m->lock.owner = nullptr; }
static inline void rt_mutex_destroy(struct rt_mutex *l) { WARN_ON(rt_mutex_is_locked(l)); }
#else
extern "C" {
void __mutex_do_init(struct mutex *lock, const char *name, void *key);
void _mutex_lock(struct mutex *lock);
int _mutex_lock_interruptible(struct mutex *lock);
int _mutex_lock_killable(struct mutex *lock);
int _mutex_trylock(struct mutex *lock);
void _mutex_unlock(struct mutex *lock);
// When the count drops to 0, returns 1 with the mutex held; else 0, unlocked.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
}
#endif

#define mutex_init(m) do { rt_mutex_init(&(m)->lock); __mutex_do_init((m), #m, nullptr); } while (0)
#define mutex_lock(m)                 _mutex_lock(m)
#define mutex_lock_nested(m, sub)     _mutex_lock(m)
#define mutex_lock_interruptible(m)   _mutex_lock_interruptible(m)
#define mutex_lock_killable(m)        _mutex_lock_killable(m)
#define mutex_trylock(m)              _mutex_trylock(m)
#define mutex_unlock(m)               _mutex_unlock(m)
static inline bool mutex_is_locked(struct mutex *m) { return rt_mutex_is_locked(&m->lock); }
static inline void mutex_destroy(struct mutex *m) { rt_mutex_destroy(&m->lock); }
static inline bool lock_is_held(struct mutex *m) { return lock_is_held(&m->lock); }

class mutex_guard {
public:
    explicit mutex_guard(struct mutex *m) : m_(m) { mutex_lock(m_); }
    ~mutex_guard() { mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
private:
    struct mutex *m_;
};
