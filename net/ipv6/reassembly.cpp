// IPv6 reassembly: the handler of next header 44. Fragments of one datagram
// (identification, addresses, owner) collect in an offset-sorted queue of
// the shared fragment-queue core; the datagram is glued when its first and
// last bytes and everything between are present.
//
// Fragments are outside input: the end of each is proven against 64 KiB and
// against the queue's known length before it is linked, any overlap kills
// the whole datagram, and a glued payload over 65535 bytes is refused.
#define pr_fmt(fmt) "IPv6: " fmt

#include <tovra/ipv6.h>
#include <tovra/inet_frag.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/dst.h>
#include <tovra/jhash.h>
#include <tovra/sysctl.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/user_namespace.h>
#include <tovra/export.h>
#include <tovra/icmpv6.h>
#include "ipv6_internal.h"

extern "C" {
// Table description shared by every namespace. Limits and accounting sit in each namespace's own
// netns_frags, while the hash secret and the callbacks live here.
struct inet_frags ip6_frags;
}

namespace {

// Turns the two ECN bits into one flag out of four, so a queue can OR together the codepoints it
// has seen. ECT(0) is 2 and gives 4, CE is 3 and gives 8; a datagram carrying both ends up with
// 12, which later indexes ip_frag_ecn_table.
inline u8 ip6_frag_ecn(const struct ipv6hdr *h)
{
    return (u8)(1 << (ipv6_get_dsfield(h) & 3));
}

// Works because the netns_frags is embedded in struct net; it must not be called with one that
// lives elsewhere.
struct net *frags_net(struct netns_frags *nf)
{
    return container_of(nf, struct net, ipv6.frags);
}

extern "C" {
// Must agree with the hash fq_find computes from the packet, otherwise a queue would be filed in a
// bucket where lookups do not search.
static unsigned int ip6_hashfn(struct inet_frag_queue *q)
{
    auto *fq = container_of(q, struct frag_queue, q);
    return inet6_hash_frag(fq->id, &fq->saddr, &fq->daddr);
}
}

// Caller holds nothing; inet_frag_find releases the table's read lock.
struct frag_queue *fq_find(struct net *net, __be32 id, const struct in6_addr *src,
                           const struct in6_addr *dst, u8 ecn)
{
    struct ip6_create_arg arg = { id, IP6_DEFRAG_LOCAL_DELIVER, src, dst, ecn };
    read_lock(&ip6_frags.lock);
    // Hashed under the table lock, so the secret mixed into the hash cannot be changed by a rehash
    // between here and the bucket walk.
    unsigned int hash = inet6_hash_frag(id, src, dst);
    struct inet_frag_queue *q = inet_frag_find(&net->ipv6.frags, &ip6_frags, &arg, hash);
    // Either outcome means there is no queue for this fragment; the caller counts the failure and
    // frees the packet.
    if (IS_ERR_OR_NULL(q)) {
        inet_frag_maybe_warn_overflow(q, pr_fmt(""));
        return nullptr;
    }
    return container_of(q, struct frag_queue, q);
}

// The young end of the LRU list: eviction takes the oldest first.
void fq_touch(struct frag_queue *fq)
{
    struct netns_frags *nf = fq->q.net;
    spin_lock(&nf->lru_lock);
    // A queue that is no longer on the list stays off it; moving it would put a dead queue back in
    // the evictor's reach.
    if (!list_empty(&fq->q.lru_list))
        list_move_tail(&fq->q.lru_list, &nf->lru_list);
    spin_unlock(&nf->lru_lock);
}

// Glues the complete queue. prev is the fragment before the one that just
// completed it (null when that one is first): the caller's packet object
// becomes the head. 1 with the datagram, -1 on failure.
int ip6_frag_reasm(struct frag_queue *fq, struct sk_buff *prev, struct net_device *dev)
{
    struct net *net = frags_net(fq->q.net);
    struct sk_buff *fp, *head = fq->q.fragments;
    unsigned int nhoff;
    int payload_len;

    // Unhashed before anything else, so no further fragment can find the queue while it is taken
    // apart. The reference held by the caller keeps the memory valid until its inet_frag_put.
    inet_frag_kill(&fq->q, &ip6_frags);

    // Maps the set of seen ECN codepoints to the bits to be ORed into the final header; 0xff marks
    // a mix that must not be reassembled.
    u8 ecn = ip_frag_ecn_table[fq->ecn & 15];
    if (unlikely(ecn == 0xff))
        goto out_fail;

    // The caller goes on with the packet object it passed in, so that object has to become the
    // head. With fragments A, B, C and B arriving last, a clone B' takes B's place in the list,
    // then object B is turned into A. The result is B (holding A's data), B', C.
    if (prev) {
        head = prev->next;
        fp = skb_clone(head, GFP_ATOMIC);
        if (!fp)
            goto out_oom;
        fp->next = head->next;
        // The clone also replaces the original as tail when the completing fragment was the last
        // one in order.
        if (!fp->next)
            fq->q.fragments_tail = fp;
        prev->next = fp;

        // Takes over data, headers and control block of the first fragment, including its offset
        // of 0. The old first object is then redundant and is released after its next pointer has
        // been read.
        skb_morph(head, fq->q.fragments);
        head->next = fq->q.fragments->next;
        consume_skb(fq->q.fragments);
        fq->q.fragments = head;
    }

    WARN_ON(FRAG6_CB(head)->offset != 0);

    // The unfragmentable headers with the fragment header, and the payload.
    payload_len = (int)(head->data - skb_network_header(head)) - (int)sizeof(struct ipv6hdr) +
                  fq->q.len - (int)sizeof(struct frag_hdr);
    // Each fragment ended within 64 KiB, but extension headers in front of the fragment header add
    // to the total. With one 8-byte extension header and 3000 bytes of data this is 56 - 40 + 3000
    // - 8 = 3008.
    if (payload_len > IPV6_MAXPLEN)
        goto out_oversize;

    // The headers are rewritten in place below, so the head must not share its buffer with a
    // clone.
    if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
        goto out_oom;

    if (!inet_frag_split_frag_list(&fq->q, head))
        goto out_oom;

    // The fragment header goes: its next header takes its place in the
    // chain, and everything in front of it moves up over it.
    nhoff = fq->nhoffset;
    // Without extension headers nhoff is 6, the next header field of the IPv6 header: its 44 is
    // replaced by the first byte of the fragment header, for instance 17 for UDP.
    skb_network_header(head)[nhoff] = skb_transport_header(head)[0];
    // Regions overlap, hence memmove. With 112 bytes in front of data, the first 104 move up by 8
    // and end exactly where the payload starts, covering the fragment header.
    memmove(head->head + sizeof(struct frag_hdr), head->head,
            (size_t)((head->data - head->head) - (int)sizeof(struct frag_hdr)));
    // An unset MAC header is a marker value, not an offset, and must not be shifted.
    if (skb_mac_header_was_set(head))
        head->mac_header += sizeof(struct frag_hdr);
    head->network_header += sizeof(struct frag_hdr);

    // Has to come before the push: data still points at the payload here, and afterwards it points
    // at the IPv6 header.
    skb_reset_transport_header(head);
    skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

    inet_frag_join(&fq->q, head);
    // The device pointer was cleared when the fragment was queued, so it is set again before the
    // packet travels on.
    head->dev = dev;
    head->tstamp = fq->q.stamp;
    {
        struct ipv6hdr *h = ipv6_hdr(head);
        // The cast cannot truncate, since anything above IPV6_MAXPLEN was turned away earlier.
        h->payload_len = htons((u16)payload_len);
        *(__be16 *)h |= htons((u16)(ecn << 4));
    }
    IP6CB(head)->nhoff = (u16)nhoff;
    IP6CB(head)->flags |= IP6SKB_FRAGMENTED;
    // The headers were taken out of the checksum when the fragment was queued; the rewritten ones
    // are added back, so it again covers the packet from the network header on.
    if (head->ip_summed == CHECKSUM_COMPLETE)
        head->csum = csum_partial(skb_network_header(head), (int)skb_network_header_len(head),
                                  head->csum);

    rcu_read_lock();
    IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMOKS);
    rcu_read_unlock();
    // The datagram now belongs to the caller. Clearing the list keeps the release of the queue
    // from freeing it a second time.
    fq->q.fragments = nullptr;
    fq->q.fragments_tail = nullptr;
    return 1;

out_oversize:
    net_dbg_ratelimited("ip6_frag_reasm: payload len = %d\n", payload_len);
    goto out_fail;
out_oom:
    net_dbg_ratelimited("ip6_frag_reasm: no memory for reassembly\n");
out_fail:
    // Nothing is freed here: the fragments, the newest included, remain linked to the killed queue
    // and go away with it.
    rcu_read_lock();
    IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);
    rcu_read_unlock();
    return -1;
}

// Queue lock held. Consumes the fragment unless it completed the datagram.
int ip6_frag_queue(struct frag_queue *fq, struct sk_buff *skb, struct frag_hdr *fhdr, int nhoff)
{
    struct net *net = frags_net(fq->q.net);
    struct sk_buff *prev, *next;
    struct net_device *dev;
    int offset, end;

    // Lookup and locking are separate steps, so the queue may have been completed, killed or
    // expired in between.
    if (fq->q.last_in & INET_FRAG_COMPLETE)
        goto err;

    // The low three bits hold flags, and the rest counts units of 8 bytes, so masking alone yields
    // the offset in bytes. A fragment at 1448 with payload_len 1456 and no extension headers ends
    // at 1448 + 1456 - 8 = 2896.
    offset = ntohs(fhdr->frag_off) & ~0x7;
    end = offset + ((int)ntohs(ipv6_hdr(skb)->payload_len) -
                    (int)((u8 *)(fhdr + 1) - (u8 *)(ipv6_hdr(skb) + 1)));

    // The unsigned comparison also catches a negative end, which arises when the headers are
    // longer than the claimed payload.
    if ((unsigned int)end > IPV6_MAXPLEN) {
        IP6_INC_STATS_BH(net, ip6_skb_idev(skb), IPSTATS_MIB_INHDRERRORS);
        ip6_param_prob(skb, ICMPV6_HDR_FIELD,
                       (int)((u8 *)&fhdr->frag_off - skb_network_header(skb)));
        return -1;
    }
    // Headers that claim more than the payload holds.
    if (end < offset)
        goto err;

    // Removes the headers from a hardware checksum, because only the data behind the fragment
    // header is kept for the datagram.
    ip6_postpull_rcsum(skb, skb_network_header(skb),
                       (unsigned int)((u8 *)(fhdr + 1) - skb_network_header(skb)));

    if (!(fhdr->frag_off & htons(IP6_MF))) {
        // The last fragment fixes the total length. It may not end before data already seen, and a
        // second last fragment must agree with the first. A mismatch drops only this fragment, not
        // the queue.
        if (end < fq->q.len || ((fq->q.last_in & INET_FRAG_LAST_IN) && end != fq->q.len))
            goto err;
        fq->q.last_in |= INET_FRAG_LAST_IN;
        fq->q.len = end;
    } else {
        // Whatever follows a non-final fragment starts at a multiple of 8, so an end elsewhere
        // could never be continued.
        if (end & 0x7) {
            IP6_INC_STATS_BH(net, ip6_skb_idev(skb), IPSTATS_MIB_INHDRERRORS);
            ip6_param_prob(skb, ICMPV6_HDR_FIELD,
                           (int)__builtin_offsetof(struct ipv6hdr, payload_len));
            return -1;
        }
        if (end > fq->q.len) {
            if (fq->q.last_in & INET_FRAG_LAST_IN)
                goto err;
            fq->q.len = end;
        }
    }
    if (end == offset)
        goto err;

    // From here on data and len describe the fragment's payload alone; the trim then cuts
    // link-layer padding beyond end. The overlap test and the meat count rely on len being exactly
    // end - offset.
    if (!pskb_pull(skb, (unsigned int)((u8 *)(fhdr + 1) - skb->data)))
        goto err;
    if (pskb_trim_rcsum(skb, (unsigned int)(end - offset)))
        goto err;

    // In-order arrival appends at the tail in constant time.
    prev = fq->q.fragments_tail;
    // A tail at the same offset does not qualify, so a duplicate takes the slow path and is caught
    // as an overlap.
    if (!prev || FRAG6_CB(prev)->offset < offset) {
        next = nullptr;
        goto found;
    }
    prev = nullptr;
    for (next = fq->q.fragments; next; next = next->next) {
        if (FRAG6_CB(next)->offset >= offset)
            break;
        prev = next;
    }

found:
    // Overlapping fragments are an attack or a broken sender: the whole
    // datagram goes.
    if (prev && FRAG6_CB(prev)->offset + (int)prev->len > offset)
        goto discard_fq;
    // An exact duplicate lands here as well: the search stops at the queued fragment with the same
    // offset, which lies below end.
    if (next && FRAG6_CB(next)->offset < end)
        goto discard_fq;

    FRAG6_CB(skb)->offset = offset;
    skb->next = next;
    if (!next)
        fq->q.fragments_tail = skb;
    if (prev)
        prev->next = skb;
    else
        fq->q.fragments = skb;

    // Only the interface index is kept while the fragment waits, since no reference is held that
    // would keep the device alive.
    dev = skb->dev;
    if (dev) {
        fq->iif = dev->ifindex;
        skb->dev = nullptr;
    }
    fq->q.stamp = skb->tstamp;
    fq->q.meat += (int)skb->len;
    fq->ecn |= ip6_frag_ecn(ipv6_hdr(skb));
    // Charged to the namespace; this total is what the evictor compares with the thresholds.
    add_frag_mem_limit(&fq->q, (int)skb->truesize);

    // The headers of the first fragment become those of the datagram, so the position of its next
    // header field is the one to remember.
    if (offset == 0) {
        fq->nhoffset = (u16)nhoff;
        fq->q.last_in |= INET_FRAG_FIRST_IN;
    }

    // As overlaps are refused, a byte count equal to the length proves there are no holes.
    // Fragments 0-1448 and 1448-2000 give meat 2000 and len 2000, in whichever order they arrive.
    if (fq->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
        // The route stays with the packet the caller goes on with.
        unsigned long orefdst = skb->_skb_refdst;
        // skb_morph releases the state of the object it overwrites, so the route is hidden from it
        // and put back whatever the result.
        skb->_skb_refdst = 0UL;
        int res = ip6_frag_reasm(fq, prev, dev);
        skb->_skb_refdst = orefdst;
        return res;
    }

    // A waiting fragment needs no route and should not pin one until the timeout.
    skb_dst_drop(skb);
    fq_touch(fq);
    return -1;

discard_fq:
    // Kills the queue with everything collected so far; the current fragment was not linked yet
    // and is freed separately below.
    inet_frag_kill(&fq->q, &ip6_frags);
err:
    IP6_INC_STATS_BH(net, ip6_skb_idev(skb), IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -1;
}

} // namespace

extern "C" unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr,
                                        const struct in6_addr *daddr)
{
    // The secret is drawn once, on first use, so that bucket positions cannot be predicted from
    // the packet fields.
    net_get_random_once(&ip6_frags.rnd, sizeof(ip6_frags.rnd));
    return jhash_3words(ipv6_addr_hash(saddr), ipv6_addr_hash(daddr), (__force u32)id,
                        ip6_frags.rnd) &
           (INETFRAGS_HASHSZ - 1);
}

extern "C" bool ip6_frag_match(struct inet_frag_queue *q, void *a)
{
    auto *fq = container_of(q, struct frag_queue, q);
    auto *arg = (struct ip6_create_arg *)a;
    // The user field keeps queues of different defragmentation points apart even when
    // identification and addresses are equal.
    return fq->id == arg->id && fq->user == arg->user && ipv6_addr_equal(&fq->saddr, arg->src) &&
           ipv6_addr_equal(&fq->daddr, arg->dst);
}
EXPORT_SYMBOL(ip6_frag_match);

extern "C" void ip6_frag_init(struct inet_frag_queue *q, void *a)
{
    auto *fq = container_of(q, struct frag_queue, q);
    auto *arg = (struct ip6_create_arg *)a;
    fq->id = arg->id;
    fq->user = arg->user;
    // Copied by value, because the argument points into the packet's header and the queue outlives
    // that packet.
    fq->saddr = *arg->src;
    fq->daddr = *arg->dst;
    fq->ecn = arg->ecn;
}
EXPORT_SYMBOL(ip6_frag_init);

// Takes the table as a parameter so that other users of struct frag_queue can share it. The final
// put drops the timer's reference and may free the queue, which is why it follows the unlock.
extern "C" void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq,
                                      struct inet_frags *frags)
{
    spin_lock(&fq->q.lock);
    // A queue that was finished just before the timer got the lock needs only its reference
    // dropped.
    if (!(fq->q.last_in & INET_FRAG_COMPLETE)) {
        inet_frag_kill(&fq->q, frags);
        rcu_read_lock();
        // If the interface has gone, neither counters nor an ICMP error are produced, but the
        // queue is already killed.
        if (struct net_device *dev = dev_get_by_index_rcu(net, fq->iif)) {
            IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMTIMEOUT);
            IP6_INC_STATS_BH(net, __in6_dev_get(dev), IPSTATS_MIB_REASMFAILS);
            // Only a sender whose first fragment arrived can be told.
            if ((fq->q.last_in & INET_FRAG_FIRST_IN) && fq->q.fragments) {
                struct sk_buff *head = fq->q.fragments;
                head->dev = dev;
                icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
            }
        }
        rcu_read_unlock();
    }
    spin_unlock(&fq->q.lock);
    inet_frag_put(&fq->q, frags);
}
EXPORT_SYMBOL(ip6_expire_frag_queue);

// The timer's data word carries the address of the embedded inet_frag_queue.
extern "C" void ip6_frag_expire(unsigned long data)
{
    auto *fq = container_of((struct inet_frag_queue *)data, struct frag_queue, q);
    ip6_expire_frag_queue(frags_net(fq->q.net), fq, &ip6_frags);
}

// Returns 1 when the packet can continue at the header after the fragment header, and -1 when it
// has been queued or dropped and the caller must not touch it.
extern "C" int ipv6_frag_rcv(struct sk_buff *skb)
{
    struct net *net = ip6_skb_net(skb);
    struct inet6_dev *idev = ip6_skb_idev(skb);
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    struct frag_hdr *fhdr;

    // A fragment header inside a reassembled datagram.
    if (IP6CB(skb)->flags & IP6SKB_FRAGMENTED)
        goto fail_hdr;

    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_REASMREQDS);

    // Jumbo payload cannot be fragmented.
    if (hdr->payload_len == 0)
        goto fail_hdr;
    if (!pskb_may_pull(skb, (unsigned int)(skb_transport_offset(skb) + sizeof(struct frag_hdr))))
        goto fail_hdr;

    // The pull may have moved the headers to a new buffer, so the earlier pointer is stale.
    hdr = ipv6_hdr(skb);
    fhdr = (struct frag_hdr *)skb_transport_header(skb);

    // The mask covers the offset and the more-fragments bit but leaves out the two reserved bits,
    // so those do not affect the decision.
    if (!(fhdr->frag_off & htons(0xFFF9))) {
        // An atomic fragment: nothing to reassemble.
        skb->transport_header += sizeof(struct frag_hdr);
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_REASMOKS);
        // Points at the fragment header, whose first byte is the next header value with which
        // dispatch continues.
        IP6CB(skb)->nhoff = (u16)((u8 *)fhdr - skb_network_header(skb));
        IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        return 1;
    }

    // Makes room before a new queue might be created; each evicted datagram counts as a failed
    // reassembly.
    if (int evicted = inet_frag_evictor(&net->ipv6.frags, &ip6_frags, false))
        IP6_ADD_STATS_BH(net, idev, IPSTATS_MIB_REASMFAILS, (u64)evicted);

    if (struct frag_queue *fq = fq_find(net, fhdr->identification, &hdr->saddr, &hdr->daddr,
                                        ip6_frag_ecn(hdr))) {
        spin_lock(&fq->q.lock);
        int ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff);
        // Unlock comes before the put, as the put may free the queue and the lock inside it.
        spin_unlock(&fq->q.lock);
        inet_frag_put(&fq->q, &ip6_frags);
        return ret;
    }

    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -1;

fail_hdr:
    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
    ip6_param_prob(skb, ICMPV6_HDR_FIELD, (int)skb_network_header_len(skb));
    return -1;
}

extern "C" {

// Without extern a const object at namespace scope would have internal linkage. No policy check is
// made at this stage, so it falls to the protocol that receives the datagram.
extern const struct inet6_protocol frag_protocol = {
    .handler = ipv6_frag_rcv,
    .flags = INET6_PROTO_NOPOLICY,
};

} // extern "C"

namespace {

// Entries are patched by index for other namespaces, so their order must match
// ip6_frags_ns_sysctl_register.
struct ctl_table ip6_frags_ns_ctl_table[] = {
    {
        .procname = "ip6frag_high_thresh",
        .data = &init_net.ipv6.frags.high_thresh,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "ip6frag_low_thresh",
        .data = &init_net.ipv6.frags.low_thresh,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {
        .procname = "ip6frag_time",
        .data = &init_net.ipv6.frags.timeout,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_jiffies,
    },
    {},
};

// Registered once, for the initial namespace, because the table and its rehash interval are
// global.
struct ctl_table ip6_frags_ctl_table[] = {
    {
        .procname = "ip6frag_secret_interval",
        .data = &ip6_frags.secret_interval,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_jiffies,
    },
    {},
};

struct ctl_table_header *ip6_ctl_header;

int ip6_frags_ns_sysctl_register(struct net *net)
{
    struct ctl_table *table = ip6_frags_ns_ctl_table;
    if (!net_eq(net, &init_net)) {
        // Other namespaces need a private copy, as each entry points at the variable it controls.
        // The initial namespace uses the static array, which must never be freed.
        table = (struct ctl_table *)kmemdup(table, sizeof(ip6_frags_ns_ctl_table), GFP_KERNEL);
        if (!table)
            return -ENOMEM;
        table[0].data = &net->ipv6.frags.high_thresh;
        table[1].data = &net->ipv6.frags.low_thresh;
        table[2].data = &net->ipv6.frags.timeout;
        // Not shown to a namespace of another user namespace.
        if (net->user_ns != &init_user_ns)
            table[0].procname = nullptr;
    }
    struct ctl_table_header *hdr = register_net_sysctl(net, "net/ipv6", table);
    if (!hdr) {
        if (table != ip6_frags_ns_ctl_table)
            kfree(table);
        return -ENOMEM;
    }
    net->ipv6.sysctl.frags_hdr = hdr;
    return 0;
}

void ip6_frags_ns_sysctl_unregister(struct net *net)
{
    // Fetched first, since the header that leads to the table is gone after unregistering.
    struct ctl_table *table = net->ipv6.sysctl.frags_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv6.sysctl.frags_hdr);
    if (table != ip6_frags_ns_ctl_table)
        kfree(table);
}

extern "C" {
static int ipv6_frags_init_net(struct net *net)
{
    // Memory limits in bytes, 4 MiB and 3 MiB: eviction starts above the high mark and works down
    // to the low one, so it does not run for every fragment. The timeout is 60 seconds in jiffies.
    net->ipv6.frags.high_thresh = 4 * 1024 * 1024;
    net->ipv6.frags.low_thresh = 3 * 1024 * 1024;
    net->ipv6.frags.timeout = 60 * HZ;
    if (inet_frags_init_net(&net->ipv6.frags))
        return -ENOMEM;
    // On failure the fragment state set up just before is torn down again, so a failed init leaves
    // nothing behind.
    int err = ip6_frags_ns_sysctl_register(net);
    if (err)
        inet_frags_exit_net(&net->ipv6.frags, &ip6_frags);
    return err;
}

static void ipv6_frags_exit_net(struct net *net)
{
    // The sysctls go first, so nobody can reach the limits through them while the queues are being
    // dismantled.
    ip6_frags_ns_sysctl_unregister(net);
    inet_frags_exit_net(&net->ipv6.frags, &ip6_frags);
}
}

struct pernet_operations ip6_frags_ops = {
    .init = ipv6_frags_init_net,
    .exit = ipv6_frags_exit_net,
};

} // namespace

extern "C" int ipv6_frag_init(void)
{
    // The table is ready before the handler can hand it a fragment.
    ip6_frags.hashfn = ip6_hashfn;
    ip6_frags.constructor = ip6_frag_init;
    // A queue owns nothing beyond its fragments, as the addresses are copies, so no extra cleanup
    // is needed.
    ip6_frags.destructor = nullptr;
    ip6_frags.skb_free = nullptr;
    // The core allocates whole frag_queue objects, of which it knows only the embedded
    // inet_frag_queue.
    ip6_frags.qsize = sizeof(struct frag_queue);
    ip6_frags.match = ip6_frag_match;
    ip6_frags.frag_expire = ip6_frag_expire;
    ip6_frags.secret_interval = 10 * 60 * HZ;
    inet_frags_init(&ip6_frags);

    int ret = inet6_add_protocol(&frag_protocol, IPPROTO_FRAGMENT);
    if (ret)
        goto err_fini;
    ip6_ctl_header = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
    if (!ip6_ctl_header) {
        ret = -ENOMEM;
        goto err_protocol;
    }
    ret = register_pernet_subsys(&ip6_frags_ops);
    if (ret)
        goto err_sysctl;
    return 0;

// The labels undo the steps in reverse order, each falling through to the ones before it.
err_sysctl:
    unregister_net_sysctl_table(ip6_ctl_header);
err_protocol:
    inet6_del_protocol(&frag_protocol, IPPROTO_FRAGMENT);
err_fini:
    inet_frags_fini(&ip6_frags);
    return ret;
}

extern "C" void ipv6_frag_exit(void)
{
    inet_frags_fini(&ip6_frags);
    unregister_net_sysctl_table(ip6_ctl_header);
    unregister_pernet_subsys(&ip6_frags_ops);
    inet6_del_protocol(&frag_protocol, IPPROTO_FRAGMENT);
}
