// IPv6 multicast routing: per-namespace tables chosen by their own policy
// rules, each with its multicast interfaces (mifs) and forwarding entries,
// filled by a routing daemon through a raw ICMPv6 control socket; packets
// without an entry wait briefly while the daemon is asked. Also the
// control surface (socket options, ioctls), the entries' netlink messages
// and /proc/net/ip6_mr_vif and ip6_mr_cache; the PIM register device,
// whose packets go whole to the daemon, and PIM Register input, whose
// inner packets arrive again on that device.
#include <tovra/mroute6.h>
#include <tovra/ipv6.h>
#include <tovra/if_inet6.h>
#include <tovra/addrconf.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/rawv6.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/netdevice.h>
#include <tovra/notifier.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/fib_rules.h>
#include <tovra/flow.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/ferrowan.h>
#include <tovra/capability.h>
#include <tovra/uaccess.h>
#include <tovra/jiffies.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/fs.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/netconf.h>
#include <uapi/tovra/fib_rules.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/mroute.h>
#include "ip6mr_wire.h"

// Looks multicast packets up in the table their policy rules select and copies them to the mifs of
// the matching entry; a miss parks the packet in an unresolved entry and sends the daemon a
// report. When ip6mr_mfc_add supplies the entry, the parked packets leave through the same
// forwarding path. Mifs and resolved entries change under the routing-netlink mutex; writers add
// mrt_lock to keep forwarding and other readers out, while mfc_unres_lock covers the unresolved
// queues, which packets and a timer change too. Where both spinlocks are held, mrt_lock is taken
// first. Entries are freed through RCU.
pause_point_of<struct sock *> mroute6_option_checked_pause;
// Reached in ip6_mr_forward after last_assert was read and before the cmpxchg that moves it, the
// stretch in which another CPU can win the right to report.
pause_point_of<struct mfc6_cache *> mroute6_wrong_mif_pause;

namespace {

// Over the mif tables and forwarding; readers in softirq context.
DEFINE_RWLOCK(mrt_lock);
// Over every table's unresolved queue.
DEFINE_SPINLOCK(mfc_unres_lock);

struct kmem_cache *mrt_cachep;

// Counted from the packet that created the unresolved entry; packets queued later do not extend
// it.
constexpr unsigned long UNRES_LIFETIME = 10 * HZ;
// The least time between two wrong-interface reports for one entry.
constexpr unsigned long ASSERT_INTERVAL = 3 * HZ;
// Lies above any mif number, so a parent of MAXMIFS or more marks an entry as unresolved.
// ip6mr_mfc_add refuses such parents, which keeps the two kinds apart.
constexpr mifi_t UNRESOLVED_PARENT = 0xFFFF;

// The constant 1 tells the RCU checker that the access is protected, so nothing verifies it here:
// the caller must hold the routing-netlink mutex.
template <typename T> T *rtnl_deref(T __rcu *const &p)
{
    return rcu_dereference_protected(p, 1);
}

// The device pointer alone says whether a slot is in use; the other fields keep old values after a
// delete. mifi must lie in 0 to MAXMIFS - 1, and the caller needs mrt_lock or the routing-netlink
// mutex for the answer to last.
bool mif_exists(const struct mr6_table *mrt, int mifi)
{
    return mrt->vif6_table[mifi].dev != nullptr;
}

// The XOR of the eight words of both addresses, as the machine reads them.
unsigned int mfc6_hash(const struct in6_addr *grp, const struct in6_addr *origin)
{
    // XOR ignores the order of its operands, so swapping group and origin gives the same line.
    // Lookups, inserts and deletes must all use this function, or an entry would sit on a line
    // nobody searches.
    u32 h = 0;
    for (int i = 0; i < 4; i++)
        h ^= grp->s6_addr32[i] ^ origin->s6_addr32[i];
    return h % MFC6_LINES;
}

// ---- Tables and their rules ----

struct ip6mr_result {
    // Written by ip6mr_rule_action once a rule leads to an existing table, and read by
    // ip6mr_fib_lookup after a successful lookup.
    struct mr6_table *mrt;
};

extern "C" {
// Turns a matching rule into a table. A rule whose action is not a table lookup ends with its own
// error; a rule naming a table that does not exist gives -EAGAIN, which makes the rule walk go on
// to the next rule.
static int ip6mr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
    if (int err = fib_rule_table_action(rule); err)
        return err;
    struct mr6_table *mrt = ip6mr_get_table(rule->fr_net, rule->table);
    if (!mrt)
        return -EAGAIN;
    ((struct ip6mr_result *)arg->result)->mrt = mrt;
    return 0;
}

// Adds no condition of its own: the generic rule code has already compared the interfaces and the
// mark.
static int ip6mr_rule_match(struct fib_rule *, struct flowi *, int)
{
    return 1;
}

static int ip6mr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *,
                                struct nlattr **)
{
    return 0;
}

// There are no family-specific fields to differ in, so the generic comparison decides alone
// whether two rules are equal.
static int ip6mr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **)
{
    return 1;
}

// These rules carry no prefixes and no traffic class, so the header fields for them are zeroed
// rather than left with whatever the message buffer held.
static int ip6mr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
    frh->dst_len = 0;
    frh->src_len = 0;
    frh->tos = 0;
    return 0;
}
}

} // namespace

extern "C" {

extern constexpr struct fib_rule_policy_table ip6mr_rule_policy = fib_rule_generic_policy();

// A template: ip6mr_net_init registers it for each namespace and keeps the returned ops, which
// later lookups use.
extern const struct fib_rules_ops ip6mr_rules_ops_template = {
    .family = RTNL_FAMILY_IP6MR,
    .rule_size = sizeof(struct fib_rule),
    .addr_size = sizeof(struct in6_addr),
    .action = ip6mr_rule_action,
    .match = ip6mr_rule_match,
    .configure = ip6mr_rule_configure,
    .compare = ip6mr_rule_compare,
    .fill = ip6mr_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = ip6mr_rule_policy.p,
};

} // extern "C"

namespace {

// Runs the namespace's rules over the flow. *mrt is written on success only, so callers must test
// the result before they touch it.
int ip6mr_fib_lookup(struct net *net, struct flowi6 *flp6, struct mr6_table **mrt)
{
    struct ip6mr_result res = {};
    struct fib_lookup_arg arg = {};
    arg.result = &res;
    // The matched rule itself is not needed after the lookup, so no reference to it is taken and
    // none has to be dropped.
    arg.flags = FIB_LOOKUP_NOREF;
    int err = fib_rules_lookup(net->ipv6.mr6_rules_ops, container_of(flp6, struct flowi, u.ip6),
                               0, &arg);
    if (err < 0)
        return err;
    *mrt = res.mrt;
    return 0;
}

// The table a packet's arrival (or output) interface selects.
int table_of(struct net *net, struct sk_buff *skb, int oif, struct mr6_table **mrt)
{
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    // The recorded arrival interface comes first, then the current device; a packet with neither
    // looks up with interface 0. With skb_iif 3 and a device of index 7, the rules see 3.
    fl6.flowi6_iif = skb->skb_iif ? skb->skb_iif : (skb->dev ? skb->dev->ifindex : 0);
    fl6.flowi6_mark = skb->mark;
    return ip6mr_fib_lookup(net, &fl6, mrt);
}

// For a raw socket inet_num holds the protocol number, not a port. The test must come before
// raw6_sk is used on a socket of unknown kind.
bool is_mroute_capable(const struct sock *sk)
{
    return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_ICMPV6;
}

// Returns the table the socket names, or null if it does not exist; id 0, the state of a socket
// that has named none, stands for the main table. The RCU section covers just the walk: tables are
// freed when namespace setup fails or the namespace exits, so the pointer is used after it. The
// named id can change at any moment unless the routing-netlink mutex is held.
struct mr6_table *sock_table(struct sock *sk)
{
    u32 id = raw6_sk(sk)->ip6mr_table;
    rcu_read_lock();
    struct mr6_table *mrt = ip6mr_get_table(sock_net(sk), id ? id : RT_TABLE_MAIN);
    rcu_read_unlock();
    return mrt;
}

// ---- Entries ----

void cache_free_rcu(struct callback_head *head)
{
    kmem_cache_free(mrt_cachep, container_of(head, struct mfc6_cache, rcu));
}

// Lookups walk the lines under RCU and may still hold the entry, so the memory goes back after a
// grace period. The entry must already be off its list.
void ip6mr_cache_free(struct mfc6_cache *c)
{
    call_rcu(&c->rcu, cache_free_rcu);
}

// Makes a resolved entry, zeroed, so the counters start at 0. With minvif at MAXMIFS and maxvif at
// 0 its output range is empty until ip6mr_update_thresholds fills it.
struct mfc6_cache *ip6mr_cache_alloc(gfp_t gfp)
{
    auto *c = (struct mfc6_cache *)kmem_cache_alloc(mrt_cachep, gfp | __GFP_ZERO);
    if (!c)
        return nullptr;
    c->mfc_un.res.minvif = MAXMIFS;
    // A first wrong-interface report is due at once, whatever the clock's
    // start value (0 may lie in its future).
    c->mfc_un.res.last_assert = jiffies - ASSERT_INTERVAL - 1;
    return c;
}

// Makes an entry that holds waiting packets. It is called with a spinlock held, hence the atomic
// allocation. The packet queue shares a union with the counters and thresholds of a resolved
// entry, so code must check the parent before it reads either side.
struct mfc6_cache *ip6mr_cache_alloc_unres()
{
    auto *c = (struct mfc6_cache *)kmem_cache_alloc(mrt_cachep, GFP_ATOMIC | __GFP_ZERO);
    if (!c)
        return nullptr;
    skb_queue_head_init(&c->mfc_un.unres.unresolved);
    c->mf6c_parent = UNRESOLVED_PARENT;
    c->mfc_un.unres.expires = jiffies + UNRES_LIFETIME;
    return c;
}

extern "C" {
static void mr6_netlink_event(struct mr6_table *mrt, struct mfc6_cache *mfc, int cmd);
}

// The caller holds mfc_unres_lock and has unlinked the entry. Drops its waiting packets and lowers
// the count that limits unresolved entries.
void ip6mr_destroy_unres(struct mr6_table *mrt, struct mfc6_cache *c)
{
    atomic_dec(&mrt->cache_resolve_queue_len);
    skb_queue_purge(&c->mfc_un.unres.unresolved);
    ip6mr_cache_free(c);
}

extern "C" {
static void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb,
                           struct mfc6_cache *c);
}

// Sends the packets that waited in uc along the new entry c. uc must already be off the unresolved
// queue: nobody else can reach its packets then, which is why the dequeue takes no lock.
void ip6mr_cache_resolve(struct net *net, struct mr6_table *mrt, struct mfc6_cache *uc,
                         struct mfc6_cache *c)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved)) != nullptr) {
        // ip6_mr_forward expects both. Taking them per packet lets a writer in between two packets
        // of a long queue.
        rcu_read_lock();
        read_lock_bh(&mrt_lock);
        ip6_mr_forward(net, mrt, skb, c);
        read_unlock_bh(&mrt_lock);
        rcu_read_unlock();
    }
}

extern "C" {
// Rebuilds the output set from ttls: minvif is the first mif used and maxvif one past the last, so
// loops can skip the rest. With ttls of 1 on mifs 2 and 4 and 255 elsewhere, minvif becomes 2 and
// maxvif 5, and mif 3 inside the range keeps 255. For an entry already on a list the caller holds
// mrt_lock for writing, because forwarding reads these fields.
static void ip6mr_update_thresholds(struct mr6_table *mrt, struct mfc6_cache *c,
                                    const unsigned char *ttls)
{
    c->mfc_un.res.minvif = MAXMIFS;
    c->mfc_un.res.maxvif = 0;
    memset(c->mfc_un.res.ttls, 255, MAXMIFS);
    for (int i = 0; i < mrt->maxvif; i++) {
        // Thresholds 0 and 255 both mean no output, and mifs that do not exist yet are left out:
        // adding a mif later does not bring it into an existing entry.
        if (mif_exists(mrt, i) && ttls[i] && ttls[i] < 255) {
            c->mfc_un.res.ttls[i] = ttls[i];
            if (c->mfc_un.res.minvif > i)
                c->mfc_un.res.minvif = i;
            if (c->mfc_un.res.maxvif <= i)
                c->mfc_un.res.maxvif = i + 1;
        }
    }
}

// Finds a (*, *) entry that has mifi among its outputs. Several such entries can share the line,
// one per parent, so the walk goes on past those that do not serve mifi. mifi must be a valid
// index, since it is not checked here.
static struct mfc6_cache *ip6mr_cache_find_any_parent(struct mr6_table *mrt, int mifi)
{
    unsigned int line = mfc6_hash(&in6addr_any, &in6addr_any);
    struct mfc6_cache *c;
    list_for_each_entry_rcu(c, &mrt->mfc6_cache_array[line], list) {
        if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp) &&
            c->mfc_un.res.ttls[mifi] < 255)
            return c;
    }
    return nullptr;
}

// Fallback when no exact entry exists: a (*, G) entry serving the arrival mif is preferred, then a
// (*, *) entry. Callers hold RCU and mrt_lock.
static struct mfc6_cache *ip6mr_cache_find_any(struct mr6_table *mrt, const struct in6_addr *grp,
                                               int mifi)
{
    if (mifi < 0 || mifi >= MAXMIFS)
        return nullptr;
    if (!ipv6_addr_any(grp)) {
        unsigned int line = mfc6_hash(grp, &in6addr_any);
        struct mfc6_cache *c;
        list_for_each_entry_rcu(c, &mrt->mfc6_cache_array[line], list) {
            if (!ipv6_addr_any(&c->mf6c_origin) || !ipv6_addr_equal(&c->mf6c_mcastgrp, grp))
                continue;
            if (c->mfc_un.res.ttls[mifi] < 255)
                return c;
            // The mif is not an output of the (*, G) entry itself, but the entry still applies if
            // a (*, *) entry that serves its parent also has this mif. The bound keeps the parent
            // usable as an index into ttls.
            if (c->mf6c_parent < MAXMIFS) {
                struct mfc6_cache *proxy = ip6mr_cache_find_any_parent(mrt, c->mf6c_parent);
                if (proxy && proxy->mfc_un.res.ttls[mifi] < 255)
                    return c;
            }
        }
    }
    return ip6mr_cache_find_any_parent(mrt, mifi);
}
}

// Returns -1 when no mif uses dev, as the loop then runs ct down past 0. The caller holds
// mrt_lock.
int ip6mr_find_vif(struct mr6_table *mrt, struct net_device *dev)
{
    int ct;
    for (ct = mrt->maxvif - 1; ct >= 0; ct--)
        if (mrt->vif6_table[ct].dev == dev)
            break;
    return ct;
}

// ---- Reports to the daemon ----

extern "C" {
// Queues a message on the control socket and leaves pkt with the caller. A WHOLEPKT report carries
// the complete packet behind the message header; the other types carry the addresses and the mif,
// followed by a zeroed IPv6 header. Returns a negative error if memory, the daemon or room in its
// queue is missing.
static int ip6mr_cache_report(struct mr6_table *mrt, struct sk_buff *pkt, mifi_t mifi, int type)
{
    struct sk_buff *skb;
    if (type == MRT6MSG_WHOLEPKT) {
        // Makes a separate buffer with room in front, so that pushing the message header leaves
        // pkt as it was for the caller.
        skb = skb_realloc_headroom(pkt, sizeof(struct mrt6msg));
        if (!skb)
            return -ENOBUFS;
        skb_push(skb, sizeof(struct mrt6msg));
        auto *msg = (struct mrt6msg *)skb->data;
        memset(msg, 0, sizeof(*msg));
        msg->im6_msgtype = MRT6MSG_WHOLEPKT;
        msg->im6_mif = (u16)mrt->mroute_reg_vif_num;
        msg->im6_src = ipv6_hdr(pkt)->saddr;
        msg->im6_dst = ipv6_hdr(pkt)->daddr;
    } else {
        skb = alloc_skb(sizeof(struct ipv6hdr) + sizeof(struct mrt6msg), GFP_ATOMIC);
        if (!skb)
            return -ENOBUFS;
        auto *msg = (struct mrt6msg *)skb_put(skb, sizeof(struct mrt6msg));
        memset(msg, 0, sizeof(*msg));
        msg->im6_msgtype = (u8)type;
        msg->im6_mif = mifi;
        msg->im6_src = ipv6_hdr(pkt)->saddr;
        msg->im6_dst = ipv6_hdr(pkt)->daddr;
        memset(skb_put(skb, sizeof(struct ipv6hdr)), 0, sizeof(struct ipv6hdr));
        // The report takes its own reference, because the packet and the report are freed
        // independently.
        if (skb_dst(pkt))
            skb_dst_set(skb, dst_clone(skb_dst(pkt)));
    }
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb->ip_summed = CHECKSUM_UNNECESSARY;

    rcu_read_lock();
    // No daemon controls the table: the report is dropped, and the error keeps
    // ip6mr_cache_unresolved from parking a packet that nobody would answer.
    struct sock *sk = rcu_dereference(mrt->mroute6_sk);
    if (!sk) {
        rcu_read_unlock();
        kfree_skb(skb);
        return -EINVAL;
    }
    int ret = sock_queue_rcv_skb(sk, skb);
    rcu_read_unlock();
    // On failure the queueing call leaves the buffer with its caller, so it is freed here.
    if (ret < 0) {
        net_warn_ratelimited("mroute6: pending queue full, dropping entries\n");
        kfree_skb(skb);
    }
    return ret;
}
}

// Under mrt_lock (read): queues skb (consumed) for the daemon's answer.
int ip6mr_cache_unresolved(struct mr6_table *mrt, mifi_t mifi, struct sk_buff *skb)
{
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct mfc6_cache *c;
    bool found = false;
    int err;
    // The route may be attached without a reference, valid only within the current RCU section;
    // the packet can wait for seconds, so it needs a real one.
    skb_dst_force(skb);
    spin_lock_bh(&mfc_unres_lock);
    // Packets of one (S, G) pair share an entry, so the daemon gets one report for the pair and
    // not one per packet.
    list_for_each_entry(c, &mrt->mfc6_unres_queue, list) {
        if (ipv6_addr_equal(&c->mf6c_mcastgrp, &hdr->daddr) &&
            ipv6_addr_equal(&c->mf6c_origin, &hdr->saddr)) {
            found = true;
            break;
        }
    }
    if (!found) {
        // The count limits unresolved entries per table, so a flood of new sources cannot use up
        // memory or bury the daemon in reports.
        if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC6_UNRES_MAX ||
            (c = ip6mr_cache_alloc_unres()) == nullptr) {
            spin_unlock_bh(&mfc_unres_lock);
            kfree_skb(skb);
            return -ENOBUFS;
        }
        c->mf6c_origin = hdr->saddr;
        c->mf6c_mcastgrp = hdr->daddr;
        // Reported before the entry is linked: if the report fails, the entry can simply be freed
        // again. The daemon's answer cannot overtake the linking, since ip6mr_mfc_add needs
        // mfc_unres_lock to search the queue.
        err = ip6mr_cache_report(mrt, skb, mifi, MRT6MSG_NOCACHE);
        if (err < 0) {
            spin_unlock_bh(&mfc_unres_lock);
            ip6mr_cache_free(c);
            kfree_skb(skb);
            return err;
        }
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_add(&c->list, &mrt->mfc6_unres_queue);
        mr6_netlink_event(mrt, c, RTM_NEWROUTE);
        // Just the first entry starts the timer. Later ones expire later, and the handler sets the
        // timer again for whatever is left.
        if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
            mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
    }
    // The entry stays and its report stands even when this packet is dropped, so the daemon's
    // answer still serves the packets already queued.
    if (skb_queue_len(&c->mfc_un.unres.unresolved) >= MFC6_UNRES_QLEN) {
        kfree_skb(skb);
        err = -ENOBUFS;
    } else {
        skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
        err = 0;
    }
    spin_unlock_bh(&mfc_unres_lock);
    return err;
}

// Timer handler for one table: drops unresolved entries whose time is up, announces each removal,
// and sets the timer for the earliest one left.
void ipmr_expire_process(unsigned long arg)
{
    auto *mrt = (struct mr6_table *)arg;
    // Does not spin in the timer when another CPU has the queue; it tries again one tick later.
    if (!spin_trylock(&mfc_unres_lock)) {
        mod_timer(&mrt->ipmr_expire_timer, jiffies + 1);
        return;
    }
    if (!list_empty(&mrt->mfc6_unres_queue)) {
        // Starts at the longest possible wait and shrinks to the nearest expiry. With entries that
        // have 2 and 7 seconds left, the timer is set for 2.
        unsigned long now = jiffies, expires = UNRES_LIFETIME;
        struct mfc6_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc6_unres_queue, list) {
            if (time_after(c->mfc_un.unres.expires, now)) {
                unsigned long interval = c->mfc_un.unres.expires - now;
                if (interval < expires)
                    expires = interval;
                continue;
            }
            // The entry is unlinked before it is freed, and the safe form of the walk has already
            // saved its successor.
            list_del(&c->list);
            mr6_netlink_event(mrt, c, RTM_DELROUTE);
            ip6mr_destroy_unres(mrt, c);
        }
        if (!list_empty(&mrt->mfc6_unres_queue))
            mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
    }
    spin_unlock(&mfc_unres_lock);
}

// ---- Forwarding ----

extern "C" {
// Runs after the forward hook has accepted the packet. The statistics go to the IPv6 device of the
// output route, which ip6mr_forward2 attached.
static int ip6mr_forward2_finish(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct net *net = dev_net(dst->dev);
    struct inet6_dev *idev = dst_rt6_info(dst)->rt6i_idev;
    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP6_ADD_STATS_BH(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
    return dst_output(skb);
}

// Sends skb (consumed) out of mif vifi.
static void ip6mr_forward2(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, int vifi)
{
    struct mif_device *vif = &mrt->vif6_table[vifi];
    // An entry's thresholds are not rewritten when a mif is deleted, so its output set can still
    // name an empty slot; such a copy is dropped.
    if (!vif->dev)
        goto out_free;
    // The register mif has no wire behind it: the whole packet goes to the daemon. The report made
    // its own copy, so the packet is freed here whether or not that worked.
    if (vif->flags & MIF6F_REGISTER) {
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        vif->dev->stats.tx_bytes += skb->len;
        vif->dev->stats.tx_packets++;
        ip6mr_cache_report(mrt, skb, (mifi_t)vifi, MRT6MSG_WHOLEPKT);
        goto out_free;
    }
    {
        struct flowi6 fl6 = {};
        fl6.flowi6_oif = vif->link;
        fl6.daddr = ipv6_hdr(skb)->daddr;
        struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
        // The route lookup returns an entry even on failure, with the reason in its error field,
        // so the reference must be released on this path too.
        if (dst->error) {
            dst_release(dst);
            goto out_free;
        }
        // The packet still carries the route of its arrival; that reference is dropped before the
        // output route takes its place.
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);
        struct net_device *dev = vif->dev;
        skb->dev = dev;
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        // The hop limit is about to change and the header may be shared with the clones for other
        // mifs. This gives the packet its own header and room for the link-level one.
        if (skb_cow(skb, sizeof(struct ipv6hdr) + LL_RESERVED_SPACE(dev)))
            goto out_free;
        ipv6_hdr(skb)->hop_limit--;
        IP6CB(skb)->flags |= IP6SKB_FORWARDED;
        HX_HOOK(HXPROTO_IPV6, HX_INET_FORWARD, skb, skb->dev, dev, ip6mr_forward2_finish);
        return;
    }
out_free:
    kfree_skb(skb);
}
}

bool assert_allowed(struct mr6_table *mrt, struct mfc6_cache *c, int true_vifi,
                    unsigned long last, unsigned long now)
{
    return true_vifi >= 0 && (mrt->mroute_do_assert || mrt->mroute_do_pim ||
                              c->mfc_un.res.ttls[true_vifi] < 255) &&
           time_after(now, last + ASSERT_INTERVAL);
}

extern "C" {
// Under RCU and mrt_lock (read); skb consumed.
static void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb,
                           struct mfc6_cache *c)
{
    // The arrival mif, or -1 if the device is not one of the table's mifs. It can differ from the
    // entry's parent, on which the exact entries insist.
    int true_vifi = ip6mr_find_vif(mrt, skb->dev);
    int vif = c->mf6c_parent;
    int psend = -1;
    c->mfc_un.res.pkt++;
    c->mfc_un.res.bytes += skb->len;
    // Without a valid parent there is no slot to compare or count in, so the packet is dropped
    // after being counted on the entry.
    if (vif >= MAXMIFS)
        goto dont_forward;
    if (ipv6_addr_any(&c->mf6c_origin) && true_vifi >= 0) {
        // The arrival mif belongs to the proxy tree of the (*, *) entry.
        struct mfc6_cache *proxy = ip6mr_cache_find_any_parent(mrt, vif);
        if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
            goto forward;
    }
    // A packet of this flow is expected on the parent mif alone; one from elsewhere is counted and
    // dropped, which prevents loops and duplicates. The daemon may be told, so that it can act on
    // the wrong arrival.
    if (mrt->vif6_table[vif].dev != skb->dev) {
        c->mfc_un.res.wrong_if++;
        // Every CPU forwards under the shared lock: the one that moves the
        // time on reports, the others keep the interval.
        unsigned long last = READ_ONCE(c->mfc_un.res.last_assert), now = jiffies;
        if (assert_allowed(mrt, c, true_vifi, last, now)) {
            mroute6_wrong_mif_pause.reached(c);
            if (cmpxchg(&c->mfc_un.res.last_assert, last, now) == last)
                ip6mr_cache_report(mrt, skb, (mifi_t)true_vifi, MRT6MSG_WRONGMIF);
        }
        goto dont_forward;
    }
forward:
    // Counted on the parent's slot, even where a proxy entry let the packet in through another
    // mif.
    mrt->vif6_table[vif].pkt_in++;
    mrt->vif6_table[vif].bytes_in += skb->len;
    // Under a (*, *) entry traffic goes upstream: to the parent, unless it came from there. No
    // copy goes to the entry's other mifs.
    if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp)) {
        if (true_vifi >= 0 && true_vifi != vif && ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[vif])
            psend = vif;
    } else {
        // Walks the output range from the top. A hop limit must exceed the threshold: with a
        // threshold of 1, a packet with hop limit 1 stays and one with 2 leaves with 1. A
        // threshold of 255 blocks everything, since no hop limit is larger. For (*, G) entries the
        // arrival mif is skipped, or the packet would return to the link it came from.
        for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
            if ((!ipv6_addr_any(&c->mf6c_origin) || ct != true_vifi) &&
                ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[ct]) {
                // Each output found sends a clone to the one found before it, and the last gets
                // the packet itself. With outputs 2, 3 and 4, clones go to 4 and 3 and the
                // original to 2, so n outputs cost n - 1 clones. A failed clone loses that one
                // copy.
                if (psend != -1) {
                    struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
                    if (skb2)
                        ip6mr_forward2(net, mrt, skb2, psend);
                }
                psend = ct;
            }
        }
    }
    // ip6mr_forward2 consumes the packet, so the return must skip the free below.
    if (psend != -1) {
        ip6mr_forward2(net, mrt, skb, psend);
        return;
    }
dont_forward:
    kfree_skb(skb);
}
}

// ---- Mifs ----

void mc_forwarding_change(struct net_device *dev, int delta)
{
    // A device without IPv6 state has no counter to keep, and the change is silently skipped.
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return;
    // A count rather than a flag: mifs of several tables can use the same device, and it stays
    // nonzero until the last of them is gone.
    idev->cnf.mc_forwarding += delta;
    inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &idev->cnf);
}

// Counts the control sockets of the namespace: raised by MR6OPT_INIT and lowered by ip6mr_sk_done.
// Both hold the routing-netlink mutex.
void all_mc_forwarding_change(struct net *net, int delta)
{
    net->ipv6.devconf_all->mc_forwarding += delta;
    inet6_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
                                 net->ipv6.devconf_all);
}

} // namespace
// The register device. The IPv4 one's functions have the same names:
// these are the file's own.
extern "C" {
static netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev);

extern const struct net_device_ops reg_vif_netdev_ops = {
    .ndo_start_xmit = reg_vif_xmit,
};

// Prepares the register device before it is registered. It needs no neighbour discovery, is freed
// by its own destructor, and cannot be moved to another namespace, because its mif belongs to a
// table of this one.
static void reg_vif_setup(struct net_device *dev)
{
    dev->type = ARPHRD_PIMREG;
    // Room for the outer IPv6 header and the PIM header in a 1500-byte frame.
    dev->mtu = ETH_DATA_LEN - sizeof(struct ipv6hdr) - sizeof(struct pimreghdr);
    dev->flags = IFF_NOARP;
    dev->netdev_ops = &reg_vif_netdev_ops;
    dev->destructor = free_netdev;
    dev->features |= NETIF_F_NETNS_LOCAL;
}

// The routing-netlink mutex held: the table's register device, up and held,
// or null.
static struct net_device *ip6mr_reg_vif(struct net *net, struct mr6_table *mrt)
{
    char name[IFNAMSIZ];
    // The main table's device has the plain name; the others add their id, so table 100 gets
    // "pim6reg100" and names stay distinct within the namespace.
    if (mrt->id == RT_TABLE_MAIN)
        strlcpy(name, "pim6reg", IFNAMSIZ);
    else
        snprintf(name, IFNAMSIZ, "pim6reg%u", mrt->id);
    struct net_device *dev = alloc_netdev(0, name, reg_vif_setup);
    if (!dev)
        return nullptr;
    // The namespace must be set before registration, which enters the device in that namespace's
    // lists.
    dev_net_set(dev, net);
    if (register_netdevice(dev)) {
        // A device that failed to register was never visible, so it can be freed directly; after a
        // successful registration it has to go through unregister_netdevice.
        free_netdev(dev);
        return nullptr;
    }
    // No underlying link: mif6_add copies this 0 into the mif's link field.
    dev->iflink = 0;
    if (dev_open(dev)) {
        // The registration completes before the device can go again.
        rtnl_unlock();
        rtnl_lock();
        unregister_netdevice(dev);
        return nullptr;
    }
    // This reference belongs to the mif that will hold the device; mif6_delete drops it, or
    // mif6_add if it fails.
    dev_hold(dev);
    return dev;
}

} // extern "C"
namespace {

// The routing-netlink mutex held.
int mif6_add(struct net *net, struct mr6_table *mrt, struct mif6ctl *vifc, bool mrtsock)
{
    // Fills an empty slot. Everything that can fail is done first, so an error leaves the slot and
    // the device counts as they were.
    int vifi = vifc->mif6c_mifi;
    if (vifi >= MAXMIFS)
        return -ENFILE;
    struct mif_device *v = &mrt->vif6_table[vifi];
    if (mif_exists(mrt, vifi))
        return -EADDRINUSE;
    struct net_device *dev;
    switch (vifc->mif6c_flags) {
    case MIF6F_REGISTER: {
        // One register mif per table, since mroute_reg_vif_num has room for one.
        if (mrt->mroute_reg_vif_num >= 0)
            return -EADDRINUSE;
        dev = ip6mr_reg_vif(net, mrt);
        if (!dev)
            return -ENOBUFS;
        // Multicast routing needs packets for any group, not just those the host has joined, so
        // the device is told to accept them all. The setting is counted and mif6_delete takes it
        // back.
        int err = dev_set_allmulti(dev, 1);
        if (err) {
            unregister_netdevice(dev);
            dev_put(dev);
            return err;
        }
        break;
    }
    case 0: {
        // The lookup takes a reference, which the mif keeps until mif6_delete drops it.
        dev = dev_get_by_index(net, vifc->mif6c_pifi);
        if (!dev)
            return -EADDRNOTAVAIL;
        int err = dev_set_allmulti(dev, 1);
        if (err) {
            dev_put(dev);
            return err;
        }
        break;
    }
    default:
        return -EINVAL;
    }
    // From here on nothing can fail, so the forwarding count needs no undoing.
    mc_forwarding_change(dev, 1);
    v->rate_limit = vifc->vifc_rate_limit;
    v->flags = vifc->mif6c_flags;
    // Set up by another socket than the table's daemon: the mark keeps the mif when the daemon's
    // socket closes.
    if (!mrtsock)
        v->flags |= MIF6F_STATIC;
    v->threshold = vifc->vifc_threshold;
    v->bytes_in = v->bytes_out = 0;
    v->pkt_in = v->pkt_out = 0;
    // The interface that ip6mr_forward2 asks the route lookup to use. A register mif does not get
    // that far.
    v->link = (v->flags & MIF6F_REGISTER) ? dev->iflink : dev->ifindex;
    // The fields above were written without the lock because the slot still read as empty. Setting
    // dev is what publishes the mif, so it comes last and under the lock.
    write_lock_bh(&mrt_lock);
    v->dev = dev;
    if (v->flags & MIF6F_REGISTER)
        mrt->mroute_reg_vif_num = vifi;
    // maxvif is one past the highest mif in use, and loops over the table stop there. It must grow
    // in the same locked section, or the new mif could not be found.
    if (vifi + 1 > mrt->maxvif)
        mrt->maxvif = vifi + 1;
    write_unlock_bh(&mrt_lock);
    return 0;
}

extern "C" {
// gone: the device itself is being unregistered. A register device is
// queued on head for unregistration (at once without a list).
static int mif6_delete(struct mr6_table *mrt, int vifi, bool gone, struct list_head *head)
{
    // Requires the routing-netlink mutex. An index outside the range and an empty slot within it
    // give the same error, so callers can run over all slots and ignore the result.
    if (vifi < 0 || vifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    struct mif_device *v = &mrt->vif6_table[vifi];
    write_lock_bh(&mrt_lock);
    struct net_device *dev = v->dev;
    // Cleared first, under the lock: once the lock is released forwarding cannot find the device,
    // and the slower teardown below can run without it.
    v->dev = nullptr;
    if (!dev) {
        write_unlock_bh(&mrt_lock);
        return -EADDRNOTAVAIL;
    }
    if (vifi == mrt->mroute_reg_vif_num)
        mrt->mroute_reg_vif_num = -1;
    // The highest mif went, so the next lower one in use sets the limit. With mifs 0, 2 and 5,
    // deleting 5 stops the search at 2 and maxvif becomes 3; with none left the search ends at -1
    // and maxvif is 0.
    if (vifi + 1 == mrt->maxvif) {
        int tmp;
        for (tmp = vifi - 1; tmp >= 0; tmp--)
            if (mif_exists(mrt, tmp))
                break;
        mrt->maxvif = tmp + 1;
    }
    write_unlock_bh(&mrt_lock);
    // Undoes the two counts that mif6_add raised, while the reference still keeps the device
    // alive.
    dev_set_allmulti(dev, -1);
    mc_forwarding_change(dev, -1);
    // The flag is read from the emptied slot, whose other fields stay valid until the mutex lets
    // another mif6_add in. The notifier that this unregistration triggers finds no mif with the
    // device any more.
    if ((v->flags & MIF6F_REGISTER) && !gone)
        unregister_netdevice_queue(dev, head);
    dev_put(dev);
    return 0;
}
}

// ---- Entries from the daemon ----

void req_ttls(const struct mf6cctl *req, unsigned char *ttls)
{
    // The daemon names outputs as a set of bits; a bit set becomes threshold 1, which any packet
    // with a hop limit of 2 or more passes, and a clear one becomes 255, no output.
    for (int i = 0; i < MAXMIFS; i++)
        ttls[i] = IF_ISSET(i, &req->mf6cc_ifset) ? 1 : 255;
}

// Removes one resolved entry, with the routing-netlink mutex held. A parent of -1 matches the
// address pair alone; the proxy options pass a mif number, as several entries with the same
// addresses can differ by parent.
int ip6mr_mfc_delete(struct mr6_table *mrt, const struct mf6cctl *req, int parent)
{
    const struct in6_addr *grp = &req->mf6cc_mcastgrp.sin6_addr, *org = &req->mf6cc_origin.sin6_addr;
    unsigned int line = mfc6_hash(grp, org);
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_cache_array[line], list) {
        if (ipv6_addr_equal(&c->mf6c_origin, org) && ipv6_addr_equal(&c->mf6c_mcastgrp, grp) &&
            (parent == -1 || parent == c->mf6c_parent)) {
            write_lock_bh(&mrt_lock);
            list_del_rcu(&c->list);
            write_unlock_bh(&mrt_lock);
            // Announced before the free, as the message is built from the entry.
            mr6_netlink_event(mrt, c, RTM_DELROUTE);
            ip6mr_cache_free(c);
            return 0;
        }
    }
    return -ENOENT;
}

// Updates a matching entry in place or adds a new one, then releases the packets that waited for
// it. The routing-netlink mutex is held, so no other writer can add the same entry between the
// search and the insert.
int ip6mr_mfc_add(struct net *net, struct mr6_table *mrt, const struct mf6cctl *req, bool mrtsock,
                  int parent)
{
    if (req->mf6cc_parent >= MAXMIFS)
        return -ENFILE;
    unsigned char ttls[MAXMIFS];
    req_ttls(req, ttls);
    const struct in6_addr *grp = &req->mf6cc_mcastgrp.sin6_addr, *org = &req->mf6cc_origin.sin6_addr;
    unsigned int line = mfc6_hash(grp, org);
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_cache_array[line], list) {
        if (ipv6_addr_equal(&c->mf6c_origin, org) && ipv6_addr_equal(&c->mf6c_mcastgrp, grp) &&
            (parent == -1 || parent == c->mf6c_parent)) {
            write_lock_bh(&mrt_lock);
            // Parent and thresholds change in one locked section, so forwarding cannot pair the
            // new parent with the old outputs.
            c->mf6c_parent = req->mf6cc_parent;
            ip6mr_update_thresholds(mrt, c, ttls);
            if (!mrtsock)
                c->mfc_flags |= MFC6F_STATIC;
            write_unlock_bh(&mrt_lock);
            mr6_netlink_event(mrt, c, RTM_NEWROUTE);
            return 0;
        }
    }
    // The unspecified address stands for any group in proxy entries; apart from it, the group has
    // to be a multicast address.
    if (!ipv6_addr_any(grp) && !ipv6_addr_is_multicast(grp))
        return -EINVAL;
    // May sleep, as no spinlock is held here. The entry is filled before it is linked, so readers
    // see it complete.
    c = ip6mr_cache_alloc(GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    c->mf6c_origin = *org;
    c->mf6c_mcastgrp = *grp;
    c->mf6c_parent = req->mf6cc_parent;
    ip6mr_update_thresholds(mrt, c, ttls);
    if (!mrtsock)
        c->mfc_flags |= MFC6F_STATIC;
    // ip6_mr_input holds this lock for reading from its lookup until the packet is queued. A
    // packet that missed the entry has therefore been queued by now, and later ones find the
    // entry, so the search below leaves none behind.
    write_lock_bh(&mrt_lock);
    list_add_rcu(&c->list, &mrt->mfc6_cache_array[line]);
    write_unlock_bh(&mrt_lock);

    // The packets that waited for this entry go now.
    struct mfc6_cache *uc;
    bool found = false;
    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(uc, &mrt->mfc6_unres_queue, list) {
        if (ipv6_addr_equal(&uc->mf6c_origin, &c->mf6c_origin) &&
            ipv6_addr_equal(&uc->mf6c_mcastgrp, &c->mf6c_mcastgrp)) {
            // Once unlinked, the entry is out of reach of the timer and of new packets, and can be
            // emptied after the lock is dropped.
            list_del(&uc->list);
            atomic_dec(&mrt->cache_resolve_queue_len);
            found = true;
            break;
        }
    }
    // The timer may already be running; it will then find an empty queue and not set itself again.
    if (list_empty(&mrt->mfc6_unres_queue))
        del_timer(&mrt->ipmr_expire_timer);
    spin_unlock_bh(&mfc_unres_lock);
    if (found) {
        // Done outside mfc_unres_lock: forwarding takes mrt_lock, which must not be acquired
        // inside it. The new entry cannot vanish meanwhile, because deleting it needs the mutex
        // held here.
        ip6mr_cache_resolve(net, mrt, uc, c);
        ip6mr_cache_free(uc);
    }
    mr6_netlink_event(mrt, c, RTM_NEWROUTE);
    return 0;
}

// all: static mifs and entries too (the table goes).
void mroute_clean_tables(struct mr6_table *mrt, bool all)
{
    // Collects register devices so that they are unregistered together, after the mifs are gone.
    // The caller holds the routing-netlink mutex.
    LIST_HEAD(doomed);
    for (int i = 0; i < mrt->maxvif; i++) {
        if (!all && (mrt->vif6_table[i].flags & MIF6F_STATIC))
            continue;
        // Deleting the highest mif lowers maxvif, and the loop then ends earlier; the slots left
        // out are empty. The result for empty slots is ignored.
        mif6_delete(mrt, i, false, &doomed);
    }
    unregister_netdevice_many(&doomed);
    for (struct list_head &line : mrt->mfc6_cache_array) {
        struct mfc6_cache *c, *next;
        list_for_each_entry_safe(c, next, &line, list) {
            if (!all && (c->mfc_flags & MFC6F_STATIC))
                continue;
            write_lock_bh(&mrt_lock);
            list_del_rcu(&c->list);
            write_unlock_bh(&mrt_lock);
            mr6_netlink_event(mrt, c, RTM_DELROUTE);
            ip6mr_cache_free(c);
        }
    }
    // Waiting packets go whatever their entry, since unresolved entries have no static kind. The
    // counter spares the lock when there are none.
    if (atomic_read(&mrt->cache_resolve_queue_len)) {
        spin_lock_bh(&mfc_unres_lock);
        struct mfc6_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc6_unres_queue, list) {
            list_del(&c->list);
            mr6_netlink_event(mrt, c, RTM_DELROUTE);
            ip6mr_destroy_unres(mrt, c);
        }
        spin_unlock_bh(&mfc_unres_lock);
    }
}

// Compares the pointer without following it, so no RCU section is needed. The answer lasts only
// while the routing-netlink mutex is held.
bool is_control_socket(struct mr6_table *mrt, struct sock *sk)
{
    return sk == rcu_access_pointer(mrt->mroute6_sk);
}

// The control socket acts on its table; any other socket needs the
// capability, asked at most once. The options that change the table ask
// again under the routing-netlink mutex: the socket that passed as the
// control socket may have been replaced since, and must not then act as a
// privileged one (a static mif or entry would outlive it).
struct access_check {
    struct sock *sk;
    int admin = -1;
    // Asks about control anew at every call but keeps the capability's answer, where -1 means not
    // asked yet. The table is passed in because the socket may name another one by the second
    // call.
    bool may_change(struct mr6_table *mrt)
    {
        if (is_control_socket(mrt, sk))
            return true;
        if (admin < 0)
            admin = ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN);
        return admin;
    }
};

// Takes exactly the size of an int, neither shorter nor longer; *val is meaningful when 0 is
// returned.
int read_int(user_ptr<char> optval, unsigned int optlen, int *val)
{
    if (optlen != sizeof(int))
        return -EINVAL;
    if (get_user(*val, user_ptr_cast<int>(optval)))
        return -EFAULT;
    return 0;
}

// ---- Netlink ----

size_t mroute_msgsize(bool unresolved, int maxvif)
{
    // An upper bound, so that filling the message cannot run out of room. With maxvif 3, space for
    // three next hops is reserved even if the entry uses one. An unresolved entry carries just
    // table, source and group.
    size_t len = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */ +
                 nla_total_size(16) /* RTA_SRC */ + nla_total_size(16) /* RTA_DST */;
    if (!unresolved)
        len += nla_total_size(4) /* RTA_IIF */ + nla_total_size(0) /* RTA_MULTIPATH */ +
               (size_t)maxvif * NLA_ALIGN(sizeof(struct rtnexthop)) +
               nla_total_size(sizeof(struct rta_mfc_stats));
    return len;
}

extern "C" {
// Adds the arrival interface, the outputs and the counters. Returns 1 on success and -ENOENT for
// an unresolved entry, before any mif is looked at: that lets callers without mrt_lock announce
// unresolved entries. Also used by ip6mr_get_route on a message it did not start.
static int __ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c,
                               struct rtmsg *rtm)
{
    if (c->mf6c_parent >= MAXMIFS)
        return -ENOENT;
    // The parent mif may have been deleted while the entry stayed; the attribute is then left out.
    if (mif_exists(mrt, c->mf6c_parent) &&
        nla_put_u32(skb, RTA_IIF, (u32)mrt->vif6_table[c->mf6c_parent].dev->ifindex) < 0)
        return -EMSGSIZE;
    struct nlattr *mp_attr = nla_nest_start(skb, RTA_MULTIPATH);
    if (!mp_attr)
        return -EMSGSIZE;
    for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
        if (!mif_exists(mrt, ct) || c->mfc_un.res.ttls[ct] >= 255)
            continue;
        auto *nhp = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(struct rtnexthop));
        if (!nhp) {
            // Cuts the half-built list of next hops off the message, so that it does not end in an
            // incomplete attribute.
            nlmsg_trim(skb, mp_attr);
            return -EMSGSIZE;
        }
        nhp->rtnh_len = sizeof(*nhp);
        nhp->rtnh_flags = 0;
        nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
        nhp->rtnh_ifindex = mrt->vif6_table[ct].dev->ifindex;
    }
    nla_nest_end(skb, mp_attr);
    struct rta_mfc_stats mfcs = {};
    mfcs.mfcs_packets = c->mfc_un.res.pkt;
    mfcs.mfcs_bytes = c->mfc_un.res.bytes;
    mfcs.mfcs_wrong_if = c->mfc_un.res.wrong_if;
    if (nla_put(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs) < 0)
        return -EMSGSIZE;
    rtm->rtm_type = RTN_MULTICAST;
    return 1;
}

// Builds a complete route message for one entry, resolved or not. If it does not fit, the message
// is cancelled, so a dump keeps the entries before it and can continue with this one.
static int ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
                             struct mfc6_cache *c, int cmd, int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    rtm->rtm_family = RTNL_FAMILY_IP6MR;
    rtm->rtm_dst_len = 128;
    rtm->rtm_src_len = 128;
    rtm->rtm_tos = 0;
    // The header field holds eight bits: table 300 shows as 44 here, and its full id goes into
    // RTA_TABLE.
    rtm->rtm_table = (unsigned char)mrt->id;
    rtm->rtm_type = RTN_MULTICAST;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    // Tells a listener whether the entry will stay when the daemon's socket closes.
    rtm->rtm_protocol = (c->mfc_flags & MFC6F_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    rtm->rtm_flags = 0;
    if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 16, &c->mf6c_origin) ||
        nla_put(skb, RTA_DST, 16, &c->mf6c_mcastgrp))
        goto nla_put_failure;
    {
        int err = __ip6mr_fill_mroute(mrt, skb, c, rtm);
        // An unresolved entry ends after the group.
        if (err < 0 && err != -ENOENT)
            goto nla_put_failure;
    }
    return nlmsg_end(skb, nlh);
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Tells listeners of the multicast route group that an entry came or went. Callers can hold
// spinlocks, hence the atomic allocations. Failure does not reach the caller; it is reported on
// the listening sockets, so they learn that they missed something.
static void mr6_netlink_event(struct mr6_table *mrt, struct mfc6_cache *mfc, int cmd)
{
    struct net *net = mrt->net;
    int err = -ENOBUFS;
    // The size follows the same test on the parent by which the fill routine leaves out the
    // resolved part.
    struct sk_buff *skb = nlmsg_new(mroute_msgsize(mfc->mf6c_parent >= MAXMIFS, mrt->maxvif),
                                    GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = ip6mr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
    if (err < 0)
        goto errout;
    rtnl_notify(skb, net, 0, RTNLGRP_IPV6_MROUTE, nullptr, GFP_ATOMIC);
    return;
errout:
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV6_MROUTE, err);
}

// Resumes at table args[0], line args[1] (MFC6_LINES: the unresolved
// queue), entry args[2].
static int ip6mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    unsigned int s_t = (unsigned int)cb->args[0];
    unsigned int s_h = (unsigned int)cb->args[1];
    unsigned int s_e = (unsigned int)cb->args[2];
    unsigned int t = 0, h = 0, e = 0;
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;
    rcu_read_lock();
    read_lock_bh(&mrt_lock);
    struct mr6_table *mrt;
    list_for_each_entry_rcu(mrt, &net->ipv6.mr6_tables, list) {
        if (t < s_t)
            goto next_table;
        for (h = (t == s_t) ? s_h : 0; h < MFC6_LINES; h++) {
            e = 0;
            struct mfc6_cache *mfc;
            list_for_each_entry_rcu(mfc, &mrt->mfc6_cache_array[h], list) {
                if (t == s_t && h == s_h && e < s_e) {
                    e++;
                    continue;
                }
                // The buffer is full: e still counts the entries already written, so the next call
                // begins with this one.
                if (ip6mr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0)
                    goto done;
                e++;
            }
        }
        {
            e = 0;
            // Taken inside mrt_lock, the same order as when ip6_mr_input queues a packet.
            spin_lock_bh(&mfc_unres_lock);
            struct mfc6_cache *mfc;
            list_for_each_entry(mfc, &mrt->mfc6_unres_queue, list) {
                if (t == s_t && s_h == MFC6_LINES && e < s_e) {
                    e++;
                    continue;
                }
                if (ip6mr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0) {
                    spin_unlock_bh(&mfc_unres_lock);
                    goto done;
                }
                e++;
            }
            spin_unlock_bh(&mfc_unres_lock);
        }
        // The table is finished. Without the reset, a stop right at the end would save a place in
        // the middle of a table.
        h = 0;
        e = 0;
    next_table:
        t++;
    }
done:
    read_unlock_bh(&mrt_lock);
    rcu_read_unlock();
    // After the last table t equals their number, so the next call skips them all, adds nothing
    // and ends the dump.
    cb->args[0] = t;
    cb->args[1] = h;
    cb->args[2] = e;
    return (int)skb->len;
}
}

// ---- /proc ----

} // namespace

// The iterators of the two files: the namespace's main table only. The vif
// file holds mrt_lock from start to stop; the cache file holds it over
// the resolved lines and mfc_unres_lock over the unresolved queue, and
// cache says which is held (null: none).
struct ipmr_vif_iter {
    struct seq_net_private p;
    struct mr6_table *mrt;
    // The slot the iterator stands on; it can run ahead of the file position, as empty slots are
    // skipped.
    int ct;
};

struct ipmr_mfc_iter {
    struct seq_net_private p;
    struct mr6_table *mrt;
    // Head of the list being walked, which also tells where that list ends.
    struct list_head *cache;
    // The line being walked. It reaches MFC6_LINES when the walk turns to the unresolved queue.
    int ct;
};

namespace {

// Null when the namespace has no main table; the start routines turn that into -ENOENT and take no
// lock.
struct mr6_table *main_table(struct seq_file *seq)
{
    rcu_read_lock();
    struct mr6_table *mrt = ip6mr_get_table(seq_file_net(seq), RT_TABLE_MAIN);
    rcu_read_unlock();
    return mrt;
}

// The pos-th mif in use from iter->ct on, or null.
struct mif_device *vif_from(struct ipmr_vif_iter *iter, loff_t pos)
{
    // Leaves iter->ct on the slot it returns, from which the next step goes on.
    struct mr6_table *mrt = iter->mrt;
    for (; iter->ct < mrt->maxvif; iter->ct++) {
        if (!mif_exists(mrt, iter->ct))
            continue;
        if (pos-- == 0)
            return &mrt->vif6_table[iter->ct];
    }
    return nullptr;
}

// Position 0 is the heading. Position 3 asks for the mif after two others in use, which is the
// third. The lock stays held when this returns, also at the end of the list, and the stop routine
// releases it.
void *ip6mr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *iter = (struct ipmr_vif_iter *)seq->private_;
    iter->mrt = main_table(seq);
    if (!iter->mrt)
        return ERR_PTR(-ENOENT);
    read_lock_bh(&mrt_lock);
    iter->ct = 0;
    return *pos ? vif_from(iter, *pos - 1) : SEQ_START_TOKEN;
}

void *ip6mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = (struct ipmr_vif_iter *)seq->private_;
    ++*pos;
    // Moves past the mif just shown; after the heading the current slot has not been shown yet and
    // must not be skipped.
    if (v != SEQ_START_TOKEN)
        iter->ct++;
    return vif_from(iter, 0);
}

void ip6mr_vif_seq_stop(struct seq_file *seq, void *)
{
    auto *iter = (struct ipmr_vif_iter *)seq->private_;
    // The stop routine runs after a failed start as well. A null table then says that the lock was
    // not taken.
    if (iter->mrt)
        read_unlock_bh(&mrt_lock);
    iter->mrt = nullptr;
}

int ip6mr_vif_seq_show(struct seq_file *seq, void *v)
{
    auto *iter = (struct ipmr_vif_iter *)seq->private_;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
        return 0;
    }
    auto *m = (const struct mif_device *)v;
    // The mif number is the distance of the slot from the start of the table.
    seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", m - iter->mrt->vif6_table,
               m->dev ? m->dev->name : "none", m->bytes_in, m->pkt_in, m->bytes_out, m->pkt_out,
               m->flags);
    return 0;
}

// Prints one entry. For an unresolved one the counters are printed as zeros and not read, because
// their memory holds the packet queue.
void mfc_line(struct seq_file *seq, const struct mr6_table *mrt, const struct mfc6_cache *c,
              bool resolved)
{
    // Cast to a signed short, the parent of an unresolved entry, 0xFFFF, prints as -1.
    seq_printf(seq, "%pI6 %pI6 %-3hd", &c->mf6c_mcastgrp, &c->mf6c_origin, (short)c->mf6c_parent);
    if (!resolved) {
        seq_printf(seq, " %8lu %8lu %8lu", 0UL, 0UL, 0UL);
    } else {
        seq_printf(seq, " %8lu %8lu %8lu", c->mfc_un.res.pkt, c->mfc_un.res.bytes,
                   c->mfc_un.res.wrong_if);
        for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++)
            if (mif_exists(mrt, n) && c->mfc_un.res.ttls[n] < 255)
                seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
    }
    seq_putc(seq, '\n');
}

// From the current entry (or, with none, the head of iter->cache) to the
// next one, moving from line to line and from the resolved lines to the
// unresolved queue with their locks; null at the end, with no lock held.
struct mfc6_cache *mfc_after(struct ipmr_mfc_iter *iter, struct list_head *cur)
{
    struct mr6_table *mrt = iter->mrt;
    for (;;) {
        // The list is circular, so coming back to its head means that this line is exhausted. An
        // empty line gives that at once and the loop moves on.
        if (cur->next != iter->cache)
            return list_entry(cur->next, struct mfc6_cache, list);
        // The end of the file: the lock is released here, and the null cache tells the stop
        // routine that nothing is left to release.
        if (iter->cache == &mrt->mfc6_unres_queue) {
            spin_unlock_bh(&mfc_unres_lock);
            iter->cache = nullptr;
            return nullptr;
        }
        if (++iter->ct < MFC6_LINES) {
            iter->cache = &mrt->mfc6_cache_array[iter->ct];
        } else {
            // The first lock is dropped before the second is taken. An entry resolved in between
            // can be missing from both halves of one listing.
            read_unlock_bh(&mrt_lock);
            spin_lock_bh(&mfc_unres_lock);
            iter->cache = &mrt->mfc6_unres_queue;
        }
        cur = iter->cache;
    }
}

void *ipmr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *iter = (struct ipmr_mfc_iter *)seq->private_;
    // Cleared before the table lookup can fail, because the stop routine goes by this field and
    // would otherwise act on an old value.
    iter->cache = nullptr;
    iter->mrt = main_table(seq);
    if (!iter->mrt)
        return ERR_PTR(-ENOENT);
    read_lock_bh(&mrt_lock);
    iter->ct = 0;
    iter->cache = &iter->mrt->mfc6_cache_array[0];
    if (!*pos)
        return SEQ_START_TOKEN;
    // Walks from the beginning at each start, as entries may have changed since the last read. For
    // position 3 it takes the first entry and steps twice, ending on the third.
    struct mfc6_cache *c = mfc_after(iter, iter->cache);
    for (loff_t n = *pos - 1; c && n; n--)
        c = mfc_after(iter, &c->list);
    return c;
}

void *ipmr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *iter = (struct ipmr_mfc_iter *)seq->private_;
    ++*pos;
    // After the heading the walk begins at the head of the current line; otherwise it continues
    // from the entry just shown.
    return mfc_after(iter, v == SEQ_START_TOKEN ? iter->cache : &((struct mfc6_cache *)v)->list);
}

void ipmr_mfc_seq_stop(struct seq_file *seq, void *)
{
    auto *iter = (struct ipmr_mfc_iter *)seq->private_;
    // Reading can stop in either half or at the end, and exactly the lock that matches the current
    // list has to be released.
    if (iter->cache && iter->cache == &iter->mrt->mfc6_unres_queue)
        spin_unlock_bh(&mfc_unres_lock);
    else if (iter->cache)
        read_unlock_bh(&mrt_lock);
    iter->cache = nullptr;
}

int ipmr_mfc_seq_show(struct seq_file *seq, void *v)
{
    auto *iter = (struct ipmr_mfc_iter *)seq->private_;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Group                            Origin                           Iif      "
                      "Pkts  Bytes     Wrong  Oifs\n");
        return 0;
    }
    // The list being walked tells whether the entry is resolved, and with it which side of the
    // union may be read.
    mfc_line(seq, iter->mrt, (const struct mfc6_cache *)v,
             iter->cache != &iter->mrt->mfc6_unres_queue);
    return 0;
}

} // namespace

extern "C" {

extern const struct seq_operations ip6mr_vif_seq_ops = {
    .start = ip6mr_vif_seq_start,
    .stop = ip6mr_vif_seq_stop,
    .next = ip6mr_vif_seq_next,
    .show = ip6mr_vif_seq_show,
};

extern const struct seq_operations ipmr_mfc_seq_ops = {
    .start = ipmr_mfc_seq_start,
    .stop = ipmr_mfc_seq_stop,
    .next = ipmr_mfc_seq_next,
    .show = ipmr_mfc_seq_show,
};

} // extern "C"

namespace {

extern "C" {
static int ip6mr_vif_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ip6mr_vif_seq_ops, sizeof(struct ipmr_vif_iter));
}
}

int ipmr_mfc_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ipmr_mfc_seq_ops, sizeof(struct ipmr_mfc_iter));
}

const struct file_operations ip6mr_vif_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6mr_vif_open,
    .release = seq_release_net,
};

const struct file_operations ip6mr_mfc_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipmr_mfc_open,
    .release = seq_release_net,
};

// ---- Namespaces and devices ----

extern "C" {
// Returns the table with this id, making it if needed. The routing-netlink mutex keeps two callers
// from adding the same id twice.
static struct mr6_table *ip6mr_new_table(struct net *net, u32 id)
{
    struct mr6_table *mrt = ip6mr_get_table(net, id);
    if (mrt)
        return mrt;
    mrt = (struct mr6_table *)kzalloc(sizeof(*mrt), GFP_KERNEL);
    if (!mrt)
        return nullptr;
    mrt->net = net;
    mrt->id = id;
    INIT_LIST_HEAD(&mrt->mfc6_unres_queue);
    for (struct list_head &line : mrt->mfc6_cache_array)
        INIT_LIST_HEAD(&line);
    setup_timer(&mrt->ipmr_expire_timer, ipmr_expire_process, (unsigned long)mrt);
    // Zeroed memory would name mif 0 as the register mif; -1 says there is none.
    mrt->mroute_reg_vif_num = -1;
    // Linked last, so a lookup under RCU finds the table with its lists and timer ready.
    list_add_tail_rcu(&mrt->list, &net->ipv6.mr6_tables);
    return mrt;
}
}

// The caller holds the routing-netlink mutex and has taken the table off its list. The timer is
// stopped first and waited for, as its handler works on the table that is freed at the end.
void ip6mr_free_table(struct mr6_table *mrt)
{
    del_timer_sync(&mrt->ipmr_expire_timer);
    mroute_clean_tables(mrt, true);
    kfree(mrt);
}

// Queued packets that arrived on dev would outlive it.
void purge_unres_dev(struct mr6_table *mrt, struct net_device *dev)
{
    // Packets are moved to a private queue under the lock and freed after it is dropped, which
    // keeps the locked part short. The entries themselves stay and wait for the daemon.
    struct sk_buff_head doomed;
    __skb_queue_head_init(&doomed);
    spin_lock_bh(&mfc_unres_lock);
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_unres_queue, list) {
        struct sk_buff *skb, *tmp;
        skb_queue_walk_safe(&c->mfc_un.unres.unresolved, skb, tmp) {
            if (skb->dev != dev)
                continue;
            __skb_unlink(skb, &c->mfc_un.unres.unresolved);
            __skb_queue_tail(&doomed, skb);
        }
    }
    spin_unlock_bh(&mfc_unres_lock);
    __skb_queue_purge(&doomed);
}

extern "C" {
// Releases everything that refers to a device being unregistered, in all tables of its namespace.
// The unregistration waits for the mifs' references to be dropped. Notifiers run under the
// routing-netlink mutex, which mif6_delete needs.
static int ip6mr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
    if (event != NETDEV_UNREGISTER)
        return NOTIFY_DONE;
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    struct mr6_table *mrt;
    list_for_each_entry(mrt, &net->ipv6.mr6_tables, list) {
        // Does not stop at the first match, as several mifs can use the same device.
        for (int ct = 0; ct < mrt->maxvif; ct++)
            if (mrt->vif6_table[ct].dev == dev)
                mif6_delete(mrt, ct, true, nullptr);
        purge_unres_dev(mrt, dev);
    }
    return NOTIFY_DONE;
}

// Sets up a namespace: an empty table list, the rule operations, the main table and its default
// rule, then the two files. The labels at the end undo these steps in reverse order.
static int ip6mr_net_init(struct net *net)
{
    INIT_LIST_HEAD(&net->ipv6.mr6_tables);
    struct fib_rules_ops *ops = fib_rules_register(&ip6mr_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int err = -ENOMEM;
    rtnl_lock();
    struct mr6_table *mrt = ip6mr_new_table(net, RT_TABLE_MAIN);
    rtnl_unlock();
    if (!mrt)
        goto fail_rules;
    // Without further rules this one sends every lookup to the main table.
    err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_MAIN, 0);
    if (err < 0)
        goto fail_table;
    // Other code takes a non-null pointer here to mean that the namespace has tables, so it is set
    // when the table and its rule are ready.
    net->ipv6.mr6_rules_ops = ops;
    err = -ENOMEM;
    if (!proc_create("ip6_mr_vif", 0444, net->proc_net, &ip6mr_vif_fops))
        goto fail_table;
    if (!proc_create("ip6_mr_cache", 0444, net->proc_net, &ip6mr_mfc_fops)) {
        // The later steps do not know about the files, so the first is removed here before the
        // common path frees the table.
        remove_proc_entry("ip6_mr_vif", net->proc_net);
        goto fail_table;
    }
    return 0;
fail_table:
    rtnl_lock();
    list_del(&mrt->list);
    ip6mr_free_table(mrt);
    rtnl_unlock();
fail_rules:
    fib_rules_unregister(ops);
    net->ipv6.mr6_rules_ops = nullptr;
    return err;
}

// The files go first, so no new reader can start on a table that is about to be freed. Each table
// is unlinked before it is emptied.
static void ip6mr_net_exit(struct net *net)
{
    remove_proc_entry("ip6_mr_cache", net->proc_net);
    remove_proc_entry("ip6_mr_vif", net->proc_net);
    rtnl_lock();
    struct mr6_table *mrt, *next;
    list_for_each_entry_safe(mrt, next, &net->ipv6.mr6_tables, list) {
        list_del_rcu(&mrt->list);
        ip6mr_free_table(mrt);
    }
    rtnl_unlock();
    fib_rules_unregister(net->ipv6.mr6_rules_ops);
    net->ipv6.mr6_rules_ops = nullptr;
}
}

} // namespace

extern "C" {

struct pernet_operations ip6mr_net_ops = {
    .init = ip6mr_net_init,
    .exit = ip6mr_net_exit,
};

struct notifier_block ip6_mr_notifier = {
    .notifier_call = ip6mr_device_event,
};

// The caller holds RCU or the routing-netlink mutex; the walk takes no lock of its own. Id 0 gets
// no special treatment: callers replace it with the main table's id.
struct mr6_table *ip6mr_get_table(struct net *net, u32 id)
{
    struct mr6_table *mrt;
    list_for_each_entry_rcu(mrt, &net->ipv6.mr6_tables, list)
        if (mrt->id == id)
            return mrt;
    return nullptr;
}

// Exact match on both addresses; wildcard entries are found by ip6mr_cache_find_any. The caller
// must stay in its RCU section, or hold the mutex, while it uses the result. Origin comes before
// group here, the reverse of mfc6_hash.
struct mfc6_cache *ip6mr_cache_find(struct mr6_table *mrt, const struct in6_addr *origin,
                                    const struct in6_addr *mcastgrp)
{
    unsigned int line = mfc6_hash(mcastgrp, origin);
    struct mfc6_cache *c;
    list_for_each_entry_rcu(c, &mrt->mfc6_cache_array[line], list)
        if (ipv6_addr_equal(&c->mf6c_origin, origin) && ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp))
            return c;
    return nullptr;
}

// Ends a socket's control of its table and removes what the daemon set up, except static mifs and
// entries. Serves both MR6OPT_DONE and the closing of a socket; -EACCES means that the socket
// controlled no table.
int ip6mr_sk_done(struct sock *sk)
{
    struct net *net = sock_net(sk);
    int err = -EACCES;
    // Every raw socket's close asks: the mutex only for a control socket
    // (which no one else can make one while it closes).
    bool controls = false;
    // The pointer is null until the namespace's table list is ready, so the test keeps the walk
    // off a list that was never initialised.
    if (is_mroute_capable(sk) && net->ipv6.mr6_rules_ops) {
        rcu_read_lock();
        struct mr6_table *t;
        list_for_each_entry_rcu(t, &net->ipv6.mr6_tables, list)
            controls |= rcu_access_pointer(t->mroute6_sk) == sk;
        rcu_read_unlock();
    }
    if (!controls)
        return err;
    rtnl_lock();
    struct mr6_table *mrt;
    list_for_each_entry(mrt, &net->ipv6.mr6_tables, list) {
        if (sk != rtnl_deref(mrt->mroute6_sk))
            continue;
        // Packets being queued hold this lock for reading, so after the write section none is
        // under way, and new reports fail for lack of a socket. No unresolved entry can then
        // appear behind the cleaning below.
        write_lock_bh(&mrt_lock);
        RCU_INIT_POINTER(mrt->mroute6_sk, nullptr);
        write_unlock_bh(&mrt_lock);
        all_mc_forwarding_change(net, -1);
        mroute_clean_tables(mrt, false);
        err = 0;
        // A socket controls at most one table: claiming and renaming both run under the mutex, and
        // a control socket may not name another table.
        break;
    }
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(ip6mr_sk_done);

// Entry point for the daemon's options. Arguments are copied from user space before the mutex is
// taken, as the copy can sleep on a page fault; the right to change the table is then asked again
// under the mutex.
int ip6_mroute_setsockopt(struct sock *sk, int optname, user_ptr<char> optval, unsigned int optlen)
{
    struct net *net = sock_net(sk);
    // Only a raw ICMPv6 socket has a table to name.
    if (!is_mroute_capable(sk))
        return -EOPNOTSUPP;
    // Read without the mutex, so another thread may rename the table afterwards. The options that
    // depend on the current name read it again.
    struct mr6_table *mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;
    access_check access = { sk };
    if (optname != MR6OPT_INIT && !access.may_change(mrt))
        return -EACCES;
    // Between the first check and the mutex: the stretch in which the socket can lose control of
    // its table.
    mroute6_option_checked_pause.reached(sk);
    int val, ret;
    switch (optname) {
    case MR6OPT_INIT:
        if (optlen < sizeof(int))
            return -EINVAL;
        rtnl_lock();
        // Another thread may have named another table meanwhile: claim the
        // one named now, or the socket could come to control two tables.
        mrt = sock_table(sk);
        if (!mrt) {
            rtnl_unlock();
            return -ENOENT;
        }
        // A table has one control socket. A second claim fails, even from the socket that already
        // holds it.
        ret = -EADDRINUSE;
        write_lock_bh(&mrt_lock);
        if (!rtnl_deref(mrt->mroute6_sk)) {
            rcu_assign_pointer(mrt->mroute6_sk, sk);
            ret = 0;
        }
        write_unlock_bh(&mrt_lock);
        if (!ret)
            all_mc_forwarding_change(net, 1);
        rtnl_unlock();
        return ret;
    case MR6OPT_DONE:
        // Works on the table the socket controls, whichever one that is. A privileged socket that
        // controls none gets -EACCES from it.
        return ip6mr_sk_done(sk);
    case MR6OPT_ADD_MIF: {
        struct mif6ctl vif;
        if (optlen < sizeof(vif))
            return -EINVAL;
        if (copy_from_user(&vif, optval, sizeof(vif)))
            return -EFAULT;
        if (vif.mif6c_mifi >= MAXMIFS)
            return -ENFILE;
        rtnl_lock();
        // Whether the socket controls the table is asked under the mutex, so a mif from a socket
        // that has just lost control is marked static or refused.
        ret = access.may_change(mrt) ? mif6_add(net, mrt, &vif, is_control_socket(mrt, sk))
                                     : -EACCES;
        rtnl_unlock();
        return ret;
    }
    case MR6OPT_DEL_MIF: {
        mifi_t mifi;
        if (optlen < sizeof(mifi))
            return -EINVAL;
        if (copy_from_user(&mifi, optval, sizeof(mifi)))
            return -EFAULT;
        rtnl_lock();
        ret = access.may_change(mrt) ? mif6_delete(mrt, mifi, false, nullptr) : -EACCES;
        rtnl_unlock();
        return ret;
    }
    case MR6OPT_ADD_MFC:
    case MR6OPT_DEL_MFC:
    case MR6OPT_ADD_MFC_PROXY:
    case MR6OPT_DEL_MFC_PROXY: {
        struct mf6cctl mfc;
        if (optlen < sizeof(mfc))
            return -EINVAL;
        if (copy_from_user(&mfc, optval, sizeof(mfc)))
            return -EFAULT;
        // With -1 the parent takes no part in the match: adding the same address pair with a new
        // parent changes the entry. The proxy options make the parent part of the key, so the same
        // pair can exist once per parent.
        int parent = -1;
        if (optname == MR6OPT_ADD_MFC_PROXY || optname == MR6OPT_DEL_MFC_PROXY)
            parent = mfc.mf6cc_parent;
        rtnl_lock();
        if (!access.may_change(mrt))
            ret = -EACCES;
        else if (optname == MR6OPT_DEL_MFC || optname == MR6OPT_DEL_MFC_PROXY)
            ret = ip6mr_mfc_delete(mrt, &mfc, parent);
        else
            ret = ip6mr_mfc_add(net, mrt, &mfc, is_control_socket(mrt, sk), parent);
        rtnl_unlock();
        return ret;
    }
    case MR6OPT_ASSERT:
        if ((ret = read_int(optval, optlen, &val)) != 0)
            return ret;
        // Under the mutex too, to be asked again: a socket that has lost
        // control must not turn the next daemon's asserts.
        rtnl_lock();
        ret = access.may_change(mrt) ? 0 : -EACCES;
        if (!ret)
            mrt->mroute_do_assert = val != 0;
        rtnl_unlock();
        return ret;
    case MR6OPT_PIM:
        if ((ret = read_int(optval, optlen, &val)) != 0)
            return ret;
        rtnl_lock();
        if (!access.may_change(mrt)) {
            rtnl_unlock();
            return -EACCES;
        }
        // Switching PIM on or off sets the assert option along with it. Repeating the current
        // value changes nothing, so an assert setting made in between survives.
        if ((val != 0) != mrt->mroute_do_pim) {
            mrt->mroute_do_pim = val != 0;
            mrt->mroute_do_assert = val != 0;
        }
        rtnl_unlock();
        return 0;
    case MR6OPT_TABLE: {
        if ((ret = read_int(optval, optlen, &val)) != 0)
            return ret;
        // Negative values turn into large ones and fail the limit below: -1 becomes 4294967295.
        // The largest id allowed has eight digits, which with the seven letters of "pim6reg" and
        // the closing zero fill the 16 bytes of a name.
        u32 id = (u32)val;
        // "pim6reg%u" must fit an interface name.
        if (id >= 100000000)
            return -EINVAL;
        rtnl_lock();
        ret = 0;
        // The table the socket names now, as the claim above sees it.
        mrt = sock_table(sk);
        // A socket in control has to give up its table first; otherwise its reports and its
        // options would belong to different tables.
        if (mrt && is_control_socket(mrt, sk)) {
            ret = -EBUSY;
        } else if (mrt && !access.may_change(mrt)) {
            ret = -EACCES;
        } else {
            if (!ip6mr_new_table(net, id ? id : RT_TABLE_MAIN))
                ret = -ENOMEM;
            raw6_sk(sk)->ip6mr_table = id;
        }
        rtnl_unlock();
        return ret;
    }
    default:
        return -ENOPROTOOPT;
    }
}

// Reads an option of the table the socket names. It takes no lock, as each value is a single
// field.
int ip6_mroute_getsockopt(struct sock *sk, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
    if (!is_mroute_capable(sk))
        return -EOPNOTSUPP;
    struct mr6_table *mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;
    int val;
    switch (optname) {
    case MR6OPT_VERSION:
        val = 0x0305;
        break;
    case MR6OPT_ASSERT:
        val = mrt->mroute_do_assert;
        break;
    case MR6OPT_PIM:
        val = mrt->mroute_do_pim;
        break;
    default:
        return -ENOPROTOOPT;
    }
    int olr;
    if (get_user(olr, optlen))
        return -EFAULT;
    // Checked before the length is cut to size, because a negative value would pass that test and
    // turn into a huge unsigned count in the copy.
    if (olr < 0)
        return -EINVAL;
    // The caller learns how much was written: a buffer of 8 gets 4 bytes and the length 4, and a
    // buffer of 2 gets the first 2 bytes of the value.
    if (olr > (int)sizeof(int))
        olr = sizeof(int);
    if (put_user(olr, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (unsigned long)olr))
        return -EFAULT;
    return 0;
}

// Returns the counters of a mif or of an entry in the socket's table. Other commands give
// -ENOIOCTLCMD, so the caller can try elsewhere.
int ip6mr_ioctl(struct sock *sk, int cmd, user_ptr<void> arg)
{
    if (cmd != SIOCGETMIFCNT_IN6 && cmd != SIOCGETSGCNT_IN6)
        return -ENOIOCTLCMD;
    struct mr6_table *mrt = sock_table(sk);
    if (!mrt)
        return -ENOENT;
    if (cmd == SIOCGETMIFCNT_IN6) {
        struct sioc_mif_req6 vr;
        if (copy_from_user(&vr, arg, sizeof(vr)))
            return -EFAULT;
        // The counters are gathered in the local copy under the lock and copied out after it,
        // since writing to user memory can sleep.
        read_lock_bh(&mrt_lock);
        if (vr.mifi >= mrt->maxvif) {
            read_unlock_bh(&mrt_lock);
            return -EINVAL;
        }
        const struct mif_device *vif = &mrt->vif6_table[vr.mifi];
        if (!vif->dev) {
            read_unlock_bh(&mrt_lock);
            return -EADDRNOTAVAIL;
        }
        vr.icount = vif->pkt_in;
        vr.ocount = vif->pkt_out;
        vr.ibytes = vif->bytes_in;
        vr.obytes = vif->bytes_out;
        read_unlock_bh(&mrt_lock);
        return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
    }
    struct sioc_sg_req6 sr;
    if (copy_from_user(&sr, arg, sizeof(sr)))
        return -EFAULT;
    rcu_read_lock();
    read_lock_bh(&mrt_lock);
    // Exact address pairs only: traffic that a wildcard entry forwarded is counted on that entry.
    struct mfc6_cache *c = ip6mr_cache_find(mrt, &sr.src.sin6_addr, &sr.grp.sin6_addr);
    if (!c) {
        read_unlock_bh(&mrt_lock);
        rcu_read_unlock();
        return -EADDRNOTAVAIL;
    }
    sr.pktcnt = c->mfc_un.res.pkt;
    sr.bytecnt = c->mfc_un.res.bytes;
    sr.wrong_if = c->mfc_un.res.wrong_if;
    read_unlock_bh(&mrt_lock);
    rcu_read_unlock();
    return copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
}

// The control socket of the table that the packet's interface selects, or null without tables,
// rule match or daemon. The pointer is read without following it.
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb)
{
    struct mr6_table *mrt;
    if (!net->ipv6.mr6_rules_ops || table_of(net, skb, skb->dev ? skb->dev->ifindex : 0, &mrt) < 0)
        return nullptr;
    return rcu_access_pointer(mrt->mroute6_sk);
}

// Entry point for multicast packets to be routed. Consumes skb in every case, so the returned
// error is information and not a request to free it.
int ip6_mr_input(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    struct mr6_table *mrt;
    int err = table_of(net, skb, 0, &mrt);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    rcu_read_lock();
    // Held from the lookup until the packet is forwarded or queued; ip6mr_mfc_add relies on this
    // to find every packet that missed its new entry.
    read_lock_bh(&mrt_lock);
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct mfc6_cache *c = ip6mr_cache_find(mrt, &hdr->saddr, &hdr->daddr);
    int vif = ip6mr_find_vif(mrt, skb->dev);
    // The exact entry has priority. A wildcard entry is chosen by the arrival mif, so without one
    // the search makes no sense.
    if (!c && vif >= 0)
        c = ip6mr_cache_find_any(mrt, &hdr->daddr, vif);
    if (c) {
        ip6_mr_forward(net, mrt, skb, c);
        err = 0;
    } else if (vif >= 0) {
        // Just packets from one of the table's mifs are worth a report, because the report names
        // the mif. Others are dropped with -ENODEV.
        err = ip6mr_cache_unresolved(mrt, (mifi_t)vif, skb);
    } else {
        kfree_skb(skb);
        err = -ENODEV;
    }
    read_unlock_bh(&mrt_lock);
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(ip6_mr_input);

// A PIM Register message (next header 103): its inner multicast packet is
// received again on the table's register device. Always consumed.
int pim6_rcv(struct sk_buff *skb)
{
    struct net_device *reg_dev = nullptr;
    struct mr6_table *mrt;
    // Whole, for the checksum over the message.
    if (!pskb_may_pull(skb, sizeof(struct pimreghdr) + sizeof(struct ipv6hdr)) ||
        skb_linearize(skb))
        goto drop;
    {
        // Read after the calls above, which can move the packet's data and make older header
        // pointers stale.
        const u8 *msg = skb_transport_header(skb);
        unsigned int len = skb->len - (unsigned int)(msg - skb->data);
        // Gives the offset of the inner packet within the message, or a negative value if the
        // message is not acceptable.
        int off = ip6mr::pim6_inner(msg, len, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr);
        if (off < 0 || table_of(dev_net(skb->dev), skb, 0, &mrt) < 0)
            goto drop;
        read_lock_bh(&mrt_lock);
        if (mrt->mroute_reg_vif_num >= 0)
            reg_dev = mrt->vif6_table[mrt->mroute_reg_vif_num].dev;
        // The mif could be deleted as soon as the lock is dropped; the extra reference keeps the
        // device until the packet has been handed over.
        if (reg_dev)
            dev_hold(reg_dev);
        read_unlock_bh(&mrt_lock);
        if (!reg_dev)
            goto drop;
        skb->mac_header = skb->network_header;
        // Removes everything up to the inner header, so that the data now starts with the inner
        // packet.
        skb_pull(skb, (unsigned int)(msg + off - skb->data));
    }
    skb_reset_network_header(skb);
    skb->protocol = htons(ETH_P_IPV6);
    // Any checksum result on the packet concerned the outer message and says nothing about the
    // inner one.
    skb->ip_summed = CHECKSUM_NONE;
    {
        // Computed before the device is replaced, as afterwards both sides would be the register
        // device's namespace and the comparison would be true.
        bool xnet = !net_eq(dev_net(skb->dev), dev_net(reg_dev));
        skb->dev = reg_dev;
        // The hash was made from the outer addresses and would steer the inner flow wrongly.
        skb->rxhash = 0;
        skb_scrub_packet(skb, xnet);
    }
    reg_dev->stats.rx_packets++;
    reg_dev->stats.rx_bytes += skb->len;
    // Puts the packet back in the receive queue instead of handling it here, so the nesting of
    // encapsulated packets does not use up the stack.
    netif_rx(skb);
    dev_put(reg_dev);
    return 0;
drop:
    kfree_skb(skb);
    return 0;
}

extern const struct inet6_protocol pim6_protocol = {
    .handler = pim6_rcv,
};

// Sends a packet routed to the register device up to the daemon, which does the encapsulation. It
// reports success even when the packet is lost, since a retry by the queue would not help.
static netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct mr6_table *mrt;
    // The device is given as the output interface, so rules on it can select the table it belongs
    // to.
    if (table_of(dev_net(dev), skb, dev->ifindex, &mrt) < 0) {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    read_lock_bh(&mrt_lock);
    dev->stats.tx_bytes += skb->len;
    dev->stats.tx_packets++;
    ip6mr_cache_report(mrt, skb, (mifi_t)mrt->mroute_reg_vif_num, MRT6MSG_WHOLEPKT);
    read_unlock_bh(&mrt_lock);
    // The report holds its own copy, and the transmit routine owns the original.
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

// Describes the multicast route for a route query by adding attributes to skb. The addresses come
// from the route attached to skb; nothing is queued and the daemon is not asked.
int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait)
{
    struct mr6_table *mrt = ip6mr_get_table(net, RT_TABLE_MAIN);
    if (!mrt)
        return -ENOENT;
    auto *rt = (struct rt6_info *)skb_dst(skb);
    if (!rt)
        return -ENOENT;
    rcu_read_lock();
    read_lock_bh(&mrt_lock);
    struct mfc6_cache *c = ip6mr_cache_find(mrt, &rt->rt6i_src.addr, &rt->rt6i_dst.addr);
    // The same fallback as for real packets: without an exact entry, a wildcard entry that serves
    // the device's mif.
    if (!c && skb->dev) {
        int vif = ip6mr_find_vif(mrt, skb->dev);
        if (vif >= 0)
            c = ip6mr_cache_find_any(mrt, &rt->rt6i_dst.addr, vif);
    }
    int err;
    if (!c) {
        err = nowait ? -EAGAIN : -ENODEV;
    } else {
        if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
            c->mfc_flags |= MFC6F_NOTIFY;
        // Returns 1 for a resolved entry, not 0, so callers must test for a negative value.
        err = __ip6mr_fill_mroute(mrt, skb, c, rtm);
    }
    read_unlock_bh(&mrt_lock);
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(ip6mr_get_route);

// Called once at startup. The entry cache comes first, as packets can need entries once a
// namespace has tables; each failure undoes the steps already done, in reverse.
int ip6_mr_init(void)
{
    // The cache pointer also serves as the mark that setup is done: a second call returns 0 at
    // once. The failure path sets it back to null so that setup can be tried again.
    if (mrt_cachep)
        return 0;
    mrt_cachep = kmem_cache_create("ip6_mrt_cache", sizeof(struct mfc6_cache), 0,
                                   SLAB_HWCACHE_ALIGN, nullptr);
    if (!mrt_cachep)
        return -ENOMEM;
    int err = register_pernet_subsys(&ip6mr_net_ops);
    if (err)
        goto fail_pernet;
    err = register_netdevice_notifier(&ip6_mr_notifier);
    if (err)
        goto fail_notifier;
    if (inet6_add_protocol(&pim6_protocol, IPPROTO_PIM) < 0) {
        pr_err("%s: can't add PIM protocol\n", __func__);
        err = -EAGAIN;
        goto fail_proto;
    }
    // Dumps only: there is no handler for a single route here, and the two other slots stay null.
    rtnl_register(RTNL_FAMILY_IP6MR, RTM_GETROUTE, nullptr, ip6mr_rtm_dumproute, nullptr);
    return 0;
fail_proto:
    unregister_netdevice_notifier(&ip6_mr_notifier);
fail_notifier:
    unregister_pernet_subsys(&ip6mr_net_ops);
fail_pernet:
    kmem_cache_destroy(mrt_cachep);
    mrt_cachep = nullptr;
    return err;
}

void ip6_mr_cleanup(void)
{
    unregister_netdevice_notifier(&ip6_mr_notifier);
    unregister_pernet_subsys(&ip6mr_net_ops);
    kmem_cache_destroy(mrt_cachep);
    mrt_cachep = nullptr;
}

} // extern "C"
