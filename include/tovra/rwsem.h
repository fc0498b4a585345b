#pragma once
// struct rw_semaphore: one rt_mutex; readers exclude each other as writers
// do, so a reader's priority is inherited by exactly one holder. Sleeps; task
// context only. A second down_read by a holder deadlocks on itself.
#include <tovra/spinlock.h>

struct rw_semaphore {
    struct rt_mutex lock;
};
#define __RWSEM_INITIALIZER(name) { __RT_MUTEX_INITIALIZER(name.lock) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

extern "C" {
void __rt_rwsem_init(struct rw_semaphore *rwsem, const char *name, void *key);
void rt_down_read(struct rw_semaphore *rwsem);
void rt_down_read_nested(struct rw_semaphore *rwsem, int subclass);
void rt_down_write(struct rw_semaphore *rwsem);
void rt_down_write_nested(struct rw_semaphore *rwsem, int subclass);
void rt_down_write_nested_lock(struct rw_semaphore *rwsem, void *nest);
int rt_down_read_trylock(struct rw_semaphore *rwsem);
int rt_down_write_trylock(struct rw_semaphore *rwsem);
void rt_up_read(struct rw_semaphore *rwsem);
void rt_up_write(struct rw_semaphore *rwsem);
void rt_downgrade_write(struct rw_semaphore *rwsem);
}

#define init_rwsem(s) do { rt_mutex_init(&(s)->lock); __rt_rwsem_init((s), #s, nullptr); } while (0)
#define down_read(s)             rt_down_read(s)
#define down_read_nested(s, c)   rt_down_read_nested((s), (c))
#define down_read_trylock(s)     rt_down_read_trylock(s)
#define up_read(s)               rt_up_read(s)
#define down_write(s)            rt_down_write(s)
#define down_write_nested(s, c)  rt_down_write_nested((s), (c))
#define down_write_trylock(s)    rt_down_write_trylock(s)
#define up_write(s)              rt_up_write(s)
#define downgrade_write(s)       rt_downgrade_write(s)
static inline bool rwsem_is_locked(struct rw_semaphore *s) { return rt_mutex_is_locked(&s->lock); }
static inline bool lock_is_held(struct rw_semaphore *s) { return lock_is_held(&s->lock); }
