#pragma once
// Wait/wound mutexes: a context takes several locks in any order; when it
// meets a lock held by an older context it gets -EDEADLK and must release
// everything and retry. Nothing in the image locks one; they serve modules.
#include <tovra/mutex.h>

struct ww_class {
    atomic_long_t stamp;                // tickets; smaller is older
    void *acquire_key;                  // lock-validator keys, unused
    void *mutex_key;
    const char *acquire_name;
    const char *mutex_name;
};

struct ww_acquire_ctx {
    struct task_struct *task;
    unsigned long stamp;
    unsigned int acquired;              // locks held under this context
};

struct ww_mutex {
    struct mutex base;
    struct ww_acquire_ctx *ctx;         // the holder's context, NULL without one
};

#define __WW_CLASS_INITIALIZER(name) \
    { ATOMIC_LONG_INIT(0), nullptr, nullptr, #name "_acquire", #name "_mutex" }
#define DEFINE_WW_CLASS(name) struct ww_class name = __WW_CLASS_INITIALIZER(name)

extern "C" {
extern struct ww_class reservation_ww_class;
// May sleep. 0, -EDEADLK (back off), -EALREADY (already held by ctx), and
// -EINTR for the interruptible form.
int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx);
int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
}

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
    mutex_init(&lock->base);
    lock->ctx = nullptr;
}

#ifndef TOVRA_HOST
static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
    ctx->task = current;
    ctx->stamp = (unsigned long)atomic_long_add_return(1, &ww_class->stamp);
    ctx->acquired = 0;
}
#endif
static inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) { (void)ctx; }
