// The security policy database of a namespace: policy objects, the
// per-direction selector tables and inexact lists, the index table, index
// generation, insertion with replacement, deletion, flush, resumable walks,
// table growth and the policies' lifetime timer.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/security.h>
#include <tovra/audit.h>
#include <tovra/cred.h>
#include <tovra/timekeeping.h>
#include <tovra/workqueue.h>
#include <tovra/mutex.h>
#include <tovra/export.h>
#include <tovra/byteorder.h>
#include "xfrm_internal.h"

extern "C" {
// Upper bound on slots for the selector and index tables: a table whose hmask + 1 has reached it
// is not doubled again, and its chains simply grow longer.
unsigned int xfrm_policy_hashmax = XFRM_HASH_MAX;
}

// Shared by all namespaces; changed under the calling namespace's policy lock.
extern "C" {
// Advances by 8 so that the low three bits stay free for the direction that xfrm_gen_index ORs in.
u32 idx_generator;
DEFINE_MUTEX(hash_resize_mutex);
}

extern "C" {
static void xfrm_policy_timer(unsigned long data);
}

namespace xfrm {

// Sum and XOR are commutative, so swapping source and destination gives the same value. The result
// is not yet folded or masked; sel_hash and direct_hash do that in the same way.
unsigned int addr_hash(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family)
{
    switch (family) {
    case AF_INET:
        return ntohl(d->a4 + s->a4);
    case AF_INET6:
        return ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
    }
    return 0;
}

// The chain position of an exact selector, or hmask + 1 for an inexact one.
static unsigned int sel_hash(const struct xfrm_selector *sel, unsigned short family,
                             unsigned int hmask)
{
    unsigned int h;
    switch (family) {
    case AF_INET:
        // Only a pair of full host addresses can be found by hashing a packet's addresses. A
        // shorter prefix on either side covers many addresses, so such a selector has no single
        // slot.
        if (sel->prefixlen_d != 32 || sel->prefixlen_s != 32)
            return hmask + 1;
        h = addr_hash(&sel->daddr, &sel->saddr, family);
        break;
    case AF_INET6:
        if (sel->prefixlen_d != 128 || sel->prefixlen_s != 128)
            return hmask + 1;
        h = addr_hash(&sel->daddr, &sel->saddr, family);
        break;
    default:
        h = 0;
        break;
    }
    // Folding the upper half down lets the high bits choose a slot in a small table: h =
    // 0x00050003 with hmask 7 gives 5 ^ 3 = 6. The result never exceeds hmask, which leaves hmask
    // + 1 free as the inexact marker.
    return (h ^ (h >> 16)) & hmask;
}

// Must fold exactly as sel_hash does. If the two differed, a lookup by address would search
// another chain than the one an exact policy was linked into.
static unsigned int direct_hash(const xfrm_address_t *d, const xfrm_address_t *s,
                                unsigned short family, unsigned int hmask)
{
    unsigned int h = addr_hash(d, s, family);
    return (h ^ (h >> 16)) & hmask;
}

// Generated indexes of one direction share their low three bits, so higher bits are folded in:
// with hmask 7, index 0x009 falls in slot 1 and 0x109 in slot 0.
static unsigned int idx_hash(u32 index, unsigned int hmask)
{
    return (index ^ (index >> 8)) & hmask;
}

// The returned head is good only while the policy lock is held, since a resize replaces the table
// it points into. The head of the inexact list sits in the namespace itself and does not move.
struct hlist_head *policy_hash_bysel(struct net *net, const struct xfrm_selector *sel,
                                     unsigned short family, int dir)
{
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
    unsigned int hash = sel_hash(sel, family, hmask);
    if (hash == hmask + 1)
        return &net->xfrm.policy_inexact[dir];
    return net->xfrm.policy_bydst[dir].table + hash;
}

// For callers that have plain addresses and no selector. It reaches the hashed chains only;
// policies with shorter prefixes are on policy_inexact and have to be searched separately.
struct hlist_head *policy_hash_direct(struct net *net, const xfrm_address_t *daddr,
                                      const xfrm_address_t *saddr, unsigned short family,
                                      int dir)
{
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
    return net->xfrm.policy_bydst[dir].table + direct_hash(daddr, saddr, family, hmask);
}

bool sec_ctx_match(const struct xfrm_sec_ctx *a, const struct xfrm_sec_ctx *b)
{
    // Two absent contexts match, while a present one never matches an absent one. Without this
    // test the comparison below would dereference null.
    if (!a || !b)
        return !a && !b;
    return a->ctx_sid == b->ctx_sid && a->ctx_doi == b->ctx_doi && a->ctx_alg == b->ctx_alg;
}

// Whether a selector can be stored: a known family and prefix lengths that fit
// its addresses (a longer prefix would read past the address when matched).
bool selector_valid(const struct xfrm_selector *sel)
{
    switch (sel->family) {
    case AF_INET:
        return sel->prefixlen_d <= 32 && sel->prefixlen_s <= 32;
    case AF_INET6:
        return sel->prefixlen_d <= 128 && sel->prefixlen_s <= 128;
    }
    return false;
}

} // namespace xfrm

using namespace xfrm;

static bool selector_cmp(const struct xfrm_selector *a, const struct xfrm_selector *b)
{
    // Compares raw bytes, so padding and the address bytes that IPv4 leaves unused count too.
    // Selectors must be zeroed before they are filled in, or equal ones will not be recognised as
    // duplicates.
    return memcmp(a, b, sizeof(*a)) == 0;
}

// Decides whether a new policy (pol) replaces an old one. An identical value and mask match at any
// priority; otherwise the new mark must fall under the old one at equal priority. For example, old
// 0x1/0xf and new 0x11/0xff: 0x11 & 0xf is 0x1, so they match if their priorities are equal.
static bool xfrm_policy_mark_match(const struct xfrm_policy *pol, const struct xfrm_policy *old)
{
    u32 mark = pol->mark.v & pol->mark.m;
    if (old->mark.v == pol->mark.v && old->mark.m == pol->mark.m)
        return true;
    return (mark & old->mark.m) == old->mark.v && pol->priority == old->priority;
}

// ---- objects ----

extern "C" {
// Gives the flow cache a reference of its own, which xfrm_policy_flo_delete drops later. A killed
// policy yields null, so a stale cache entry is not handed out again.
static struct flow_cache_object *xfrm_policy_flo_get(struct flow_cache_object *flo)
{
    auto *pol = container_of(flo, struct xfrm_policy, flo);
    if (pol->walk.dead)
        return nullptr;
    xfrm_pol_hold(pol);
    return flo;
}

static int xfrm_policy_flo_check(struct flow_cache_object *flo)
{
    return !container_of(flo, struct xfrm_policy, flo)->walk.dead;
}

static void xfrm_policy_flo_delete(struct flow_cache_object *flo)
{
    xfrm_pol_put(container_of(flo, struct xfrm_policy, flo));
}
}

extern "C" const struct flow_cache_ops xfrm_policy_fc_ops = {
    .get = xfrm_policy_flo_get,
    .check = xfrm_policy_flo_check,
    .delete_ = xfrm_policy_flo_delete,
};

// The single initial reference belongs to the caller; linking the policy takes another. The zeroed
// memory leaves walk.dead at 0, index at 0 (none requested) and the lifetime limits at 0 (no
// limit).
extern "C" struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp)
{
    auto *policy = (struct xfrm_policy *)kzalloc(sizeof(struct xfrm_policy), gfp);
    if (!policy)
        return nullptr;
    write_pnet(&policy->xp_net, net);
    INIT_LIST_HEAD(&policy->walk.all);
    INIT_HLIST_NODE(&policy->bydst);
    INIT_HLIST_NODE(&policy->byidx);
    rwlock_init(&policy->lock);
    atomic_set(&policy->refcnt, 1);
    skb_queue_head_init(&policy->polq.hold_queue);
    setup_timer(&policy->timer, xfrm_policy_timer, (unsigned long)policy);
    setup_timer(&policy->polq.hold_timer, xfrm_policy_queue_process, (unsigned long)policy);
    policy->flo.ops = &xfrm_policy_fc_ops;
    return policy;
}
EXPORT_SYMBOL(xfrm_policy_alloc);

extern "C" void xfrm_policy_destroy(struct xfrm_policy *policy)
{
    // Runs when no reference is left. The policy must have been marked dead first, even one that
    // was never linked. A pending timer owns a reference, so finding one here means the counting
    // went wrong and the handler would run on freed memory.
    BUG_ON(!policy->walk.dead);
    if (timer_pending(&policy->timer) || timer_pending(&policy->polq.hold_timer))
        BUG();
    security_xfrm_policy_free(policy->security);
    kfree(policy);
}
EXPORT_SYMBOL(xfrm_policy_destroy);

extern "C" void xfrm_pols_put(struct xfrm_policy **pols, int npols)
{
    // Drops the references from last to first; a count of zero or less does nothing.
    while (--npols >= 0)
        xfrm_pol_put(pols[npols]);
}
EXPORT_SYMBOL(xfrm_pols_put);

// Call it once, after unlinking the policy, and without holding its lock. It consumes the
// reference the database held, so a caller that uses the policy afterwards needs its own.
extern "C" void xfrm_policy_kill(struct xfrm_policy *policy)
{
    // Marked under the lock the lifetime timer tests it under: a handler
    // that found the policy alive has re-armed before the cancel below.
    write_lock_bh(&policy->lock);
    policy->walk.dead = 1;
    write_unlock_bh(&policy->lock);
    atomic_inc(&policy->genid);
    // A pending timer owns a reference. del_timer returns nonzero only when it took a pending
    // timer off, and then that reference is dropped here; a handler that is already running drops
    // its own.
    if (del_timer(&policy->polq.hold_timer))
        xfrm_pol_put(policy);
    skb_queue_purge(&policy->polq.hold_queue);
    if (del_timer(&policy->timer))
        xfrm_pol_put(policy);
    xfrm_pol_put(policy);
}

// ---- lifetime timer ----

// A far limit is looked at again once a day: a timer armed near LONG_MAX
// jiffies ahead upsets the idle CPUs' next-timer reckoning.
#define XFRM_POL_LONGEST_WAIT (86400UL * HZ)

// The comparison is made in seconds, before multiplying, so a huge limit cannot overflow: 30 gives
// 30 * HZ, 100000 gives one day. Waking early does no harm because the handler works out the time
// left afresh.
static unsigned long make_jiffies(u64 secs)
{
    if (secs >= XFRM_POL_LONGEST_WAIT / HZ)
        return XFRM_POL_LONGEST_WAIT;
    return (unsigned long)secs * HZ;
}

// Seconds left of a limit counted from base, 0 once it has passed. Taken
// from the time elapsed in 64 bits: a limit of decades (or all ones) summed
// into a long would wrap into one that has already passed.
static u64 secs_left(u64 limit, u64 base, u64 now)
{
    // With limit 100 and base 1000, now = 1030 leaves 70 and now = 1100 leaves 0. If the clock has
    // been set back before base, the elapsed time counts as 0 and the whole limit remains.
    u64 elapsed = now > base ? now - base : 0;
    return limit > elapsed ? limit - elapsed : 0;
}

// Called by the lifetime timer with the policy's read lock held, after the policy was found alive
// and before the timer is re-armed. A hook must not sleep or take that lock for writing.
void (*xfrm_policy_timer_alive_hook)(struct xfrm_policy *xp);

// Runs with the reference that the armed timer owned and drops it on every way out. Re-arming
// takes a new one, so the count stays balanced however often the timer fires.
static void xfrm_policy_timer(unsigned long data)
{
    auto *xp = (struct xfrm_policy *)data;
    u64 now = get_seconds();
    u64 next = 0;
    bool have_next = false;
    bool warn = false;
    int dir;

    read_lock(&xp->lock);
    if (unlikely(xp->walk.dead))
        goto out;
    // Read once, so that the pointer tested is the pointer called even if the hook is cleared
    // meanwhile.
    if (auto hook = READ_ONCE(xfrm_policy_timer_alive_hook))
        hook(xp);
    dir = xfrm_policy_id2dir(xp->index);

    {
        const u64 add = xp->curlft.add_time;
        // A use_time of 0 means the policy has not been used yet, so its use limits count from the
        // time it was added.
        const u64 use = xp->curlft.use_time ? xp->curlft.use_time : add;
        // Hard limits come first: when one has passed, the handler leaves for the deletion before
        // any soft warning is sent.
        const struct {
            u64 limit, base;
            bool hard;
        } limits[] = {
            { xp->lft.hard_add_expires_seconds, add, true },
            { xp->lft.hard_use_expires_seconds, use, true },
            { xp->lft.soft_add_expires_seconds, add, false },
            { xp->lft.soft_use_expires_seconds, use, false },
        };
        for (const auto &l : limits) {
            if (!l.limit)
                continue;
            u64 tmo = secs_left(l.limit, l.base, now);
            // Say a policy was added at 1000 with a hard limit of 100 and a soft one of 80, and
            // now is 1085. The hard limit leaves 15 seconds, the soft one has passed and sets
            // warn, and next becomes the smaller of 15 and XFRM_KM_TIMEOUT.
            if (!tmo) {
                if (l.hard)
                    goto expired;
                warn = true;
                // A passed soft limit stays passed, so the warning is repeated at this interval
                // until the policy goes.
                tmo = XFRM_KM_TIMEOUT;
            }
            if (!have_next || tmo < next)
                next = tmo;
            have_next = true;
        }
    }

    if (warn)
        km_policy_expired(xp, dir, 0, 0);
    // mod_timer returns 0 when the timer was not pending, and only then is a reference needed for
    // it. A timer that someone else has armed already carries one.
    if (have_next && !mod_timer(&xp->timer, jiffies + make_jiffies(next)))
        xfrm_pol_hold(xp);
out:
    read_unlock(&xp->lock);
    xfrm_pol_put(xp);
    return;

expired:
    // The lock must be released first: xfrm_policy_delete ends in xfrm_policy_kill, which takes
    // the same lock for writing and would deadlock.
    read_unlock(&xp->lock);
    // Deletion fails with -ENOENT if another path unlinked the policy first, so the hard expiry is
    // reported only when this handler removed it. The timer's reference keeps xp valid for the
    // report.
    if (!xfrm_policy_delete(xp, dir))
        km_policy_expired(xp, dir, 1, 0);
    xfrm_pol_put(xp);
}

// ---- table growth ----

static void xfrm_dst_hash_transfer(struct hlist_head *list, struct hlist_head *ndsttable,
                                   unsigned int nhashmask)
{
    // Splits one old chain over the new table while keeping the relative order of policies that
    // land together; lookups depend on that order because insertion sorts by priority. Doubling
    // the mask adds one bit, so old slot 3 of 8 feeds only slots 3 and 11 of 16, and no other old
    // slot feeds those.
    struct hlist_node *tmp, *entry0 = nullptr;
    struct xfrm_policy *pol;
    unsigned int h0 = 0;

redo:
    hlist_for_each_entry_safe(pol, tmp, list, bydst) {
        unsigned int h = sel_hash(&pol->selector, pol->family, nhashmask);
        // The first policy left in the old chain picks this pass's target slot. Later ones with
        // the same hash go behind the last one moved, and the rest wait for the next pass: A(11),
        // B(3), C(11) moves A and C first, then B.
        if (!entry0) {
            hlist_del(&pol->bydst);
            hlist_add_head(&pol->bydst, ndsttable + h);
            h0 = h;
        } else {
            if (h != h0)
                continue;
            hlist_del(&pol->bydst);
            hlist_add_behind(&pol->bydst, entry0);
        }
        entry0 = &pol->bydst;
    }
    // Each pass moves at least one policy, so the repetition ends.
    if (!hlist_empty(list)) {
        entry0 = nullptr;
        goto redo;
    }
}

static void xfrm_idx_hash_transfer(struct hlist_head *list, struct hlist_head *nidxtable,
                                   unsigned int nhashmask)
{
    struct hlist_node *tmp;
    struct xfrm_policy *pol;
    // Adding at the head reverses a chain, which does not matter here: lookups by index compare
    // for equality and do not depend on order.
    hlist_for_each_entry_safe(pol, tmp, list, byidx) {
        hlist_del(&pol->byidx);
        hlist_add_head(&pol->byidx, nidxtable + idx_hash(pol->index, nhashmask));
    }
}

static bool xfrm_bydst_should_resize(struct net *net, int dir, unsigned int *total)
{
    // Counts the direction's inexact policies as well, though they are not in the hashed table.
    // The count goes into total whether or not this table has to grow, because the index table
    // holds the policies of all directions.
    unsigned int cnt = net->xfrm.policy_count[dir];
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
    if (total)
        *total += cnt;
    // Grows once there are as many policies as slots: with 8 slots (hmask 7) the eighth policy
    // asks for 16.
    return (hmask + 1) < xfrm_policy_hashmax && cnt > hmask;
}

static bool xfrm_byidx_should_resize(struct net *net, unsigned int total)
{
    unsigned int hmask = net->xfrm.policy_idx_hmask;
    return (hmask + 1) < xfrm_policy_hashmax && total > hmask;
}

static void xfrm_bydst_resize(struct net *net, int dir)
{
    // The mask can be read before taking the policy lock because resizes, the only changes to it
    // after set-up, run under hash_resize_mutex. A mask of 7 becomes 2 * 8 - 1 = 15.
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
    unsigned int nhashmask = 2 * (hmask + 1) - 1;
    unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
    struct hlist_head *ndst = xfrm_hash_alloc(nsize);
    // Failure to allocate is harmless: the old table stays in use with longer chains, and a later
    // insertion can ask again.
    if (!ndst)
        return;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *odst = net->xfrm.policy_bydst[dir].table;
    for (int i = hmask; i >= 0; i--)
        xfrm_dst_hash_transfer(odst + i, ndst, nhashmask);
    // Table and mask change together under the write lock, so nobody holding the lock can pair the
    // new mask with the old table and index past its end.
    net->xfrm.policy_bydst[dir].table = ndst;
    net->xfrm.policy_bydst[dir].hmask = nhashmask;
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    // Freed only after the new table is in place and the lock is released. Code that drops the
    // lock in the middle of a walk must therefore check the table pointer again, as flush_list
    // does.
    xfrm_hash_free(odst, (hmask + 1) * sizeof(struct hlist_head));
}

static void xfrm_byidx_resize(struct net *net)
{
    unsigned int hmask = net->xfrm.policy_idx_hmask;
    unsigned int nhashmask = 2 * (hmask + 1) - 1;
    unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
    struct hlist_head *nidx = xfrm_hash_alloc(nsize);
    if (!nidx)
        return;

    // Same scheme as the selector tables: allocate first, move and swap under the lock, free
    // afterwards.
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *oidx = net->xfrm.policy_byidx;
    for (int i = hmask; i >= 0; i--)
        xfrm_idx_hash_transfer(oidx + i, nidx, nhashmask);
    net->xfrm.policy_byidx = nidx;
    net->xfrm.policy_idx_hmask = nhashmask;
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    xfrm_hash_free(oidx, (hmask + 1) * sizeof(struct hlist_head));
}

extern "C" {
static void xfrm_hash_resize(struct work_struct *work)
{
    struct net *net = container_of(work, struct net, xfrm.policy_hash_work);
    unsigned int total = 0;

    // Work items of different namespaces can run at the same time; the mutex lets one resize run
    // at a time.
    mutex_lock(&hash_resize_mutex);
    // The loop has to visit all directions before the index table is looked at, because the
    // should-resize calls add up total as a side effect.
    for (int dir = 0; dir < XFRM_POLICY_DIRS; dir++)
        if (xfrm_bydst_should_resize(net, dir, &total))
            xfrm_bydst_resize(net, dir);
    if (xfrm_byidx_should_resize(net, total))
        xfrm_byidx_resize(net);
    mutex_unlock(&hash_resize_mutex);
}
}

// ---- index generation and linking (policy lock held for writing) ----

extern "C" u32 xfrm_gen_index(struct net *net, int dir, u32 index)
{
    // A requested index is tried once; if it is taken, the loop goes over to generated ones. With
    // the generator at 0 and direction 0 the first candidate is 0, which means "no index", so 8 is
    // used instead; it names the same direction.
    for (;;) {
        u32 idx;
        if (!index) {
            idx = (idx_generator | dir);
            idx_generator += 8;
        } else {
            idx = index;
            index = 0;
        }
        if (idx == 0)
            idx = 8;
        struct hlist_head *list = net->xfrm.policy_byidx + idx_hash(idx, net->xfrm.policy_idx_hmask);
        bool found = false;
        struct xfrm_policy *p;
        hlist_for_each_entry(p, list, byidx) {
            if (p->index == idx) {
                found = true;
                break;
            }
        }
        if (!found)
            return idx;
    }
}

static void schedule_resize_if_needed(struct net *net, int dir)
{
    // Only queues work, since a resize takes a mutex and cannot run under the policy lock. The
    // worker tests the sizes again, so a needless request costs little.
    if (xfrm_bydst_should_resize(net, dir, nullptr))
        schedule_work(&net->xfrm.policy_hash_work);
}

// Links without looking for duplicates and puts the policy at the head of its chain, whatever its
// priority. The index must be set beforehand, as it selects the index chain. The database takes
// its own reference.
extern "C" void __xfrm_policy_link(struct xfrm_policy *pol, int dir)
{
    struct net *net = xp_net(pol);
    list_add(&pol->walk.all, &net->xfrm.policy_all);
    hlist_add_head(&pol->bydst, policy_hash_bysel(net, &pol->selector, pol->family, dir));
    hlist_add_head(&pol->byidx,
                   net->xfrm.policy_byidx + idx_hash(pol->index, net->xfrm.policy_idx_hmask));
    net->xfrm.policy_count[dir]++;
    if (pol->type == XFRM_POLICY_TYPE_SUB)
        net->xfrm.policy_sub_count++;
    xfrm_pol_hold(pol);
    schedule_resize_if_needed(net, dir);
}

// Does not drop the database's reference: it passes to the caller, who normally gives it up
// through xfrm_policy_kill.
extern "C" struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir)
{
    struct net *net = xp_net(pol);
    // An unhashed node means someone else already unlinked the policy. Of two racing deleters only
    // one gets the pointer back, so the kill happens once.
    if (hlist_unhashed(&pol->bydst))
        return nullptr;
    hlist_del_init(&pol->bydst);
    hlist_del(&pol->byidx);
    INIT_HLIST_NODE(&pol->byidx);
    list_del_init(&pol->walk.all);
    net->xfrm.policy_count[dir]--;
    if (pol->type == XFRM_POLICY_TYPE_SUB)
        net->xfrm.policy_sub_count--;
    return pol;
}

// Moves the family's routing generation on, so that routes cached under the old policies are
// looked up again.
static void bump_route_genid(struct net *net, unsigned short family)
{
    if (family == AF_INET)
        atomic_inc(&net->ipv4.rt_genid);
    else if (family == AF_INET6)
        atomic_inc(&net->ipv6.rt_genid);
}

// ---- database operations ----

extern "C" int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl)
{
    struct net *net = xp_net(policy);
    struct xfrm_policy *pol, *delpol = nullptr;
    struct hlist_node *newpos = nullptr;

    // A direction past the database's, a selector that matching would read
    // past the address with, a requested index naming another direction
    // (the timer and walks take the direction from the index), or a type no
    // flush removes (the namespace would go with it still linked) is
    // refused before anything is linked.
    if (dir < 0 || dir >= XFRM_POLICY_MAX || policy->type >= XFRM_POLICY_TYPE_MAX ||
        policy->xfrm_nr > XFRM_MAX_DEPTH ||
        policy->family != policy->selector.family || !selector_valid(&policy->selector) ||
        (policy->index && xfrm_policy_id2dir(policy->index) != dir))
        return -EINVAL;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *chain = policy_hash_bysel(net, &policy->selector, policy->family, dir);
    // The chain is kept in ascending order of priority value, and a new policy goes behind the
    // last one that is not above it: 20 put into 10, 20, 30 gives 10, 20, 20, 30. The same pass
    // looks for the policy to be replaced, so it reads on past the insertion point until one is
    // found.
    hlist_for_each_entry(pol, chain, bydst) {
        if (pol->type == policy->type && selector_cmp(&pol->selector, &policy->selector) &&
            xfrm_policy_mark_match(policy, pol) && sec_ctx_match(pol->security, policy->security) &&
            !WARN_ON(delpol)) {
            // With excl set, a duplicate is an error. Nothing has been linked yet, so the caller
            // still owns the policy with its count unchanged.
            if (excl) {
                write_unlock_bh(&net->xfrm.xfrm_policy_lock);
                return -EEXIST;
            }
            delpol = pol;
            // The new policy sorts behind the one it replaces, so its place is still to be found.
            // Otherwise newpos is already right and the loop ends below.
            if (policy->priority > pol->priority)
                continue;
        } else if (policy->priority >= pol->priority) {
            newpos = &pol->bydst;
            continue;
        }
        if (delpol)
            break;
    }
    if (newpos)
        hlist_add_behind(&policy->bydst, newpos);
    else
        hlist_add_head(&policy->bydst, chain);
    // This reference belongs to the database; the caller keeps the one from xfrm_policy_alloc and
    // has to drop it itself.
    xfrm_pol_hold(policy);
    net->xfrm.policy_count[dir]++;
    if (policy->type == XFRM_POLICY_TYPE_SUB)
        net->xfrm.policy_sub_count++;
    // Flow cache entries made before this insertion count as out of date and are resolved again,
    // so they can pick up the new policy.
    atomic_inc(&flow_cache_genid);
    bump_route_genid(net, policy->family);

    if (delpol) {
        // Must come before the kill further down, which purges whatever is still in the old
        // policy's hold queue.
        xfrm_policy_requeue(delpol, policy);
        __xfrm_policy_unlink(delpol, dir);
    }
    // A replacement inherits the old index, so users that know the policy by its index keep
    // finding it; an index requested for the new one is then ignored. The old policy is unlinked
    // first, so the index is never in the table twice.
    policy->index = delpol ? delpol->index : xfrm_gen_index(net, dir, policy->index);
    hlist_add_head(&policy->byidx,
                   net->xfrm.policy_byidx + idx_hash(policy->index, net->xfrm.policy_idx_hmask));
    policy->curlft.add_time = get_seconds();
    policy->curlft.use_time = 0;
    // The first run comes after one second, whatever the limits are; the handler then works out
    // the real deadline. The pending timer gets its own reference.
    if (!mod_timer(&policy->timer, jiffies + HZ))
        xfrm_pol_hold(policy);
    list_add(&policy->walk.all, &net->xfrm.policy_all);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    // A replacement leaves the count as it was (8 to 9 and back to 8), so only a true addition can
    // call for a larger table.
    if (delpol)
        xfrm_policy_kill(delpol);
    else
        schedule_resize_if_needed(net, dir);
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_insert);

// Only the caller whose unlink succeeds goes on to the kill; a later one gets -ENOENT. The kill
// drops the database's reference, so a caller that still needs pol must hold one.
extern "C" int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
    struct net *net = xp_net(pol);
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    pol = __xfrm_policy_unlink(pol, dir);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    if (!pol)
        return -ENOENT;
    xfrm_policy_kill(pol);
    return 0;
}
EXPORT_SYMBOL(xfrm_policy_delete);

// Takes the found policy out when asked and the security module agrees.
static struct xfrm_policy *take_found(struct net *net, struct xfrm_policy *pol, int dir,
                                      int delete_, int *err)
{
    // Entered with the policy lock held for writing and releases it on every path. This reference
    // is for the caller and keeps the policy valid even after the kill below.
    xfrm_pol_hold(pol);
    if (delete_) {
        *err = security_xfrm_policy_delete(pol->security);
        // When the security module refuses, the policy stays linked and is still returned with its
        // reference, so the caller has to drop that on errors too.
        if (*err) {
            write_unlock_bh(&net->xfrm.xfrm_policy_lock);
            return pol;
        }
        __xfrm_policy_unlink(pol, dir);
    }
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    if (delete_)
        xfrm_policy_kill(pol);
    return pol;
}

extern "C" struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
                                                     struct xfrm_selector *sel,
                                                     struct xfrm_sec_ctx *ctx, int delete_,
                                                     int *err)
{
    *err = 0;
    if (dir < 0 || dir >= XFRM_POLICY_MAX || !selector_valid(sel)) {
        *err = -EINVAL;
        return nullptr;
    }
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *chain = policy_hash_bysel(net, sel, sel->family, dir);
    struct xfrm_policy *pol;
    hlist_for_each_entry(pol, chain, bydst) {
        // The caller's mark is reduced by the policy's own mask before the comparison: mark 0x15
        // finds a policy with value 0x5 and mask 0xf. A mask and value of 0 match any mark.
        if (pol->type == type && (mark & pol->mark.m) == pol->mark.v &&
            selector_cmp(sel, &pol->selector) && sec_ctx_match(ctx, pol->security))
            return take_found(net, pol, dir, delete_, err);
    }
    // A miss returns null with *err still 0, so callers must test the pointer as well as the
    // error.
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return nullptr;
}
EXPORT_SYMBOL(xfrm_policy_bysel_ctx);

extern "C" struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir,
                                                u32 id, int delete_, int *err)
{
    *err = -ENOENT;
    // An index names its direction in its low bits; one outside the
    // database's directions names no policy. The socket directions' policies
    // are in the index table too, but they belong to their sockets: one
    // unlinked here would leave its socket pointing at a killed policy.
    if (dir < 0 || dir >= XFRM_POLICY_MAX || xfrm_policy_id2dir(id) != dir)
        return nullptr;
    *err = 0;
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *chain = net->xfrm.policy_byidx + idx_hash(id, net->xfrm.policy_idx_hmask);
    struct xfrm_policy *pol;
    // The direction needs no test here, since the index itself names it and was checked above. The
    // type does: an index that belongs to another type counts as a miss.
    hlist_for_each_entry(pol, chain, byidx) {
        if (pol->type == type && pol->index == id && (mark & pol->mark.m) == pol->mark.v)
            return take_found(net, pol, dir, delete_, err);
    }
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return nullptr;
}
EXPORT_SYMBOL(xfrm_policy_byid);

// Policy lock held for writing.
static int xfrm_policy_flush_secctx_check(struct net *net, u8 type,
                                          struct xfrm_audit *audit_info)
{
    // Asks about all policies of the type before the flush unlinks the first, so a refusal leaves
    // the database whole. The refused policy is audited with result 0, and its error becomes the
    // flush's result.
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        struct xfrm_policy *pol;
        hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst) {
            if (pol->type != type)
                continue;
            if (int err = security_xfrm_policy_delete(pol->security); err) {
                xfrm_audit_policy_delete(pol, 0, audit_info->loginuid, audit_info->sessionid,
                                         audit_info->secid);
                return err;
            }
        }
        for (int i = net->xfrm.policy_bydst[dir].hmask; i >= 0; i--) {
            hlist_for_each_entry(pol, net->xfrm.policy_bydst[dir].table + i, bydst) {
                if (pol->type != type)
                    continue;
                if (int err = security_xfrm_policy_delete(pol->security); err) {
                    xfrm_audit_policy_delete(pol, 0, audit_info->loginuid,
                                             audit_info->sessionid, audit_info->secid);
                    return err;
                }
            }
        }
    }
    return 0;
}

// Deletes every policy of type on one list, dropping the lock around each
// kill. A list inside a direction's table (table is that table's slot) may
// be freed by a resize while the lock is down: then *moved is set and the
// caller starts the table over. Policy lock held for writing on entry and
// exit.
static int flush_list(struct net *net, struct hlist_head *list, int dir, u8 type,
                      struct xfrm_audit *audit_info, struct hlist_head *const *table = nullptr,
                      bool *moved = nullptr)
{
    // The table pointer at entry, compared after each time the lock was down. It stays null for
    // the inexact list, which no resize moves.
    struct hlist_head *const walked = table ? *table : nullptr;
    int cnt = 0;
again:
    struct xfrm_policy *pol;
    hlist_for_each_entry(pol, list, bydst) {
        if (pol->type != type)
            continue;
        // The policy stays valid after the unlock because the database's reference now belongs to
        // this function. The audit record reads the policy, so it is written before the kill gives
        // that reference up.
        __xfrm_policy_unlink(pol, dir);
        write_unlock_bh(&net->xfrm.xfrm_policy_lock);
        cnt++;
        xfrm_audit_policy_delete(pol, 1, audit_info->loginuid, audit_info->sessionid,
                                 audit_info->secid);
        xfrm_policy_kill(pol);
        write_lock_bh(&net->xfrm.xfrm_policy_lock);
        // A changed pointer means that list lies in a freed table, so it must not be touched
        // again, not even to start over from its head.
        if (table && *table != walked) {
            *moved = true;
            return cnt;
        }
        // Back to the head, because the neighbours of the removed policy may have changed while
        // the lock was down.
        goto again;
    }
    return cnt;
}

extern "C" int xfrm_policy_flush(struct net *net, u8 type, struct xfrm_audit *audit_info)
{
    int cnt = 0;
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    int err = xfrm_policy_flush_secctx_check(net, type, audit_info);
    if (err)
        goto out;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        cnt += flush_list(net, &net->xfrm.policy_inexact[dir], dir, type, audit_info);
        struct xfrm_policy_hash *h = &net->xfrm.policy_bydst[dir];
    restart:
        // A restart reads the mask and the table again and begins at the top of the new table.
        // Policies already deleted are not in it, so cnt does not count them twice.
        for (int i = h->hmask; i >= 0; i--) {
            bool moved = false;
            cnt += flush_list(net, h->table + i, dir, type, audit_info, &h->table, &moved);
            if (moved)
                goto restart;
        }
    }
    // Nothing of this type to delete is reported as -ESRCH, which a caller such as
    // xfrm_policy_fini can ignore.
    if (!cnt)
        err = -ESRCH;
out:
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return err;
}
EXPORT_SYMBOL(xfrm_policy_flush);

extern "C" void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type)
{
    INIT_LIST_HEAD(&walk->walk.all);
    // The cursor sits in the same list as the policies. Marking it dead makes walks, its own and
    // others, skip it instead of taking it for part of a policy.
    walk->walk.dead = 1;
    walk->type = type;
    walk->seq = 0;
}
EXPORT_SYMBOL(xfrm_policy_walk_init);

// Resumable: when func returns nonzero the cursor stays in the list, and the next call goes on
// from there. func runs with the policy lock held for writing, so it must neither sleep nor take
// that lock.
extern "C" int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
                                int (*func)(struct xfrm_policy *, int, int, void *), void *data)
{
    struct xfrm_policy_walk_entry *x;
    int error = 0;

    if (walk->type >= XFRM_POLICY_TYPE_MAX && walk->type != XFRM_POLICY_TYPE_ANY)
        return -EINVAL;
    // A cursor out of the list with a nonzero seq means an earlier call reached the end, so there
    // is nothing more to report.
    if (list_empty(&walk->walk.all) && walk->seq != 0)
        return 0;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    if (list_empty(&walk->walk.all))
        x = list_first_entry(&net->xfrm.policy_all, struct xfrm_policy_walk_entry, all);
    else
        x = list_entry(&walk->walk.all, struct xfrm_policy_walk_entry, all);
    list_for_each_entry_from(x, &net->xfrm.policy_all, all) {
        if (x->dead)
            continue;
        auto *pol = container_of(x, struct xfrm_policy, walk);
        if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
            continue;
        error = func(pol, xfrm_policy_id2dir(pol->index), walk->seq, data);
        if (error) {
            // Puts the cursor just before the policy func refused, without counting it. If func
            // stops at B in A, B, C, the list becomes A, cursor, B, C, and the next call offers B
            // again with seq 1.
            list_move_tail(&walk->walk.all, &x->all);
            goto out;
        }
        walk->seq++;
    }
    if (walk->seq == 0) {
        error = -ENOENT;
        goto out;
    }
    list_del_init(&walk->walk.all);
out:
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return error;
}
EXPORT_SYMBOL(xfrm_policy_walk);

// Needed when a walk is given up before its end: otherwise policy_all would keep pointing into the
// caller's walk object after that is gone.
extern "C" void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net)
{
    if (list_empty(&walk->walk.all))
        return;
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    list_del(&walk->walk.all);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
}
EXPORT_SYMBOL(xfrm_policy_walk_done);

extern "C" void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si)
{
    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    si->incnt = net->xfrm.policy_count[XFRM_POLICY_IN];
    si->outcnt = net->xfrm.policy_count[XFRM_POLICY_OUT];
    si->fwdcnt = net->xfrm.policy_count[XFRM_POLICY_FWD];
    // Socket policies are counted in directions of their own, XFRM_POLICY_MAX above the ordinary
    // ones.
    si->inscnt = net->xfrm.policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
    si->outscnt = net->xfrm.policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
    si->fwdscnt = net->xfrm.policy_count[XFRM_POLICY_FWD + XFRM_POLICY_MAX];
    // This is the mask, not the number of slots: 7 for the initial table of eight.
    si->spdhcnt = net->xfrm.policy_idx_hmask;
    si->spdhmcnt = xfrm_policy_hashmax;
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
}
EXPORT_SYMBOL(xfrm_spd_getinfo);

// ---- namespace set-up ----

extern "C" int xfrm_policy_init(struct net *net)
{
    // Tables start with eight slots. The masks of 7 set below must agree with this size, because
    // later frees work out the size from the mask.
    unsigned int sz = 8 * sizeof(struct hlist_head);
    int dir;

    net->xfrm.policy_byidx = xfrm_hash_alloc(sz);
    if (!net->xfrm.policy_byidx)
        return -ENOMEM;
    net->xfrm.policy_idx_hmask = 7;
    for (dir = 0; dir < XFRM_POLICY_DIRS; dir++) {
        net->xfrm.policy_count[dir] = 0;
        INIT_HLIST_HEAD(&net->xfrm.policy_inexact[dir]);
        net->xfrm.policy_bydst[dir].table = xfrm_hash_alloc(sz);
        if (!net->xfrm.policy_bydst[dir].table)
            goto out_bydst;
        net->xfrm.policy_bydst[dir].hmask = 7;
    }
    INIT_LIST_HEAD(&net->xfrm.policy_all);
    INIT_WORK(&net->xfrm.policy_hash_work, xfrm_hash_resize);
    // The notifier serves all namespaces, so it is registered once, with the initial one.
    if (net == &init_net)
        register_netdevice_notifier(&xfrm_dev_notifier);
    return 0;

out_bydst:
    // Frees only what was allocated: a failure at direction 2 releases the tables of 1 and 0, then
    // the index table.
    while (--dir >= 0)
        xfrm_hash_free(net->xfrm.policy_bydst[dir].table, sz);
    xfrm_hash_free(net->xfrm.policy_byidx, sz);
    return -ENOMEM;
}

extern "C" void xfrm_policy_fini(struct net *net)
{
    struct xfrm_audit audit_info = { .secid = 0, .loginuid = INVALID_UID, .sessionid = (u32)-1 };

    // Waits for a queued resize first, so that no worker swaps or uses the tables while they are
    // being freed.
    flush_work(&net->xfrm.policy_hash_work);
    (void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, &audit_info);
    (void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, &audit_info);
    // The flushes above leave out the socket directions, so policies belonging to sockets must
    // have been unlinked before the namespace gets here.
    WARN_ON(!list_empty(&net->xfrm.policy_all));
    for (int dir = 0; dir < XFRM_POLICY_DIRS; dir++) {
        WARN_ON(!hlist_empty(&net->xfrm.policy_inexact[dir]));
        struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
        WARN_ON(!hlist_empty(htab->table));
        xfrm_hash_free(htab->table, (htab->hmask + 1) * sizeof(struct hlist_head));
    }
    WARN_ON(!hlist_empty(net->xfrm.policy_byidx));
    xfrm_hash_free(net->xfrm.policy_byidx,
                   (net->xfrm.policy_idx_hmask + 1) * sizeof(struct hlist_head));
}
