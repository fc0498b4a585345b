#pragma once
// Socket helpers of the in-kernel IPv6 suites: the loopback device routed
// for ::1, kernel sockets released at scope end, and /proc files read whole.
#include "ipv6_ktest.h"
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/fs.h>
#include <tovra/ktest_fs.h>
#include <tovra/pid_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/fcntl.h>

namespace ipv6_ktest {

// The loopback device with IPv6 state and ::1 routed to it as local, for
// the case's life.
struct loop6 {
    loopback_up up;
    test_idev ti{ init_net.loopback_dev };
    struct fib6_config cfg = {};
    int err = -1;
    loop6()
    {
        if (up.err)
            return;
        cfg.fc_table = RT_TABLE_LOCAL;
        cfg.fc_dst = in6addr_loopback;
        cfg.fc_dst_len = 128;
        cfg.fc_ifindex = init_net.loopback_dev->ifindex;
        cfg.fc_flags = RT6F_UP | RT6F_LOCAL | RT6F_NONEXTHOP;
        cfg.fc_nlinfo.nl_net = &init_net;
        rtnl_lock();
        err = ip6_route_add(&cfg);
        rtnl_unlock();
        // Address configuration may have routed ::1 already.
        if (err == -EEXIST) {
            err = 0;
            added = false;
        }
    }
    bool added = true;
    ~loop6()
    {
        if (err || !added)
            return;
        rtnl_lock();
        ip6_route_del(&cfg);
        rtnl_unlock();
    }
    bool ok() const { return !err && (ti.idev || init_net.loopback_dev->ip6_ptr); }
};

inline struct sockaddr_in6 sin6_of(const struct in6_addr &a, u16 port, u32 scope = 0)
{
    struct sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_addr = a;
    s.sin6_scope_id = scope;
    return s;
}

// A kernel socket, released at scope end.
struct ksock {
    struct socket *sock = nullptr;
    int err;
    explicit ksock(int family = PF_INET6, int type = SOCK_STREAM, int proto = IPPROTO_TCP)
    {
        err = sock_create_kern(family, type, proto, &sock);
        if (!err) {
            // No wait of a case is left to luck: a hang guard only.
            sock->sk->sk_rcvtimeo = 20 * HZ;
            sock->sk->sk_sndtimeo = 20 * HZ;
        }
    }
    explicit ksock(struct socket *s) : sock(s), err(0) {}
    ~ksock()
    {
        if (sock)
            sock_release(sock);
    }
    ksock(const ksock &) = delete;
    ksock &operator=(const ksock &) = delete;
    struct sock *sk() const { return sock->sk; }
    int bind6(const struct in6_addr &a, u16 port)
    {
        auto s = sin6_of(a, port);
        return kernel_bind(sock, (struct sockaddr *)&s, sizeof(s));
    }
    int connect6(const struct in6_addr &a, u16 port, int len = sizeof(struct sockaddr_in6),
                 u32 scope = 0)
    {
        auto s = sin6_of(a, port, scope);
        return kernel_connect(sock, (struct sockaddr *)&s, len, 0);
    }
    int listen6(const struct in6_addr &a, u16 port, bool v6only = false)
    {
        if (v6only)
            inet6_sk(sk())->ipv6only = 1;
        int e = bind6(a, port);
        return e ? e : kernel_listen(sock, 16);
    }
    int send(const void *buf, size_t len)
    {
        struct kvec v = { (void *)buf, len };
        struct msghdr m = {};
        return kernel_sendmsg(sock, &m, &v, 1, len);
    }
    // Reads exactly len bytes (several reads when they come apart).
    int recv_all(void *buf, size_t len)
    {
        size_t got = 0;
        while (got < len) {
            struct kvec v = { (char *)buf + got, len - got };
            struct msghdr m = {};
            int n = kernel_recvmsg(sock, &m, &v, 1, len - got, 0);
            if (n <= 0)
                return n ? n : (int)got;
            got += (size_t)n;
        }
        return (int)got;
    }
    struct sockaddr_in6 name(bool peer)
    {
        struct sockaddr_in6 s = {};
        int len = sizeof(s);
        if (peer)
            kernel_getpeername(sock, (struct sockaddr *)&s, &len);
        else
            kernel_getsockname(sock, (struct sockaddr *)&s, &len);
        return s;
    }
};

inline // An accepted connection, or null with err.
struct socket *accept_one(ksock &l, int *err)
{
    struct socket *n = nullptr;
    *err = kernel_accept(l.sock, &n, 0);
    return *err ? nullptr : n;
}

// Whole IPv6 packets, header and all, sent to ::1 through a raw socket
// that writes the header: any source, any content.
struct raw_sender {
    ksock s{ PF_INET6, SOCK_RAW, IPPROTO_RAW };
    int send(const void *pkt, int len)
    {
        struct sockaddr_in6 to = sin6_of(in6addr_loopback, 0);
        struct kvec v = { (void *)pkt, (size_t)len };
        struct msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        return kernel_sendmsg(s.sock, &m, &v, 1, (size_t)len);
    }
};

// A /proc file's text, read whole however many sockets other cases left
// in TIME-WAIT.
struct proc_text {
    static constexpr int TEXT = 512 * 1024;
    char *buf = (char *)vzalloc(TEXT);
    int len = -1;
    ~proc_text() { vfree(buf); }
    bool read(const char *name)
    {
        if (!buf)
            return false;
        struct vfsmount *mnt = init_pid_ns.proc_mnt;
        struct file *f = file_open_root(mnt->mnt_root, mnt, name, O_RDONLY);
        if (IS_ERR(f))
            return false;
        len = 0;
        for (;;) {
            int n = kernel_read(f, (loff_t)len, buf + len, (unsigned long)(TEXT - 1 - len));
            if (n <= 0)
                break;
            len += n;
        }
        __fput_sync(f);
        buf[len] = 0;
        return len > 0;
    }
    bool has(const char *s) const { return buf && strstr(buf, s); }
};

} // namespace ipv6_ktest
