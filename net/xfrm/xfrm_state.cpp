// The security association database of a namespace: state objects, the
// destination, source and SPI tables, insertion, replacement and update,
// lookups, deletion, flush, walks, growth and deferred destruction.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/security.h>
#include <tovra/timekeeping.h>
#include <tovra/workqueue.h>
#include <tovra/mutex.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <tovra/byteorder.h>
#include "xfrm_internal.h"

extern "C" {
// Tables stop growing once they have this many chains. It is read at each check, so a change
// applies from the next insertion on.
unsigned int xfrm_state_hashmax = XFRM_HASH_MAX;
}

// One mutex for all namespaces. It keeps state_hmask still between reading the old size and
// swapping the tables, across allocations made without the state lock.
static DEFINE_MUTEX(hash_resize_mutex);
// Guards every namespace's state_gc_list.
extern "C" {
DEFINE_SPINLOCK(xfrm_state_gc_lock);
}

extern "C" {

// The three chains of a state; the hashes take the mask, so that growth
// can place states in the new tables.
static unsigned int __xfrm_dst_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                    u32 reqid, unsigned short family, unsigned int hmask)
{
    // reqid is mixed in only for this table, so a search through these chains must know it, while
    // the source chains serve searches by addresses alone.
    unsigned int h = family ^ reqid;
    switch (family) {
    case AF_INET:
    case AF_INET6:
        h ^= xfrm::addr_hash(daddr, saddr, family);
        break;
    }
    // Folds the upper half into the bits that the mask keeps: with 8 chains, h = 0x00050000 alone
    // would give 0, folded it gives 5.
    return (h ^ (h >> 16)) & hmask;
}

static unsigned int __xfrm_src_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                    unsigned short family, unsigned int hmask)
{
    unsigned int h = family;
    switch (family) {
    case AF_INET:
    case AF_INET6:
        h ^= xfrm::addr_hash(daddr, saddr, family);
        break;
    }
    return (h ^ (h >> 16)) & hmask;
}

static unsigned int __xfrm_spi_hash(const xfrm_address_t *daddr, __be32 spi, u8 proto,
                                    unsigned short family, unsigned int hmask)
{
    unsigned int h = (__force u32)spi ^ proto;
    switch (family) {
    case AF_INET:
        h ^= ntohl(daddr->a4);
        break;
    case AF_INET6:
        // Only the last 64 bits of the address count. Addresses that share them can share a chain,
        // and the lookup tells them apart by comparing the full address.
        h ^= ntohl(daddr->a6[2] ^ daddr->a6[3]);
        break;
    }
    return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

} // extern "C"

namespace xfrm {

struct hlist_head *state_bydst(struct net *net, const xfrm_address_t *daddr,
                               const xfrm_address_t *saddr, u32 reqid, unsigned short family)
{
    return net->xfrm.state_bydst +
           __xfrm_dst_hash(daddr, saddr, reqid, family, net->xfrm.state_hmask);
}

struct hlist_head *state_bysrc(struct net *net, const xfrm_address_t *daddr,
                               const xfrm_address_t *saddr, unsigned short family)
{
    return net->xfrm.state_bysrc + __xfrm_src_hash(daddr, saddr, family, net->xfrm.state_hmask);
}

struct hlist_head *state_byspi(struct net *net, const xfrm_address_t *daddr, __be32 spi,
                               u8 proto, unsigned short family)
{
    return net->xfrm.state_byspi +
           __xfrm_spi_hash(daddr, spi, proto, family, net->xfrm.state_hmask);
}

extern "C" void xfrm_hash_grow_check(struct net *net, bool have_hash_collision)
{
    // Growth needs a collision at this insertion, room below the limit and more states than the
    // mask: with 8 chains (mask 7), the 8th state can trigger it. The resize is left to a work
    // item because it takes the state lock itself, which the inserting caller holds.
    if (have_hash_collision && (net->xfrm.state_hmask + 1) < xfrm_state_hashmax &&
        net->xfrm.state_num > net->xfrm.state_hmask)
        schedule_work(&net->xfrm.state_hash_work);
}

void start_mtimer(struct xfrm_state *x, long secs)
{
    hrtimer_start(&x->mtimer.timer, ktime_set(secs, 0), HRTIMER_MODE_REL);
}

// Links x into all its tables. State lock held.
void state_link(struct net *net, struct xfrm_state *x, struct hlist_head *dst_chain)
{
    list_add(&x->km.all, &net->xfrm.state_all);
    // Read before x is added, or the chain would never look empty.
    bool collision = !hlist_empty(dst_chain);
    hlist_add_head(&x->bydst, dst_chain);
    hlist_add_head(&x->bysrc, state_bysrc(net, &x->id.daddr, &x->props.saddr, x->props.family));
    // A state with SPI 0 is in no SPI chain, and deletion and growth test the same condition
    // before they touch byspi. Setting id.spi on a linked state therefore has to go together with
    // adding it to its chain, under the state lock.
    if (x->id.spi)
        hlist_add_head(&x->byspi, state_byspi(net, &x->id.daddr, x->id.spi, x->id.proto,
                                              x->props.family));
    net->xfrm.state_num++;
    xfrm_hash_grow_check(net, collision);
}

} // namespace xfrm

using namespace xfrm;

// ---- growth ----

static void xfrm_hash_transfer(struct hlist_head *list, struct hlist_head *ndsttable,
                               struct hlist_head *nsrctable, struct hlist_head *nspitable,
                               unsigned int nhashmask)
{
    struct xfrm_state *x;
    struct hlist_node *tmp;
    // Each linked state is on exactly one destination chain, so walking these moves it once in all
    // three tables. The safe form reads the next node before hlist_add_head overwrites the link.
    // No hlist_del is needed, since the old heads are thrown away whole.
    hlist_for_each_entry_safe(x, tmp, list, bydst) {
        unsigned int h = __xfrm_dst_hash(&x->id.daddr, &x->props.saddr, x->props.reqid,
                                  x->props.family, nhashmask);
        hlist_add_head(&x->bydst, ndsttable + h);
        h = __xfrm_src_hash(&x->id.daddr, &x->props.saddr, x->props.family, nhashmask);
        hlist_add_head(&x->bysrc, nsrctable + h);
        if (x->id.spi) {
            h = __xfrm_spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family,
                                nhashmask);
            hlist_add_head(&x->byspi, nspitable + h);
        }
    }
}

// Doubles the three tables. They are allocated before the state lock is taken, swapped together
// with the mask under it, and the old ones freed after it, so a lookup under the lock sees either
// the old set or the new one.
static void xfrm_state_hash_resize(struct work_struct *work)
{
    struct net *net = container_of(work, struct net, xfrm.state_hash_work);

    mutex_lock(&hash_resize_mutex);
    unsigned int osize = (net->xfrm.state_hmask + 1) * sizeof(struct hlist_head);
    unsigned int nsize = osize * 2;
    struct hlist_head *ndst = xfrm_hash_alloc(nsize);
    // Each allocation depends on the one before, so a null nspi stands for any failure. The old
    // tables then stay in use, and a later colliding insertion can schedule another try.
    struct hlist_head *nsrc = ndst ? xfrm_hash_alloc(nsize) : nullptr;
    struct hlist_head *nspi = nsrc ? xfrm_hash_alloc(nsize) : nullptr;
    if (!nspi) {
        if (nsrc)
            xfrm_hash_free(nsrc, nsize);
        if (ndst)
            xfrm_hash_free(ndst, nsize);
        mutex_unlock(&hash_resize_mutex);
        return;
    }

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    unsigned int nhashmask = (nsize / sizeof(struct hlist_head)) - 1U;
    for (int i = net->xfrm.state_hmask; i >= 0; i--)
        xfrm_hash_transfer(net->xfrm.state_bydst + i, ndst, nsrc, nspi, nhashmask);
    struct hlist_head *odst = net->xfrm.state_bydst;
    struct hlist_head *osrc = net->xfrm.state_bysrc;
    struct hlist_head *ospi = net->xfrm.state_byspi;
    net->xfrm.state_bydst = ndst;
    net->xfrm.state_bysrc = nsrc;
    net->xfrm.state_byspi = nspi;
    net->xfrm.state_hmask = nhashmask;
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);

    xfrm_hash_free(odst, osize);
    xfrm_hash_free(osrc, osize);
    xfrm_hash_free(ospi, osize);
    mutex_unlock(&hash_resize_mutex);
}

// ---- objects ----

static void xfrm_state_gc_destroy(struct xfrm_state *x)
{
    // Both timers lead back to x, so they are stopped before anything is freed. del_timer_sync
    // also waits for a handler that is already running, which is why this must not be called with
    // x->lock held.
    tasklet_hrtimer_cancel(&x->mtimer);
    del_timer_sync(&x->rtimer);
    kfree(x->aalg);
    kfree(x->ealg);
    kfree(x->calg);
    kfree(x->aead);
    kfree(x->encap);
    kfree(x->coaddr);
    kfree(x->replay_esn);
    kfree(x->preplay_esn);
    if (x->inner_mode)
        xfrm_put_mode(x->inner_mode);
    if (x->inner_mode_iaf)
        xfrm_put_mode(x->inner_mode_iaf);
    if (x->outer_mode)
        xfrm_put_mode(x->outer_mode);
    if (x->type) {
        if (x->type->destructor)
            x->type->destructor(x);
        xfrm_put_type(x->type);
    }
    security_xfrm_state_free(x);
    kfree(x);
}

extern "C" {
static void xfrm_state_gc_task(struct work_struct *work)
{
    struct net *net = container_of(work, struct net, xfrm.state_gc_work);
    struct hlist_head gc_list;
    struct xfrm_state *x;
    struct hlist_node *tmp;

    // Takes the whole list in one step and destroys outside the lock, since stopping the timers
    // may wait. States queued meanwhile land on the emptied list and schedule the work again.
    spin_lock_bh(&xfrm_state_gc_lock);
    hlist_move_list(&net->xfrm.state_gc_list, &gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);

    hlist_for_each_entry_safe(x, tmp, &gc_list, gclist)
        xfrm_state_gc_destroy(x);
}
}

// Returns null without memory, else a state in no table, with one reference. Once the state is
// inserted, that reference is the one __xfrm_state_delete drops. km.state is still zero, so the
// caller has to set it.
extern "C" struct xfrm_state *xfrm_state_alloc(struct net *net)
{
    auto *x = (struct xfrm_state *)kzalloc(sizeof(struct xfrm_state), GFP_ATOMIC);
    if (!x)
        return nullptr;
    write_pnet(&x->xs_net, net);
    atomic_set(&x->refcnt, 1);
    atomic_set(&x->tunnel_users, 0);
    INIT_LIST_HEAD(&x->km.all);
    INIT_HLIST_NODE(&x->bydst);
    INIT_HLIST_NODE(&x->bysrc);
    INIT_HLIST_NODE(&x->byspi);
    tasklet_hrtimer_init(&x->mtimer, xfrm_timer_handler, CLOCK_BOOTTIME, HRTIMER_MODE_ABS);
    setup_timer(&x->rtimer, xfrm_replay_timer_handler, (unsigned long)x);
    x->curlft.add_time = get_seconds();
    x->lft.soft_byte_limit = XFRM_INF;
    x->lft.soft_packet_limit = XFRM_INF;
    x->lft.hard_byte_limit = XFRM_INF;
    x->lft.hard_packet_limit = XFRM_INF;
    x->replay_maxage = 0;
    x->replay_maxdiff = 0;
    x->inner_mode = nullptr;
    x->inner_mode_iaf = nullptr;
    spin_lock_init(&x->lock);
    return x;
}
EXPORT_SYMBOL(xfrm_state_alloc);

// Only queues x. The last put can come with locks held or where sleeping is not allowed, while the
// destruction waits for timers.
extern "C" void __xfrm_state_destroy(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    WARN_ON(x->km.state != XFRM_STATE_DEAD);
    spin_lock_bh(&xfrm_state_gc_lock);
    hlist_add_head(&x->gclist, &net->xfrm.state_gc_list);
    spin_unlock_bh(&xfrm_state_gc_lock);
    schedule_work(&net->xfrm.state_gc_work);
}
EXPORT_SYMBOL(__xfrm_state_destroy);

// x->lock held.
extern "C" int __xfrm_state_delete(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    // Makes deletion happen once: of two callers that each hold a reference, the second finds the
    // state dead and gets -ESRCH, so links and creation reference are not dropped twice.
    if (x->km.state == XFRM_STATE_DEAD)
        return -ESRCH;
    x->km.state = XFRM_STATE_DEAD;
    // Expects bottom halves to be off already, as xfrm_state_delete leaves them. The order is
    // x->lock first, then the state lock, so code holding the state lock must release it before it
    // deletes a state.
    spin_lock(&net->xfrm.xfrm_state_lock);
    list_del(&x->km.all);
    INIT_LIST_HEAD(&x->km.all);
    hlist_del(&x->bydst);
    hlist_del(&x->bysrc);
    if (x->id.spi)
        hlist_del(&x->byspi);
    net->xfrm.state_num--;
    spin_unlock(&net->xfrm.xfrm_state_lock);
    // The creation reference: the state goes with the last user's put.
    xfrm_state_put(x);
    return 0;
}
EXPORT_SYMBOL(__xfrm_state_delete);

extern "C" int xfrm_state_delete(struct xfrm_state *x)
{
    spin_lock_bh(&x->lock);
    int err = __xfrm_state_delete(x);
    spin_unlock_bh(&x->lock);
    return err;
}
EXPORT_SYMBOL(xfrm_state_delete);

extern "C" void xfrm_state_delete_tunnel(struct xfrm_state *x)
{
    struct xfrm_state *t = x->tunnel;
    if (!t)
        return;
    // The count still includes the use by x, which is taken off just below. Reading 2 means that a
    // single count remains after x lets go, and then t is deleted too.
    if (atomic_read(&t->tunnel_users) == 2)
        (void)xfrm_state_delete(t);
    atomic_dec(&t->tunnel_users);
    xfrm_state_put(t);
    x->tunnel = nullptr;
}
EXPORT_SYMBOL(xfrm_state_delete_tunnel);

// ---- flush ----

// State lock held.
static int xfrm_state_flush_secctx_check(struct net *net, u8 proto,
                                         struct xfrm_audit *audit_info)
{
    // Asks about all matching states before the first is deleted, so that one refusal leaves the
    // database as it was instead of half flushed.
    for (unsigned int i = 0; i <= net->xfrm.state_hmask; i++) {
        struct xfrm_state *x;
        hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
            if (!xfrm_id_proto_match(x->id.proto, proto))
                continue;
            if (int err = security_xfrm_state_delete(x); err) {
                xfrm_audit_state_delete(x, 0, audit_info->loginuid, audit_info->sessionid,
                                        audit_info->secid);
                return err;
            }
        }
    }
    return 0;
}

// Deletes the states that match proto, except those for which xfrm_state_kern holds. Returns 0 if
// at least one went, -ESRCH if none did, or the security check's error with nothing deleted.
extern "C" int xfrm_state_flush(struct net *net, u8 proto, struct xfrm_audit *audit_info)
{
    int err = 0;
    bool deleted = false;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    err = xfrm_state_flush_secctx_check(net, proto, audit_info);
    if (err)
        goto out;
    err = -ESRCH;
    for (unsigned int i = 0; i <= net->xfrm.state_hmask; i++) {
        struct xfrm_state *x;
restart:
        hlist_for_each_entry(x, net->xfrm.state_bydst + i, bydst) {
            if (xfrm_state_kern(x) || !xfrm_id_proto_match(x->id.proto, proto))
                continue;
            // xfrm_state_delete takes x->lock and then the state lock, so the state lock is let go
            // here, and the reference keeps x alive meanwhile. If someone else deletes x first,
            // err is -ESRCH and the audit record tells of a failure.
            xfrm_state_hold(x);
            spin_unlock_bh(&net->xfrm.xfrm_state_lock);
            err = xfrm_state_delete(x);
            xfrm_audit_state_delete(x, err ? 0 : 1, audit_info->loginuid,
                                    audit_info->sessionid, audit_info->secid);
            xfrm_state_put(x);
            if (!err)
                deleted = true;
            spin_lock_bh(&net->xfrm.xfrm_state_lock);
            // The tables may have grown meanwhile.
            if (i > net->xfrm.state_hmask)
                break;
            // The chain may have changed while unlocked, so x can no longer lead to a next entry
            // and the chain starts over. Growth loses no state: when 8 chains become 16, those of
            // chain 3 sit in 3 or 11, none of them behind the loop, which reads state_hmask anew.
            goto restart;
        }
    }
    if (deleted)
        err = 0;
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_state_flush);

extern "C" void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    si->sadcnt = net->xfrm.state_num;
    si->sadhcnt = net->xfrm.state_hmask;
    si->sadhmcnt = xfrm_state_hashmax;
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_sad_getinfo);

// ---- lookups (state lock held for the __ forms) ----

namespace xfrm {

// Returns the match with a reference that the caller must put, or null. km.state is not looked at,
// so a state that is not valid can come back and the caller has to test for it.
struct xfrm_state *__xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                       __be32 spi, u8 proto, unsigned short family)
{
    struct xfrm_state *x;
    hlist_for_each_entry(x, state_byspi(net, daddr, spi, proto, family), byspi) {
        if (x->props.family != family || x->id.spi != spi || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family))
            continue;
        // mark.m selects the bits that count and mark.v is their wanted value: m = 0xff and v =
        // 0x10 accept 0x310 and refuse 0x11. With both 0, any mark fits.
        if ((mark & x->mark.m) != x->mark.v)
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}

extern "C" {
static struct xfrm_state *__xfrm_state_lookup_byaddr(struct net *net, u32 mark,
                                                     const xfrm_address_t *daddr,
                                                     const xfrm_address_t *saddr, u8 proto,
                                                     unsigned short family)
{
    struct xfrm_state *x;
    hlist_for_each_entry(x, state_bysrc(net, daddr, saddr, family), bysrc) {
        if (x->props.family != family || x->id.proto != proto ||
            !xfrm_addr_equal(&x->id.daddr, daddr, family) ||
            !xfrm_addr_equal(&x->props.saddr, saddr, family))
            continue;
        if ((mark & x->mark.m) != x->mark.v)
            continue;
        xfrm_state_hold(x);
        return x;
    }
    return nullptr;
}
}

struct xfrm_state *__xfrm_state_locate(struct xfrm_state *x, bool use_spi,
                                       unsigned short family)
{
    struct net *net = xs_net(x);
    // Searches with the mark that a packet for x would carry, so it finds a state that would
    // accept the same packet.
    u32 mark = x->mark.v & x->mark.m;
    if (use_spi)
        return __xfrm_state_lookup(net, mark, &x->id.daddr, x->id.spi, x->id.proto, family);
    return __xfrm_state_lookup_byaddr(net, mark, &x->id.daddr, &x->props.saddr, x->id.proto,
                                      family);
}

} // namespace xfrm

extern "C" struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark,
                                                const xfrm_address_t *daddr, __be32 spi,
                                                u8 proto, unsigned short family)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __xfrm_state_lookup(net, mark, daddr, spi, proto, family);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_state_lookup);

extern "C" struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark,
                                                       const xfrm_address_t *daddr,
                                                       const xfrm_address_t *saddr, u8 proto,
                                                       unsigned short family)
{
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    struct xfrm_state *x = __xfrm_state_lookup_byaddr(net, mark, daddr, saddr, proto, family);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return x;
}
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);

extern "C" struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi,
                                                      unsigned short family)
{
    struct xfrm_state_walk *w;
    struct xfrm_state *ret = nullptr;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    // Goes through the list of all states because the SPI table can only be searched with
    // destination and protocol as well. If several states share the SPI and family, the first in
    // the list is returned.
    list_for_each_entry(w, &net->xfrm.state_all, all) {
        // Walk cursors are dead entries without a state around them.
        if (w->state == XFRM_STATE_DEAD)
            continue;
        struct xfrm_state *x = container_of(w, struct xfrm_state, km);
        if (x->props.family != family || x->id.spi != spi)
            continue;
        xfrm_state_hold(x);
        ret = x;
        break;
    }
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return ret;
}
EXPORT_SYMBOL(xfrm_state_lookup_byspi);

extern "C" struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark,
                                                  xfrm_address_t *daddr, xfrm_address_t *saddr,
                                                  unsigned short family, u8 mode, u8 proto,
                                                  u32 reqid)
{
    struct xfrm_state *x, *rx = nullptr;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    hlist_for_each_entry(x, state_bydst(net, daddr, saddr, reqid, family), bydst) {
        // Beyond what the lookups above compare, this asks for mode, reqid and XFRM_STATE_VALID,
        // so an acquire state is passed over.
        if (x->props.family == family && x->props.reqid == reqid &&
            (mark & x->mark.m) == x->mark.v && !(x->props.flags & XFRM_STATE_WILDRECV) &&
            xfrm_addr_equal(&x->id.daddr, daddr, family) &&
            (xfrm_addr_equal(&x->props.saddr, saddr, family) ||
             xfrm_addr_any(&x->props.saddr, family) || xfrm_addr_any(saddr, family)) &&
            mode == x->props.mode && proto == x->id.proto && x->km.state == XFRM_STATE_VALID) {
            rx = x;
            break;
        }
    }
    if (rx)
        xfrm_state_hold(rx);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return rx;
}
EXPORT_SYMBOL(xfrm_stateonly_find);

// ---- insertion ----

extern "C" {
// Raises genid in the states that xnew joins: same family, reqid and addresses, and a mark that
// fits. Whoever remembered a state's genid can tell from the difference that its choice may be out
// of date. It runs before xnew is linked, so that xnew is not counted among them.
static void __xfrm_state_bump_genids(struct xfrm_state *xnew)
{
    struct net *net = xs_net(xnew);
    unsigned short family = xnew->props.family;
    u32 reqid = xnew->props.reqid;
    u32 mark = xnew->mark.v & xnew->mark.m;
    struct xfrm_state *x;
    hlist_for_each_entry(x, state_bydst(net, &xnew->id.daddr, &xnew->props.saddr, reqid, family),
                         bydst) {
        if (x->props.family == family && x->props.reqid == reqid &&
            (mark & x->mark.m) == x->mark.v && xfrm_addr_equal(&x->id.daddr, &xnew->id.daddr, family) &&
            xfrm_addr_equal(&x->props.saddr, &xnew->props.saddr, family))
            x->genid++;
    }
}

// State lock held.
static void __xfrm_state_insert(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    // The tables take no reference of their own but live on the one from xfrm_state_alloc, which
    // deletion drops. A caller that goes on using x after inserting it needs its own hold.
    x->genid = 0;
    state_link(net, x, state_bydst(net, &x->id.daddr, &x->props.saddr, x->props.reqid,
                                   x->props.family));
    start_mtimer(x, 1);
    if (x->replay_maxage)
        mod_timer(&x->rtimer, jiffies + x->replay_maxage);
}
} // extern "C"

extern "C" void xfrm_state_insert(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_state_insert);

// Adds x unless an equal state exists, and retires the acquire state that x answers. On -EEXIST x
// is not linked and its reference stays with the caller.
extern "C" int xfrm_state_add(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    struct xfrm_state *x1, *to_put = nullptr;
    unsigned short family = x->props.family;
    bool use_spi = xfrm_id_proto_match(x->id.proto, IPSEC_PROTO_ANY);
    u32 mark = x->mark.v & x->mark.m;
    int err;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    x1 = __xfrm_state_locate(x, use_spi, family);
    if (x1) {
        // Whatever x1 holds at the end is deleted, so it is cleared here: the existing state must
        // stay and only the lookup's reference goes back.
        to_put = x1;
        x1 = nullptr;
        err = -EEXIST;
        goto out;
    }
    if (use_spi && x->km.seq) {
        // The answer to an acquire request carries the request's sequence number. If that number
        // leads to another destination or protocol, the state found is only put, and the search
        // below goes on by attributes.
        x1 = __xfrm_find_acq_byseq(net, mark, x->km.seq);
        if (x1 && (x1->id.proto != x->id.proto ||
                   !xfrm_addr_equal(&x1->id.daddr, &x->id.daddr, family))) {
            to_put = x1;
            x1 = nullptr;
        }
    }
    if (use_spi && !x1)
        x1 = __find_acq_core(net, &x->mark, family, x->props.mode, x->props.reqid, x->id.proto,
                             &x->id.daddr, &x->props.saddr, 0);
    __xfrm_state_bump_genids(x);
    __xfrm_state_insert(x);
    err = 0;
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    // Deleted after the unlock, as deletion takes the state lock itself. By then x is linked, so
    // there is no moment in which neither the acquire state nor its answer is in the tables.
    if (x1) {
        (void)xfrm_state_delete(x1);
        xfrm_state_put(x1);
    }
    if (to_put)
        xfrm_state_put(to_put);
    return err;
}
EXPORT_SYMBOL(xfrm_state_add);

// Brings the state that x names up to date. An acquire state gives way to x, which is inserted
// itself; a valid one keeps its place and takes over settings from x, whose reference is then
// dropped. On error x stays with the caller.
extern "C" int xfrm_state_update(struct xfrm_state *x)
{
    struct net *net = xs_net(x);
    struct xfrm_state *x1, *to_put = nullptr;
    bool use_spi = xfrm_id_proto_match(x->id.proto, IPSEC_PROTO_ANY);
    int err;

    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    x1 = __xfrm_state_locate(x, use_spi, x->props.family);
    err = -ESRCH;
    if (!x1)
        goto out;
    if (xfrm_state_kern(x1)) {
        to_put = x1;
        err = -EEXIST;
        goto out;
    }
    if (x1->km.state == XFRM_STATE_ACQ) {
        __xfrm_state_insert(x);
        // Marks that x went into the tables, for the branch after the unlock.
        x = nullptr;
    }
    err = 0;
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    if (to_put)
        xfrm_state_put(to_put);
    if (err)
        return err;
    if (!x) {
        // The acquire state was answered by the new one.
        (void)xfrm_state_delete(x1);
        xfrm_state_put(x1);
        return 0;
    }

    err = -EINVAL;
    spin_lock_bh(&x1->lock);
    // The state lock was released, so x1 may have expired or been deleted since. Nothing is copied
    // then, and the result is -EINVAL.
    if (likely(x1->km.state == XFRM_STATE_VALID)) {
        if (x->encap && x1->encap)
            memcpy(x1->encap, x->encap, sizeof(*x1->encap));
        if (x->coaddr && x1->coaddr)
            memcpy(x1->coaddr, x->coaddr, sizeof(*x1->coaddr));
        if (!use_spi && memcmp(&x1->sel, &x->sel, sizeof(x1->sel)))
            memcpy(&x1->sel, &x->sel, sizeof(x1->sel));
        memcpy(&x1->lft, &x->lft, sizeof(x1->lft));
        // The new limits start over: the dying mark goes, the timer runs again in a second, and a
        // state already in use is checked against them at once instead of waiting for its next
        // packet.
        x1->km.dying = 0;
        start_mtimer(x1, 1);
        if (x1->curlft.use_time)
            (void)xfrm_state_check_expire(x1);
        err = 0;
        // x was never linked, so it is marked dead by hand, as __xfrm_state_destroy expects, and
        // the put drops its creation reference.
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
    spin_unlock_bh(&x1->lock);
    xfrm_state_put(x1);
    return err;
}
EXPORT_SYMBOL(xfrm_state_update);

// ---- walks ----

extern "C" void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto)
{
    INIT_LIST_HEAD(&walk->all);
    walk->proto = proto;
    walk->state = XFRM_STATE_DEAD;
    walk->seq = 0;
}
EXPORT_SYMBOL(xfrm_state_walk_init);

extern "C" int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
                               int (*func)(struct xfrm_state *, int, void *), void *data)
{
    struct xfrm_state_walk *x;
    int err = 0;

    // A walk that has delivered states and has no place in the list is finished; a further call
    // returns 0 without calling func.
    if (walk->seq != 0 && list_empty(&walk->all))
        return 0;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    // A new walk starts at the first entry. A stopped one goes on from its own cursor, which is
    // dead and therefore skipped.
    if (list_empty(&walk->all))
        x = list_first_entry(&net->xfrm.state_all, struct xfrm_state_walk, all);
    else
        x = list_entry(&walk->all, struct xfrm_state_walk, all);
    list_for_each_entry_from(x, &net->xfrm.state_all, all) {
        if (x->state == XFRM_STATE_DEAD)
            continue;
        struct xfrm_state *state = container_of(x, struct xfrm_state, km);
        if (!xfrm_id_proto_match(state->id.proto, walk->proto))
            continue;
        err = func(state, walk->seq, data);
        if (err) {
            // The cursor goes in front of the state that func refused, so the next call offers
            // that one again with the same seq. Being an entry of its own, it keeps the place even
            // if that state is deleted between the calls.
            list_move_tail(&walk->all, &x->all);
            goto out;
        }
        walk->seq++;
    }
    if (walk->seq == 0) {
        err = -ENOENT;
        goto out;
    }
    list_del_init(&walk->all);
out:
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_state_walk);

// Needed after a walk that stopped early: its cursor is still in state_all, and the list would go
// on pointing to it after the caller's memory is gone. For a finished walk it does nothing.
extern "C" void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net)
{
    if (list_empty(&walk->all))
        return;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    list_del(&walk->all);
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
}
EXPORT_SYMBOL(xfrm_state_walk_done);

// ---- the rest ----

extern "C" u32 xfrm_state_mtu(struct xfrm_state *x, int mtu)
{
    u32 res;
    spin_lock_bh(&x->lock);
    // Without a valid state or a type that can tell, only header_len is taken off.
    if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu)
        res = x->type->get_mtu(x, mtu);
    else
        res = mtu - x->props.header_len;
    spin_unlock_bh(&x->lock);
    return res;
}

extern "C" int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n,
                              unsigned short family, struct net *net)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    // Without a sorter the given order stays. Only the pointers are copied, and no references are
    // taken.
    if (afinfo->tmpl_sort)
        err = afinfo->tmpl_sort(dst, src, n);
    else
        memcpy(dst, src, n * sizeof(*dst));
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_tmpl_sort);

extern "C" int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n,
                               unsigned short family)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    // The namespace comes from the first entry, so src must hold at least one state.
    struct net *net = xs_net(*src);
    int err = 0;
    spin_lock_bh(&net->xfrm.xfrm_state_lock);
    if (afinfo->state_sort)
        err = afinfo->state_sort(dst, src, n);
    else
        memcpy(dst, src, n * sizeof(*dst));
    spin_unlock_bh(&net->xfrm.xfrm_state_lock);
    xfrm_state_put_afinfo(afinfo);
    return err;
}
EXPORT_SYMBOL(xfrm_state_sort);

extern "C" int xfrm_state_init(struct net *net)
{
    // 8 chains to start with, hence the mask 7 below. The number has to be a power of two because
    // chains are picked by mask, and doubling keeps it one.
    unsigned int sz = 8 * sizeof(struct hlist_head);

    INIT_LIST_HEAD(&net->xfrm.state_all);
    net->xfrm.state_bydst = xfrm_hash_alloc(sz);
    net->xfrm.state_bysrc = net->xfrm.state_bydst ? xfrm_hash_alloc(sz) : nullptr;
    net->xfrm.state_byspi = net->xfrm.state_bysrc ? xfrm_hash_alloc(sz) : nullptr;
    if (!net->xfrm.state_byspi) {
        if (net->xfrm.state_bysrc)
            xfrm_hash_free(net->xfrm.state_bysrc, sz);
        if (net->xfrm.state_bydst)
            xfrm_hash_free(net->xfrm.state_bydst, sz);
        return -ENOMEM;
    }
    net->xfrm.state_hmask = 7;
    net->xfrm.state_num = 0;
    INIT_WORK(&net->xfrm.state_hash_work, xfrm_state_hash_resize);
    INIT_HLIST_HEAD(&net->xfrm.state_gc_list);
    INIT_WORK(&net->xfrm.state_gc_work, xfrm_state_gc_task);
    spin_lock_init(&net->xfrm.xfrm_state_lock);
    return 0;
}

extern "C" void xfrm_state_fini(struct net *net)
{
    struct xfrm_audit audit_info = { .secid = 0, .loginuid = INVALID_UID, .sessionid = (u32)-1 };

    // A resize still queued would swap the tables while they are being taken down, so it is
    // finished first.
    flush_work(&net->xfrm.state_hash_work);
    (void)xfrm_state_flush(net, IPSEC_PROTO_ANY, &audit_info);
    // Deletion only queues the states; waiting for the work gets them destroyed while net still
    // exists.
    flush_work(&net->xfrm.state_gc_work);
    WARN_ON(!list_empty(&net->xfrm.state_all));
    // Taken from the current mask, since the tables may have grown beyond the first 8 chains and
    // are freed by their size.
    unsigned int sz = (net->xfrm.state_hmask + 1) * sizeof(struct hlist_head);
    WARN_ON(!hlist_empty(net->xfrm.state_byspi));
    xfrm_hash_free(net->xfrm.state_byspi, sz);
    WARN_ON(!hlist_empty(net->xfrm.state_bysrc));
    xfrm_hash_free(net->xfrm.state_bysrc, sz);
    WARN_ON(!hlist_empty(net->xfrm.state_bydst));
    xfrm_hash_free(net->xfrm.state_bydst, sz);
}
