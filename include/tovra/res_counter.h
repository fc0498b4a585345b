#pragma once
// Hierarchical resource counters: a charge must fit under the limit of the
// counter and of every ancestor. The memory controller embeds them.
#include <tovra/types.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/spinlock.h>
#include <tovra/user_ptr.h>

#define RES_COUNTER_MAX ULLONG_MAX

struct res_counter {
    unsigned long long usage;
    unsigned long long max_usage;
    unsigned long long limit;
    unsigned long long soft_limit;
    unsigned long long failcnt;
    spinlock_t lock;                    // guards the fields above
    struct res_counter *parent;
};

// Member selectors for reads.
enum {
    RES_USAGE,
    RES_MAX_USAGE,
    RES_LIMIT,
    RES_FAILCNT,
    RES_SOFT_LIMIT,
};

extern "C" {
void res_counter_init(struct res_counter *counter, struct res_counter *parent);

[[nodiscard]] int res_counter_charge_locked(struct res_counter *counter, unsigned long val,
                                            bool force);
// 0, or -ENOMEM with every charge undone and *limit_fail_at the refusing counter.
[[nodiscard]] int res_counter_charge(struct res_counter *counter, unsigned long val,
                                     struct res_counter **limit_fail_at);
// Charges every counter; -ENOMEM (charges kept) when one went over its limit.
int res_counter_charge_nofail(struct res_counter *counter, unsigned long val,
                              struct res_counter **limit_fail_at);

// Return the first counter's new usage.
u64 res_counter_uncharge_locked(struct res_counter *counter, unsigned long val);
u64 res_counter_uncharge(struct res_counter *counter, unsigned long val);
u64 res_counter_uncharge_until(struct res_counter *counter, struct res_counter *top,
                               unsigned long val);

u64 res_counter_read_u64(struct res_counter *counter, int member);
ssize_t res_counter_read(struct res_counter *counter, int member, user_ptr<char> buf,
                         size_t nbytes, loff_t *pos,
                         int (*read_strategy)(unsigned long long val, char *s));
// "-1" is unlimited; a size with an optional K/M/G suffix, rounded up to a page.
[[nodiscard]] int res_counter_memparse_write_strategy(const char *buf,
                                                      unsigned long long *res);
}

// Small helpers of the controllers, each under the counter's lock.

// What can still be charged before the limit.
static inline unsigned long long res_counter_margin(struct res_counter *cnt)
{
    spin_lock(&cnt->lock);
    unsigned long long margin = cnt->limit > cnt->usage ? cnt->limit - cnt->usage : 0;
    spin_unlock(&cnt->lock);
    return margin;
}

// How far usage lies above the soft limit, 0 when at or below it.
static inline unsigned long long res_counter_soft_limit_excess(struct res_counter *cnt)
{
    spin_lock(&cnt->lock);
    unsigned long long excess = cnt->usage > cnt->soft_limit ? cnt->usage - cnt->soft_limit : 0;
    spin_unlock(&cnt->lock);
    return excess;
}

static inline void res_counter_reset_max(struct res_counter *cnt)
{
    spin_lock(&cnt->lock);
    cnt->max_usage = cnt->usage;
    spin_unlock(&cnt->lock);
}

static inline void res_counter_reset_failcnt(struct res_counter *cnt)
{
    spin_lock(&cnt->lock);
    cnt->failcnt = 0;
    spin_unlock(&cnt->lock);
}

// -EBUSY, and no change, when usage is already above the new limit.
[[nodiscard]] static inline int res_counter_set_limit(struct res_counter *cnt,
                                                      unsigned long long limit)
{
    int ret = -EBUSY;
    spin_lock(&cnt->lock);
    if (cnt->usage <= limit) {
        cnt->limit = limit;
        ret = 0;
    }
    spin_unlock(&cnt->lock);
    return ret;
}

static inline void res_counter_set_soft_limit(struct res_counter *cnt,
                                              unsigned long long soft_limit)
{
    spin_lock(&cnt->lock);
    cnt->soft_limit = soft_limit;
    spin_unlock(&cnt->lock);
}
