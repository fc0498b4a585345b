// Connection sockets: local ports and their sharing rules, listening and
// accepting, the SYN table's requests and their retransmission schedule,
// children cloned from a listener, their routes, and the three timers.
#include <tovra/inet_connection_sock.h>
#include <tovra/inet_hashtables.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/tcp.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/flow.h>
#include <tovra/jhash.h>
#include <tovra/random.h>
#include <tovra/security.h>
#include <tovra/sched.h>
#include <tovra/wait.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/inet6_hashtables.h>
#include <tovra/net/xfrm.h>
#include <tovra/export.h>
#include <uapi/tovra/fcntl.h>

extern "C" int sysctl_tcp_synack_retries;

namespace {

inline bool sk_is_timewait(const struct sock *sk)
{
    return sk->sk_state == TCP_TIME_WAIT;
}

inline bool owner_ipv6only(const struct sock *sk)
{
    return ipv6_only_sock(sk);
}

// The local address an owner is bound to: TIME-WAIT sockets keep it in
// the common part too.
inline __be32 owner_rcv_saddr(const struct sock *sk)
{
    return sk->__sk_common.skc_rcv_saddr;
}

inline kuid_t sk_uid(const struct sock *sk)
{
    return sock_i_uid(const_cast<struct sock *>(sk));
}

// Whether a bucket's owners all let this socket join without a check.
inline bool bucket_fast_shares(const struct inet_bind_bucket *tb, const struct sock *sk,
                               kuid_t uid)
{
    return (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
           (tb->fastreuseport > 0 && sk->sk_reuseport && uid_eq(tb->fastuid, uid));
}

} // namespace

extern "C" {

void inet_get_local_port_range(struct net *net, int *low, int *high)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&net->ipv4.sysctl_local_ports.lock);
        *low = net->ipv4.sysctl_local_ports.range[0];
        *high = net->ipv4.sysctl_local_ports.range[1];
    } while (read_seqretry(&net->ipv4.sysctl_local_ports.lock, seq));
}
EXPORT_SYMBOL(inet_get_local_port_range);

// ---- Local ports ----------------------------------------------------------------------------

// Caller holds tb's chain lock.
int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
    int reuse = sk->sk_reuse;
    int reuseport = sk->sk_reuseport;
    kuid_t uid = sk_uid(sk);
    __be32 rcv_saddr = owner_rcv_saddr(sk);
    struct sock *sk2;

    sk_for_each_bound(sk2, &tb->owners) {
        if (sk == sk2 || owner_ipv6only(sk2))
            continue;
        if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if &&
            sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
            continue;
        __be32 saddr2 = owner_rcv_saddr(sk2);
        bool same_addr = !saddr2 || !rcv_saddr || saddr2 == rcv_saddr;
        if ((!reuse || !sk2->sk_reuse || sk2->sk_state == TCP_LISTEN) &&
            (!reuseport || !sk2->sk_reuseport ||
             (!sk_is_timewait(sk2) && !uid_eq(uid, sk_uid(sk2))))) {
            if (same_addr)
                return 1;
        } else if (!relax && reuse && sk2->sk_reuse && sk2->sk_state != TCP_LISTEN) {
            if (same_addr)
                return 1;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(inet_csk_bind_conflict);

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
    struct inet_hashinfo *hashinfo = sk->sk_prot->h.hashinfo;
    struct inet_bind_hashbucket *head;
    struct inet_bind_bucket *tb;
    struct net *net = sock_net(sk);
    int ret, attempts = 5;
    int smallest_size = -1, smallest_rover = 0;
    kuid_t uid = sock_i_uid(sk);
    const struct inet_connection_sock_af_ops *af = inet_csk(sk)->icsk_af_ops;
    auto conflict = [&](const struct inet_bind_bucket *b, bool relax) {
        return af && af->bind_conflict ? af->bind_conflict(sk, b, relax) != 0
                                       : inet_csk_bind_conflict(sk, b, relax) != 0;
    };

    local_bh_disable();
    if (!snum) {
        int remaining, rover, low, high;
    again:
        inet_get_local_port_range(net, &low, &high);
        remaining = (high - low) + 1;
        if (remaining <= 0) {
            ret = 1;
            goto fail;
        }
        smallest_rover = rover = (int)(prandom_u32() % (unsigned int)remaining) + low;
        smallest_size = -1;
        do {
            if (inet_is_reserved_local_port(rover))
                goto next_nolock;
            head = &hashinfo->bhash[inet_bhashfn(net, (unsigned short)rover,
                                                 hashinfo->bhash_size)];
            spin_lock(&head->lock);
            tb = inet_bind_bucket_find(head, net, (unsigned short)rover);
            if (tb) {
                if (bucket_fast_shares(tb, sk, uid) &&
                    (smallest_size == -1 || tb->num_owners < smallest_size)) {
                    smallest_size = tb->num_owners;
                    smallest_rover = rover;
                    if (atomic_read(&hashinfo->bsockets) > (high - low) + 1 &&
                        !conflict(tb, false)) {
                        snum = (unsigned short)smallest_rover;
                        goto tb_found;
                    }
                }
                if (!conflict(tb, false)) {
                    snum = (unsigned short)rover;
                    goto tb_found;
                }
                spin_unlock(&head->lock);
                goto next_nolock;
            }
            // A free port: the chain stays locked for its new bucket.
            break;
        next_nolock:
            if (++rover > high)
                rover = low;
        } while (--remaining > 0);

        ret = 1;
        if (remaining <= 0) {
            if (smallest_size != -1) {
                snum = (unsigned short)smallest_rover;
                goto have_snum;
            }
            goto fail;
        }
        snum = (unsigned short)rover;
        tb = nullptr;
        goto tb_not_found;
    } else {
    have_snum:
        head = &hashinfo->bhash[inet_bhashfn(net, snum, hashinfo->bhash_size)];
        spin_lock(&head->lock);
        tb = inet_bind_bucket_find(head, net, snum);
        if (tb)
            goto tb_found;
    }
    tb = nullptr;
    goto tb_not_found;

tb_found:
    if (!hlist_empty(&tb->owners)) {
        if (sk->sk_reuse == SK_FORCE_REUSE)
            goto success;
        if (bucket_fast_shares(tb, sk, uid) && smallest_size == -1)
            goto success;
        ret = 1;
        if (conflict(tb, true)) {
            if (((sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
                 (tb->fastreuseport > 0 && sk->sk_reuseport && uid_eq(tb->fastuid, uid))) &&
                smallest_size != -1 && --attempts >= 0) {
                spin_unlock(&head->lock);
                goto again;
            }
            goto fail_unlock;
        }
    }
tb_not_found:
    ret = 1;
    if (!tb) {
        tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, net, head, snum);
        if (!tb)
            goto fail_unlock;
    }
    if (hlist_empty(&tb->owners)) {
        tb->fastreuse = sk->sk_reuse && sk->sk_state != TCP_LISTEN ? 1 : 0;
        if (sk->sk_reuseport) {
            tb->fastreuseport = 1;
            tb->fastuid = uid;
        } else {
            tb->fastreuseport = 0;
        }
    } else {
        if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
            tb->fastreuse = 0;
        if (tb->fastreuseport && (!sk->sk_reuseport || !uid_eq(tb->fastuid, uid)))
            tb->fastreuseport = 0;
    }
success:
    if (!inet_csk(sk)->icsk_bind_hash)
        inet_bind_hash(sk, tb, snum);
    WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
    ret = 0;

fail_unlock:
    spin_unlock(&head->lock);
fail:
    local_bh_enable();
    return ret;
}
EXPORT_SYMBOL_GPL(inet_csk_get_port);

// ---- Listening ------------------------------------------------------------------------------

int inet_csk_listen_start(struct sock *sk, const int nr_table_entries)
{
    struct inet_sock *inet = inet_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    int rc = reqsk_queue_alloc(&icsk->icsk_accept_queue,
                               nr_table_entries > 0 ? (unsigned int)nr_table_entries : 0);
    if (rc != 0)
        return rc;

    sk->sk_max_ack_backlog = 0;
    sk->sk_ack_backlog = 0;
    memset(&icsk->icsk_ack, 0, sizeof(icsk->icsk_ack));

    // The state goes first so that get_port sees a listener (a listener
    // never shares by address reuse).
    sk->sk_state = TCP_LISTEN;
    if (!sk->sk_prot->get_port(sk, inet->inet_num)) {
        inet->inet_sport = htons(inet->inet_num);
        sk_dst_reset(sk);
        sk->sk_prot->hash(sk);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    __reqsk_queue_destroy(&icsk->icsk_accept_queue);
    icsk->icsk_accept_queue.listen_opt = nullptr;
    return -EADDRINUSE;
}
EXPORT_SYMBOL_GPL(inet_csk_listen_start);

void inet_csk_destroy_sock(struct sock *sk)
{
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    // A listener's children never got hashed.
    WARN_ON(!sk_unhashed(sk));
    // A local port means a bucket.
    WARN_ON(inet_sk(sk)->inet_num && !inet_csk(sk)->icsk_bind_hash);

    sk->sk_prot->destroy(sk);
    sk_stream_kill_queues(sk);
    // Its socket policies go with it (a child's are copies of its listener's).
    xfrm_sk_free_policy(sk);
    percpu_counter_dec(sk->sk_prot->orphan_count);
    sock_put(sk);
}
EXPORT_SYMBOL(inet_csk_destroy_sock);

void inet_csk_prepare_forced_close(struct sock *sk)
{
    // sk_clone_lock locked the socket and took two references.
    bh_unlock_sock(sk);
    sock_put(sk);
    sock_set_flag(sk, SOCK_DEAD);
    percpu_counter_inc(sk->sk_prot->orphan_count);
    inet_sk(sk)->inet_num = 0;
}
EXPORT_SYMBOL(inet_csk_prepare_forced_close);

void inet_csk_listen_stop(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock_queue *queue = &icsk->icsk_accept_queue;
    struct request_sock *acc_req, *req;

    inet_csk_delete_keepalive_timer(sk);
    acc_req = reqsk_queue_yank_acceptq(queue);
    reqsk_queue_destroy(queue);

    while ((req = acc_req) != nullptr) {
        struct sock *child = req->sk;
        acc_req = req->dl_next;

        local_bh_disable();
        bh_lock_sock(child);
        WARN_ON(sock_owned_by_user(child));
        sock_hold(child);

        sk->sk_prot->disconnect(child, O_NONBLOCK);
        sock_orphan(child);
        percpu_counter_inc(sk->sk_prot->orphan_count);

        if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->listener) {
            // A Fast Open child still in its handshake holds this listener.
            WARN_ON(tcp_sk(child)->fastopen_rsk != req);
            WARN_ON(sk != tcp_rsk(req)->listener);
            tcp_sk(child)->fastopen_rsk = nullptr;
            tcp_rsk(req)->listener = nullptr;
            sock_put(sk);
        }
        inet_csk_destroy_sock(child);

        bh_unlock_sock(child);
        local_bh_enable();
        sock_put(child);

        sk->sk_ack_backlog--;
        reqsk_free(req);
    }
    if (queue->fastopenq) {
        spin_lock_bh(&queue->fastopenq->lock);
        acc_req = queue->fastopenq->rskq_rst_head;
        queue->fastopenq->rskq_rst_head = nullptr;
        queue->fastopenq->rskq_rst_tail = nullptr;
        spin_unlock_bh(&queue->fastopenq->lock);
        while ((req = acc_req) != nullptr) {
            acc_req = req->dl_next;
            reqsk_free(req);
        }
    }
    WARN_ON(sk->sk_ack_backlog);
}
EXPORT_SYMBOL_GPL(inet_csk_listen_stop);

// ---- The SYN table --------------------------------------------------------------------------

static inline u32 inet_synq_hash(__be32 raddr, __be16 rport, u32 rnd, u32 synq_hsize)
{
    return jhash_2words((u32)raddr, (u32)rport, rnd) & (synq_hsize - 1);
}

// Caller holds the listener's bottom-half lock.
struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp,
                                         __be16 rport, __be32 raddr, __be32 laddr)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    if (!lopt)
        return nullptr;
    struct request_sock *req, **prev;
    for (prev = &lopt->syn_table[inet_synq_hash(raddr, rport, lopt->hash_rnd,
                                                lopt->nr_table_entries)];
         (req = *prev) != nullptr; prev = &req->dl_next) {
        const struct inet_request_sock *ireq = inet_rsk(req);
        if (ireq->ir_rmt_port == rport && ireq->ir_rmt_addr == raddr &&
            ireq->ir_loc_addr == laddr && req->rsk_ops->family == AF_INET) {
            WARN_ON(req->sk);
            *prevp = prev;
            break;
        }
    }
    return req;
}
EXPORT_SYMBOL_GPL(inet_csk_search_req);

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req,
                                   unsigned long timeout)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    const u32 h = inet_synq_hash(inet_rsk(req)->ir_rmt_addr, inet_rsk(req)->ir_rmt_port,
                                 lopt->hash_rnd, lopt->nr_table_entries);
    reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout);
    if (reqsk_queue_added(&icsk->icsk_accept_queue) == 0)
        inet_csk_reset_keepalive_timer(sk, timeout);
}
EXPORT_SYMBOL_GPL(inet_csk_reqsk_queue_hash_add);

int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req)
{
    int err = req->rsk_ops->rtx_syn_ack(parent, req);
    if (!err)
        req->num_retrans++;
    return err;
}
EXPORT_SYMBOL(inet_rtx_syn_ack);

// Whether an expired request goes, and whether it gets another SYN-ACK.
static inline void syn_ack_recalc(const struct request_sock *req, const int thresh,
                                  const int max_retries, const u8 rskq_defer_accept,
                                  int *expire, int *resend)
{
    if (!rskq_defer_accept) {
        *expire = req->num_timeout >= thresh;
        *resend = 1;
        return;
    }
    *expire = req->num_timeout >= thresh &&
              (!inet_rsk(req)->acked || req->num_timeout >= max_retries);
    // With the final ACK in, a SYN-ACK goes only in the last period, in
    // case that ACK was lost on the way and the peer waits.
    *resend = !inet_rsk(req)->acked || req->num_timeout >= rskq_defer_accept - 1;
}

void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval,
                                const unsigned long timeout, const unsigned long max_rto)
{
    struct inet_connection_sock *icsk = inet_csk(parent);
    struct request_sock_queue *queue = &icsk->icsk_accept_queue;
    struct listen_sock *lopt = queue->listen_opt;
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    unsigned long now = jiffies;

    if (!lopt || !lopt->qlen)
        return;

    // Under pressure from old requests, they get fewer retries than young
    // ones, never below two.
    if (lopt->qlen >> (lopt->max_qlen_log - 1)) {
        int young = lopt->qlen_young << 1;
        while (thresh > 2) {
            if (lopt->qlen < young)
                break;
            thresh--;
            young <<= 1;
        }
    }
    if (queue->rskq_defer_accept)
        max_retries = queue->rskq_defer_accept;
    // The expiry count stops at its largest value: a bound above that
    // would keep a request (and its slot) forever.
    const u8 defer_accept = (u8)min_t(int, queue->rskq_defer_accept, REQSK_TIMEOUT_MAX);
    if (max_retries > REQSK_TIMEOUT_MAX)
        max_retries = REQSK_TIMEOUT_MAX;
    if (thresh > REQSK_TIMEOUT_MAX)
        thresh = REQSK_TIMEOUT_MAX;

    unsigned long runs = timeout / interval;
    int budget = 2 * (int)(lopt->nr_table_entries / (runs ? runs : 1));
    unsigned int i = (unsigned int)lopt->clock_hand;

    do {
        struct request_sock **reqp = &lopt->syn_table[i];
        struct request_sock *req;
        while ((req = *reqp) != nullptr) {
            if (time_after_eq(now, req->expires)) {
                int expire = 0, resend = 0;
                syn_ack_recalc(req, thresh, max_retries, defer_accept, &expire, &resend);
                req->rsk_ops->syn_ack_timeout(parent, req);
                if (!expire &&
                    (!resend || !inet_rtx_syn_ack(parent, req) || inet_rsk(req)->acked)) {
                    if (req->num_timeout == 0)
                        lopt->qlen_young--;
                    // Wrapping to 0 would count it young again.
                    if (req->num_timeout < REQSK_TIMEOUT_MAX)
                        req->num_timeout++;
                    unsigned long t = timeout << req->num_timeout;
                    // A shift past the width of the timeout is the cap too.
                    if (req->num_timeout >= BITS_PER_LONG || t > max_rto ||
                        (t >> req->num_timeout) != timeout)
                        t = max_rto;
                    req->expires = now + t;
                    reqp = &req->dl_next;
                    continue;
                }
                // Out with it.
                write_lock(&queue->syn_wait_lock);
                *reqp = req->dl_next;
                write_unlock(&queue->syn_wait_lock);
                reqsk_queue_removed(queue, req);
                reqsk_free(req);
                continue;
            }
            reqp = &req->dl_next;
        }
        i = (i + 1) & (lopt->nr_table_entries - 1);
    } while (--budget > 0);

    lopt->clock_hand = (int)i;
    if (lopt->qlen)
        inet_csk_reset_keepalive_timer(parent, interval);
}
EXPORT_SYMBOL_GPL(inet_csk_reqsk_queue_prune);

// ---- Children -------------------------------------------------------------------------------

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req,
                                 const gfp_t priority)
{
    struct sock *newsk = sk_clone_lock(sk, priority);
    if (!newsk)
        return nullptr;
    struct inet_connection_sock *newicsk = inet_csk(newsk);
    newsk->sk_state = TCP_SYN_RECV;
    newicsk->icsk_bind_hash = nullptr;
    inet_sk(newsk)->inet_dport = inet_rsk(req)->ir_rmt_port;
    inet_sk(newsk)->inet_num = inet_rsk(req)->ir_num;
    inet_sk(newsk)->inet_sport = htons(inet_rsk(req)->ir_num);
    newsk->sk_write_space = sk_stream_write_space;
    newicsk->icsk_retransmits = 0;
    newicsk->icsk_backoff = 0;
    newicsk->icsk_probes_out = 0;
    // The child shares no queue with its listener.
    memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
    security_inet_csk_clone(newsk, req);
    return newsk;
}
EXPORT_SYMBOL_GPL(inet_csk_clone_lock);

// ---- Accept ---------------------------------------------------------------------------------

// Waits for a completed connection; socket locked, sleeps without the lock.
static int inet_csk_wait_for_connect(struct sock *sk, long timeo)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    DEFINE_WAIT(wait);
    int err;
    for (;;) {
        prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
        release_sock(sk);
        if (reqsk_queue_empty(&icsk->icsk_accept_queue))
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
            break;
        err = -EINVAL;
        if (sk->sk_state != TCP_LISTEN)
            break;
        err = sock_intr_errno(timeo);
        if (signal_pending_flag(current))
            break;
        err = -EAGAIN;
        if (!timeo)
            break;
    }
    finish_wait(sk_sleep(sk), &wait);
    return err;
}

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock_queue *queue = &icsk->icsk_accept_queue;
    struct request_sock *req;
    struct sock *newsk;
    int error;

    lock_sock(sk);
    error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (reqsk_queue_empty(queue)) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error)
            goto out_err;
    }
    req = reqsk_queue_remove(queue);
    if (WARN_ON(!req)) {
        error = -EINVAL;
        goto out_err;
    }
    newsk = req->sk;
    sk->sk_ack_backlog--;
    if (sk->sk_protocol == IPPROTO_TCP && queue->fastopenq) {
        spin_lock_bh(&queue->fastopenq->lock);
        if (tcp_rsk(req)->listener) {
            // The handshake is not over: the request lives on until
            // reqsk_fastopen_remove.
            req->sk = nullptr;
            req = nullptr;
        }
        spin_unlock_bh(&queue->fastopenq->lock);
    }
    release_sock(sk);
    if (req)
        reqsk_free(req);
    return newsk;

out_err:
    release_sock(sk);
    *err = error;
    return nullptr;
}
EXPORT_SYMBOL(inet_csk_accept);

// ---- Timers ---------------------------------------------------------------------------------

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long),
                               void (*keepalive_handler)(unsigned long))
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    setup_timer(&icsk->icsk_retransmit_timer, retransmit_handler, (unsigned long)sk);
    setup_timer(&icsk->icsk_delack_timer, delack_handler, (unsigned long)sk);
    setup_timer(&sk->sk_timer, keepalive_handler, (unsigned long)sk);
    icsk->icsk_pending = 0;
    icsk->icsk_ack.pending = 0;
}
EXPORT_SYMBOL(inet_csk_init_xmit_timers);

void inet_csk_clear_xmit_timers(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    icsk->icsk_pending = 0;
    icsk->icsk_ack.pending = 0;
    icsk->icsk_ack.blocked = 0;
    sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
    sk_stop_timer(sk, &icsk->icsk_delack_timer);
    sk_stop_timer(sk, &sk->sk_timer);
}
EXPORT_SYMBOL(inet_csk_clear_xmit_timers);

void inet_csk_delete_keepalive_timer(struct sock *sk)
{
    sk_stop_timer(sk, &sk->sk_timer);
}
EXPORT_SYMBOL(inet_csk_delete_keepalive_timer);

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len)
{
    sk_reset_timer(sk, &sk->sk_timer, jiffies + len);
}
EXPORT_SYMBOL(inet_csk_reset_keepalive_timer);

// ---- Routes ---------------------------------------------------------------------------------

// The route for a connection request with the IP options OPT, into FL4;
// null, counted, when there is none or a strict source route would leave
// through a gateway.
static struct dst_entry *inet_csk_route_req_opt(struct sock *sk, struct flowi4 *fl4,
                                                const struct request_sock *req,
                                                const struct ip_options_rcu *opt)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    struct net *net = sock_net(sk);
    struct rtable *rt;

    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk),
                       RT_SCOPE_UNIVERSE, sk->sk_protocol, inet_sk_flowi_flags(sk),
                       (opt && opt->opt.srr) ? opt->opt.faddr : ireq->ir_rmt_addr,
                       ireq->ir_loc_addr, ireq->ir_rmt_port, inet_sk(sk)->inet_sport);
    security_req_classify_flow(req, flowi4_to_flowi(fl4));
    rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt))
        goto no_route;
    if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway)
        goto route_err;
    return &rt->dst;

route_err:
    ip_rt_put(rt);
no_route:
    IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
    return nullptr;
}

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4,
                                     const struct request_sock *req)
{
    return inet_csk_route_req_opt(sk, fl4, req, inet_rsk(req)->opt);
}
EXPORT_SYMBOL_GPL(inet_csk_route_req);

struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk,
                                            const struct request_sock *req)
{
    struct inet_sock *newinet = inet_sk(newsk);
    rcu_read_lock();
    struct dst_entry *dst = inet_csk_route_req_opt(sk, &newinet->cork.fl.u.ip4, req,
                                                   rcu_dereference(newinet->inet_opt));
    rcu_read_unlock();
    return dst;
}
EXPORT_SYMBOL_GPL(inet_csk_route_child_sock);

// Routes an existing socket from its addresses and ports and installs the
// route; null when there is none.
static struct dst_entry *inet_csk_rebuild_route(struct sock *sk, struct flowi *fl)
{
    const struct inet_sock *inet = inet_sk(sk);
    rcu_read_lock();
    __be32 daddr = inet_sk_first_hop(inet, rcu_dereference(inet->inet_opt));
    struct rtable *rt = ip_route_output_ports(sock_net(sk), &fl->u.ip4, sk, daddr,
                                              inet->inet_saddr, inet->inet_dport,
                                              inet->inet_sport, (u8)sk->sk_protocol,
                                              RT_CONN_FLAGS(sk), sk->sk_bound_dev_if);
    struct dst_entry *dst = nullptr;
    if (!IS_ERR(rt)) {
        dst = &rt->dst;
        sk_setup_caps(sk, dst);
    }
    rcu_read_unlock();
    return dst;
}

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
    struct inet_sock *inet = inet_sk(sk);
    struct dst_entry *dst = __sk_dst_check(sk, 0);
    if (!dst) {
        dst = inet_csk_rebuild_route(sk, &inet->cork.fl);
        if (!dst)
            return nullptr;
    }
    dst->ops->update_pmtu(dst, sk, nullptr, mtu);
    dst = __sk_dst_check(sk, 0);
    if (!dst)
        dst = inet_csk_rebuild_route(sk, &inet->cork.fl);
    return dst;
}
EXPORT_SYMBOL_GPL(inet_csk_update_pmtu);

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
    auto *sin = (struct sockaddr_in *)uaddr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = inet_sk(sk)->inet_daddr;
    sin->sin_port = inet_sk(sk)->inet_dport;
}
EXPORT_SYMBOL_GPL(inet_csk_addr2sockaddr);

}
