// A listener's queues: the SYN table sized from the backlog, its
// destruction, and the Fast Open requests that outlive their handshake.
#include <tovra/request_sock.h>
#include <tovra/tcp.h>
#include <tovra/random.h>
#include <tovra/vmalloc.h>
#include <tovra/slab.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>

extern "C" int sysctl_max_syn_backlog;

// Entries of a SYN table for a backlog: the backlog within the system's
// limit and at least 8, then the next power of two strictly above it.
static unsigned int reqsk_table_entries(unsigned int nr_table_entries)
{
    unsigned int n = nr_table_entries;
    if (n > (unsigned int)sysctl_max_syn_backlog)
        n = (unsigned int)sysctl_max_syn_backlog;
    if (n < 8)
        n = 8;
    return 1U << fls((int)n);
}

static void free_listen_sock(struct listen_sock *lopt)
{
    if (is_vmalloc_addr(lopt))
        vfree(lopt);
    else
        kfree(lopt);
}

extern "C" {

int reqsk_queue_alloc(struct request_sock_queue *queue, unsigned int nr_table_entries)
{
    unsigned int entries = reqsk_table_entries(nr_table_entries);
    size_t lopt_size = sizeof(struct listen_sock) + entries * sizeof(struct request_sock *);
    struct listen_sock *lopt;
    if (lopt_size > PAGE_SIZE)
        lopt = (struct listen_sock *)vzalloc(lopt_size);
    else
        lopt = (struct listen_sock *)kzalloc(lopt_size, GFP_KERNEL);
    if (!lopt)
        return -ENOMEM;

    lopt->max_qlen_log = (u8)(fls((int)entries) - 1);
    get_random_bytes(&lopt->hash_rnd, sizeof(lopt->hash_rnd));
    lopt->nr_table_entries = entries;
    rwlock_init(&queue->syn_wait_lock);
    queue->rskq_accept_head = nullptr;
    queue->rskq_accept_tail = nullptr;

    write_lock_bh(&queue->syn_wait_lock);
    queue->listen_opt = lopt;
    write_unlock_bh(&queue->syn_wait_lock);
    return 0;
}
EXPORT_SYMBOL(reqsk_queue_alloc);

void __reqsk_queue_destroy(struct request_sock_queue *queue)
{
    // Never published: no reader can see it.
    free_listen_sock(queue->listen_opt);
}

static struct listen_sock *reqsk_queue_yank_listen_sk(struct request_sock_queue *queue)
{
    write_lock_bh(&queue->syn_wait_lock);
    struct listen_sock *lopt = queue->listen_opt;
    queue->listen_opt = nullptr;
    write_unlock_bh(&queue->syn_wait_lock);
    return lopt;
}

void reqsk_queue_destroy(struct request_sock_queue *queue)
{
    struct listen_sock *lopt = reqsk_queue_yank_listen_sk(queue);
    if (!lopt)
        return;
    if (lopt->qlen != 0) {
        for (unsigned int i = 0; i < lopt->nr_table_entries; i++) {
            struct request_sock *req;
            while ((req = lopt->syn_table[i]) != nullptr) {
                lopt->syn_table[i] = req->dl_next;
                lopt->qlen--;
                reqsk_free(req);
            }
        }
    }
    WARN_ON(lopt->qlen != 0);
    free_listen_sock(lopt);
}

void reqsk_fastopen_remove(struct sock *sk, struct request_sock *req, bool reset)
{
    struct sock *lsk = tcp_rsk(req)->listener;
    struct fastopen_queue *fastopenq = inet_csk(lsk)->icsk_accept_queue.fastopenq;

    tcp_sk(sk)->fastopen_rsk = nullptr;
    spin_lock_bh(&fastopenq->lock);
    fastopenq->qlen--;
    tcp_rsk(req)->listener = nullptr;
    if (req->sk) {
        // Not accepted yet: accept frees it. The listener's reference goes
        // all the same, as nothing points to the listener any more.
        spin_unlock_bh(&fastopenq->lock);
        sock_put(lsk);
        return;
    }
    if (!reset || lsk->sk_state != TCP_LISTEN) {
        spin_unlock_bh(&fastopenq->lock);
        sock_put(lsk);
        reqsk_free(req);
        return;
    }
    // A reset child keeps its place in the queue for a while, so that a
    // flood of resets cannot recycle Fast Open slots at once.
    req->expires = jiffies + 60 * HZ;
    req->dl_next = nullptr;
    if (fastopenq->rskq_rst_head == nullptr)
        fastopenq->rskq_rst_head = req;
    else
        fastopenq->rskq_rst_tail->dl_next = req;
    fastopenq->rskq_rst_tail = req;
    fastopenq->qlen++;
    spin_unlock_bh(&fastopenq->lock);
    sock_put(lsk);
}
EXPORT_SYMBOL(reqsk_fastopen_remove);

}
