#pragma once
// Asynchronous function calls: slow, independent steps run in parallel on
// the unbound system work queue, each with an ordering cookie. A wait for
// cookie c returns once every call of the domain with a smaller cookie has
// finished.
#include <tovra/types.h>
#include <tovra/list.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

// No call pending; as a wait target, everything.
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~(async_cookie_t)0;

// pending is in cookie order and guarded by async_lock. A registered domain's
// entries are also on the global list that the full waits see.
struct async_domain {
    struct list_head pending;
    unsigned int registered;
};

#define ASYNC_DOMAIN(_name) \
    struct async_domain _name = { .pending = LIST_HEAD_INIT(_name.pending), .registered = 1 }
// Seen only by its own waits.
#define ASYNC_DOMAIN_EXCLUSIVE(_name) \
    struct async_domain _name = { .pending = LIST_HEAD_INIT(_name.pending), .registered = 0 }

extern "C" {
// Any context that may allocate atomically. Returns the call's cookie; the
// call runs synchronously when no entry can be had.
async_cookie_t async_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);
// The domain must be registered and idle.
void async_unregister_domain(struct async_domain *domain);
// May sleep.
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
// A null domain means every registered domain.
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
}
