// Route information: what many prefixes of the routing tables share
// (protocol, scope, type, preferred source, priority, metrics and next hops).
// Identical information exists once, found through a global hash; aliases
// hold tree references, lookup results client references; devices and
// addresses going away mark it dead.
#include <tovra/ip_fib.h>
#include <tovra/route.h>
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/neighbour.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/percpu.h>
#include <tovra/spinlock.h>
#include <tovra/rculist.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <tovra/arp.h>

extern "C" {

// Guard the three hashes and tree references; bottom halves off.
DEFINE_SPINLOCK(fib_info_lock);
// Guards fib_power and nh_power.
DEFINE_SPINLOCK(fib_multipath_lock);

// Hashed by content, for fib_find_info; each linked entry is in it once.
struct hlist_head *fib_info_hash;
// Hashed by preferred source and holding only entries that have one, so that fib_sync_down_addr
// can find them by address.
struct hlist_head *fib_info_laddrhash;
// Bucket count of both tables above: 0 before the first allocation, then a power of two, because
// the hash functions mask with size - 1.
unsigned int fib_info_hash_size;
// Counts allocated entries, including those still being built; fib_create_info compares it with
// the bucket count to decide on growth.
unsigned int fib_info_cnt;

constexpr unsigned int devindex_bits = 8;
constexpr unsigned int devindex_size = 1U << devindex_bits;
// Holds next hops rather than whole entries, by device index. Its size is fixed, so growing the
// other two tables leaves it alone.
struct hlist_head fib_info_devhash[devindex_size];

// Opens a block that endfor_nexthops closes, so the two have to come in pairs. nhsel and the next
// hop pointer exist only in between, and break and continue act on this loop.
#define for_nexthops(fi) \
    { int nhsel; const struct fib_nh *nh; \
      for (nhsel = 0, nh = (fi)->fib_nh; nhsel < (fi)->fib_nhs; nh++, nhsel++)
#define change_nexthops(fi) \
    { int nhsel; struct fib_nh *nexthop_nh; \
      for (nhsel = 0, nexthop_nh = (struct fib_nh *)((fi)->fib_nh); nhsel < (fi)->fib_nhs; \
           nexthop_nh++, nhsel++)
#define endfor_nexthops(fi) }

static void rt_fibinfo_free(struct rtable __rcu **rtp)
{
    struct rtable *rt = rcu_dereference_protected(*rtp, 1);
    if (!rt)
        return;
    // Not taken from readers while the entry is freed: the information is
    // past its last client reference and a grace period.
    dst_free(&rt->dst);
}

// Frees the exceptions of a next hop together with the input and output routes cached in each. The
// successor is read before kfree, as the entry is gone afterwards.
static void free_nh_exceptions(struct fib_nh *nh)
{
    struct fnhe_hash_bucket *hash = nh->nh_exceptions;
    if (!hash)
        return;
    for (int i = 0; i < FNHE_HASH_SIZE; i++) {
        struct fib_nh_exception *fnhe = rcu_dereference_protected(hash[i].chain, 1);
        while (fnhe) {
            struct fib_nh_exception *next = rcu_dereference_protected(fnhe->fnhe_next, 1);
            rt_fibinfo_free(&fnhe->fnhe_rth_input);
            rt_fibinfo_free(&fnhe->fnhe_rth_output);
            kfree(fnhe);
            fnhe = next;
        }
    }
    kfree(hash);
}

static void rt_fibinfo_free_cpus(struct rtable __rcu **rtp)
{
    // Null when the building of the entry stopped before or at the allocation of this next hop's
    // slots.
    if (!rtp)
        return;
    int cpu;
    // Covers possible rather than online processors, since a slot may have been filled before its
    // processor went offline.
    for_each_possible_cpu(cpu)
        rt_fibinfo_free(per_cpu_ptr(rtp, cpu));
    free_percpu(rtp);
}

// Last stage of the teardown, run a grace period after free_fib_info, when RCU readers have let
// go. It also handles half-built entries: kzalloc left their unset pointers null, and each step
// copes with null.
static void free_fib_info_rcu(struct callback_head *head)
{
    struct fib_info *fi = container_of(head, struct fib_info, rcu);
    change_nexthops(fi) {
        if (nexthop_nh->nh_dev)
            dev_put(nexthop_nh->nh_dev);
        free_nh_exceptions(nexthop_nh);
        rt_fibinfo_free_cpus(nexthop_nh->nh_pcpu_rth_output);
        rt_fibinfo_free(&nexthop_nh->nh_rth_input);
    } endfor_nexthops(fi);
    // The default metrics are one shared array; only a private copy belongs to the entry.
    if (fi->fib_metrics != (u32 *)dst_default_metrics)
        kfree(fi->fib_metrics);
    kfree(fi);
}

// Uses only fields that fib_find_info compares, so equal entries share a bucket. Flags are left
// out, which means that marking an entry dead does not change its bucket. A new table size does,
// hence the rehash in fib_info_hash_move.
static unsigned int fib_info_hashfn(const struct fib_info *fi)
{
    unsigned int mask = fib_info_hash_size - 1;
    unsigned int val = fi->fib_nhs;
    val ^= (fi->fib_protocol << 8) | fi->fib_scope;
    val ^= (u32)fi->fib_prefsrc;
    val ^= fi->fib_priority;
    for_nexthops(fi) {
        // Folds the index into eight bits: 0x1234 gives 0x34 ^ 0x12 = 0x26.
        val ^= ((unsigned int)nh->nh_oif ^ ((unsigned int)nh->nh_oif >> 8) ^
                ((unsigned int)nh->nh_oif >> 16)) & 0xff;
    } endfor_nexthops(fi);
    return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

static unsigned int fib_laddr_hashfn(__be32 val)
{
    unsigned int mask = fib_info_hash_size - 1;
    u32 a = (u32)val;
    return (a ^ (a >> 7) ^ (a >> 14)) & mask;
}

static unsigned int fib_devindex_hashfn(unsigned int val)
{
    // Index 300 (0x12c) gives 0x12c ^ 0x1 = 0x12d, cut to 0x2d, bucket 45.
    return (val ^ (val >> devindex_bits) ^ (val >> (devindex_bits * 2))) & (devindex_size - 1);
}

// Compares position by position, so the same next hops in another order count as different. Both
// entries need the same fib_nhs, which the caller checks first; otherwise onh would run past its
// array.
static bool nh_comp(const struct fib_info *fi, const struct fib_info *ofi)
{
    const struct fib_nh *onh = ofi->fib_nh;
    for_nexthops(fi) {
        // NH_F_DEAD is passing state, not configuration, so a next hop whose device is down still
        // equals a fresh one.
        if (nh->nh_oif != onh->nh_oif || nh->nh_gw != onh->nh_gw ||
            nh->nh_scope != onh->nh_scope || nh->nh_weight != onh->nh_weight ||
            nh->nh_tclassid != onh->nh_tclassid ||
            ((nh->nh_flags ^ onh->nh_flags) & ~NH_F_DEAD))
            return false;
        onh++;
    } endfor_nexthops(fi);
    return true;
}

// Finds a linked entry with the same contents as nfi, or null. It takes no reference;
// fib_create_info adds the tree reference itself.
static struct fib_info *fib_find_info(const struct fib_info *nfi)
{
    if (!fib_info_hash_size)
        return nullptr;
    struct hlist_head *head = &fib_info_hash[fib_info_hashfn(nfi)];
    struct fib_info *fi;
    hlist_for_each_entry(fi, head, fib_hash) {
        if (!net_eq(fi->fib_net, nfi->fib_net))
            continue;
        if (fi->fib_nhs != nfi->fib_nhs)
            continue;
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type &&
            memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
            ((nfi->fib_flags ^ fi->fib_flags) & ~NH_F_DEAD) == 0 &&
            (nfi->fib_nhs == 0 || nh_comp(fi, nfi)))
            return fi;
    }
    return nullptr;
}

// fib_info_hash_free repeats this size test to choose the matching release, so it has to be given
// the same byte count. GFP_KERNEL may sleep, so call this outside fib_info_lock.
static struct hlist_head *fib_info_hash_alloc(size_t bytes)
{
    if (bytes <= PAGE_SIZE)
        return (struct hlist_head *)kzalloc(bytes, GFP_KERNEL);
    return (struct hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order(bytes));
}

static void fib_info_hash_free(struct hlist_head *hash, size_t bytes)
{
    if (!hash)
        return;
    if (bytes <= PAGE_SIZE)
        kfree(hash);
    else
        free_pages((unsigned long)hash, get_order(bytes));
}

// Moves all entries into two zeroed tables, which it takes over, and frees the old ones after
// dropping the lock.
static void fib_info_hash_move(struct hlist_head *new_info_hash, struct hlist_head *new_laddrhash,
                        unsigned int new_size)
{
    struct hlist_head *old_info_hash, *old_laddrhash;
    unsigned int old_size;
    {
        spin_guard_bh g(&fib_info_lock);
        old_size = fib_info_hash_size;
        old_info_hash = fib_info_hash;
        old_laddrhash = fib_info_laddrhash;
        // Has to precede the loops: both hash functions take their mask from it, and with the old
        // size entries would land in buckets that later lookups do not search.
        fib_info_hash_size = new_size;
        for (unsigned int i = 0; i < old_size; i++) {
            struct fib_info *fi;
            struct hlist_node *n;
            // The safe variant remembers the next node, because relinking overwrites the current
            // node's links.
            hlist_for_each_entry_safe(fi, n, &old_info_hash[i], fib_hash) {
                hlist_del(&fi->fib_hash);
                hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
            }
        }
        fib_info_hash = new_info_hash;
        for (unsigned int i = 0; i < old_size; i++) {
            struct fib_info *fi;
            struct hlist_node *n;
            hlist_for_each_entry_safe(fi, n, &old_laddrhash[i], fib_lhash) {
                hlist_del(&fi->fib_lhash);
                hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
            }
        }
        fib_info_laddrhash = new_laddrhash;
    }
    // Uses the old size, as the global one already describes the new tables. On the first call it
    // is 0 and both old pointers are null, which the free function ignores.
    size_t bytes = old_size * sizeof(struct hlist_head);
    fib_info_hash_free(old_info_hash, bytes);
    fib_info_hash_free(old_laddrhash, bytes);
}

// The entries of a multipath list, or 0 when it is malformed or empty.
static int fib_count_nexthops(const struct rtnexthop *rtnh, int remaining)
{
    int nhs = 0;
    while (rtnh_ok(rtnh, remaining)) {
        nhs++;
        rtnh = rtnh_next(rtnh, &remaining);
    }
    // The loop stops at the first entry that does not fit. Bytes left over then spoil the whole
    // list, even if earlier entries were fine.
    return remaining > 0 ? 0 : nhs;
}

// The gateway and class of a multipath entry's attributes.
static void rtnh_gw_flow(const struct rtnexthop *rtnh, __be32 *gw, u32 *flow)
{
    // The outputs stay untouched when an attribute is missing or shorter than four bytes, so
    // callers preset them to 0.
    int attrlen = rtnh_attrlen(rtnh);
    if (attrlen <= 0)
        return;
    struct nlattr *attrs = rtnh_attrs(rtnh);
    struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
    if (nla && nla_len(nla) >= 4)
        *gw = nla_get_be32(nla);
    nla = nla_find(attrs, attrlen, RTA_FLOW);
    if (nla && nla_len(nla) >= 4)
        *flow = nla_get_u32(nla);
}

// Fills the next hops of fi from the same list that fib_count_nexthops counted, so entries and
// array slots agree in number.
static int fib_get_nhs(struct fib_info *fi, const struct rtnexthop *rtnh, int remaining,
                const struct fib_config *cfg)
{
    change_nexthops(fi) {
        if (!rtnh_ok(rtnh, remaining))
            return -EINVAL;
        // The low byte of the flags belongs to each next hop and comes from its entry; the upper
        // bits come from the request as a whole.
        nexthop_nh->nh_flags = (cfg->fc_flags & ~0xffU) | rtnh->rtnh_flags;
        nexthop_nh->nh_oif = rtnh->rtnh_ifindex;
        // The message carries the weight minus one: 0 means weight 1, 255 means 256. fib_dump_info
        // subtracts the one again.
        nexthop_nh->nh_weight = rtnh->rtnh_hops + 1;
        __be32 gw = 0;
        u32 flow = 0;
        rtnh_gw_flow(rtnh, &gw, &flow);
        nexthop_nh->nh_gw = gw;
        nexthop_nh->nh_tclassid = flow;
        // Counted as soon as the class is stored, because free_fib_info uncounts each nonzero
        // class, also when a later entry makes the request fail.
        if (flow)
            fi->fib_net->ipv4.fib_num_tclassid_users++;
        rtnh = rtnh_next(rtnh, &remaining);
    } endfor_nexthops(fi);
    return 0;
}

// Finds the device of one next hop, takes a reference on it and sets the next hop's scope. If an
// error follows dev_hold, nh_dev stays set and free_fib_info_rcu drops the reference with the
// entry.
static int fib_check_nh(struct fib_config *cfg, struct fib_info *fi, struct fib_nh *nh)
{
    struct net *net = cfg->fc_nlinfo.nl_net;
    if (nh->nh_gw) {
        // The request declares the gateway directly reachable, so no route to it is looked up. In
        // return it has to name a device that is up, a unicast gateway and a scope wider than
        // link.
        if (nh->nh_flags & NH_F_ONLINK) {
            if (cfg->fc_scope >= RT_SCOPE_LINK)
                return -EINVAL;
            if (inet_addr_type(net, nh->nh_gw) != RTN_UNICAST)
                return -EINVAL;
            struct net_device *dev = __dev_get_by_index(net, nh->nh_oif);
            if (!dev)
                return -ENODEV;
            if (!(dev->flags & IFF_UP))
                return -ENETDOWN;
            nh->nh_dev = dev;
            dev_hold(dev);
            nh->nh_scope = RT_SCOPE_LINK;
            return 0;
        }
        struct flowi4 fl4 = {};
        fl4.daddr = nh->nh_gw;
        // The route to the gateway has to be of narrower scope than the new one, so that gateways
        // do not depend on each other in circles. Universe scope 0 would ask for 1; the maximum
        // lifts that to RT_SCOPE_LINK, which shuts out routes that go through another gateway. A
        // link-scope route asks for one step more, host scope.
        fl4.flowi4_scope = (u8)max(cfg->fc_scope + 1, (int)RT_SCOPE_LINK);
        fl4.flowi4_oif = nh->nh_oif;
        fl4.flowi4_iif = LOOPBACK_IFINDEX;
        struct fib_result res = {};
        // The read section lasts until dev_hold has pinned the device that the result points to.
        rcu_read_lock();
        int err = fib_lookup(net, &fl4, &res);
        if (err) {
            rcu_read_unlock();
            return err;
        }
        err = -EINVAL;
        if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
            goto out;
        // Keeps the scope and device of the route found, so a request that named no device gets
        // one here. fib_select_default later checks this scope for RT_SCOPE_LINK.
        nh->nh_scope = res.scope;
        nh->nh_oif = FIB_RES_OIF(res);
        nh->nh_dev = FIB_RES_DEV(res);
        if (!nh->nh_dev)
            goto out;
        dev_hold(nh->nh_dev);
        err = (nh->nh_dev->flags & IFF_UP) ? 0 : -ENETDOWN;
out:
        rcu_read_unlock();
        return err;
    }
    // Without a gateway the destinations sit on the device itself, so the on-link flag has nothing
    // to apply to and is refused.
    if (nh->nh_flags & (NH_F_PERVASIVE | NH_F_ONLINK))
        return -EINVAL;
    rcu_read_lock();
    int err = -ENODEV;
    // Asks for the IPv4 state of the device, not just the device: one without it gives -ENODEV,
    // one that is down -ENETDOWN.
    struct in_device *in_dev = inetdev_by_index(net, nh->nh_oif);
    if (in_dev) {
        err = -ENETDOWN;
        if (in_dev->dev->flags & IFF_UP) {
            nh->nh_dev = in_dev->dev;
            dev_hold(nh->nh_dev);
            nh->nh_scope = RT_SCOPE_HOST;
            err = 0;
        }
    }
    rcu_read_unlock();
    return err;
}

} // extern "C"

// Takes an entry that is out of the hashes or never got in, and fib_dead has to be set as the sign
// of that. Counters are corrected at once; memory, routes and device references wait for the grace
// period.
extern "C" void free_fib_info(struct fib_info *fi)
{
    if (!fi->fib_dead) {
        pr_warn("Freeing alive fib_info %p\n", fi);
        return;
    }
    fib_info_cnt--;
    change_nexthops(fi) {
        if (nexthop_nh->nh_tclassid)
            fi->fib_net->ipv4.fib_num_tclassid_users--;
    } endfor_nexthops(fi);
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

// Drops one tree reference. The last one unlinks the entry and marks it dead, but the memory stays
// while lookup results still hold client references.
extern "C" void fib_release_info(struct fib_info *fi)
{
    {
        spin_guard_bh g(&fib_info_lock);
        if (!fi || --fi->fib_treeref != 0)
            return;
        hlist_del(&fi->fib_hash);
        // The conditions for unlinking repeat those under which fib_create_info linked the nodes.
        // fib_prefsrc and nh_dev therefore must not change in between, or hlist_del would work on
        // a node that is in no list.
        if (fi->fib_prefsrc)
            hlist_del(&fi->fib_lhash);
        change_nexthops(fi) {
            if (nexthop_nh->nh_dev)
                hlist_del(&nexthop_nh->nh_hash);
        } endfor_nexthops(fi);
        fi->fib_dead = 1;
    }
    // Returns the client reference that fib_create_info took on behalf of the tree.
    fib_info_put(fi);
}

// Returns 0 for a match, 1 for a difference and -EINVAL when the request's list is malformed or
// has fewer entries than fi has next hops. What the request leaves out is not compared.
extern "C" int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    // A device or gateway in the request settles the matter against the first next hop alone; the
    // multipath list is then not read.
    if (cfg->fc_oif || cfg->fc_gw) {
        if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) &&
            (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh[0].nh_gw))
            return 0;
        return 1;
    }
    if (!cfg->fc_mp)
        return 0;

    const struct rtnexthop *rtnh = cfg->fc_mp;
    int remaining = cfg->fc_mp_len;
    for_nexthops(fi) {
        if (!rtnh_ok(rtnh, remaining))
            return -EINVAL;
        if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif)
            return 1;
        if (rtnh_attrlen(rtnh) > 0) {
            __be32 gw = 0;
            u32 flow = 0;
            rtnh_gw_flow(rtnh, &gw, &flow);
            // gw is 0 both for a missing attribute and for a gateway of 0, so the attribute is
            // searched again to tell "not asked" from a real difference. The class below works
            // alike.
            if (nla_find(rtnh_attrs(rtnh), rtnh_attrlen(rtnh), RTA_GATEWAY) && gw != nh->nh_gw)
                return 1;
            if (nla_find(rtnh_attrs(rtnh), rtnh_attrlen(rtnh), RTA_FLOW) &&
                flow != nh->nh_tclassid)
                return 1;
        }
        rtnh = rtnh_next(rtnh, &remaining);
    } endfor_nexthops(fi);
    return 0;
}

// Returns 0 when a live next hop through gw on dev exists, else -1. The device is compared as well
// because indexes such as 45 and 300 share a bucket.
extern "C" int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
    spin_guard_bh g(&fib_info_lock);
    struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
    struct fib_nh *nh;
    hlist_for_each_entry(nh, head, nh_hash) {
        if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & NH_F_DEAD))
            return 0;
    }
    return -1;
}

// Stores the address together with the current address generation, so a later user can tell
// whether addresses have changed since. nh_dev and nh_parent have to be set.
extern "C" __be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh)
{
    nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope);
    nh->nh_saddr_genid = atomic_read(&net->ipv4.dev_addr_genid);
    return nh->nh_saddr;
}

// Turns a request into route information and returns a new entry or an equal existing one, with
// one tree reference for the caller, to be dropped by fib_release_info. Errors come as ERR_PTR.
// The search for an equal entry and the insertion are not under one lock, so callers have to be
// serialised, or duplicates could be linked.
extern "C" struct fib_info *fib_create_info(struct fib_config *cfg)
{
    struct net *net = cfg->fc_nlinfo.nl_net;
    int err = -EINVAL;
    int nhs = 1;
    struct fib_info *fi = nullptr, *ofi;

    if (cfg->fc_type > RTN_MAX)
        return (struct fib_info *)ERR_PTR(-EINVAL);
    // A scope wider than the type allows.
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
        return (struct fib_info *)ERR_PTR(-EINVAL);
    if (cfg->fc_mp) {
        nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len);
        if (nhs == 0)
            return (struct fib_info *)ERR_PTR(-EINVAL);
    }

    // Doubles the tables once there are as many entries as buckets: 16, 32, 64 and so on. Failing
    // to grow only makes chains longer; the request is refused only when no table exists at all.
    if (fib_info_cnt >= fib_info_hash_size) {
        unsigned int new_size = fib_info_hash_size ? fib_info_hash_size << 1 : 16;
        size_t bytes = new_size * sizeof(struct hlist_head);
        struct hlist_head *new_info_hash = fib_info_hash_alloc(bytes);
        struct hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);
        if (!new_info_hash || !new_laddrhash) {
            // One of the two allocations may have succeeded; freeing the null one does nothing.
            fib_info_hash_free(new_info_hash, bytes);
            fib_info_hash_free(new_laddrhash, bytes);
        } else {
            fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
        }
        if (!fib_info_hash_size)
            return (struct fib_info *)ERR_PTR(-ENOBUFS);
    }

    // The next hops lie in the same allocation, right behind the struct. The zeroing matters,
    // since the teardown tells unset pointers by null.
    fi = (struct fib_info *)kzalloc(sizeof(*fi) + nhs * sizeof(struct fib_nh), GFP_KERNEL);
    if (!fi)
        return (struct fib_info *)ERR_PTR(-ENOBUFS);
    // From here on a failure has to leave through free_fib_info, which takes this back.
    fib_info_cnt++;
    if (cfg->fc_mx) {
        fi->fib_metrics = (u32 *)kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL);
        if (!fi->fib_metrics) {
            err = -ENOBUFS;
            // fib_nhs is still 0 here, so the next hop loops of the teardown do nothing.
            goto failure;
        }
    } else {
        fi->fib_metrics = (u32 *)dst_default_metrics;
    }
    fi->fib_net = hold_net(net);
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_nhs = nhs;
    err = -ENOBUFS;
    change_nexthops(fi) {
        nexthop_nh->nh_parent = fi;
        nexthop_nh->nh_pcpu_rth_output = alloc_percpu(struct rtable *);
        if (!nexthop_nh->nh_pcpu_rth_output)
            goto failure;
    } endfor_nexthops(fi);

    if (cfg->fc_mx) {
        err = -EINVAL;
        struct nlattr *nla;
        int remaining;
        nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining) {
            int type = nla_type(nla);
            if (!type)
                continue;
            if (type > RTAX_MAX || nla_len(nla) < 4)
                goto failure;
            u32 val = nla_get_u32(nla);
            // Caps the segment size at 65495, leaving room for 40 bytes of IP and TCP headers in a
            // packet of at most 65535. The MTU is capped at 65520 below.
            if (type == RTAX_ADVMSS && val > 65535 - 40)
                val = 65535 - 40;
            if (type == RTAX_MTU && val > 65535 - 15)
                val = 65535 - 15;
            // Metric types start at 1, array slots at 0. The check above keeps the index below
            // RTAX_MAX.
            fi->fib_metrics[type - 1] = val;
        }
    }

    err = -EINVAL;
    if (cfg->fc_mp) {
        err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg);
        if (err)
            goto failure;
        err = -EINVAL;
        // A device, gateway or class given beside the list has to agree with its first entry;
        // otherwise the request contradicts itself and gets -EINVAL.
        if (cfg->fc_oif && fi->fib_nh[0].nh_oif != cfg->fc_oif)
            goto failure;
        if (cfg->fc_gw && fi->fib_nh[0].nh_gw != cfg->fc_gw)
            goto failure;
        if (cfg->fc_flow && fi->fib_nh[0].nh_tclassid != cfg->fc_flow)
            goto failure;
    } else {
        struct fib_nh *nh = fi->fib_nh;
        nh->nh_oif = cfg->fc_oif;
        nh->nh_gw = cfg->fc_gw;
        nh->nh_flags = cfg->fc_flags;
        nh->nh_tclassid = cfg->fc_flow;
        if (nh->nh_tclassid)
            net->ipv4.fib_num_tclassid_users++;
        nh->nh_weight = 1;
    }

    // Types that answer with an error, such as unreachable, forward nothing, so a device or
    // gateway is refused. Skipping the checks leaves nh_dev null, which is why later code tests it
    // before using the device hash.
    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
            goto failure;
        goto link_it;
    }
    switch (cfg->fc_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
        break;
    default:
        goto failure;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST)
        goto failure;

    // A host-scope route has one next hop on a device and no gateway. RT_SCOPE_NOWHERE is the mark
    // by which fib_sync_down_dev spares it.
    if (cfg->fc_scope == RT_SCOPE_HOST) {
        struct fib_nh *nh = fi->fib_nh;
        // The next hop of a local address.
        if (nhs != 1 || nh->nh_gw)
            goto failure;
        nh->nh_scope = RT_SCOPE_NOWHERE;
        nh->nh_dev = dev_get_by_index(net, fi->fib_nh->nh_oif);
        err = -ENODEV;
        if (!nh->nh_dev)
            goto failure;
    } else {
        change_nexthops(fi) {
            err = fib_check_nh(cfg, fi, nexthop_nh);
            if (err != 0)
                goto failure;
        } endfor_nexthops(fi);
    }

    if (fi->fib_prefsrc) {
        if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst)
            if (inet_addr_type(net, fi->fib_prefsrc) != RTN_LOCAL) {
                err = -EINVAL;
                goto failure;
            }
    }

    // Has to follow the checks above, as the choice of address starts from nh_dev.
    change_nexthops(fi) {
        fib_info_update_nh_saddr(net, nexthop_nh);
    } endfor_nexthops(fi);

link_it:
    // Comparing makes sense only now: fib_check_nh may have filled in nh_oif and nh_scope, and
    // both take part.
    ofi = fib_find_info(fi);
    if (ofi) {
        // The new entry was never linked, so it may be marked dead and freed directly. That also
        // undoes its class counts and device references; the existing entry has its own.
        fi->fib_dead = 1;
        free_fib_info(fi);
        {
            spin_guard_bh g(&fib_info_lock);
            ofi->fib_treeref++;
        }
        return ofi;
    }

    fi->fib_treeref++;
    // One client reference stands for the tree as a whole, however many tree references follow;
    // fib_release_info drops it with the last of them.
    atomic_inc(&fi->fib_clntref);
    {
        spin_guard_bh g(&fib_info_lock);
        hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
        if (fi->fib_prefsrc)
            hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
        // All next hops go in under one hold of the lock, so those of one entry lie side by side
        // within a bucket. for_each_fib_info_on_dev relies on that.
        change_nexthops(fi) {
            if (!nexthop_nh->nh_dev)
                continue;
            unsigned int hash = fib_devindex_hashfn(nexthop_nh->nh_dev->ifindex);
            hlist_add_head(&nexthop_nh->nh_hash, &fib_info_devhash[hash]);
        } endfor_nexthops(fi);
    }
    return fi;

failure:
    fi->fib_dead = 1;
    free_fib_info(fi);
    return (struct fib_info *)ERR_PTR(err);
}

// Writes one route message. If anything does not fit, the whole message is cancelled and -EMSGSIZE
// returned, so skb is not left with half a route.
extern "C" int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id,
                             u8 type, __be32 dst, int dst_len, u8 tos, struct fib_info *fi,
                             unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (u8)dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = tos;
    // The field has eight bits: table 254 fits, table 1000 shows as RT_TABLE_COMPAT. RTA_TABLE
    // below carries the full id in both cases.
    rtm->rtm_table = tb_id < 256 ? (u8)tb_id : (u8)RT_TABLE_COMPAT;
    rtm->rtm_type = type;
    rtm->rtm_flags = fi->fib_flags;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_protocol = fi->fib_protocol;
    if (nla_put_u32(skb, RTA_TABLE, tb_id))
        goto nla_put_failure;
    if (rtm->rtm_dst_len && nla_put_be32(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
        goto nla_put_failure;
    if (fi->fib_prefsrc && nla_put_be32(skb, RTA_PREFSRC, fi->fib_prefsrc))
        goto nla_put_failure;
    if (fi->fib_nhs == 1) {
        const struct fib_nh *nh = fi->fib_nh;
        if (nh->nh_gw && nla_put_be32(skb, RTA_GATEWAY, nh->nh_gw))
            goto nla_put_failure;
        if (nh->nh_oif && nla_put_u32(skb, RTA_OIF, nh->nh_oif))
            goto nla_put_failure;
        if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
            goto nla_put_failure;
    }
    if (fi->fib_nhs > 1) {
        struct nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
        if (!mp)
            goto nla_put_failure;
        for_nexthops(fi) {
            // Reserved without an attribute header, because struct rtnexthop brings its own length
            // field. That is filled in last, when the gateway and class behind it have been
            // written and the tail shows the entry's end.
            auto *rtnh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(struct rtnexthop));
            if (!rtnh)
                goto nla_put_failure;
            rtnh->rtnh_flags = (u8)(nh->nh_flags & 0xff);
            rtnh->rtnh_hops = (u8)(nh->nh_weight - 1);
            rtnh->rtnh_ifindex = nh->nh_oif;
            if (nh->nh_gw && nla_put_be32(skb, RTA_GATEWAY, nh->nh_gw))
                goto nla_put_failure;
            if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
                goto nla_put_failure;
            rtnh->rtnh_len = (unsigned short)(skb_tail_pointer(skb) - (unsigned char *)rtnh);
        } endfor_nexthops(fi);
        nla_nest_end(skb, mp);
    }
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

extern "C" {

// An upper bound, not the exact size: it counts optional attributes and all RTAX_MAX metrics as
// present. An attribute added to fib_dump_info needs room here as well.
static size_t fib_nlmsg_size(const struct fib_info *fi)
{
    size_t payload = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) * 5 +
                     nla_total_size(4) * RTAX_MAX + nla_total_size(0);
    if (fi->fib_nhs > 1) {
        size_t nhsize = nla_total_size(0) + NLA_ALIGN(sizeof(struct rtnexthop)) +
                        nla_total_size(4) * 2;
        payload += nhsize * fi->fib_nhs;
    } else {
        payload += nla_total_size(4) * 3;
    }
    return payload;
}

} // extern "C"

// Announces a route change to the listeners of the IPv4 route group. Nothing is returned; on
// failure the listeners' sockets get the error, which tells them that they missed a message.
extern "C" void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id,
                          const struct nl_info *info, unsigned int nlm_flags)
{
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
    if (skb) {
        err = fib_dump_info(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len,
                            fa->fa_tos, fa->fa_info, nlm_flags);
        if (err < 0) {
            // -EMSGSIZE means that fib_nlmsg_size reckoned too little for this entry.
            WARN_ON_ONCE(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh,
                        GFP_KERNEL);
            // rtnl_notify has taken over skb, so it is not freed here.
            return;
        }
    }
    rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

// Marks the entries whose preferred source is the vanished address and returns their number. They
// stay linked until their aliases release them. Address 0 means "no preferred source" and is not
// in the hash.
extern "C" int fib_sync_down_addr(struct net *net, __be32 local)
{
    int ret = 0;
    if (!fib_info_laddrhash || local == 0)
        return 0;
    struct hlist_head *head = &fib_info_laddrhash[fib_laddr_hashfn(local)];
    struct fib_info *fi;
    hlist_for_each_entry(fi, head, fib_lhash) {
        if (!net_eq(fi->fib_net, net))
            continue;
        if (fi->fib_prefsrc == local) {
            fi->fib_flags |= NH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

// Calls fn once for each route information with a next hop on dev; the
// number of calls that returned true.
template <typename F>
static int for_each_fib_info_on_dev(struct net_device *dev, F fn)
{
    int ret = 0;
    struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn(dev->ifindex)];
    struct fib_info *prev_fi = nullptr;
    struct fib_nh *nh;
    hlist_for_each_entry(nh, head, nh_hash) {
        struct fib_info *fi = nh->nh_parent;
        // Skips other devices in the same bucket and further next hops of the entry just handled.
        // Looking back one entry is enough because an entry's next hops are linked side by side.
        if (nh->nh_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        if (fn(fi))
            ret++;
    }
    return ret;
}

// Marks next hops on dev dead, and an entry once all its next hops are; returns how many entries
// that were. With force 1 local next hops die too; above 1 a single next hop on dev condemns the
// whole entry, even if others still work.
extern "C" int fib_sync_down_dev(struct net_device *dev, int force)
{
    // Without force the next hop of a local address survives.
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    return for_each_fib_info_on_dev(dev, [&](struct fib_info *fi) {
        int dead = 0;
        change_nexthops(fi) {
            if (nexthop_nh->nh_flags & NH_F_DEAD) {
                dead++;
            } else if (nexthop_nh->nh_dev == dev && nexthop_nh->nh_scope != scope) {
                nexthop_nh->nh_flags |= NH_F_DEAD;
                {
                    spin_guard_bh g(&fib_multipath_lock);
                    // Takes the unused share of this next hop out of the total, so that fib_power
                    // stays the sum of all nh_power, on which fib_select_multipath builds.
                    fi->fib_power -= nexthop_nh->nh_power;
                    nexthop_nh->nh_power = 0;
                }
                dead++;
            }
            if (force > 1 && nexthop_nh->nh_dev == dev) {
                dead = fi->fib_nhs;
                break;
            }
        } endfor_nexthops(fi);
        // With two next hops and one dead the entry remains usable through the other.
        if (dead != fi->fib_nhs)
            return false;
        fi->fib_flags |= NH_F_DEAD;
        return true;
    });
}

// Counterpart of fib_sync_down_dev for a device that came up: revives its next hops and clears the
// dead mark of entries with at least one live next hop. Returns the number of those entries,
// including ones that were alive before.
extern "C" int fib_sync_up(struct net_device *dev)
{
    if (!(dev->flags & IFF_UP))
        return 0;
    return for_each_fib_info_on_dev(dev, [&](struct fib_info *fi) {
        int alive = 0;
        change_nexthops(fi) {
            if (!(nexthop_nh->nh_flags & NH_F_DEAD)) {
                alive++;
                continue;
            }
            if (!nexthop_nh->nh_dev || !(nexthop_nh->nh_dev->flags & IFF_UP))
                continue;
            if (nexthop_nh->nh_dev != dev || !__in_dev_get_rtnl(dev))
                continue;
            alive++;
            {
                spin_guard_bh g(&fib_multipath_lock);
                // With power 0 the revived next hop sits out the current cycle and gets its weight
                // at the next refill, so fib_power needs no correction.
                nexthop_nh->nh_power = 0;
                nexthop_nh->nh_flags &= ~NH_F_DEAD;
            }
        } endfor_nexthops(fi);
        if (alive == 0)
            return false;
        fi->fib_flags &= ~NH_F_DEAD;
        return true;
    });
}

// Each refill gives every live next hop as many picks as its weight, and each pick uses one up.
// Weights 1 and 2 make a cycle of three picks, one for the first and two for the second, whatever
// order the clock produces.
extern "C" void fib_select_multipath(struct fib_result *res)
{
    struct fib_info *fi = res->fi;
    spin_guard_bh g(&fib_multipath_lock);
    if (fi->fib_power <= 0) {
        int power = 0;
        change_nexthops(fi) {
            if (!(nexthop_nh->nh_flags & NH_F_DEAD)) {
                power += nexthop_nh->nh_weight;
                nexthop_nh->nh_power = nexthop_nh->nh_weight;
            }
        } endfor_nexthops(fi);
        fi->fib_power = power;
        // No next hop is alive: the first is reported, and returning here keeps the modulo below
        // from dividing by zero.
        if (power <= 0) {
            res->nh_sel = 0;
            return;
        }
    }
    // Spread by time rather than by a random draw: cheap, and fair enough
    // over a refill cycle.
    int w = (int)(jiffies % (unsigned long)fi->fib_power);
    // Subtracts each share from w until it is used up. With powers 1 and 2, w = 0 or 1 ends at the
    // first next hop; w = 2 leaves 1 after the first and ends at the second.
    change_nexthops(fi) {
        if (!(nexthop_nh->nh_flags & NH_F_DEAD) && nexthop_nh->nh_power) {
            w -= nexthop_nh->nh_power;
            if (w <= 0) {
                nexthop_nh->nh_power--;
                fi->fib_power--;
                res->nh_sel = (unsigned char)nhsel;
                return;
            }
        }
    } endfor_nexthops(fi);
    res->nh_sel = 0;
}

extern "C" {

// 0 when the gateway of fi looks usable; records a last resort on the way.
static int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort,
                     int *last_idx, int dflt)
{
    // A gateway without a neighbour entry is treated like one in state NUD_NONE.
    int state = NUD_NONE;
    struct neighbour *n = neigh_lookup(&arp_tbl, &fi->fib_nh[0].nh_gw, fi->fib_nh[0].nh_dev);
    if (n) {
        state = n->nud_state;
        neigh_release(n);
    }
    if (state == NUD_REACHABLE)
        return 0;
    // A neighbour that is valid but not confirmed reachable is good enough, unless it is the
    // current default. That one is only noted as last resort, so that the other gateways are tried
    // first.
    if ((state & NUD_VALID) && order != dflt)
        return 0;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return 1;
}

} // extern "C"

// Chooses among the default routes that the lookup found equally good and may replace res->fi.
// Candidates are numbered from 0 in list order, and tb_default carries the chosen number to the
// next call.
extern "C" void fib_select_default(struct fib_result *res)
{
    struct fib_info *fi = nullptr, *last_resort = nullptr;
    struct list_head *fa_head = res->fa_head;
    struct fib_table *tb = res->table;
    int order = -1, last_idx = -1;
    struct fib_alias *fa;

    list_for_each_entry_rcu(fa, fa_head, fa_list) {
        struct fib_info *next_fi = fa->fa_info;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        // Aliases are sorted by priority, so nothing after this one can compete.
        if (next_fi->fib_priority > res->fi->fib_priority)
            break;
        // Only a gateway directly on the link has a neighbour entry that says something about it.
        if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
            continue;
        fa->fa_state |= FA_S_ACCESSED;
        if (!fi) {
            // The first candidate has to be the route the lookup chose. Otherwise the loop ends
            // with order -1 and the result stays as it is.
            if (next_fi != res->fi)
                break;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
            res->fi = fi;
            tb->tb_default = order;
            return;
        }
        // A candidate is tested one round late, when its successor turns up, and the last one
        // after the loop. A sole gateway is thus not tested at all.
        fi = next_fi;
        order++;
    }

    // No candidate or a single one leaves nothing to choose; the remembered number is reset.
    if (order <= 0 || !fi) {
        tb->tb_default = -1;
        return;
    }
    if (!fib_detect_death(fi, order, &last_resort, &last_idx, tb->tb_default)) {
        res->fi = fi;
        tb->tb_default = order;
        return;
    }
    // No gateway passed, so the last resort is used if there is one. With two dead gateways and
    // tb_default 1 neither lies past the default: res->fi stays, tb_default becomes -1 and the
    // next call starts again with the first.
    if (last_idx >= 0)
        res->fi = last_resort;
    tb->tb_default = last_idx;
}
