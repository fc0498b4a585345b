// The reachability state machine of neighbour entries: the per-entry timer,
// the send event that starts resolution, the update rules, and the output
// functions that build link-layer headers from a resolved address.
#include "neighbour_internal.h"
#include <tovra/netdevice.h>
#include <tovra/dst.h>
#include <tovra/netevent.h>
#include <tovra/rtnetlink.h>
#include <uapi/tovra/rtnetlink.h>
#include <tovra/byteorder.h>
#include <tovra/bottom_half.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <uapi/tovra/netlink.h>

// Each count may be as large as an int holds: their sum is taken in 64
// bits and capped there, where the probe counter stops too (a wrapped sum
// failed an entry at its first timer).
static int neigh_max_probes(const struct neighbour *n)
{
    const struct neigh_parms *p = n->parms;
    if (n->nud_state & NUD_PROBE)
        return NEIGH_VAR(p, UCAST_PROBES);
    long long max = (long long)NEIGH_VAR(p, UCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) +
                    NEIGH_VAR(p, MCAST_PROBES);
    return max < INT_MAX ? (int)max : INT_MAX;
}

// While not connected the resolving output runs; once connected the fast one.
static void neigh_suspect(struct neighbour *neigh)
{
    neigh->output = neigh->ops->output;
}

static void neigh_connect(struct neighbour *neigh)
{
    neigh->output = neigh->ops->connected_output;
}

extern "C" void neigh_add_timer(struct neighbour *n, unsigned long when)
{
    neigh_hold(n);
    if (unlikely(mod_timer(&n->timer, when))) {
        pr_warn("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
        // The pending timer already owns a reference.
        atomic_dec(&n->refcnt);
    }
}

extern "C" int neigh_del_timer(struct neighbour *n)
{
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        neigh_release(n);
        return 1;
    }
    return 0;
}

extern "C" void neigh_invalidate(struct neighbour *neigh)
{
    NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
    neigh->updated = jiffies;
    // The family reports each packet to its sender; it may sleep-lock.
    struct sk_buff *skb;
    while (neigh->nud_state == NUD_FAILED &&
           (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
        neigh->arp_queue_len_bytes -= skb->truesize;
        write_unlock(&neigh->lock);
        neigh->ops->error_report(neigh, skb);
        write_lock(&neigh->lock);
    }
    __skb_queue_purge(&neigh->arp_queue);
    neigh->arp_queue_len_bytes = 0;
}

// Entry lock held for writing; returns with it dropped.
static void neigh_probe(struct neighbour *neigh)
{
    // A copy, so that the packet survives the queue overflowing meanwhile.
    struct sk_buff *skb = skb_peek(&neigh->arp_queue);
    if (skb)
        skb = skb_copy(skb, GFP_ATOMIC);
    write_unlock(&neigh->lock);
    neigh->ops->solicit(neigh, skb);
    atomic_inc(&neigh->probes);
    kfree_skb(skb);
}

extern "C" void neigh_update_notify(struct neighbour *neigh)
{
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
    __neigh_notify(neigh, RTM_NEWNEIGH, 0);
}

extern "C" void neigh_timer_handler(unsigned long arg)
{
    auto *neigh = (struct neighbour *)arg;
    bool notify = false;

    write_lock(&neigh->lock);
    unsigned int state = neigh->nud_state;
    unsigned long now = jiffies;
    unsigned long next = now + HZ;
    struct neigh_parms *p = neigh->parms;

    if (!(state & NUD_IN_TIMER)) {
        write_unlock(&neigh->lock);
        goto out;
    }

    if (state & NUD_REACHABLE) {
        if (time_before_eq(now, neigh->confirmed + p->reachable_time)) {
            next = neigh->confirmed + p->reachable_time;
        } else if (time_before_eq(now, neigh->used + NEIGH_VAR(p, DELAY_PROBE_TIME))) {
            neigh->nud_state = NUD_DELAY;
            neigh->updated = now;
            neigh_suspect(neigh);
            next = now + NEIGH_VAR(p, DELAY_PROBE_TIME);
        } else {
            neigh->nud_state = NUD_STALE;
            neigh->updated = now;
            neigh_suspect(neigh);
            notify = true;
        }
    } else if (state & NUD_DELAY) {
        if (time_before_eq(now, neigh->confirmed + NEIGH_VAR(p, DELAY_PROBE_TIME))) {
            neigh->nud_state = NUD_REACHABLE;
            neigh->updated = now;
            neigh_connect(neigh);
            notify = true;
            next = neigh->confirmed + p->reachable_time;
        } else {
            neigh->nud_state = NUD_PROBE;
            neigh->updated = now;
            atomic_set(&neigh->probes, 0);
            next = now + NEIGH_VAR(p, RETRANS_TIME);
        }
    } else {
        // Incomplete or probe.
        next = now + NEIGH_VAR(p, RETRANS_TIME);
    }

    if ((neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) &&
        atomic_read(&neigh->probes) >= neigh_max_probes(neigh)) {
        neigh->nud_state = NUD_FAILED;
        notify = true;
        neigh_invalidate(neigh);
        write_unlock(&neigh->lock);
        goto out;
    }

    if (neigh->nud_state & NUD_IN_TIMER) {
        if (time_before(next, jiffies + HZ / 2))
            next = jiffies + HZ / 2;
        if (!mod_timer(&neigh->timer, next))
            neigh_hold(neigh);
    }
    if (neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE))
        neigh_probe(neigh);
    else
        write_unlock(&neigh->lock);
out:
    if (notify)
        neigh_update_notify(neigh);
    neigh_release(neigh);
}
EXPORT_SYMBOL(neigh_timer_handler);

extern "C" int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
    int rc = 0;
    bool immediate_probe = false;
    struct neigh_parms *p = neigh->parms;

    write_lock_bh(&neigh->lock);
    if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        goto out_unlock;

    if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if ((long long)NEIGH_VAR(p, MCAST_PROBES) + NEIGH_VAR(p, APP_PROBES) > 0) {
            unsigned long now = jiffies;
            // The budget left below the limit: multicast and application probes.
            atomic_set(&neigh->probes, NEIGH_VAR(p, UCAST_PROBES));
            neigh->nud_state = NUD_INCOMPLETE;
            neigh->updated = now;
            unsigned long delay = (unsigned long)NEIGH_VAR(p, RETRANS_TIME);
            neigh_add_timer(neigh, now + (delay > HZ / 2 ? delay : HZ / 2));
            immediate_probe = true;
        } else {
            neigh->nud_state = NUD_FAILED;
            neigh->updated = jiffies;
            write_unlock_bh(&neigh->lock);
            kfree_skb(skb);
            return 1;
        }
    } else if (neigh->nud_state & NUD_STALE) {
        neigh->nud_state = NUD_DELAY;
        neigh->updated = jiffies;
        neigh_add_timer(neigh, jiffies + NEIGH_VAR(p, DELAY_PROBE_TIME));
    }

    if (neigh->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            unsigned int limit = (unsigned int)NEIGH_VAR(p, QUEUE_LEN_BYTES);
            if (skb->truesize > limit) {
                // Larger than the whole limit: dropped, the queue left as it is.
                kfree_skb(skb);
                NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
            } else {
                while (neigh->arp_queue_len_bytes + skb->truesize > limit) {
                    struct sk_buff *buff = __skb_dequeue(&neigh->arp_queue);
                    if (!buff)
                        break;
                    neigh->arp_queue_len_bytes -= buff->truesize;
                    kfree_skb(buff);
                    NEIGH_CACHE_STAT_INC(neigh->tbl, unres_discards);
                }
                skb_dst_force(skb);
                __skb_queue_tail(&neigh->arp_queue, skb);
                neigh->arp_queue_len_bytes += skb->truesize;
            }
        }
        rc = 1;
    }
out_unlock:
    if (immediate_probe)
        neigh_probe(neigh);
    else
        write_unlock(&neigh->lock);
    local_bh_enable();
    return rc;
}
EXPORT_SYMBOL(__neigh_event_send);

// Rewrites the cached header after an address change. Entry lock held.
static void neigh_update_hhs(struct neighbour *neigh)
{
    const struct header_ops *ops = neigh->dev->header_ops;
    if (!ops || !ops->cache_update)
        return;
    struct hh_cache *hh = &neigh->hh;
    if (hh->hh_len) {
        write_seqlock_bh(&hh->hh_lock);
        ops->cache_update(hh, neigh->dev, neigh->ha);
        write_sequnlock_bh(&hh->hh_lock);
    }
}

extern "C" int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags)
{
    int err;
    bool notify = false;
    bool update_isrouter = false;
    u8 state = new_state;

    write_lock_bh(&neigh->lock);
    struct net_device *dev = neigh->dev;
    u8 old = neigh->nud_state;
    err = -EPERM;
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
        goto out;

    if (!(state & NUD_VALID)) {
        neigh_del_timer(neigh);
        if (old & NUD_CONNECTED)
            neigh_suspect(neigh);
        neigh->nud_state = state;
        err = 0;
        notify = old & NUD_VALID;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (state & NUD_FAILED)) {
            neigh_invalidate(neigh);
            notify = true;
        }
        goto out;
    }

    // Which address: an equal one given counts as unchanged.
    if (!dev->addr_len) {
        lladdr = neigh->ha;
    } else if (lladdr) {
        if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
            lladdr = neigh->ha;
    } else {
        err = -EINVAL;
        if (!(old & NUD_VALID))
            goto out;
        lladdr = neigh->ha;
    }

    if (state & NUD_CONNECTED)
        neigh->confirmed = jiffies;
    neigh->updated = jiffies;
    err = 0;
    update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    if (old & NUD_VALID) {
        if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            update_isrouter = false;
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = neigh->ha;
                state = NUD_STALE;
            } else {
                goto out;
            }
        } else if (lladdr == neigh->ha && state == NUD_STALE &&
                   ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
            state = old;
        }
    }

    if (state != old) {
        neigh_del_timer(neigh);
        if (state & NUD_IN_TIMER)
            neigh_add_timer(neigh, jiffies + ((state & NUD_REACHABLE) ?
                                              neigh->parms->reachable_time : 0));
        neigh->nud_state = state;
        notify = true;
    }

    if (lladdr != neigh->ha) {
        write_seqlock(&neigh->ha_lock);
        memcpy(&neigh->ha, lladdr, dev->addr_len);
        write_sequnlock(&neigh->ha_lock);
        neigh_update_hhs(neigh);
        if (!(state & NUD_CONNECTED))
            neigh->confirmed =
                jiffies - ((unsigned long)NEIGH_VAR(neigh->parms, BASE_REACHABLE_TIME) << 1);
        notify = true;
    }
    if (state == old)
        goto out;
    if (state & NUD_CONNECTED)
        neigh_connect(neigh);
    else
        neigh_suspect(neigh);

    if (!(old & NUD_VALID)) {
        // Resolved: send what waited, each through the neighbour its route
        // resolves to now.
        struct sk_buff *skb;
        while ((neigh->nud_state & NUD_VALID) &&
               (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
            struct dst_entry *dst = skb_dst(skb);
            struct neighbour *n1 = neigh, *n2 = nullptr;
            neigh->arp_queue_len_bytes -= skb->truesize;
            write_unlock_bh(&neigh->lock);
            rcu_read_lock();
            if (dst && dst->ops && dst->ops->neigh_lookup) {
                // An entry that could not be made (a full table) is an
                // error pointer, not one to send through.
                n2 = dst_neigh_lookup_skb(dst, skb);
                if (IS_ERR(n2))
                    n2 = nullptr;
                if (n2)
                    n1 = n2;
            }
            n1->output(n1, skb);
            if (n2)
                neigh_release(n2);
            rcu_read_unlock();
            write_lock_bh(&neigh->lock);
        }
        __skb_queue_purge(&neigh->arp_queue);
        neigh->arp_queue_len_bytes = 0;
    }
out:
    if (update_isrouter)
        neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (neigh->flags | NTF_ROUTER)
                                                         : (neigh->flags & ~NTF_ROUTER);
    write_unlock_bh(&neigh->lock);
    if (notify)
        neigh_update_notify(neigh);
    return err;
}
EXPORT_SYMBOL(neigh_update);

extern "C" void __neigh_set_probe_once(struct neighbour *neigh)
{
    neigh->updated = jiffies;
    if (!(neigh->nud_state & NUD_FAILED))
        return;
    neigh->nud_state = NUD_INCOMPLETE;
    atomic_set(&neigh->probes, neigh_max_probes(neigh));
    neigh_add_timer(neigh, jiffies + NEIGH_VAR(neigh->parms, RETRANS_TIME));
}
EXPORT_SYMBOL(__neigh_set_probe_once);

extern "C" struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr,
                                            struct net_device *dev)
{
    struct neighbour *neigh = neigh_lookup(tbl, saddr, dev);
    if (!neigh && (lladdr || !dev->addr_len)) {
        neigh = neigh_create(tbl, saddr, dev);
        if (IS_ERR(neigh))
            neigh = nullptr;
    }
    if (neigh)
        neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
    return neigh;
}
EXPORT_SYMBOL(neigh_event_ns);

extern "C" void neigh_app_ns(struct neighbour *n)
{
    __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST);
}
EXPORT_SYMBOL(neigh_app_ns);

// ---- Output --------------------------------------------------------------------

// The transmit core may be linked later than this file's first users; an
// image without it has nowhere to send a packet.
#pragma weak dev_queue_xmit

static int neigh_xmit(struct sk_buff *skb)
{
    if (!dev_queue_xmit) {
        kfree_skb(skb);
        return -ENETDOWN;
    }
    return dev_queue_xmit(skb);
}

static void neigh_hh_init(struct neighbour *n, struct dst_entry *dst)
{
    struct net_device *dev = dst->dev;
    __be16 prot = dst->ops->protocol;
    struct hh_cache *hh = &n->hh;
    write_lock_bh(&n->lock);
    // Only one filler: the length is set last.
    if (!hh->hh_len)
        dev->header_ops->cache(n, hh, prot);
    write_unlock_bh(&n->lock);
}

// Builds the header from a consistent snapshot of the address.
static int neigh_build_header(struct neighbour *neigh, struct sk_buff *skb)
{
    struct net_device *dev = neigh->dev;
    int err;
    unsigned int seq;
    do {
        __skb_pull(skb, skb_network_offset(skb));
        seq = read_seqbegin(&neigh->ha_lock);
        err = dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->ha, nullptr, skb->len);
    } while (read_seqretry(&neigh->ha_lock, seq));
    return err;
}

extern "C" int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (!dst) {
        pr_debug("neighbour: %s: dst=%p neigh=%p\n", __func__, dst, neigh);
        kfree_skb(skb);
        return -EINVAL;
    }
    if (neigh_event_send(neigh, skb))
        return 0;
    struct net_device *dev = neigh->dev;
    if (dev->header_ops && dev->header_ops->cache && !neigh->hh.hh_len && dst->dev)
        neigh_hh_init(neigh, dst);
    if (neigh_build_header(neigh, skb) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return neigh_xmit(skb);
}
EXPORT_SYMBOL(neigh_resolve_output);

extern "C" int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb)
{
    if (neigh_build_header(neigh, skb) < 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return neigh_xmit(skb);
}
EXPORT_SYMBOL(neigh_connected_output);

extern "C" int neigh_compat_output(struct neighbour *neigh, struct sk_buff *skb)
{
    struct net_device *dev = neigh->dev;
    __skb_pull(skb, skb_network_offset(skb));
    if (dev_hard_header(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
        dev->header_ops && dev->header_ops->rebuild && dev->header_ops->rebuild(skb))
        return 0;
    return neigh_xmit(skb);
}
EXPORT_SYMBOL(neigh_compat_output);

extern "C" int neigh_direct_output(struct neighbour *, struct sk_buff *skb)
{
    return neigh_xmit(skb);
}
EXPORT_SYMBOL(neigh_direct_output);

extern "C" int neigh_blackhole(struct neighbour *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}
EXPORT_SYMBOL(neigh_blackhole);
