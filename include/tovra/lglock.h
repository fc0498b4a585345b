#pragma once
// Local/global locks: one sleeping lock per CPU. Ordinary users take their
// own CPU's lock; a rare global user takes every CPU's, in increasing CPU
// order, so two global users cannot deadlock.
#include <tovra/spinlock.h>
#include <tovra/percpu.h>

struct lglock {
    struct rt_mutex *lock;          // per-CPU
};

#define DEFINE_LGLOCK(name)                                                     \
    DEFINE_PER_CPU(struct rt_mutex, name##_lock) = __RT_MUTEX_INITIALIZER_SAVE_STATE(name##_lock); \
    struct lglock name = { &name##_lock }
#define DEFINE_STATIC_LGLOCK(name)                                              \
    static DEFINE_PER_CPU(struct rt_mutex, name##_lock) = __RT_MUTEX_INITIALIZER_SAVE_STATE(name##_lock); \
    static struct lglock name = { &name##_lock }

extern "C" {
void lg_lock_init(struct lglock *lg, const char *name);
// May sleep. The local forms keep the task on its CPU until the unlock.
void lg_local_lock(struct lglock *lg);
void lg_local_unlock(struct lglock *lg);
void lg_local_lock_cpu(struct lglock *lg, int cpu);
void lg_local_unlock_cpu(struct lglock *lg, int cpu);
void lg_global_lock(struct lglock *lg);
void lg_global_unlock(struct lglock *lg);
// Never sleeps: spins on each CPU's lock in turn.
void lg_global_trylock_relax(struct lglock *lg);
}
