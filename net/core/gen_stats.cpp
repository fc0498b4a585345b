// The statistics writer of traffic-control objects: one nested section of
// typed blocks under the object's statistics lock, optionally followed by
// the old fixed block for old readers.
#include <tovra/gen_stats.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/export.h>

namespace {

// Appends one attribute. When it doesn't fit, the statistics lock is dropped here, so after -1 the
// caller must make no further call on d, not even gnet_stats_finish_copy.
int gnet_stats_copy(struct gnet_dump *d, int type, const void *buf, int size)
{
    if (nla_put(d->skb, type, size, buf) == 0)
        return 0;
    d->xstats = nullptr;
    d->xstats_len = 0;
    spin_unlock_bh(d->lock);
    return -1;
}

} // namespace

extern "C" {

// Returns with lock held on success; a finish or a failed copy releases it. A zero type means no
// nested section, and a zero compat type means that old block is not written.
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type,
                                 int xstats_type, spinlock_t *lock, struct gnet_dump *d)
{
    memset(d, 0, sizeof(*d));
    spin_lock_bh(lock);
    d->lock = lock;
    d->skb = skb;
    // Remembers where the outer attribute will start, before it is appended. It goes out with an
    // empty payload, and gnet_stats_finish_copy sets its real length.
    if (type)
        d->tail = (struct nlattr *)skb_tail_pointer(skb);
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    if (d->tail)
        return gnet_stats_copy(d, type, nullptr, 0);
    return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

int gnet_stats_copy_basic(struct gnet_dump *d, struct gnet_stats_basic_packed *b)
{
    if (d->compat_tc_stats) {
        d->tc_stats.bytes = b->bytes;
        d->tc_stats.packets = b->packets;
    }
    if (d->tail) {
        struct gnet_stats_basic sb = {};
        sb.bytes = b->bytes;
        sb.packets = b->packets;
        return gnet_stats_copy(d, TCA_STATS_BASIC, &sb, sizeof(sb));
    }
    return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
                             struct gnet_stats_rate_est64 *r)
{
    // A null b skips the check and always writes the rate. Otherwise a rate without a running
    // estimator is left out, which counts as success.
    if (b && !gen_estimator_active(b, r))
        return 0;
    struct gnet_stats_rate_est est;
    // The 32-bit field saturates: 5000000000 B/s is reported as 0xFFFFFFFF, and the mismatch below
    // then adds the 64-bit block with the exact value.
    est.bps = r->bps > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)r->bps;
    est.pps = (u32)r->pps;
    if (d->compat_tc_stats) {
        d->tc_stats.bps = est.bps;
        d->tc_stats.pps = est.pps;
    }
    if (d->tail) {
        if (int res = gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est)); res < 0)
            return res;
        if (est.bps != r->bps)
            return gnet_stats_copy(d, TCA_STATS_RATE_EST64, r, sizeof(*r));
    }
    return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *q)
{
    if (d->compat_tc_stats) {
        d->tc_stats.drops = q->drops;
        d->tc_stats.qlen = q->qlen;
        d->tc_stats.backlog = q->backlog;
        d->tc_stats.overlimits = q->overlimits;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q));
    return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

// For the old block only the pointer is kept, so st must stay valid until gnet_stats_finish_copy
// reads it.
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len)
{
    if (d->compat_xstats) {
        d->xstats = st;
        d->xstats_len = len;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_APP, st, len);
    return 0;
}
EXPORT_SYMBOL(gnet_stats_copy_app);

int gnet_stats_finish_copy(struct gnet_dump *d)
{
    // The length must be taken before the old blocks are appended, or they would be counted as
    // part of the nest.
    if (d->tail)
        d->tail->nla_len = (u16)(skb_tail_pointer(d->skb) - (unsigned char *)d->tail);
    if (d->compat_tc_stats &&
        gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
        return -1;
    if (d->compat_xstats && d->xstats &&
        gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
        return -1;
    spin_unlock_bh(d->lock);
    return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);

} // extern "C"
