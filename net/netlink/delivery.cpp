// Netlink delivery: unicast with its overrun and waiting rules, broadcast,
// errors to group members, and the send and receive calls.
//
// Kernel destinations run their input function in the sender's task; user
// ones are charged, or a blocking sender waits for room. A receiver over its
// limit is marked congested and told ENOBUFS once, so it learns it lost
// messages. A broadcast reuses one copy across receivers that refuse it.
#include "af_netlink.h"
#include <tovra/capability.h>
#include <tovra/export.h>
#include <tovra/cred.h>
#include <tovra/file.h>
#include <tovra/filter.h>
#include <tovra/fs.h>
#include <tovra/net.h>
#include <tovra/pid.h>
#include <tovra/uio.h>
#include <tovra/net_namespace.h>
#include <tovra/sched.h>
#include <tovra/scm.h>
#include <tovra/security.h>
#include <tovra/signal.h>
#include <tovra/skbuff.h>
#include <tovra/vmalloc.h>
#include <tovra/socket.h>
#include <tovra/netdevice.h>


extern "C" {

// Receive memory is charged here and given back by the buffer's destructor.
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    WARN_ON(skb->sk != nullptr);
    // The tap and filter code reached later reads skb->sk, so the charge comes before either. The
    // sum added is truesize, the full memory cost, not the message length.
    skb->sk = sk;
    skb->destructor = netlink_skb_destructor;
    atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
}

void netlink_skb_destructor(struct sk_buff *skb)
{
    if (skb->sk) {
        sock_rfree(skb);
    }
}

// Marks sk as having lost a message. The test-and-set makes the error fire on the first loss and
// stay quiet until netlink_rcv_wake clears the bit; a socket with NETLINK_F_RECV_NO_ENOBUFS is
// neither marked nor told. The drop counter goes up in both cases.
void netlink_overrun(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
        if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

// Called by the reader after it has taken or failed to take a message. The congested bit goes once
// the queue is empty, and waiting senders are woken only while the bit is clear, so a receiver
// that overran must drain its queue before blocked senders move again.
void netlink_rcv_wake(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (skb_queue_empty(&sk->sk_receive_queue))
        clear_bit(NETLINK_CONGESTED, &nlk->state);
    if (!test_bit(NETLINK_CONGESTED, &nlk->state))
        wake_up_interruptible(&nlk->wait);
}

// Protocols whose traffic the taps see.
static bool netlink_filter_tap(const struct sk_buff *skb)
{
    switch (skb->sk->sk_protocol) {
    case 0: case 2: case 4: case 5: case 6: case 10: case 12: case 16:
        return true;
    default:
        return false;
    }
}

// Sends one clone per tap device. The protocol test reads skb->sk, so the buffer must already have
// its owner. Runs inside the RCU read section of netlink_deliver_tap, hence the GFP_ATOMIC clone.
static void __netlink_deliver_tap(struct sk_buff *skb)
{
    if (!netlink_filter_tap(skb))
        return;
    struct netlink_tap *tmp;
    list_for_each_entry_rcu(tmp, &netlink_tap_all, list) {
        struct net_device *dev = tmp->dev;
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            break;
        // The device is held across the transmit, which takes over the clone whatever it returns.
        dev_hold(dev);
        nskb->dev = dev;
        nskb->protocol = htons((u16)skb->sk->sk_protocol);
        nskb->pkt_type = (nlk_sk(skb->sk)->flags & NETLINK_F_KERNEL_SOCKET) ? PACKET_KERNEL
                                                                            : PACKET_USER;
        int ret = dev_queue_xmit(nskb);
        dev_put(dev);
        // A congestion notice (NET_XMIT_CN) still counts as sent; another failure ends the round,
        // and the remaining taps miss this message. The original delivery goes on regardless.
        if (unlikely(ret < 0 || (ret > 0 && ret != NET_XMIT_CN)))
            break;
    }
}

void netlink_deliver_tap(struct sk_buff *skb)
{
    rcu_read_lock();
    if (unlikely(!list_empty(&netlink_tap_all)))
        __netlink_deliver_tap(skb);
    rcu_read_unlock();
}

// Queues a buffer already charged to sk; the caller has the length.
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    return netlink_sendskb_frame(sk, skb, nullptr);
}

// Hands a charged buffer to the ring or to the receive queue, then signals the reader. A full ring
// drops the buffer and marks an overrun, yet the length is still returned, so the caller does not
// learn of the loss from the result.
int netlink_sendskb_frame(struct sock *sk, struct sk_buff *skb, struct nl_mmap_hdr *frame)
{
    // Read up front: once queued or delivered, the buffer may be consumed by a reader on another
    // CPU.
    unsigned int len = skb->len;
    netlink_deliver_tap(skb);
    if (frame || netlink_rx_is_mmaped(sk)) {
        if (!netlink_ring_deliver(sk, skb, frame)) {
            kfree_skb(skb);
            netlink_overrun(sk);
        }
    } else {
        skb_queue_tail(&sk->sk_receive_queue, skb);
    }
    sk->sk_data_ready(sk, (int)len);
    return (int)len;
}

} // extern "C"

extern "C" {

// The sender's credentials, replaced by a credentials control message when
// the sender may claim it.
static int netlink_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
    memset(scm, 0, sizeof(*scm));
    // Takes a reference on the pid that scm_destroy gives back at the end of netlink_sendmsg.
    scm->pid = get_pid(task_tgid(current));
    scm->creds.pid = (u32)task_tgid_vnr(current);
    scm->creds.uid = current_uid();
    scm->creds.gid = current_gid();
    if (msg->msg_controllen == 0)
        return 0;
    return __scm_send(sock, msg, scm);
}

// The credentials control message of a socket that asked for them; nothing
// else travels with a netlink message.
static void netlink_scm_recv(struct socket *sock, struct msghdr *msg, const struct scm_creds *creds)
{
    if (!test_bit(SOCK_PASSCRED, &sock->flags))
        return;
    struct user_namespace *ns = current_user_ns();
    // The stored ids are kernel-wide; they are translated to the reader's user namespace, and an
    // id without a mapping there shows up as the overflow id.
    struct ucred ucreds = {
        .pid = creds->pid,
        .uid = from_kuid_munged(ns, creds->uid),
        .gid = from_kgid_munged(ns, creds->gid),
    };
    put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
}

// The comparison is strict and ignores the size of the new message: with sk_rcvbuf 1000 and 1000
// bytes charged, one more message is still accepted and takes the charge past the limit. The
// congested bit refuses even when memory has since been freed.
static bool over_limit(struct sock *sk)
{
    return atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf ||
           test_bit(NETLINK_CONGESTED, &nlk_sk(sk)->state);
}

// Returns the destination with the reference from the lookup, or an ERR_PTR holding no reference.
// A missing socket and one connected to another peer look the same to the sender.
static struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
    struct sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sock)
        return (struct sock *)ERR_PTR(-ECONNREFUSED);
    // A connected socket hears only its peer.
    struct netlink_sock *nlk = nlk_sk(sock);
    if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
        sock_put(sock);
        return (struct sock *)ERR_PTR(-ECONNREFUSED);
    }
    return sock;
}

// Replaces a buffer whose tail room is at least half of what it costs by a
// copy of its used bytes, so that receive memory is charged for what is
// used; the copy carries the metadata. The buffer stays when no copy can be
// had.
static struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
    WARN_ON(skb->sk != nullptr);
    int delta = (int)(skb->end - skb->tail);
    // With truesize 4608, a tail room of 2304 gives 4608 < 4608, false, so the buffer is copied; a
    // tail room of 2000 gives 4000 < 4608 and it stays. Heads from vmalloc and buffers with paged
    // data are left alone.
    if (is_vmalloc_addr(skb->head) || skb_is_nonlinear(skb) || delta * 2 < (int)skb->truesize)
        return skb;
    struct sk_buff *nskb = skb_copy_expand(skb, 0, 0, allocation);
    if (!nskb)
        return skb;
    consume_skb(skb);
    return nskb;
}

// Consumes both the buffer and the reference on sk. Without an input function the sender gets
// -ECONNREFUSED, as if no socket were there.
static int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        // The length is taken before the input function runs, since netlink_rcv_skb pulls the
        // messages off the buffer as it walks them.
        ret = (int)skb->len;
        netlink_skb_set_owner_r(skb, sk);
        NETLINK_CB(skb).sk = ssk;
        // Traffic from one kernel socket to another is kept from the taps.
        if (!(ssk && (nlk_sk(ssk)->flags & NETLINK_F_KERNEL_SOCKET)))
            netlink_deliver_tap(skb);
        nlk->netlink_rcv(skb);
        // Drops the sender's reference right after the input function returns, so a handler that
        // needs the request longer has to take its own, as __netlink_dump_start does.
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

} // extern "C"

extern "C" {

// Charges skb to sk, or waits for room. 0: charged, and the caller still holds the buffer and the
// reference. 1: it waited, the reference on sk is gone but the buffer remains, so the caller must
// look the socket up again. Negative: buffer and reference are both gone.
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (over_limit(sk) && !(NETLINK_CB(skb).flags & NETLINK_SKB_MMAPED)) {
        if (!*timeo) {
            // A kernel sender cannot wait or retry on the receiver's behalf, so the receiver is
            // told of the loss. A user sender learns it from -EAGAIN and the receiver is not
            // marked.
            if (!ssk || (nlk_sk(ssk)->flags & NETLINK_F_KERNEL_SOCKET))
                netlink_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        DECLARE_WAITQUEUE(wait, current);
        __set_current_state(TASK_INTERRUPTIBLE);
        add_wait_queue(&nlk->wait, &wait);
        // Checked again after joining the queue: room made between the first check and
        // add_wait_queue would otherwise wake nobody, and the sender would sleep out its timeout.
        // A dead socket is not waited for.
        if (over_limit(sk) && !sock_flag(sk, SOCK_DEAD))
            *timeo = schedule_timeout(*timeo);
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&nlk->wait, &wait);
        sock_put(sk);
        if (signal_pending_flag(current)) {
            kfree_skb(skb);
            // The error depends on the remaining time: a sender with an unlimited timeout can be
            // restarted, one with a finite timeout gets -EINTR.
            return sock_intr_errno(*timeo);
        }
        return 1;
    }
    netlink_skb_set_owner_r(skb, sk);
    return 0;
}

int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    int len = __netlink_sendskb(sk, skb);
    sock_put(sk);
    return len;
}

// Undoes a netlink_attachskb that returned 0, where netlink_sendskb would complete it. The buffer
// goes first because its destructor gives memory back to sk, which the reference keeps alive.
void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

struct sock *netlink_getsockbyfilp(struct file *filp)
{
    int err;
    struct socket *socket = sock_from_file(filp, &err);
    if (!socket)
        return (struct sock *)ERR_PTR(-ENOTSOCK);
    struct sock *sock = socket->sk;
    if (sock->sk_family != AF_NETLINK)
        return (struct sock *)ERR_PTR(-EINVAL);
    // The caller gets a reference of its own, independent of the file, and must drop it.
    sock_hold(sock);
    return sock;
}

// Consumes skb on every path. Returns the length on success or a negative error.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
    // Trimmed once, before the loop, while the buffer has no owner; softirq context must not sleep
    // for the copy.
    skb = netlink_trim(skb, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    long timeo = sock_sndtimeo(ssk, nonblock);
    for (;;) {
        struct sock *sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return (int)PTR_ERR(sk);
        }
        if (nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET)
            return netlink_unicast_kernel(sk, skb, ssk);
        if (sk_filter(sk, skb)) {
            // A message refused by the receiver's filter is reported as sent, with its full
            // length.
            int err = (int)skb->len;
            kfree_skb(skb);
            sock_put(sk);
            return err;
        }
        int err = netlink_attachskb(sk, skb, &timeo, ssk);
        // The destination may have closed or changed while the sender slept, hence the fresh
        // lookup. timeo holds what is left; once it is 0, the next refusal returns -EAGAIN.
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_sendskb(sk, skb);
    }
}
EXPORT_SYMBOL(netlink_unicast);

} // extern "C"

extern "C" {

// State of one broadcast, carried from receiver to receiver. skb is the source; skb2 is the copy
// on offer, null once a receiver or a filter has used it up. failure means that cloning failed,
// delivery_failure that a receiver which asked for send errors missed the message.
struct netlink_broadcast_data {
    struct sock *exclude_sk;
    struct net *net;
    u32 portid;
    u32 group;
    int failure;
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    struct sk_buff *skb, *skb2;
    int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
    void *tx_data;
};

// 0: delivered and the copy used up; -1: refused, the copy stays pending.
static int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf &&
        !test_bit(NETLINK_CONGESTED, &nlk->state)) {
        netlink_skb_set_owner_r(skb, sk);
        __netlink_sendskb(sk, skb);
        // 1 also means delivered, and that the receiver is now more than half full: with sk_rcvbuf
        // 1000, a charge of 600 gives 1 and 500 gives 0.
        return atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
    }
    return -1;
}

// Offers the message to one member of the protocol's list. Group numbers start at 1 and bits at 0;
// group 0 wraps to the largest u32 in the subtraction, fails the range test and matches nobody.
static void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (p->exclude_sk == sk)
        return;
    if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups ||
        !test_bit(p->group - 1, nlk->groups))
        return;
    if (!net_eq(sock_net(sk), p->net))
        return;
    // After one failed clone no more are tried: each further matching receiver is marked as
    // overrun.
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (p->skb2 == nullptr) {
        // A sole reference means the buffer itself can go to the first receiver without a clone;
        // skb_get then makes it shared, so a later receiver gets a clone for as long as the first
        // one holds it.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            // The buffer is unshared: hand it on without its owner.
            skb_orphan(p->skb2);
        }
    }
    int val;
    if (p->skb2 == nullptr) {
        netlink_overrun(sk);
        p->failure = 1;
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if (sk_filter(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else if ((val = netlink_broadcast_deliver(sk, p->skb2)) < 0) {
        netlink_overrun(sk);
        if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
            p->delivery_failure = 1;
    } else {
        p->congested |= val;
        p->delivered = 1;
        p->skb2 = nullptr;
    }
    sock_put(sk);
}

} // extern "C"

extern "C" {

int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
                               gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
                               void *filter_data)
{
    skb = netlink_trim(skb, allocation);
    struct netlink_broadcast_data info = {
        .exclude_sk = ssk,
        .net = sock_net(ssk),
        .portid = portid,
        .group = group,
        .failure = 0,
        .delivery_failure = 0,
        .congested = 0,
        .delivered = 0,
        .allocation = allocation,
        .skb = skb,
        .skb2 = nullptr,
        .tx_filter = filter,
        .tx_data = filter_data,
    };

    // Being inside as a reader keeps writers off the member list while it is walked; the walk
    // takes no lock of its own.
    netlink_lock_table();
    struct sock *sk;
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list)
        do_one_broadcast(sk, &info);
    consume_skb(skb);
    netlink_unlock_table();

    // Takes precedence over delivered: -ENOBUFS can be returned although other members got the
    // message. skb2 may still hold a copy that the last receiver refused.
    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (info.delivered) {
        // Gives receivers that are filling up a chance to run, if the caller's allocation flags
        // allow sleeping.
        if (info.congested && (allocation & __GFP_WAIT))
            cond_resched();
        return 0;
    }
    // Nobody took the message: there was no member, the filters refused it, or the receivers were
    // full and had not asked for send errors.
    return -ESRCH;
}
EXPORT_SYMBOL(netlink_broadcast_filtered);

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
                      gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}
EXPORT_SYMBOL(netlink_broadcast);

// Sets a pending error on each group member in the sender's namespace, except ssk and the socket
// with the given portid. Returns how many were skipped because they opted out of ENOBUFS reports.
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
    int spared = 0;
    read_lock(&nl_table_lock);
    struct sock *sk;
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list) {
        struct netlink_sock *nlk = nlk_sk(sk);
        if (sk == ssk || nlk->portid == portid || group - 1 >= nlk->ngroups ||
            !test_bit(group - 1, nlk->groups) || !net_eq(sock_net(sk), sock_net(ssk)))
            continue;
        // The callers pass -errno; the pending error is positive.
        if (code == -ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
            spared++;
            continue;
        }
        sk->sk_err = -code;
        sk->sk_error_report(sk);
    }
    read_unlock(&nl_table_lock);
    return spared;
}
EXPORT_SYMBOL(netlink_set_err);

// Messages for a socket with a receive ring are copied into its frames at
// delivery, so an ordinary buffer serves every destination.
struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid,
                                  gfp_t gfp_mask)
{
    (void)ssk;
    (void)dst_portid;
    return alloc_skb(size, gfp_mask);
}
EXPORT_SYMBOL_GPL(netlink_alloc_skb);

// A large unicast needs no contiguous block: its head comes from the
// virtual-memory allocator, which free_head knows. A broadcast is cloned
// and trimmed per receiver, so it stays ordinary.
static struct sk_buff *netlink_alloc_large_skb(unsigned int size, bool broadcast)
{
    if (size <= NLMSG_GOODSIZE || broadcast)
        return alloc_skb(size, GFP_KERNEL);
    // build_skb places the shared info at the end of the block, so its room is added to the
    // aligned payload.
    unsigned int total = SKB_DATA_ALIGN(size) + SKB_DATA_ALIGN(sizeof(struct skb_shared_info));
    void *data = vmalloc(total);
    if (!data)
        return nullptr;
    struct sk_buff *skb = build_skb(data, total);
    if (!skb) {
        // Without an skb nothing owns the block yet, so it is freed by hand.
        vfree(data);
        return nullptr;
    }
    skb->head_frag = 0;    // not a page fragment
    return skb;
}

int netlink_sendmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;
    u32 dst_portid, dst_group;
    u32 netlink_skb_flags = 0;
    struct scm_cookie scm;

    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    int err = netlink_scm_send(sock, msg, &scm);
    if (err < 0)
        return err;

    if (msg->msg_namelen) {
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl) || addr->nl_family != AF_NETLINK)
            goto out;
        dst_portid = addr->nl_pid;
        // Only the lowest group in the mask is used: nl_groups 0x12 has bits 1 and 4 set, which
        // gives group 2.
        dst_group = addr->nl_groups ? (u32)__builtin_ctz(addr->nl_groups) + 1 : 0;
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_allowed(sk, NL_CFG_F_NONROOT_SEND))
            goto out;
        // Records that the sender named the destination explicitly; __netlink_ns_capable reads
        // this flag.
        netlink_skb_flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }

    // The message carries the sender's port id as the return address, so an unbound socket gets
    // one first.
    if (!nlk->portid) {
        err = netlink_autobind(sock);
        if (err)
            goto out;
    }

    // A null base in the first segment selects the frames of the send ring; with a real address, a
    // socket that has a ring still sends by copy.
    if (netlink_tx_is_mmaped(sk) && msg->msg_iovlen && msg->msg_iov->iov_base.addr() == 0) {
        err = netlink_mmap_sendmsg(sk, msg, dst_portid, dst_group, &scm);
        goto out;
    }

    {
        err = -EMSGSIZE;
        // With sk_sndbuf 4096, 4064 bytes pass and 4065 give -EMSGSIZE.
        if (len > (size_t)sk->sk_sndbuf - 32)
            goto out;
        err = -ENOBUFS;
        struct sk_buff *skb = netlink_alloc_large_skb((unsigned int)len, dst_group != 0);
        if (skb == nullptr)
            goto out;

        NETLINK_CB(skb).portid = nlk->portid;
        NETLINK_CB(skb).dst_group = dst_group;
        NETLINK_CB(skb).creds = scm.creds;
        NETLINK_CB(skb).flags = netlink_skb_flags;

        err = -EFAULT;
        if (memcpy_fromiovec(skb_put(skb, (unsigned int)len), msg->msg_iov, (int)len)) {
            kfree_skb(skb);
            goto out;
        }
        err = security_netlink_send(sk, skb);
        if (err) {
            kfree_skb(skb);
            goto out;
        }
        if (dst_group) {
            // The broadcast and the unicast below each consume a reference. The broadcast's result
            // is dropped; the caller sees that of the unicast.
            atomic_inc(&skb->users);
            netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
        }
        err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
    }
out:
    scm_destroy(&scm);
    return err;
}

int netlink_recvmsg(struct kiocb *kiocb, struct socket *sock, struct msghdr *msg, size_t len,
                    int flags)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    int noblock = flags & MSG_DONTWAIT;
    int err;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    msg->msg_namelen = 0;

    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
    if (skb == nullptr) {
        // A failed receive may have just reported ENOBUFS with the queue already empty; without
        // this call the congested bit would stay set and senders would keep waiting.
        netlink_rcv_wake(sk);
        return err;
    }

    size_t data_skb_len = skb->len;
    size_t copied = data_skb_len;
    // A 100-byte message read into 60 bytes copies 60 and sets MSG_TRUNC in msg_flags; the rest is
    // lost with the buffer. If the caller passed MSG_TRUNC in flags, the result is 100 instead of
    // 60.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    skb_reset_transport_header(skb);
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);

    if (msg->msg_name) {
        struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;
        addr->nl_family = AF_NETLINK;
        addr->nl_pad = 0;
        addr->nl_pid = NETLINK_CB(skb).portid;
        // The mask has no bit for a group above 32: its readers use the
        // packet-info message.
        const u32 group = NETLINK_CB(skb).dst_group;
        addr->nl_groups = group && group <= 32 ? 1u << (group - 1) : 0;
        msg->msg_namelen = sizeof(*addr);
    }
    if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
        struct nl_pktinfo info = { .group = NETLINK_CB(skb).dst_group };
        put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
    }

    // Copied out because the buffer is freed before the control message is written.
    struct scm_creds creds = *NETLINK_CREDS(skb);
    if (flags & MSG_TRUNC)
        copied = data_skb_len;
    skb_free_datagram(sk, skb);

    // Runs after the free above, so this message no longer counts: with sk_rcvbuf 1000 the next
    // dump part is produced at 500 bytes charged or less. cb_running is read without the callback
    // mutex; netlink_dump checks it again under the mutex.
    if (READ_ONCE(nlk->cb_running) && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2)
        netlink_dump_resume(sk);

    netlink_scm_recv(sock, msg, &creds);
    netlink_rcv_wake(sk);
    return err ? err : (int)copied;
}

} // extern "C"
