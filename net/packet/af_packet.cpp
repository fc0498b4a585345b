// Packet sockets (family 17): creation, binding and the receive hook's
// registration with the device layer, memberships, options, ioctls, the
// device notifier, /proc/net/packet and release. The paths, rings and fanout
// groups are the other af_packet*.cpp files.
#include "internal.h"
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/notifier.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/rculist.h>
#include <tovra/rtnetlink.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/slab.h>
#include <tovra/socket.h>
#include <tovra/uaccess.h>
#include <tovra/user_namespace.h>
#include <tovra/inetdevice.h>
#include <tovra/arp.h>
#include <tovra/ip_fib.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/socket.h>

extern "C" {

// Implements the socket-layer side of packet sockets. packet_create allocates a packet_sock, links
// it into its namespace's list and, given a protocol, hooks it into the receive path;
// packet_do_bind, the device notifier and packet_release later move or remove that hook. bind_lock
// guards the hook and the binding fields, and the hook holds a socket reference while running is
// 1. The socket list is changed under sklist_lock and walked under RCU by the notifier and the
// proc listing, while memberships are changed under the routing-netlink lock. Options that shape a
// ring are refused once a ring exists.
struct proto packet_proto = {
    .obj_size = sizeof(struct packet_sock),
    .owner = THIS_MODULE,
    .name = "PACKET",
};

// ---- The receive hook ---------------------------------------------------------------

// Under bind_lock.
void register_prot_hook(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    // A second call does nothing, so the notifier may call this on NETDEV_UP without asking
    // whether the socket is hooked already; otherwise the reference below would be taken twice for
    // one hook.
    if (po->running)
        return;
    // A fanout member receives through its group's hook, so it is linked into the group rather
    // than registered on its own.
    if (po->fanout)
        __fanout_link(sk, po);
    else if (dev_add_pack)
        dev_add_pack(&po->prot_hook);
    // The receive path can reach the socket through the hook, so the hook owns a reference.
    // __unregister_prot_hook gives it back.
    sock_hold(sk);
    po->running = 1;
}

// Under bind_lock, which is dropped around the grace period when sync.
void __unregister_prot_hook(struct sock *sk, bool sync)
{
    // The caller must have seen running set: the reference dropped here is the one
    // register_prot_hook took, and a second call would drop somebody else's.
    struct packet_sock *po = pkt_sk(sk);
    po->running = 0;
    if (po->fanout)
        __fanout_unlink(sk, po);
    else if (__dev_remove_pack)
        __dev_remove_pack(&po->prot_hook);
    // This put never frees the socket, so the caller must hold a reference of its own.
    __sock_put(sk);
    if (sync) {
        spin_unlock(&po->bind_lock);
        // Receivers that found the hook before its removal finish during this wait. It sleeps,
        // which a spinlock holder may not do, so bind_lock is released first. After a sync call
        // everything bind_lock guards may have changed and must be read again.
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

// Tests running first, so it can be called for a socket that was never hooked or that the notifier
// has already unhooked. Needs bind_lock like the function it wraps.
static void unregister_prot_hook(struct sock *sk, bool sync)
{
    if (pkt_sk(sk)->running)
        __unregister_prot_hook(sk, sync);
}

// ---- Creation and release -----------------------------------------------------------

static void packet_sock_destruct(struct sock *sk)
{
    // Runs when the last reference is gone, so nothing else can be queueing and the error queue
    // can be emptied.
    skb_queue_purge(&sk->sk_error_queue);
    // Each queued or in-flight buffer is charged to these counters. A value other than 0 here
    // means a buffer still points at the socket about to be freed.
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    // sock_orphan in packet_release sets this flag, so a socket without it got here without going
    // through release.
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("Attempt to release alive packet socket: %p\n", sk);
        return;
    }
}

// Declared ahead because packet_create takes their addresses before the definitions. The extern
// also matters for linkage: a const object in C++ is otherwise local to its file.
extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_ops_spkt;

static int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    // The protocol arrives in network byte order inside an int and is kept in that order; only the
    // proc listing converts it.
    __be16 proto = (__be16)protocol;
    // The capability is checked in the user namespace that owns the network namespace, so root
    // inside a container can open packet sockets on the container's own network.
    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;

    // sk_alloc sizes the object by packet_proto.obj_size, which is why pkt_sk can treat the result
    // as a packet_sock. The memory comes zeroed, so a new socket starts with no ring, no fanout
    // group, no device and ifindex 0.
    struct sock *sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto);
    if (!sk)
        return -ENOBUFS;
    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);

    struct packet_sock *po = pkt_sk(sk);
    sk->sk_family = PF_PACKET;
    po->num = proto;
    po->xmit = packet_queue_xmit;
    po->tx_ring.pending_refcnt = alloc_percpu(unsigned int);
    if (!po->tx_ring.pending_refcnt) {
        sk_free(sk);
        return -ENOBUFS;
    }
    sk->sk_destruct = packet_sock_destruct;
    // The locks and the hook's function and private pointer must be ready before
    // register_prot_hook, since packets may arrive as soon as the hook is in place.
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->prot_hook.af_packet_priv = sk;
    // With protocol 0 the socket exists but receives nothing until a bind names a protocol.
    // Otherwise it is hooked at once with no device set, which means every device.
    if (proto) {
        po->prot_hook.type = proto;
        register_prot_hook(sk);
    }

    // The mutex only orders writers. The notifier and the proc listing walk the list under RCU,
    // hence the _rcu form of the insertion.
    mutex_lock(&net->packet.sklist_lock);
    hlist_add_head_rcu(&sk->sk_node, &net->packet.sklist);
    mutex_unlock(&net->packet.sklist_lock);
    sock_prot_inuse_add(net, &packet_proto, 1);
    return 0;
}

static void packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what);

// Undoes the memberships still held at release. An entry counted several times was applied to the
// device once, so it is taken back once whatever its count.
static void packet_flush_mclist(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    // Most sockets have no memberships and so avoid the global routing-netlink lock.
    if (!po->mclist)
        return;
    rtnl_lock();
    struct packet_mclist *ml;
    while ((ml = po->mclist) != nullptr) {
        po->mclist = ml->next;
        // The device may have been unregistered since the membership was added. Then only the
        // entry is left to free.
        struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
        if (dev)
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

static int packet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    // A socket already released, or never given a sock, has nothing to undo.
    if (!sk)
        return 0;
    struct net *net = sock_net(sk);
    struct packet_sock *po = pkt_sk(sk);

    // Unlinking first keeps later walks by the notifier and the proc listing from finding the
    // socket. A walk that is already on it may go on using it until the grace period below.
    mutex_lock(&net->packet.sklist_lock);
    hlist_del_init_rcu(&sk->sk_node);
    mutex_unlock(&net->packet.sklist_lock);
    sock_prot_inuse_add(net, sk->sk_prot, -1);

    spin_lock(&po->bind_lock);
    // No wait here: the synchronize_net further down covers the hook's removal, and bind_lock
    // stays held so that the hook, the protocol and the device change as one step.
    unregister_prot_hook(sk, false);
    // The device notifier may hold the socket already, unlinked above or
    // not: with no protocol its device's coming up cannot hook it again.
    po->num = 0;
    struct net_device *cached = rcu_dereference_protected(po->cached_dev, true);
    // cached_dev is a second pointer to the device in prot_hook.dev and has no reference of its
    // own, so it is cleared without a put.
    RCU_INIT_POINTER(po->cached_dev, nullptr);
    (void)cached;
    if (po->prot_hook.dev) {
        dev_put(po->prot_hook.dev);
        po->prot_hook.dev = nullptr;
    }
    spin_unlock(&po->bind_lock);

    // Called after bind_lock is dropped, because taking the routing-netlink lock can sleep.
    packet_flush_mclist(sk);

    // An all-zero request asks for no blocks. The third argument is 1 here, for closing, where the
    // socket option passes 0; the fourth selects the transmit ring.
    union tpacket_req_u req_u = {};
    if (po->rx_ring.pg_vec)
        packet_set_ring(sk, &req_u, 1, 0);
    if (po->tx_ring.pg_vec)
        packet_set_ring(sk, &req_u, 1, 1);

    fanout_release(sk);
    // Receivers and list walkers that still see the socket are done after this. The receive queue
    // can be purged for good only then, as a late receiver could otherwise queue a packet behind
    // the purge.
    synchronize_net();

    // Marks the socket dead and detaches it from its struct socket; the destructor checks for that
    // mark.
    sock_orphan(sk);
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    free_percpu(po->tx_ring.pending_refcnt);
    po->tx_ring.pending_refcnt = nullptr;
    // Drops the reference held since creation. If another holder remains, the destructor runs at
    // that holder's put instead.
    sock_put(sk);
    return 0;
}

// ---- Binding ------------------------------------------------------------------------

// A device whose unregistration has begun: the notifier may already have
// passed the socket, so a binding made now would never be undone. Read
// under bind_lock, which the notifier takes for each socket after the
// state changed.
static bool packet_dev_going(const struct net_device *dev)
{
    // A null device means a bind to all devices, which can never be going away.
    return dev && READ_ONCE(dev->reg_state) != NETREG_REGISTERED;
}

// Takes over the reference on dev (may be null). A protocol of 0 keeps the
// socket's own, read under the socket's lock: a ring change holds it while
// the protocol reads 0.
static int packet_do_bind(struct sock *sk, struct net_device *dev, __be16 proto)
{
    struct packet_sock *po = pkt_sk(sk);
    int err = 0;
    // The socket lock is taken outside bind_lock because it may sleep. It keeps ring changes out
    // for the whole bind, including the time bind_lock is dropped.
    lock_sock(sk);
    if (!proto)
        proto = po->num;
    spin_lock(&po->bind_lock);
    // A join sets fanout under bind_lock: tested under it, a bind racing a
    // join cannot move a member's hook away from its group's binding.
    if (po->fanout) {
        err = -EINVAL;
        goto refuse;
    }
    if (packet_dev_going(dev)) {
        err = -ENODEV;
        goto refuse;
    }
    {
        // A socket whose device went away has no device either, but it is
        // not bound to every device: a bind to all of them changes it.
        bool changed = po->num != proto || po->prot_hook.dev != dev || po->ifindex == -1;
        if (changed) {
            // Remembered because the loop clears running, and a refused bind must put back only a
            // hook that was there before.
            bool was_running = po->running;
            // bind_lock is dropped for the grace period: the device may
            // start going, or come up and hook the socket again, meanwhile.
            while (po->running)
                __unregister_prot_hook(sk, true);
            if (packet_dev_going(dev)) {
                // The old binding stays; its hook comes back unless its
                // own device went down or away meanwhile.
                struct net_device *old = po->prot_hook.dev;
                if (was_running && po->ifindex != -1 && (!old || (old->flags & IFF_UP)))
                    register_prot_hook(sk);
                err = -ENODEV;
                goto refuse;
            }
            // From here the bind cannot fail. Protocol, hook type, device, ifindex and cached_dev
            // change together under bind_lock, so the notifier sees either the old binding or the
            // new one.
            po->num = proto;
            po->prot_hook.type = proto;
            if (po->prot_hook.dev)
                dev_put(po->prot_hook.dev);
            po->prot_hook.dev = dev;
            // ifindex has three kinds of value: 0 for all devices, a positive index for one
            // device, and -1 after the notifier found that the bound device was unregistered.
            po->ifindex = dev ? dev->ifindex : 0;
            rcu_assign_pointer(po->cached_dev, dev);
        } else if (dev) {
            // Same binding: the lookup's extra reference goes.
            dev_put(dev);
        }
        // Protocol 0 leaves the socket bound but unhooked. An unchanged binding keeps its hook as
        // it is, so binding twice to the same device and protocol costs no grace period.
        if (proto == 0 || !changed)
            goto out;
    }
    if (!dev || (dev->flags & IFF_UP)) {
        register_prot_hook(sk);
    } else {
        // Binding to a device that is down still succeeds and returns 0. The socket gets a pending
        // ENETDOWN, and NETDEV_UP hooks it later through the ifindex stored above.
        sk->sk_err = ENETDOWN;
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_error_report(sk);
    }
out:
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return 0;
refuse:
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    // The reference came from the caller, so a refused bind drops it. This also applies to the
    // fanout refusal, where the device was never looked at.
    if (dev)
        dev_put(dev);
    return err;
}

static int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    // The old address form carries a device name instead of an index, and its size must match
    // exactly.
    if (addr_len != sizeof(struct sockaddr))
        return -EINVAL;
    // The 14 bytes need no terminator: never read past them.
    char name[15];
    memcpy(name, uaddr->sa_data, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    struct net_device *dev = dev_get_by_name(sock_net(sk), name);
    if (!dev)
        return -ENODEV;
    // Passing 0 keeps the protocol given at creation, since this address form has no field for
    // one.
    return packet_do_bind(sk, dev, 0);
}

static int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;
    struct sock *sk = sock->sk;
    if (addr_len < (int)sizeof(struct sockaddr_ll))
        return -EINVAL;
    if (sll->sll_family != AF_PACKET)
        return -EINVAL;
    struct net_device *dev = nullptr;
    // Index 0 means all devices and leaves dev null. A nonzero index must exist in the socket's
    // namespace; the reference the lookup takes is handed on to packet_do_bind.
    if (sll->sll_ifindex) {
        dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
        if (!dev)
            return -ENODEV;
    }
    return packet_do_bind(sk, dev, sll->sll_protocol);
}

// ---- Names --------------------------------------------------------------------------

static int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len,
                               int peer)
{
    struct sock *sk = sock->sk;
    if (peer)
        return -EOPNOTSUPP;
    uaddr->sa_family = AF_PACKET;
    // Cleared first, so an unbound socket, or one whose device is gone, reports an empty name, and
    // a short name is padded with zero bytes.
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    // Uses the lookup that takes no reference, so the device is only valid inside this read
    // section and its name must be copied before leaving it.
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), pkt_sk(sk)->ifindex);
    if (dev)
        strncpy(uaddr->sa_data, dev->name, 14);
    rcu_read_unlock();
    *uaddr_len = sizeof(*uaddr);
    return 0;
}

static int packet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;
    if (peer)
        return -EOPNOTSUPP;
    sll->sll_family = AF_PACKET;
    // Reported as stored, so a socket whose device was unregistered shows -1 here and takes the
    // branch without a device below.
    sll->sll_ifindex = po->ifindex;
    sll->sll_protocol = packet_bound_proto(po);
    sll->sll_pkttype = 0;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), po->ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        // The whole address, as the length says: a longer one than
        // sll_addr's 8 bytes runs on into the caller's sockaddr_storage.
        static_assert(offsetof(struct sockaddr_ll, sll_addr) + MAX_ADDR_LEN <=
                      sizeof(struct __kernel_sockaddr_storage));
        memcpy((u8 *)uaddr + offsetof(struct sockaddr_ll, sll_addr), dev->dev_addr,
               min_t(unsigned int, dev->addr_len, MAX_ADDR_LEN));
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    *uaddr_len = (int)offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
    return 0;
}

// ---- Memberships --------------------------------------------------------------------

// Under the routing-netlink lock.
static int packet_dev_mc_apply(struct net_device *dev, struct packet_mclist *i, int what)
{
    // what is 1 to apply and -1 to undo. Address lists have separate add and delete calls, while
    // promiscuous and all-multicast modes are counters on the device that take it as the change.
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        // The device call reads as many bytes as the device's address has, so a shorter address is
        // refused here although packet_mc_add lets it through.
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    default:
        // An unknown type succeeds without touching the device, so its entry is still listed and
        // counted.
        return 0;
    }
}

// For the teardown paths, which pass -1 and cannot do anything about an error.
static void packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
    (void)packet_dev_mc_apply(dev, i, what);
}

static int packet_mc_add(struct sock *sk, struct packet_mreq_max *mreq)
{
    struct packet_sock *po = pkt_sk(sk);
    // Held across the device lookup, the list change and the device call. The lookup takes no
    // reference, and it is this lock that keeps the device from being unregistered meanwhile.
    rtnl_lock();
    int err = -ENODEV;
    struct packet_mclist *ml, *i;
    struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    if (!dev)
        goto done;
    err = -EINVAL;
    // Also bounds the copy into the entry, as a device address is at most MAX_ADDR_LEN bytes.
    if (mreq->mr_alen > dev->addr_len)
        goto done;
    err = -ENOBUFS;
    i = (struct packet_mclist *)kmalloc(sizeof(*i), GFP_KERNEL);
    if (!i)
        goto done;
    err = 0;
    // Adding the same membership again only raises its count: two adds give count 2 and one device
    // call, and the second of two drops undoes it. The entry allocated beforehand is then not
    // needed.
    for (ml = po->mclist; ml; ml = ml->next) {
        if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type &&
            ml->alen == mreq->mr_alen && memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
            ml->count++;
            kfree(i);
            goto done;
        }
    }
    i->type = mreq->mr_type;
    i->ifindex = mreq->mr_ifindex;
    i->alen = mreq->mr_alen;
    memcpy(i->addr, mreq->mr_address, i->alen);
    i->count = 1;
    i->next = po->mclist;
    po->mclist = i;
    // The entry is already at the head of the list. If the device refuses, popping the head
    // restores the list exactly, as the lock has kept others out.
    err = packet_dev_mc_apply(dev, i, 1);
    if (err) {
        po->mclist = i->next;
        kfree(i);
    }
done:
    rtnl_unlock();
    return err;
}

static int packet_mc_drop(struct sock *sk, struct packet_mreq_max *mreq)
{
    rtnl_lock();
    // mlp points at the link that leads to ml, either the list head or the previous entry's next,
    // so the removal below is the same for the first entry and a later one.
    for (struct packet_mclist *ml, **mlp = &pkt_sk(sk)->mclist; (ml = *mlp) != nullptr;
         mlp = &ml->next) {
        if (ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type &&
            ml->alen == mreq->mr_alen && memcmp(ml->addr, mreq->mr_address, ml->alen) == 0) {
            // The device is told only when the last add has been matched. A drop that leaves the
            // count above 0 just returns success.
            if (--ml->count == 0) {
                *mlp = ml->next;
                struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
                if (dev)
                    packet_dev_mc(dev, ml, -1);
                kfree(ml);
            }
            rtnl_unlock();
            return 0;
        }
    }
    rtnl_unlock();
    return -EADDRNOTAVAIL;
}

// ---- Options ------------------------------------------------------------------------

static bool ring_exists(const struct packet_sock *po)
{
    // Either ring counts, since both use the same version, reserve and header settings.
    return po->rx_ring.pg_vec || po->tx_ring.pg_vec;
}

// A ring is set up under the socket's lock: a flag that only changes
// without one is tested and set under it.
static int set_unless_ring(struct sock *sk, u8 *flag, int val)
{
    // Testing and setting in one locked section leaves no gap in which a ring could appear with
    // the old value. Any nonzero val is stored as 1.
    lock_sock(sk);
    int err = ring_exists(pkt_sk(sk)) ? -EBUSY : 0;
    if (!err)
        *flag = !!val;
    release_sock(sk);
    return err;
}

// A 4-byte value: -EINVAL for another length, -EFAULT for a bad buffer.
static int get_int_exact(user_ptr<char> optval, unsigned int optlen, int *val)
{
    if (optlen != sizeof(int))
        return -EINVAL;
    if (copy_from_user(val, user_ptr_cast<const void>(optval), sizeof(int)))
        return -EFAULT;
    return 0;
}

// Like get_int_exact, but accepts a longer buffer and ignores what follows the first 4 bytes.
static int get_int_atleast(user_ptr<char> optval, unsigned int optlen, int *val)
{
    if (optlen < sizeof(int))
        return -EINVAL;
    if (copy_from_user(val, user_ptr_cast<const void>(optval), sizeof(int)))
        return -EFAULT;
    return 0;
}

static int packet_setsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                             unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    int val = 0;
    int err;

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;

    switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
        struct packet_mreq_max mreq = {};
        unsigned int len = optlen;
        if (len < sizeof(struct packet_mreq))
            return -EINVAL;
        // A longer buffer is cut to the largest known request and a shorter one leaves the tail of
        // mreq zero, so callers built with the 8-byte address form work as well.
        if (len > sizeof(mreq))
            len = sizeof(mreq);
        if (copy_from_user(&mreq, user_ptr_cast<const void>(optval), len))
            return -EFAULT;
        // The address must lie wholly within the bytes supplied. It starts at offset 8, so a
        // 20-byte hardware address needs at least 28 bytes.
        if (len < mreq.mr_alen + offsetof(struct packet_mreq, mr_address))
            return -EINVAL;
        return optname == PACKET_ADD_MEMBERSHIP ? packet_mc_add(sk, &mreq)
                                                : packet_mc_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
        union tpacket_req_u req_u = {};
        // The version may change until the set-up takes the socket's lock:
        // as many bytes as there are, the set-up reading what its version
        // wants (a V3 request cut short reads its fields as 0). The short
        // request is refused here for the version seen now; the virtio
        // header is tested under the lock.
        unsigned int len = READ_ONCE(po->tp_version) == TPACKET_V3 ? sizeof(struct tpacket_req3)
                                                                     : sizeof(struct tpacket_req);
        if (optlen < len)
            return -EINVAL;
        len = min_t(unsigned int, optlen, sizeof(struct tpacket_req3));
        if (copy_from_user(&req_u, user_ptr_cast<const void>(optval), len))
            return -EFAULT;
        return packet_set_ring(sk, &req_u, 0, optname == PACKET_TX_RING);
    }
    case PACKET_COPY_THRESH:
        if ((err = get_int_exact(optval, optlen, &val)))
            return err;
        po->copy_thresh = val;
        return 0;
    case PACKET_AUXDATA:
        if ((err = get_int_atleast(optval, optlen, &val)))
            return err;
        po->auxdata = !!val;
        return 0;
    case PACKET_ORIGDEV:
        if ((err = get_int_atleast(optval, optlen, &val)))
            return err;
        po->origdev = !!val;
        return 0;
    case PACKET_VERSION:
    case PACKET_RESERVE:
        if ((err = get_int_exact(optval, optlen, &val)))
            return err;
        // Under the lock a ring is set up under: a ring being set up on
        // another CPU keeps the version and reserve it was measured with.
        lock_sock(sk);
        if (ring_exists(po))
            err = -EBUSY;
        else if (optname == PACKET_VERSION && (val < TPACKET_V1 || val > TPACKET_V3))
            err = -EINVAL;
        else if (optname == PACKET_VERSION)
            po->tp_version = (enum tpacket_versions)val;
        else
            po->tp_reserve = (unsigned int)val;
        release_sock(sk);
        return err;
    case PACKET_LOSS:
        if ((err = get_int_exact(optval, optlen, &val)))
            return err;
        return set_unless_ring(sk, &po->tp_loss, val);
    case PACKET_VNET_HDR:
        if (sock->type != SOCK_RAW)
            return -EINVAL;
        // An early answer without the lock, given before the value is read. set_unless_ring tests
        // again under the lock, and that test is the one that decides.
        if (ring_exists(po))
            return -EBUSY;
        if ((err = get_int_atleast(optval, optlen, &val)))
            return err;
        return set_unless_ring(sk, &po->has_vnet_hdr, val);
    case PACKET_TIMESTAMP:
        if ((err = get_int_exact(optval, optlen, &val)))
            return err;
        po->tp_tstamp = (unsigned int)val;
        return 0;
    case PACKET_FANOUT:
        if ((err = get_int_exact(optval, optlen, &val)))
            return err;
        // The low half is the group id and the high half holds type and flags: 0x10010007 gives id
        // 7 and 0x1001. The cast to unsigned before the shift keeps the sign bit from spreading.
        return fanout_add(sk, (u16)(val & 0xffff), (u16)((unsigned int)val >> 16));
    case PACKET_TX_HAS_OFF:
        if ((err = get_int_exact(optval, optlen, &val)))
            return err;
        return set_unless_ring(sk, &po->tp_tx_has_off, val);
    case PACKET_QDISC_BYPASS:
        if ((err = get_int_exact(optval, optlen, &val)))
            return err;
        // The transmit function itself records the choice; getsockopt reads the option back by
        // comparing this pointer.
        po->xmit = val ? packet_direct_xmit : packet_queue_xmit;
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

static int packet_getsockopt(struct socket *sock, int level, int optname, user_ptr<char> optval,
                             user_ptr<int> optlen)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    int len;
    int val = 0;
    union tpacket_stats_u st;
    const void *data = &val;
    unsigned int size = sizeof(val);

    if (level != SOL_PACKET)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case PACKET_STATISTICS:
        // Reading the statistics also resets them. Copy and clear happen under the receive queue's
        // lock so that a packet counted between the two is not lost.
        spin_lock_bh(&sk->sk_receive_queue.lock);
        st = po->stats;
        memset(&po->stats, 0, sizeof(po->stats));
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        // The packets figure reported includes the dropped ones: 90 counted packets and 10 drops
        // are returned as 100 and 10.
        st.stats1.tp_packets += st.stats1.tp_drops;
        if (po->tp_version == TPACKET_V3) {
            st.stats3.tp_packets = st.stats1.tp_packets;
            size = sizeof(struct tpacket_stats_v3);
        } else {
            size = sizeof(struct tpacket_stats);
        }
        data = &st;
        break;
    case PACKET_AUXDATA:
        val = po->auxdata;
        break;
    case PACKET_ORIGDEV:
        val = po->origdev;
        break;
    case PACKET_VNET_HDR:
        val = po->has_vnet_hdr;
        break;
    case PACKET_VERSION:
        val = po->tp_version;
        break;
    // The one option here that also reads optval: the caller puts a ring version in and gets that
    // version's header size back. The socket's own version plays no part.
    case PACKET_HDRLEN: {
        // val starts as 0, so with a length below 4 the bytes not supplied stay zero.
        unsigned int n = min_t(unsigned int, (unsigned int)len, sizeof(int));
        if (copy_from_user(&val, user_ptr_cast<const void>(optval), n))
            return -EFAULT;
        switch (val) {
        case TPACKET_V1:
            val = sizeof(struct tpacket_hdr);
            break;
        case TPACKET_V2:
            val = sizeof(struct tpacket2_hdr);
            break;
        case TPACKET_V3:
            val = sizeof(struct tpacket3_hdr);
            break;
        default:
            return -EINVAL;
        }
        break;
    }
    case PACKET_RESERVE:
        val = (int)po->tp_reserve;
        break;
    case PACKET_LOSS:
        val = po->tp_loss;
        break;
    case PACKET_TIMESTAMP:
        val = (int)po->tp_tstamp;
        break;
    case PACKET_FANOUT: {
        // A join on another thread sets it: read once.
        const struct packet_fanout *f = READ_ONCE(po->fanout);
        // Id in the low 16 bits, type from bit 16, flags from bit 24: id 7, type 1 and flags 0x10
        // give 0x10010007. A socket in no group reads 0.
        val = f ? (int)(f->id | ((u32)f->type << 16) | ((u32)f->flags << 24)) : 0;
        break;
    }
    case PACKET_TX_HAS_OFF:
        val = po->tp_tx_has_off;
        break;
    case PACKET_QDISC_BYPASS:
        val = po->xmit == packet_direct_xmit;
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A short buffer gets a truncated value and a long one only the real size; the length written
    // back tells the caller how many bytes were copied.
    if ((unsigned int)len > size)
        len = (int)size;
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(user_ptr_cast<void>(optval), data, (unsigned long)len))
        return -EFAULT;
    return 0;
}

// ---- Ioctls -------------------------------------------------------------------------

static int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    switch (cmd) {
    case TIOCOUTQ: {
        // Bytes charged for packets sent but not yet freed, as reported by the socket layer's
        // helper, which leaves out the one unit the socket itself holds.
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, user_ptr<int>(arg));
    }
    case FIONREAD: {
        int amount = 0;
        // The lock keeps a reader from taking and freeing the first packet while its length is
        // read. It is dropped before put_user, which may fault and sleep.
        spin_lock_bh(&sk->sk_receive_queue.lock);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        // Reports the length of the next packet, not the sum of the queue; an empty queue gives 0.
        if (skb)
            amount = (int)skb->len;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, user_ptr<int>(arg));
    }
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, user_ptr<struct timeval>(arg));
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, user_ptr<struct timespec>(arg));
    case SIOCSIFFLAGS:
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
        // Address, route and ARP requests are not packet-socket matters. They go to the IPv4 code
        // with the socket's own namespace.
        return devinet_ioctl(sock_net(sk), cmd, user_ptr<void>(arg));
    case SIOCADDRT:
    case SIOCDELRT:
        return ip_rt_ioctl(sock_net(sk), cmd, user_ptr<void>(arg));
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(sock_net(sk), cmd, user_ptr<void>(arg));
    default:
        // Tells the socket layer that the command was not handled here, so it can go on to the
        // generic device ioctls.
        return -ENOIOCTLCMD;
    }
}

// ---- Device events ------------------------------------------------------------------

static int packet_notifier(struct notifier_block *nb, unsigned long msg, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    struct sock *sk;

    rcu_read_lock();
    // Only sockets of the device's own namespace are visited. The walk is under RCU, so nothing in
    // the loop may sleep, which is why hooks are removed without waiting.
    hlist_for_each_entry_rcu(sk, &net->packet.sklist, sk_node) {
        struct packet_sock *po = pkt_sk(sk);
        switch (msg) {
        case NETDEV_UNREGISTER:
            // Takes back the device's side of each membership but leaves the entries listed. A
            // later drop or the flush at release frees them, skipping the device call once the
            // index finds no device.
            for (struct packet_mclist *ml = po->mclist; ml; ml = ml->next) {
                if (ml->ifindex == dev->ifindex)
                    packet_dev_mc(dev, ml, -1);
            }
            [[fallthrough]];
        case NETDEV_DOWN:
            // Compared under the lock a bind sets ifindex under: a bind
            // either is seen here or sees the device down or going.
            spin_lock(&po->bind_lock);
            if (dev->ifindex == po->ifindex) {
                // ENETDOWN is raised only for a socket that was receiving. An unregistration that
                // follows a down event therefore does not report it a second time.
                if (po->running) {
                    __unregister_prot_hook(sk, false);
                    sk->sk_err = ENETDOWN;
                    if (!sock_flag(sk, SOCK_DEAD))
                        sk->sk_error_report(sk);
                }
                if (msg == NETDEV_UNREGISTER) {
                    // -1 matches no device, so later events pass the socket by, and packet_do_bind
                    // treats the next bind as a change even when it asks for all devices.
                    po->ifindex = -1;
                    RCU_INIT_POINTER(po->cached_dev, nullptr);
                    if (po->prot_hook.dev)
                        dev_put(po->prot_hook.dev);
                    po->prot_hook.dev = nullptr;
                }
            }
            spin_unlock(&po->bind_lock);
            break;
        case NETDEV_UP:
            spin_lock(&po->bind_lock);
            // A socket with no protocol, by choice or because it is being released, stays
            // unhooked. One bound to all devices has ifindex 0, matches no device and kept its
            // hook all along.
            if (dev->ifindex == po->ifindex && po->num)
                register_prot_hook(sk);
            spin_unlock(&po->bind_lock);
            break;
        }
    }
    rcu_read_unlock();
    // Done once per device, after the walk and outside its read section.
    if (msg == NETDEV_UNREGISTER)
        fanout_dev_unregister(dev);
    return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {
    .notifier_call = packet_notifier,
};

// ---- /proc/net/packet ---------------------------------------------------------------

static void *packet_seq_start(struct seq_file *seq, loff_t *pos)
{
    // Taken before any return, because seq_file calls packet_seq_stop even when this returns null,
    // and the lock is released there.
    rcu_read_lock();
    if (*pos == 0)
        return SEQ_START_TOKEN;
    // Position 0 is the heading, so sockets count from 1: position 3 gives n = 2 and the loop
    // passes two sockets to return the third.
    loff_t n = *pos - 1;
    struct sock *sk;
    hlist_for_each_entry_rcu(sk, &seq_file_net(seq)->packet.sklist, sk_node) {
        if (n-- == 0)
            return sk;
    }
    return nullptr;
}

static void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    // The position advances even at the end of the list, so a following read starts past the last
    // socket and ends there instead of repeating it.
    ++*pos;
    // After the heading comes the first socket, and after a socket its list successor. v is still
    // valid because the read section opened by packet_seq_start is held.
    struct hlist_node *node = v == SEQ_START_TOKEN
                                  ? rcu_dereference(hlist_first_rcu(&seq_file_net(seq)->packet.sklist))
                                  : rcu_dereference(hlist_next_rcu(&((struct sock *)v)->sk_node));
    return node ? hlist_entry(node, struct sock, sk_node) : nullptr;
}

static void packet_seq_stop(struct seq_file *seq, void *v)
{
    rcu_read_unlock();
}

static int packet_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
        return 0;
    }
    struct sock *s = (struct sock *)v;
    const struct packet_sock *po = pkt_sk(s);
    // %pK hides the socket's address from readers without the privilege to see it. The protocol is
    // shown in host order, so IPv4 appears as 0800, and the owner is translated into the reader's
    // user namespace.
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s,
               atomic_read(&s->sk_refcnt), s->sk_type, ntohs(packet_bound_proto(po)), po->ifindex,
               po->running, atomic_read(&s->sk_rmem_alloc),
               from_kuid_munged(seq->user_ns, sock_i_uid(s)), sock_i_ino(s));
    return 0;
}

static const struct seq_operations packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};

static int packet_seq_open(struct inode *inode, struct file *file)
{
    // The private area records the namespace the file was opened in. seq_file_net reads it back
    // during the listing, and seq_release_net lets it go.
    return seq_open_net(inode, file, &packet_seq_ops, sizeof(struct seq_net_private));
}

static const struct file_operations packet_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = seq_release_net,
};

static int packet_net_init(struct net *net)
{
    // The lock and the list must be ready before the proc entry exists, as the file can be opened
    // and read as soon as it is created.
    mutex_init(&net->packet.sklist_lock);
    INIT_HLIST_HEAD(&net->packet.sklist);
    if (!proc_create("packet", 0, net->proc_net, &packet_seq_fops))
        return -ENOMEM;
    return 0;
}

static void packet_net_exit(struct net *net)
{
    remove_proc_entry("packet", net->proc_net);
}

static struct pernet_operations packet_net_ops = {
    .init = packet_net_init,
    .exit = packet_net_exit,
};

// ---- Tables and start-up ------------------------------------------------------------

const struct proto_ops packet_ops_spkt = {
    .family = PF_PACKET,
    .owner = THIS_MODULE,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

// The table for raw and datagram sockets. It shares release, ioctl and recvmsg with the
// SOCK_PACKET table, which refuses options and mmap and has its own bind, getname, poll and
// sendmsg entries.
const struct proto_ops packet_ops = {
    .family = PF_PACKET,
    .owner = THIS_MODULE,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
};

// extern gives this const object external linkage, which C++ would otherwise not do.
extern const struct net_proto_family packet_family_ops = {
    .family = PF_PACKET,
    .create = packet_create,
    .owner = THIS_MODULE,
};

static int __init packet_init(void)
{
    // Comes first because sockets are allocated through packet_proto. With 0 as second argument no
    // slab cache is made and the objects come from the general allocator.
    int rc = proto_register(&packet_proto, 0);
    if (rc)
        return rc;
    sock_register(&packet_family_ops);
    register_pernet_subsys(&packet_net_ops);
    // Registered after the per-namespace set-up, because registration replays events for devices
    // that already exist and packet_notifier walks the namespace's list at once.
    register_netdevice_notifier(&packet_netdev_notifier);
    return 0;
}

static void __exit packet_exit(void)
{
    // The notifier goes before the per-namespace state it walks, and packet_proto last, since
    // sockets depend on it.
    unregister_netdevice_notifier(&packet_netdev_notifier);
    unregister_pernet_subsys(&packet_net_ops);
    sock_unregister(PF_PACKET);
    proto_unregister(&packet_proto);
}

} // extern "C"

module_init(packet_init);
module_exit(packet_exit);
