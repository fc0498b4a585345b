// /proc/net/tcp and tcp6: every TCP socket of the reader's namespace and
// the file's family, one line each (fixed-width for IPv4). The walk keeps one bucket locked between calls and
// resumes a split read by bucket and offset rather than from the start.
#include <tovra/tcp.h>
#include <tovra/inet_hashtables.h>
#include <tovra/inet_timewait_sock.h>
#include <tovra/request_sock.h>
#include <tovra/seq_file.h>
#include <tovra/seq_file_net.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/sock.h>
#include <tovra/uidgid.h>
#include <tovra/time.h>
#include <tovra/net_namespace.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>

namespace {

enum tcp_seq_states {
    TCP_SEQ_STATE_LISTENING = 0,
    TCP_SEQ_STATE_OPENREQ = 1,
    TCP_SEQ_STATE_ESTABLISHED = 2,
};

struct tcp_iter_state {
    struct seq_net_private p;
    sa_family_t family;
    enum tcp_seq_states state;
    struct sock *syn_wait_sk;           // the listener whose SYN table is walked
    int bucket, offset, sbucket, num;
    kuid_t uid;                         // of syn_wait_sk, for its requests' lines
    loff_t last_pos;
};
static_assert(sizeof(struct tcp_iter_state) == 44);

// Characters of each line before its newline.
constexpr int TCP_LINE_WIDTH = 149;

inline struct tcp_iter_state *iter_state(struct seq_file *seq)
{
    return (struct tcp_iter_state *)seq->private_;
}

inline struct sock *nulls_first(const struct hlist_nulls_head *head)
{
    struct hlist_nulls_node *n = head->first;
    return is_a_nulls(n) ? nullptr : hlist_nulls_entry(n, struct sock, sk_nulls_node);
}

inline struct sock *nulls_next(const struct sock *sk)
{
    struct hlist_nulls_node *n = sk->sk_nulls_node.next;
    return is_a_nulls(n) ? nullptr : hlist_nulls_entry(n, struct sock, sk_nulls_node);
}

// The first listener of the reader's namespace and family from sk on.
struct sock *listener_from(struct seq_file *seq, struct sock *sk)
{
    struct tcp_iter_state *st = iter_state(seq);
    struct net *net = seq_file_net(seq);
    for (; sk; sk = nulls_next(sk))
        if (net_eq(sock_net(sk), net) && sk->sk_family == st->family)
            return sk;
    return nullptr;
}

// The first request of the walked listener's family from req on, moving
// through the slots of its SYN table.
struct request_sock *request_from(struct tcp_iter_state *st, struct request_sock *req)
{
    struct listen_sock *lopt = inet_csk(st->syn_wait_sk)->icsk_accept_queue.listen_opt;
    for (;;) {
        for (; req; req = req->dl_next)
            if (req->rsk_ops->family == st->family)
                return req;
        if (++st->sbucket >= (int)lopt->nr_table_entries)
            return nullptr;
        req = lopt->syn_table[st->sbucket];
    }
}

// Enters sk's SYN table: its first request (the table's read lock held),
// or null (nothing held).
struct request_sock *requests_enter(struct tcp_iter_state *st, struct sock *sk)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    read_lock_bh(&queue->syn_wait_lock);
    if (queue->listen_opt && reqsk_queue_len(queue)) {
        st->syn_wait_sk = sk;
        st->sbucket = 0;
        st->uid = sock_i_uid(sk);
        struct request_sock *req = request_from(st, queue->listen_opt->syn_table[0]);
        if (req) {
            st->state = TCP_SEQ_STATE_OPENREQ;
            return req;
        }
    }
    read_unlock_bh(&queue->syn_wait_lock);
    return nullptr;
}

// From listening bucket st->bucket on: its first listener, with the bucket
// locked; null when the buckets are done (nothing held).
struct sock *listening_bucket_first(struct seq_file *seq)
{
    struct tcp_iter_state *st = iter_state(seq);
    for (; st->bucket < INET_LHTABLE_SIZE; st->bucket++) {
        struct inet_listen_hashbucket *ilb = &tcp_hashinfo.listening_hash[st->bucket];
        st->offset = 0;
        spin_lock_bh(&ilb->lock);
        struct sock *sk = listener_from(seq, nulls_first(&ilb->head));
        if (sk)
            return sk;
        spin_unlock_bh(&ilb->lock);
    }
    return nullptr;
}

// The listener or request after cur (null: the first of the current bucket).
void *listening_get_next(struct seq_file *seq, void *cur)
{
    struct tcp_iter_state *st = iter_state(seq);
    if (!cur)
        return listening_bucket_first(seq);
    ++st->num;
    ++st->offset;

    struct sock *sk;
    if (st->state == TCP_SEQ_STATE_OPENREQ) {
        struct request_sock *req = request_from(st, ((struct request_sock *)cur)->dl_next);
        if (req)
            return req;
        read_unlock_bh(&inet_csk(st->syn_wait_sk)->icsk_accept_queue.syn_wait_lock);
        st->state = TCP_SEQ_STATE_LISTENING;
        sk = st->syn_wait_sk;
    } else {
        sk = (struct sock *)cur;
        struct request_sock *req = requests_enter(st, sk);
        if (req)
            return req;
    }
    sk = listener_from(seq, nulls_next(sk));
    if (sk)
        return sk;
    spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
    st->bucket++;
    return listening_bucket_first(seq);
}

void *listening_get_idx(struct seq_file *seq, loff_t *pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    st->bucket = 0;
    st->offset = 0;
    void *rc = listening_get_next(seq, nullptr);
    while (rc && *pos) {
        rc = listening_get_next(seq, rc);
        --*pos;
    }
    return rc;
}

bool established_match(struct seq_file *seq, const struct sock *sk)
{
    return net_eq(sock_net(sk), seq_file_net(seq)) && sk->sk_family == iter_state(seq)->family;
}

// From established bucket st->bucket on: the first socket (full or
// TIME-WAIT) with its bucket locked, or null (nothing held).
struct sock *established_get_first(struct seq_file *seq)
{
    struct tcp_iter_state *st = iter_state(seq);
    st->offset = 0;
    for (; st->bucket <= (int)tcp_hashinfo.ehash_mask; ++st->bucket) {
        struct inet_ehash_bucket *head = &tcp_hashinfo.ehash[st->bucket];
        // An empty chain is only its nulls marker: skipped without the lock.
        if (hlist_nulls_empty(&head->chain))
            continue;
        spinlock_t *lock = inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket);
        spin_lock_bh(lock);
        for (struct sock *sk = nulls_first(&head->chain); sk; sk = nulls_next(sk))
            if (established_match(seq, sk))
                return sk;
        spin_unlock_bh(lock);
    }
    return nullptr;
}

struct sock *established_get_next(struct seq_file *seq, struct sock *cur)
{
    struct tcp_iter_state *st = iter_state(seq);
    ++st->num;
    ++st->offset;
    for (struct sock *sk = nulls_next(cur); sk; sk = nulls_next(sk))
        if (established_match(seq, sk))
            return sk;
    spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket));
    ++st->bucket;
    return established_get_first(seq);
}

void *established_get_idx(struct seq_file *seq, loff_t pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    st->bucket = 0;
    struct sock *sk = established_get_first(seq);
    while (sk && pos) {
        sk = established_get_next(seq, sk);
        --pos;
    }
    return sk;
}

void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    st->state = TCP_SEQ_STATE_LISTENING;
    void *rc = listening_get_idx(seq, &pos);
    if (!rc) {
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        rc = established_get_idx(seq, pos);
    }
    return rc;
}

// The entry the last read stopped at, found again from its bucket.
void *tcp_seek_last_pos(struct seq_file *seq)
{
    struct tcp_iter_state *st = iter_state(seq);
    int offset = st->offset;
    const int orig_num = st->num;
    void *rc = nullptr;

    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
    case TCP_SEQ_STATE_LISTENING:
        if (st->bucket >= INET_LHTABLE_SIZE)
            break;
        st->state = TCP_SEQ_STATE_LISTENING;
        rc = listening_get_next(seq, nullptr);
        while (offset-- > 0 && rc)
            rc = listening_get_next(seq, rc);
        if (rc)
            break;
        st->bucket = 0;
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        rc = established_get_first(seq);
        break;
    case TCP_SEQ_STATE_ESTABLISHED:
        if (st->bucket > (int)tcp_hashinfo.ehash_mask)
            break;
        rc = established_get_first(seq);
        while (offset-- > 0 && rc)
            rc = established_get_next(seq, (struct sock *)rc);
        break;
    }
    st->num = orig_num;
    return rc;
}

// Ticks left until expires; negative shown as 0.
clock_t ticks_left(unsigned long expires)
{
    long delta = (long)(expires - jiffies);
    return delta > 0 ? jiffies_to_clock_t((unsigned long)delta) : 0;
}

// One end of a row: the address as the family's 32-bit words in memory
// order, then the port.
struct proc_end {
    char s[40];
};

proc_end proc_addr(sa_family_t family, const void *addr, u16 port)
{
    proc_end e;
    if (family == AF_INET6) {
        const u32 *w = (const u32 *)addr;
        snprintf(e.s, sizeof(e.s), "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
    } else {
        snprintf(e.s, sizeof(e.s), "%08X:%04X", *(const u32 *)addr, port);
    }
    return e;
}

void get_openreq(sa_family_t family, const struct sock *sk, const struct request_sock *req,
                 struct seq_file *f, int i, kuid_t uid)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    const bool v6 = family == AF_INET6;
    const proc_end l = proc_addr(family, v6 ? (const void *)req->__req_common.skc_v6_rcv_saddr
                                            : (const void *)&ireq->ir_loc_addr,
                                 ntohs(inet_sk(sk)->inet_sport));
    const proc_end r = proc_addr(family, v6 ? (const void *)req->__req_common.skc_v6_daddr
                                            : (const void *)&ireq->ir_rmt_addr,
                                 ntohs(ireq->ir_rmt_port));
    seq_printf(f, "%4d: %s %s %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", i, l.s, r.s,
               TCP_SYN_RECV, 0, 0, 1, (unsigned long)ticks_left(req->expires), req->num_timeout,
               from_kuid_munged(f->user_ns, uid), 0, 0U, atomic_read(&sk->sk_refcnt), req);
}

void get_tcp_sock(sa_family_t family, struct sock *sk, struct seq_file *f, int i)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct inet_sock *inet = inet_sk(sk);
    const struct fastopen_queue *fastopenq = icsk->icsk_accept_queue.fastopenq;
    int timer_active;
    unsigned long timer_expires;

    if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        timer_active = 1;
        timer_expires = icsk->icsk_timeout;
    } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->icsk_timeout;
    } else if (timer_pending(&sk->sk_timer)) {
        timer_active = 2;
        timer_expires = sk->sk_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = jiffies;
    }

    int rx_queue;
    if (sk->sk_state == TCP_LISTEN) {
        rx_queue = sk->sk_ack_backlog;
    } else {
        int unread = (int)(tp->rcv_nxt - tp->copied_seq);
        rx_queue = unread > 0 ? unread : 0;
    }
    // An IPv4 listener shows its fast-open queue's bound there; an IPv6 one
    // its threshold, as every other IPv6 socket does.
    int last;
    if (sk->sk_state == TCP_LISTEN && family == AF_INET)
        last = fastopenq ? fastopenq->max_qlen : 0;
    else
        last = tcp_in_initial_slowstart(tp) ? -1 : (int)tp->snd_ssthresh;

    const bool v6 = family == AF_INET6;
    const proc_end l = proc_addr(family, v6 ? (const void *)sk->__sk_common.skc_v6_rcv_saddr
                                            : (const void *)&inet->inet_rcv_saddr,
                                 ntohs(inet->inet_sport));
    const proc_end r = proc_addr(family, v6 ? (const void *)sk->__sk_common.skc_v6_daddr
                                            : (const void *)&inet->inet_daddr,
                                 ntohs(inet->inet_dport));
    seq_printf(f,
               "%4d: %s %s %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d",
               i, l.s, r.s, sk->sk_state, tp->write_seq - tp->snd_una, rx_queue,
               timer_active, (unsigned long)ticks_left(timer_expires), icsk->icsk_retransmits,
               from_kuid_munged(f->user_ns, sock_i_uid(sk)), icsk->icsk_probes_out,
               sock_i_ino(sk), atomic_read(&sk->sk_refcnt), sk,
               (unsigned long)jiffies_to_clock_t(icsk->icsk_rto),
               (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
               (unsigned int)(icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong, tp->snd_cwnd,
               last);
}

void get_timewait_sock(sa_family_t family, const struct inet_timewait_sock *tw,
                       struct seq_file *f, int i)
{
    const bool v6 = family == AF_INET6;
    const proc_end l = proc_addr(family, v6 ? (const void *)tw->__tw_common.skc_v6_rcv_saddr
                                            : (const void *)&tw->tw_rcv_saddr,
                                 ntohs(tw->tw_sport));
    const proc_end r = proc_addr(family, v6 ? (const void *)tw->__tw_common.skc_v6_daddr
                                            : (const void *)&tw->tw_daddr,
                                 ntohs(tw->tw_dport));
    seq_printf(f, "%4d: %s %s %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", i, l.s, r.s,
               tw->tw_substate, 0, 0, 3, (unsigned long)ticks_left(tw->tw_ttd), 0, 0, 0, 0,
               atomic_read(&tw->tw_refcnt), tw);
}

} // namespace

extern "C" {

static void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    void *rc = nullptr;
    if (*pos && *pos == st->last_pos)
        rc = tcp_seek_last_pos(seq);
    if (!rc) {
        st->state = TCP_SEQ_STATE_LISTENING;
        st->num = 0;
        st->bucket = 0;
        st->offset = 0;
        rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
    }
    st->last_pos = *pos;
    return rc;
}

static void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct tcp_iter_state *st = iter_state(seq);
    void *rc;
    if (v == SEQ_START_TOKEN) {
        rc = tcp_get_idx(seq, 0);
    } else if (st->state == TCP_SEQ_STATE_ESTABLISHED) {
        rc = established_get_next(seq, (struct sock *)v);
    } else {
        rc = listening_get_next(seq, v);
        if (!rc) {
            st->state = TCP_SEQ_STATE_ESTABLISHED;
            st->bucket = 0;
            rc = established_get_first(seq);
        }
    }
    ++*pos;
    st->last_pos = *pos;
    return rc;
}

// Releases what the walk holds at v.
static void tcp_seq_stop(struct seq_file *seq, void *v)
{
    struct tcp_iter_state *st = iter_state(seq);
    if (!v || v == SEQ_START_TOKEN)
        return;
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
        read_unlock_bh(&inet_csk(st->syn_wait_sk)->icsk_accept_queue.syn_wait_lock);
        spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
        break;
    case TCP_SEQ_STATE_LISTENING:
        spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
        break;
    case TCP_SEQ_STATE_ESTABLISHED:
        spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (unsigned int)st->bucket));
        break;
    }
}

// The rows of either family; IPv4 lines are padded to one width.
int tcp_seq_show(struct seq_file *seq, void *v)
{
    struct tcp_iter_state *st = iter_state(seq);
    const sa_family_t family = st->family;
    if (family == AF_INET)
        seq_setwidth(seq, TCP_LINE_WIDTH);
    if (v == SEQ_START_TOKEN) {
        if (family == AF_INET6)
            seq_puts(seq, "  sl  local_address                         remote_address        "
                          "                st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                          "timeout inode\n");
        else
            seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                          "retrnsmt   uid  timeout inode");
    } else {
        if (st->state == TCP_SEQ_STATE_OPENREQ)
            get_openreq(family, st->syn_wait_sk, (const struct request_sock *)v, seq, st->num,
                        st->uid);
        else if (((struct sock *)v)->sk_state == TCP_TIME_WAIT)
            get_timewait_sock(family, (const struct inet_timewait_sock *)v, seq, st->num);
        else
            get_tcp_sock(family, (struct sock *)v, seq, st->num);
        if (family == AF_INET6)
            seq_putc(seq, '\n');
    }
    if (family == AF_INET)
        seq_pad(seq, '\n');
    return 0;
}
EXPORT_SYMBOL(tcp_seq_show);

static int tcp4_seq_show(struct seq_file *seq, void *v)
{
    return tcp_seq_show(seq, v);
}

int tcp_seq_open(struct inode *inode, struct file *file)
{
    auto *afinfo = (struct tcp_seq_afinfo *)PDE_DATA(inode);
    int err = seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct tcp_iter_state));
    if (err < 0)
        return err;
    struct tcp_iter_state *s = iter_state((struct seq_file *)file->private_data);
    s->family = afinfo->family;
    s->last_pos = 0;
    return 0;
}
EXPORT_SYMBOL(tcp_seq_open);

int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo)
{
    afinfo->seq_ops.start = tcp_seq_start;
    afinfo->seq_ops.next = tcp_seq_next;
    afinfo->seq_ops.stop = tcp_seq_stop;
    struct proc_dir_entry *p =
        proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo);
    return p ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(tcp_proc_register);

void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo)
{
    remove_proc_entry(afinfo->name, net->proc_net);
}
EXPORT_SYMBOL(tcp_proc_unregister);

const struct file_operations tcp_afinfo_seq_fops = {
    .owner = THIS_MODULE,
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tcp_seq_open,
    .release = seq_release_net,
};

struct tcp_seq_afinfo tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = { .start = nullptr, .stop = nullptr, .next = nullptr, .show = tcp4_seq_show },
};

static int tcp4_proc_init_net(struct net *net)
{
    return tcp_proc_register(net, &tcp4_seq_afinfo);
}

static void tcp4_proc_exit_net(struct net *net)
{
    tcp_proc_unregister(net, &tcp4_seq_afinfo);
}

struct pernet_operations tcp4_net_ops = {
    .init = tcp4_proc_init_net,
    .exit = tcp4_proc_exit_net,
};

int __init tcp4_proc_init(void)
{
    return register_pernet_subsys(&tcp4_net_ops);
}

void tcp4_proc_exit(void)
{
    unregister_pernet_subsys(&tcp4_net_ops);
}

} // extern "C"
