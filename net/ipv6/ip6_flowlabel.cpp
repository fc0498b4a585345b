// IPv6 flow labels: leases through IPV6_FLOWLABEL_MGR, the table of labels
// shared by all namespaces, lingering after the last user, the collector,
// and /proc/net/ip6_flowlabel.
#include <tovra/ip6_flowlabel.h>
#include <tovra/ipv6.h>
#include <tovra/net_namespace.h>
#include <tovra/netns_ipv6.h>
#include <tovra/sock.h>
#include <tovra/inet_sock.h>
#include <tovra/socket.h>
#include <tovra/net_utils.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/sched.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/random.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/seq_file_net.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <uapi/tovra/in.h>

namespace {

constexpr __be32 LABEL_MASK = htonl(0x000FFFFF);
constexpr int FL_MIN_LINGER = 6;        // seconds
constexpr int FL_MAX_LINGER = 150;      // seconds without CAP_NET_ADMIN
constexpr int FL_MAX_SIZE = 4096;
constexpr int FL_MAX_PER_SOCK = 32;
constexpr int FL_HASH_MASK = 255;
constexpr int FL_MAX_OPT = 65536;

unsigned int fl_hash(__be32 label)
{
    return ntohl(label) & FL_HASH_MASK;
}

} // namespace

extern "C" {
struct ip6_flowlabel __rcu *fl_ht[FL_HASH_MASK + 1];
atomic_t fl_size = ATOMIC_INIT(0);
DEFINE_SPINLOCK(ip6_fl_lock);
DEFINE_SPINLOCK(ip6_sk_fl_lock);
void ip6_fl_gc(unsigned long dummy);
void (*ip6_fl_room_checked_hook)(struct sock *sk);
struct timer_list ip6_fl_gc_timer = TIMER_INITIALIZER(ip6_fl_gc, 0, 0);
}

namespace {

#define for_each_fl_rcu(hash, fl)                                                    \
    for (fl = rcu_dereference_bh(fl_ht[(hash)]); fl; fl = rcu_dereference_bh(fl->next))

#define for_each_sk_fl_rcu(np, sfl)                                                  \
    for (sfl = rcu_dereference_bh((np)->ipv6_fl_list); sfl; sfl = rcu_dereference_bh(sfl->next))

struct ip6_flowlabel *__fl_lookup(struct net *net, __be32 label)
{
    for (struct ip6_flowlabel *fl = fl_ht[fl_hash(label)]; fl; fl = fl->next)
        if (fl->label == label && net_eq(fl->fl_net, net))
            return fl;
    return nullptr;
}

extern "C" {
// Under the table lock, so that the collector, which frees only labels
// without users under the same lock, never frees one being taken here.
static struct ip6_flowlabel *fl_lookup(struct net *net, __be32 label)
{
    spin_lock_bh(&ip6_fl_lock);
    struct ip6_flowlabel *fl = __fl_lookup(net, label);
    if (fl)
        atomic_inc(&fl->users);
    spin_unlock_bh(&ip6_fl_lock);
    return fl;
}
}

void fl_free_rcu(struct rcu_head *head)
{
    struct ip6_flowlabel *fl = container_of(head, struct ip6_flowlabel, rcu);
    if (fl->share == IPV6_FL_S_PROCESS)
        put_pid(fl->owner.pid);
    kfree(fl->opt);
    kfree(fl);
}

void fl_free(struct ip6_flowlabel *fl)
{
    if (fl)
        call_rcu(&fl->rcu, fl_free_rcu);
}

void fl_gc_arm(unsigned long when)
{
    if (!timer_pending(&ip6_fl_gc_timer) || time_after(ip6_fl_gc_timer.expires, when))
        mod_timer(&ip6_fl_gc_timer, when);
}

extern "C" {
static void fl_release(struct ip6_flowlabel *fl)
{
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (atomic_dec_and_test(&fl->users)) {
        unsigned long ttd = fl->lastuse + fl->linger;
        if (time_after(ttd, fl->expires))
            fl->expires = ttd;
        // The options block stays until the label is freed: a sender that
        // found the lease just before it was dropped may still read it.
        fl_gc_arm(fl->expires);
    }
    spin_unlock_bh(&ip6_fl_lock);
}
}

} // namespace

extern "C" void ip6_fl_gc(unsigned long)
{
    unsigned long now = jiffies;
    unsigned long sched = 0;
    spin_lock_bh(&ip6_fl_lock);
    for (int i = 0; i <= FL_HASH_MASK; i++) {
        struct ip6_flowlabel __rcu **flp = &fl_ht[i];
        struct ip6_flowlabel *fl;
        while ((fl = *flp) != nullptr) {
            if (atomic_read(&fl->users) == 0) {
                unsigned long ttd = fl->lastuse + fl->linger;
                if (time_after(ttd, fl->expires))
                    fl->expires = ttd;
                ttd = fl->expires;
                if (time_after_eq(now, ttd)) {
                    *flp = fl->next;
                    fl_free(fl);
                    atomic_dec(&fl_size);
                    continue;
                }
                if (!sched || time_before(ttd, sched))
                    sched = ttd;
            }
            flp = &fl->next;
        }
    }
    if (!sched && atomic_read(&fl_size))
        sched = now + FL_MAX_LINGER;
    if (sched)
        mod_timer(&ip6_fl_gc_timer, sched);
    spin_unlock_bh(&ip6_fl_lock);
}

namespace {

void ip6_fl_purge(struct net *net)
{
    spin_lock_bh(&ip6_fl_lock);
    for (int i = 0; i <= FL_HASH_MASK; i++) {
        struct ip6_flowlabel __rcu **flp = &fl_ht[i];
        struct ip6_flowlabel *fl;
        while ((fl = *flp) != nullptr) {
            if (net_eq(fl->fl_net, net) && atomic_read(&fl->users) == 0) {
                *flp = fl->next;
                fl_free(fl);
                atomic_dec(&fl_size);
                continue;
            }
            flp = &fl->next;
        }
    }
    spin_unlock_bh(&ip6_fl_lock);
}

// Interns fl, or returns the namespace's label of the same value (with a
// user reference) when another got there first. -ENOBUFS in *err when the
// table is full: the room check ran before the lock, and another socket
// may have taken the last place since.
struct ip6_flowlabel *fl_intern(struct net *net, struct ip6_flowlabel *fl, __be32 label, int *err)
{
    *err = 0;
    fl->label = label & LABEL_MASK;
    spin_lock_bh(&ip6_fl_lock);
    if (label != 0) {
        if (struct ip6_flowlabel *lfl = __fl_lookup(net, fl->label)) {
            atomic_inc(&lfl->users);
            spin_unlock_bh(&ip6_fl_lock);
            return lfl;
        }
    }
    if (atomic_read(&fl_size) >= FL_MAX_SIZE) {
        spin_unlock_bh(&ip6_fl_lock);
        *err = -ENOBUFS;
        return nullptr;
    }
    if (label == 0) {
        for (;;) {
            fl->label = htonl(prandom_u32()) & LABEL_MASK;
            if (fl->label && !__fl_lookup(net, fl->label))
                break;
        }
    }
    fl->lastuse = jiffies;
    fl->next = fl_ht[fl_hash(fl->label)];
    rcu_assign_pointer(fl_ht[fl_hash(fl->label)], fl);
    atomic_inc(&fl_size);
    // Labels whose last user went without fl_release still get collected.
    fl_gc_arm(jiffies + FL_MAX_LINGER * HZ);
    spin_unlock_bh(&ip6_fl_lock);
    return nullptr;
}

int check_linger(unsigned long ttl)
{
    if (ttl < FL_MIN_LINGER)
        return FL_MIN_LINGER * HZ;
    if (ttl > FL_MAX_LINGER && !capable(CAP_NET_ADMIN))
        return 0;
    return (int)(ttl * HZ);
}

extern "C" {
static int fl6_renew(struct ip6_flowlabel *fl, unsigned long linger, unsigned long expires)
{
    linger = (unsigned long)check_linger(linger);
    if (!linger)
        return -EPERM;
    expires = (unsigned long)check_linger(expires);
    if (!expires)
        return -EPERM;
    spin_lock_bh(&ip6_fl_lock);
    fl->lastuse = jiffies;
    if (time_before(fl->linger, linger))
        fl->linger = linger;
    if (time_before(expires, fl->linger))
        expires = fl->linger;
    if (time_before(fl->expires, fl->lastuse + expires))
        fl->expires = fl->lastuse + expires;
    spin_unlock_bh(&ip6_fl_lock);
    return 0;
}
}

struct ip6_flowlabel *fl_create(struct net *net, struct sock *sk, struct in6_flowlabel_req *freq,
                                user_ptr<char> optval, int optlen, int *err_p)
{
    int err;
    int olen = optlen - (int)sizeof(*freq);
    if (olen > FL_MAX_OPT) {
        *err_p = -EINVAL;
        return nullptr;
    }
    auto *fl = (struct ip6_flowlabel *)kzalloc(sizeof(struct ip6_flowlabel), GFP_KERNEL);
    if (!fl) {
        *err_p = -ENOMEM;
        return nullptr;
    }
    if (olen > 0) {
        err = -ENOMEM;
        fl->opt = (struct ipv6_txoptions *)kmalloc(sizeof(*fl->opt) + (size_t)olen, GFP_KERNEL);
        if (!fl->opt)
            goto done;
        memset(fl->opt, 0, sizeof(*fl->opt));
        fl->opt->tot_len = (int)sizeof(*fl->opt) + olen;
        err = -EFAULT;
        if (copy_from_user(fl->opt + 1, optval + (long)sizeof(*freq), (unsigned long)olen))
            goto done;

        struct msghdr msg = {};
        struct flowi6 flowi6 = {};
        int junk;
        msg.msg_controllen = (size_t)olen;
        msg.msg_control = (void *)(fl->opt + 1);
        err = ip6_datagram_send_ctl(net, sk, &msg, &flowi6, fl->opt, &junk, &junk, &junk);
        if (err)
            goto done;
        err = -EINVAL;
        if (fl->opt->opt_flen)
            goto done;
        if (fl->opt->opt_nflen == 0) {
            kfree(fl->opt);
            fl->opt = nullptr;
        }
    }

    fl->fl_net = net;
    fl->expires = jiffies;
    err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
    if (err)
        goto done;
    fl->share = freq->flr_share;
    {
        int addr_type = ipv6_addr_type(&freq->flr_dst);
        err = -EINVAL;
        if ((addr_type & ADDR6_MAPPED) || addr_type == ADDR6_ANY)
            goto done;
    }
    fl->dst = freq->flr_dst;
    atomic_set(&fl->users, 1);
    switch (fl->share) {
    case IPV6_FL_S_EXCL:
    case IPV6_FL_S_ANY:
        break;
    case IPV6_FL_S_PROCESS:
        fl->owner.pid = get_task_pid(current, PIDTYPE_PID);
        break;
    case IPV6_FL_S_USER:
        fl->owner.uid = current_euid();
        break;
    default:
        err = -EINVAL;
        goto done;
    }
    return fl;

done:
    // Never interned and never seen by anyone: free at once.
    kfree(fl->opt);
    kfree(fl);
    *err_p = err;
    return nullptr;
}

int mem_check(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    int room = FL_MAX_SIZE - atomic_read(&fl_size);
    if (room > FL_MAX_SIZE - FL_MAX_PER_SOCK)
        return 0;
    int count = 0;
    struct ipv6_fl_socklist *sfl;
    rcu_read_lock_bh();
    for_each_sk_fl_rcu(np, sfl)
        count++;
    rcu_read_unlock_bh();
    if (room <= 0 ||
        ((count >= FL_MAX_PER_SOCK || (count > 0 && room < FL_MAX_SIZE / 2) ||
          room < FL_MAX_SIZE / 4) &&
         !capable(CAP_NET_ADMIN)))
        return -ENOBUFS;
    return 0;
}

void fl_link(struct ipv6_pinfo *np, struct ipv6_fl_socklist *sfl, struct ip6_flowlabel *fl)
{
    spin_lock_bh(&ip6_sk_fl_lock);
    sfl->fl = fl;
    sfl->next = np->ipv6_fl_list;
    rcu_assign_pointer(np->ipv6_fl_list, sfl);
    spin_unlock_bh(&ip6_sk_fl_lock);
}

// Whether a socket asking for mode `share` may join the existing label fl1
// whose candidate (with the caller's owner) is fl. Process and user modes
// share within their process or user only.
bool fl_shareable(const struct ip6_flowlabel *fl1, const struct ip6_flowlabel *fl)
{
    if (fl1->share == IPV6_FL_S_EXCL || fl1->share != fl->share)
        return false;
    if (fl1->share == IPV6_FL_S_PROCESS)
        return fl1->owner.pid == fl->owner.pid;
    if (fl1->share == IPV6_FL_S_USER)
        return uid_eq(fl1->owner.uid, fl->owner.uid);
    return true;
}

int fl_put(struct sock *sk, struct in6_flowlabel_req *freq)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        if (!np->repflow)
            return -ESRCH;
        np->flow_label = 0;
        np->repflow = 0;
        return 0;
    }
    spin_lock_bh(&ip6_sk_fl_lock);
    struct ipv6_fl_socklist __rcu **sflp = &np->ipv6_fl_list;
    for (struct ipv6_fl_socklist *sfl; (sfl = *sflp) != nullptr; sflp = &sfl->next) {
        if (sfl->fl->label != freq->flr_label)
            continue;
        if (freq->flr_label == (np->flow_label & LABEL_MASK))
            np->flow_label &= ~LABEL_MASK;
        *sflp = sfl->next;
        spin_unlock_bh(&ip6_sk_fl_lock);
        fl_release(sfl->fl);
        kfree_rcu(sfl, rcu);
        return 0;
    }
    spin_unlock_bh(&ip6_sk_fl_lock);
    return -ESRCH;
}

int fl_renew_req(struct sock *sk, struct in6_flowlabel_req *freq)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    struct ipv6_fl_socklist *sfl;
    rcu_read_lock_bh();
    for_each_sk_fl_rcu(np, sfl) {
        if (sfl->fl->label == freq->flr_label) {
            int err = fl6_renew(sfl->fl, freq->flr_linger, freq->flr_expires);
            rcu_read_unlock_bh();
            return err;
        }
    }
    rcu_read_unlock_bh();
    if (freq->flr_share == IPV6_FL_S_NONE && ns_capable(net->user_ns, CAP_NET_ADMIN)) {
        if (struct ip6_flowlabel *fl = fl_lookup(net, freq->flr_label)) {
            int err = fl6_renew(fl, freq->flr_linger, freq->flr_expires);
            fl_release(fl);
            return err;
        }
    }
    return -ESRCH;
}

int fl_get(struct sock *sk, struct in6_flowlabel_req *freq, user_ptr<char> optval, int optlen)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (freq->flr_flags & IPV6_FL_F_REFLECT) {
        if (net->ipv6.sysctl.flowlabel_consistency) {
            net_info_ratelimited("Can not set IPV6_FL_F_REFLECT if flowlabel_consistency sysctl is enable\n");
            return -EPERM;
        }
        if (sk->sk_protocol != IPPROTO_TCP)
            return -ENOPROTOOPT;
        np->repflow = 1;
        return 0;
    }
    if (freq->flr_label & ~LABEL_MASK)
        return -EINVAL;

    int err;
    struct ip6_flowlabel *fl = fl_create(net, sk, freq, optval, optlen, &err);
    if (!fl)
        return err;
    auto *sfl1 = (struct ipv6_fl_socklist *)kmalloc(sizeof(struct ipv6_fl_socklist), GFP_KERNEL);
    struct ip6_flowlabel *fl1 = nullptr;

    // Joining an existing label: 0 when linked (the candidate is freed),
    // else an error with the label's reference given back.
    auto attach = [&](struct ip6_flowlabel *fl1) -> int {
        int e = 0;
        if (freq->flr_flags & IPV6_FL_F_EXCL)
            e = -EEXIST;
        else if (!fl_shareable(fl1, fl))
            e = -EPERM;
        else if (!sfl1)
            e = -ENOMEM;
        if (e) {
            fl_release(fl1);
            return e;
        }
        spin_lock_bh(&ip6_fl_lock);
        if (fl->linger > fl1->linger)
            fl1->linger = fl->linger;
        if (time_after(fl->expires, fl1->expires))
            fl1->expires = fl->expires;
        spin_unlock_bh(&ip6_fl_lock);
        fl_link(np, sfl1, fl1);
        fl_free(fl);
        return 0;
    };

    if (freq->flr_label) {
        struct ipv6_fl_socklist *sfl;
        rcu_read_lock_bh();
        for_each_sk_fl_rcu(np, sfl) {
            if (sfl->fl->label == freq->flr_label) {
                if (freq->flr_flags & IPV6_FL_F_EXCL) {
                    rcu_read_unlock_bh();
                    err = -EEXIST;
                    goto done;
                }
                fl1 = sfl->fl;
                atomic_inc(&fl1->users);
                break;
            }
        }
        rcu_read_unlock_bh();
        if (!fl1)
            fl1 = fl_lookup(net, freq->flr_label);
        if (fl1) {
            err = attach(fl1);
            if (err)
                goto done;
            return 0;
        }
    }
    err = -ENOENT;
    if (!(freq->flr_flags & IPV6_FL_F_CREATE))
        goto done;
    err = -ENOMEM;
    if (!sfl1)
        goto done;
    err = mem_check(sk);
    if (err)
        goto done;
    if (auto hook = READ_ONCE(ip6_fl_room_checked_hook))
        hook(sk);
    fl1 = fl_intern(net, fl, freq->flr_label, &err);
    if (err)
        goto done;
    if (fl1) {
        err = attach(fl1);
        if (err)
            goto done;
        return 0;
    }
    if (!freq->flr_label) {
        // The caller learns the label drawn for it; a fault here is its own
        // and leaves the lease in place.
        unsigned long unwritten = copy_to_user(
            optval + (long)offsetof(struct in6_flowlabel_req, flr_label), &fl->label,
            sizeof(fl->label));
        (void)unwritten;
    }
    fl_link(np, sfl1, fl);
    return 0;

done:
    fl_free(fl);
    kfree(sfl1);
    return err;
}

} // namespace

extern "C" {

struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct ipv6_fl_socklist *sfl;
    label &= LABEL_MASK;
    rcu_read_lock_bh();
    for_each_sk_fl_rcu(np, sfl) {
        struct ip6_flowlabel *fl = sfl->fl;
        if (fl->label == label) {
            fl->lastuse = jiffies;
            atomic_inc(&fl->users);
            rcu_read_unlock_bh();
            return fl;
        }
    }
    rcu_read_unlock_bh();
    return nullptr;
}
EXPORT_SYMBOL_GPL(fl6_sock_lookup);

void fl6_free_socklist(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!rcu_access_pointer(np->ipv6_fl_list))
        return;
    spin_lock_bh(&ip6_sk_fl_lock);
    struct ipv6_fl_socklist *sfl;
    while ((sfl = np->ipv6_fl_list) != nullptr) {
        np->ipv6_fl_list = sfl->next;
        spin_unlock_bh(&ip6_sk_fl_lock);
        fl_release(sfl->fl);
        kfree_rcu(sfl, rcu);
        spin_lock_bh(&ip6_sk_fl_lock);
    }
    spin_unlock_bh(&ip6_sk_fl_lock);
}

struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space,
                                         struct ip6_flowlabel *fl, struct ipv6_txoptions *fopt)
{
    struct ipv6_txoptions *fl_opt = fl->opt;
    if (!fopt || fopt->opt_flen == 0)
        return fl_opt;
    if (fl_opt) {
        opt_space->hopopt = fl_opt->hopopt;
        opt_space->dst0opt = fl_opt->dst0opt;
        opt_space->srcrt = fl_opt->srcrt;
        opt_space->opt_nflen = fl_opt->opt_nflen;
    } else {
        if (fopt->opt_nflen == 0)
            return fopt;
        opt_space->hopopt = nullptr;
        opt_space->dst0opt = nullptr;
        opt_space->srcrt = nullptr;
        opt_space->opt_nflen = 0;
    }
    opt_space->dst1opt = fopt->dst1opt;
    opt_space->opt_flen = fopt->opt_flen;
    return opt_space;
}
EXPORT_SYMBOL_GPL(fl6_merge_options);

int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (flags & IPV6_FL_F_REMOTE) {
        freq->flr_label = np->rcv_flowinfo & LABEL_MASK;
        return 0;
    }
    if (np->repflow) {
        freq->flr_label = np->flow_label;
        return 0;
    }
    struct ipv6_fl_socklist *sfl;
    rcu_read_lock_bh();
    for_each_sk_fl_rcu(np, sfl) {
        if (sfl->fl->label == (np->flow_label & LABEL_MASK)) {
            spin_lock_bh(&ip6_fl_lock);
            freq->flr_label = sfl->fl->label;
            freq->flr_dst = sfl->fl->dst;
            freq->flr_share = sfl->fl->share;
            freq->flr_expires = (u16)((sfl->fl->expires - jiffies) / HZ);
            freq->flr_linger = (u16)(sfl->fl->linger / HZ);
            spin_unlock_bh(&ip6_fl_lock);
            rcu_read_unlock_bh();
            return 0;
        }
    }
    rcu_read_unlock_bh();
    return -ENOENT;
}

int ipv6_flowlabel_opt(struct sock *sk, user_ptr<char> optval, int optlen)
{
    struct in6_flowlabel_req freq;
    if (optlen < (int)sizeof(freq))
        return -EINVAL;
    if (copy_from_user(&freq, optval, sizeof(freq)))
        return -EFAULT;
    switch (freq.flr_action) {
    case IPV6_FL_A_PUT:
        return fl_put(sk, &freq);
    case IPV6_FL_A_RENEW:
        return fl_renew_req(sk, &freq);
    case IPV6_FL_A_GET:
        return fl_get(sk, &freq, optval, optlen);
    default:
        return -EINVAL;
    }
}

} // extern "C"

// ---- /proc/net/ip6_flowlabel ----------------------------------------------------------------

namespace {

struct ip6fl_iter_state {
    struct seq_net_private p;
    struct pid_namespace *pid_ns;
    int bucket;
};

struct ip6fl_iter_state *ip6fl_state(struct seq_file *seq)
{
    return (struct ip6fl_iter_state *)seq->private_;
}

struct ip6_flowlabel *ip6fl_get_first(struct seq_file *seq)
{
    struct ip6fl_iter_state *state = ip6fl_state(seq);
    struct net *net = seq_file_net(seq);
    for (state->bucket = 0; state->bucket <= FL_HASH_MASK; ++state->bucket) {
        struct ip6_flowlabel *fl;
        for_each_fl_rcu(state->bucket, fl)
            if (net_eq(fl->fl_net, net))
                return fl;
    }
    return nullptr;
}

struct ip6_flowlabel *ip6fl_get_next(struct seq_file *seq, struct ip6_flowlabel *fl)
{
    struct ip6fl_iter_state *state = ip6fl_state(seq);
    struct net *net = seq_file_net(seq);
    for (fl = rcu_dereference_bh(fl->next); fl; fl = rcu_dereference_bh(fl->next))
        if (net_eq(fl->fl_net, net))
            return fl;
    while (++state->bucket <= FL_HASH_MASK) {
        for_each_fl_rcu(state->bucket, fl)
            if (net_eq(fl->fl_net, net))
                return fl;
    }
    return nullptr;
}

struct ip6_flowlabel *ip6fl_get_idx(struct seq_file *seq, loff_t pos)
{
    struct ip6_flowlabel *fl = ip6fl_get_first(seq);
    if (fl)
        while (pos && (fl = ip6fl_get_next(seq, fl)) != nullptr)
            --pos;
    return pos ? nullptr : fl;
}

void *ip6fl_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock_bh();
    return *pos ? ip6fl_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *ip6fl_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ip6fl_get_first(seq);
    return ip6fl_get_next(seq, (struct ip6_flowlabel *)v);
}

void ip6fl_seq_stop(struct seq_file *, void *)
{
    rcu_read_unlock_bh();
}

int ip6fl_seq_show(struct seq_file *seq, void *v)
{
    struct ip6fl_iter_state *state = ip6fl_state(seq);
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "%-5s %-1s %-6s %-6s %-6s %-8s %-32s %s\n", "Label", "S", "Owner",
                   "Users", "Linger", "Expires", "Dst", "Opt");
        return 0;
    }
    auto *fl = (struct ip6_flowlabel *)v;
    int owner = 0;
    if (fl->share == IPV6_FL_S_PROCESS)
        owner = pid_nr_ns(fl->owner.pid, state->pid_ns);
    else if (fl->share == IPV6_FL_S_USER)
        owner = (int)from_kuid_munged(seq->user_ns, fl->owner.uid);
    seq_printf(seq, "%05X %-1d %-6d %-6d %-6ld %-8ld %pi6 %-4d\n", (unsigned)ntohl(fl->label),
               fl->share, owner, atomic_read(&fl->users), (long)(fl->linger / HZ),
               (long)(fl->expires - jiffies) / HZ, &fl->dst, fl->opt ? fl->opt->opt_nflen : 0);
    return 0;
}

const struct seq_operations ip6fl_seq_ops = {
    .start = ip6fl_seq_start,
    .stop = ip6fl_seq_stop,
    .next = ip6fl_seq_next,
    .show = ip6fl_seq_show,
};

int ip6fl_seq_open(struct inode *inode, struct file *file)
{
    int err = seq_open_net(inode, file, &ip6fl_seq_ops, sizeof(struct ip6fl_iter_state));
    if (!err) {
        auto *seq = (struct seq_file *)file->private_data;
        ip6fl_state(seq)->pid_ns = get_pid_ns(task_active_pid_ns(current));
    }
    return err;
}

int ip6fl_seq_release(struct inode *inode, struct file *file)
{
    auto *seq = (struct seq_file *)file->private_data;
    put_pid_ns(ip6fl_state(seq)->pid_ns);
    return seq_release_net(inode, file);
}

const struct file_operations ip6fl_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6fl_seq_open,
    .release = ip6fl_seq_release,
};

extern "C" {
static int ip6_flowlabel_proc_init(struct net *net)
{
    if (!proc_create("ip6_flowlabel", 0444, net->proc_net, &ip6fl_seq_fops))
        return -ENOMEM;
    return 0;
}

static void ip6_flowlabel_net_exit(struct net *net)
{
    ip6_fl_purge(net);
    remove_proc_entry("ip6_flowlabel", net->proc_net);
}
}

} // namespace

extern "C" {

struct pernet_operations ip6_flowlabel_net_ops = {
    .init = ip6_flowlabel_proc_init,
    .exit = ip6_flowlabel_net_exit,
};

int ip6_flowlabel_init(void)
{
    return register_pernet_subsys(&ip6_flowlabel_net_ops);
}

void ip6_flowlabel_cleanup(void)
{
    del_timer(&ip6_fl_gc_timer);
    unregister_pernet_subsys(&ip6_flowlabel_net_ops);
}

} // extern "C"
