// Resource counters. A hierarchical charge or uncharge takes one counter's
// lock at a time, so concurrent walks may see each other half-way, but every
// counter stays consistent.
#include <tovra/res_counter.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/libfs.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <x86/page_types.h>

extern "C" {

void res_counter_init(struct res_counter *counter, struct res_counter *parent)
{
    spin_lock_init(&counter->lock);
    counter->limit = RES_COUNTER_MAX;
    counter->soft_limit = RES_COUNTER_MAX;
    counter->parent = parent;
}
EXPORT_SYMBOL(res_counter_init);

int res_counter_charge_locked(struct res_counter *counter, unsigned long val, bool force)
{
    int ret = 0;
    if (counter->usage + val > counter->limit) {
        counter->failcnt++;
        ret = -ENOMEM;
        if (!force)
            return ret;
    }
    counter->usage += val;
    if (counter->usage > counter->max_usage)
        counter->max_usage = counter->usage;
    return ret;
}

static int __res_counter_charge(struct res_counter *counter, unsigned long val,
                                struct res_counter **limit_fail_at, bool force)
{
    int ret = 0;
    *limit_fail_at = nullptr;
    struct res_counter *c;
    for (c = counter; c; c = c->parent) {
        spin_lock(&c->lock);
        int r = res_counter_charge_locked(c, val, force);
        spin_unlock(&c->lock);
        if (r < 0 && !ret) {
            ret = r;
            *limit_fail_at = c;
            if (!force)
                break;
        }
    }
    if (ret < 0 && !force) {
        for (struct res_counter *u = counter; u != c; u = u->parent) {
            spin_lock(&u->lock);
            res_counter_uncharge_locked(u, val);
            spin_unlock(&u->lock);
        }
    }
    return ret;
}

int res_counter_charge(struct res_counter *counter, unsigned long val,
                       struct res_counter **limit_fail_at)
{
    return __res_counter_charge(counter, val, limit_fail_at, false);
}
EXPORT_SYMBOL(res_counter_charge);

int res_counter_charge_nofail(struct res_counter *counter, unsigned long val,
                              struct res_counter **limit_fail_at)
{
    return __res_counter_charge(counter, val, limit_fail_at, true);
}
EXPORT_SYMBOL(res_counter_charge_nofail);

u64 res_counter_uncharge_locked(struct res_counter *counter, unsigned long val)
{
    if (WARN_ON(counter->usage < val))
        val = (unsigned long)counter->usage;
    counter->usage -= val;
    return counter->usage;
}

u64 res_counter_uncharge_until(struct res_counter *counter, struct res_counter *top,
                               unsigned long val)
{
    u64 ret = 0;
    for (struct res_counter *c = counter; c && c != top; c = c->parent) {
        spin_lock(&c->lock);
        u64 r = res_counter_uncharge_locked(c, val);
        if (c == counter)
            ret = r;
        spin_unlock(&c->lock);
    }
    return ret;
}
EXPORT_SYMBOL(res_counter_uncharge_until);

u64 res_counter_uncharge(struct res_counter *counter, unsigned long val)
{
    return res_counter_uncharge_until(counter, nullptr, val);
}
EXPORT_SYMBOL(res_counter_uncharge);

static unsigned long long *res_counter_member(struct res_counter *counter, int member)
{
    switch (member) {
    case RES_USAGE:
        return &counter->usage;
    case RES_MAX_USAGE:
        return &counter->max_usage;
    case RES_LIMIT:
        return &counter->limit;
    case RES_FAILCNT:
        return &counter->failcnt;
    case RES_SOFT_LIMIT:
        return &counter->soft_limit;
    }
    BUG();
}

// A 64-bit value cannot be read in one access on this processor.
u64 res_counter_read_u64(struct res_counter *counter, int member)
{
    spin_lock(&counter->lock);
    u64 v = *res_counter_member(counter, member);
    spin_unlock(&counter->lock);
    return v;
}
EXPORT_SYMBOL(res_counter_read_u64);

ssize_t res_counter_read(struct res_counter *counter, int member, user_ptr<char> buf,
                         size_t nbytes, loff_t *pos,
                         int (*read_strategy)(unsigned long long val, char *s))
{
    char tmp[64];
    unsigned long long v = res_counter_read_u64(counter, member);
    size_t len;
    if (read_strategy)
        len = (size_t)read_strategy(v, tmp);
    else
        len = (size_t)scnprintf(tmp, sizeof(tmp), "%llu\n", v);
    return simple_read_from_buffer(buf, nbytes, pos, tmp, len);
}
EXPORT_SYMBOL(res_counter_read);

int res_counter_memparse_write_strategy(const char *buf, unsigned long long *resp)
{
    if (*buf == '-') {
        if (strcmp(buf, "-1") != 0)
            return -EINVAL;
        *resp = RES_COUNTER_MAX;
        return 0;
    }
    // memparse wraps silently: a number or suffix beyond 64 bits is refused
    // here rather than read as some small limit.
    unsigned int base = 0;
    const char *digits = _parse_integer_fixup_radix(buf, &base);
    unsigned long long raw;
    unsigned int rv = _parse_integer(digits, base, &raw);
    if (!(rv & ~KSTRTOX_OVERFLOW) || (rv & KSTRTOX_OVERFLOW))
        return -EINVAL;
    unsigned int shift = 0;
    switch (digits[rv]) {
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
    }
    if (shift && raw > (RES_COUNTER_MAX >> shift))
        return -EINVAL;
    char *end;
    unsigned long long res = memparse(buf, &end);
    if (*end)
        return -EINVAL;
    if (res > RES_COUNTER_MAX - (PAGE_SIZE - 1))
        res = RES_COUNTER_MAX;
    else
        res = (res + PAGE_SIZE - 1) & ~(unsigned long long)(PAGE_SIZE - 1);
    *resp = res;
    return 0;
}
EXPORT_SYMBOL(res_counter_memparse_write_strategy);

} // extern "C"
