// ICMPv6 ping sockets: the IPv6 send path of the shared ping code, the
// IPv6 services it calls through pingv6_ops, the socket kind
// (SOCK_DGRAM, protocol 58) and /proc/net/icmp6.
#include <tovra/ping.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/icmpv6.h>
#include <tovra/addrconf.h>
#include <tovra/udp.h>
#include <tovra/rawv6.h>
#include <tovra/net_namespace.h>
#include <tovra/sock.h>
#include <tovra/socket.h>
#include <tovra/security.h>
#include <tovra/fs.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file_net.h>
#include <tovra/module.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/icmpv6.h>

namespace {

// What the shared code finds while IPv6 ping is not registered.
int dummy_ipv6_recv_error(struct sock *, struct msghdr *, int, int *)
{
    return -EAFNOSUPPORT;
}

void dummy_ip6_datagram_recv_ctl(struct sock *, struct msghdr *, struct sk_buff *)
{
}

int dummy_icmpv6_err_convert(u8, u8, int *)
{
    return -EAFNOSUPPORT;
}

void dummy_ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *)
{
}

int dummy_ipv6_chk_addr(struct net *, const struct in6_addr *, const struct net_device *, int)
{
    return 0;
}

extern "C" {
static int ping_v6_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct icmp6hdr user_icmph;
    const struct in6_addr *daddr;
    int iif = 0;

    pr_debug("ping_v6_sendmsg(sk=%p,sk->num=%u)\n", inet, inet->inet_num);
    int err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    if (msg->msg_name) {
        auto *u = (struct sockaddr_in6 *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*u) || u->sin6_family != AF_INET6)
            return -EINVAL;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)u->sin6_scope_id)
            return -EINVAL;
        daddr = &u->sin6_addr;
        iif = (int)u->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk_v6_daddr(sk);
    }
    if (!iif)
        iif = sk->sk_bound_dev_if;

    int addr_type = ipv6_addr_type(daddr);
    if (ipv6_addr_needs_scope_id(addr_type) && !iif)
        return -EINVAL;
    if (addr_type & ADDR6_MAPPED)
        return -EINVAL;

    struct flowi6 fl6 = {};
    fl6.flowi6_proto = IPPROTO_ICMPV6;
    fl6.saddr = np->saddr;
    fl6.daddr = *daddr;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.icmpt.type = user_icmph.icmp6_type;
    fl6.uli.icmpt.code = user_icmph.icmp6_code;
    security_sk_classify_flow(sk, (struct flowi *)&fl6);

    // A scoped destination leaves by the interface it was checked against.
    fl6.flowi6_oif = iif;
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
        fl6.flowi6_oif = np->mcast_oif;
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->ucast_oif;

    struct dst_entry *dst = ip6_sk_dst_lookup_flow(sk, &fl6, daddr);
    if (IS_ERR(dst))
        return (int)PTR_ERR(dst);
    struct rt6_info *rt = dst_rt6_info(dst);

    struct pingfakehdr pfh;
    memset(&pfh, 0, sizeof(pfh));
    auto *hdr = (struct icmp6hdr *)&pfh.icmph;
    hdr->icmp6_type = user_icmph.icmp6_type;
    hdr->icmp6_code = user_icmph.icmp6_code;
    hdr->icmp6_cksum = 0;
    hdr->icmp6_identifier = inet->inet_sport;
    hdr->icmp6_sequence = user_icmph.icmp6_sequence;
    pfh.iov = msg->msg_iov;
    pfh.wcheck = 0;
    pfh.family = AF_INET6;

    int hlimit = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
    if (hlimit < 0)
        hlimit = ip6_dst_hoplimit(dst);

    lock_sock(sk);
    err = ip6_append_data(sk, ping_getfrag, &pfh, (int)len, 0, hlimit, np->tclass, nullptr, &fl6,
                          rt, MSG_DONTWAIT, np->dontfrag);
    if (err) {
        ICMP6_INC_STATS(sock_net(sk), rt->rt6i_idev, ICMP6_MIB_OUTERRORS);
        ip6_flush_pending_frames(sk);
    } else {
        err = icmpv6_push_pending_frames(sk, &fl6, hdr, (int)len);
    }
    release_sock(sk);

    dst_release(dst);
    return err ? err : (int)len;
}
}

} // namespace

extern "C" {

struct inet_protosw pingv6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_ICMPV6,
    .prot = &pingv6_prot,
    .ops = &inet6_dgram_ops,
    .no_check = 0,
    // Not INET_PROTOSW_REUSE: a second socket could bind another's
    // identifier and take its replies.
    .flags = 0,
};

} // extern "C"

namespace {

extern "C" {
static void *ping_v6_seq_start(struct seq_file *seq, loff_t *pos)
{
    return ping_seq_start(seq, pos, AF_INET6);
}

static int ping_v6_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    auto *sk = (struct sock *)v;
    struct inet_sock *inet = inet_sk(sk);
    int bucket = ((struct ping_iter_state *)seq->private_)->bucket;
    ip6_dgram_sock_seq_show(seq, sk, ntohs(inet->inet_sport), ntohs(inet->inet_dport), bucket);
    return 0;
}
}

const struct file_operations ping_v6_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_seq_open,
    .release = seq_release_net,
};

} // namespace

extern "C" {

struct ping_seq_afinfo ping_v6_seq_afinfo = {
    .name = "icmp6",
    .family = AF_INET6,
    .seq_fops = &ping_v6_seq_fops,
    .seq_ops = {
        .start = ping_v6_seq_start,
        .stop = ping_seq_stop,
        .next = ping_seq_next,
        .show = ping_v6_seq_show,
    },
};

} // extern "C"

namespace {

extern "C" {
static int ping_v6_proc_init_net(struct net *net)
{
    return ping_proc_register(net, &ping_v6_seq_afinfo);
}

static void ping_v6_proc_exit_net(struct net *net)
{
    ping_proc_unregister(net, &ping_v6_seq_afinfo);
}
}

} // namespace

extern "C" {

struct pernet_operations ping_v6_net_ops = {
    .init = ping_v6_proc_init_net,
    .exit = ping_v6_proc_exit_net,
};

} // extern "C"

namespace {

void pingv6_set_stubs(void)
{
    pingv6_ops.ipv6_recv_error = dummy_ipv6_recv_error;
    pingv6_ops.ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl;
    pingv6_ops.ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl;
    pingv6_ops.icmpv6_err_convert = dummy_icmpv6_err_convert;
    pingv6_ops.ipv6_icmp_error = dummy_ipv6_icmp_error;
    pingv6_ops.ipv6_chk_addr = dummy_ipv6_chk_addr;
}

} // namespace

extern "C" {

struct proto pingv6_prot = {
    .close = ping_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .sendmsg = ping_v6_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(struct raw6_sock),
    .owner = THIS_MODULE,
    .name = "PINGv6",
};
EXPORT_SYMBOL_GPL(pingv6_prot);

int pingv6_init(void)
{
    int ret = register_pernet_subsys(&ping_v6_net_ops);
    if (ret)
        return ret;
    pingv6_ops.ipv6_recv_error = ipv6_recv_error;
    pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
    pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
    pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
    pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
    pingv6_ops.ipv6_chk_addr = ipv6_chk_addr;
    return inet6_register_protosw(&pingv6_protosw);
}

void pingv6_exit(void)
{
    pingv6_set_stubs();
    unregister_pernet_subsys(&ping_v6_net_ops);
    inet6_unregister_protosw(&pingv6_protosw);
}

} // extern "C"
