// Pluggable congestion control: the registry of algorithms with the
// system default at its head, which of them unprivileged users may pick,
// the per-socket choice, and Reno with the slow-start and additive-increase
// helpers every algorithm shares.
#include <tovra/tcp.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/capability.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/spinlock.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/net.h>
#include <tovra/dst.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/init.h>

extern "C" {
// Writers of the list take the lock; sockets read it under RCU.
DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);
} // extern "C"

namespace {

// The number of segments segmentation offload may hold back.
constexpr u32 TCP_MAX_TSO_DEFER = 3;

} // namespace

extern "C" {

// Callers hold tcp_cong_list_lock or RCU.
struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
    struct tcp_congestion_ops *e;
    list_for_each_entry_rcu(e, &tcp_cong_list, list) {
        if (strcmp(e->name, name) == 0)
            return e;
    }
    return nullptr;
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
    if (!ca->ssthresh || !ca->cong_avoid) {
        pr_err("TCP: %s does not implement required ops\n", ca->name);
        return -EINVAL;
    }
    spin_guard g(&tcp_cong_list_lock);
    if (tcp_ca_find(ca->name)) {
        pr_notice("TCP: %s already registered\n", ca->name);
        return -EEXIST;
    }
    list_add_tail_rcu(&ca->list, &tcp_cong_list);
    pr_info("TCP: %s registered\n", ca->name);
    return 0;
}
EXPORT_SYMBOL_GPL(tcp_register_congestion_control);

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
    {
        spin_guard g(&tcp_cong_list_lock);
        list_del_rcu(&ca->list);
    }
    // The table goes with its module: no reader may still walk through it.
    synchronize_rcu();
}
EXPORT_SYMBOL_GPL(tcp_unregister_congestion_control);

void tcp_init_congestion_control(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops == &tcp_init_congestion_ops) {
        rcu_read_lock();
        struct tcp_congestion_ops *ca;
        // A module on its way out is skipped for the next entry.
        list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
            if (try_module_get(ca->owner)) {
                icsk->icsk_ca_ops = ca;
                break;
            }
        }
        rcu_read_unlock();
    }
    if (icsk->icsk_ca_ops->init)
        icsk->icsk_ca_ops->init(sk);
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->release)
        icsk->icsk_ca_ops->release(sk);
    module_put(icsk->icsk_ca_ops->owner);
}

int tcp_set_default_congestion_control(const char *name)
{
    spin_lock(&tcp_cong_list_lock);
    struct tcp_congestion_ops *ca = tcp_ca_find(name);
    if (!ca && capable(CAP_NET_ADMIN)) {
        spin_unlock(&tcp_cong_list_lock);
        request_module("tcp_%s", name);
        spin_lock(&tcp_cong_list_lock);
        ca = tcp_ca_find(name);
    }
    int ret = -ENOENT;
    if (ca) {
        // The default is always allowed.
        ca->flags |= TCP_CONG_NON_RESTRICTED;
        list_del_rcu(&ca->list);
        list_add_rcu(&ca->list, &tcp_cong_list);
        ret = 0;
    }
    spin_unlock(&tcp_cong_list_lock);
    return ret;
}

static int __init tcp_congestion_default(void)
{
    return tcp_set_default_congestion_control("cubic");
}
late_initcall(tcp_congestion_default);

void tcp_get_available_congestion_control(char *buf, size_t maxlen)
{
    size_t offs = 0;
    buf[0] = '\0';
    rcu_read_lock();
    struct tcp_congestion_ops *ca;
    // scnprintf: a full buffer stops the list rather than running past it.
    list_for_each_entry_rcu(ca, &tcp_cong_list, list)
        offs += scnprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
    rcu_read_unlock();
}

void tcp_get_default_congestion_control(char *name)
{
    rcu_read_lock();
    BUG_ON(list_empty(&tcp_cong_list));
    auto *ca = list_entry(tcp_cong_list.next, struct tcp_congestion_ops, list);
    strncpy(name, ca->name, TCP_CA_NAME_MAX);
    rcu_read_unlock();
}

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen)
{
    size_t offs = 0;
    buf[0] = '\0';
    rcu_read_lock();
    struct tcp_congestion_ops *ca;
    list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
        if (!(ca->flags & TCP_CONG_NON_RESTRICTED))
            continue;
        offs += scnprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name);
    }
    rcu_read_unlock();
}

int tcp_set_allowed_congestion_control(char *val)
{
    char *saved_clone = kstrdup(val, GFP_USER);
    if (!saved_clone)
        return -ENOMEM;

    int ret = 0;
    {
        spin_guard g(&tcp_cong_list_lock);
        // Every name must exist before any bit changes.
        char *clone = saved_clone;
        char *name;
        while ((name = strsep(&clone, " ")) && *name) {
            if (!tcp_ca_find(name)) {
                ret = -ENOENT;
                break;
            }
        }
        if (ret == 0) {
            struct tcp_congestion_ops *ca;
            list_for_each_entry_rcu(ca, &tcp_cong_list, list)
                ca->flags &= ~TCP_CONG_NON_RESTRICTED;
            // strsep wrote NULs over the separators: walk the copy again.
            clone = saved_clone;
            char *end = saved_clone + strlen(val);
            while (clone <= end && *clone) {
                name = clone;
                clone += strlen(clone) + 1;
                ca = tcp_ca_find(name);
                WARN_ON(!ca);
                if (ca)
                    ca->flags |= TCP_CONG_NON_RESTRICTED;
            }
        }
    }
    kfree(saved_clone);
    return ret;
}

int tcp_set_congestion_control(struct sock *sk, const char *name)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    int err = 0;

    rcu_read_lock();
    struct tcp_congestion_ops *ca = tcp_ca_find(name);
    if (ca == icsk->icsk_ca_ops)
        goto out;
    if (!ca && capable(CAP_NET_ADMIN)) {
        rcu_read_unlock();
        request_module("tcp_%s", name);
        rcu_read_lock();
        ca = tcp_ca_find(name);
    }
    if (!ca)
        err = -ENOENT;
    else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) ||
               ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)))
        err = -EPERM;
    else if (!try_module_get(ca->owner))
        err = -EBUSY;
    else {
        tcp_cleanup_congestion_control(sk);
        icsk->icsk_ca_ops = ca;
        if (sk->sk_state != TCP_CLOSE && icsk->icsk_ca_ops->init)
            icsk->icsk_ca_ops->init(sk);
    }
out:
    rcu_read_unlock();
    return err;
}

bool tcp_is_cwnd_limited(const struct sock *sk, u32 in_flight)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (in_flight >= tp->snd_cwnd)
        return true;
    u32 left = tp->snd_cwnd - in_flight;
    // 64 bits: a large divisor written to the sysctl must not wrap the
    // product into a small one.
    u64 share = (u64)left * (u32)READ_ONCE(sysctl_tcp_tso_win_divisor);
    if (sk_can_gso(sk) && share < tp->snd_cwnd && left < tp->xmit_size_goal_segs)
        return true;
    return left <= TCP_MAX_TSO_DEFER;
}
EXPORT_SYMBOL_GPL(tcp_is_cwnd_limited);

int tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
    u32 cwnd = tp->snd_cwnd + acked;
    if (cwnd > tp->snd_ssthresh)
        cwnd = tp->snd_ssthresh + 1;
    acked -= cwnd - tp->snd_cwnd;
    tp->snd_cwnd = min(cwnd, tp->snd_cwnd_clamp);
    return (int)acked;
}
EXPORT_SYMBOL_GPL(tcp_slow_start);

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w)
{
    if (tp->snd_cwnd_cnt >= w) {
        if (tp->snd_cwnd < tp->snd_cwnd_clamp)
            tp->snd_cwnd++;
        tp->snd_cwnd_cnt = 0;
    } else {
        tp->snd_cwnd_cnt++;
    }
}
EXPORT_SYMBOL_GPL(tcp_cong_avoid_ai);

void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked, u32 in_flight)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tcp_is_cwnd_limited(sk, in_flight))
        return;
    if (tp->snd_cwnd <= tp->snd_ssthresh)
        tcp_slow_start(tp, acked);
    else
        tcp_cong_avoid_ai(tp, tp->snd_cwnd);
}
EXPORT_SYMBOL_GPL(tcp_reno_cong_avoid);

u32 tcp_reno_ssthresh(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return max(tp->snd_cwnd >> 1U, 2U);
}
EXPORT_SYMBOL_GPL(tcp_reno_ssthresh);

u32 tcp_reno_min_cwnd(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return tp->snd_ssthresh / 2;
}
EXPORT_SYMBOL_GPL(tcp_reno_min_cwnd);

struct tcp_congestion_ops tcp_reno = {
    .flags = TCP_CONG_NON_RESTRICTED,
    .ssthresh = tcp_reno_ssthresh,
    .min_cwnd = tcp_reno_min_cwnd,
    .cong_avoid = tcp_reno_cong_avoid,
    .name = "reno",
};

// What new sockets point to until the connection picks its algorithm.
struct tcp_congestion_ops tcp_init_congestion_ops = {
    .ssthresh = tcp_reno_ssthresh,
    .min_cwnd = tcp_reno_min_cwnd,
    .cong_avoid = tcp_reno_cong_avoid,
    .name = "",
};
EXPORT_SYMBOL_GPL(tcp_init_congestion_ops);

__u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
    __u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;
    if (!cwnd)
        cwnd = TCP_INIT_CWND;
    return min_t(__u32, cwnd, tp->snd_cwnd_clamp);
}

void tcp_cwnd_application_limited(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
        !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
        // The window was not used: decay it halfway to what was.
        u32 init_win = tcp_init_cwnd(tp, __sk_dst_get(sk));
        u32 win_used = max(tp->snd_cwnd_used, init_win);
        if (win_used < tp->snd_cwnd) {
            tp->snd_ssthresh = tcp_current_ssthresh(sk);
            tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
        }
        tp->snd_cwnd_used = 0;
    }
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

} // extern "C"
