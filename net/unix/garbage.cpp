// The collector of local sockets that only messages in flight keep alive:
// a socket whose file is referenced solely by packets queued on sockets of
// the same kind, none of them reachable from a descriptor, can never be
// read again. Such cycles are found by counting, for each in-flight socket,
// the references that come from other candidates' queues: a candidate whose
// every reference is of that kind, and which no surviving candidate
// reaches, is garbage; the packets that hold it are freed.
#include "af_unix_internal.h"
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/net.h>
#include <tovra/scm.h>
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <tovra/bug.h>
#include <uapi/tovra/stat.h>

namespace {

// Above this many files in flight a sender runs a collection first.
constexpr unsigned int UNIX_INFLIGHT_TRIGGER_GC = 16000;

} // namespace

extern "C" {

// Sockets whose file is in flight, and the working list of one run; both,
// every socket's link, gc_flags and inflight changes, unix_tot_inflight and
// gc_in_progress are guarded by unix_gc_lock.
LIST_HEAD(gc_inflight_list);
LIST_HEAD(gc_candidates);
DEFINE_SPINLOCK(unix_gc_lock);
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);
unsigned int unix_tot_inflight;
bool gc_in_progress;

struct sock *unix_get_socket(struct file *filp)
{
    struct inode *inode = file_inode(filp);

    // A path-only descriptor of a socket file names the file system's
    // inode, not a socket.
    if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FMODE_PATH))
        return nullptr;
    int err;
    struct socket *sock = sock_from_file(filp, &err);
    if (!sock)
        return nullptr;
    struct sock *s = sock->sk;
    if (s && sock->ops && sock->ops->family == PF_UNIX)
        return s;
    return nullptr;
}

void unix_inflight(struct file *fp)
{
    struct sock *s = unix_get_socket(fp);
    if (!s)
        return;
    struct unix_sock *u = unix_sk(s);
    spin_guard g(&unix_gc_lock);
    if (atomic_long_add_return(1, &u->inflight) == 1) {
        WARN_ON_ONCE(!list_empty(&u->link));
        list_add_tail(&u->link, &gc_inflight_list);
    } else {
        WARN_ON_ONCE(list_empty(&u->link));
    }
    unix_tot_inflight++;
}

void unix_notinflight(struct file *fp)
{
    struct sock *s = unix_get_socket(fp);
    if (!s)
        return;
    struct unix_sock *u = unix_sk(s);
    spin_guard g(&unix_gc_lock);
    WARN_ON_ONCE(list_empty(&u->link));
    if (atomic_long_add_return(-1, &u->inflight) == 0)
        list_del_init(&u->link);
    unix_tot_inflight--;
}

// Calls func on every candidate whose file a packet on x's queue carries;
// with a hitlist, such packets move to it. Under unix_gc_lock.
static void scan_inflight(struct sock *x, void (*func)(struct unix_sock *),
                          struct sk_buff_head *hitlist)
{
    struct sk_buff *skb, *next;

    spin_guard g(&x->sk_receive_queue.lock);
    skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
        struct scm_fp_list *fpl = UNIXCB(skb).fp;
        if (!fpl)
            continue;
        bool hit = false;
        for (int i = 0; i < fpl->count; i++) {
            struct sock *sk = unix_get_socket(fpl->fp[i]);
            if (!sk)
                continue;
            struct unix_sock *u = unix_sk(sk);
            if (test_bit(UNIX_GC_CANDIDATE, &u->gc_flags)) {
                hit = true;
                func(u);
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, &x->sk_receive_queue);
            __skb_queue_tail(hitlist, skb);
        }
    }
}

// A listener reaches, besides its own queue, the queues of the server-side
// sockets of its pending connections. Under unix_gc_lock.
static void scan_children(struct sock *x, void (*func)(struct unix_sock *),
                          struct sk_buff_head *hitlist)
{
    if (x->sk_state != TCP_LISTEN) {
        scan_inflight(x, func, hitlist);
        return;
    }

    LIST_HEAD(embryos);
    {
        struct sk_buff *skb, *next;
        spin_guard g(&x->sk_receive_queue.lock);
        skb_queue_walk_safe(&x->sk_receive_queue, skb, next) {
            struct unix_sock *u = unix_sk(skb->sk);
            // A server-side socket not yet accepted has no file to be in
            // flight, so its link is free.
            WARN_ON_ONCE(!list_empty(&u->link));
            list_add_tail(&u->link, &embryos);
        }
    }
    while (!list_empty(&embryos)) {
        struct unix_sock *u = list_first_entry(&embryos, struct unix_sock, link);
        scan_inflight(&u->sk, func, hitlist);
        list_del_init(&u->link);
    }
}

static void dec_inflight(struct unix_sock *usk)
{
    atomic_long_dec(&usk->inflight);
}

static void inc_inflight(struct unix_sock *usk)
{
    atomic_long_inc(&usk->inflight);
}

static void inc_inflight_move_tail(struct unix_sock *u)
{
    atomic_long_inc(&u->inflight);
    // Reachable from outside after all: the walk must visit it (again).
    if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags))
        list_move_tail(&u->link, &gc_candidates);
}

void unix_gc(void)
{
    struct unix_sock *u, *next;
    struct sk_buff_head hitlist;
    struct list_head cursor;
    LIST_HEAD(not_cycle_list);

    spin_lock(&unix_gc_lock);

    // One run at a time; releases during a run come back here.
    if (gc_in_progress)
        goto out;
    gc_in_progress = true;

    // Candidates: sockets whose every file reference is a queued message.
    // Only receives (unix_notinflight) and peeks (the lock barrier) could
    // add a reference to one, and both wait for this lock.
    list_for_each_entry_safe(u, next, &gc_inflight_list, link) {
        long total_refs = file_count(u->sk.sk_socket->file);
        long inflight_refs = atomic_long_read(&u->inflight);

        WARN_ON_ONCE(inflight_refs < 1);
        WARN_ON_ONCE(total_refs < inflight_refs);
        if (total_refs == inflight_refs) {
            list_move_tail(&u->link, &gc_candidates);
            __set_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
            __set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
            // A connect names its new server-side socket as the caller's
            // peer, where another thread may already send it files, before
            // it queues that socket here; both under the listener's lock.
            // Waiting for that lock lets such a connect finish, so that
            // every scan of this listener sees the same server-side
            // sockets. A later connect cannot bring in files of this run:
            // marking them in flight waits for unix_gc_lock.
            if (u->sk.sk_state == TCP_LISTEN) {
                unix_state_lock(&u->sk);
                unix_state_unlock(&u->sk);
            }
        }
    }

    // Remove the references that candidates' queues hold.
    list_for_each_entry(u, &gc_candidates, link)
        scan_children(&u->sk, dec_inflight, nullptr);

    // A candidate still referenced is reachable from outside, and so is
    // everything its queue reaches: restore those counts. The cursor lets
    // entries move behind it to be visited again.
    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        u = list_entry(cursor.next, struct unix_sock, link);
        list_move(&cursor, &u->link);
        if (atomic_long_read(&u->inflight) > 0) {
            list_move_tail(&u->link, &not_cycle_list);
            __clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
            scan_children(&u->sk, inc_inflight_move_tail, nullptr);
        }
    }
    list_del(&cursor);

    while (!list_empty(&not_cycle_list)) {
        u = list_first_entry(&not_cycle_list, struct unix_sock, link);
        __clear_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
        list_move_tail(&u->link, &gc_inflight_list);
    }

    // What is left is garbage: restore its counts and take the packets
    // that hold it.
    skb_queue_head_init(&hitlist);
    list_for_each_entry(u, &gc_candidates, link)
        scan_children(&u->sk, inc_inflight, &hitlist);

    // Freeing the packets drops the files, which releases the sockets;
    // their releases call back here and return at once.
    spin_unlock(&unix_gc_lock);
    __skb_queue_purge(&hitlist);
    spin_lock(&unix_gc_lock);

    WARN_ON_ONCE(!list_empty(&gc_candidates));
    gc_in_progress = false;
    wake_up(&unix_gc_wait);

out:
    spin_unlock(&unix_gc_lock);
}

void wait_for_unix_gc(void)
{
    // Too many files in flight: collect before adding more.
    if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress))
        unix_gc();
    wait_event(unix_gc_wait, !READ_ONCE(gc_in_progress));
}

} // extern "C"
