// IPv4 reassembly: fragments of one datagram (same identification,
// addresses, protocol and asker) are collected in an offset-sorted queue,
// overlaps trimmed as they arrive, and glued into one packet once the
// first and last bytes and everything between are present.
//
// Fragments are outside input: offsets and lengths are proven against the
// queue's known end before insertion, a datagram larger than 64 KiB is
// refused when glued, and the memory all queues of a namespace hold is
// bounded by the evictor. A queue that never completes is freed by its
// timer, which tells the sender when the first fragment was seen.
#define pr_fmt(fmt) "IPv4: " fmt

#include <tovra/ip.h>
#include <tovra/inet_frag.h>
#include <tovra/inetpeer.h>
#include <tovra/route.h>
#include <uapi/tovra/icmp.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/jhash.h>
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/user_namespace.h>
#include <tovra/export.h>

namespace {

// Each queued fragment's payload offset, after the IPv4 control block.
struct ipfrag_skb_cb {
    struct inet_skb_parm h;
    int offset;
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

inline struct ipfrag_skb_cb *FRAG_CB(struct sk_buff *skb)
{
    return (struct ipfrag_skb_cb *)skb->cb;
}

inline u8 ip4_frag_ecn(u8 tos)
{
    return (u8)(1 << (tos & 3));
}

struct ipq {
    struct inet_frag_queue q;
    u32 user;
    __be32 saddr;
    __be32 daddr;
    __be16 id;
    u8 protocol;
    u8 ecn;
    int iif;
    unsigned int rid;
    struct inet_peer *peer;
};

struct ip4_create_arg {
    const struct iphdr *iph;
    u32 user;
};

int sysctl_ipfrag_max_dist = 64;

} // namespace

extern "C" {

struct inet_frags ip4_frags;

static unsigned int ipqhashfn(__be16 id, __be32 saddr, __be32 daddr, u8 prot)
{
    net_get_random_once(&ip4_frags.rnd, sizeof(ip4_frags.rnd));
    return jhash_3words((u32)id << 16 | prot, (u32)saddr, (u32)daddr, ip4_frags.rnd) &
           (INETFRAGS_HASHSZ - 1);
}

} // extern "C"

namespace {

unsigned int ip4_hashfn(struct inet_frag_queue *q)
{
    auto *ipq = container_of(q, struct ipq, q);
    return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

} // namespace

extern "C" {

static bool ip4_frag_match(struct inet_frag_queue *q, void *a)
{
    auto *qp = container_of(q, struct ipq, q);
    auto *arg = (struct ip4_create_arg *)a;
    return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr &&
           qp->daddr == arg->iph->daddr && qp->protocol == arg->iph->protocol &&
           qp->user == arg->user;
}

} // extern "C"

namespace {

struct net *frags_net(struct netns_frags *nf)
{
    return container_of(nf, struct net, ipv4.frags);
}

void ip4_frag_init(struct inet_frag_queue *q, void *a)
{
    auto *qp = container_of(q, struct ipq, q);
    auto *arg = (struct ip4_create_arg *)a;
    struct net *net = frags_net(q->net);

    qp->protocol = arg->iph->protocol;
    qp->id = arg->iph->id;
    qp->ecn = ip4_frag_ecn(arg->iph->tos);
    qp->saddr = arg->iph->saddr;
    qp->daddr = arg->iph->daddr;
    qp->user = arg->user;
    qp->peer = nullptr;
    if (sysctl_ipfrag_max_dist && net->ipv4.peers)
        qp->peer = inet_getpeer_v4(net->ipv4.peers, arg->iph->saddr, 1);
}

void ip4_frag_free(struct inet_frag_queue *q)
{
    auto *qp = container_of(q, struct ipq, q);
    if (qp->peer)
        inet_putpeer(qp->peer);
}

inline void ipq_put(struct ipq *ipq)
{
    inet_frag_put(&ipq->q, &ip4_frags);
}

inline void ipq_kill(struct ipq *ipq)
{
    inet_frag_kill(&ipq->q, &ip4_frags);
}

void ip_evictor(struct net *net)
{
    int evicted = inet_frag_evictor(&net->ipv4.frags, &ip4_frags, false);
    if (evicted)
        IP_ADD_STATS_BH(net, IPSTATS_MIB_REASMFAILS, evicted);
}

} // namespace

extern "C" {

// The queue timer: the datagram did not complete in time.
static void ip_expire(unsigned long arg)
{
    auto *qp = container_of((struct inet_frag_queue *)arg, struct ipq, q);
    struct net *net = frags_net(qp->q.net);

    spin_lock(&qp->q.lock);
    if (qp->q.last_in & INET_FRAG_COMPLETE)
        goto out;

    ipq_kill(qp);
    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMTIMEOUT);
    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);

    // Only a sender whose first fragment arrived can be told.
    if ((qp->q.last_in & INET_FRAG_FIRST_IN) && qp->q.fragments) {
        struct sk_buff *head = qp->q.fragments;
        rcu_read_lock();
        head->dev = dev_get_by_index_rcu(net, qp->iif);
        if (head->dev) {
            const struct iphdr *iph = ip_hdr(head);
            int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
            if (!err && qp->user != IP_DEFRAG_AF_PACKET &&
                !(qp->user == IP_DEFRAG_CONNTRACK_IN &&
                  skb_rtable(head)->rt_type != RTN_LOCAL))
                icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
            // Neither may outlive this read section.
            skb_dst_drop(head);
            head->dev = nullptr;
        }
        rcu_read_unlock();
    }
out:
    spin_unlock(&qp->q.lock);
    ipq_put(qp);
}

} // extern "C"

namespace {

// Caller holds f->lock for reading; inet_frag_find releases it.
struct ipq *ip_find(struct net *net, const struct iphdr *iph, u32 user)
{
    struct ip4_create_arg arg = { iph, user };
    read_lock(&ip4_frags.lock);
    unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    struct inet_frag_queue *q = inet_frag_find(&net->ipv4.frags, &ip4_frags, &arg, hash);
    if (IS_ERR_OR_NULL(q)) {
        inet_frag_maybe_warn_overflow(q, pr_fmt(""));
        return nullptr;
    }
    return container_of(q, struct ipq, q);
}

// Whether more than ipfrag_max_dist other fragments of this source came in
// since this queue's last one: a datagram that slow is likely mixing with a
// later one of the same identification.
bool ip_frag_too_far(struct ipq *qp)
{
    struct inet_peer *peer = qp->peer;
    unsigned int max = (unsigned int)sysctl_ipfrag_max_dist;
    if (!peer || !max)
        return false;
    unsigned int start = qp->rid;
    unsigned int end = (unsigned int)atomic_inc_return(&peer->rid);
    qp->rid = end;
    bool rc = qp->q.fragments && (end - start) > max;
    if (rc)
        IP_INC_STATS_BH(frags_net(qp->q.net), IPSTATS_MIB_REASMFAILS);
    return rc;
}

// Starts the queue over; -ETIMEDOUT when its timer already fired.
int ip_frag_reinit(struct ipq *qp)
{
    if (!mod_timer(&qp->q.timer, jiffies + qp->q.net->timeout)) {
        atomic_inc(&qp->q.refcnt);
        return -ETIMEDOUT;
    }
    unsigned int sum_truesize = 0;
    for (struct sk_buff *fp = qp->q.fragments; fp;) {
        struct sk_buff *xp = fp->next;
        sum_truesize += fp->truesize;
        kfree_skb(fp);
        fp = xp;
    }
    sub_frag_mem_limit(&qp->q, (int)sum_truesize);
    qp->q.last_in = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->q.fragments = nullptr;
    qp->q.fragments_tail = nullptr;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

// Glues the complete queue; prev is the fragment before the one that just
// completed it (null when that one is the first), which becomes the head
// so that the caller's packet object holds the datagram.
int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev)
{
    struct net *net = frags_net(qp->q.net);
    struct sk_buff *fp, *head = qp->q.fragments;
    int err;

    ipq_kill(qp);

    u8 ecn = ip_frag_ecn_table[qp->ecn & 15];
    if (unlikely(ecn == 0xff)) {
        err = -EINVAL;
        goto out_fail;
    }
    if (prev) {
        head = prev->next;
        fp = skb_clone(head, GFP_ATOMIC);
        if (!fp)
            goto out_nomem;
        fp->next = head->next;
        if (!fp->next)
            qp->q.fragments_tail = fp;
        prev->next = fp;

        skb_morph(head, qp->q.fragments);
        head->next = qp->q.fragments->next;
        consume_skb(qp->q.fragments);
        qp->q.fragments = head;
    }

    WARN_ON(FRAG_CB(head)->offset != 0);

    {
        int ihlen = (int)ip_hdrlen(head);
        int len = ihlen + qp->q.len;
        if (len > 65535) {
            net_info_ratelimited("Oversized IP packet from %pI4\n", &qp->saddr);
            err = -E2BIG;
            goto out_fail;
        }

        if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
            goto out_nomem;

        if (!inet_frag_split_frag_list(&qp->q, head))
            goto out_nomem;

        skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

        inet_frag_join(&qp->q, head);
        head->dev = dev;
        head->tstamp = qp->q.stamp;
        IPCB(head)->frag_max_size = qp->q.max_size;

        struct iphdr *iph = ip_hdr(head);
        iph->frag_off = qp->q.max_size ? htons(IP_DF) : 0;
        iph->tot_len = htons((u16)len);
        iph->tos |= ecn;
        ip_send_check(iph);
    }

    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMOKS);
    qp->q.fragments = nullptr;
    qp->q.fragments_tail = nullptr;
    return 0;

out_nomem:
    if (net_msg_warn && net_ratelimit())
        pr_err("queue_glue: no memory for gluing queue %p\n", qp);
    err = -ENOMEM;
out_fail:
    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
    return err;
}

// Queue lock held. Consumes skb unless it completed the datagram (0).
int ip_frag_queue(struct ipq *qp, struct sk_buff *skb)
{
    struct sk_buff *prev, *next;
    struct net_device *dev;
    int flags, offset, ihl, end;
    int err = -ENOENT;
    u8 ecn;

    if (qp->q.last_in & INET_FRAG_COMPLETE)
        goto err;

    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp)) &&
        unlikely(err = ip_frag_reinit(qp))) {
        ipq_kill(qp);
        goto err;
    }

    ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
    offset = ntohs(ip_hdr(skb)->frag_off);
    flags = offset & ~IP_OFFSET;
    offset &= IP_OFFSET;
    offset <<= 3;
    ihl = (int)ip_hdrlen(skb);

    // The header length and total length were checked on receive: the
    // payload is never negative, so end >= offset.
    end = offset + (int)skb->len - ihl;
    err = -EINVAL;

    if ((flags & IP_MF) == 0) {
        // The last fragment fixes the length; it may not cut off bytes
        // already held or contradict an earlier last fragment.
        if (end < qp->q.len ||
            ((qp->q.last_in & INET_FRAG_LAST_IN) && end != qp->q.len))
            goto err;
        qp->q.last_in |= INET_FRAG_LAST_IN;
        qp->q.len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                skb->ip_summed = CHECKSUM_NONE;
        }
        if (end > qp->q.len) {
            if (qp->q.last_in & INET_FRAG_LAST_IN)
                goto err;
            qp->q.len = end;
        }
    }
    if (end == offset)
        goto err;

    err = -ENOMEM;
    if (!pskb_pull(skb, (unsigned int)ihl))
        goto err;
    err = pskb_trim_rcsum(skb, (unsigned int)(end - offset));
    if (err)
        goto err;

    // In-order arrival appends at the tail in constant time.
    prev = qp->q.fragments_tail;
    if (!prev || FRAG_CB(prev)->offset < offset) {
        next = nullptr;
        goto found;
    }
    prev = nullptr;
    for (next = qp->q.fragments; next; next = next->next) {
        if (FRAG_CB(next)->offset >= offset)
            break;
        prev = next;
    }

found:
    // The bytes already held before this fragment win.
    if (prev) {
        int i = (FRAG_CB(prev)->offset + (int)prev->len) - offset;
        if (i > 0) {
            offset += i;
            err = -EINVAL;
            if (end <= offset)
                goto err;
            err = -ENOMEM;
            if (!pskb_pull(skb, (unsigned int)i))
                goto err;
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                skb->ip_summed = CHECKSUM_NONE;
        }
    }

    // This fragment wins over the ones after it.
    err = -ENOMEM;
    while (next && FRAG_CB(next)->offset < end) {
        int i = end - FRAG_CB(next)->offset;
        if (i < (int)next->len) {
            if (!pskb_pull(next, (unsigned int)i))
                goto err;
            FRAG_CB(next)->offset += i;
            qp->q.meat -= i;
            if (next->ip_summed != CHECKSUM_UNNECESSARY)
                next->ip_summed = CHECKSUM_NONE;
            break;
        }
        struct sk_buff *free_it = next;
        next = next->next;
        if (prev)
            prev->next = next;
        else
            qp->q.fragments = next;
        qp->q.meat -= (int)free_it->len;
        sub_frag_mem_limit(&qp->q, (int)free_it->truesize);
        kfree_skb(free_it);
    }

    FRAG_CB(skb)->offset = offset;
    skb->next = next;
    if (!next)
        qp->q.fragments_tail = skb;
    if (prev)
        prev->next = skb;
    else
        qp->q.fragments = skb;

    dev = skb->dev;
    if (dev) {
        qp->iif = dev->ifindex;
        skb->dev = nullptr;
    }
    qp->q.stamp = skb->tstamp;
    qp->q.meat += (int)skb->len;
    qp->ecn |= ecn;
    add_frag_mem_limit(&qp->q, (int)skb->truesize);
    if (offset == 0)
        qp->q.last_in |= INET_FRAG_FIRST_IN;

    if ((ip_hdr(skb)->frag_off & htons(IP_DF)) && skb->len + ihl > qp->q.max_size)
        qp->q.max_size = (u16)(skb->len + ihl);

    if (qp->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
        // The route stays with the packet the caller goes on with.
        unsigned long orefdst = skb->_skb_refdst;
        skb->_skb_refdst = 0UL;
        err = ip_frag_reasm(qp, prev, dev);
        skb->_skb_refdst = orefdst;
        return err;
    }

    skb_dst_drop(skb);
    return -EINPROGRESS;

err:
    kfree_skb(skb);
    return err;
}

} // namespace

extern "C" int ip_defrag(struct sk_buff *skb, u32 user)
{
    struct net *net = skb->dev ? dev_net(skb->dev) : dev_net(skb_dst(skb)->dev);

    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMREQDS);
    ip_evictor(net);

    struct ipq *qp = ip_find(net, ip_hdr(skb), user);
    if (qp) {
        spin_lock(&qp->q.lock);
        int ret = ip_frag_queue(qp, skb);
        spin_unlock(&qp->q.lock);
        ipq_put(qp);
        return ret;
    }
    IP_INC_STATS_BH(net, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -ENOMEM;
}
EXPORT_SYMBOL(ip_defrag);

// For receivers outside the IPv4 path, which have checked nothing yet.
extern "C" struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user)
{
    struct iphdr iph;
    unsigned int len;

    if (skb->protocol != htons(ETH_P_IP))
        return skb;
    if (skb_copy_bits(skb, 0, &iph, sizeof(iph)) < 0)
        return skb;
    if (iph.ihl < 5 || iph.version != 4)
        return skb;
    len = ntohs(iph.tot_len);
    if (skb->len < len || len < (unsigned int)(iph.ihl * 4))
        return skb;
    if (!ip_is_fragment(&iph))
        return skb;

    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    if (!pskb_may_pull(skb, (unsigned int)iph.ihl * 4))
        return skb;
    if (pskb_trim_rcsum(skb, len))
        return skb;
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
    if (ip_defrag(skb, user))
        return nullptr;
    skb->rxhash = 0;
    return skb;
}
EXPORT_SYMBOL(ip_check_defrag);

extern "C" int ip_frag_nqueues(struct net *net)
{
    return net->ipv4.frags.nqueues;
}
EXPORT_SYMBOL(ip_frag_nqueues);

extern "C" int ip_frag_mem(struct net *net)
{
    return sum_frag_mem_limit(&net->ipv4.frags);
}
EXPORT_SYMBOL(ip_frag_mem);

namespace {

int zero = 0;

struct ctl_table ip4_frags_ns_ctl_table[] = {
    {
        .procname = "ipfrag_high_thresh",
        .data = &init_net.ipv4.frags.high_thresh,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "ipfrag_low_thresh",
        .data = &init_net.ipv4.frags.low_thresh,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "ipfrag_time",
        .data = &init_net.ipv4.frags.timeout,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_jiffies,
    },
    {},
};

struct ctl_table ip4_frags_ctl_table[] = {
    {
        .procname = "ipfrag_secret_interval",
        .data = &ip4_frags.secret_interval,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_jiffies,
    },
    {
        .procname = "ipfrag_max_dist",
        .data = &sysctl_ipfrag_max_dist,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &zero,
    },
    {},
};

int ip4_frags_ns_ctl_register(struct net *net)
{
    struct ctl_table *table = ip4_frags_ns_ctl_table;
    if (!net_eq(net, &init_net)) {
        table = (struct ctl_table *)kmemdup(table, sizeof(ip4_frags_ns_ctl_table), GFP_KERNEL);
        if (!table)
            return -ENOMEM;
        table[0].data = &net->ipv4.frags.high_thresh;
        table[1].data = &net->ipv4.frags.low_thresh;
        table[2].data = &net->ipv4.frags.timeout;
        // Not shown to a namespace of another user namespace.
        if (net->user_ns != &init_user_ns)
            table[0].procname = nullptr;
    }
    struct ctl_table_header *hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!hdr) {
        if (table != ip4_frags_ns_ctl_table)
            kfree(table);
        return -ENOMEM;
    }
    net->ipv4.frags_hdr = hdr;
    return 0;
}

void ip4_frags_ns_ctl_unregister(struct net *net)
{
    struct ctl_table *table = net->ipv4.frags_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.frags_hdr);
    if (table != ip4_frags_ns_ctl_table)
        kfree(table);
}

} // namespace

extern "C" {

static int ipv4_frags_init_net(struct net *net)
{
    net->ipv4.frags.high_thresh = 4 * 1024 * 1024;
    net->ipv4.frags.low_thresh = 3 * 1024 * 1024;
    net->ipv4.frags.timeout = 30 * HZ;
    if (inet_frags_init_net(&net->ipv4.frags))
        return -ENOMEM;
    int err = ip4_frags_ns_ctl_register(net);
    if (err)
        inet_frags_exit_net(&net->ipv4.frags, &ip4_frags);
    return err;
}

static void ipv4_frags_exit_net(struct net *net)
{
    ip4_frags_ns_ctl_unregister(net);
    inet_frags_exit_net(&net->ipv4.frags, &ip4_frags);
}

} // extern "C"

namespace {

struct pernet_operations ip4_frags_ops = {
    .init = ipv4_frags_init_net,
    .exit = ipv4_frags_exit_net,
};

} // namespace

// From the AF_INET start-up; later calls do nothing (the in-kernel suites
// make sure of it on their own).
extern "C" void ipfrag_init(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    ip4_frags.hashfn = ip4_hashfn;
    ip4_frags.constructor = ip4_frag_init;
    ip4_frags.destructor = ip4_frag_free;
    ip4_frags.skb_free = nullptr;
    ip4_frags.qsize = sizeof(struct ipq);
    ip4_frags.match = ip4_frag_match;
    ip4_frags.frag_expire = ip_expire;
    ip4_frags.secret_interval = 10 * 60 * HZ;
    inet_frags_init(&ip4_frags);
    register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table);
    register_pernet_subsys(&ip4_frags_ops);
}
