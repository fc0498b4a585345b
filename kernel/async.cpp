// Asynchronous function calls: entries run on the unbound system work
// queue; waits are ordered by cookie within a domain.
#include <tovra/async.h>
#include <tovra/workqueue.h>
#include "workqueue_internal.h"
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/atomic.h>
#include <tovra/sched.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/init.h>

// More pending entries than this run synchronously.
constexpr int MAX_WORK = 32768;

// Made by __async_schedule and freed by async_run_entry_fn. It stays on its lists while func runs,
// so a waiter treats a running call as unfinished.
struct async_entry {
    struct list_head domain_list;   // in domain->pending, cookie order
    struct list_head global_list;   // in async_global_pending (registered domains)
    struct work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    struct async_domain *domain;
};

extern "C" {

// Guards every pending list and next_cookie.
DEFINE_SPINLOCK(async_lock);
// Advanced under async_lock in the same step that appends the entry, which keeps the lists sorted
// by cookie.
async_cookie_t next_cookie = 1;
ASYNC_DOMAIN(async_dfl_domain);
LIST_HEAD(async_global_pending);
atomic_t entry_count;
DECLARE_WAIT_QUEUE_HEAD(async_done);

static bool async_debug(void)
{
    return initcall_debug && system_state == SYSTEM_BOOTING;
}

// Appending in cookie order makes the first entry the lowest; a null domain selects the global
// list. With 5 and 7 pending the result is 5, and once 5 has finished it is 7. An empty list gives
// ASYNC_COOKIE_MAX, which satisfies any cookie waited for.
static async_cookie_t lowest_in_progress(struct async_domain *domain)
{
    struct list_head *pending = domain ? &domain->pending : &async_global_pending;
    spin_guard g(&async_lock);
    if (list_empty(pending))
        return ASYNC_COOKIE_MAX;
    if (domain)
        return list_first_entry(pending, struct async_entry, domain_list)->cookie;
    return list_first_entry(pending, struct async_entry, global_list)->cookie;
}

static void async_run_entry_fn(struct work_struct *work)
{
    struct async_entry *entry = container_of(work, struct async_entry, work);
    ktime_t calltime = ktime_set(0, 0);

    if (async_debug()) {
        printk(KERN_DEBUG "calling  %lli_%pF @ %i\n", (long long)entry->cookie,
               (void *)entry->func, current->pid);
        calltime = ktime_get();
    }
    entry->func(entry->data, entry->cookie);
    if (async_debug()) {
        ktime_t delta = ktime_sub(ktime_get(), calltime);
        printk(KERN_DEBUG "initcall %lli_%pF returned 0 after %lld usecs\n",
               (long long)entry->cookie, (void *)entry->func,
               (long long)ktime_to_ns(delta) >> 10);
    }

    {
        // Unlinked after func has returned, or a waiter could go on too early. global_list was
        // initialized at scheduling, so removing it is harmless even if it was never linked.
        spin_guard g(&async_lock);
        list_del_init(&entry->domain_list);
        list_del_init(&entry->global_list);
        kfree(entry);
        atomic_dec(&entry_count);
    }
    wake_up(&async_done);
}

static async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain)
{
    async_cookie_t newcookie;
    // Callers may hold locks or run with interrupts off.
    auto *entry = (struct async_entry *)kzalloc(sizeof(struct async_entry), GFP_ATOMIC);

    // With 32768 entries counted one more is still queued; at 32769 the call runs here, as it does
    // when memory is short. It gets a cookie but enters no list, and has finished before the
    // caller learns the cookie.
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        kfree(entry);
        {
            spin_guard g(&async_lock);
            newcookie = next_cookie++;
        }
        func(data, newcookie);
        return newcookie;
    }
    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;

    {
        spin_guard g(&async_lock);
        newcookie = entry->cookie = next_cookie++;
        list_add_tail(&entry->domain_list, &domain->pending);
        if (domain->registered)
            list_add_tail(&entry->global_list, &async_global_pending);
        atomic_inc(&entry_count);
    }
    // The module loader waits for the calls its init function made.
    current->flags |= PF_USED_ASYNC;
    // The worker may run and free the entry from here on, so the cookie is returned from the local
    // copy.
    queue_work(system_unbound_wq, &entry->work);
    return newcookie;
}

async_cookie_t async_schedule(async_func_t func, void *data)
{
    return __async_schedule(func, data, &async_dfl_domain);
}
EXPORT_SYMBOL_GPL(async_schedule);

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
    return __async_schedule(func, data, domain);
}
EXPORT_SYMBOL_GPL(async_schedule_domain);

// A null domain selects the global list, so calls in unregistered domains are not waited for.
void async_synchronize_full(void)
{
    async_synchronize_full_domain(nullptr);
}
EXPORT_SYMBOL_GPL(async_synchronize_full);

// Later calls in the domain stay off the global list. The domain should be registered and have
// nothing pending at this point.
void async_unregister_domain(struct async_domain *domain)
{
    spin_guard g(&async_lock);
    WARN_ON(!domain->registered || !list_empty(&domain->pending));
    domain->registered = 0;
}
EXPORT_SYMBOL_GPL(async_unregister_domain);

void async_synchronize_full_domain(struct async_domain *domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}
EXPORT_SYMBOL_GPL(async_synchronize_full_domain);

// Waits for calls with a lower cookie, not for the one with this cookie. An async function can
// thus pass its own cookie to wait for its predecessors; a higher one in its own domain would make
// it wait for itself.
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
    ktime_t starttime = ktime_set(0, 0);
    if (async_debug()) {
        printk(KERN_DEBUG "async_waiting @ %i\n", current->pid);
        starttime = ktime_get();
    }
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
    if (async_debug()) {
        ktime_t delta = ktime_sub(ktime_get(), starttime);
        printk(KERN_DEBUG "async_continuing @ %i after %lli usec\n", current->pid,
               (long long)ktime_to_ns(delta) >> 10);
    }
}
EXPORT_SYMBOL_GPL(async_synchronize_cookie_domain);

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}
EXPORT_SYMBOL_GPL(async_synchronize_cookie);

// False outside a workqueue worker. A call that __async_schedule ran directly does not count by
// itself.
bool current_is_async(void)
{
    struct worker *worker = current_wq_worker();
    return worker && worker->current_func == async_run_entry_fn;
}
EXPORT_SYMBOL_GPL(current_is_async);

} // extern "C"
