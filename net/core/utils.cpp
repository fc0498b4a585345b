// Services shared by the network stack: the warning rate limit, the
// once-only random fill of per-boot secrets and incremental checksum updates.
#include <tovra/net_utils.h>
#include <tovra/jiffies.h>
#include <tovra/random.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>

extern "C" {

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);
int net_msg_warn = 1;
EXPORT_SYMBOL(net_msg_warn);

int net_ratelimit(void)
{
    return __ratelimit(&net_ratelimit_state);
}
EXPORT_SYMBOL(net_ratelimit);

struct __net_random_once_work {
    struct work_struct work;
    struct static_key *key;
};

// Switching a key may sleep: never from the caller's context.
static void __net_random_once_deferred(struct work_struct *w)
{
    auto *work = container_of(w, struct __net_random_once_work, work);
    BUG_ON(!static_key_enabled(work->key));
    static_key_slow_dec(work->key);
    kfree(work);
}

static void __net_random_once_disable_jump(struct static_key *key)
{
    auto *w = (struct __net_random_once_work *)kmalloc(sizeof(struct __net_random_once_work),
                                                        GFP_ATOMIC);
    if (!w)
        return;
    INIT_WORK(&w->work, __net_random_once_deferred);
    w->key = key;
    schedule_work(&w->work);
}

bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key)
{
    static DEFINE_SPINLOCK(lock);
    {
        spin_guard g(&lock);
        if (*done)
            return false;
        get_random_bytes(buf, nbytes);
        *done = true;
    }
    __net_random_once_disable_jump(once_key);
    return true;
}
EXPORT_SYMBOL(__net_get_random_once);

// RFC 1624: the checksum after a field changed, given the sum of (NOT from,
// to). A checksum the device completes holds only the pseudo-header sum,
// which changes only with a pseudo-header field.
static void csum_replace_diff(__sum16 *sum, struct sk_buff *skb, const __be32 *diff, int len,
                              int pseudohdr)
{
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = csum_fold(csum_partial(diff, len, ~csum_unfold(*sum)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_partial(diff, len, ~skb->csum);
    } else if (pseudohdr) {
        *sum = ~csum_fold(csum_partial(diff, len, csum_unfold(*sum)));
    }
}

void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to,
                              int pseudohdr)
{
    __be32 diff[] = { ~from, to };
    csum_replace_diff(sum, skb, diff, sizeof(diff), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace4);

void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from,
                               const __be32 *to, int pseudohdr)
{
    __be32 diff[] = { ~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3] };
    csum_replace_diff(sum, skb, diff, sizeof(diff), pseudohdr);
}
EXPORT_SYMBOL(inet_proto_csum_replace16);

} // extern "C"
