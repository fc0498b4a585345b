// Neighbour tables: the hash of entries with its growth, entry creation
// under garbage control, the forced and periodic collectors, device
// flushes, parameter blocks, proxy entries and the table life cycle.
#include "neighbour_internal.h"
#include <tovra/netdevice.h>
#include <tovra/dst.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <uapi/tovra/rtnetlink.h>
#include <tovra/byteorder.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/random.h>
#include <tovra/percpu.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/kernel.h>

extern "C" {
// Head of the list of registered tables, linked through their next fields. neigh_table_init adds
// at the head and neigh_table_clear unlinks, both under neigh_tbl_lock held for writing.
struct neigh_table *neigh_tables;
DEFINE_RWLOCK(neigh_tbl_lock);
}

// ---- Hash tables ---------------------------------------------------------------

static size_t neigh_buckets_size(unsigned int shift)
{
    // One chain head per bucket, and a shift of 3 gives 8 buckets. Allocation and freeing both
    // size the array through here, so the two agree on where the memory came from.
    return ((size_t)1 << shift) * sizeof(struct neighbour *);
}

// Called from neigh_hash_grow with the table lock held and bottom halves off, hence GFP_ATOMIC.
// Returns null with nothing left allocated if either the header or the bucket array cannot be had.
static struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
    auto *ret = (struct neigh_hash_table *)kmalloc(sizeof(struct neigh_hash_table), GFP_ATOMIC);
    if (!ret)
        return nullptr;
    size_t size = neigh_buckets_size(shift);
    struct neighbour **buckets;
    // Arrays up to one page come from the slab, larger ones straight from the page allocator. With
    // 8-byte pointers and 4 KiB pages, shift 9 is exactly 4096 bytes and still uses kzalloc, while
    // shift 10 takes an order 1 block. neigh_hash_free_rcu must make the same choice.
    if (size <= PAGE_SIZE)
        buckets = (struct neighbour **)kzalloc(size, GFP_ATOMIC);
    else
        buckets = (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, get_order(size));
    if (!buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_buckets = buckets;
    ret->hash_shift = shift;
    // Set once by neigh_hash_grow when this table is about to be replaced, and not cleared
    // afterwards.
    ret->moving = false;
    for (int i = 0; i < NEIGH_NUM_HASH_RND; i++) {
        get_random_bytes(&ret->hash_rnd[i], sizeof(ret->hash_rnd[i]));
        // Keeps the random multiplier odd, and so never zero. New values are drawn for each table,
        // so a growth changes which entries share a chain.
        ret->hash_rnd[i] |= 1;
    }
    return ret;
}

// Runs after a grace period, when no lock-free walker can still be reading the bucket array. Both
// a growth and the clearing of a table end here. The entries are not touched: by then they hang in
// another table or have been unlinked.
static void neigh_hash_free_rcu(struct callback_head *head)
{
    struct neigh_hash_table *nht = container_of(head, struct neigh_hash_table, rcu);
    size_t size = neigh_buckets_size(nht->hash_shift);
    if (size <= PAGE_SIZE)
        kfree(nht->hash_buckets);
    else
        free_pages((unsigned long)nht->hash_buckets, get_order(size));
    kfree(nht);
}

// Table lock held for writing. On allocation failure the old table stays.
static struct neigh_hash_table *neigh_hash_grow(struct neigh_table *tbl, unsigned int new_shift)
{
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    struct neigh_hash_table *old = rcu_dereference_protected(tbl->nht, 1);
    struct neigh_hash_table *nht = neigh_hash_alloc(new_shift);
    if (!nht)
        return old;
    // Lookups walking the old chains may be led into the new ones from here on.
    WRITE_ONCE(old->moving, true);
    // Orders the moving flag before the first changed next pointer. It pairs with the smp_rmb in
    // neigh_lookup_matching: a reader that followed a relinked pointer is then sure to see the
    // flag.
    smp_wmb();
    for (u32 i = 0; i < (1U << old->hash_shift); i++) {
        struct neighbour *n, *next;
        for (n = old->hash_buckets[i]; n; n = next) {
            // The new bucket has to be computed with nht, whose random values and shift differ
            // from those of the old table. The old next pointer is saved before it is overwritten,
            // or the rest of the old chain would be lost.
            u32 hash = neigh_bucket(tbl, nht, n->primary_key, n->dev);
            next = n->next;
            n->next = nht->hash_buckets[hash];
            rcu_assign_pointer(nht->hash_buckets[hash], n);
        }
    }
    // Published after the last entry has moved, so a lookup that starts from here on finds full
    // chains. Earlier lookups may still hold the old table, which is why it goes through call_rcu
    // instead of being freed at once.
    rcu_assign_pointer(tbl->nht, nht);
    call_rcu(&old->rcu, neigh_hash_free_rcu);
    return nht;
}

// ---- Entries -------------------------------------------------------------------

static void neigh_cleanup_and_notify(struct neighbour *neigh)
{
    // The hook and the RTM_DELNEIGH message both read the entry, so this has to run while the
    // caller still owns a reference or has claimed the entry.
    if (neigh->parms->neigh_cleanup)
        neigh->parms->neigh_cleanup(neigh);
    __neigh_notify(neigh, RTM_DELNEIGH, 0);
}

// For an entry that others may still hold: it is announced as gone and one reference is dropped,
// so destruction waits for the last holder. neigh_cleanup_and_destroy is the counterpart for
// entries whose count was already claimed down to 0.
extern "C" void neigh_cleanup_and_release(struct neighbour *neigh)
{
    neigh_cleanup_and_notify(neigh);
    neigh_release(neigh);
}

// Entry lock held. Takes an entry only the hash holds by moving its count
// from 1 to 0: a lock-free lookup then can no longer take a reference to
// it (reading the count would let one slip in before the unlink and keep
// an entry that has left the table).
static bool neigh_claim_unused(struct neighbour *n)
{
    return atomic_cmpxchg(&n->refcnt, 1, 0) == 1;
}

// A claimed entry, unlinked and unlocked: no reference is left to drop.
static void neigh_cleanup_and_destroy(struct neighbour *n)
{
    neigh_cleanup_and_notify(n);
    neigh_destroy(n);
}

// Unlinks *np (table lock held for writing) and marks it dead.
static struct neighbour *neigh_unlink(struct neighbour **np)
{
    struct neighbour *n = *np;
    // The entry's own next pointer is left as it was, so a lock-free walker standing on the entry
    // can still reach the rest of the chain. Its memory must therefore outlive a grace period,
    // which neigh_destroy sees to.
    rcu_assign_pointer(*np, n->next);
    n->dead = 1;
    return n;
}

// A collection due only because the last one is 5 seconds old is decided
// again under the lock: another CPU's creation may have run one meanwhile.
static int neigh_forced_gc_when(struct neigh_table *tbl, bool due_by_time)
{
    // Becomes 1 as soon as one entry has been removed. neigh_alloc uses the result to decide
    // whether a full table may take one more entry.
    int shrunk = 0;
    write_lock_bh(&tbl->lock);
    if (due_by_time && !time_after(jiffies, tbl->last_flush + 5 * HZ)) {
        write_unlock_bh(&tbl->lock);
        return 0;
    }
    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);
    for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            // Only entries the hash alone holds, and never permanent ones.
            write_lock(&n->lock);
            if (!(n->nud_state & NUD_PERMANENT) && neigh_claim_unused(n)) {
                // np is not advanced after an unlink, because *np already names the following
                // entry. It moves on to n->next when the entry stays.
                neigh_unlink(np);
                shrunk = 1;
                // The entry lock is released before destruction because neigh_destroy takes it
                // again. The entry cannot vanish in between, as the successful claim made this
                // code its sole owner.
                write_unlock(&n->lock);
                neigh_cleanup_and_destroy(n);
                continue;
            }
            write_unlock(&n->lock);
            np = &n->next;
        }
    }
    // Recorded even if nothing could be freed, so creations between the second and third
    // thresholds do not walk the whole table again for 5 seconds.
    tbl->last_flush = jiffies;
    write_unlock_bh(&tbl->lock);
    return shrunk;
}

// Unconditional collection for callers outside entry creation, whatever the age of the last one.
// Returns 1 if something was freed. It takes the table lock, so the caller must not hold it.
int neigh_forced_gc(struct neigh_table *tbl)
{
    return neigh_forced_gc_when(tbl, false);
}

// When set, called in neigh_alloc after a collection was found due and before neigh_forced_gc_when
// takes the table lock.
void (*neigh_alloc_gc_hook)(struct neigh_table *tbl);

// Returns an entry with a count of 1 that is not yet in the hash, or null. The caller fills in key
// and device, and from then on gives up a failed entry with neigh_release.
static struct neighbour *neigh_alloc(struct neigh_table *tbl, struct net_device *dev)
{
    // The slot is counted before it is known to be granted, so concurrent creators see one
    // another. Each failure exit has to give it back. The local value leaves the new entry out:
    // with gc_thresh3 at 1024, the 1025th creation reads 1024 and finds the table full.
    int entries = atomic_inc_return(&tbl->entries) - 1;
    bool full = entries >= tbl->gc_thresh3;
    if (full || (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
        if (auto hook = READ_ONCE(neigh_alloc_gc_hook))
            hook(tbl);
        // A full table refuses the entry unless the collection freed something. Between the second
        // and third thresholds the result does not matter and creation goes ahead.
        if (!neigh_forced_gc_when(tbl, !full) && full) {
            atomic_dec(&tbl->entries);
            return nullptr;
        }
    }
    // The device's private area follows the entry and its key, so entry_size has to be a multiple
    // of NEIGH_PRIV_ALIGN, which neigh_table_init looks after. Zeroing leaves the fields not set
    // below at null or 0.
    auto *n = (struct neighbour *)kzalloc(tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC);
    if (!n) {
        atomic_dec(&tbl->entries);
        return nullptr;
    }
    __skb_queue_head_init(&n->arp_queue);
    rwlock_init(&n->lock);
    seqlock_init(&n->ha_lock);
    seqlock_init(&n->hh.hh_lock);
    n->updated = n->used = jiffies;
    n->nud_state = NUD_NONE;
    // Until a later step installs a real output function, packets handed to the entry go to
    // neigh_blackhole.
    n->output = neigh_blackhole;
    // Starts on the table's default block and holds a reference to it, which neigh_destroy drops
    // from whatever block n->parms names by then. Code that switches the block must move the
    // reference along.
    n->parms = &tbl->parms;
    atomic_inc(&n->parms->refcnt);
    setup_timer(&n->timer, neigh_timer_handler, (unsigned long)n);
    NEIGH_CACHE_STAT_INC(tbl, allocs);
    n->tbl = tbl;
    atomic_set(&n->refcnt, 1);
    // Dead until __neigh_create links it. neigh_destroy refuses live entries, so this lets a
    // creation that fails halfway be released in the normal way.
    n->dead = 1;
    return n;
}

static void neigh_parms_put(struct neigh_parms *parms);

static void neigh_free_rcu(struct callback_head *head)
{
    kfree(container_of(head, struct neighbour, rcu));
}

// Final teardown, reached once no reference is left. It drops what the entry held: queued packets,
// the device, the parameter block and its place in tbl->entries.
extern "C" void neigh_destroy(struct neighbour *neigh)
{
    NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
    // An entry that is not marked dead may still be linked in the hash. It is reported and
    // deliberately kept, since freeing it would leave a dangling pointer in a chain.
    if (!neigh->dead) {
        pr_warn("neighbour: Destroying alive neighbour %p\n", neigh);
        dump_stack();
        return;
    }
    // A pending timer holds a reference, so none can be left at zero.
    if (del_timer(&neigh->timer))
        pr_warn("neighbour: Impossible event\n");
    write_lock_bh(&neigh->lock);
    __skb_queue_purge(&neigh->arp_queue);
    write_unlock_bh(&neigh->lock);
    neigh->arp_queue_len_bytes = 0;

    // The driver's hook runs before dev_put, while the entry's reference still keeps the device in
    // place.
    struct net_device *dev = neigh->dev;
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_destroy)
        dev->netdev_ops->ndo_neigh_destroy(neigh);
    dev_put(dev);
    neigh_parms_put(neigh->parms);
    atomic_dec(&neigh->tbl->entries);
    // Lock-free walkers may still be reading the key or next pointer of this entry, so its memory
    // is returned after a grace period.
    call_rcu(&neigh->rcu, neigh_free_rcu);
}
EXPORT_SYMBOL(neigh_destroy);

// The first entry of pkey's chain in nht that match accepts; *dying when
// it is being freed.
template <typename Match>
static struct neighbour *neigh_chain_find(struct neigh_table *tbl, struct neigh_hash_table *nht,
                                          const void *pkey, struct net_device *dev, Match match,
                                          bool *dying)
{
    u32 hash = neigh_bucket(tbl, nht, pkey, dev);
    for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash]); n;
         n = rcu_dereference_bh(n->next)) {
        // The search ends at the first match even if its count is already 0. That case is reported
        // through dying, so the caller can tell an entry on its way out from a key that was not
        // met at all.
        if (!memcmp(n->primary_key, pkey, tbl->key_len) && match(n)) {
            *dying = !atomic_inc_not_zero(&n->refcnt);
            return *dying ? nullptr : n;
        }
    }
    return nullptr;
}

// The first entry of pkey's chain that match accepts, with a reference
// unless it is being freed. A walk that met a growth may have been led off
// its chain: its miss is made sure of under the table lock.
template <typename Match>
static struct neighbour *neigh_lookup_matching(struct neigh_table *tbl, const void *pkey,
                                               struct net_device *dev, Match match)
{
    // Runs without the table lock in the usual case. A hit carries a reference the caller must
    // release. Null covers both a missing key and an entry being freed, and the caller then goes
    // on to create one.
    bool dying = false;
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
    struct neighbour *found = neigh_chain_find(tbl, nht, pkey, dev, match, &dying);
    if (!found && !dying) {
        // The chain must have been read before the moving flag is tested. Otherwise an old value
        // of the flag could be paired with pointers already relinked by neigh_hash_grow, and a
        // false miss would pass as real.
        smp_rmb();
        if (READ_ONCE(nht->moving)) {
            read_lock(&tbl->lock);
            // The table pointer is read again, because the growth has finished by the time the
            // lock is granted and the entries hang in the new table. With writers shut out, this
            // second walk is conclusive.
            nht = rcu_dereference_protected(tbl->nht, 1);
            found = neigh_chain_find(tbl, nht, pkey, dev, match, &dying);
            read_unlock(&tbl->lock);
        }
    }
    rcu_read_unlock_bh();
    if (found)
        NEIGH_CACHE_STAT_INC(tbl, hits);
    return found;
}

extern "C" struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey,
                                          struct net_device *dev)
{
    // Keys are unique per device and not per table, so the device is compared as well as the key
    // bytes.
    return neigh_lookup_matching(tbl, pkey, dev, [dev](struct neighbour *n) {
        return n->dev == dev;
    });
}
EXPORT_SYMBOL(neigh_lookup);

// The family's hash must not use the device for this.
extern "C" struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net,
                                                const void *pkey)
{
    return neigh_lookup_matching(tbl, pkey, nullptr, [net](struct neighbour *n) {
        return net_eq(dev_net(n->dev), net);
    });
}
EXPORT_SYMBOL(neigh_lookup_nodev);

// Builds an entry without the table lock, then takes it to link the entry, or to return one with
// the same key and device that was linked first. Failures come back as ERR_PTR values, not null.
// With want_ref false the result carries no reference for the caller, who must keep it alive by
// other means, such as an RCU read section.
extern "C" struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey,
                                            struct net_device *dev, bool want_ref)
{
    int key_len = tbl->key_len;
    int error;
    struct neighbour *rc;
    struct neighbour *n = neigh_alloc(tbl, dev);
    if (!n)
        return (struct neighbour *)ERR_PTR(-ENOBUFS);

    memcpy(n->primary_key, pkey, key_len);
    // Device and reference are set before the first exit through out_release, since neigh_destroy
    // uses n->dev and drops that reference without a test.
    n->dev = dev;
    dev_hold(dev);

    if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
        rc = (struct neighbour *)ERR_PTR(error);
        goto out_release;
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_neigh_construct) {
        error = dev->netdev_ops->ndo_neigh_construct(n);
        if (error < 0) {
            rc = (struct neighbour *)ERR_PTR(error);
            goto out_release;
        }
    }
    // Read after the constructor has run, so if that switched n->parms to another block, it is the
    // new block's setup that is called. In all three steps a negative result is what counts as
    // failure.
    if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
        rc = (struct neighbour *)ERR_PTR(error);
        goto out_release;
    }
    // Not confirmed yet.
    n->confirmed = jiffies - ((unsigned long)NEIGH_VAR(n->parms, BASE_REACHABLE_TIME) << 1);

    {
        write_lock_bh(&tbl->lock);
        struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);
        // The counter already includes the new entry. With 8 buckets the ninth entry therefore
        // triggers a growth to 16. If the growth fails, the old table comes back and the entry is
        // linked there, with longer chains.
        if ((unsigned int)atomic_read(&tbl->entries) > (1U << nht->hash_shift))
            nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
        u32 hash = neigh_bucket(tbl, nht, pkey, dev);
        // neigh_parms_release sets dead under this same lock. Testing it here keeps an entry from
        // being linked with a block that was released while the entry was being built.
        if (n->parms->dead) {
            write_unlock_bh(&tbl->lock);
            rc = (struct neighbour *)ERR_PTR(-EINVAL);
            goto out_release;
        }
        // Another CPU may have linked the same key since the caller's lookup missed. Its entry
        // wins and is returned, and the new one, still marked dead, is discarded at out_release.
        for (struct neighbour *n1 = nht->hash_buckets[hash]; n1; n1 = n1->next) {
            if (dev == n1->dev && !memcmp(n1->primary_key, pkey, key_len)) {
                if (want_ref)
                    neigh_hold(n1);
                write_unlock_bh(&tbl->lock);
                rc = n1;
                goto out_release;
            }
        }
        // The count of 1 from neigh_alloc now belongs to the hash. With want_ref the entry starts
        // at 2, so the collectors, which claim at exactly 1, leave it alone while the caller holds
        // it.
        n->dead = 0;
        if (want_ref)
            neigh_hold(n);
        // The next pointer is set before the entry is published, so a lock-free reader that
        // reaches it can walk on into the chain.
        n->next = nht->hash_buckets[hash];
        rcu_assign_pointer(nht->hash_buckets[hash], n);
        write_unlock_bh(&tbl->lock);
    }
    return n;

out_release:
    neigh_release(n);
    return rc;
}
EXPORT_SYMBOL(__neigh_create);

// The callback runs with the table lock held for reading and bottom halves off, so it must not
// sleep or call something that takes the lock for writing, such as __neigh_create.
extern "C" void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *),
                               void *cookie)
{
    rcu_read_lock_bh();
    // The table is the one the lock finds: a growth that ran while this
    // waited for the lock relinked the chains of the one seen before.
    read_lock(&tbl->lock);
    struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);
    for (u32 chain = 0; chain < (1U << nht->hash_shift); chain++)
        for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[chain]); n;
             n = rcu_dereference_bh(n->next))
            cb(n, cookie);
    read_unlock(&tbl->lock);
    rcu_read_unlock_bh();
}
EXPORT_SYMBOL(neigh_for_each);

// The caller holds the table lock for writing. The callback is run under the entry's lock and
// returns nonzero to have the entry removed. Removal does not depend on the count: the hash's
// reference is dropped, and an entry still held elsewhere lives on unlinked.
extern "C" void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
    struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);
    for (u32 chain = 0; chain < (1U << nht->hash_shift); chain++) {
        struct neighbour **np = &nht->hash_buckets[chain];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            int release = cb(n);
            if (release) {
                neigh_unlink(np);
                write_unlock(&n->lock);
                neigh_cleanup_and_release(n);
            } else {
                write_unlock(&n->lock);
                np = &n->next;
            }
        }
    }
}
EXPORT_SYMBOL(__neigh_for_each_release);

// Table lock held for writing.
static void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev)
{
    struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);
    for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            // A null device matches every entry, which is how neigh_table_clear empties a table
            // through neigh_ifdown.
            if (dev && n->dev != dev) {
                np = &n->next;
                continue;
            }
            write_lock(&n->lock);
            neigh_unlink(np);
            // A pending timer holds a reference of its own, so it has to go before the claim below
            // can find the count at 1.
            neigh_del_timer(n);
            // Only the hash held it: claimed, no lookup can hand it out any
            // more (a count merely read as 1 could still gain a holder who
            // then keeps an entry that sends).
            if (neigh_claim_unused(n)) {
                write_unlock(&n->lock);
                neigh_cleanup_and_destroy(n);
                continue;
            }
            // Someone still holds it: it stays usable but sends nothing.
            __skb_queue_purge(&n->arp_queue);
            n->arp_queue_len_bytes = 0;
            n->output = neigh_blackhole;
            // A holder that had a usable link address keeps a valid state, in one that needs no
            // timer. The others fall back to NUD_NONE.
            n->nud_state = (n->nud_state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
            write_unlock(&n->lock);
            neigh_cleanup_and_release(n);
        }
    }
}

// Drops the cached entries of a device whose address changed. Proxy entries and queued proxy
// packets stay, unlike in neigh_ifdown.
extern "C" void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    write_unlock_bh(&tbl->lock);
}
EXPORT_SYMBOL(neigh_changeaddr);

extern "C" int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    pneigh_ifdown(tbl, dev);
    write_unlock_bh(&tbl->lock);
    // The timer is stopped before the queue is emptied, so its handler is no longer working on the
    // packets. The purge also returns the device references those packets hold.
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    return 0;
}
EXPORT_SYMBOL(neigh_ifdown);

// ---- Periodic collection -------------------------------------------------------

extern "C" unsigned long neigh_rand_reach_time(unsigned long base)
{
    // Gives a value from half the base up to just under one and a half times it: a base of 30000
    // yields 15000 to 44999. The test for 0 avoids a modulo by zero.
    return base ? (prandom_u32() % base) + (base >> 1) : 0;
}
EXPORT_SYMBOL(neigh_rand_reach_time);

static void neigh_periodic_work(struct work_struct *work)
{
    struct neigh_table *tbl = container_of(work, struct neigh_table, gc_work.work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);

    write_lock_bh(&tbl->lock);
    struct neigh_hash_table *nht = rcu_dereference_protected(tbl->nht, 1);

    // Reachable times are redrawn about every 300 seconds for the table's default block and the
    // device blocks linked behind it.
    if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
        tbl->last_rand = jiffies;
        for (struct neigh_parms *p = &tbl->parms; p; p = p->next)
            p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
    }

    // Below the first threshold nothing is collected, however old the entries are. The work still
    // queues itself again at the end.
    if (atomic_read(&tbl->entries) >= tbl->gc_thresh1) {
        for (u32 i = 0; i < (1U << nht->hash_shift); i++) {
            struct neighbour **np = &nht->hash_buckets[i];
            struct neighbour *n;
            while ((n = *np) != nullptr) {
                write_lock(&n->lock);
                unsigned int state = n->nud_state;
                // Permanent entries are kept, and those in a timer state are left to their timer.
                if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
                    write_unlock(&n->lock);
                    np = &n->next;
                    continue;
                }
                // A confirmation counts as use. With used at 1000 and confirmed at 1500, the stale
                // time runs from 1500.
                if (time_before(n->used, n->confirmed))
                    n->used = n->confirmed;
                // Failed entries go at once, others after GC_STALETIME without use. The claim
                // stands last in the condition because it changes the count, and it must not be
                // made for an entry that stays.
                if ((state == NUD_FAILED ||
                     time_after(jiffies, n->used + NEIGH_VAR(n->parms, GC_STALETIME))) &&
                    neigh_claim_unused(n)) {
                    neigh_unlink(np);
                    write_unlock(&n->lock);
                    neigh_cleanup_and_destroy(n);
                    continue;
                }
                write_unlock(&n->lock);
                np = &n->next;
            }
            // Let others in between buckets; the hash may grow meanwhile.
            write_unlock_bh(&tbl->lock);
            cond_resched();
            write_lock_bh(&tbl->lock);
            // A growth during the gap hands the old table to RCU for freeing, so the pointer from
            // before must not be used again. The loop bound follows the new shift.
            nht = rcu_dereference_protected(tbl->nht, 1);
        }
    }
    // Half the base reachable time separates the end of one pass from the start of the next. The
    // value is read afresh, so a changed setting takes effect from the following pass.
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work,
                       NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME) >> 1);
    write_unlock_bh(&tbl->lock);
}

// ---- Parameter blocks ----------------------------------------------------------

static void neigh_parms_destroy(struct neigh_parms *parms)
{
    release_net(parms->net);
    kfree(parms);
}

// The block goes with its last reference, which may belong to an entry that outlives the release
// of the block by its device.
static void neigh_parms_put(struct neigh_parms *parms)
{
    if (atomic_dec_and_test(&parms->refcnt))
        neigh_parms_destroy(parms);
}

static void neigh_rcu_free_parms(struct callback_head *head)
{
    struct neigh_parms *parms = container_of(head, struct neigh_parms, callback_head);
    neigh_parms_put(parms);
}

// Makes a device's own block as a copy of the table's defaults. The copy's count, device,
// namespace and flags are then replaced, since those belong to the original. Returns null on
// allocation failure or if the driver's setup refuses.
extern "C" struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
    struct net *net = dev_net(dev);
    auto *p = (struct neigh_parms *)kmemdup(&tbl->parms, sizeof(struct neigh_parms), GFP_KERNEL);
    if (!p)
        return nullptr;
    p->tbl = tbl;
    atomic_set(&p->refcnt, 1);
    p->reachable_time = (int)neigh_rand_reach_time(NEIGH_VAR(p, BASE_REACHABLE_TIME));
    dev_hold(dev);
    p->dev = dev;
    write_pnet(&p->net, hold_net(net));
    p->sysctl_table = nullptr;
    p->dead = 0;
    // Nothing is the block's own before its device's set-up: what that
    // chooses stays marked, and a default written later leaves it alone.
    neigh_parms_data_state_cleanall(p);

    const struct net_device_ops *ops = dev->netdev_ops;
    // Not linked yet, so a refused block can be freed directly, after giving back the namespace
    // and device references taken above.
    if (ops && ops->ndo_neigh_setup && ops->ndo_neigh_setup(dev, p)) {
        release_net(net);
        dev_put(dev);
        kfree(p);
        return nullptr;
    }

    write_lock_bh(&tbl->lock);
    // A default written since the copy reached only the blocks linked then.
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
        if (!test_bit(i, p->data_state))
            p->data[i] = tbl->parms.data[i];
    // Linked right behind the default block, which always stays the first of the list. The
    // periodic redraw of reachable times relies on that order.
    p->next = tbl->parms.next;
    tbl->parms.next = p;
    write_unlock_bh(&tbl->lock);
    return p;
}
EXPORT_SYMBOL(neigh_parms_alloc);

extern "C" void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
    // The default block is embedded in the table and must not reach kfree through the reference
    // count.
    if (!parms || parms == &tbl->parms)
        return;
    write_lock_bh(&tbl->lock);
    for (struct neigh_parms **p = &tbl->parms.next; *p; p = &(*p)->next) {
        if (*p == parms) {
            *p = parms->next;
            // Set in the same locked section as the unlink, so __neigh_create sees either a live
            // block or the mark.
            parms->dead = 1;
            write_unlock_bh(&tbl->lock);
            if (parms->dev)
                dev_put(parms->dev);
            // Drops the reference taken in neigh_parms_alloc after a grace period, for readers
            // that still follow the pointer. Entries using the block hold their own references and
            // can delay the actual free further.
            call_rcu(&parms->callback_head, neigh_rcu_free_parms);
            return;
        }
    }
    write_unlock_bh(&tbl->lock);
    pr_debug("neighbour: %s: not found\n", __func__);
}
EXPORT_SYMBOL(neigh_parms_release);

// ---- Tables --------------------------------------------------------------------

extern "C" void neigh_table_init(struct neigh_table *tbl)
{
    tbl->parms.next = nullptr;
    tbl->parms.tbl = tbl;
    write_pnet(&tbl->parms.net, &init_net);
    atomic_set(&tbl->parms.refcnt, 1);
    tbl->parms.reachable_time =
        (int)neigh_rand_reach_time(NEIGH_VAR(&tbl->parms, BASE_REACHABLE_TIME));

    tbl->stats = alloc_percpu(struct neigh_statistics);
    if (!tbl->stats)
        panic("cannot create neighbour cache statistics");
    if (neigh_stat_proc_create(tbl))
        panic("cannot create neighbour proc dir entry");

    // Starts with 8 buckets and grows by doubling in __neigh_create. Without its hashes,
    // statistics or proc entry a table cannot work, and failure here stops the kernel.
    rcu_assign_pointer(tbl->nht, neigh_hash_alloc(3));
    tbl->phash_buckets = (struct pneigh_entry **)kzalloc(
        (PNEIGH_HASHMASK + 1) * sizeof(struct pneigh_entry *), GFP_KERNEL);
    if (!tbl->nht || !tbl->phash_buckets)
        panic("cannot allocate neighbour cache hashes");

    // A family that sets no size gets the entry header plus its key, rounded up so that the
    // device's private area behind it is aligned. A size given by the family is checked, not
    // corrected.
    if (!tbl->entry_size)
        tbl->entry_size = ALIGN(offsetof(struct neighbour, primary_key) + tbl->key_len,
                                NEIGH_PRIV_ALIGN);
    else
        WARN_ON(tbl->entry_size % NEIGH_PRIV_ALIGN);

    rwlock_init(&tbl->lock);
    INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, tbl->parms.reachable_time);
    setup_timer(&tbl->proxy_timer, neigh_proxy_process, (unsigned long)tbl);
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = jiffies;
    // Set ahead of the present, so the first redraw comes 300 seconds plus twenty reachable times
    // after this point.
    tbl->last_rand = jiffies + tbl->parms.reachable_time * 20;

    write_lock(&neigh_tbl_lock);
    bool duplicate = false;
    for (struct neigh_table *tmp = neigh_tables; tmp; tmp = tmp->next)
        if (tmp->family == tbl->family)
            duplicate = true;
    tbl->next = neigh_tables;
    neigh_tables = tbl;
    write_unlock(&neigh_tbl_lock);

    // A second table of the same family is reported but stays registered. The message waits until
    // the list lock has been released.
    if (duplicate) {
        pr_err("neighbour: Registering multiple tables for family %d\n", tbl->family);
        dump_stack();
    }
}
EXPORT_SYMBOL(neigh_table_init);

extern "C" int neigh_table_clear(struct neigh_table *tbl)
{
    // The periodic work queues itself again and walks the hash, so it has to be stopped for good
    // before the hash is taken apart.
    cancel_delayed_work_sync(&tbl->gc_work);
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    neigh_ifdown(tbl, nullptr);
    // Entries flushed while somebody held them still count. A remainder here means references were
    // not returned.
    if (atomic_read(&tbl->entries))
        pr_crit("neighbour: neighbour leakage\n");

    write_lock(&neigh_tbl_lock);
    for (struct neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->next) {
        if (*tp == tbl) {
            *tp = tbl->next;
            break;
        }
    }
    write_unlock(&neigh_tbl_lock);

    // The table may still be seen by a lock-free lookup, so the buckets are freed after a grace
    // period. The proxy hash has no such readers here and is freed directly.
    call_rcu(&rcu_dereference_protected(tbl->nht, 1)->rcu, neigh_hash_free_rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    neigh_stat_proc_remove(tbl);
    free_percpu(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}
EXPORT_SYMBOL(neigh_table_clear);

// ---- Proxy entries -------------------------------------------------------------

static struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, struct net *net,
                                              const void *pkey, int key_len,
                                              struct net_device *dev)
{
    // An entry without a device answers for all devices of its namespace. The first match in the
    // chain wins, whether it is the specific or the general one.
    for (; n; n = n->next)
        if (!memcmp(n->key, pkey, key_len) && net_eq(read_pnet(&n->net), net) &&
            (n->dev == dev || !n->dev))
            return n;
    return nullptr;
}

// Takes no lock of its own, so the caller must keep the chain from changing during the walk and
// the entry from being deleted while it is used.
extern "C" struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net,
                                                const void *pkey, struct net_device *dev)
{
    int key_len = tbl->key_len;
    u32 hash = pneigh_hash(pkey, key_len);
    return __pneigh_lookup_1(tbl->phash_buckets[hash], net, pkey, key_len, dev);
}
EXPORT_SYMBOL_GPL(__pneigh_lookup);

// Finds a proxy entry, or creates one if creat is set. The result carries no reference, since
// proxy entries are not counted. Null means not found, or that creation failed.
extern "C" struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net,
                                              const void *pkey, struct net_device *dev,
                                              int creat)
{
    int key_len = tbl->key_len;
    u32 hash = pneigh_hash(pkey, key_len);

    read_lock_bh(&tbl->lock);
    struct pneigh_entry *n = __pneigh_lookup_1(tbl->phash_buckets[hash], net, pkey, key_len, dev);
    read_unlock_bh(&tbl->lock);
    if (n || !creat)
        return n;

    // The table lock is dropped between search and insertion because the GFP_KERNEL allocation may
    // sleep. The rtnl lock is what keeps two creators from both adding the same key. A caller
    // without it is reported but not stopped.
    if (!rtnl_is_locked()) {
        pr_err("RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);
        dump_stack();
    }
    n = (struct pneigh_entry *)kmalloc(sizeof(*n) + key_len, GFP_KERNEL);
    if (!n)
        return nullptr;
    write_pnet(&n->net, hold_net(net));
    memcpy(n->key, pkey, key_len);
    n->dev = dev;
    if (dev)
        dev_hold(dev);
    n->flags = 0;
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        if (dev)
            dev_put(dev);
        release_net(net);
        kfree(n);
        return nullptr;
    }
    write_lock_bh(&tbl->lock);
    n->next = tbl->phash_buckets[hash];
    tbl->phash_buckets[hash] = n;
    write_unlock_bh(&tbl->lock);
    return n;
}
EXPORT_SYMBOL(pneigh_lookup);

// The entry must already be unlinked. pneigh_ifdown calls this with the table lock held, so the
// family's destructor must neither sleep nor take that lock.
static void pneigh_free(struct neigh_table *tbl, struct pneigh_entry *n)
{
    if (tbl->pdestructor)
        tbl->pdestructor(n);
    if (n->dev)
        dev_put(n->dev);
    release_net(read_pnet(&n->net));
    kfree(n);
}

extern "C" int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *pkey,
                             struct net_device *dev)
{
    int key_len = tbl->key_len;
    u32 hash = pneigh_hash(pkey, key_len);

    write_lock_bh(&tbl->lock);
    for (struct pneigh_entry **np = &tbl->phash_buckets[hash]; *np; np = &(*np)->next) {
        struct pneigh_entry *n = *np;
        // The device has to match exactly, unlike in a lookup: an entry made for all devices is
        // deleted by passing a null device.
        if (!memcmp(n->key, pkey, key_len) && n->dev == dev && net_eq(read_pnet(&n->net), net)) {
            *np = n->next;
            write_unlock_bh(&tbl->lock);
            pneigh_free(tbl, n);
            return 0;
        }
    }
    write_unlock_bh(&tbl->lock);
    return -ENOENT;
}

// The caller holds the table lock for writing. A null device removes every proxy entry. The result
// is -ENOENT whether or not something was removed, so it says nothing about success.
extern "C" int pneigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
    for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
        struct pneigh_entry **np = &tbl->phash_buckets[h];
        struct pneigh_entry *n;
        while ((n = *np) != nullptr) {
            if (!dev || n->dev == dev) {
                *np = n->next;
                pneigh_free(tbl, n);
                continue;
            }
            np = &n->next;
        }
    }
    return -ENOENT;
}

extern "C" void pneigh_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(list)) != nullptr) {
        // Returns the device reference that pneigh_enqueue took, before the packet that names the
        // device is freed.
        dev_put(skb->dev);
        kfree_skb(skb);
    }
}

// Timer handler for delayed proxy packets: handles those that are due and arms the timer for the
// earliest one left.
extern "C" void neigh_proxy_process(unsigned long arg)
{
    auto *tbl = (struct neigh_table *)arg;
    long sched_next = 0;
    unsigned long now = jiffies;

    spin_lock(&tbl->proxy_queue.lock);
    struct sk_buff *skb, *n;
    skb_queue_walk_safe(&tbl->proxy_queue, skb, n)
    {
        // The signed difference stays right when jiffies wraps. With now at 1000, a packet set for
        // 998 gives -2 and is due, one set for 1003 gives 3 and waits.
        long tdif = (long)(NEIGH_CB(skb)->sched_next - now);
        if (tdif <= 0) {
            // Saved first, because the packet no longer belongs to this function after proxy_redo
            // or kfree_skb, and the device reference still has to be dropped.
            struct net_device *dev = skb->dev;
            __skb_unlink(skb, &tbl->proxy_queue);
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                // Called with the queue lock held, so the callback must not put the packet back
                // through pneigh_enqueue, which takes the same lock.
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            dev_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
    }
    del_timer(&tbl->proxy_timer);
    if (sched_next)
        mod_timer(&tbl->proxy_timer, jiffies + sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

void (*pneigh_enqueue_unlocked_hook)(struct neigh_table *tbl);

// Takes over the packet, whether it is queued or dropped. Queued packets hold a reference to their
// device until the timer handler or a purge drops it.
extern "C" void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
    unsigned long now = jiffies;
    unsigned long delay = (unsigned long)NEIGH_VAR(p, PROXY_DELAY);
    // The random wait spreads the answers out: a delay of 80 gives 0 to 79 jiffies. A delay of 0
    // makes the packet due at once and avoids a modulo by zero.
    unsigned long sched_next = now + (delay ? prandom_u32() % delay : 0);

    if (auto hook = READ_ONCE(pneigh_enqueue_unlocked_hook))
        hook(tbl);
    spin_lock_bh(&tbl->proxy_queue.lock);
    // The limit is tested under the lock the appends take: two CPUs that
    // both read a queue at its limit would both append.
    if (skb_queue_len(&tbl->proxy_queue) > (u32)NEIGH_VAR(p, PROXY_QLEN)) {
        spin_unlock_bh(&tbl->proxy_queue.lock);
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
    // One timer serves the whole queue. If it was pending for an earlier time, that time is kept,
    // or a packet queued before would be handled late. The packet's own time was stored above and
    // is not affected.
    if (del_timer(&tbl->proxy_timer)) {
        if (time_before(tbl->proxy_timer.expires, sched_next))
            sched_next = tbl->proxy_timer.expires;
    }
    skb_dst_drop(skb);
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    mod_timer(&tbl->proxy_timer, sched_next);
    spin_unlock_bh(&tbl->proxy_queue.lock);
}
EXPORT_SYMBOL(pneigh_enqueue);
