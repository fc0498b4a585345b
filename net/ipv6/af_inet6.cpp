// The IPv6 socket family: the socket-type registry and socket creation,
// the family-level operations every IPv6 transport shares (bind, name,
// ioctl, release), the next-header dispatch tables, and the start-up of
// the IPv6 stack in its fixed order.
#define pr_fmt(fmt) "IPv6: " fmt
// Puts the parameters below under the "ipv6." name on the kernel command line.
#define MODULE_PARAM_PREFIX "ipv6."

#include <tovra/mroute6.h>
#include <tovra/mld.h>
#include <tovra/ipv6.h>
#include <tovra/icmpv6.h>
#include <tovra/ndisc.h>
#include <tovra/tcp_ipv6.h>
#include <tovra/rawv6.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/net.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/moduleparam.h>
#include <tovra/kmod.h>
#include <tovra/init.h>
#include <tovra/udp.h>
#include <tovra/udp6.h>
#include <tovra/tcp.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/spinlock.h>
#include <tovra/rculist.h>
#include <tovra/rtnetlink.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/if_ether.h>
#include <tovra/addrconf.h>
#include <tovra/mcast6.h>
#include <tovra/anycast6.h>
#include "ipv6_internal.h"
#include <tovra/ip6_flowlabel.h>
#include <tovra/ping.h>
#include <tovra/ferrowan_ipv6.h>

extern "C" {
// Indexed by next-header value. 256 slots cover every unsigned char, so the add and delete
// functions need no range check.
const struct inet6_protocol __rcu *inet6_protos[256];
const struct net_offload __rcu *inet6_offloads[256];
// One list per socket type, permanent entries in front. Writers take inetsw6_lock; inet6_create
// reads under RCU.
struct list_head inetsw6[SOCK_MAX_INET6];
// Null until inet6_init stores ipv6_stub_impl, and still null when the disable parameter ends the
// start-up early.
const struct ipv6_stub *ipv6_stub;
struct ipv6_params ipv6_defaults = {
    .disable_ipv6 = 0,
    .autoconf = 1,
};
}
EXPORT_SYMBOL(inet6_protos);
EXPORT_SYMBOL(inet6_offloads);
EXPORT_SYMBOL(ipv6_stub);

namespace {

// Non-zero makes inet6_init return before it registers anything. The separate disable_ipv6
// parameter merely sets a field of ipv6_defaults and does not stop the start-up.
int disable_ipv6_mod;
} // namespace

extern "C" {

DEFINE_SPINLOCK(inetsw6_lock);       // guards the writers of inetsw6

} // extern "C"

module_param_named(disable, disable_ipv6_mod, int, 0444);
module_param_named(disable_ipv6, ipv6_defaults.disable_ipv6, int, 0444);
module_param_named(autoconf, ipv6_defaults.autoconf, int, 0444);

namespace {

// One compare-and-exchange of an empty slot; a delete waits for the
// readers of the old entry whatever it found.
template <typename T> int slot_add(const T **slot, const T *entry)
{
    // The old value comes back from cmpxchg: null means the slot was free and now holds entry. An
    // occupied slot is left alone and gives -1, so one number cannot have two handlers.
    return !cmpxchg(slot, nullptr, entry) ? 0 : -1;
}

// Clears the slot only if it still holds this very entry, so a caller cannot remove another's
// handler. Since it waits for readers, it must be called where sleeping is allowed; after a
// successful return the entry is no longer in use by them.
template <typename T> int slot_del(const T **slot, const T *entry)
{
    int ret = cmpxchg(slot, entry, nullptr) == entry ? 0 : -1;
    synchronize_net();
    return ret;
}

} // namespace

extern "C" int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num)
{
    return slot_add((const struct inet6_protocol **)&inet6_protos[num], prot);
}
EXPORT_SYMBOL(inet6_add_protocol);

extern "C" int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char num)
{
    return slot_del((const struct inet6_protocol **)&inet6_protos[num], prot);
}
EXPORT_SYMBOL(inet6_del_protocol);

extern "C" int inet6_add_offload(const struct net_offload *off, unsigned char num)
{
    return slot_add((const struct net_offload **)&inet6_offloads[num], off);
}
EXPORT_SYMBOL(inet6_add_offload);

extern "C" int inet6_del_offload(const struct net_offload *off, unsigned char num)
{
    return slot_del((const struct net_offload **)&inet6_offloads[num], off);
}
EXPORT_SYMBOL(inet6_del_offload);

extern "C" int inet6_register_protosw(struct inet_protosw *p)
{
    if (p->type >= SOCK_MAX_INET6) {
        pr_err("Ignoring attempt to register invalid socket type %d\n", p->type);
        return -EINVAL;
    }
    spin_lock_bh(&inetsw6_lock);
    // A new entry goes behind the permanent ones: it overrides older
    // entries on a wildcard lookup, never a permanent one.
    struct list_head *last_perm = &inetsw6[p->type];
    struct inet_protosw *answer;
    // Permanent entries form the front of the list, so the walk can stop at the first one that is
    // not. With TCP permanent, adding A and then B gives TCP, B, A. A permanent entry with the
    // same protocol number refuses the newcomer with -EPERM.
    list_for_each_entry(answer, &inetsw6[p->type], list) {
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        if (answer->protocol == p->protocol) {
            spin_unlock_bh(&inetsw6_lock);
            pr_err("Attempt to override permanent protocol %d\n", p->protocol);
            return -EPERM;
        }
        last_perm = &answer->list;
    }
    list_add_rcu(&p->list, last_perm);
    spin_unlock_bh(&inetsw6_lock);
    return 0;
}
EXPORT_SYMBOL(inet6_register_protosw);

// Once this returns, no RCU reader can still hold the entry, so its owner may free it or unload.
// The wait comes after the lock is dropped because it sleeps.
extern "C" void inet6_unregister_protosw(struct inet_protosw *p)
{
    if (p->flags & INET_PROTOSW_PERMANENT) {
        pr_err("Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw6_lock);
    list_del_rcu(&p->list);
    spin_unlock_bh(&inetsw6_lock);
    synchronize_net();
}
EXPORT_SYMBOL(inet6_unregister_protosw);

extern "C" int inet6_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;
    if (sock->type < 0 || sock->type >= SOCK_MAX_INET6)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;

    int err;
    // On success this returns inside an RCU read section, which each path below has to end; on
    // failure there is none left to end. It takes protocol by address, so the number used from
    // here on may differ from the one asked for.
    struct inet_protosw *answer =
        inet_protosw_find(inetsw6, PF_INET6, sock->type, &protocol, &err);
    if (!answer)
        return err;

    // Raw sockets need CAP_NET_RAW in the user namespace that owns the network namespace. Sockets
    // made by the kernel itself are exempt.
    if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }

    sock->ops = answer->ops;
    // What is needed from the entry is copied out now, since it may be unregistered once the RCU
    // section ends, and sk_alloc with GFP_KERNEL may sleep and so cannot run inside it.
    struct proto *answer_prot = answer->prot;
    unsigned char answer_no_check = answer->no_check;
    unsigned char answer_flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!answer_prot->slab);
    // The IPv6 state is the object's tail: an object too small for it
    // would put it outside the allocation.
    if (WARN_ON(answer_prot->obj_size < sizeof(struct inet_sock) + sizeof(struct ipv6_pinfo)))
        return -EINVAL;

    struct sock *sk = sk_alloc(net, PF_INET6, GFP_KERNEL, answer_prot);
    if (!sk)
        return -ENOBUFS;

    sock_init_data(sock, sk);
    sk->sk_no_check = answer_no_check;
    if (answer_flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = SK_CAN_REUSE;

    struct inet_sock *inet = inet_sk(sk);
    inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
    // A raw socket uses its protocol number in place of a port. IPPROTO_RAW also means that the
    // caller supplies the IP header.
    if (sock->type == SOCK_RAW) {
        inet->inet_num = (u16)protocol;
        if (protocol == IPPROTO_RAW)
            inet->hdrincl = 1;
    }

    sk->sk_destruct = inet_sock_destruct;
    sk->sk_family = PF_INET6;
    sk->sk_protocol = protocol;
    sk->sk_backlog_rcv = answer_prot->backlog_rcv;

    // The IPv6 state fills the last bytes of the object: with obj_size 1000 and a 200-byte
    // ipv6_pinfo it would begin at offset 800. A protocol's socket type must therefore keep
    // ipv6_pinfo as its final member.
    struct ipv6_pinfo *np = (struct ipv6_pinfo *)((u8 *)sk + answer_prot->obj_size -
                                                  sizeof(struct ipv6_pinfo));
    inet->pinet6 = np;
    // -1 marks the hop limit as not set by the user, unlike the multicast limit, which starts at
    // 1.
    np->hop_limit = -1;
    np->mcast_hops = 1;
    np->mc_loop = 1;
    np->pmtudisc = IPV6_PMTUDISC_WANT;
    np->ipv6only = net->ipv6.sysctl.bindv6only ? 1 : 0;

    // The IPv4 part serves IPv4-mapped use.
    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;
    inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

    if (inet->inet_num) {
        // Raw sockets are found by their protocol from the start.
        inet->inet_sport = htons(inet->inet_num);
        sk->sk_prot->hash(sk);
    }
    if (sk->sk_prot->init) {
        err = sk->sk_prot->init(sk);
        if (err) {
            // The socket is already set up and perhaps hashed, so it needs the full release and
            // not a bare free.
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(inet6_create);

// Checks the address, records it in both the IPv4 and the IPv6 fields, and then asks the protocol
// for the port. Tests that need no socket state run before the lock. A protocol with its own bind
// method takes over entirely.
extern "C" int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    auto *addr = (struct sockaddr_in6 *)uaddr;
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    __be32 v4addr = 0;
    int addr_type, err = 0;
    unsigned short snum;

    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    // The shorter form of the address, without a scope ID, is accepted too; the scope ID is read
    // further down only when the length covers the full structure.
    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    addr_type = ipv6_addr_type(&addr->sin6_addr);
    if ((addr_type & ADDR6_MULTICAST) && sock->type == SOCK_STREAM)
        return -EINVAL;

    snum = ntohs(addr->sin6_port);
    // Port 0 asks for an automatic choice and needs no privilege.
    if (snum && snum < PROT_SOCK && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    lock_sock(sk);
    // A scope ID binds the socket to its interface; a refused bind leaves
    // the socket as it was.
    const int bound_dev_if = sk->sk_bound_dev_if;
    // Binding works once, on a closed socket: a non-zero inet_num means it already has a port.
    if (sk->sk_state != TCP_CLOSE || inet->inet_num) {
        err = -EINVAL;
        goto out;
    }

    if (addr_type == (int)ADDR6_MAPPED) {
        if (np->ipv6only) {
            err = -EINVAL;
            goto out;
        }
        v4addr = addr->sin6_addr.s6_addr32[3];
        unsigned int chk = inet_addr_type(net, v4addr);
        // An address that is not local passes only through the sysctl or the socket's freebind or
        // transparent option. The wildcard, multicast and broadcast addresses need no such
        // permission.
        if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
            v4addr != htonl(INADDR_ANY) && chk != RTN_LOCAL && chk != RTN_MULTICAST &&
            chk != RTN_BROADCAST) {
            err = -EADDRNOTAVAIL;
            goto out;
        }
    } else {
        if (addr_type != (int)ADDR6_ANY) {
            struct net_device *dev = nullptr;
            rcu_read_lock();
            // An address such as fe80::1 can exist on several links, so it means nothing without
            // an interface. That comes from the scope ID or, failing that, from an earlier device
            // binding; with neither, the bind is refused.
            if (ipv6_addr_needs_scope_id(__ipv6_addr_type(&addr->sin6_addr))) {
                if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
                    sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
                if (!sk->sk_bound_dev_if) {
                    err = -EINVAL;
                    goto out_unlock;
                }
                dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
                if (!dev) {
                    err = -ENODEV;
                    goto out_unlock;
                }
            }
            // 127.0.0.6: this socket has no IPv4 address.
            v4addr = htonl(0x7f000006);
            // Multicast addresses are not assigned to an interface as local ones, so this test
            // leaves them out. dev stays null for an address that needs no scope.
            if (!(addr_type & ADDR6_MULTICAST) && !(inet->freebind || inet->transparent) &&
                !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
                err = -EADDRNOTAVAIL;
                goto out_unlock;
            }
            rcu_read_unlock();
        }
    }

    inet->inet_rcv_saddr = v4addr;
    inet->inet_saddr = v4addr;
    *sk_v6_rcv_saddr(sk) = addr->sin6_addr;
    // A multicast address may be received on but cannot serve as a source, so np->saddr keeps its
    // old value.
    if (!(addr_type & ADDR6_MULTICAST))
        np->saddr = addr->sin6_addr;

    // The addresses have to be in place first, because port conflicts depend on them. On failure
    // they are reset to the wildcard, so the socket does not look half bound.
    if (sk->sk_prot->get_port(sk, snum)) {
        inet->inet_rcv_saddr = inet->inet_saddr = 0;
        *sk_v6_rcv_saddr(sk) = in6addr_any;
        np->saddr = in6addr_any;
        err = -EADDRINUSE;
        goto out;
    }
    // A specific address is locked as the user's choice. If it is a true IPv6 address, the socket
    // can no longer serve IPv4, so it becomes IPv6-only; a wildcard bind leaves that setting
    // alone.
    if (addr_type != (int)ADDR6_ANY) {
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
        if (addr_type != (int)ADDR6_MAPPED)
            np->ipv6only = 1;
    }
    // Locked only for a port the caller named, so an automatic one stays distinguishable. The
    // source port below is read from inet_num for the same reason: snum is 0 in the automatic
    // case.
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = htons(inet->inet_num);
    inet->inet_dport = 0;
    inet->inet_daddr = 0;
    *sk_v6_daddr(sk) = in6addr_any;
out:
    // Undoes the interface binding a scope ID may have made above. On the paths that did not touch
    // it, this writes back the same value.
    if (err)
        sk->sk_bound_dev_if = bound_dev_if;
    release_sock(sk);
    return err;
out_unlock:
    rcu_read_unlock();
    goto out;
}
EXPORT_SYMBOL(inet6_bind);

// Group and anycast memberships are dropped first, while the socket still exists; inet_release
// gives it up.
extern "C" int inet6_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return -EINVAL;
    ipv6_sock_mc_close(sk);
    ipv6_sock_ac_close(sk);
    return inet_release(sock);
}
EXPORT_SYMBOL(inet6_release);

// Each pointer is swapped for null before its object is freed, so a repeated or concurrent call
// finds nothing left to free a second time.
extern "C" void inet6_destroy_sock(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (struct sk_buff *skb = xchg(&np->pktoptions, nullptr))
        kfree_skb(skb);
    if (struct sk_buff *skb = xchg(&np->rxpmtu, nullptr))
        kfree_skb(skb);
    fl6_free_socklist(sk);
    if (struct ipv6_txoptions *opt = xchg(&np->opt, nullptr))
        ipv6_txoptions_release(sk, opt);
}
EXPORT_SYMBOL(inet6_destroy_sock);

extern "C" int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    auto *sin = (struct sockaddr_in6 *)uaddr;
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);

    sin->sin6_family = AF_INET6;
    sin->sin6_flowinfo = 0;
    sin->sin6_scope_id = 0;
    if (peer) {
        if (!inet->inet_dport)
            return -ENOTCONN;
        // With peer equal to 1, a closed or still connecting socket has no peer to report. Another
        // non-zero value skips this test and gets the stored destination, as long as a destination
        // port is set.
        if (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1)
            return -ENOTCONN;
        sin->sin6_port = inet->inet_dport;
        sin->sin6_addr = *sk_v6_daddr(sk);
        if (np->sndflow)
            sin->sin6_flowinfo = np->flow_label;
    } else {
        // A socket bound to the wildcard reports the source address in np->saddr, which is itself
        // the wildcard if none has been chosen.
        if (ipv6_addr_any(sk_v6_rcv_saddr(sk)))
            sin->sin6_addr = np->saddr;
        else
            sin->sin6_addr = *sk_v6_rcv_saddr(sk);
        sin->sin6_port = inet->inet_sport;
    }
    // The scope ID is filled in just for addresses that are ambiguous without it, and is 0
    // otherwise.
    if (ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin->sin6_addr)))
        sin->sin6_scope_id = (u32)sk->sk_bound_dev_if;
    *uaddr_len = sizeof(*sin);
    return 0;
}
EXPORT_SYMBOL(inet6_getname);

extern "C" int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    switch (cmd) {
    case SIOCGSTAMP:
        return sock_get_timestamp(sk, user_ptr<struct timeval>(arg));
    case SIOCGSTAMPNS:
        return sock_get_timestampns(sk, user_ptr<struct timespec>(arg));
    case SIOCADDRT:
    case SIOCDELRT:
        return ipv6_route_ioctl(net, cmd, user_ptr<void>(arg));
    case SIOCSIFADDR:
        return addrconf_add_ifaddr(net, user_ptr<void>(arg));
    case SIOCDIFADDR:
        return addrconf_del_ifaddr(net, user_ptr<void>(arg));
    case SIOCSIFDSTADDR:
        return addrconf_set_dstaddr(net, user_ptr<void>(arg));
    default:
        // Commands not handled by the family go to the protocol. -ENOIOCTLCMD tells the caller
        // that nobody here knew the command.
        if (!sk->sk_prot->ioctl)
            return -ENOIOCTLCMD;
        return sk->sk_prot->ioctl(sk, (int)cmd, arg);
    }
}
EXPORT_SYMBOL(inet6_ioctl);

// Gives the socket a usable route again. A cached route that still passes the cookie check is
// kept; otherwise a flow is built from the socket's addresses, ports, mark and device and looked
// up afresh.
extern "C" int inet6_sk_rebuild_header(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (__sk_dst_check(sk, np->dst_cookie))
        return 0;

    struct inet_sock *inet = inet_sk(sk);
    struct in6_addr final;
    struct flowi6 fl6 = {};
    fl6.flowi6_proto = (u8)sk->sk_protocol;
    fl6.daddr = *sk_v6_daddr(sk);
    fl6.saddr = np->saddr;
    fl6.flowlabel = np->flow_label;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = inet->inet_dport;
    fl6.uli.ports.sport = inet->inet_sport;
    security_sk_classify_flow(sk, (struct flowi *)&fl6);

    // With a routing header in the options, the lookup must aim at the first hop named there. The
    // true destination is then kept in final, and final_p points to it.
    struct in6_addr *final_p = fl6_update_dst(&fl6, np->opt, &final);
    struct dst_entry *dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        // The offload features belonged to the lost route. The error is stored as a positive soft
        // error and also returned as a negative one.
        sk->sk_route_caps = 0;
        sk->sk_err_soft = -(int)PTR_ERR(dst);
        return (int)PTR_ERR(dst);
    }
    __sk_dst_set(sk, dst);
    // These pointers belong to the previous route and must not vouch for addresses on the new one.
    // The new cookie is what the check at the top compares next time.
    np->daddr_cache = nullptr;
    np->saddr_cache = nullptr;
    np->dst_cookie = rt6_get_cookie(dst_rt6_info(dst));
    return 0;
}
EXPORT_SYMBOL(inet6_sk_rebuild_header);

// Tells whether the packet carries something the user asked to receive: a header must be present
// and its option, in the current or the older form, switched on. The first test spares sockets
// with no option set the rest of the work.
extern "C" bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb)
{
    const struct ipv6_pinfo *np = inet6_sk(sk);
    const struct inet6_skb_parm *opt = IP6CB(skb);
    if (!np->rxopt.all)
        return false;
    return (opt->hop && (np->rxopt.bits.hopopts || np->rxopt.bits.ohopopts)) ||
           (ip6_flowinfo((const struct ipv6hdr *)skb_network_header(skb)) && np->rxopt.bits.rxflow) ||
           (opt->srcrt && (np->rxopt.bits.srcrt || np->rxopt.bits.osrcrt)) ||
           ((opt->dst1 || opt->dst0) && (np->rxopt.bits.dstopts || np->rxopt.bits.odstopts));
}
EXPORT_SYMBOL(ipv6_opt_accepted);

extern "C" {

const struct proto_ops inet6_stream_ops = {
    .family = PF_INET6,
    .owner = THIS_MODULE,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet6_getname,
    .poll = tcp_poll,
    .ioctl = inet6_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
};
EXPORT_SYMBOL(inet6_stream_ops);

// Differs from the stream table where there are no connections to accept: listen and accept are
// refused, and connect and poll are the datagram versions.
const struct proto_ops inet6_dgram_ops = {
    .family = PF_INET6,
    .owner = THIS_MODULE,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = udp_poll,
    .ioctl = inet6_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};
EXPORT_SYMBOL(inet6_dgram_ops);

// Hands received frames with the IPv6 EtherType to ipv6_rcv, from the moment inet6_init adds it.
struct packet_type ipv6_packet_type = {
    .type = htons(ETH_P_IPV6),
    .func = ipv6_rcv,
};

extern const struct net_proto_family inet6_family_ops = {
    .family = PF_INET6,
    .create = inet6_create,
    .owner = THIS_MODULE,
};

} // extern "C"

namespace {

extern "C" {
// Sets the defaults of a new namespace and then creates its counters and proc files. A failing
// step undoes the earlier ones in reverse order, so an error leaves nothing behind.
static int inet6_net_init(struct net *net)
{
    net->ipv6.sysctl.bindv6only = 0;
    net->ipv6.sysctl.icmpv6_time = 1 * HZ;
    net->ipv6.sysctl.flowlabel_consistency = 1;
    net->ipv6.sysctl.anycast_src_echo_reply = 0;
    atomic_set(&net->ipv6.rt_genid, 0);
    int err = ipv6_init_mibs(net);
    if (err)
        return err;
    err = tcp6_proc_init(net);
    if (!err) {
        err = udp6_proc_init(net);
        if (err)
            tcp6_proc_exit(net);
    }
    if (err) {
        ipv6_cleanup_mibs(net);
        return err;
    }
    err = ac6_proc_init(net);
    if (err) {
        udp6_proc_exit(net);
        tcp6_proc_exit(net);
        ipv6_cleanup_mibs(net);
        return err;
    }
    return 0;
}

// Takes down what inet6_net_init built, last step first; the counters go last, after the proc
// files.
static void inet6_net_exit(struct net *net)
{
    ac6_proc_exit(net);
    udp6_proc_exit(net);
    tcp6_proc_exit(net);
    ipv6_cleanup_mibs(net);
}
}

} // namespace

extern "C" {

// What code outside the core may call once the family is up.
extern const struct ipv6_stub ipv6_stub_impl = {
    .ipv6_sock_mc_join = ipv6_sock_mc_join,
    .ipv6_sock_mc_drop = ipv6_sock_mc_drop,
    .ipv6_dst_lookup = ip6_dst_lookup,
    .udpv6_encap_enable = udpv6_encap_enable,
    .ndisc_send_na = ndisc_send_na,
    .nd_tbl = &nd_tbl,
};

} // extern "C"

namespace {

struct pernet_operations inet6_net_ops = {
    .init = inet6_net_init,
    .exit = inet6_net_exit,
};

} // namespace

// Each step has a label below that undoes the steps before it. A new step needs its undo call at
// the mirrored place in that chain, or a later failure leaves it registered.
extern "C" int inet6_init(void)
{
    // Done even when the stack is disabled, because inet6_register_protosw walks these lists and
    // would follow null pointers in an uninitialised head.
    for (auto &l : inetsw6)
        INIT_LIST_HEAD(&l);

    if (disable_ipv6_mod) {
        pr_info("Loaded, but administratively disabled, reboot required to enable\n");
        return 0;
    }

    // The transports register first, in the order TCP, UDP, UDP-Lite, raw.
    int err = proto_register(&tcpv6_prot, 1);
    if (err)
        return err;
    err = proto_register(&udpv6_prot, 1);
    if (err)
        goto out_tcp_proto;
    err = proto_register(&udplitev6_prot, 1);
    if (err)
        goto out_udp_proto;
    err = proto_register(&rawv6_prot, 1);
    if (err)
        goto out_udplite_proto;
    err = proto_register(&pingv6_prot, 1);
    if (err)
        goto out_raw_proto;
    // Raw sockets come first: the transports' control sockets are raw.
    err = rawv6_init();
    if (err)
        goto out_ping_proto;
    // From here on user space can ask for PF_INET6 sockets, although most of the stack is still to
    // come.
    err = sock_register(&inet6_family_ops);
    if (err)
        goto out_rawv6;
    err = register_pernet_subsys(&inet6_net_ops);
    if (err)
        goto out_sock_register;
    err = icmpv6_init();
    if (err)
        goto out_pernet;
    err = ndisc_init();
    if (err)
        goto out_icmp;
    err = ip6_mr_init();
    if (err)
        goto out_ndisc;
    err = igmp6_init();
    if (err)
        goto out_mr;
    ipv6_stub = &ipv6_stub_impl;
    err = ipv6_ferrowan_init();
    if (err)
        goto out_igmp;
    err = raw6_proc_init();
    if (err)
        goto out_ferrowan;
    err = ipv6_misc_proc_init();
    if (err)
        goto out_raw_proc;
    err = ip6_route_init();
    if (err)
        goto out_proc;
    err = ndisc_late_init();
    if (err)
        goto out_route;
    err = ip6_flowlabel_init();
    if (err)
        goto out_ndisc_late;
    err = addrconf_init();
    if (err)
        goto out_flowlabel;
    err = ipv6_exthdrs_init();
    if (err)
        goto out_addrconf;
    err = ipv6_frag_init();
    if (err)
        goto out_exthdrs;
    err = udpv6_init();
    if (err)
        goto out_frag;
    err = udplitev6_init();
    if (err)
        goto out_udp;
    err = udplite6_proc_init();
    if (err)
        goto out_udplite;
    err = tcpv6_init();
    if (err)
        goto out_udplite_proc;
    // Packets start to arrive here, so the extension-header, fragment, UDP and TCP handlers are
    // set up beforehand.
    dev_add_pack(&ipv6_packet_type);
    err = pingv6_init();
    if (err)
        goto out_pack;
    err = ipv6_sysctl_register();
    if (err)
        goto out_pingv6;
    err = if6_proc_init();
    if (err)
        goto out_sysctl;
    return 0;

// A failure enters at the label of the last step that succeeded and falls through to the end. If
// if6_proc_init fails, everything is undone; if udpv6_init fails, the chain begins at out_frag.
// err keeps the first error throughout.
out_sysctl:
    ipv6_sysctl_unregister();
out_pingv6:
    pingv6_exit();
out_pack:
    // Input is cut off before the handlers behind it are removed, the reverse of the order above.
    dev_remove_pack(&ipv6_packet_type);
    tcpv6_exit();
out_udplite_proc:
    udplite6_proc_exit();
out_udplite:
    udplitev6_exit();
out_udp:
    udpv6_exit();
out_frag:
    ipv6_frag_exit();
out_exthdrs:
    ipv6_exthdrs_exit();
out_addrconf:
    addrconf_cleanup();
out_flowlabel:
    ip6_flowlabel_cleanup();
out_ndisc_late:
    ndisc_late_cleanup();
out_route:
    ip6_route_cleanup();
out_proc:
    ipv6_misc_proc_exit();
out_raw_proc:
    raw6_proc_exit();
out_ferrowan:
    ipv6_ferrowan_fini();
out_igmp:
    igmp6_cleanup();
out_mr:
    ip6_mr_cleanup();
out_ndisc:
    ndisc_cleanup();
out_icmp:
    icmpv6_cleanup();
out_pernet:
    unregister_pernet_subsys(&inet6_net_ops);
out_sock_register:
    sock_unregister(PF_INET6);
    rtnl_unregister_all(PF_INET6);
out_rawv6:
    rawv6_exit();
out_ping_proto:
    proto_unregister(&pingv6_prot);
out_raw_proto:
    proto_unregister(&rawv6_prot);
out_udplite_proto:
    proto_unregister(&udplitev6_prot);
out_udp_proto:
    proto_unregister(&udpv6_prot);
out_tcp_proto:
    proto_unregister(&tcpv6_prot);
    return err;
}
module_init(inet6_init);
