// UDP over IPv4, the datagram paths: sending with or without corking,
// queueing received datagrams on sockets (with the encapsulation hook and
// UDP-Lite coverage checks), the protocol's receive and error entries,
// multicast delivery, early demultiplexing, the reader side and the UDP
// socket options. UDP-Lite shares all of it.
#include <tovra/udp.h>
#include <tovra/icmp.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/route.h>
#include <tovra/sock.h>
#include <tovra/filter.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/net_utils.h>
#include <tovra/checksum.h>
#include <tovra/security.h>
#include <tovra/jump_label.h>
#include <tovra/uaccess.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/igmp.h>
#include <tovra/jhash.h>
#include <tovra/ferrowan.h>
#include <tovra/module.h>
#include <tovra/slab.h>
#include <tovra/fs_file.h>
#include <tovra/netdevice.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/icmp.h>
#include <tovra/net/xfrm_glue.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/poll.h>
#include <uapi/tovra/errno.h>
#include <trace/events/udp.h>
#include <trace/events/skb.h>

extern "C" {

// Off until the first socket asks for encapsulation; never off again.
struct static_key udp_encap_needed = STATIC_KEY_INIT_FALSE;

} // extern "C"

namespace {

struct udp_mib *udp_mib_of(struct net *net, int is_udplite)
{
    return is_udplite ? net->mib.udplite_statistics : net->mib.udp_statistics;
}

inline void udp_count(struct net *net, int field, int is_udplite)
{
    SNMP_INC_STATS(udp_mib_of(net, is_udplite), field);
}

// The checksum state of a received datagram: 0 once verified.
inline int udp_lib_checksum_complete(struct sk_buff *skb)
{
    // Non-zero means the checksum is wrong. The sum runs over cscov bytes, which udp4_csum_init
    // set to the whole datagram unless UDP-Lite narrowed it.
    return !skb_csum_unnecessary(skb) && __skb_checksum_complete_head(skb, UDP_SKB_CB(skb)->cscov);
}

inline __wsum udp_csum(struct sk_buff *skb)
{
    // Adds the UDP header to the payload sums gathered while the data was copied in, for the head
    // and for each buffer on its fragment list. The header must be complete by now, with its check
    // field zero.
    __wsum csum = csum_partial(skb_transport_header(skb), sizeof(struct udphdr), skb->csum);
    for (skb = skb_shinfo(skb)->frag_list; skb; skb = skb->next)
        csum = csum_add(csum, skb->csum);
    return csum;
}

} // namespace

extern "C" {

void udp_encap_enable(void)
{
    // The key is raised while it is still off, so later calls change nothing. Receive paths test
    // it before they look at encap_type.
    if (!static_key_enabled(&udp_encap_needed))
        static_key_slow_inc(&udp_encap_needed);
}
EXPORT_SYMBOL(udp_encap_enable);

int udplite_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    // Copies without summing, unlike the generic variant. UDP-Lite may cover only part of the
    // datagram, so its sum is computed in udp_send_skb, when the whole length is known.
    return memcpy_fromiovecend((unsigned char *)to, (struct iovec *)from, offset, len);
}

// A single buffer leaves the sum to the device; pieces are summed here.
void udp4_hwcsum(struct sk_buff *skb, __be32 src, __be32 dst)
{
    struct udphdr *uh = udp_hdr(skb);
    int offset = skb_transport_offset(skb);
    int len = (int)skb->len - offset;
    struct sk_buff *frags = skb_shinfo(skb)->frag_list;
    if (!frags) {
        // The device sums from csum_start to the end and stores the result csum_offset bytes
        // further on. The check field is seeded with the uncomplemented pseudo-header sum, hence
        // the ~, so that the device's sum includes it.
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = offsetof(struct udphdr, check);
        uh->check = ~csum_tcpudp_magic(src, dst, (unsigned short)len, IPPROTO_UDP, 0);
    } else {
        // The head's own bytes (linear and in pages) are what the pieces
        // on its list leave of the datagram.
        __wsum csum = 0;
        // For a datagram of 3000 bytes whose list holds pieces of 1000 and 800, hlen ends at 1200,
        // and only these bytes are read here. The pieces contribute the sums they already carry.
        // The check field must be zero, since the header is part of the summed bytes.
        int hlen = len;
        do {
            csum = csum_add(csum, frags->csum);
            hlen -= (int)frags->len;
        } while ((frags = frags->next));
        csum = skb_checksum(skb, offset, hlen, csum);
        skb->ip_summed = CHECKSUM_NONE;
        uh->check = csum_tcpudp_magic(src, dst, (unsigned short)len, IPPROTO_UDP, csum);
        // Zero in this field means that no checksum was sent. A computed zero is therefore
        // replaced by its other ones' complement form, which verifies just the same.
        if (uh->check == 0)
            uh->check = CSUM_MANGLED_0;
    }
}
EXPORT_SYMBOL_GPL(udp4_hwcsum);

// Completes the header and hands the buffer to IP, which owns it from then on whether or not
// sending succeeds. The flow must already hold the final addresses, because they enter the
// checksum.
int udp_send_skb(struct sk_buff *skb, struct flowi4 *fl4)
{
    struct sock *sk = skb->sk;
    struct inet_sock *inet = inet_sk(sk);
    int is_udplite = IS_UDPLITE(sk);
    int offset = skb_transport_offset(skb);
    int len = (int)skb->len - offset;
    __wsum csum = 0;

    struct udphdr *uh = udp_hdr(skb);
    uh->source = inet->inet_sport;
    uh->dest = fl4->fl4_dport;
    uh->len = htons((u16)len);
    // Must be zero before the sums below, which include the header.
    uh->check = 0;

    // Tested first, so the option to send without a checksum has no effect on UDP-Lite, whose
    // checksum is mandatory.
    if (is_udplite) {
        csum = udplite_csum(skb);
    } else if (sk->sk_no_check == UDP_CSUM_NOXMIT) {
        skb->ip_summed = CHECKSUM_NONE;
        goto send;
    } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
        udp4_hwcsum(skb, fl4->saddr, fl4->daddr);
        goto send;
    } else {
        csum = udp_csum(skb);
    }
    uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, (unsigned short)len, sk->sk_protocol,
                                  csum);
    if (uh->check == 0)
        uh->check = CSUM_MANGLED_0;
send: {
    int err = ip_send_skb(sock_net(sk), skb);
    if (err) {
        // A full device queue counts as a send buffer error, but the caller sees success unless it
        // asked for extended errors. UDP promises no delivery, so a local drop looks like one in
        // the network.
        if (err == -ENOBUFS && !inet->recverr) {
            udp_count(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
            err = 0;
        }
    } else {
        udp_count(sock_net(sk), UDP_MIB_OUTDATAGRAMS, is_udplite);
    }
    return err;
}
}

// Turns the queued pieces into one datagram and sends it. Call it with the socket locked. With an
// empty queue there is no buffer and the result is 0. The cork state is cleared even if sending
// fails, so the next send starts a new datagram.
int udp_push_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
    int err = 0;
    struct sk_buff *skb = ip_finish_skb(sk, fl4);
    if (skb)
        err = udp_send_skb(skb, fl4);
    up->len = 0;
    up->pending = 0;
    return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    // Does nothing without an open cork, so error paths and socket destruction can call it
    // regardless.
    if (up->pending) {
        up->len = 0;
        up->pending = 0;
        ip_flush_pending_frames(sk);
    }
}
EXPORT_SYMBOL(udp_flush_pending_frames);

// Sends in one of two ways. Without corking, the datagram is built and sent without the socket
// lock. With corking, pieces gather on the write queue under the lock until a call without
// MSG_MORE or the end of UDP_CORK pushes them out. On success the result is the payload length,
// without the header.
int udp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct udp_sock *up = udp_sk(sk);
    struct flowi4 fl4_stack;
    struct flowi4 *fl4;
    int ulen = (int)len;
    struct ipcm_cookie ipc;
    struct rtable *rt = nullptr;
    int free = 0;
    int connected = 0;
    __be32 daddr, faddr, saddr;
    __be16 dport;
    u8 tos;
    int err;
    int is_udplite = IS_UDPLITE(sk);
    int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
    ip_getfrag_t getfrag = is_udplite ? udplite_getfrag : ip_generic_getfrag;
    struct ip_options_data opt_copy;

    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;

    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    ipc.ttl = 0;
    // -1 stands for "not given by a control message", since 0 is a valid type of service; the
    // socket's own value is used then.
    ipc.tos = -1;
    ipc.priority = 0;

    fl4 = &inet->cork.fl.u.ip4;
    // The first test runs without the lock to spare ordinary sends its cost. Only the repeated
    // test under the lock decides, because another thread may have pushed the datagram out in
    // between.
    if (up->pending) {
        // Appending to a corked datagram: its header was counted already.
        lock_sock(sk);
        if (up->pending) {
            // The socket may have been corked through IPv6. Appending IPv4 data to such a datagram
            // is refused.
            if (up->pending != AF_INET) {
                release_sock(sk);
                return -EINVAL;
            }
            goto do_append_data;
        }
        release_sock(sk);
    }
    // The header is counted once per datagram. A first corked piece of 100 bytes adds 108 to
    // up->len, and a second one of 50 bytes jumps past this line and adds 50, which makes 158.
    ulen += sizeof(struct udphdr);

    // An address given with the message takes precedence over the connected peer and leaves
    // connected at 0, so the cached route is neither used nor replaced.
    if (msg->msg_name) {
        auto *usin = (struct sockaddr_in *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
        dport = usin->sin_port;
        if (dport == 0)
            return -EINVAL;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
        dport = inet->inet_dport;
        // The cached route of a connected socket may serve this send.
        connected = 1;
    }
    ipc.addr = inet->inet_saddr;
    ipc.oif = sk->sk_bound_dev_if;
    sock_tx_timestamp(sk, &ipc.tx_flags);

    if (msg->msg_controllen) {
        err = ip_cmsg_send(sock_net(sk), msg, &ipc);
        if (err)
            return err;
        // Options that came with the message were allocated for this call and are freed at out.
        // Options taken from the socket below are not.
        if (ipc.opt)
            free = 1;
        // Control data may change source, device or options, so the cached route might not fit.
        connected = 0;
    }
    ip4_datagram_sock_opts(sk, &ipc, &opt_copy);

    saddr = ipc.addr;
    // From here ipc.addr holds the destination, while its earlier content, the source, lives on in
    // saddr. faddr is the address to route to and differs from daddr only with a source route.
    ipc.addr = faddr = daddr;
    if (ipc.opt && ipc.opt->opt.srr) {
        err = -EINVAL;
        if (!daddr)
            goto out;
        faddr = ipc.opt->opt.faddr;
        connected = 0;
    }
    tos = (u8)RT_TOS(ipc.tos != -1 ? (u8)ipc.tos : inet->tos);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc.opt && ipc.opt->opt.is_strictroute)) {
        // Limits the route to hosts on a directly attached link.
        tos |= RTO_ONLINK;
        connected = 0;
    }
    if (ip4_datagram_default_oif(sk, daddr, &ipc, &saddr))
        connected = 0;

    if (connected)
        rt = (struct rtable *)sk_dst_check(sk, 0);
    if (!rt) {
        struct net *net = sock_net(sk);
        // A fresh route is looked up with a flow on the stack, so lockless senders do not
        // overwrite each other. With a cached route, fl4 still points at the socket's cork flow.
        fl4 = &fl4_stack;
        flowi4_init_output(fl4, ipc.oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol,
                           inet_sk_flowi_flags(sk), faddr, saddr, dport, inet->inet_sport);
        security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            rt = nullptr;
            if (err == -ENETUNREACH)
                IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
            goto out;
        }
        err = -EACCES;
        // Sending to a broadcast address needs SO_BROADCAST; without it the caller gets EACCES.
        if ((rt->rt_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto out;
        // The socket's cache gets a reference of its own, as the one in rt is dropped at out.
        if (connected)
            sk_dst_set(sk, dst_clone(&rt->dst));
    }

    if (msg->msg_flags & MSG_CONFIRM)
        rt->dst.pending_confirm = 1;
    // An empty probe stops here: the route has been resolved and confirmed if requested, but
    // nothing is sent.
    if ((msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto out;
    }
    saddr = fl4->saddr;
    // Without a destination address, the one that the route lookup filled into the flow is used.
    if (!ipc.addr)
        daddr = ipc.addr = fl4->daddr;

    if (!corkreq) {
        // The lockless path: the whole datagram is built here.
        struct sk_buff *skb = ip_make_skb(sk, fl4, getfrag, msg->msg_iov, ulen,
                                          sizeof(struct udphdr), &ipc, &rt, msg->msg_flags);
        // A null buffer yields 0 here and is reported as success, an error pointer yields its
        // code, and a real buffer replaces the value with the result of sending.
        err = (int)PTR_ERR(skb);
        if (!IS_ERR_OR_NULL(skb))
            err = udp_send_skb(skb, fl4);
        goto out;
    }

    lock_sock(sk);
    if (up->pending) {
        // Another thread corked concurrently: the application's fault.
        release_sock(sk);
        net_dbg_ratelimited("UDP: cork app bug 2\n");
        err = -EINVAL;
        goto out;
    }
    // Later pieces find their addresses and ports in the socket's cork flow, so the values are
    // copied there from the stack. Setting pending opens the cork and fixes its family.
    fl4 = &inet->cork.fl.u.ip4;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->fl4_dport = dport;
    fl4->fl4_sport = inet->inet_sport;
    up->pending = AF_INET;

do_append_data:
    // Reached from above with the header included in ulen, or directly from the pending check with
    // payload alone. Both arrive with the socket locked.
    up->len = (u16)(up->len + ulen);
    err = ip_append_data(sk, fl4, getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), &ipc, &rt,
                         corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
    // An error discards the whole corked datagram, including pieces from earlier calls that had
    // succeeded. If the append succeeded but queued nothing, the cork is closed again, so that the
    // next send counts the header anew.
    if (err)
        udp_flush_pending_frames(sk);
    else if (!corkreq)
        err = udp_push_pending_frames(sk);
    else if (skb_queue_empty(&sk->sk_write_queue))
        up->pending = 0;
    release_sock(sk);

out:
    // rt was passed by address to the building functions, so it is put only if it is still set
    // here. Appending to an open cork arrives with rt null and free 0, and releases nothing.
    if (rt)
        ip_rt_put(rt);
    if (free)
        kfree(ipc.opt);
    if (!err)
        return (int)len;
    // Counts failures caused by a lack of buffer space, including those where the socket has been
    // flagged as out of send space.
    if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)))
        udp_count(sock_net(sk), UDP_MIB_SNDBUFERRORS, is_udplite);
    return err;
}
EXPORT_SYMBOL(udp_sendmsg);

// Adds a page to a corked datagram without copying it. If no cork is open, an empty send opens one
// first, which also does the routing and address checks.
int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct udp_sock *up = udp_sk(sk);
    if (flags & MSG_SENDPAGE_NOTLAST)
        flags |= MSG_MORE;

    if (!up->pending) {
        // Sets up the cork; works only on a connected socket.
        struct msghdr msg = {};
        msg.msg_flags = (unsigned int)flags | MSG_MORE;
        int ret = udp_sendmsg(nullptr, sk, &msg, 0);
        if (ret < 0)
            return ret;
    }

    lock_sock(sk);
    int ret;
    // Between the empty send and this lock another thread may have pushed or flushed the datagram,
    // so the state is tested again.
    if (!up->pending) {
        release_sock(sk);
        net_dbg_ratelimited("UDP: udp cork app bug 3\n");
        return -EINVAL;
    }
    ret = (int)ip_append_page(sk, &inet->cork.fl.u.ip4, page, offset, size, flags);
    // The route's device cannot take pages, so the data goes through the copying fallback. That
    // ends in an ordinary send, which takes the socket lock itself, so the lock is released first.
    if (ret == -EOPNOTSUPP) {
        release_sock(sk);
        return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
    }
    if (ret < 0) {
        udp_flush_pending_frames(sk);
        goto out;
    }
    up->len = (u16)(up->len + size);
    // The last page without a cork flag or MSG_MORE sends the datagram. A result of 0 then becomes
    // the number of bytes accepted.
    if (!(up->corkflag || (flags & MSG_MORE)))
        ret = udp_push_pending_frames(sk);
    if (!ret)
        ret = (int)size;
out:
    release_sock(sk);
    return ret;
}

} // extern "C"

// ---- the reader side ---------------------------------------------------------------------

extern "C" {

// Drops datagrams whose checksum fails from the head of the queue; the
// length of the first good one (header included), or 0.
static unsigned int first_packet_length(struct sock *sk)
{
    struct sk_buff_head list_kill, *rcvq = &sk->sk_receive_queue;
    struct sk_buff *skb;
    unsigned int res;
    __skb_queue_head_init(&list_kill);

    spin_lock_bh(&rcvq->lock);
    // The datagram is only peeked at, so a good one stays at the head of the queue. Its checksum
    // is verified under the queue lock, which keeps a reader from taking it meanwhile.
    while ((skb = skb_peek(rcvq)) != nullptr && udp_lib_checksum_complete(skb)) {
        int is_udplite = IS_UDPLITE(sk);
        udp_count(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
        udp_count(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
        atomic_inc(&sk->sk_drops);
        __skb_unlink(skb, rcvq);
        __skb_queue_tail(&list_kill, skb);
    }
    res = skb ? skb->len : 0;
    spin_unlock_bh(&rcvq->lock);

    // Bad datagrams were parked on a private list, because freeing them returns receive memory to
    // the socket's account, which needs the socket lock rather than the queue lock.
    if (!skb_queue_empty(&list_kill)) {
        bool slow = lock_sock_fast(sk);
        __skb_queue_purge(&list_kill);
        sk_mem_reclaim_partial(sk);
        unlock_sock_fast(sk, slow);
    }
    return res;
}

int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, user_ptr<int>(arg));
    }
    case FIONREAD: {
        // A queued datagram of 108 bytes reports 100. An empty datagram has a length of 8 and
        // reports 0, the same answer as an empty queue.
        unsigned int amount = first_packet_length(sk);
        // The payload only.
        if (amount)
            amount -= sizeof(struct udphdr);
        return put_user((int)amount, user_ptr<int>(arg));
    }
    default:
        return -ENOIOCTLCMD;
    }
}
EXPORT_SYMBOL(udp_ioctl);

// Returns the number of bytes copied, or with MSG_TRUNC in flags the full payload length.
// Datagrams with a bad checksum are dropped here, and a blocking caller goes on waiting for a good
// one.
int udp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock,
                int flags, int *addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *sin = (struct sockaddr_in *)msg->msg_name;
    struct sk_buff *skb;
    unsigned int ulen, copied;
    int peeked, off = 0;
    int err;
    int is_udplite = IS_UDPLITE(sk);
    bool slow;

    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);

try_again:
    skb = __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, &off, &err);
    if (!skb)
        return err;

    ulen = skb->len - sizeof(struct udphdr);
    // For a payload of 100 bytes and a buffer of 50, copied is 50 and MSG_TRUNC is reported; the
    // rest is lost with the datagram unless it was only peeked at. A larger buffer just receives
    // the 100 bytes.
    copied = (unsigned int)len;
    if (copied > ulen)
        copied = ulen;
    else if (copied < ulen)
        msg->msg_flags |= MSG_TRUNC;

    // A partial copy or partial coverage needs the sum first; otherwise an
    // unverified datagram is summed while it is copied.
    if (copied < ulen || UDP_SKB_CB(skb)->partial_cov) {
        if (udp_lib_checksum_complete(skb))
            goto csum_copy_err;
    }
    if (skb_csum_unnecessary(skb)) {
        err = skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov, (int)copied);
    } else {
        // Copies and sums in one pass. -EINVAL means the sum was wrong, and other errors, such as
        // a bad user address, take the normal error exit.
        err = skb_copy_and_csum_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov);
        if (err == -EINVAL)
            goto csum_copy_err;
    }
    if (err) {
        trace_kfree_skb(skb, (void *)udp_recvmsg);
        if (!peeked) {
            atomic_inc(&sk->sk_drops);
            udp_count(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
        }
        goto out_free;
    }
    // A datagram that was peeked at before has been counted already, so reading it later does not
    // count it twice.
    if (!peeked)
        udp_count(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);

    sock_recv_ts_and_drops(msg, sk, skb);

    if (sin) {
        sin->sin_family = AF_INET;
        sin->sin_port = udp_hdr(skb)->source;
        sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
        memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
        *addr_len = sizeof(*sin);
    }
    if (inet->cmsg_flags)
        ip_cmsg_recv(msg, skb);

    err = (int)copied;
    // Lets the caller learn the real size even if its buffer was too small: in the case above 100
    // instead of 50.
    if (flags & MSG_TRUNC)
        err = (int)ulen;

out_free:
    skb_free_datagram_locked(sk, skb);
    return err;

csum_copy_err:
    slow = lock_sock_fast(sk);
    // Zero means this call took the datagram off the queue. When peeking, another reader may have
    // removed it first, and then the error is not counted a second time.
    if (!skb_kill_datagram(sk, skb, flags)) {
        udp_count(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
        udp_count(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
    }
    unlock_sock_fast(sk, slow);
    if (noblock)
        return -EAGAIN;
    // The flag was set for the dropped datagram and must not stick to the next one.
    msg->msg_flags &= ~MSG_TRUNC;
    goto try_again;
}
EXPORT_SYMBOL(udp_recvmsg);

unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
    unsigned int mask = datagram_poll(file, sock, wait);
    struct sock *sk = sock->sk;
    sock_rps_record_flow(sk);
    // A datagram that fails its checksum makes nothing readable. Ping
    // sockets share these operations: their echo replies were checked as
    // ICMP and carry no UDP state.
    bool udp = sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE;
    // The check concerns blocking readers, who would hang in recvmsg after being told there is
    // data; a non-blocking reader gets -EAGAIN. After a receive shutdown the socket stays
    // readable. A good empty datagram still has length 8 here, so it is not mistaken for none.
    if (udp && (mask & POLLRDNORM) && !(file->f_flags & O_NONBLOCK) &&
        !(sk->sk_shutdown & RCV_SHUTDOWN) && !first_packet_length(sk))
        mask &= ~(POLLIN | POLLRDNORM);
    return mask;
}
EXPORT_SYMBOL(udp_poll);

// Under the socket lock, as connect and bind: a rehash or unhash finds the
// slots to change before it locks them, and one racing another thread's
// would unlink the socket from a slot it had left, or put an unhashed
// socket back into an address slot that holds no reference on it.
int udp_disconnect(struct sock *sk, int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    lock_sock(sk);
    sk->sk_state = TCP_CLOSE;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sock_rps_reset_rxhash(sk);
    sk->sk_bound_dev_if = 0;
    // An address the user bound stays. One that connect picked is dropped, and the rehash must
    // come after that, since it reads the new address.
    if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK)) {
        inet_reset_saddr(sk);
        // A socket that keeps its port moves back to the address slot of
        // the wildcard: left in the slot of the address its connect chose,
        // lookups of a crowded port would never find it again.
        if ((sk->sk_userlocks & SOCK_BINDPORT_LOCK) && sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    // A port chosen automatically is given up, and the socket leaves both tables. A port bound by
    // the user survives the disconnect.
    if (!(sk->sk_userlocks & SOCK_BINDPORT_LOCK)) {
        sk->sk_prot->unhash(sk);
        inet->inet_sport = 0;
    }
    sk_dst_reset(sk);
    release_sock(sk);
    return 0;
}
EXPORT_SYMBOL(udp_disconnect);

void udp_destroy_sock(struct sock *sk)
{
    struct udp_sock *up = udp_sk(sk);
    bool slow = lock_sock_fast(sk);
    udp_flush_pending_frames(sk);
    unlock_sock_fast(sk, slow);
    if (static_key_false(&udp_encap_needed) && up->encap_type) {
        // Read once, so the pointer that is tested is also the one that is called.
        void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);
        if (encap_destroy)
            encap_destroy(sk);
    }
}

// ---- options -----------------------------------------------------------------------------

// A checksum coverage below the header length means the header only.
static u16 udplite_cscov(int val)
{
    // 0 stays 0 and means the whole datagram. 5 becomes 8, as do negative values, and 70000
    // becomes 65535.
    if (val != 0 && val < 8)
        return 8;
    if (val > USHRT_MAX)
        return USHRT_MAX;
    return (u16)val;
}

int udp_lib_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                       unsigned int optlen, int (*push_pending_frames)(struct sock *))
{
    struct udp_sock *up = udp_sk(sk);
    int is_udplite = IS_UDPLITE(sk);
    int val;
    if (optlen < sizeof(int))
        return -EINVAL;
    if (get_user(val, user_ptr<int>(optval.addr())))
        return -EFAULT;

    switch (optname) {
    case UDP_CORK:
        if (val != 0) {
            up->corkflag = 1;
        } else {
            // Cleared before the push, so a send that follows does not hold its data back. With
            // nothing pending the push sends nothing.
            up->corkflag = 0;
            lock_sock(sk);
            push_pending_frames(sk);
            release_sock(sk);
        }
        return 0;
    case UDP_ENCAP:
        switch (val) {
        case 0:
        case UDP_ENCAP_ESPINUDP:
        case UDP_ENCAP_ESPINUDP_NON_IKE:
            // The hook is set before the type, because receivers look at the type first. For type
            // 0 the hook is stored too but stays unused, since the receive path requires a
            // non-zero type.
            up->encap_rcv = xfrm4_udp_encap_rcv;
            [[fallthrough]];
        // L2TP gets the type only; encap_rcv keeps whatever value it had.
        case UDP_ENCAP_L2TPINUDP:
            up->encap_type = (u16)val;
            udp_encap_enable();
            return 0;
        default:
            return -ENOPROTOOPT;
        }
    case UDPLITE_SEND_CSCOV:
        if (!is_udplite)
            return -ENOPROTOOPT;
        // The two coverage bits share pcflag: set at once from two threads,
        // one would be lost.
        lock_sock(sk);
        up->pcslen = udplite_cscov(val);
        up->pcflag |= UDPLITE_SEND_CC;
        release_sock(sk);
        return 0;
    case UDPLITE_RECV_CSCOV:
        if (!is_udplite)
            return -ENOPROTOOPT;
        lock_sock(sk);
        up->pcrlen = udplite_cscov(val);
        up->pcflag |= UDPLITE_RECV_CC;
        release_sock(sk);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}
EXPORT_SYMBOL(udp_lib_setsockopt);

int udp_lib_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                       user_ptr<int> optlen)
{
    struct udp_sock *up = udp_sk(sk);
    int val, len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // At most the four bytes of the int are copied. A shorter buffer gets just the leading bytes,
    // and the length written back tells how many.
    if (len > (int)sizeof(int))
        len = sizeof(int);

    switch (optname) {
    case UDP_CORK:
        val = (int)up->corkflag;
        break;
    case UDP_ENCAP:
        val = up->encap_type;
        break;
    case UDPLITE_SEND_CSCOV:
        val = up->pcslen;
        break;
    case UDPLITE_RECV_CSCOV:
        val = up->pcrlen;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (size_t)len))
        return -EFAULT;
    return 0;
}
EXPORT_SYMBOL(udp_lib_getsockopt);

int udp_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   unsigned int optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
    return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                   user_ptr<int> optlen)
{
    if (level == SOL_UDP || level == SOL_UDPLITE)
        return udp_lib_getsockopt(sk, level, optname, optval, optlen);
    return ip_getsockopt(sk, level, optname, optval, optlen);
}

} // extern "C"

// ---- receive -----------------------------------------------------------------------------

extern "C" {

// Final step of queueing, called under the socket's spinlock or later from the backlog through
// udp_prot. It consumes the buffer in both outcomes and does its own error counting, so callers
// add nothing.
int __udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    // Only a connected socket has a single peer, so only there is the flow hash worth remembering.
    if (inet_sk(sk)->inet_daddr) {
        sock_rps_save_rxhash(sk, skb);
        sk_mark_napi_id(sk, skb);
    }
    int rc = sock_queue_rcv_skb(sk, skb);
    if (rc < 0) {
        int is_udplite = IS_UDPLITE(sk);
        trace_udp_fail_queue_rcv_skb(rc, sk);
        // -ENOMEM means that the receive buffer was full and counts under its own number as well
        // as under the general one. Other failures, such as a refusal by the socket filter, count
        // only as general errors.
        if (rc == -ENOMEM)
            udp_count(sock_net(sk), UDP_MIB_RCVBUFERRORS, is_udplite);
        udp_count(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
        kfree_skb(skb);
        return -1;
    }
    return 0;
}

// Returns 0 if the buffer was queued or consumed and -1 if it was dropped. A positive result names
// an IP protocol to continue with, and then the buffer still belongs to the caller.
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    struct udp_sock *up = udp_sk(sk);
    int rc;
    int is_udplite = IS_UDPLITE(sk);

    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto drop;
    hx_reset(skb);

    if (static_key_false(&udp_encap_needed) && up->encap_type) {
        int (*encap_rcv)(struct sock *sk, struct sk_buff *skb) = READ_ONCE(up->encap_rcv);
        // The hook needs more than a bare header.
        if (skb->len > sizeof(struct udphdr) && encap_rcv) {
            // A positive result means the datagram is not encapsulated and goes on as ordinary
            // UDP. 0 means the hook consumed it. A negative one names the inner protocol: -50, for
            // ESP, is returned as 50, and __udp4_lib_rcv turns it back into -50 for the IP layer.
            int ret = encap_rcv(sk, skb);
            if (ret <= 0) {
                udp_count(sock_net(sk), UDP_MIB_INDATAGRAMS, is_udplite);
                return -ret;
            }
        }
    }

    if (!udplite_rcv_coverage_ok(sk, skb, "UDPLite"))
        goto drop;

    // A filter decides by the content, so the checksum is verified before it runs. Without a
    // filter this waits until the data is read, when copying and summing can be combined.
    if (rcu_access_pointer(sk->sk_filter) && udp_lib_checksum_complete(skb)) {
        udp_count(sock_net(sk), UDP_MIB_CSUMERRORS, is_udplite);
        goto drop;
    }

    if (sk_rcvqueues_full(sk, skb, (unsigned int)sk->sk_rcvbuf))
        goto drop;

    ipv4_pktinfo_prepare(sk, skb);
    rc = 0;
    // The softirq may not touch the queue while a process owns the socket. The buffer then goes to
    // the backlog, which the owner works off through __udp_queue_rcv_skb when it releases the
    // socket.
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk))
        rc = __udp_queue_rcv_skb(sk, skb);
    else if (sk_add_backlog(sk, skb, (unsigned int)sk->sk_rcvbuf)) {
        bh_unlock_sock(sk);
        goto drop;
    }
    bh_unlock_sock(sk);
    return rc;

drop:
    udp_count(sock_net(sk), UDP_MIB_INERRORS, is_udplite);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
}
EXPORT_SYMBOL(udp_queue_rcv_skb);

} // extern "C"

namespace {

// Matches are collected on the kernel stack, so the batch is bounded; __udp4_lib_mcast_deliver
// empties it when it is full.
constexpr int UDP_MCAST_STACK = 64;

} // namespace

extern "C" {

// Delivers one datagram to every collected socket: clones for all but the
// one at final, which gets the packet itself (none: ~0U). The caller keeps
// the sockets and drops its references on them.
static void flush_stack(struct sock **stack, unsigned int count, struct sk_buff *skb, unsigned int final)
{
    struct sk_buff *skb1 = nullptr;
    bool handed_out = false;
    for (unsigned int i = 0; i < count; i++) {
        struct sock *sk = stack[i];
        // With three sockets and final 2, the first two get clones and the third gets the packet.
        // If the second leaves its clone unused, the third receives that clone, and handed_out
        // stays false.
        if (!skb1) {
            handed_out |= i == final;
            skb1 = (i == final) ? skb : skb_clone(skb, GFP_ATOMIC);
        }
        // A failed clone costs this socket the datagram, counted like a full receive buffer, and
        // the loop goes on with the next socket.
        if (!skb1) {
            atomic_inc(&sk->sk_drops);
            udp_count(sock_net(sk), UDP_MIB_RCVBUFERRORS, IS_UDPLITE(sk));
            udp_count(sock_net(sk), UDP_MIB_INERRORS, IS_UDPLITE(sk));
        }
        // A clone the socket did not consume serves the next one.
        if (skb1 && udp_queue_rcv_skb(sk, skb1) <= 0)
            skb1 = nullptr;
    }
    if (skb1)
        kfree_skb(skb1);
    // The last socket may have been served by a clone an earlier one left
    // over (an encapsulation socket asks to resubmit instead of taking it):
    // the packet that was to go to it is ours to free then.
    if (final < count && !handed_out)
        consume_skb(skb);
}

} // extern "C"

namespace {

bool mcast_match(struct net *net, struct sock *sk, unsigned short hnum, __be16 rmt_port,
                 __be32 loc_addr, __be16 loc_port, __be32 rmt_addr, int dif)
{
    struct inet_sock *inet = inet_sk(sk);
    (void)loc_port;
    // Fields the socket has left unset match anything, and those it has set must agree. The
    // group's source filter has the last word.
    return net_eq(sock_net(sk), net) && udp_sk(sk)->udp_port_hash == hnum &&
           !ipv6_only_sock(sk) && !(inet->inet_daddr && inet->inet_daddr != rmt_addr) &&
           !(inet->inet_dport && inet->inet_dport != rmt_port) &&
           !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) &&
           !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) &&
           ip_mc_sf_allow(sk, loc_addr, rmt_addr, dif);
}

} // namespace

extern "C" {

static int __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udphdr *uh,
                                    __be32 saddr, __be32 daddr, struct udp_table *udptable)
{
    struct sock *sk, *stack[UDP_MCAST_STACK];
    struct hlist_nulls_node *node;
    unsigned short hnum = ntohs(uh->dest);
    struct udp_hslot *hslot = udp_hashslot(udptable, net, hnum);
    int dif = skb->dev->ifindex;
    unsigned int count = 0;

    // The chain is walked under its lock instead of RCU, so no socket can leave or move while
    // matches are collected.
    spin_lock(&hslot->lock);
    sk_nulls_for_each(sk, node, &hslot->head) {
        if (!mcast_match(net, sk, hnum, uh->source, daddr, uh->dest, saddr, dif))
            continue;
        // A full batch gets clones once another match follows; the packet
        // stays for the later sockets (the last of a batch that is all
        // takes the packet itself below).
        if (count == UDP_MCAST_STACK) {
            flush_stack(stack, count, skb, ~0U);
            count = 0;
        }
        stack[count++] = sk;
    }
    // References are taken before the lock goes, as the delivery below runs without it.
    for (unsigned int i = 0; i < count; i++)
        sock_hold(stack[i]);
    spin_unlock(&hslot->lock);

    if (count) {
        flush_stack(stack, count, skb, count - 1);
        for (unsigned int i = 0; i < count; i++)
            sock_put(stack[i]);
    } else {
        kfree_skb(skb);
    }
    return 0;
}

} // extern "C"

namespace {

// Sets up checksum verification: 0, or non-zero for a checksum error.
int udp4_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
    const struct iphdr *iph = ip_hdr(skb);
    // The control block holds leftovers of earlier layers, so both fields are set before they are
    // used. Full coverage is the default, which the UDP-Lite setup may reduce.
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;

    if (proto == IPPROTO_UDPLITE) {
        int err = udplite_checksum_init(skb, uh);
        if (err)
            return err;
    }
    // A zero field says the sender computed no checksum, so there is nothing left to verify.
    if (uh->check == 0) {
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    } else if (skb->ip_summed == CHECKSUM_COMPLETE) {
        // The device has summed the whole datagram. Together with the pseudo-header a correct one
        // folds to 0; if it does not, the software check decides later.
        if (!csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb->len, (unsigned short)proto,
                               skb->csum))
            skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
    if (!skb_csum_unnecessary(skb))
        skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)skb->len,
                                       (unsigned short)proto, 0);
    return 0;
}

} // namespace

extern "C" {

// Delivers one datagram and takes over the buffer. It returns 0 when done, or a negative protocol
// number if an encapsulation hook wants the payload processed as that protocol.
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
    struct sock *sk;
    struct udphdr *uh;
    unsigned short ulen;
    struct rtable *rt = skb_rtable(skb);
    __be32 saddr, daddr;
    struct net *net = dev_net(skb->dev);

    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        goto drop;

    uh = udp_hdr(skb);
    ulen = ntohs(uh->len);
    saddr = ip_hdr(skb)->saddr;
    daddr = ip_hdr(skb)->daddr;

    if (ulen > skb->len)
        goto short_packet;
    if (proto == IPPROTO_UDP) {
        // UDP-Lite's length field is its coverage: checked with the sum.
        if (ulen < sizeof(*uh) || pskb_trim_rcsum(skb, ulen))
            goto short_packet;
        // Trimming can move the header data, so the pointer is fetched again.
        uh = udp_hdr(skb);
    }
    if (udp4_csum_init(skb, uh, proto))
        goto csum_error;

    // Set by udp_v4_early_demux. Its reference passes from the buffer to this function, which
    // drops it after queueing.
    sk = skb_steal_sock(skb);
    if (sk) {
        struct dst_entry *dst = skb_dst(skb);
        if (sk->sk_rx_dst != dst) {
            // The swap is atomic, so if two CPUs replace the cached route at once, each releases a
            // different old one. The clone gives the cache its own reference.
            struct dst_entry *old = xchg(&sk->sk_rx_dst, dst_clone(dst));
            dst_release(old);
        }
        int ret = udp_queue_rcv_skb(sk, skb);
        sock_put(sk);
        // A positive result resubmits the payload as that protocol.
        return ret > 0 ? -ret : 0;
    }

    if (rt->rt_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))
        return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, udptable);

    sk = __udp4_lib_lookup(dev_net(skb_dst(skb)->dev), saddr, uh->source, daddr, uh->dest,
                           inet_iif(skb), udptable);
    if (sk) {
        int ret = udp_queue_rcv_skb(sk, skb);
        sock_put(sk);
        return ret > 0 ? -ret : 0;
    }

    // With no socket there is no socket policy to consult, so the check runs against the general
    // one before the sender gets any answer.
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto drop;
    hx_reset(skb);

    // No socket: an unverified datagram is checked before anyone answers.
    if (udp_lib_checksum_complete(skb))
        goto csum_error;
    udp_count(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
    // Tells the sender that the port is closed; a connected sender sees this as ECONNREFUSED
    // through its own __udp4_lib_err.
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;

short_packet:
    net_dbg_ratelimited("UDP%s: short packet: From %pI4:%u %d/%d to %pI4:%u\n",
                        proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr, ntohs(uh->source), ulen,
                        skb->len, &daddr, ntohs(uh->dest));
    goto drop;

csum_error:
    net_dbg_ratelimited("UDP%s: bad checksum. From %pI4:%u to %pI4:%u ulen %d\n",
                        proto == IPPROTO_UDPLITE ? "Lite" : "", &saddr, ntohs(uh->source),
                        &daddr, ntohs(uh->dest), ulen);
    // A bad checksum counts twice, here under its own number and below with the general errors.
    // Short packets go straight to the general count.
    udp_count(net, UDP_MIB_CSUMERRORS, proto == IPPROTO_UDPLITE);
drop:
    udp_count(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
    kfree_skb(skb);
    return 0;
}

int udp_rcv(struct sk_buff *skb)
{
    return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}

} // extern "C"

// ---- early demultiplexing ------------------------------------------------------------------

namespace {

// The only socket of a multicast port, or none.
struct sock *__udp4_lib_mcast_demux_lookup(struct net *net, __be16 loc_port, __be32 loc_addr,
                                           __be16 rmt_port, __be32 rmt_addr, int dif)
{
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    unsigned short hnum = ntohs(loc_port);
    unsigned int count, slot = udp_hashfn(net, hnum, udp_table.mask);
    struct udp_hslot *hslot = &udp_table.hash[slot];

    // A crowded slot is not worth the walk.
    if (hslot->count > 10)
        return nullptr;
    rcu_read_lock();
begin:
    count = 0;
    result = nullptr;
    sk_nulls_for_each_rcu(sk, node, &hslot->head) {
        if (mcast_match(net, sk, hnum, rmt_port, loc_addr, loc_port, rmt_addr, dif)) {
            result = sk;
            ++count;
        }
    }
    if (get_nulls_value(node) != slot)
        goto begin;
    if (result) {
        // With several receivers the buffer cannot belong to one of them, so the normal multicast
        // delivery handles it. Giving up is harmless at each point here, because early
        // demultiplexing is only a shortcut.
        if (count != 1 || !sock_hold_not_zero(result))
            result = nullptr;
        else if (!mcast_match(net, result, hnum, rmt_port, loc_addr, loc_port, rmt_addr, dif)) {
            sock_put(result);
            result = nullptr;
        }
    }
    rcu_read_unlock();
    return result;
}

// Only the first socket of the secondary slot is examined: a connected
// socket bound to exactly this pair of addresses and ports.
struct sock *__udp4_lib_demux_lookup(struct net *net, __be16 loc_port, __be32 loc_addr,
                                     __be16 rmt_port, __be32 rmt_addr, int dif)
{
    struct sock *sk, *result;
    struct hlist_nulls_node *node;
    unsigned short hnum = ntohs(loc_port);
    // Must be the same formula as udp4_portaddr_hash, or the search would look in the wrong chain.
    unsigned int hash2 = jhash_1word((u32)loc_addr, net_hash_mix(net)) ^ hnum;
    unsigned int slot2 = hash2 & udp_table.mask;
    struct udp_hslot *hslot2 = &udp_table.hash2[slot2];

    // Used twice: to find the socket and, once a reference is held, to make sure it is still the
    // same one and was not reused in between.
    auto matches = [&](struct sock *s) {
        struct inet_sock *inet = inet_sk(s);
        return net_eq(sock_net(s), net) && inet->inet_daddr == rmt_addr &&
               inet->inet_dport == rmt_port && inet->inet_rcv_saddr == loc_addr &&
               inet->inet_num == hnum && (!s->sk_bound_dev_if || s->sk_bound_dev_if == dif);
    };
    rcu_read_lock();
    result = nullptr;
    hlist_nulls_for_each_entry_rcu(sk, node, &hslot2->head, __sk_common.skc_portaddr_node) {
        if (matches(sk))
            result = sk;
        break;
    }
    if (result) {
        if (!sock_hold_not_zero(result))
            result = nullptr;
        else if (!matches(result)) {
            sock_put(result);
            result = nullptr;
        }
    }
    rcu_read_unlock();
    return result;
}

} // namespace

extern "C" {

void udp_v4_early_demux(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    const struct iphdr *iph;
    const struct udphdr *uh;
    struct sock *sk;
    int dif = skb->dev->ifindex;

    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct udphdr)))
        return;
    iph = ip_hdr(skb);
    uh = udp_hdr(skb);

    // Multicast and broadcast go by port and group, and unicast needs an exact connected match.
    // The datagram's destination is the local side in both calls.
    if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST)
        sk = __udp4_lib_mcast_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr,
                                           dif);
    else if (skb->pkt_type == PACKET_HOST)
        sk = __udp4_lib_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif);
    else
        return;
    if (!sk)
        return;

    // The buffer now owns the lookup's reference. The destructor drops it if the buffer is freed
    // before __udp4_lib_rcv takes the socket over.
    skb->sk = sk;
    skb->destructor = sock_edemux;
    // The cached input route, revalidated when obsolete, without a reference.
    struct dst_entry *dst = sk->sk_rx_dst;
    // An obsolete route is asked whether it still holds; a null answer leaves the buffer without
    // one, and the normal input routing runs.
    if (dst && dst->obsolete)
        dst = dst->ops->check(dst, 0);
    if (dst)
        skb_dst_set_noref(skb, dst);
}

void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
    struct inet_sock *inet;
    // skb->data points at the quoted IP header of the datagram this host once sent, and the
    // transport header at the ICMP message. The header length counts 32-bit words, so 5 gives 20
    // bytes to the quoted UDP header.
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    struct udphdr *uh = (struct udphdr *)(skb->data + (iph->ihl << 2));
    const int type = ((struct icmphdr *)skb_transport_header(skb))->type;
    const int code = ((struct icmphdr *)skb_transport_header(skb))->code;
    struct sock *sk;
    int harderr;
    int err;
    struct net *net = dev_net(skb->dev);

    // The quoted packet was outgoing, so its destination is the remote side here and its source
    // the local one.
    sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex,
                           udptable);
    if (!sk) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }

    err = 0;
    harderr = 0;
    inet = inet_sk(sk);

    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        goto out;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = 1;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            // The path MTU is updated in any case. The application hears of it as EMSGSIZE only if
            // path MTU discovery is not turned off for the socket.
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = 1;
                break;
            }
            goto out;
        }
        err = EHOSTUNREACH;
        // Codes beyond the table keep EHOSTUNREACH and count as soft; the bound protects the array
        // access.
        if (code <= NR_ICMP_UNREACH) {
            harderr = icmp_err_convert[code].fatal;
            err = icmp_err_convert[code].errno;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        goto out;
    }

    // Extended errors are queued with the quoted data; otherwise only hard
    // errors of connected sockets are reported.
    if (!inet->recverr) {
        // An unconnected socket may talk to many peers and could not tell which one failed, so
        // without extended errors it is told nothing.
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else {
        ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}

void udp_err(struct sk_buff *skb, u32 info)
{
    __udp4_lib_err(skb, info, &udp_table);
}

} // extern "C"

// ---- the protocol --------------------------------------------------------------------------

extern "C" {

// SLAB_DESTROY_BY_RCU lets lookups walk chains without locks: freed socket memory remains socket
// memory until the readers are done, though it may already be reused. The clear_sk hook belongs to
// this, as the chain pointers must survive when a reused socket is zeroed.
struct proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = __udp_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .memory_allocated = &udp_memory_allocated,
    .sysctl_mem = sysctl_udp_mem,
    .sysctl_wmem = &sysctl_udp_wmem_min,
    .sysctl_rmem = &sysctl_udp_rmem_min,
    .max_header = LL_MAX_HEADER,
    .obj_size = sizeof(struct udp_sock),
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .h = { .udp_table = &udp_table },
    .owner = THIS_MODULE,
    .name = "UDP",
};
EXPORT_SYMBOL(udp_prot);

} // extern "C"
