// The connect of IPv4 datagram sockets (UDP, UDP-Lite, raw, ping): route
// once, fix the source and the peer, cache the route; and the release
// callback that re-routes a connected socket whose route went stale while a
// task owned it.
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/sock.h>
#include <tovra/security.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/errno.h>

extern "C" {

void (*ip4_datagram_connect_locked_hook)(struct sock *sk);

// Owner lock held: a dual IPv6 socket's connect runs it and then sets its
// IPv6 names under the same ownership.
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct inet_sock *inet = inet_sk(sk);
    auto *usin = (struct sockaddr_in *)uaddr;
    if (addr_len < (int)sizeof(*usin))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    sk_dst_reset(sk);
    if (auto hook = READ_ONCE(ip4_datagram_connect_locked_hook))
        hook(sk);

    int oif = sk->sk_bound_dev_if;
    __be32 saddr = inet->inet_saddr;
    if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
        if (!oif)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    }

    struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
    flowi4_init_output(fl4, oif, sk->sk_mark, (u8)RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE,
                       (u8)sk->sk_protocol, inet_sk_flowi_flags(sk), usin->sin_addr.s_addr, saddr,
                       usin->sin_port, inet->inet_sport);

    struct net *net = sock_net(sk);
    struct rtable *rt;
    int err;
    if (!fl4->daddr || !fl4->saddr) {
        // A first lookup chooses the missing addresses. It rewrites the
        // key's interface, type of service and scope too; the real lookup
        // takes only the addresses from it, or a socket that must stay on
        // the link would be routed through a gateway.
        struct flowi4 key = *fl4;
        rt = __ip_route_output_key(net, fl4);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            goto out;
        }
        ip_rt_put(rt);
        key.daddr = fl4->daddr;
        key.saddr = fl4->saddr;
        *fl4 = key;
    }
    security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
    rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        if (err == -ENETUNREACH)
            IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
        goto out;
    }
    if ((rt->rt_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        err = -EACCES;
        goto out;
    }

    if (!inet->inet_saddr)
        inet->inet_saddr = fl4->saddr;
    if (!inet->inet_rcv_saddr) {
        inet->inet_rcv_saddr = fl4->saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    inet->inet_daddr = fl4->daddr;
    inet->inet_dport = usin->sin_port;
    sk->sk_state = TCP_ESTABLISHED;
    inet->inet_id = (u16)jiffies;
    sk_dst_set(sk, &rt->dst);
    err = 0;
out:
    return err;
}
EXPORT_SYMBOL_GPL(__ip4_datagram_connect);

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    lock_sock(sk);
    int err = __ip4_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL(ip4_datagram_connect);

// Called by release_sock with the owner lock still held.
void ip4_datagram_release_cb(struct sock *sk)
{
    const struct inet_sock *inet = inet_sk(sk);
    struct flowi4 fl4;
    rcu_read_lock();
    struct dst_entry *dst = __sk_dst_get(sk);
    if (!dst || !dst->obsolete || dst->ops->check(dst, 0)) {
        rcu_read_unlock();
        return;
    }
    __be32 daddr = inet_sk_first_hop(inet, rcu_dereference(inet->inet_opt));
    struct rtable *rt = ip_route_output_ports(sock_net(sk), &fl4, sk, daddr, inet->inet_saddr,
                                              inet->inet_dport, inet->inet_sport,
                                              (u8)sk->sk_protocol, (u8)RT_CONN_FLAGS(sk),
                                              sk->sk_bound_dev_if);
    dst = !IS_ERR(rt) ? &rt->dst : nullptr;
    sk_dst_set(sk, dst);
    rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(ip4_datagram_release_cb);

void ip4_datagram_sock_opts(struct sock *sk, struct ipcm_cookie *ipc,
                            struct ip_options_data *copy)
{
    if (ipc->opt)
        return;
    rcu_read_lock();
    struct ip_options_rcu *inet_opt = rcu_dereference(inet_sk(sk)->inet_opt);
    if (inet_opt) {
        memcpy(copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
        ipc->opt = &copy->opt;
    }
    rcu_read_unlock();
}

bool ip4_datagram_default_oif(struct sock *sk, __be32 daddr, struct ipcm_cookie *ipc,
                              __be32 *saddr)
{
    const struct inet_sock *inet = inet_sk(sk);
    if (ipv4_is_multicast(daddr)) {
        if (!ipc->oif)
            ipc->oif = inet->mc_index;
        if (!*saddr)
            *saddr = inet->mc_addr;
        return true;
    }
    if (!ipc->oif)
        ipc->oif = inet->uc_index;
    return false;
}

} // extern "C"
