// Raw IPv4 sockets. Each is hashed by its protocol from creation to close;
// local delivery offers every packet to the sockets of its protocol before
// the protocol's handler, ICMP receive offers the errors about what they
// sent. Sending builds the IPv4 header through the corking engine, or takes
// the caller's header whole when the header-included option is on.
#include <tovra/net/xfrm_glue.h>
#include <tovra/raw.h>
#include <tovra/mroute.h>
#include <tovra/icmp.h>
#include <tovra/ip.h>
#include <tovra/inet_sock.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/snmp.h>
#include <tovra/udp.h>
#include <tovra/sock.h>
#include <tovra/netdevice.h>
#include <tovra/slab.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/ioctls.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/uio.h>
#include <tovra/ferrowan.h>
#include <tovra/security.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file_net.h>
#include <tovra/net_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/checksum.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/sockios.h>

extern "C" {

struct raw_hashinfo raw_v4_hashinfo = {
    .lock = __RW_LOCK_UNLOCKED(raw_v4_hashinfo.lock),
    .ht = {},
};

void raw_hash_sk(struct sock *sk)
{
    struct raw_hashinfo *h = sk->sk_prot->h.raw_hash;
    struct hlist_head *head = &h->ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)];
    write_lock_bh(&h->lock);
    sk_add_node(sk, head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    write_unlock_bh(&h->lock);
}
EXPORT_SYMBOL_GPL(raw_hash_sk);

void raw_unhash_sk(struct sock *sk)
{
    struct raw_hashinfo *h = sk->sk_prot->h.raw_hash;
    write_lock_bh(&h->lock);
    if (sk_del_node_init(sk))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    write_unlock_bh(&h->lock);
}
EXPORT_SYMBOL_GPL(raw_unhash_sk);

struct sock *__raw_v4_lookup(struct net *net, struct sock *sk, unsigned short num,
                             __be32 raddr, __be32 laddr, int dif)
{
    for (; sk; sk = sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node)
                                      : nullptr) {
        struct inet_sock *inet = inet_sk(sk);
        if (net_eq(sock_net(sk), net) && inet->inet_num == num &&
            !(inet->inet_daddr && inet->inet_daddr != raddr) &&
            !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
            !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
            return sk;
    }
    return nullptr;
}

} // extern "C"

namespace {

// A link-scope flag in a lookup's type of service.
constexpr u8 LINK_TOS_ONLINK = 0x01;

struct sock *bucket_first(struct hlist_head *head)
{
    return hlist_empty(head) ? nullptr : hlist_entry(head->first, struct sock, sk_node);
}

struct sock *next_in_bucket(struct sock *sk)
{
    return sk->sk_node.next ? hlist_entry(sk->sk_node.next, struct sock, sk_node) : nullptr;
}

// Whether the socket's ICMP filter drops this packet (a packet too short
// for an ICMP header is dropped too).
bool icmp_filter_drops(const struct sock *sk, const struct sk_buff *skb)
{
    struct icmphdr _hdr;
    const auto *hdr = (const struct icmphdr *)skb_header_pointer(skb, skb_transport_offset(skb),
                                                                 sizeof(_hdr), &_hdr);
    if (!hdr)
        return true;
    if (hdr->type < 32)
        return (raw_sk(sk)->filter.data >> hdr->type) & 1;
    return false;
}

} // namespace

extern "C" {

static int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    ipv4_pktinfo_prepare(sk, skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    return NET_RX_SUCCESS;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    hx_reset(skb);
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    raw_rcv_skb(sk, skb);
    return 0;
}

int raw_local_deliver(struct sk_buff *skb, int protocol)
{
    int hash = protocol & (RAW_HTABLE_SIZE - 1);
    struct hlist_head *head = &raw_v4_hashinfo.ht[hash];
    if (hlist_empty(head))
        return 0;

    // Matched by the protocol being delivered, not the header's: a tunnel
    // handler hands its packet back as the inner protocol, whose raw
    // sockets are offered it then.
    const struct iphdr *iph = ip_hdr(skb);
    struct net *net = dev_net(skb->dev);
    int delivered = 0;
    read_lock(&raw_v4_hashinfo.lock);
    struct sock *sk = __raw_v4_lookup(net, bucket_first(head), (unsigned short)protocol,
                                      iph->saddr, iph->daddr, skb->dev->ifindex);
    while (sk) {
        delivered = 1;
        if (protocol != IPPROTO_ICMP || !icmp_filter_drops(sk, skb)) {
            struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
            if (clone)
                raw_rcv(sk, clone);
        }
        sk = __raw_v4_lookup(net, next_in_bucket(sk), (unsigned short)protocol,
                             iph->saddr, iph->daddr, skb->dev->ifindex);
    }
    read_unlock(&raw_v4_hashinfo.lock);
    return delivered;
}

} // extern "C"

namespace {

void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
    struct inet_sock *inet = inet_sk(sk);
    const struct icmphdr *icmph = icmp_hdr(skb);
    int type = icmph->type;
    int code = icmph->code;

    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_sk_update_pmtu(skb, sk, info);
    else if (type == ICMP_REDIRECT) {
        ipv4_sk_redirect(skb, sk);
        return;
    }
    // Without extended errors only a connected socket hears of errors.
    if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
        return;

    int err;
    bool harderr = false;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        if (code > NR_ICMP_UNREACH)
            break;
        err = icmp_err_convert[code].errno;
        harderr = icmp_err_convert[code].fatal;
        if (code == ICMP_FRAG_NEEDED) {
            harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
            err = EMSGSIZE;
        }
        break;
    }

    if (inet->recverr) {
        const struct iphdr *iph = (const struct iphdr *)skb->data;
        u8 *payload = skb->data + (iph->ihl << 2);
        if (inet->hdrincl)
            payload = skb->data;
        ip_icmp_error(sk, skb, err, 0, info, payload);
    }
    if (inet->recverr || harderr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
}

} // namespace

extern "C" void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
    int hash = protocol & (RAW_HTABLE_SIZE - 1);
    read_lock(&raw_v4_hashinfo.lock);
    struct hlist_head *head = &raw_v4_hashinfo.ht[hash];
    if (!hlist_empty(head)) {
        const struct iphdr *iph = (const struct iphdr *)skb->data;
        struct net *net = dev_net(skb->dev);
        int dif = skb->dev->ifindex;
        struct sock *sk = __raw_v4_lookup(net, bucket_first(head), (unsigned short)protocol,
                                          iph->daddr, iph->saddr, dif);
        while (sk) {
            raw_err(sk, skb, info);
            sk = __raw_v4_lookup(net, next_in_bucket(sk), (unsigned short)protocol, iph->daddr,
                                 iph->saddr, dif);
        }
    }
    read_unlock(&raw_v4_hashinfo.lock);
}

// ---- Sending ------------------------------------------------------------------------------

namespace {

// A caller-built datagram, sent as it is but for the fields the kernel
// owns (total length, identification, checksum, a zero source).
int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, void *from, size_t length,
                    struct rtable **rtp, unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    struct rtable *rt = *rtp;
    int err;

    if (length < sizeof(struct iphdr))
        return -EINVAL;
    if (length > rt->dst.dev->mtu) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, rt->dst.dev->mtu);
        return -EMSGSIZE;
    }
    if (flags & MSG_PROBE)
        return 0;

    {
        unsigned int hlen = LL_RESERVED_SPACE(rt->dst.dev);
        unsigned int tlen = rt->dst.dev->needed_tailroom;
        struct sk_buff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15,
                                                  flags & MSG_DONTWAIT, &err);
        struct iphdr *iph;
        unsigned int iphlen;
        if (!skb)
            goto error;
        skb_reserve(skb, (int)hlen);
        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        skb_dst_set(skb, &rt->dst);
        *rtp = nullptr;

        skb_reset_network_header(skb);
        iph = ip_hdr(skb);
        skb_put(skb, (unsigned int)length);
        skb->ip_summed = CHECKSUM_NONE;
        skb->transport_header = skb->network_header;
        err = -EFAULT;
        if (memcpy_fromiovecend((unsigned char *)iph, (const struct iovec *)from, 0,
                                (int)length))
            goto error_free;

        iphlen = iph->ihl * 4;
        // The caller's header length must lie inside what it sent.
        err = -EINVAL;
        if (iphlen > length)
            goto error_free;
        if (iphlen >= sizeof(*iph)) {
            if (!iph->saddr)
                iph->saddr = fl4->saddr;
            iph->check = 0;
            iph->tot_len = htons((u16)length);
            // Unfragmentable datagrams keep a zero identification.
            if (!iph->id && (!(iph->frag_off & htons(IP_DF)) || skb->local_df))
                __ip_select_ident(iph, &rt->dst, 0);
            iph->check = ip_fast_csum((unsigned char *)iph, iph->ihl);
        }
        // The type is the first byte past the caller's header.
        if (iph->protocol == IPPROTO_ICMP && length >= iphlen + 1)
            icmp_out_count(net, skb_transport_header(skb)[iphlen]);

        err = HX_HOOK(HXPROTO_IPV4, HX_INET_LOCAL_OUT, skb, nullptr, rt->dst.dev, dst_output);
        if (err > 0)
            err = net_xmit_errno(err);
        if (!err)
            return 0;
        goto error;
    error_free:
        kfree_skb(skb);
    }
error:
    IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    if (err == -ENOBUFS && !inet->recverr)
        err = 0;
    return err;
}

} // namespace

void (*raw_sendmsg_routed_hook)(struct sock *sk);

namespace {

// The ICMP type and code of the message about to be sent: the first two
// user bytes, which may lie in different vectors.
int raw_probe_proto_opt(struct flowi4 *fl4, struct msghdr *msg)
{
    if (fl4->flowi4_proto != IPPROTO_ICMP)
        return 0;
    int probed = 0;
    for (size_t i = 0; i < msg->msg_iovlen && probed < 2; i++) {
        const struct iovec *iov = &msg->msg_iov[i];
        if (!iov->iov_len)
            continue;
        u8 bytes[2];
        size_t n = iov->iov_len < (size_t)(2 - probed) ? iov->iov_len : (size_t)(2 - probed);
        if (copy_from_user(bytes, user_ptr<void>(iov->iov_base), n))
            return -EFAULT;
        for (size_t k = 0; k < n; k++) {
            if (probed == 0)
                fl4->uli.icmpt.type = bytes[k];
            else
                fl4->uli.icmpt.code = bytes[k];
            probed++;
        }
    }
    return 0;
}

} // namespace

extern "C" {

static int raw_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    // The option may change under a send (its set-up takes the socket's
    // lock, which this send does not): read once, one way is taken all
    // through.
    const bool hdrincl = inet->hdrincl;
    struct ipcm_cookie ipc = {};
    struct rtable *rt = nullptr;
    struct flowi4 fl4 = {};
    struct ip_options_data opt_copy;
    __be32 daddr, saddr;
    int free = 0;
    u8 tos;
    int err;

    err = -EMSGSIZE;
    if (len > 0xFFFF)
        goto out;
    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;

    if (msg->msg_namelen) {
        auto *usin = (struct sockaddr_in *)msg->msg_name;
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(*usin))
            goto out;
        if (usin->sin_family != AF_INET) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_info("%s: %s forgot to set AF_INET. Fix it!\n", __func__, current->comm);
            }
            err = -EAFNOSUPPORT;
            if (usin->sin_family)
                goto out;
        }
        daddr = usin->sin_addr.s_addr;
    } else {
        err = -EDESTADDRREQ;
        if (sk->sk_state != TCP_ESTABLISHED)
            goto out;
        daddr = inet->inet_daddr;
    }

    ipc.addr = inet->inet_saddr;
    ipc.opt = nullptr;
    ipc.tx_flags = 0;
    ipc.ttl = 0;
    ipc.tos = -1;
    ipc.oif = sk->sk_bound_dev_if;
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sock_net(sk), msg, &ipc);
        if (err)
            goto out;
        if (ipc.opt)
            free = 1;
    }
    saddr = ipc.addr;
    ipc.addr = daddr;

    ip4_datagram_sock_opts(sk, &ipc, &opt_copy);
    if (ipc.opt) {
        err = -EINVAL;
        // Caller-built headers carry their own options.
        if (hdrincl)
            goto done;
        if (ipc.opt->opt.srr) {
            if (!daddr)
                goto done;
            daddr = ipc.opt->opt.faddr;
        }
    }
    tos = (u8)(RT_TOS(ipc.tos >= 0 ? ipc.tos : inet->tos) |
               (sock_flag(sk, SOCK_LOCALROUTE) ? LINK_TOS_ONLINK : 0));
    if (msg->msg_flags & MSG_DONTROUTE)
        tos |= LINK_TOS_ONLINK;
    ip4_datagram_default_oif(sk, daddr, &ipc, &saddr);

    fl4.flowi4_oif = ipc.oif;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = hdrincl ? (u8)IPPROTO_RAW : (u8)sk->sk_protocol;
    fl4.flowi4_flags = (u8)((inet->transparent ? FLOWI_FLAG_ANYSRC : 0) | FLOWI_FLAG_CAN_SLEEP |
                            (hdrincl ? FLOWI_FLAG_KNOWN_NH : 0));
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    if (!hdrincl) {
        err = raw_probe_proto_opt(&fl4, msg);
        if (err)
            goto done;
    }
    security_sk_classify_flow(sk, (struct flowi *)&fl4);
    rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    if (IS_ERR(rt)) {
        err = PTR_ERR(rt);
        rt = nullptr;
        goto done;
    }
    err = -EACCES;
    if ((rt->rt_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto done;
    if (msg->msg_flags & MSG_CONFIRM)
        dst_confirm(&rt->dst);
    if ((msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto done;
    }
    if (auto hook = READ_ONCE(raw_sendmsg_routed_hook))
        hook(sk);

    if (hdrincl) {
        err = raw_send_hdrinc(sk, &fl4, msg->msg_iov, len, &rt, msg->msg_flags);
    } else {
        if (!ipc.addr)
            ipc.addr = fl4.daddr;
        lock_sock(sk);
        err = ip_append_data(sk, &fl4, ip_generic_getfrag, msg->msg_iov, (int)len, 0, &ipc,
                             &rt, msg->msg_flags);
        if (err)
            ip_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE)) {
            err = ip_push_pending_frames(sk, &fl4);
            if (err == -ENOBUFS && !inet->recverr)
                err = 0;
        }
        release_sock(sk);
    }
done:
    if (free)
        kfree(ipc.opt);
    if (rt)
        ip_rt_put(rt);
out:
    if (err < 0)
        return err;
    return (int)len;
}

static void raw_close(struct sock *sk, long timeout)
{
    // The router-alert chain may hold the socket: leave it first.
    ip_ra_control(sk, 0, nullptr);
    sk_common_release(sk);
}

static void raw_destroy(struct sock *sk)
{
    lock_sock(sk);
    ip_flush_pending_frames(sk);
    release_sock(sk);
}

static int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *addr = (struct sockaddr_in *)uaddr;
    if (addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    // A connect changes the state under the socket's lock: tested there,
    // a bind can never land on a socket connected meanwhile.
    lock_sock(sk);
    int err = -EINVAL;
    unsigned int chk_addr_ret;
    if (sk->sk_state != TCP_CLOSE)
        goto out;
    chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    err = -EADDRNOTAVAIL;
    if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
        chk_addr_ret != RTN_BROADCAST)
        goto out;
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    // Groups and broadcasts receive; the device picks the source.
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;
    sk_dst_reset(sk);
    err = 0;
out:
    release_sock(sk);
    return err;
}

static int raw_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int noblock,
                       int flags, int *addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *sin = (struct sockaddr_in *)msg->msg_name;
    int err = -EOPNOTSUPP;
    if (flags & MSG_OOB)
        return err;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);

    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (!err) {
        sock_recv_ts_and_drops(msg, sk, skb);
        if (sin) {
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            sin->sin_port = 0;
            memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = sizeof(*sin);
        }
        if (inet->cmsg_flags)
            ip_cmsg_recv(msg, skb);
        err = (int)((flags & MSG_TRUNC) ? skb->len : copied);
    }
    skb_free_datagram(sk, skb);
    return err;
}

static int raw_init(struct sock *sk)
{
    if (inet_sk(sk)->inet_num == IPPROTO_ICMP)
        raw_sk(sk)->filter.data = 0;
    return 0;
}

} // extern "C"

namespace {

int raw_seticmpfilter(struct sock *sk, user_ptr<char> optval, unsigned int optlen)
{
    if (optlen > sizeof(struct icmp_filter))
        optlen = sizeof(struct icmp_filter);
    if (copy_from_user(&raw_sk(sk)->filter, optval, optlen))
        return -EFAULT;
    return 0;
}

int raw_geticmpfilter(struct sock *sk, user_ptr<char> optval, user_ptr<int> optlen)
{
    int len;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(struct icmp_filter))
        len = sizeof(struct icmp_filter);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &raw_sk(sk)->filter, (unsigned long)len))
        return -EFAULT;
    return 0;
}

} // namespace

extern "C" {

static int raw_setsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                          unsigned int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_seticmpfilter(sk, optval, optlen);
}

static int raw_getsockopt(struct sock *sk, int level, int optname, user_ptr<char> optval,
                          user_ptr<int> optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER)
        return -ENOPROTOOPT;
    if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_geticmpfilter(sk, optval, optlen);
}

static int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, user_ptr<int>(arg));
    }
    case FIONREAD: {
        int amount = 0;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = (int)skb->len;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, user_ptr<int>(arg));
    }
    default:
        return ipmr_ioctl(sk, cmd, user_ptr<void>(arg));
    }
}

struct proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(struct raw_sock),
    .h = { .raw_hash = &raw_v4_hashinfo },
    .owner = THIS_MODULE,
    .name = "RAW",
};

} // extern "C"

// ---- /proc/net/raw --------------------------------------------------------------------------

namespace {

struct raw_iter_state *raw_seq_private(struct seq_file *seq)
{
    return (struct raw_iter_state *)seq->private_;
}

struct sock *raw_get_first(struct seq_file *seq)
{
    struct raw_iter_state *state = raw_seq_private(seq);
    for (state->bucket = 0; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
        struct sock *sk;
        sk_for_each(sk, &state->h->ht[state->bucket])
            if (net_eq(sock_net(sk), seq_file_net(seq)))
                return sk;
    }
    return nullptr;
}

struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
    struct raw_iter_state *state = raw_seq_private(seq);
    do {
        sk = next_in_bucket(sk);
        while (!sk && ++state->bucket < RAW_HTABLE_SIZE)
            sk = bucket_first(&state->h->ht[state->bucket]);
    } while (sk && !net_eq(sock_net(sk), seq_file_net(seq)));
    return sk;
}

struct sock *raw_get_idx(struct seq_file *seq, loff_t pos)
{
    struct sock *sk = raw_get_first(seq);
    if (sk)
        while (pos && (sk = raw_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

void raw_sock_seq_show(struct seq_file *seq, struct sock *sp, int i)
{
    struct inet_sock *inet = inet_sk(sp);
    __be32 dest = inet->inet_daddr, src = inet->inet_rcv_saddr;
    seq_printf(seq,
               "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
               i, src, inet->inet_num, dest, 0u, sp->sk_state, sk_wmem_alloc_get(sp),
               sk_rmem_alloc_get(sp), 0, 0UL, 0, from_kuid_munged(seq->user_ns, sock_i_uid(sp)),
               0, sock_i_ino(sp), atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
}

} // namespace

extern "C" {

static int raw_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                        "retrnsmt   uid  timeout inode ref pointer drops\n");
    else
        raw_sock_seq_show(seq, (struct sock *)v, raw_seq_private(seq)->bucket);
    return 0;
}

} // extern "C"

namespace {

const struct seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

} // namespace

extern "C" {

static int raw_v4_seq_open(struct inode *inode, struct file *file)
{
    return raw_seq_open(inode, file, &raw_v4_hashinfo, &raw_seq_ops);
}

} // extern "C"

namespace {

const struct file_operations raw_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw_v4_seq_open,
    .release = seq_release_net,
};

int raw_init_net(struct net *net)
{
    if (!proc_create("raw", 0444, net->proc_net, &raw_seq_fops))
        return -ENOMEM;
    return 0;
}

void raw_exit_net(struct net *net)
{
    remove_proc_entry("raw", net->proc_net);
}

} // namespace

extern "C" {

struct pernet_operations raw_net_ops = {
    .init = raw_init_net,
    .exit = raw_exit_net,
};

void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
    read_lock(&raw_seq_private(seq)->h->lock);
    return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct sock *sk = v == SEQ_START_TOKEN ? raw_get_first(seq)
                                           : raw_get_next(seq, (struct sock *)v);
    ++*pos;
    return sk;
}

void raw_seq_stop(struct seq_file *seq, void *v)
{
    read_unlock(&raw_seq_private(seq)->h->lock);
}

int raw_seq_open(struct inode *ino, struct file *file, struct raw_hashinfo *h,
                 const struct seq_operations *ops)
{
    int err = seq_open_net(ino, file, ops, sizeof(struct raw_iter_state));
    if (err < 0)
        return err;
    auto *i = (struct raw_iter_state *)((struct seq_file *)file->private_data)->private_;
    i->h = h;
    return 0;
}

int raw_proc_init(void)
{
    return register_pernet_subsys(&raw_net_ops);
}

void raw_proc_exit(void)
{
    unregister_pernet_subsys(&raw_net_ops);
}

} // extern "C"
