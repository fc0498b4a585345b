// Ping sockets. A socket enters the table when it gets its identifier (an
// explicit bind, or the automatic one before its first send or connect)
// and leaves it on disconnect or close. Echo replies are delivered by
// identifier; errors about echo requests are found by the quoted one.
#include <tovra/ping.h>
#include <tovra/icmp.h>
#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/inet_sock.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/snmp.h>
#include <tovra/udp.h>
#include <tovra/netns_ipv4.h>
#include <tovra/net_namespace.h>
#include <tovra/sock.h>
#include <tovra/netdevice.h>
#include <tovra/slab.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/ioctls.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/cred.h>
#include <tovra/checksum.h>
#include <tovra/security.h>
#include <tovra/proc_fs.h>
#include <tovra/seq_file_net.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>

extern "C" {
struct ping_table ping_table;
struct pingv6_ops pingv6_ops;
}

namespace {

// A link-scope flag in a lookup's type of service.
constexpr u8 LINK_TOS_ONLINK = 0x01;

} // namespace

extern "C" {

u16 ping_port_rover;

} // extern "C"

namespace {

unsigned int ping_hashfn(const struct net *net, unsigned int num, unsigned int mask)
{
    return (num + ((unsigned int)(unsigned long)net >> 6)) & mask;
}

struct hlist_nulls_head *ping_hashslot(struct ping_table *table, struct net *net,
                                       unsigned int num)
{
    return &table->hash[ping_hashfn(net, num, PING_HTABLE_MASK)];
}

// The chains hold whole sockets through their nulls node; writers hold
// the table lock for writing, readers for reading.
void nulls_add_head(struct hlist_nulls_node *n, struct hlist_nulls_head *h)
{
    struct hlist_nulls_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    if (!is_a_nulls(first))
        first->pprev = &n->next;
    h->first = n;
}

void nulls_del_init(struct hlist_nulls_node *n)
{
    if (hlist_nulls_unhashed(n))
        return;
    *n->pprev = n->next;
    if (!is_a_nulls(n->next))
        n->next->pprev = n->pprev;
    n->pprev = nullptr;
}

struct sock *nulls_sock(struct hlist_nulls_node *node)
{
    return is_a_nulls(node) ? nullptr : container_of(node, struct sock, sk_nulls_node);
}

#define ping_portaddr_for_each(sk, head) \
    for (sk = nulls_sock((head)->first); sk; sk = nulls_sock(sk->sk_nulls_node.next))

bool ident_taken(struct hlist_nulls_head *hlist, struct sock *sk, unsigned short ident,
                 bool reuse_check)
{
    struct sock *sk2;
    ping_portaddr_for_each(sk2, hlist) {
        if (sk2 == sk || inet_sk(sk2)->inet_num != ident)
            continue;
        if (reuse_check && sk2->sk_reuse && sk->sk_reuse)
            continue;
        return true;
    }
    return false;
}

} // namespace

extern "C" {

int ping_get_port(struct sock *sk, unsigned short ident)
{
    write_lock_bh(&ping_table.lock);
    struct hlist_nulls_head *hlist;
    if (ident == 0) {
        u16 result = (u16)(ping_port_rover + 1);
        u32 i;
        for (i = 0; i < (1U << 16); i++, result++) {
            if (!result)
                result++;       // identifier 0 means none
            hlist = ping_hashslot(&ping_table, sock_net(sk), result);
            if (!ident_taken(hlist, sk, result, false))
                break;
        }
        if (i >= (1U << 16)) {
            write_unlock_bh(&ping_table.lock);
            return 1;
        }
        ping_port_rover = ident = result;
    } else {
        hlist = ping_hashslot(&ping_table, sock_net(sk), ident);
        if (ident_taken(hlist, sk, ident, true)) {
            write_unlock_bh(&ping_table.lock);
            return 1;
        }
    }
    inet_sk(sk)->inet_num = ident;
    if (hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        sock_hold(sk);
        nulls_add_head(&sk->sk_nulls_node, hlist);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    }
    write_unlock_bh(&ping_table.lock);
    return 0;
}
EXPORT_SYMBOL_GPL(ping_get_port);

void ping_hash(struct sock *sk)
{
    // Hashing happens in ping_get_port alone.
    pr_debug("ping_hash(sk->port=%u)\n", inet_sk(sk)->inet_num);
    BUG();
}
EXPORT_SYMBOL_GPL(ping_hash);

void ping_unhash(struct sock *sk)
{
    struct inet_sock *isk = inet_sk(sk);
    write_lock_bh(&ping_table.lock);
    if (!hlist_nulls_unhashed(&sk->sk_nulls_node)) {
        nulls_del_init(&sk->sk_nulls_node);
        sock_put(sk);
        isk->inet_num = 0;
        isk->inet_sport = 0;
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    write_unlock_bh(&ping_table.lock);
}
EXPORT_SYMBOL_GPL(ping_unhash);

struct sock *ping_lookup(struct net *net, struct sk_buff *skb, u16 ident)
{
    int dif = skb->dev->ifindex;
    sa_family_t family = skb->protocol == htons(ETH_P_IP) ? AF_INET : AF_INET6;
    read_lock_bh(&ping_table.lock);
    struct hlist_nulls_head *hslot = ping_hashslot(&ping_table, net, ident);
    struct sock *sk, *found = nullptr;
    ping_portaddr_for_each(sk, hslot) {
        struct inet_sock *isk = inet_sk(sk);
        if (!net_eq(sock_net(sk), net) || isk->inet_num != ident || sk->sk_family != family)
            continue;
        if (family == AF_INET && isk->inet_rcv_saddr && isk->inet_rcv_saddr != ip_hdr(skb)->daddr)
            continue;
        if (family == AF_INET6 && !ipv6_addr_any(sk_v6_rcv_saddr(sk)) &&
            !ipv6_addr_equal(sk_v6_rcv_saddr(sk), &ipv6_hdr(skb)->daddr))
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
            continue;
        sock_hold(sk);
        found = sk;
        break;
    }
    read_unlock_bh(&ping_table.lock);
    return found;
}

} // extern "C"

namespace {

// Whether the caller's effective or a supplementary group is in [low, high].
bool ping_group_allowed(struct net *net)
{
    kgid_t low, high;
    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.sysctl_local_ports.lock);
        low = net->ipv4.sysctl_ping_group_range[0];
        high = net->ipv4.sysctl_ping_group_range[1];
    } while (read_seqretry(&net->ipv4.sysctl_local_ports.lock, seq));

    auto in_range = [&](kgid_t g) { return !gid_lt(g, low) && !gid_gt(g, high); };
    if (in_range(current_egid()))
        return true;
    struct group_info *group_info = get_group_info(current_cred()->group_info);
    bool ok = false;
    for (int i = 0; i < group_info->ngroups && !ok; i++)
        ok = in_range(GROUP_AT(group_info, i));
    put_group_info(group_info);
    return ok;
}

} // namespace

extern "C" {

int ping_init_sock(struct sock *sk)
{
    return ping_group_allowed(sock_net(sk)) ? 0 : -EACCES;
}
EXPORT_SYMBOL_GPL(ping_init_sock);

void ping_close(struct sock *sk, long timeout)
{
    pr_debug("ping_close(sk=%p,sk->num=%u)\n", inet_sk(sk), inet_sk(sk)->inet_num);
    sk_common_release(sk);
}
EXPORT_SYMBOL_GPL(ping_close);

} // extern "C"

namespace {

// A family-10 bind: the address must be ours (through the IPv6 table, which
// refuses all while IPv6 is absent); *dev_if gets a link-local scope.
int ping_check_bind_addr6(struct sock *sk, struct inet_sock *isk, struct sockaddr *uaddr,
                          int addr_len, int *dev_if)
{
    struct net *net = sock_net(sk);
    auto *addr = (struct sockaddr_in6 *)uaddr;
    if (addr_len < (int)sizeof(*addr) || addr->sin6_family != AF_INET6)
        return -EINVAL;
    int addr_type = ipv6_addr_type(&addr->sin6_addr);
    bool scoped = ipv6_addr_needs_scope_id(addr_type);
    if (scoped && !addr->sin6_scope_id)
        return -EINVAL;
    rcu_read_lock();
    struct net_device *dev = nullptr;
    if (addr->sin6_scope_id) {
        dev = dev_get_by_index_rcu(net, (int)addr->sin6_scope_id);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
    }
    bool has_addr = pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, dev, scoped) != 0;
    rcu_read_unlock();
    if (!(isk->freebind || isk->transparent || has_addr || addr_type == (int)ADDR6_ANY))
        return -EADDRNOTAVAIL;
    if (scoped)
        *dev_if = (int)addr->sin6_scope_id;
    return 0;
}

int ping_check_bind_addr(struct sock *sk, struct inet_sock *isk, struct sockaddr *uaddr,
                         int addr_len)
{
    struct net *net = sock_net(sk);
    if (sk->sk_family != AF_INET)
        return -EAFNOSUPPORT;
    auto *addr = (struct sockaddr_in *)uaddr;
    if (addr_len < (int)sizeof(*addr))
        return -EINVAL;
    unsigned int chk_addr_ret = inet_addr_type(net, addr->sin_addr.s_addr);
    if (addr->sin_addr.s_addr == htonl(INADDR_ANY))
        chk_addr_ret = RTN_LOCAL;
    if ((sysctl_ip_nonlocal_bind == 0 && isk->freebind == 0 &&
         isk->transparent == 0 && chk_addr_ret != RTN_LOCAL) ||
        chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        return -EADDRNOTAVAIL;
    return 0;
}

} // namespace

extern "C" int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    int dev_if = 0;
    int err = sk->sk_family == AF_INET6
                  ? ping_check_bind_addr6(sk, isk, uaddr, addr_len, &dev_if)
                  : ping_check_bind_addr(sk, isk, uaddr, addr_len);
    if (err)
        return err;
    auto *addr = (struct sockaddr_in *)uaddr;
    // Only an IPv4 request carries an address for an IPv4 socket; with
    // family 0 just the identifier is bound, and any other is refused.
    if (sk->sk_family == AF_INET && addr->sin_family != AF_INET && addr->sin_family != AF_UNSPEC)
        return -EAFNOSUPPORT;
    // The port field sits at one offset in both address kinds.
    unsigned short snum = ntohs(addr->sin_port);

    lock_sock(sk);
    err = -EINVAL;
    if (isk->inet_num != 0)
        goto out;
    {
        __be32 saved_rcv = isk->inet_rcv_saddr, saved_snd = isk->inet_saddr;
        int saved_dev = sk->sk_bound_dev_if;
        struct in6_addr saved_rcv6 = {}, saved_snd6 = {};
        if (sk->sk_family == AF_INET6) {
            auto *addr6 = (struct sockaddr_in6 *)uaddr;
            saved_rcv6 = *sk_v6_rcv_saddr(sk);
            saved_snd6 = inet6_sk(sk)->saddr;
            *sk_v6_rcv_saddr(sk) = inet6_sk(sk)->saddr = addr6->sin6_addr;
            if (dev_if)
                sk->sk_bound_dev_if = dev_if;
        } else if (addr->sin_family == AF_INET) {
            isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
        }
        err = -EADDRINUSE;
        if (ping_get_port(sk, snum) != 0) {
            isk->inet_rcv_saddr = saved_rcv;
            isk->inet_saddr = saved_snd;
            if (sk->sk_family == AF_INET6) {
                *sk_v6_rcv_saddr(sk) = saved_rcv6;
                inet6_sk(sk)->saddr = saved_snd6;
            }
            sk->sk_bound_dev_if = saved_dev;
            goto out;
        }
    }
    inet_bind_finish(sk, snum);
    // An IPv6 socket's bound address is its IPv6 one: locked the same way,
    // so that a disconnect keeps it.
    if (sk->sk_family == AF_INET6 && !ipv6_addr_any(sk_v6_rcv_saddr(sk)))
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    err = 0;
out:
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL_GPL(ping_bind);

// ---- Sending --------------------------------------------------------------------------------

extern "C" int ping_common_sendmsg(int family, struct msghdr *msg, size_t len,
                                   void *user_icmph, size_t icmph_len)
{
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (len < icmph_len)
        return -EINVAL;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (memcpy_fromiovecend((unsigned char *)user_icmph, msg->msg_iov, 0, (int)icmph_len))
        return -EFAULT;
    if (family == AF_INET) {
        auto *icmph = (struct icmphdr *)user_icmph;
        if (icmph->code || icmph->type != ICMP_ECHO)
            return -EINVAL;
    } else {
        auto *bytes = (const u8 *)user_icmph;
        if (bytes[1] || bytes[0] != 128)
            return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ping_common_sendmsg);

extern "C" int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd,
                            struct sk_buff *skb)
{
    auto *pfh = (struct pingfakehdr *)from;
    // Offsets are the message's, whose first 8 bytes are the caller's
    // header: the kernel's own goes there once the sum is known.
    constexpr int hlen = sizeof(struct icmphdr);
    if (offset == 0) {
        if (fraglen < hlen)
            BUG();
        if (csum_partial_copy_fromiovecend((unsigned char *)to + hlen, pfh->iov, hlen,
                                           fraglen - hlen, &pfh->wcheck))
            return -EFAULT;
    } else if (offset < hlen) {
        BUG();
    } else if (csum_partial_copy_fromiovecend((unsigned char *)to, pfh->iov, offset, fraglen,
                                              &pfh->wcheck)) {
        return -EFAULT;
    }
    // The ICMPv6 push adds up the fragments' own sums.
    if (pfh->family == AF_INET6) {
        skb->csum = csum_block_add(skb->csum, pfh->wcheck, odd);
        skb->ip_summed = CHECKSUM_NONE;
        pfh->wcheck = 0;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ping_getfrag);

namespace {

int ping_v4_push_pending_frames(struct sock *sk, struct pingfakehdr *pfh, struct flowi4 *fl4)
{
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    // A probe appends nothing: there is no packet to finish.
    if (!skb)
        return 0;
    pfh->wcheck = csum_partial((char *)&pfh->icmph, sizeof(struct icmphdr), pfh->wcheck);
    pfh->icmph.checksum = csum_fold(pfh->wcheck);
    memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(struct icmphdr));
    skb->ip_summed = CHECKSUM_NONE;
    return ip_push_pending_frames(sk, fl4);
}

} // namespace

extern "C" {

static int ping_v4_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
    struct net *net = sock_net(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct ipcm_cookie ipc = {};
    struct icmphdr user_icmph;
    struct pingfakehdr pfh;
    struct rtable *rt = nullptr;
    struct ip_options_data opt_copy;
    struct flowi4 fl4 = {};
    int free = 0;
    __be32 saddr, daddr, faddr;
    u8 tos;
    int err;

    err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    if (msg->msg_name) {
        auto *usin = (struct sockaddr_in *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin) || usin->sin_family != AF_INET)
            return -EINVAL;
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
    }

    ipc.addr = inet->inet_saddr;
    ipc.opt = nullptr;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.tx_flags = 0;
    ipc.ttl = 0;
    ipc.tos = -1;
    sock_tx_timestamp(sk, &ipc.tx_flags);
    if (msg->msg_controllen) {
        err = ip_cmsg_send(net, msg, &ipc);
        if (err)
            return err;
        if (ipc.opt)
            free = 1;
    }
    ip4_datagram_sock_opts(sk, &ipc, &opt_copy);

    saddr = ipc.addr;
    ipc.addr = faddr = daddr;
    if (ipc.opt && ipc.opt->opt.srr) {
        err = -EINVAL;
        if (!daddr)
            goto out;
        faddr = ipc.opt->opt.faddr;
    }
    tos = (u8)RT_TOS(ipc.tos >= 0 ? ipc.tos : inet->tos);
    if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
        (ipc.opt && ipc.opt->opt.is_strictroute))
        tos |= LINK_TOS_ONLINK;
    ip4_datagram_default_oif(sk, daddr, &ipc, &saddr);

    fl4.flowi4_oif = ipc.oif;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = (u8)sk->sk_protocol;
    fl4.flowi4_flags = (u8)(inet->transparent ? FLOWI_FLAG_ANYSRC : 0);
    fl4.daddr = faddr;
    fl4.saddr = saddr;
    security_sk_classify_flow(sk, (struct flowi *)&fl4);
    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
        err = PTR_ERR(rt);
        rt = nullptr;
        if (err == -ENETUNREACH)
            IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
        goto out;
    }
    err = -EACCES;
    if ((rt->rt_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto out;
    if (msg->msg_flags & MSG_CONFIRM)
        dst_confirm(&rt->dst);
    if ((msg->msg_flags & MSG_PROBE) && !len) {
        err = 0;
        goto out;
    }

    pfh.icmph.type = user_icmph.type;
    pfh.icmph.code = user_icmph.code;
    pfh.icmph.checksum = 0;
    pfh.icmph.un.echo.id = inet->inet_sport;
    pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
    pfh.iov = msg->msg_iov;
    pfh.wcheck = 0;
    pfh.family = AF_INET;

    lock_sock(sk);
    err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, 0, &ipc, &rt,
                         msg->msg_flags);
    if (err)
        ip_flush_pending_frames(sk);
    else
        err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
    release_sock(sk);

out:
    if (rt)
        ip_rt_put(rt);
    if (free)
        kfree(ipc.opt);
    // The corking engine has counted the message as ICMP output already.
    return err ? err : (int)len;
}

} // extern "C"

// ---- Receiving ------------------------------------------------------------------------------

extern "C" int ping_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len,
                            int noblock, int flags, int *addr_len)
{
    struct inet_sock *isk = inet_sk(sk);
    int family = sk->sk_family;
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE) {
        if (family == AF_INET)
            return ip_recv_error(sk, msg, (int)len, addr_len);
        return pingv6_ops.ipv6_recv_error ? pingv6_ops.ipv6_recv_error(sk, msg, (int)len, addr_len)
                                          : -EAFNOSUPPORT;
    }

    int err;
    struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
    if (!err) {
        sock_recv_timestamp(msg, sk, skb);
        if (family == AF_INET) {
            auto *sin = (struct sockaddr_in *)msg->msg_name;
            if (sin) {
                sin->sin_family = AF_INET;
                sin->sin_port = 0;
                sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
                memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
                *addr_len = sizeof(*sin);
            }
            if (isk->cmsg_flags)
                ip_cmsg_recv(msg, skb);
        } else {
            struct ipv6_pinfo *np = inet6_sk(sk);
            auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
            if (sin6) {
                sin6->sin6_family = AF_INET6;
                sin6->sin6_port = 0;
                sin6->sin6_addr = ipv6_hdr(skb)->saddr;
                sin6->sin6_flowinfo = np->sndflow ? ip6_flowinfo(ipv6_hdr(skb)) : 0;
                sin6->sin6_scope_id =
                    ipv6_addr_needs_scope_id(ipv6_addr_type(&sin6->sin6_addr))
                        ? (u32)IP6CB(skb)->iif : 0;
                *addr_len = sizeof(*sin6);
            }
            if (np->rxopt.all && pingv6_ops.ip6_datagram_recv_common_ctl)
                pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
            if (skb->protocol == htons(ETH_P_IPV6)) {
                if (np->rxopt.all && pingv6_ops.ip6_datagram_recv_specific_ctl)
                    pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
            } else if (skb->protocol == htons(ETH_P_IP) && isk->cmsg_flags) {
                ip_cmsg_recv(msg, skb);
            }
        }
        err = (int)copied;
    }
    skb_free_datagram(sk, skb);
    return err;
}
EXPORT_SYMBOL_GPL(ping_recvmsg);

extern "C" int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return -1;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ping_queue_rcv_skb);

extern "C" void ping_rcv(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    // The ICMP header is pulled already: the reply starts just before.
    skb_push(skb, (unsigned int)(skb->data - (u8 *)icmp_hdr(skb)));
    u16 ident = ntohs(icmp_hdr(skb)->un.echo.id);
    struct sock *sk = ping_lookup(net, skb, ident);
    if (sk) {
        struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
        if (skb2)
            ping_queue_rcv_skb(sk, skb2);
        sock_put(sk);
        return;
    }
    pr_debug("no socket, dropping\n");
}
EXPORT_SYMBOL_GPL(ping_rcv);

extern "C" void ping_err(struct sk_buff *skb, int offset, u32 info)
{
    int family;
    struct icmphdr *icmph;
    if (skb->protocol == htons(ETH_P_IP)) {
        family = AF_INET;
        icmph = (struct icmphdr *)(skb->data + offset);
    } else if (skb->protocol == htons(ETH_P_IPV6)) {
        family = AF_INET6;
        icmph = (struct icmphdr *)(skb->data + offset);
    } else {
        return;
    }
    // The error's own header: ICMP and ICMPv6 share the type and code bytes.
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;
    struct net *net = dev_net(skb->dev);

    if (icmph->type != (family == AF_INET ? ICMP_ECHO : 128) || icmph->code != 0)
        return;
    struct sock *sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
    if (!sk)
        return;
    struct inet_sock *inet_sock = inet_sk(sk);
    int err = 0;
    bool harderr = false;
    if (family == AF_INET6) {
        harderr = pingv6_ops.icmpv6_err_convert(type, code, &err) != 0;
        goto report;
    }
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        err = EREMOTEIO;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            if (inet_sock->pmtudisc != IP_PMTUDISC_DONT) {
                err = EMSGSIZE;
                harderr = true;
            } else {
                goto out;
            }
        } else {
            err = EHOSTUNREACH;
            if (code <= NR_ICMP_UNREACH) {
                harderr = icmp_err_convert[code].fatal;
                err = icmp_err_convert[code].errno;
            }
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        err = EREMOTEIO;
        break;
    }

report:
    if (family == AF_INET ? !inet_sock->recverr : !inet6_sk(sk)->recverr) {
        if (!harderr || sk->sk_state != TCP_ESTABLISHED)
            goto out;
    } else if (family == AF_INET) {
        ip_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
    } else {
        pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
    }
    sk->sk_err = err;
    sk->sk_error_report(sk);
out:
    sock_put(sk);
}
EXPORT_SYMBOL_GPL(ping_err);

extern "C" {

struct proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_v4_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(struct inet_sock),
    .owner = THIS_MODULE,
    .name = "PING",
};
EXPORT_SYMBOL(ping_prot);

} // extern "C"

// ---- /proc/net/icmp -------------------------------------------------------------------------

namespace {

struct ping_iter_state *ping_seq_private(struct seq_file *seq)
{
    return (struct ping_iter_state *)seq->private_;
}

struct sock *ping_get_first(struct seq_file *seq, int start)
{
    struct ping_iter_state *state = ping_seq_private(seq);
    struct net *net = seq_file_net(seq);
    for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
        struct sock *sk;
        ping_portaddr_for_each(sk, &ping_table.hash[state->bucket]) {
            if (net_eq(sock_net(sk), net) && sk->sk_family == state->family)
                return sk;
        }
    }
    return nullptr;
}

struct sock *ping_get_next(struct seq_file *seq, struct sock *sk)
{
    struct ping_iter_state *state = ping_seq_private(seq);
    struct net *net = seq_file_net(seq);
    do {
        sk = nulls_sock(sk->sk_nulls_node.next);
    } while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != state->family));
    if (!sk)
        return ping_get_first(seq, state->bucket + 1);
    return sk;
}

struct sock *ping_get_idx(struct seq_file *seq, loff_t pos)
{
    struct sock *sk = ping_get_first(seq, 0);
    if (sk)
        while (pos && (sk = ping_get_next(seq, sk)) != nullptr)
            --pos;
    return pos ? nullptr : sk;
}

void *ping_v4_seq_start(struct seq_file *seq, loff_t *pos)
{
    return ping_seq_start(seq, pos, AF_INET);
}

void ping_v4_format_sock(struct sock *sp, struct seq_file *f, int bucket)
{
    struct inet_sock *inet = inet_sk(sp);
    __be32 dest = inet->inet_daddr, src = inet->inet_rcv_saddr;
    __u16 destp = ntohs(inet->inet_dport), srcp = ntohs(inet->inet_sport);
    seq_setwidth(f, 127);
    seq_printf(f, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
               bucket, src, srcp, dest, destp, sp->sk_state, sk_wmem_alloc_get(sp),
               sk_rmem_alloc_get(sp), 0, 0UL, 0, from_kuid_munged(f->user_ns, sock_i_uid(sp)),
               0, sock_i_ino(sp), atomic_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
    seq_pad(f, '\n');
}

} // namespace

extern "C" {

static int ping_v4_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_setwidth(seq, 127);
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                      "retrnsmt   uid  timeout inode ref pointer drops");
        seq_pad(seq, '\n');
    } else {
        ping_v4_format_sock((struct sock *)v, seq, ping_seq_private(seq)->bucket);
    }
    return 0;
}

} // extern "C"

namespace {

const struct file_operations ping_v4_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_seq_open,
    .release = seq_release_net,
};

} // namespace

extern "C" {

struct ping_seq_afinfo ping_v4_seq_afinfo = {
    .name = "icmp",
    .family = AF_INET,
    .seq_fops = &ping_v4_seq_fops,
    .seq_ops = {
        .start = ping_v4_seq_start,
        .stop = ping_seq_stop,
        .next = ping_seq_next,
        .show = ping_v4_seq_show,
    },
};

} // extern "C"

namespace {

int ping_v4_proc_init_net(struct net *net)
{
    return ping_proc_register(net, &ping_v4_seq_afinfo);
}

void ping_v4_proc_exit_net(struct net *net)
{
    ping_proc_unregister(net, &ping_v4_seq_afinfo);
}

} // namespace

extern "C" {

struct pernet_operations ping_v4_net_ops = {
    .init = ping_v4_proc_init_net,
    .exit = ping_v4_proc_exit_net,
};

void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family)
{
    struct ping_iter_state *state = ping_seq_private(seq);
    state->bucket = 0;
    state->family = family;
    read_lock_bh(&ping_table.lock);
    return *pos ? ping_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL_GPL(ping_seq_start);

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct sock *sk = v == SEQ_START_TOKEN ? ping_get_idx(seq, 0)
                                           : ping_get_next(seq, (struct sock *)v);
    ++*pos;
    return sk;
}
EXPORT_SYMBOL_GPL(ping_seq_next);

void ping_seq_stop(struct seq_file *seq, void *v)
{
    read_unlock_bh(&ping_table.lock);
}
EXPORT_SYMBOL_GPL(ping_seq_stop);

int ping_seq_open(struct inode *inode, struct file *file)
{
    auto *afinfo = (struct ping_seq_afinfo *)PDE_DATA(inode);
    return seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct ping_iter_state));
}
EXPORT_SYMBOL_GPL(ping_seq_open);

int ping_proc_register(struct net *net, struct ping_seq_afinfo *afinfo)
{
    if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL_GPL(ping_proc_register);

void ping_proc_unregister(struct net *net, struct ping_seq_afinfo *afinfo)
{
    remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL_GPL(ping_proc_unregister);

int ping_proc_init(void)
{
    return register_pernet_subsys(&ping_v4_net_ops);
}

void ping_proc_exit(void)
{
    unregister_pernet_subsys(&ping_v4_net_ops);
}

void ping_init(void)
{
    for (int i = 0; i < PING_HTABLE_SIZE; i++)
        INIT_HLIST_NULLS_HEAD(&ping_table.hash[i], i);
    rwlock_init(&ping_table.lock);
}

} // extern "C"
