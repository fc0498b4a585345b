// The family-independent half of fragment reassembly: a keyed hash of
// queues with a lock per bucket, per-namespace memory accounting that
// evicts the oldest queues above a threshold, queue lifetimes by reference
// count, and the periodic re-keying that keeps the chains unpredictable.
//
// A queue holds one reference for the hash, one for a pending timer and
// one per caller working on it; it is freed with the last. Lock order:
// the table lock (read) -> a bucket's chain lock -> the LRU lock; a
// queue's own lock is taken outside the table locks.
#include <tovra/inet_frag.h>
#include <tovra/net_utils.h>
#include <tovra/random.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/slab.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/bottom_half.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" {

static void inet_frag_secret_rebuild(unsigned long data)
{
    auto *f = (struct inet_frags *)data;
    unsigned long now = jiffies;

    // Chains are only touched under the table lock, held for writing
    // here: no bucket lock is needed to move queues between them.
    write_lock(&f->lock);
    get_random_bytes(&f->rnd, sizeof(u32));
    for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
        struct inet_frag_queue *q;
        struct hlist_node *n;
        hlist_for_each_entry_safe(q, n, &f->hash[i].chain, list) {
            unsigned int hval = f->hashfn(q);
            if (hval != i) {
                hlist_del(&q->list);
                hlist_add_head(&q->list, &f->hash[hval].chain);
            }
        }
    }
    write_unlock(&f->lock);
    mod_timer(&f->secret_timer, now + f->secret_interval);
}

} // extern "C"

namespace {

void inet_frag_lru_add(struct netns_frags *nf, struct inet_frag_queue *q)
{
    spin_lock(&nf->lru_lock);
    list_add_tail(&q->lru_list, &nf->lru_list);
    nf->nqueues++;
    spin_unlock(&nf->lru_lock);
}

void inet_frag_lru_del(struct inet_frag_queue *q)
{
    spin_lock(&q->net->lru_lock);
    if (!list_empty(&q->lru_list))
        list_del_init(&q->lru_list);
    q->net->nqueues--;
    spin_unlock(&q->net->lru_lock);
}

void fq_unlink(struct inet_frag_queue *fq, struct inet_frags *f)
{
    read_lock(&f->lock);
    struct inet_frag_bucket *hb = &f->hash[f->hashfn(fq)];
    spin_lock(&hb->chain_lock);
    hlist_del(&fq->list);
    spin_unlock(&hb->chain_lock);
    read_unlock(&f->lock);
    inet_frag_lru_del(fq);
}

void frag_kfree_skb(struct inet_frags *f, struct sk_buff *skb)
{
    if (f->skb_free)
        f->skb_free(skb);
    kfree_skb(skb);
}

struct inet_frag_queue *inet_frag_intern(struct netns_frags *nf, struct inet_frag_queue *qp_in,
                                         struct inet_frags *f, void *arg)
{
    read_lock(&f->lock);
    // The table may have been re-keyed since the caller hashed.
    struct inet_frag_bucket *hb = &f->hash[f->hashfn(qp_in)];
    spin_lock(&hb->chain_lock);
    struct inet_frag_queue *qp;
    hlist_for_each_entry(qp, &hb->chain, list) {
        if (qp->net == nf && f->match(qp, arg)) {
            // Another CPU made the same queue meanwhile: use that one.
            atomic_inc(&qp->refcnt);
            spin_unlock(&hb->chain_lock);
            read_unlock(&f->lock);
            qp_in->last_in |= INET_FRAG_COMPLETE;
            inet_frag_put(qp_in, f);
            return qp;
        }
    }
    qp = qp_in;
    if (!mod_timer(&qp->timer, jiffies + nf->timeout))
        atomic_inc(&qp->refcnt);
    atomic_inc(&qp->refcnt);
    hlist_add_head(&qp->list, &hb->chain);
    inet_frag_lru_add(nf, qp);
    spin_unlock(&hb->chain_lock);
    read_unlock(&f->lock);
    return qp;
}

struct inet_frag_queue *inet_frag_alloc(struct netns_frags *nf, struct inet_frags *f, void *arg)
{
    auto *q = (struct inet_frag_queue *)kzalloc(f->qsize, GFP_ATOMIC);
    if (!q)
        return nullptr;
    q->net = nf;
    f->constructor(q, arg);
    add_frag_mem_limit(q, f->qsize);
    setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->lru_list);
    atomic_set(&q->refcnt, 1);
    return q;
}

} // namespace

extern "C" void inet_frags_init(struct inet_frags *f)
{
    for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
        spin_lock_init(&f->hash[i].chain_lock);
        INIT_HLIST_HEAD(&f->hash[i].chain);
    }
    rwlock_init(&f->lock);
    setup_timer(&f->secret_timer, inet_frag_secret_rebuild, (unsigned long)f);
    f->secret_timer.expires = jiffies + f->secret_interval;
    add_timer(&f->secret_timer);
}
EXPORT_SYMBOL(inet_frags_init);

extern "C" void inet_frags_fini(struct inet_frags *f)
{
    del_timer_sync(&f->secret_timer);
}
EXPORT_SYMBOL(inet_frags_fini);

extern "C" int inet_frags_init_net(struct netns_frags *nf)
{
    nf->nqueues = 0;
    INIT_LIST_HEAD(&nf->lru_list);
    spin_lock_init(&nf->lru_lock);
    return percpu_counter_init(&nf->mem, 0);
}
EXPORT_SYMBOL(inet_frags_init_net);

// May sleep. A queue whose timer was already running when the evictor
// killed it is freed by that timer: the counter stays until the last
// queue's memory has been returned to it.
extern "C" void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f)
{
    nf->low_thresh = 0;
    local_bh_disable();
    inet_frag_evictor(nf, f, true);
    local_bh_enable();
    while (percpu_counter_sum(&nf->mem) != 0)
        msleep(1);
    percpu_counter_destroy(&nf->mem);
}
EXPORT_SYMBOL(inet_frags_exit_net);

// Queue lock held (or the queue unreachable by others).
extern "C" void inet_frag_kill(struct inet_frag_queue *fq, struct inet_frags *f)
{
    if (del_timer(&fq->timer))
        atomic_dec(&fq->refcnt);
    if (!(fq->last_in & INET_FRAG_COMPLETE)) {
        fq_unlink(fq, f);
        atomic_dec(&fq->refcnt);
        fq->last_in |= INET_FRAG_COMPLETE;
    }
}
EXPORT_SYMBOL(inet_frag_kill);

// The last reference went: the queue is complete and its timer stopped.
extern "C" void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work)
{
    WARN_ON(!(q->last_in & INET_FRAG_COMPLETE));
    WARN_ON(del_timer(&q->timer) != 0);

    struct netns_frags *nf = q->net;
    unsigned int sum_truesize = 0;
    for (struct sk_buff *fp = q->fragments; fp;) {
        struct sk_buff *xp = fp->next;
        sum_truesize += fp->truesize;
        frag_kfree_skb(f, fp);
        fp = xp;
    }
    int sum = (int)sum_truesize + f->qsize;
    if (work)
        *work -= sum;
    __percpu_counter_add(&nf->mem, -sum, INET_FRAG_MEM_BATCH);
    if (f->destructor)
        f->destructor(q);
    kfree(q);
}
EXPORT_SYMBOL(inet_frag_destroy);

// Without force, nothing while the memory is at or below the high mark;
// then the oldest queues go until it is down to the low mark. The number
// of queues handled.
extern "C" int inet_frag_evictor(struct netns_frags *nf, struct inet_frags *f, bool force)
{
    int evicted = 0;

    if (!force && frag_mem_limit(nf) <= nf->high_thresh)
        return 0;

    int work = frag_mem_limit(nf) - nf->low_thresh;
    while (work > 0 || force) {
        spin_lock(&nf->lru_lock);
        if (list_empty(&nf->lru_list)) {
            spin_unlock(&nf->lru_lock);
            break;
        }
        struct inet_frag_queue *q =
            list_first_entry(&nf->lru_list, struct inet_frag_queue, lru_list);
        atomic_inc(&q->refcnt);
        // Off the list, so that no other CPU's evictor takes it too.
        list_del_init(&q->lru_list);
        spin_unlock(&nf->lru_lock);

        spin_lock(&q->lock);
        if (!(q->last_in & INET_FRAG_COMPLETE))
            inet_frag_kill(q, f);
        spin_unlock(&q->lock);

        if (atomic_dec_and_test(&q->refcnt))
            inet_frag_destroy(q, f, &work);
        evicted++;
    }
    return evicted;
}
EXPORT_SYMBOL(inet_frag_evictor);

// Called with f->lock held for reading; releases it. A referenced queue,
// null when memory is short, or ERR_PTR(-ENOBUFS) when the bucket's chain
// is already too long.
extern "C" struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f,
                                                  void *key, unsigned int hash)
{
    struct inet_frag_bucket *hb = &f->hash[hash];
    struct inet_frag_queue *q;
    int depth = 0;

    spin_lock(&hb->chain_lock);
    hlist_for_each_entry(q, &hb->chain, list) {
        if (q->net == nf && f->match(q, key)) {
            atomic_inc(&q->refcnt);
            spin_unlock(&hb->chain_lock);
            read_unlock(&f->lock);
            return q;
        }
        depth++;
    }
    spin_unlock(&hb->chain_lock);
    read_unlock(&f->lock);

    if (depth > INETFRAGS_MAXDEPTH)
        return (struct inet_frag_queue *)ERR_PTR(-ENOBUFS);
    q = inet_frag_alloc(nf, f, key);
    if (!q)
        return nullptr;
    return inet_frag_intern(nf, q, f, key);
}
EXPORT_SYMBOL(inet_frag_find);

extern "C" void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix)
{
    static_assert(INETFRAGS_MAXDEPTH == 128, "the message names the limit");
    static const char msg[] =
        "inet_frag_find: Fragment hash bucket list length grew over limit 128. Dropping fragment.\n";
    if (PTR_ERR(q) == -ENOBUFS && net_msg_warn && net_ratelimit())
        pr_warn("%s%s", prefix, msg);
}
EXPORT_SYMBOL(inet_frag_maybe_warn_overflow);

// The glue both families share once a queue is complete and its head is
// the first fragment.
extern "C" bool inet_frag_split_frag_list(struct inet_frag_queue *q, struct sk_buff *head)
{
    if (!skb_has_frag_list(head))
        return true;
    struct sk_buff *clone = alloc_skb(0, GFP_ATOMIC);
    if (!clone)
        return false;
    clone->next = head->next;
    head->next = clone;
    skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
    skb_frag_list_init(head);
    unsigned int plen = 0;
    for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
        plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
    clone->len = clone->data_len = head->data_len - plen;
    head->data_len -= clone->len;
    head->len -= clone->len;
    clone->csum = 0;
    clone->ip_summed = head->ip_summed;
    add_frag_mem_limit(q, (int)clone->truesize);
    return true;
}
EXPORT_SYMBOL(inet_frag_split_frag_list);

extern "C" void inet_frag_join(struct inet_frag_queue *q, struct sk_buff *head)
{
    unsigned int sum_truesize = head->truesize;
    for (struct sk_buff *fp = head->next; fp;) {
        struct sk_buff *next = fp->next;
        bool headstolen;
        int delta;

        sum_truesize += fp->truesize;
        if (head->ip_summed != fp->ip_summed)
            head->ip_summed = CHECKSUM_NONE;
        else if (head->ip_summed == CHECKSUM_COMPLETE)
            head->csum = csum_add(head->csum, fp->csum);

        if (skb_try_coalesce(head, fp, &headstolen, &delta)) {
            kfree_skb_partial(fp, headstolen);
        } else {
            // Once one fragment is on the list nothing coalesces any more:
            // the rest follow it through their next links.
            if (!skb_shinfo(head)->frag_list)
                skb_shinfo(head)->frag_list = fp;
            head->data_len += fp->len;
            head->len += fp->len;
            head->truesize += fp->truesize;
        }
        fp = next;
    }
    sub_frag_mem_limit(q, (int)sum_truesize);
    head->next = nullptr;
}
EXPORT_SYMBOL(inet_frag_join);
