#pragma once
// Helpers of the in-kernel network tests: a routing-netlink client (a
// kernel socket, of the initial namespace or another, that sends one
// request and reads its answer, or a dump in several passes of the
// kernel's buffer), a registered device that drops what it is given, and a
// function run by a thread on every online CPU at once.
#include <tovra/ktest_threads.h>
#include <tovra/netdevice.h>
#include <tovra/neighbour.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/net.h>
#include <tovra/socket.h>
#include <tovra/netlink.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/socket.h>

namespace net_ktest {

// One neighbour-table statistic summed over every CPU.
inline unsigned long neigh_stat_sum(const struct neigh_table *tbl,
                                    unsigned long neigh_statistics::*field)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += per_cpu_ptr(tbl->stats, cpu)->*field;
    return sum;
}

class client {
public:
    // A socket of net (the initial namespace by default).
    explicit client(struct net *net = nullptr)
    {
        err = net ? __sock_create(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_, 1)
                  : sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_);
        if (err)
            sock_ = nullptr;
        buf_ = (char *)kmalloc(bufsize, GFP_KERNEL);
        if (!buf_ && !err)
            err = -ENOMEM;
    }
    ~client()
    {
        if (sock_)
            sock_release(sock_);
        kfree(buf_);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    bool ok() const { return !err; }

    // A request of type with flags (NLM_F_REQUEST | NLM_F_ACK added) and
    // the payload: the acknowledgement's error, or a negative errno of the
    // transfer.
    int request(int type, int flags, const void *payload, int len)
    {
        return request(type, flags, payload, len, [](struct nlmsghdr *) {});
    }
    // The same; fn sees every answer before the acknowledgement.
    template <typename F>
    int request(int type, int flags, const void *payload, int len, F fn)
    {
        int r = send(type, NLM_F_REQUEST | NLM_F_ACK | flags, payload, len);
        if (r < 0)
            return r;
        for (;;) {
            int n = receive();
            if (n < 0)
                return n;
            struct nlmsghdr *nlh;
            int rem;
            nlmsg_for_each_msg(nlh, (struct nlmsghdr *)buf_, n, rem) {
                if (nlh->nlmsg_seq != seq_)
                    continue;
                if (nlh->nlmsg_type != NLMSG_ERROR) {
                    fn(nlh);
                    continue;
                }
                return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
            }
        }
    }

    // Dumps type; calls fn for every answer message. The number of
    // messages, or a negative errno (the dump's own error included).
    template <typename F>
    int dump(int type, const void *payload, int len, F fn)
    {
        int r = send(type, NLM_F_REQUEST | NLM_F_DUMP, payload, len);
        if (r < 0)
            return r;
        int count = 0;
        for (;;) {
            int n = receive();
            if (n < 0)
                return n;
            struct nlmsghdr *nlh;
            int rem;
            nlmsg_for_each_msg(nlh, (struct nlmsghdr *)buf_, n, rem) {
                if (nlh->nlmsg_seq != seq_)
                    continue;
                if (nlh->nlmsg_type == NLMSG_DONE) {
                    // The dump's own error rides in the final message.
                    int last = 0;
                    if (nlmsg_len(nlh) >= (int)sizeof(last))
                        memcpy(&last, nlmsg_data(nlh), sizeof(last));
                    return last < 0 ? last : count;
                }
                if (nlh->nlmsg_type == NLMSG_ERROR)
                    return ((struct nlmsgerr *)nlmsg_data(nlh))->error;
                fn(nlh);
                count++;
            }
            passes++;
        }
    }

    // Buffers read by the last dump (its passes).
    int passes = 0;
    int err = 0;
    static constexpr int bufsize = 16384;

private:
    int send(int type, int flags, const void *payload, int len)
    {
        int total = NLMSG_ALIGN(NLMSG_HDRLEN + len);
        if (total > bufsize)
            return -EMSGSIZE;
        memset(buf_, 0, total);
        auto *nlh = (struct nlmsghdr *)buf_;
        nlh->nlmsg_len = NLMSG_HDRLEN + len;
        nlh->nlmsg_type = (u16)type;
        nlh->nlmsg_flags = (u16)flags;
        nlh->nlmsg_seq = ++seq_;
        memcpy(buf_ + NLMSG_HDRLEN, payload, len);
        struct sockaddr_nl kernel = { AF_NETLINK, 0, 0, 0 };
        struct msghdr msg = {};
        msg.msg_name = &kernel;
        msg.msg_namelen = sizeof(kernel);
        struct kvec vec = { buf_, (size_t)nlh->nlmsg_len };
        passes = 0;
        int r = kernel_sendmsg(sock_, &msg, &vec, 1, vec.iov_len);
        return r < 0 ? r : 0;
    }

    int receive()
    {
        struct msghdr msg = {};
        struct kvec vec = { buf_, (size_t)bufsize };
        return kernel_recvmsg(sock_, &msg, &vec, 1, bufsize, 0);
    }

    struct socket *sock_ = nullptr;
    char *buf_ = nullptr;
    u32 seq_ = 0;
};

// A kernel routing-netlink socket joined to one group (1-32): drain(fn)
// calls fn for each message already delivered and counts them.
class group_listener {
public:
    explicit group_listener(unsigned int group)
    {
        buf_ = (char *)kmalloc(bufsize, GFP_KERNEL);
        if (!buf_ || sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_)) {
            sock_ = nullptr;
            return;
        }
        struct sockaddr_nl a = { AF_NETLINK, 0, 0, 1u << (group - 1) };
        if (kernel_bind(sock_, (struct sockaddr *)&a, sizeof(a))) {
            sock_release(sock_);
            sock_ = nullptr;
        }
    }
    ~group_listener()
    {
        if (sock_)
            sock_release(sock_);
        kfree(buf_);
    }
    group_listener(const group_listener &) = delete;
    group_listener &operator=(const group_listener &) = delete;
    bool ok() const { return sock_; }

    template <typename F>
    int drain(F fn)
    {
        int n = 0;
        for (;;) {
            struct msghdr msg = {};
            struct kvec vec = { buf_, (size_t)bufsize };
            if (kernel_recvmsg(sock_, &msg, &vec, 1, bufsize, MSG_DONTWAIT) <= 0)
                return n;
            n += fn((struct nlmsghdr *)buf_) ? 1 : 0;
        }
    }

private:
    static constexpr int bufsize = 4096;
    struct socket *sock_ = nullptr;
    char *buf_ = nullptr;
};

// Builds a request's payload: a family header then attributes, with nests
// to a depth of four.
class message {
public:
    explicit message(const void *hdr, int hdrlen) : buf_(alloc())
    {
        memcpy(buf_, hdr, hdrlen);
        len_ = NLMSG_ALIGN(hdrlen);
    }
    // The buffer lives off the stack: cases hold several messages.
    message(const message &o) : buf_(alloc()) { copy_from(o); }
    message &operator=(const message &o)
    {
        if (this != &o)
            copy_from(o);
        return *this;
    }
    ~message() { kfree(buf_); }
    message &put(int type, const void *data, int len)
    {
        auto *nla = (struct nlattr *)(buf_ + len_);
        nla->nla_type = (u16)type;
        nla->nla_len = (u16)(NLA_HDRLEN + len);
        if (len)
            memcpy(buf_ + len_ + NLA_HDRLEN, data, len);
        len_ += NLA_ALIGN(NLA_HDRLEN + len);
        return *this;
    }
    message &put_u8(int type, u8 v) { return put(type, &v, 1); }
    message &put_u32(int type, u32 v) { return put(type, &v, 4); }
    message &put_flag(int type) { return put(type, nullptr, 0); }
    message &put_str(int type, const char *s) { return put(type, s, (int)strlen(s) + 1); }
    // A nest whose contents follow until end_nest.
    message &begin_nest(int type)
    {
        nests_[depth_++] = len_;
        return put(type, nullptr, 0);
    }
    message &end_nest()
    {
        int at = nests_[--depth_];
        ((struct nlattr *)(buf_ + at))->nla_len = (u16)(len_ - at);
        return *this;
    }
    const void *data() const { return buf_; }
    int len() const { return len_; }

private:
    static constexpr int SIZE = 512;
    static char *alloc()
    {
        char *b = (char *)kzalloc(SIZE, GFP_KERNEL);
        if (!b)
            panic("ktest: no memory for a netlink message");
        return b;
    }
    void copy_from(const message &o)
    {
        memcpy(buf_, o.buf_, SIZE);
        len_ = o.len_;
        memcpy(nests_, o.nests_, sizeof(nests_));
        depth_ = o.depth_;
    }
    char *buf_;
    int len_ = 0;
    int nests_[4] = {};
    int depth_ = 0;
};

// Attribute type of a message's attributes after a family header.
inline struct nlattr *find_attr(struct nlmsghdr *nlh, int hdrlen, int type)
{
    return nlmsg_find_attr(nlh, hdrlen, type);
}

// A registered device named after the pattern that frees every packet.
class test_netdev {
public:
    explicit test_netdev(const char *pattern, unsigned char addr_len = 0)
    {
        dev = alloc_netdev(0, pattern, setup);
        if (!dev)
            return;
        dev->addr_len = addr_len;
        if (register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
        }
    }
    ~test_netdev()
    {
        if (dev) {
            unregister_netdev(dev);
            free_netdev(dev);
        }
    }
    test_netdev(const test_netdev &) = delete;
    test_netdev &operator=(const test_netdev &) = delete;
    struct net_device *dev = nullptr;

private:
    static netdev_tx_t xmit(struct sk_buff *skb, struct net_device *)
    {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    static inline const struct net_device_ops ops = {
        .ndo_start_xmit = xmit,
    };
    static void setup(struct net_device *d)
    {
        d->netdev_ops = &ops;
        d->mtu = 1500;
        d->type = 1;
    }
};

namespace detail {
// Runs fn(cpu) in a thread bound to each online CPU, all started together,
// and waits with wait(all_ended) for them; every thread has ended on return.
template <typename F, typename W>
bool on_every_cpu(F &fn, W wait)
{
    struct arg {
        F *fn;
        int cpu;
        atomic_t *done;
    };
    int (*body)(void *) = [](void *data) -> int {
        auto *a = (arg *)data;
        (*a->fn)(a->cpu);
        atomic_inc(a->done);
        return wait_for_stop();
    };
    atomic_t done = ATOMIC_INIT(0);
    arg args[NR_CPUS];
    struct task_struct *tasks[NR_CPUS] = {};
    int cpu, started = 0;
    bool ok = true;
    for_each_online_cpu(cpu) {
        args[cpu] = { &fn, cpu, &done };
        struct task_struct *t = kthread_create(body, &args[cpu], "net_ktest/%d", cpu);
        if (IS_ERR(t)) {
            ok = false;
            break;
        }
        kthread_bind(t, cpu);
        tasks[cpu] = t;
        started++;
    }
    for_each_online_cpu(cpu)
        if (tasks[cpu])
            wake_up_process(tasks[cpu]);
    ok = wait([&] { return atomic_read(&done) == started; }) && ok;
    // Waits for the threads still in fn: a case may clean up after them.
    for_each_online_cpu(cpu)
        if (tasks[cpu])
            kthread_stop(tasks[cpu]);
    return ok;
}
} // namespace detail

// Runs fn(cpu) in a thread bound to each online CPU, all started together;
// false when a thread could not be made or they did not all end within a
// minute. Every thread has ended on return, whatever the result.
template <typename F>
bool on_every_cpu(F fn)
{
    return detail::on_every_cpu(fn, [](auto all_ended) { return sleep_until(all_ended, 60); });
}

// The same for threads whose work takes as long as the host makes it: false
// only when they had not ended once *progress, which they move as they
// work, stood still for a minute (see ktest_stall_guard).
template <typename F>
bool on_every_cpu(F fn, const atomic_t *progress)
{
    return detail::on_every_cpu(fn, [progress](auto all_ended) {
        ktest_stall_guard guard(progress);
        while (!all_ended()) {
            if (guard.stuck())
                return all_ended();
            msleep(1);
        }
        return true;
    });
}

} // namespace net_ktest
