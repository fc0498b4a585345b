// The IPv4 socket family: the protocol switch that maps a socket type and
// protocol to a transport, the family's socket operations, the IPv4 socket's
// destructor, and the family's start-up, whose order decides when IPv4
// becomes usable.
#include <tovra/inet_sock.h>
#include <tovra/inet_connection_sock.h>
#include <tovra/ip.h>
#include <tovra/mroute.h>
#include <tovra/udp.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/inetdevice.h>
#include <tovra/snmp.h>
#include <tovra/igmp.h>
#include <tovra/arp.h>
#include <uapi/tovra/if_arp.h>
#include <tovra/u64_stats_sync.h>
#include <tovra/sock.h>
#include <tovra/net.h>
#include <tovra/net_namespace.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/capability.h>
#include <tovra/kmod.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/rculist.h>
#include <tovra/uaccess.h>
#include <tovra/icmp.h>
#include <tovra/raw.h>
#include <tovra/ping.h>
#include <tovra/tcp.h>
#include <tovra/ipv6.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/errno.h>

extern "C" {
// The switch: one list per socket type, written under inetsw_lock (bottom
// halves off), read under RCU. Permanent entries stay in front.
struct list_head inetsw[SOCK_MAX];
DEFINE_SPINLOCK(inetsw_lock);

unsigned long *sysctl_local_reserved_ports;
EXPORT_SYMBOL(sysctl_local_reserved_ports);
// Binding addresses that are not local; reselecting the source of a
// connecting socket whose route changed (above 1: telling).
int sysctl_ip_nonlocal_bind;
EXPORT_SYMBOL(sysctl_ip_nonlocal_bind);
int sysctl_ip_dynaddr;

void inet_register_protosw(struct inet_protosw *p)
{
    spin_lock_bh(&inetsw_lock);
    if (p->type >= SOCK_MAX) {
        spin_unlock_bh(&inetsw_lock);
        printk(KERN_ERR "IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
        return;
    }
    // A new entry goes behind the permanent ones: it overrides older
    // entries on a wildcard lookup, never a permanent one.
    struct list_head *last_perm = &inetsw[p->type];
    struct inet_protosw *answer;
    list_for_each_entry(answer, &inetsw[p->type], list) {
        if (!(answer->flags & INET_PROTOSW_PERMANENT))
            break;
        if (answer->protocol == p->protocol) {
            spin_unlock_bh(&inetsw_lock);
            printk(KERN_ERR "IPv4: Attempt to override permanent protocol %d\n", p->protocol);
            return;
        }
        last_perm = &answer->list;
    }
    list_add_rcu(&p->list, last_perm);
    spin_unlock_bh(&inetsw_lock);
}
EXPORT_SYMBOL(inet_register_protosw);

void inet_unregister_protosw(struct inet_protosw *p)
{
    if (p->flags & INET_PROTOSW_PERMANENT) {
        printk(KERN_ERR "IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_del_rcu(&p->list);
    spin_unlock_bh(&inetsw_lock);
    synchronize_net();
}

void inet_reset_saddr(struct sock *sk)
{
    inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
    if (sk->sk_family == PF_INET6) {
        inet6_sk(sk)->saddr = in6addr_any;
        *sk_v6_rcv_saddr(sk) = in6addr_any;
    }
}
EXPORT_SYMBOL(inet_reset_saddr);
EXPORT_SYMBOL(inet_unregister_protosw);

void inet_sock_destruct(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    __skb_queue_purge(&sk->sk_receive_queue);
    __skb_queue_purge(&sk->sk_error_queue);
    sk_mem_reclaim(sk);

    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        printk(KERN_ERR "IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        printk(KERN_ERR "IPv4: Attempt to release alive inet socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(atomic_read(&sk->sk_wmem_alloc));
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);

    kfree(rcu_dereference_protected(inet->inet_opt, 1));
    dst_release(rcu_dereference_check(sk->sk_dst_cache, 1));
    dst_release(sk->sk_rx_dst);
}
EXPORT_SYMBOL(inet_sock_destruct);

// Called with the sock owned or before anyone else sees it.
int inet_autobind(struct sock *sk)
{
    lock_sock(sk);
    struct inet_sock *inet = inet_sk(sk);
    if (!inet->inet_num) {
        if (sk->sk_prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet->inet_sport = htons(inet->inet_num);
    }
    release_sock(sk);
    return 0;
}
EXPORT_SYMBOL(inet_autobind);

int inet_listen(struct socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    lock_sock(sk);
    int err = -EINVAL;
    if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
        goto out;
    if (!((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_LISTEN))))
        goto out;
    if (sk->sk_state != TCP_LISTEN) {
        // A server socket takes Fast Open children only with a queue for
        // them, made here when the system asks for it on every listener.
        if ((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) &&
            !inet_csk(sk)->icsk_accept_queue.fastopenq) {
            int qlen = 0;
            if (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT1)
                qlen = backlog;
            else if (sysctl_tcp_fastopen & TFO_SERVER_WO_SOCKOPT2)
                qlen = ((unsigned int)sysctl_tcp_fastopen) >> 16;
            if (qlen) {
                err = fastopen_init_queue(sk, qlen);
                if (err)
                    goto out;
            }
        }
        err = inet_csk_listen_start(sk, backlog);
        if (err)
            goto out;
    }
    sk->sk_max_ack_backlog = (unsigned short)backlog;
    err = 0;
out:
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL(inet_listen);

int inet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    sock_rps_reset_flow(sk);
    ip_mc_drop_socket(sk);
    long timeout = 0;
    if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
        timeout = (long)sk->sk_lingertime;
    sock->sk = nullptr;
    sk->sk_prot->close(sk, timeout);
    return 0;
}
EXPORT_SYMBOL(inet_release);

void inet_bind_finish(struct sock *sk, unsigned short snum)
{
    struct inet_sock *inet = inet_sk(sk);
    if (inet->inet_rcv_saddr)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->inet_sport = htons(inet->inet_num);
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk_dst_reset(sk);
}
EXPORT_SYMBOL(inet_bind_finish);

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sock *sk = sock->sk;
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, uaddr, addr_len);
    if (addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;

    auto *addr = (struct sockaddr_in *)uaddr;
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    if (addr->sin_family != AF_INET) {
        // Family 0 with the wildcard address is accepted for old callers.
        if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != htonl(INADDR_ANY))
            return -EAFNOSUPPORT;
    }

    unsigned int chk_addr_ret = inet_addr_type(net, addr->sin_addr.s_addr);
    if (!sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) &&
        addr->sin_addr.s_addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL &&
        chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
        return -EADDRNOTAVAIL;

    unsigned short snum = ntohs(addr->sin_port);
    if (snum && snum < PROT_SOCK && !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || inet->inet_num)
        goto out;

    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
        inet->inet_saddr = 0;   // the device's address is used when sending

    if (sk->sk_prot->get_port(sk, snum)) {
        inet->inet_saddr = inet->inet_rcv_saddr = 0;
        err = -EADDRINUSE;
        goto out;
    }
    inet_bind_finish(sk, snum);
    err = 0;
out:
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL(inet_bind);

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC)
        return sk->sk_prot->disconnect(sk, flags);
    if (!inet_sk(sk)->inet_num && inet_autobind(sk))
        return -EAGAIN;
    return sk->sk_prot->connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL(inet_dgram_connect);

// Called with the sock owned; the lock is given up while waiting.
static long inet_wait_for_connect(struct sock *sk, long timeo, int writebias)
{
    DEFINE_WAIT(wait);
    prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    sk->sk_write_pending += writebias;
    while ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
        release_sock(sk);
        timeo = schedule_timeout(timeo);
        lock_sock(sk);
        if (signal_pending_flag(current) || !timeo)
            break;
        prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    }
    finish_wait(sk_sleep(sk), &wait);
    sk->sk_write_pending -= writebias;
    return timeo;
}

int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sock *sk = sock->sk;
    if (addr_len < (int)sizeof(uaddr->sa_family))
        return -EINVAL;
    if (uaddr->sa_family == AF_UNSPEC) {
        int err = sk->sk_prot->disconnect(sk, flags);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        return err;
    }

    int err;
    switch (sock->state) {
    default:
        return -EINVAL;
    case SS_CONNECTED:
        return -EISCONN;
    case SS_CONNECTING:
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        if (sk->sk_state != TCP_CLOSE)
            return -EISCONN;
        err = sk->sk_prot->connect(sk, uaddr, addr_len);
        if (err < 0)
            return err;
        sock->state = SS_CONNECTING;
        err = -EINPROGRESS;
        break;
    }

    long timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
    if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV))) {
        // A Fast Open SYN with data counts as a writer while it waits.
        const struct tcp_fastopen_request *fo = tcp_sk(sk)->fastopen_req;
        int writebias = fo && fo->data ? 1 : 0;
        if (!timeo || !inet_wait_for_connect(sk, timeo, writebias))
            return err;
        if (signal_pending_flag(current))
            return sock_intr_errno(timeo);
    }

    // Reset, time-out or an ICMP error ended the attempt.
    if (sk->sk_state == TCP_CLOSE) {
        err = sock_error(sk) ? : -ECONNABORTED;
        sock->state = SS_UNCONNECTED;
        if (sk->sk_prot->disconnect(sk, flags))
            sock->state = SS_DISCONNECTING;
        return err;
    }
    sock->state = SS_CONNECTED;
    return 0;
}
EXPORT_SYMBOL(__inet_stream_connect);

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    lock_sock(sock->sk);
    int err = __inet_stream_connect(sock, uaddr, addr_len, flags);
    release_sock(sock->sk);
    return err;
}
EXPORT_SYMBOL(inet_stream_connect);

int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
    struct sock *sk1 = sock->sk;
    int err = -EINVAL;
    struct sock *sk2 = sk1->sk_prot->accept(sk1, flags, &err);
    if (!sk2)
        return err;
    lock_sock(sk2);
    sock_rps_record_flow(sk2);
    WARN_ON(!((1 << sk2->sk_state) & ((1 << TCP_ESTABLISHED) | (1 << TCP_SYN_RECV) |
                                      (1 << TCP_CLOSE_WAIT) | (1 << TCP_CLOSE))));
    sock_graft(sk2, newsock);
    newsock->state = SS_CONNECTED;
    release_sock(sk2);
    return 0;
}
EXPORT_SYMBOL(inet_accept);

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
    struct sock *sk = sock->sk;
    struct inet_sock *inet = inet_sk(sk);
    auto *sin = (struct sockaddr_in *)uaddr;
    memset(sin, 0, sizeof(*sin));
    sin->sin_family = AF_INET;
    if (peer) {
        if (!inet->inet_dport ||
            (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = inet->inet_dport;
        sin->sin_addr.s_addr = inet->inet_daddr;
    } else {
        __be32 addr = inet->inet_rcv_saddr;
        if (!addr)
            addr = inet->inet_saddr;
        sin->sin_port = inet->inet_sport;
        sin->sin_addr.s_addr = addr;
    }
    *uaddr_len = sizeof(*sin);
    return 0;
}
EXPORT_SYMBOL(inet_getname);

int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size)
{
    struct sock *sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg(iocb, sk, msg, size);
}
EXPORT_SYMBOL(inet_sendmsg);

ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
    struct sock *sk = sock->sk;
    sock_rps_record_flow(sk);
    if (!inet_sk(sk)->inet_num && !sk->sk_prot->no_autobind && inet_autobind(sk))
        return -EAGAIN;
    if (sk->sk_prot->sendpage)
        return sk->sk_prot->sendpage(sk, page, offset, size, flags);
    return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(inet_sendpage);

int inet_recvmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size,
                 int flags)
{
    sock_rps_record_flow(sock->sk);
    return sock_common_recvmsg(iocb, sock, msg, size, flags);
}
EXPORT_SYMBOL(inet_recvmsg);

int inet_shutdown(struct socket *sock, int how)
{
    struct sock *sk = sock->sk;
    // 0, 1, 2 (receive, send, both) become the bits 1, 2, 3.
    how++;
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;

    lock_sock(sk);
    if (sock->state == SS_CONNECTING) {
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
            sock->state = SS_DISCONNECTING;
        else
            sock->state = SS_CONNECTED;
    }

    int err = 0;
    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        // The bits are set all the same: old callers shut down unconnected
        // datagram sockets to wake their readers.
        sk->sk_shutdown |= how;
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
        sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    default:
        sk->sk_shutdown |= how;
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    }
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}
EXPORT_SYMBOL(inet_shutdown);

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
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
    case SIOCRTMSG:
        return ip_rt_ioctl(net, cmd, user_ptr<void>(arg));
    case SIOCDARP:
    case SIOCGARP:
    case SIOCSARP:
        return arp_ioctl(net, cmd, user_ptr<void>(arg));
    case SIOCGIFADDR:
    case SIOCSIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCSIFBRDADDR:
    case SIOCGIFNETMASK:
    case SIOCSIFNETMASK:
    case SIOCGIFDSTADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFPFLAGS:
    case SIOCGIFPFLAGS:
    case SIOCSIFFLAGS:
        return devinet_ioctl(net, cmd, user_ptr<void>(arg));
    default:
        if (sk->sk_prot->ioctl)
            return sk->sk_prot->ioctl(sk, (int)cmd, arg);
        return -ENOIOCTLCMD;
    }
}
EXPORT_SYMBOL(inet_ioctl);

const struct proto_ops inet_stream_ops = {
    .family = PF_INET,
    .owner = THIS_MODULE,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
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
EXPORT_SYMBOL(inet_stream_ops);

const struct proto_ops inet_dgram_ops = {
    .family = PF_INET,
    .owner = THIS_MODULE,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};
EXPORT_SYMBOL(inet_dgram_ops);

const struct proto_ops inet_sockraw_ops = {
    .family = PF_INET,
    .owner = THIS_MODULE,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};
EXPORT_SYMBOL(inet_sockraw_ops);

} // extern "C"

extern "C" struct inet_protosw *inet_protosw_find(struct list_head *kinds, int family, int type,
                                                  int *protocol, int *err)
{
    for (int try_loading_module = 0;; try_loading_module++) {
        *err = -ESOCKTNOSUPPORT;
        rcu_read_lock();
        struct inet_protosw *p;
        list_for_each_entry_rcu(p, &kinds[type], list) {
            *err = 0;
            if (*protocol == p->protocol) {
                // A request of 0 meeting a wildcard entry matches nothing.
                if (*protocol != IPPROTO_IP)
                    return p;
            } else {
                if (*protocol == IPPROTO_IP) {
                    *protocol = p->protocol;
                    return p;
                }
                if (p->protocol == IPPROTO_IP)
                    return p;
            }
            *err = -EPROTONOSUPPORT;
        }
        rcu_read_unlock();
        if (try_loading_module == 2)
            return nullptr;
        if (try_loading_module == 0)
            request_module("net-pf-%d-proto-%d-type-%d", family, *protocol, type);
        else
            request_module("net-pf-%d-proto-%d", family, *protocol);
    }
}
EXPORT_SYMBOL(inet_protosw_find);

extern "C" {
static int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    if (protocol < 0 || protocol >= IPPROTO_MAX)
        return -EINVAL;
    if (sock->type < 0 || sock->type >= SOCK_MAX)
        return -ESOCKTNOSUPPORT;
    sock->state = SS_UNCONNECTED;

    int err;
    struct inet_protosw *answer =
        inet_protosw_find(inetsw, PF_INET, sock->type, &protocol, &err);
    if (!answer)
        return err;

    if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
        rcu_read_unlock();
        return -EPERM;
    }

    sock->ops = answer->ops;
    struct proto *answer_prot = answer->prot;
    unsigned char answer_no_check = answer->no_check;
    unsigned char answer_flags = answer->flags;
    rcu_read_unlock();

    WARN_ON(!answer_prot->slab);

    struct sock *sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer_prot);
    if (!sk)
        return -ENOBUFS;

    sk->sk_no_check = answer_no_check;
    if (answer_flags & INET_PROTOSW_REUSE)
        sk->sk_reuse = SK_CAN_REUSE;

    struct inet_sock *inet = inet_sk(sk);
    inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
    inet->nodefrag = 0;
    if (sock->type == SOCK_RAW) {
        inet->inet_num = (u16)protocol;
        if (protocol == IPPROTO_RAW)
            inet->hdrincl = 1;
    }
    inet->pmtudisc = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->inet_id = 0;

    sock_init_data(sock, sk);
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = protocol;
    sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;

    inet->uc_ttl = -1;
    inet->mc_loop = 1;
    inet->mc_ttl = 1;
    inet->mc_all = 1;
    inet->mc_index = 0;
    inet->mc_list = nullptr;
    inet->rcv_tos = 0;

    if (inet->inet_num) {
        // Raw sockets are found by their protocol from the start.
        inet->inet_sport = htons(inet->inet_num);
        sk->sk_prot->hash(sk);
    }
    if (sk->sk_prot->init) {
        err = sk->sk_prot->init(sk);
        if (err) {
            sk_common_release(sk);
            return err;
        }
    }
    return 0;
}

extern const struct net_proto_family inet_family_ops = {
    .family = PF_INET,
    .create = inet_create,
    .owner = THIS_MODULE,
};

struct inet_protosw inetsw_array[] = {
    {
        .type = SOCK_STREAM,
        .protocol = IPPROTO_TCP,
        .prot = &tcp_prot,
        .ops = &inet_stream_ops,
        .no_check = 0,
        .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
    },
    {
        .type = SOCK_DGRAM,
        .protocol = IPPROTO_UDP,
        .prot = &udp_prot,
        .ops = &inet_dgram_ops,
        .no_check = UDP_CSUM_DEFAULT,
        .flags = INET_PROTOSW_PERMANENT,
    },
    {
        .type = SOCK_DGRAM,
        .protocol = IPPROTO_ICMP,
        .prot = &ping_prot,
        .ops = &inet_dgram_ops,
        .no_check = UDP_CSUM_DEFAULT,
        // No reuse by default: a second socket on an identifier would
        // take the first one's replies.
        .flags = 0,
    },
    {
        .type = SOCK_RAW,
        .protocol = IPPROTO_IP,     // any protocol
        .prot = &raw_prot,
        .ops = &inet_sockraw_ops,
        .no_check = UDP_CSUM_DEFAULT,
        .flags = INET_PROTOSW_REUSE,
    },
};
} // extern "C"

// A connecting socket whose route failed takes the source a fresh route
// gives it (the address changed under it, as on a dial-up link).
static int inet_sk_reselect_saddr(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    __be32 old_saddr = inet->inet_saddr;
    __be32 daddr = inet_sk_first_hop(inet, rcu_dereference_protected(inet->inet_opt, 1));

    struct net *net = sock_net(sk);
    struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk),
                       RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, 0,
                       inet->inet_dport, inet->inet_sport);
    // Without a source the first lookup chooses one; the output route is
    // then made for it, with the socket's own key (the lookup rewrites its
    // interface, type of service and scope) and the chosen addresses.
    struct flowi4 key = *fl4;
    struct rtable *rt = __ip_route_output_key(net, fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    ip_rt_put(rt);
    key.daddr = fl4->daddr;
    key.saddr = fl4->saddr;
    *fl4 = key;
    security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
    rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    sk_setup_caps(sk, &rt->dst);

    __be32 new_saddr = fl4->saddr;
    if (new_saddr == old_saddr)
        return 0;
    if (sysctl_ip_dynaddr > 1)
        printk(KERN_INFO "IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", __func__,
               &old_saddr, &new_saddr);
    inet->inet_saddr = inet->inet_rcv_saddr = new_saddr;
    // The socket moves to the hash chain of its new address.
    sk->sk_prot->unhash(sk);
    sk->sk_prot->hash(sk);
    return 0;
}

// Called with the sock owned.
int inet_sk_rebuild_header(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    if (__sk_dst_check(sk, 0))
        return 0;

    rcu_read_lock();
    __be32 daddr = inet_sk_first_hop(inet, rcu_dereference(inet->inet_opt));
    rcu_read_unlock();

    struct rtable *rt = ip_route_output_ports(sock_net(sk), &inet->cork.fl.u.ip4, sk, daddr,
                                              inet->inet_saddr, inet->inet_dport,
                                              inet->inet_sport, (u8)sk->sk_protocol,
                                              (u8)RT_CONN_FLAGS(sk), sk->sk_bound_dev_if);
    if (!IS_ERR(rt)) {
        sk_setup_caps(sk, &rt->dst);
        return 0;
    }
    int err = (int)PTR_ERR(rt);
    sk->sk_route_caps = 0;
    if (!sysctl_ip_dynaddr || sk->sk_state != TCP_SYN_SENT ||
        (sk->sk_userlocks & SOCK_BINDADDR_LOCK) || (err = inet_sk_reselect_saddr(sk)) != 0)
        sk->sk_err_soft = -err;
    return err;
}
EXPORT_SYMBOL(inet_sk_rebuild_header);

int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
                         unsigned char protocol, struct net *net)
{
    struct socket *sock;
    int rc = sock_create_kern(family, type, protocol, &sock);
    if (rc == 0) {
        *sk = sock->sk;
        (*sk)->sk_allocation = GFP_ATOMIC;
        // A control socket only sends: nothing may find it.
        (*sk)->sk_prot->unhash(*sk);
        sk_change_net(*sk, net);
    }
    return rc;
}
EXPORT_SYMBOL_GPL(inet_ctl_sock_create);

// ---- start-up ----------------------------------------------------------------------------

struct packet_type ip_packet_type = {
    .type = htons(ETH_P_IP),
    .func = ip_rcv,
};

extern "C" {
extern const struct net_protocol igmp_protocol = {
    .handler = igmp_rcv,
    .netns_ok = 1,
};

extern const struct net_protocol icmp_protocol = {
    .handler = icmp_rcv,
    .err_handler = icmp_err,
    .no_policy = 1,
    .netns_ok = 1,
};

extern const struct net_protocol tcp_protocol = {
    .early_demux = tcp_v4_early_demux,
    .handler = tcp_v4_rcv,
    .err_handler = tcp_v4_err,
    .no_policy = 1,
    .netns_ok = 1,
};

extern const struct net_protocol udp_protocol = {
    .early_demux = udp_v4_early_demux,
    .handler = udp_rcv,
    .err_handler = udp_err,
    .no_policy = 1,
    .netns_ok = 1,
};
} // extern "C"

// ---- per-namespace counters ---------------------------------------------------------

extern "C" {

int snmp_mib_init(void **ptr, size_t mibsize, size_t align)
{
    void *p = __alloc_percpu(mibsize, align);
    if (!p)
        return -ENOMEM;
    *ptr = p;
    return 0;
}
EXPORT_SYMBOL_GPL(snmp_mib_init);

void snmp_mib_free(void *ptr)
{
    free_percpu(ptr);
}
EXPORT_SYMBOL_GPL(snmp_mib_free);

unsigned long snmp_fold_field(void *mib, int offt)
{
    unsigned long res = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        res += *(unsigned long *)((char *)per_cpu_ptr(mib, cpu) + offt);
    return res;
}
EXPORT_SYMBOL_GPL(snmp_fold_field);

u64 snmp_fold_field64(void *mib, int offt, size_t syncp_offset)
{
    u64 res = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        char *bhptr = (char *)per_cpu_ptr(mib, cpu);
        auto *syncp = (struct u64_stats_sync *)(bhptr + syncp_offset);
        u64 v;
        unsigned int start;
        // Each CPU's halves again while its writer was inside.
        do {
            start = u64_stats_fetch_begin(syncp);
            v = *(u64 *)(bhptr + offt);
        } while (u64_stats_fetch_retry(syncp, start));
        res += v;
    }
    return res;
}
EXPORT_SYMBOL_GPL(snmp_fold_field64);

} // extern "C"

static void ipv4_mib_free(struct net *net)
{
    snmp_mib_free(net->mib.tcp_statistics);
    snmp_mib_free(net->mib.ip_statistics);
    snmp_mib_free(net->mib.net_statistics);
    snmp_mib_free(net->mib.udp_statistics);
    snmp_mib_free(net->mib.udplite_statistics);
    snmp_mib_free(net->mib.icmp_statistics);
    kfree(net->mib.icmpmsg_statistics);
    memset(&net->mib, 0, sizeof(net->mib));
}

extern "C" {
static int ipv4_mib_init_net(struct net *net)
{
    if (snmp_mib_init((void **)&net->mib.tcp_statistics, sizeof(struct tcp_mib),
                      __alignof__(struct tcp_mib)) ||
        snmp_mib_init((void **)&net->mib.ip_statistics, sizeof(struct ipstats_mib),
                      __alignof__(struct ipstats_mib)) ||
        snmp_mib_init((void **)&net->mib.net_statistics, sizeof(struct net_ext_mib),
                      __alignof__(struct net_ext_mib)) ||
        snmp_mib_init((void **)&net->mib.udp_statistics, sizeof(struct udp_mib),
                      __alignof__(struct udp_mib)) ||
        snmp_mib_init((void **)&net->mib.udplite_statistics, sizeof(struct udp_mib),
                      __alignof__(struct udp_mib)) ||
        snmp_mib_init((void **)&net->mib.icmp_statistics, sizeof(struct icmp_mib),
                      __alignof__(struct icmp_mib)))
        goto err;
    net->mib.icmpmsg_statistics = (struct icmpmsg_mib *)kzalloc(sizeof(struct icmpmsg_mib),
                                                                GFP_KERNEL);
    if (!net->mib.icmpmsg_statistics)
        goto err;
    {
        int cpu;
        for_each_possible_cpu(cpu)
            u64_stats_init(&per_cpu_ptr(net->mib.ip_statistics, cpu)->syncp);
    }
    // Fixed values of the TCP block, set on the first CPU's copy.
    {
        struct tcp_mib *tcp = per_cpu_ptr(net->mib.tcp_statistics, 0);
        tcp->mibs[TCP_MIB_RTOALGORITHM] = 1;
        tcp->mibs[TCP_MIB_RTOMIN] = 200;
        tcp->mibs[TCP_MIB_RTOMAX] = 120000;
        tcp->mibs[TCP_MIB_MAXCONN] = (unsigned long)-1;
    }
    return 0;
err:
    ipv4_mib_free(net);
    return -ENOMEM;
}
} // extern "C"

static void ipv4_mib_exit_net(struct net *net)
{
    ipv4_mib_free(net);
}

static struct pernet_operations ipv4_mib_ops = {
    .init = ipv4_mib_init_net,
    .exit = ipv4_mib_exit_net,
};

// The automatic port range every namespace starts with.
static int inet_init_net(struct net *net)
{
    seqlock_init(&net->ipv4.sysctl_local_ports.lock);
    net->ipv4.sysctl_local_ports.range[0] = 32768;
    net->ipv4.sysctl_local_ports.range[1] = 61000;
    return 0;
}

static struct pernet_operations af_inet_ops = {
    .init = inet_init_net,
};

static int __init init_ipv4_mibs(void)
{
    int rc = register_pernet_subsys(&ipv4_mib_ops);
    if (rc)
        return rc;
    return register_pernet_subsys(&af_inet_ops);
}

// A failure removes those already made.
static int __init ipv4_proc_init(void)
{
    int rc = raw_proc_init();
    if (rc)
        return rc;
    rc = tcp4_proc_init();
    if (rc)
        goto out_raw;
    rc = udp4_proc_init();
    if (rc)
        goto out_tcp;
    rc = ping_proc_init();
    if (rc)
        goto out_udp;
    rc = ip_misc_proc_init();
    if (!rc)
        return 0;
    ping_proc_exit();
out_udp:
    udp4_proc_exit();
out_tcp:
    tcp4_proc_exit();
out_raw:
    raw_proc_exit();
    return rc;
}

extern "C" {
static int __init inet_init(void)
{
    sysctl_local_reserved_ports = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
    if (!sysctl_local_reserved_ports)
        return -EINVAL;

    struct proto *const protos[] = { &tcp_prot, &udp_prot, &raw_prot, &ping_prot };
    int rc = 0;
    unsigned int registered = 0;
    for (; registered < ARRAY_SIZE(protos); registered++) {
        rc = proto_register(protos[registered], 1);
        if (rc)
            break;
    }
    if (rc) {
        while (registered)
            proto_unregister(protos[--registered]);
        kfree(sysctl_local_reserved_ports);
        sysctl_local_reserved_ports = nullptr;
        return rc;
    }

    (void)sock_register(&inet_family_ops);
    ip_static_sysctl_init();

    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add ICMP protocol\n", __func__);
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        printk(KERN_CRIT "%s: Cannot add UDP protocol\n", __func__);
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add TCP protocol\n", __func__);
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
        printk(KERN_CRIT "%s: Cannot add IGMP protocol\n", __func__);

    for (struct list_head *r = &inetsw[0]; r < &inetsw[SOCK_MAX]; ++r)
        INIT_LIST_HEAD(r);
    for (struct inet_protosw &q : inetsw_array)
        inet_register_protosw(&q);

    arp_init();
    ip_init();
    tcp_v4_init();
    tcp_init();
    udp_init();
    udplite4_register();
    ping_init();
    if (icmp_init() < 0)
        panic("Failed to create the ICMP control socket.\n");
    if (ip_mr_init())
        printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 mroute\n", __func__);
    if (init_ipv4_mibs())
        printk(KERN_CRIT "IPv4: %s: Cannot init ipv4 mibs\n", __func__);
    ipv4_proc_init();
    ipfrag_init();
    dev_add_pack(&ip_packet_type);
    return 0;
}
} // extern "C"
fs_initcall(inet_init);
