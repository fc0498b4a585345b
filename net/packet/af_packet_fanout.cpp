// Packet fanout: several packet sockets of a namespace share one receive
// hook, each packet going to one member chosen by the group's mode.
#include <tovra/ip.h>
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/flow_keys.h>
#include <tovra/net_namespace.h>
#include <tovra/random.h>
#include <tovra/slab.h>
#include <tovra/smp.h>

extern "C" {

// Guards fanout_list and group membership.
DEFINE_MUTEX(fanout_mutex);
EXPORT_SYMBOL_GPL(fanout_mutex);
LIST_HEAD(fanout_list);

static unsigned int fanout_demux_hash(struct packet_fanout *f, struct sk_buff *skb,
                                      unsigned int num)
{
    return (unsigned int)(((u64)skb_get_hash(skb) * num) >> 32);
}

// The position may lie past the members when some have left since it
// advanced: their slots still hold the sockets that left, perhaps freed.
// Such a position counts as 0.
static unsigned int fanout_demux_lb(struct packet_fanout *f, struct sk_buff *skb, unsigned int num)
{
    int cur = atomic_read(&f->rr_cur);
    for (;;) {
        unsigned int idx = (unsigned int)cur < num ? (unsigned int)cur : 0;
        int next = idx + 1 < num ? (int)idx + 1 : 0;
        int old = atomic_cmpxchg(&f->rr_cur, cur, next);
        if (old == cur)
            return idx;
        cur = old;
    }
}

static unsigned int fanout_demux_cpu(struct packet_fanout *f, struct sk_buff *skb,
                                     unsigned int num)
{
    return (unsigned int)raw_smp_processor_id() % num;
}

static unsigned int fanout_demux_rnd(struct packet_fanout *f, struct sk_buff *skb,
                                     unsigned int num)
{
    return (unsigned int)(((u64)prandom_u32() * num) >> 32);
}

static unsigned int fanout_demux_qm(struct packet_fanout *f, struct sk_buff *skb,
                                    unsigned int num)
{
    return skb->queue_mapping % num;
}

unsigned int fanout_demux_rollover(struct packet_fanout *f, struct sk_buff *skb,
                                   unsigned int idx, unsigned int skip, unsigned int num)
{
    unsigned int i = min_t(unsigned int, (unsigned int)READ_ONCE(f->next[idx]), num - 1);
    unsigned int j = i;
    do {
        if (i != skip && packet_rcv_has_room(pkt_sk(f->arr[i]), skb)) {
            if (i != j)
                WRITE_ONCE(f->next[idx], (int)i);
            return i;
        }
        if (++i == num)
            i = 0;
    } while (i != j);
    return idx;
}

int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                      struct net_device *orig_dev)
{
    struct packet_fanout *f = (struct packet_fanout *)pt->af_packet_priv;
    unsigned int num = READ_ONCE(f->num_members);
    if (!net_eq(dev_net(dev), f->net) || !num) {
        kfree_skb(skb);
        return 0;
    }
    smp_rmb();  // the slots were written before num_members
    unsigned int idx;
    switch (f->type) {
    case PACKET_FANOUT_HASH:
    default:
        // Fragments hash alike only once whole: a fragment that
        // reassembly keeps ends here.
        if (f->flags & (PACKET_FANOUT_FLAG_DEFRAG >> 8)) {
            skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
            if (!skb)
                return 0;
        }
        idx = fanout_demux_hash(f, skb, num);
        break;
    case PACKET_FANOUT_LB:
        idx = fanout_demux_lb(f, skb, num);
        break;
    case PACKET_FANOUT_CPU:
        idx = fanout_demux_cpu(f, skb, num);
        break;
    case PACKET_FANOUT_RND:
        idx = fanout_demux_rnd(f, skb, num);
        break;
    case PACKET_FANOUT_QM:
        idx = fanout_demux_qm(f, skb, num);
        break;
    case PACKET_FANOUT_ROLLOVER:
        idx = fanout_demux_rollover(f, skb, 0, (unsigned int)-1, num);
        break;
    }
    if ((f->flags & (PACKET_FANOUT_FLAG_ROLLOVER >> 8)) &&
        !packet_rcv_has_room(pkt_sk(f->arr[idx]), skb))
        idx = fanout_demux_rollover(f, skb, idx, idx, num);
    struct packet_sock *po = pkt_sk(f->arr[idx]);
    return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

void __fanout_link(struct sock *sk, struct packet_sock *po)
{
    struct packet_fanout *f = po->fanout;
    spin_lock(&f->lock);
    f->arr[f->num_members] = sk;
    smp_wmb();
    f->num_members++;
    spin_unlock(&f->lock);
}

void __fanout_unlink(struct sock *sk, struct packet_sock *po)
{
    struct packet_fanout *f = po->fanout;
    spin_lock(&f->lock);
    unsigned int i;
    for (i = 0; i < f->num_members; i++) {
        if (f->arr[i] == sk)
            break;
    }
    BUG_ON(i >= f->num_members);
    f->arr[i] = f->arr[f->num_members - 1];
    f->num_members--;
    spin_unlock(&f->lock);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
    return ptype->af_packet_priv == (void *)pkt_sk(sk)->fanout;
}

int fanout_add(struct sock *sk, u16 id, u16 type_flags)
{
    struct packet_sock *po = pkt_sk(sk);
    struct packet_fanout *f, *match;
    u8 type = type_flags & 0xff;
    u8 flags = type_flags >> 8;
    int err;

    switch (type) {
    case PACKET_FANOUT_ROLLOVER:
        if (type_flags & PACKET_FANOUT_FLAG_ROLLOVER)
            return -EINVAL;
        break;
    case PACKET_FANOUT_HASH:
    case PACKET_FANOUT_LB:
    case PACKET_FANOUT_CPU:
    case PACKET_FANOUT_RND:
    case PACKET_FANOUT_QM:
        break;
    default:
        return -EINVAL;
    }
    // Under the mutex a join takes: two joins of one socket at once must
    // not both find it outside a group.
    mutex_lock(&fanout_mutex);
    err = -EINVAL;
    if (!po->running)
        goto out;
    err = -EALREADY;
    if (po->fanout)
        goto out;
    match = nullptr;
    list_for_each_entry(f, &fanout_list, list) {
        if (f->id == id && net_eq(f->net, sock_net(sk))) {
            match = f;
            break;
        }
    }
    err = -EINVAL;
    if (match && match->flags != flags)
        goto out;
    if (!match) {
        err = -ENOMEM;
        match = (struct packet_fanout *)kzalloc(sizeof(*match), GFP_KERNEL);
        if (!match)
            goto out;
        match->net = sock_net(sk);
        match->id = id;
        match->type = type;
        match->flags = flags;
        atomic_set(&match->rr_cur, 0);
        INIT_LIST_HEAD(&match->list);
        spin_lock_init(&match->lock);
        atomic_set(&match->sk_ref, 0);
        match->prot_hook.type = po->prot_hook.type;
        match->prot_hook.dev = po->prot_hook.dev;
        match->prot_hook.func = packet_rcv_fanout;
        match->prot_hook.af_packet_priv = match;
        match->prot_hook.id_match = match_fanout_group;
        if (dev_add_pack)
            dev_add_pack(&match->prot_hook);
        match->hooked = true;
        list_add(&match->list, &fanout_list);
    }
    // The binding compared and the hook moved under the lock a bind
    // changes them under.
    err = -EINVAL;
    spin_lock(&po->bind_lock);
    // A group whose device went has no hook: nobody joins it any more.
    if (po->running && match->hooked && match->type == type &&
        match->prot_hook.type == po->prot_hook.type && match->prot_hook.dev == po->prot_hook.dev) {
        err = -ENOSPC;
        if (atomic_read(&match->sk_ref) < PACKET_FANOUT_MAX) {
            if (__dev_remove_pack)
                __dev_remove_pack(&po->prot_hook);
            po->fanout = match;
            atomic_inc(&match->sk_ref);
            __fanout_link(sk, po);
            err = 0;
        }
    }
    spin_unlock(&po->bind_lock);
    // A group made for a refused join has no member: it goes again.
    if (err && atomic_read(&match->sk_ref) == 0) {
        list_del(&match->list);
        if (match->hooked && dev_remove_pack)
            dev_remove_pack(&match->prot_hook);
        kfree(match);
    }
out:
    mutex_unlock(&fanout_mutex);
    return err;
}

void fanout_release(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    struct packet_fanout *f = po->fanout;
    if (!f)
        return;
    mutex_lock(&fanout_mutex);
    po->fanout = nullptr;
    if (atomic_dec_and_test(&f->sk_ref)) {
        list_del(&f->list);
        if (f->hooked && dev_remove_pack)
            dev_remove_pack(&f->prot_hook);
        kfree(f);
    }
    mutex_unlock(&fanout_mutex);
}

// The group holds no reference on its hook's device: once that device is
// gone the hook would name freed memory to everyone who reads the hook
// lists (/proc/net/ptype prints its name). The group stays, without a
// hook, until its members leave.
void fanout_dev_unregister(struct net_device *dev)
{
    mutex_lock(&fanout_mutex);
    struct packet_fanout *f;
    list_for_each_entry(f, &fanout_list, list) {
        if (!f->hooked || f->prot_hook.dev != dev)
            continue;
        if (dev_remove_pack)
            dev_remove_pack(&f->prot_hook);
        f->hooked = false;
        f->prot_hook.dev = nullptr;
    }
    mutex_unlock(&fanout_mutex);
}

} // extern "C"
