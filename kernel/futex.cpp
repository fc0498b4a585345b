// Futexes: sleeping and waking on user words, compound wake and requeue
// operations, priority-inheriting user locks and the robust lists a dying
// thread leaves behind.
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/hugetlb.h>
#include <tovra/futex.h>
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/mm.h>
#include <tovra/pagefault.h>
#include <tovra/mm_types.h>
#include <tovra/uaccess.h>
#include <tovra/slab.h>
#include <tovra/hrtimer.h>
#include <tovra/freezer.h>
#include <tovra/timekeeping.h>
#include <tovra/jhash.h>
#include <tovra/rwsem.h>
#include <tovra/rcupdate.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/cpumask.h>
#include <tovra/ptrace.h>
#include <tovra/page-flags.h>
#include <tovra/kernel.h>
#include <tovra/time.h>
#include <x86/futex.h>
#include <x86/thread_info.h>
#include "futex_internal.h"

void (*futex_detail::pi_state_last_ref_hook)(struct futex_pi_state *ps);

extern "C" {

struct futex_hash_bucket *futex_queues;
unsigned long futex_hashsize;
int futex_cmpxchg_enabled;

// ---- Keys -------------------------------------------------------------------

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
    return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
           a->both.offset == b->both.offset;
}

static void get_futex_key_refs(union futex_key *key)
{
    if (!key->both.ptr)
        return;
    switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_MMSHARED:
        atomic_inc(&key->priv.mm->mm_count);
        break;
    case FUT_OFF_INODE:
        ihold(key->shared.inode);
        break;
    }
}

static void drop_futex_key_refs_slow(union futex_key *key);

// A private key holds no reference: the common case is inline.
static __always_inline void drop_futex_key_refs(union futex_key *key)
{
    if (likely(key->both.ptr) && !(key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)))
        return;
    drop_futex_key_refs_slow(key);
}

static noinline void drop_futex_key_refs_slow(union futex_key *key)
{
    if (!key->both.ptr) {
        WARN_ON_ONCE(1);
        return;
    }
    switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_MMSHARED:
        mmdrop(key->priv.mm);
        break;
    case FUT_OFF_INODE:
        iput(key->shared.inode);
        break;
    }
}

static int get_shared_futex_key(unsigned long address, union futex_key *key, int rw);

// rw: VERIFY_READ when reading the word is enough, VERIFY_WRITE otherwise.
// Inline for the private word; the shared one looks up its page.
static __always_inline int get_futex_key(user_ptr<u32> uaddr, int fshared, union futex_key *key,
                                         int rw)
{
    unsigned long address = uaddr.addr();

    key->both.offset = (int)(address % PAGE_SIZE);
    if (unlikely(address % sizeof(u32)))
        return -EINVAL;
    address -= (unsigned long)key->both.offset;
    if (unlikely(!access_ok(rw, uaddr, sizeof(u32))))
        return -EFAULT;

    // A process-private word: its space and address say it all.
    if (likely(!fshared)) {
        key->priv.mm = current->mm;
        key->priv.address = address;
        return 0;
    }
    return get_shared_futex_key(address, key, rw);
}

// The word's page address and offset are in key already.
static noinline int get_shared_futex_key(unsigned long address, union futex_key *key, int rw)
{
    struct mm_struct *mm = current->mm;
    struct page *page;
    bool ro;
again:
    ro = false;
    int err = get_user_pages_fast(address, 1, 1, &page);
    if (err == -EFAULT && rw == VERIFY_READ) {
        err = get_user_pages_fast(address, 1, 0, &page);
        ro = true;
    }
    if (err < 0)
        return err;
    if (err == 0)
        return -EFAULT;

    struct page *head = compound_head(page);
    err = 0;
    if (head->mapping && PageAnon(head)) {
        // A read-only anonymous page never changes: nobody could wake us.
        if (ro) {
            err = -EFAULT;
        } else {
            key->both.offset |= FUT_OFF_MMSHARED;
            key->priv.mm = mm;
            key->priv.address = address;
            get_futex_key_refs(key);
        }
    } else {
        // A file page is keyed by its inode and index, which every space
        // mapping it shares. The page lock keeps the mapping stable.
        lock_page(head);
        struct address_space *mapping = head->mapping;
        if (!mapping) {
            // A tmpfs page that reclaim moved to the swap cache after we
            // pinned it: the fault of the next pin gives it its file back.
            // Any other page of no file (special mapping, or truncated
            // under us) can never be woken.
            bool swapped = PageSwapCache(head);
            unlock_page(head);
            put_page(page);
            if (swapped) {
                cond_resched();
                goto again;
            }
            return -EFAULT;
        }
        key->both.offset |= FUT_OFF_INODE;
        key->shared.inode = mapping->host;
        // In base pages: a tail of a huge page has no index of its own.
        key->shared.pgoff = __basepage_index(page);
        get_futex_key_refs(key);
        unlock_page(head);
    }
    put_page(page);
    return err;
}

static inline void put_futex_key(union futex_key *key)
{
    drop_futex_key_refs(key);
}

static __always_inline struct futex_hash_bucket *hash_futex(union futex_key *key)
{
    u32 words[2] = { (u32)key->both.word, (u32)(unsigned long)key->both.ptr };
    u32 hash = jhash2(words, 2, (u32)key->both.offset);
    return &futex_queues[hash & (futex_hashsize - 1)];
}

// Faults the page in for writing; the word's page may have been read-only
// or absent. 0 or a negative error.
static int fault_in_user_writeable(user_ptr<u32> uaddr)
{
    struct mm_struct *mm = current->mm;
    if (!mm)
        return -EFAULT;
    down_read(&mm->mmap_sem);
    int ret = fixup_user_fault(current, mm, uaddr.addr(), FAULT_FLAG_WRITE);
    up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

// ---- User-word access under a bucket lock ------------------------------------

int futex_atomic_cmpxchg_inatomic(u32 *uval, user_ptr<u32> uaddr, u32 oldval, u32 newval)
{
    if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
        return -EFAULT;
    return x86_futex::cmpxchg_user(uval, uaddr.addr(), oldval, newval);
}

static int cmpxchg_futex_value_locked(u32 *curval, user_ptr<u32> uaddr, u32 uval, u32 newval)
{
    pagefault_disable();
    int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
    pagefault_enable();
    return ret;
}

// Every wait reads the word: the bracket inline, and the read inline in the
// wait.
static __always_inline int get_futex_value_locked(u32 *dest, user_ptr<u32> uaddr)
{
    struct task_struct *p = current;
    pagefault_disable_task(p);
    int ret = __get_user(*dest, uaddr);
    pagefault_enable_task(p);
    return ret ? -EFAULT : 0;
}

// The wake-op's operation on the word at uaddr. The comparison's result
// (0 or 1), -EFAULT, or -ENOSYS for unknown operations or comparisons.
int futex_atomic_op_inuser(int encoded_op, user_ptr<u32> uaddr)
{
    int op = (encoded_op >> 28) & 7;
    int cmp = (encoded_op >> 24) & 15;
    int oparg = (int)((u32)encoded_op << 8) >> 20;
    int cmparg = (int)((u32)encoded_op << 20) >> 20;
    if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28))
        oparg = (int)(1U << (oparg & 31));
    if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
        return -EFAULT;

    u32 oldval = 0;
    unsigned long addr = uaddr.addr();
    int ret = 0;
    pagefault_disable();
    switch (op) {
    case FUTEX_OP_SET:
        ret = x86_futex::xchg_user(&oldval, addr, (u32)oparg);
        break;
    case FUTEX_OP_ADD:
        ret = x86_futex::xadd_user(&oldval, addr, (u32)oparg);
        break;
    case FUTEX_OP_OR:
    case FUTEX_OP_ANDN:
    case FUTEX_OP_XOR:
        ret = x86_futex::load_user(&oldval, addr);
        while (!ret) {
            u32 nv = op == FUTEX_OP_OR ? (oldval | (u32)oparg)
                   : op == FUTEX_OP_ANDN ? (oldval & ~(u32)oparg)
                   : (oldval ^ (u32)oparg);
            u32 cur;
            ret = x86_futex::cmpxchg_user(&cur, addr, oldval, nv);
            if (!ret && cur == oldval)
                break;
            oldval = cur;
        }
        break;
    default:
        ret = -ENOSYS;
    }
    pagefault_enable();
    if (ret)
        return ret;

    int old = (int)oldval;
    switch (cmp) {
    case FUTEX_OP_CMP_EQ: return old == cmparg;
    case FUTEX_OP_CMP_NE: return old != cmparg;
    case FUTEX_OP_CMP_LT: return old < cmparg;
    case FUTEX_OP_CMP_LE: return old <= cmparg;
    case FUTEX_OP_CMP_GT: return old > cmparg;
    case FUTEX_OP_CMP_GE: return old >= cmparg;
    default: return -ENOSYS;
    }
}

// ---- Buckets and queue entries -------------------------------------------------

static inline void futex_q_init(struct futex_q *q)
{
    // A few words: plain stores, no call.
    *q = futex_q{};
    plist_node_init(&q->list, 0);
    q->bitset = FUTEX_BITSET_MATCH_ANY;
}

static struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
    struct futex_q *it;
    plist_for_each_entry(it, &hb->chain, list) {
        if (match_futex(&it->key, key))
            return it;
    }
    return nullptr;
}

// The waiters count goes up before the lock is taken: a waker that reads 0
// without the lock cannot miss a waiter that has read the word.
static __always_inline struct futex_hash_bucket *queue_lock(struct futex_q *q)
{
    struct futex_hash_bucket *hb = hash_futex(&q->key);
    atomic_inc(&hb->waiters);
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    return hb;
}

static void queue_unlock(struct futex_hash_bucket *hb)
{
    spin_unlock(&hb->lock);
    atomic_dec(&hb->waiters);
}

// Real-time waiters in priority order, every other task at 100 in arrival
// order. Releases the bucket lock.
static __always_inline void queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
{
    int prio = min(current->normal_prio, MAX_RT_PRIO);
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
    spin_unlock(&hb->lock);
}

static __always_inline void __unqueue_futex(struct futex_q *q)
{
    if (WARN_ON(!q->lock_ptr || !spin_is_locked(q->lock_ptr)) ||
        WARN_ON(plist_node_empty(&q->list)))
        return;
    struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
    atomic_dec(&hb->waiters);
}

// Bucket lock held. Once lock_ptr is NULL the waiter may return and its
// entry vanish: nothing touches q after that store.
static __always_inline void wake_futex(struct futex_q *q)
{
    struct task_struct *p = q->task;
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    get_task_struct(p);
    __unqueue_futex(q);
    smp_wmb();
    WRITE_ONCE(q->lock_ptr, nullptr);
    wake_up_state(p, TASK_NORMAL);
    put_task_struct(p);
}

static inline void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
    if (hb1 > hb2) {
        struct futex_hash_bucket *t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    spin_lock(&hb1->lock);
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}

static inline void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}

// Both buckets locked. Moves q to key2's bucket and key.
static void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1,
                          struct futex_hash_bucket *hb2, union futex_key *key2)
{
    if (likely(&hb1->chain != &hb2->chain)) {
        plist_del(&q->list, &hb1->chain);
        atomic_dec(&hb1->waiters);
        atomic_inc(&hb2->waiters);
        plist_add(&q->list, &hb2->chain);
        q->lock_ptr = &hb2->lock;
    }
    get_futex_key_refs(key2);
    q->key = *key2;
}

// 1 when q was still queued (it unqueued itself), 0 when a waker did it.
static int unqueue_me(struct futex_q *q)
{
    int ret = 0;
retry:
    spinlock_t *lock_ptr = READ_ONCE(q->lock_ptr);
    if (lock_ptr) {
        spin_lock(lock_ptr);
        // A requeue may have moved the entry meanwhile.
        if (unlikely(lock_ptr != q->lock_ptr)) {
            spin_unlock(lock_ptr);
            goto retry;
        }
        __unqueue_futex(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        ret = 1;
    }
    drop_futex_key_refs(&q->key);
    return ret;
}

// Locks the bucket q is on, following requeues.
static void lock_q_bucket(struct futex_q *q)
{
    for (;;) {
        spinlock_t *lock_ptr = READ_ONCE(q->lock_ptr);
        spin_lock(lock_ptr);
        if (likely(lock_ptr == q->lock_ptr))
            return;
        spin_unlock(lock_ptr);
    }
}

// ---- Wait and wake -----------------------------------------------------------

// 0 with the bucket locked and q's key set, or an error with nothing held.
static __always_inline int futex_wait_setup(user_ptr<u32> uaddr, u32 val, unsigned int flags,
                                            struct futex_q *q, struct futex_hash_bucket **hb)
{
    u32 uval;
    int ret;
retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, VERIFY_READ);
    if (unlikely(ret))
        return ret;
retry_private:
    *hb = queue_lock(q);
    ret = get_futex_value_locked(&uval, uaddr);
    if (unlikely(ret)) {
        queue_unlock(*hb);
        ret = get_user(uval, uaddr);
        if (ret)
            goto out;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        put_futex_key(&q->key);
        goto retry;
    }
    if (uval != val) {
        queue_unlock(*hb);
        ret = -EWOULDBLOCK;
    }
out:
    if (ret)
        put_futex_key(&q->key);
    return ret;
}

static __always_inline void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q,
                                                struct hrtimer_sleeper *timeout)
{
    set_current_state(TASK_INTERRUPTIBLE);
    queue_me(q, hb);
    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }
    // A waker may have unqueued us already.
    if (likely(!plist_node_empty(&q->list))) {
        if (!timeout || timeout->task) {
            // The freezer need not wake a futex sleeper; a freeze pending
            // at the wake-up is entered before the wait returns.
            freezer_do_not_count();
            schedule();
            freezer_count();
        }
    }
    __set_current_state(TASK_RUNNING);
}

static void futex_init_timeout(struct hrtimer_sleeper *to, unsigned int flags, ktime_t *abs_time,
                               unsigned long slack)
{
    hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
                 HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires_range_ns(&to->timer, *abs_time, slack);
}

// What an interrupted timed wait keeps in the thread's restart block.
struct futex_restart {
    unsigned long uaddr;
    u32 val;
    u32 flags;
    u32 bitset;
    u64 time;
} __attribute__((packed));
static_assert(sizeof(struct futex_restart) <= sizeof(((struct restart_block *)nullptr)->args));

static long futex_wait(user_ptr<u32> uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
                       u32 bitset)
{
    struct hrtimer_sleeper timeout, *to = nullptr;
    struct futex_hash_bucket *hb;
    struct futex_q q;
    long ret;

    if (!bitset)
        return -EINVAL;
    futex_q_init(&q);
    q.bitset = bitset;
    if (abs_time) {
        to = &timeout;
        futex_init_timeout(to, flags, abs_time, current->timer_slack_ns);
    }

retry:
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out;
    futex_wait_queue_me(hb, &q, to);

    ret = 0;
    if (!unqueue_me(&q))
        goto out;
    ret = -ETIMEDOUT;
    if (to && !to->task)
        goto out;
    if (!signal_pending_flag(current))
        goto retry;

    ret = -ERESTARTSYS;
    if (!abs_time)
        goto out;
    {
        struct restart_block *restart = &current_thread_info()->restart_block;
        struct futex_restart fr = { uaddr.addr(), val, flags | FLAGS_HAS_TIMEOUT, bitset,
                                    (u64)abs_time->tv64 };
        restart->fn = futex_wait_restart;
        memcpy(restart->args, &fr, sizeof(fr));
    }
    ret = -ERESTART_RESTARTBLOCK;
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

long futex_wait_restart(struct restart_block *restart)
{
    struct futex_restart fr;
    memcpy(&fr, restart->args, sizeof(fr));
    ktime_t t, *tp = nullptr;
    if (fr.flags & FLAGS_HAS_TIMEOUT) {
        t.tv64 = (s64)fr.time;
        tp = &t;
    }
    restart->fn = do_no_restart_syscall;
    return futex_wait(user_ptr<u32>(fr.uaddr), fr.flags, fr.val, tp, fr.bitset);
}

static long futex_wake(user_ptr<u32> uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
    union futex_key key = FUTEX_KEY_INIT;
    struct futex_q *it, *next;
    int ret;

    if (!bitset)
        return -EINVAL;
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_READ);
    if (unlikely(ret))
        return ret;

    struct futex_hash_bucket *hb = hash_futex(&key);
    // Orders the caller's store to the word before the read of waiters.
    smp_mb();
    if (!atomic_read(&hb->waiters))
        goto out_put_key;

    spin_lock(&hb->lock);
    plist_for_each_entry_safe(it, next, &hb->chain, list) {
        if (!match_futex(&it->key, &key))
            continue;
        if (it->pi_state || it->rt_waiter) {
            ret = -EINVAL;
            break;
        }
        if (!(it->bitset & bitset))
            continue;
        wake_futex(it);
        if (++ret >= nr_wake)
            break;
    }
    spin_unlock(&hb->lock);
out_put_key:
    put_futex_key(&key);
    return ret;
}

// Wakes up to nr_wake matching non-PI entries of hb; -EINVAL at a PI one.
static int wake_matching(struct futex_hash_bucket *hb, union futex_key *key, int nr_wake)
{
    struct futex_q *it, *next;
    int woken = 0;
    plist_for_each_entry_safe(it, next, &hb->chain, list) {
        if (!match_futex(&it->key, key))
            continue;
        if (it->pi_state || it->rt_waiter)
            return -EINVAL;
        wake_futex(it);
        if (++woken >= nr_wake)
            break;
    }
    return woken;
}

static long futex_wake_op(user_ptr<u32> uaddr1, unsigned int flags, user_ptr<u32> uaddr2,
                          int nr_wake, int nr_wake2, int op)
{
    union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    struct futex_hash_bucket *hb1, *hb2;
    int ret, op_ret;

retry:
    ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ);
    if (unlikely(ret))
        goto out;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE);
    if (unlikely(ret))
        goto out_put_key1;
    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);

retry_private:
    double_lock_hb(hb1, hb2);
    op_ret = futex_atomic_op_inuser(op, uaddr2);
    if (unlikely(op_ret < 0)) {
        double_unlock_hb(hb1, hb2);
        if (op_ret != -EFAULT) {
            ret = op_ret;
            goto out_put_keys;
        }
        ret = fault_in_user_writeable(uaddr2);
        if (ret)
            goto out_put_keys;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        put_futex_key(&key2);
        put_futex_key(&key1);
        goto retry;
    }

    ret = wake_matching(hb1, &key1, nr_wake);
    if (ret >= 0 && op_ret > 0) {
        int r2 = wake_matching(hb2, &key2, nr_wake2);
        ret = r2 < 0 ? r2 : ret + r2;
    }
    double_unlock_hb(hb1, hb2);
out_put_keys:
    put_futex_key(&key2);
out_put_key1:
    put_futex_key(&key1);
out:
    return ret;
}

// ---- PI state -----------------------------------------------------------------

static int refill_pi_state_cache(void)
{
    if (likely(current->pi_state_cache))
        return 0;
    struct futex_pi_state *ps = (struct futex_pi_state *)kzalloc(sizeof(*ps), GFP_KERNEL);
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    ps->key = FUTEX_KEY_INIT;
    current->pi_state_cache = ps;
    return 0;
}

static struct futex_pi_state *alloc_pi_state(void)
{
    struct futex_pi_state *ps = current->pi_state_cache;
    WARN_ON(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

// The caller holds the lock of the state's bucket: owner changes only under
// it, by the owner's exit too.
static void free_pi_state(struct futex_pi_state *ps)
{
    if (!atomic_dec_and_test(&ps->refcount))
        return;
    // The last reference: the futex has no kernel state any more.
    if (ps->owner) {
        if (auto hook = READ_ONCE(futex_detail::pi_state_last_ref_hook))
            hook(ps);
        raw_spin_lock_irq(&ps->owner->pi_lock);
        list_del_init(&ps->list);
        raw_spin_unlock_irq(&ps->owner->pi_lock);
        rt_mutex_proxy_unlock(&ps->pi_mutex, ps->owner);
    }
    if (current->pi_state_cache) {
        kfree(ps);
    } else {
        ps->owner = nullptr;
        atomic_set(&ps->refcount, 1);
        current->pi_state_cache = ps;
    }
}

static struct task_struct *futex_find_get_task(pid_t pid)
{
    return find_get_task_by_vpid(pid);
}

// Bucket lock held. The state of the futex whose word is uval: the one its
// queued waiters share, or a new one owned by the task the word names.
static int lookup_pi_state(u32 uval, struct futex_hash_bucket *hb, union futex_key *key,
                           struct futex_pi_state **ps)
{
    pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
    struct futex_q *it;

    plist_for_each_entry(it, &hb->chain, list) {
        if (!match_futex(&it->key, key))
            continue;
        struct futex_pi_state *pi_state = it->pi_state;
        // A plain waiter on a PI futex: user space mixed the two.
        if (unlikely(!pi_state))
            return -EINVAL;
        WARN_ON(!atomic_read(&pi_state->refcount));
        if (uval & FUTEX_OWNER_DIED) {
            if (!pi_state->owner) {
                if (pid)
                    return -EINVAL;
                goto out_state;
            }
            if (!pid)
                goto out_state;
        } else if (!pi_state->owner) {
            return -EINVAL;
        }
        if (pid != task_pid_vnr(pi_state->owner))
            return -EINVAL;
    out_state:
        atomic_inc(&pi_state->refcount);
        *ps = pi_state;
        return 0;
    }

    if (!pid)
        return -ESRCH;
    struct task_struct *p = futex_find_get_task(pid);
    if (!p)
        return -ESRCH;

    // An exiting owner may already have walked its state list: no new
    // state may be attached to it. Checked before the address space, which
    // an exiting task gives up on the way.
    raw_spin_lock_irq(&p->pi_lock);
    int ret = 0;
    if (unlikely(p->flags & PF_EXITING))
        ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
    else if (unlikely(!p->mm))
        ret = -EPERM;
    if (ret) {
        raw_spin_unlock_irq(&p->pi_lock);
        put_task_struct(p);
        return ret;
    }
    struct futex_pi_state *pi_state = alloc_pi_state();
    rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
    pi_state->key = *key;
    WARN_ON(!list_empty(&pi_state->list));
    list_add(&pi_state->list, &p->pi_state_list);
    pi_state->owner = p;
    raw_spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    *ps = pi_state;
    return 0;
}

// Bucket lock held. Takes the futex for task in user space if it is free.
// 1 taken, 0 with *ps set (task must block), or a negative error.
static int futex_lock_pi_atomic(user_ptr<u32> uaddr, struct futex_hash_bucket *hb,
                                union futex_key *key, struct futex_pi_state **ps,
                                struct task_struct *task, int set_waiters)
{
    u32 vpid = (u32)task_pid_vnr(task);
    bool force_take = false;
    u32 uval, newval, curval;
    int ret;

retry:
    newval = vpid | (set_waiters ? FUTEX_WAITERS : 0);
    if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, 0, newval)))
        return -EFAULT;
    if (unlikely((curval & FUTEX_TID_MASK) == vpid))
        return -EDEADLK;
    if (unlikely(!curval)) {
        // Kernel state without a user owner: the word was overwritten.
        if (futex_top_waiter(hb, key))
            return -EINVAL;
        return 1;
    }

    uval = curval;
    newval = curval | FUTEX_WAITERS;
    bool taking = force_take;
    if (unlikely(force_take)) {
        // The owner died without a successor: take it over, keeping the bits.
        newval = (curval & ~FUTEX_TID_MASK) | vpid;
        force_take = false;
    }
    if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
        return -EFAULT;
    if (unlikely(curval != uval))
        goto retry;
    if (unlikely(taking))
        return 1;

    ret = lookup_pi_state(uval, hb, key, ps);
    if (unlikely(ret == -ESRCH)) {
        if (get_futex_value_locked(&curval, uaddr))
            return -EFAULT;
        if (!(curval & FUTEX_TID_MASK)) {
            force_take = true;
            goto retry;
        }
    }
    return ret;
}

// Bucket lock held. Writes the word first, then moves the state: a fault
// never leaves the state ahead of the word.
static int fixup_pi_state_owner(user_ptr<u32> uaddr, struct futex_q *q,
                                struct task_struct *newowner)
{
    struct futex_pi_state *pi_state = q->pi_state;
    struct task_struct *oldowner = pi_state->owner;
    u32 newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
    u32 uval, curval, newval;
    int ret;

    if (!pi_state->owner)
        newtid |= FUTEX_OWNER_DIED;
retry:
    if (get_futex_value_locked(&uval, uaddr))
        goto handle_fault;
    for (;;) {
        newval = (uval & FUTEX_OWNER_DIED) | newtid;
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
            goto handle_fault;
        if (curval == uval)
            break;
        uval = curval;
    }

    if (pi_state->owner) {
        raw_spin_lock_irq(&pi_state->owner->pi_lock);
        WARN_ON(list_empty(&pi_state->list));
        list_del_init(&pi_state->list);
        raw_spin_unlock_irq(&pi_state->owner->pi_lock);
    }
    pi_state->owner = newowner;
    raw_spin_lock_irq(&newowner->pi_lock);
    WARN_ON(!list_empty(&pi_state->list));
    list_add(&pi_state->list, &newowner->pi_state_list);
    raw_spin_unlock_irq(&newowner->pi_lock);
    return 0;

handle_fault:
    spin_unlock(q->lock_ptr);
    ret = fault_in_user_writeable(uaddr);
    spin_lock(q->lock_ptr);
    // Someone else fixed the owner up meanwhile.
    if (pi_state->owner != oldowner)
        return 0;
    if (ret)
        return ret;
    goto retry;
}

// Bucket lock held, after the wait on the PI mutex ended. 1 when the caller
// owns the futex after all, else 0 or the fix-up's error.
static int fixup_owner(user_ptr<u32> uaddr, struct futex_q *q, int locked)
{
    struct futex_pi_state *pi_state = q->pi_state;
    int ret = 0;

    if (locked) {
        // We stole the mutex from the waiter the previous owner chose.
        if (pi_state->owner != current)
            ret = fixup_pi_state_owner(uaddr, q, current);
        goto out;
    }

    if (pi_state->owner == current) {
        // The futex was handed to us, but we left the mutex (time-out or
        // signal): take it, or pass the futex to whoever has the mutex.
        for (;;) {
            if (rt_mutex_trylock(&pi_state->pi_mutex)) {
                locked = 1;
                goto out;
            }
            raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
            struct task_struct *owner = rt_mutex_owner(&pi_state->pi_mutex);
            if (!owner)
                owner = rt_mutex_next_owner(&pi_state->pi_mutex);
            raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
            if (owner) {
                ret = fixup_pi_state_owner(uaddr, q, owner);
                goto out;
            }
            cpu_relax();
        }
    }

    if (rt_mutex_owner(&pi_state->pi_mutex) == current)
        printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret,
               (void *)pi_state->pi_mutex.owner, (void *)pi_state->owner);
out:
    return ret ? ret : locked;
}

// Bucket lock held; releases it.
static void unqueue_me_pi(struct futex_q *q)
{
    BUG_ON(!q->pi_state);
    __unqueue_futex(q);
    free_pi_state(q->pi_state);
    q->pi_state = nullptr;
    spin_unlock(q->lock_ptr);
}

static long futex_lock_pi(user_ptr<u32> uaddr, unsigned int flags, int detect, ktime_t *time,
                          int trylock)
{
    struct hrtimer_sleeper timeout, *to = nullptr;
    struct futex_hash_bucket *hb;
    struct futex_q q;
    long ret;
    int res;

    if (refill_pi_state_cache())
        return -ENOMEM;
    futex_q_init(&q);
    if (time) {
        to = &timeout;
        hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(to, current);
        hrtimer_set_expires(&to->timer, *time);
    }

retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, VERIFY_WRITE);
    if (unlikely(ret))
        goto out;
retry_private:
    hb = queue_lock(&q);
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
    if (unlikely(ret)) {
        switch (ret) {
        case 1:
            ret = 0;
            goto out_unlock_put_key;
        case -EFAULT:
            goto uaddr_faulted;
        case -EAGAIN:
            // The owner is exiting: let it finish.
            queue_unlock(hb);
            put_futex_key(&q.key);
            cond_resched();
            goto retry;
        default:
            goto out_unlock_put_key;
        }
    }

    queue_me(&q, hb);
    WARN_ON(!q.pi_state);
    if (!trylock)
        ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, to, 1);
    else
        ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EWOULDBLOCK;

    spin_lock(q.lock_ptr);
    res = fixup_owner(uaddr, &q, !ret);
    if (res)
        ret = res < 0 ? res : 0;
    if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
        rt_mutex_unlock(&q.pi_state->pi_mutex);
    unqueue_me_pi(&q);
    goto out_put_key;

out_unlock_put_key:
    queue_unlock(hb);
out_put_key:
    put_futex_key(&q.key);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
    queue_unlock(hb);
    ret = fault_in_user_writeable(uaddr);
    if (ret)
        goto out_put_key;
    if (!(flags & FLAGS_SHARED))
        goto retry_private;
    put_futex_key(&q.key);
    goto retry;
}

// Bucket lock held. Hands the futex to the mutex's next owner.
static int wake_futex_pi(user_ptr<u32> uaddr, u32 uval, struct futex_q *it)
{
    struct futex_pi_state *pi_state = it->pi_state;
    u32 curval, newval;
    int ret = 0;

    if (!pi_state)
        return -EINVAL;
    if (pi_state->owner != current)
        return -EINVAL;

    raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
    struct task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
    // The waiter left the mutex (time-out) but is still queued: it is next.
    if (!new_owner)
        new_owner = it->task;
    newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
        ret = -EFAULT;
    else if (curval != uval)
        ret = -EINVAL;
    if (ret) {
        raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
        return ret;
    }

    raw_spin_lock(&pi_state->owner->pi_lock);
    WARN_ON(list_empty(&pi_state->list));
    list_del_init(&pi_state->list);
    raw_spin_unlock(&pi_state->owner->pi_lock);
    raw_spin_lock(&new_owner->pi_lock);
    WARN_ON(!list_empty(&pi_state->list));
    list_add(&pi_state->list, &new_owner->pi_state_list);
    pi_state->owner = new_owner;
    raw_spin_unlock(&new_owner->pi_lock);
    raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);

    rt_mutex_unlock(&pi_state->pi_mutex);
    return 0;
}

static int unlock_futex_pi(user_ptr<u32> uaddr, u32 uval)
{
    u32 oldval;
    if (cmpxchg_futex_value_locked(&oldval, uaddr, uval, 0))
        return -EFAULT;
    return oldval != uval ? -EAGAIN : 0;
}

static long futex_unlock_pi(user_ptr<u32> uaddr, unsigned int flags)
{
    union futex_key key = FUTEX_KEY_INIT;
    u32 uval, vpid = (u32)task_pid_vnr(current);
    struct futex_hash_bucket *hb;
    struct futex_q *match;
    int ret;

retry:
    if (get_user(uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) != vpid)
        return -EPERM;
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_WRITE);
    if (unlikely(ret))
        return ret;
    hb = hash_futex(&key);
    spin_lock(&hb->lock);

    // No kernel state: release in user space.
    if (!(uval & (FUTEX_OWNER_DIED | FUTEX_WAITERS))) {
        if (cmpxchg_futex_value_locked(&uval, uaddr, vpid, 0))
            goto pi_faulted;
        if (uval == vpid)
            goto out_unlock;
    }

    match = futex_top_waiter(hb, &key);
    if (match) {
        ret = wake_futex_pi(uaddr, uval, match);
        if (ret == -EFAULT)
            goto pi_faulted;
        goto out_unlock;
    }
    ret = unlock_futex_pi(uaddr, uval);
    if (ret == -EFAULT)
        goto pi_faulted;

out_unlock:
    spin_unlock(&hb->lock);
    put_futex_key(&key);
    return ret;

pi_faulted:
    spin_unlock(&hb->lock);
    put_futex_key(&key);
    ret = fault_in_user_writeable(uaddr);
    if (!ret)
        goto retry;
    return ret;
}

// ---- Requeue --------------------------------------------------------------------

// Both buckets locked. The waiter got the PI futex: move it to key2 and
// wake it.
static void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key,
                                  struct futex_hash_bucket *hb)
{
    get_futex_key_refs(key);
    q->key = *key;
    __unqueue_futex(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = &hb->lock;
    wake_up_state(q->task, TASK_NORMAL);
}

// Both buckets locked. Tries to give the PI futex to the top waiter of
// key1 at once: its thread ID when it got it, 0 when not, or an error.
static int futex_proxy_trylock_atomic(user_ptr<u32> pifutex, struct futex_hash_bucket *hb1,
                                      struct futex_hash_bucket *hb2, union futex_key *key1,
                                      union futex_key *key2, struct futex_pi_state **ps,
                                      int set_waiters)
{
    u32 curval;
    if (get_futex_value_locked(&curval, pifutex))
        return -EFAULT;
    struct futex_q *top_waiter = futex_top_waiter(hb1, key1);
    if (!top_waiter)
        return 0;
    if (!match_futex(top_waiter->requeue_pi_key, key2))
        return -EINVAL;
    pid_t vpid = task_pid_vnr(top_waiter->task);
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, set_waiters);
    if (ret == 1) {
        requeue_pi_wake_futex(top_waiter, key2, hb2);
        return vpid;
    }
    return ret;
}

// The operation's state reference goes before the buckets are unlocked: the
// owner's exit may take the state apart as soon as bucket 2 is free.
static void requeue_unlock(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                           struct futex_pi_state **ps)
{
    if (*ps) {
        free_pi_state(*ps);
        *ps = nullptr;
    }
    double_unlock_hb(hb1, hb2);
    atomic_dec(&hb2->waiters);
}

static long futex_requeue(user_ptr<u32> uaddr1, unsigned int flags, user_ptr<u32> uaddr2,
                          int nr_wake, int nr_requeue, u32 *cmpval, int requeue_pi)
{
    union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int drop_count = 0, task_count = 0, ret;
    struct futex_pi_state *pi_state = nullptr;
    struct futex_hash_bucket *hb1, *hb2;
    struct futex_q *it, *next;
    u32 curval;

    if (requeue_pi) {
        if (uaddr1.addr() == uaddr2.addr())
            return -EINVAL;
        if (refill_pi_state_cache())
            return -ENOMEM;
        // Only one waiter may get the futex; the rest wait on its mutex.
        if (nr_wake != 1)
            return -EINVAL;
    }

retry:
    ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ);
    if (unlikely(ret))
        goto out;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2,
                        requeue_pi ? VERIFY_WRITE : VERIFY_READ);
    if (unlikely(ret))
        goto out_put_key1;
    if (requeue_pi && match_futex(&key1, &key2)) {
        ret = -EINVAL;
        goto out_put_keys;
    }
    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);

retry_private:
    atomic_inc(&hb2->waiters);
    double_lock_hb(hb1, hb2);

    if (likely(cmpval)) {
        ret = get_futex_value_locked(&curval, uaddr1);
        if (unlikely(ret)) {
            requeue_unlock(hb1, hb2, &pi_state);
            ret = get_user(curval, uaddr1);
            if (ret)
                goto out_put_keys;
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            put_futex_key(&key2);
            put_futex_key(&key1);
            goto retry;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out_unlock;
        }
    }

    if (requeue_pi && ((s64)task_count - nr_wake < nr_requeue)) {
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
        // The top waiter got the futex: find the state the others will
        // wait on, owned by it.
        if (ret > 0) {
            WARN_ON(pi_state);
            drop_count++;
            task_count++;
            ret = lookup_pi_state((u32)ret, hb2, &key2, &pi_state);
        }
        switch (ret) {
        case 0:
            break;
        case -EFAULT:
            requeue_unlock(hb1, hb2, &pi_state);
            put_futex_key(&key2);
            put_futex_key(&key1);
            ret = fault_in_user_writeable(uaddr2);
            if (!ret)
                goto retry;
            goto out;
        case -EAGAIN:
            requeue_unlock(hb1, hb2, &pi_state);
            put_futex_key(&key2);
            put_futex_key(&key1);
            cond_resched();
            goto retry;
        default:
            goto out_unlock;
        }
    }

    plist_for_each_entry_safe(it, next, &hb1->chain, list) {
        // The counts are the caller's, any int: in 64 bits taking nr_wake
        // off cannot wrap.
        if ((s64)task_count - nr_wake >= nr_requeue)
            break;
        if (!match_futex(&it->key, &key1))
            continue;
        // Plain and requeue-to-PI waiters must not be mixed, and a PI
        // waiter is never requeued.
        if ((requeue_pi && !it->rt_waiter) || (!requeue_pi && it->rt_waiter) ||
            it->pi_state) {
            ret = -EINVAL;
            break;
        }
        if (++task_count <= nr_wake && !requeue_pi) {
            wake_futex(it);
            continue;
        }
        if (requeue_pi && !match_futex(it->requeue_pi_key, &key2)) {
            ret = -EINVAL;
            break;
        }
        if (requeue_pi) {
            atomic_inc(&pi_state->refcount);
            it->pi_state = pi_state;
            ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, it->rt_waiter, it->task, 1);
            // The call answers with the count of those woken and moved,
            // not with the last proxy lock's 1 or -EAGAIN.
            if (ret == 1) {
                requeue_pi_wake_futex(it, &key2, hb2);
                drop_count++;
                ret = 0;
                continue;
            }
            if (ret) {
                it->pi_state = nullptr;
                free_pi_state(pi_state);
                // Waking up already: it leaves bucket 1 by itself.
                if (ret == -EAGAIN) {
                    ret = 0;
                    continue;
                }
                goto out_unlock;
            }
        }
        requeue_futex(it, hb1, hb2, &key2);
        drop_count++;
    }

out_unlock:
    requeue_unlock(hb1, hb2, &pi_state);
    // The requeued entries hold references on key2 now.
    while (--drop_count >= 0)
        drop_futex_key_refs(&key1);
out_put_keys:
    put_futex_key(&key2);
out_put_key1:
    put_futex_key(&key1);
out:
    return ret ? ret : task_count;
}

// Bucket 1 locked, after an early wake-up of a requeue-to-PI waiter.
static int handle_early_requeue_pi_wakeup(struct futex_hash_bucket *hb, struct futex_q *q,
                                          union futex_key *key2,
                                          struct hrtimer_sleeper *timeout)
{
    int ret = 0;
    if (!match_futex(&q->key, key2)) {
        WARN_ON(q->lock_ptr && &hb->lock != q->lock_ptr);
        plist_del(&q->list, &hb->chain);
        atomic_dec(&hb->waiters);
        ret = -EWOULDBLOCK;
        if (timeout && !timeout->task)
            ret = -ETIMEDOUT;
        else if (signal_pending_flag(current))
            ret = -ERESTARTNOINTR;
    }
    return ret;
}

static long futex_wait_requeue_pi(user_ptr<u32> uaddr, unsigned int flags, u32 val,
                                  ktime_t *abs_time, u32 bitset, user_ptr<u32> uaddr2)
{
    struct hrtimer_sleeper timeout, *to = nullptr;
    struct rt_mutex_waiter rt_waiter;
    struct rt_mutex *pi_mutex = nullptr;
    union futex_key key2 = FUTEX_KEY_INIT;
    struct futex_hash_bucket *hb;
    struct futex_q q;
    long ret;
    int res;

    if (uaddr.addr() == uaddr2.addr())
        return -EINVAL;
    if (!bitset)
        return -EINVAL;
    futex_q_init(&q);
    if (abs_time) {
        to = &timeout;
        futex_init_timeout(to, flags, abs_time, current->timer_slack_ns);
    }
    rt_mutex_init_waiter(&rt_waiter, false);

    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE);
    if (unlikely(ret))
        goto out;
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;

    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out_key2;
    if (match_futex(&q.key, &key2)) {
        queue_unlock(hb);
        ret = -EINVAL;
        goto out_put_keys;
    }

    futex_wait_queue_me(hb, &q, to);

    // Requeued (or being requeued), or woken early by a time-out or a
    // signal: pi_blocked_on tells, under pi_lock. A requeue in progress on
    // another CPU replaces its marker with a waiter or NULL before it lets
    // go of the mutex's wait_lock.
    for (;;) {
        raw_spin_lock_irq(&current->pi_lock);
        struct rt_mutex_waiter *blocked = current->pi_blocked_on;
        if (blocked == PI_BLOCKED_REQUEUING) {
            raw_spin_unlock_irq(&current->pi_lock);
            cpu_relax();
            continue;
        }
        if (blocked) {
            raw_spin_unlock_irq(&current->pi_lock);
            break;
        }
        // Early: keep a requeue from queuing us on the mutex from now on.
        current->pi_blocked_on = PI_BLOCKED_WAKING;
        raw_spin_unlock_irq(&current->pi_lock);
        spin_lock(&hb->lock);
        raw_spin_lock_irq(&current->pi_lock);
        current->pi_blocked_on = nullptr;
        raw_spin_unlock_irq(&current->pi_lock);
        ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
        spin_unlock(&hb->lock);
        if (ret)
            goto out_put_keys;
        break;
    }

    if (!q.rt_waiter) {
        // The requeue gave us the futex; make the state say so.
        if (q.pi_state) {
            lock_q_bucket(&q);
            if (q.pi_state->owner != current)
                ret = fixup_pi_state_owner(uaddr2, &q, current);
            free_pi_state(q.pi_state);
            q.pi_state = nullptr;
            spin_unlock(q.lock_ptr);
        }
    } else {
        // We sleep as a proxy waiter of the PI mutex: finish the lock.
        WARN_ON(!q.pi_state);
        pi_mutex = &q.pi_state->pi_mutex;
        ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter, 1);
        lock_q_bucket(&q);
        res = fixup_owner(uaddr2, &q, !ret);
        if (res)
            ret = res < 0 ? res : 0;
        unqueue_me_pi(&q);
    }

    if (ret == -EFAULT) {
        if (pi_mutex && rt_mutex_owner(pi_mutex) == current)
            rt_mutex_unlock(pi_mutex);
    } else if (ret == -EINTR) {
        // The requeue happened: a restart would find the word changed.
        ret = -EWOULDBLOCK;
    }

out_put_keys:
    put_futex_key(&q.key);
out_key2:
    put_futex_key(&key2);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

// ---- Exit ------------------------------------------------------------------------

// The task is a zombie: no new state can be attached to it.
void exit_pi_state_list(struct task_struct *curr)
{
    struct list_head *head = &curr->pi_state_list;
    if (!futex_cmpxchg_enabled)
        return;

    raw_spin_lock_irq(&curr->pi_lock);
    while (!list_empty(head)) {
        struct list_head *next = head->next;
        struct futex_pi_state *pi_state = list_entry(next, struct futex_pi_state, list);
        union futex_key key = pi_state->key;
        struct futex_hash_bucket *hb = hash_futex(&key);
        raw_spin_unlock_irq(&curr->pi_lock);

        spin_lock(&hb->lock);
        raw_spin_lock_irq(&curr->pi_lock);
        // A waiter changed the list while we slept on the bucket.
        if (head->next != next) {
            raw_spin_unlock_irq(&curr->pi_lock);
            spin_unlock(&hb->lock);
            raw_spin_lock_irq(&curr->pi_lock);
            continue;
        }
        WARN_ON(pi_state->owner != curr);
        WARN_ON(list_empty(&pi_state->list));
        list_del_init(&pi_state->list);
        pi_state->owner = nullptr;
        raw_spin_unlock_irq(&curr->pi_lock);

        // The top waiter wakes and fixes the word up as the new owner.
        rt_mutex_unlock(&pi_state->pi_mutex);
        spin_unlock(&hb->lock);
        raw_spin_lock_irq(&curr->pi_lock);
    }
    raw_spin_unlock_irq(&curr->pi_lock);
}

int handle_futex_death(user_ptr<u32> uaddr, struct task_struct *curr, int pi)
{
    u32 uval, nval, mval;
    if (uaddr.addr() % sizeof(u32))
        return -1;
retry:
    if (get_user(uval, uaddr))
        return -1;
    if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr))
        return 0;

    // Keep the waiters bit so that the next locker enters the kernel.
    mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
        if (fault_in_user_writeable(uaddr))
            return -1;
        goto retry;
    }
    if (nval != uval)
        goto retry;
    // PI futexes are passed on by exit_pi_state_list.
    if (!pi && (uval & FUTEX_WAITERS))
        futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
}

// One link of the robust list: the entry with the PI bit split off.
static inline int fetch_robust_entry(unsigned long *entry, user_ptr<u32> head, unsigned int *pi)
{
    u32 uentry;
    if (get_user(uentry, head))
        return -EFAULT;
    *entry = uentry & ~1UL;
    *pi = uentry & 1;
    return 0;
}

void exit_robust_list(struct task_struct *curr)
{
    unsigned long head = curr->robust_list.addr();
    unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
    unsigned long entry, next_entry, pending;
    long futex_offset;

    if (!futex_cmpxchg_enabled)
        return;
    if (fetch_robust_entry(&entry, user_ptr<u32>(head), &pi))
        return;
    if (get_user(futex_offset, user_ptr<long>(head + offsetof(struct robust_list_head, futex_offset))))
        return;
    if (fetch_robust_entry(&pending,
                           user_ptr<u32>(head + offsetof(struct robust_list_head, list_op_pending)),
                           &pip))
        return;

    next_entry = 0;
    while (entry != head) {
        // Read the link first: the death of the futex may free the entry.
        int rc = fetch_robust_entry(&next_entry, user_ptr<u32>(entry), &next_pi);
        if (entry != pending &&
            handle_futex_death(user_ptr<u32>((u32)(entry + (unsigned long)futex_offset)), curr, (int)pi))
            return;
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        // A circular or endless list is cut off here.
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending)
        handle_futex_death(user_ptr<u32>((u32)(pending + (unsigned long)futex_offset)), curr, (int)pip);
}

// ---- System calls ------------------------------------------------------------------

static __always_inline unsigned int futex_flags(int op)
{
    return (op & FUTEX_PRIVATE_FLAG) ? 0 : FLAGS_SHARED;
}

long do_futex(user_ptr<u32> uaddr, int op, u32 val, ktime_t *timeout, user_ptr<u32> uaddr2,
              u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = futex_flags(op);

    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        if (!futex_cmpxchg_enabled)
            return -ENOSYS;
    }

    switch (cmd) {
    case FUTEX_WAIT:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, (int)val, val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
    case FUTEX_LOCK_PI:
        return futex_lock_pi(uaddr, flags, (int)val, timeout, 0);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, 0, timeout, 1);
    case FUTEX_WAIT_REQUEUE_PI:
        val3 = FUTEX_BITSET_MATCH_ANY;
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
    }
    return -ENOSYS;
}

// The calls that take a time: kept out of line, so that the others need no
// room for it.
static noinline long futex_timed(user_ptr<u32> uaddr, int op, u32 val,
                                 user_ptr<struct timespec> utime, user_ptr<u32> uaddr2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    struct timespec ts;
    if (copy_from_user(&ts, utime, sizeof(ts)))
        return -EFAULT;
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    ktime_t t = timespec_to_ktime(ts);
    // The plain wait takes a relative time.
    if (cmd == FUTEX_WAIT)
        t = ktime_add_safe(ktime_get(), t);
    return do_futex(uaddr, op, val, &t, uaddr2, 0, val3);
}

long sys_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<struct timespec> utime,
               user_ptr<u32> uaddr2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    u32 val2 = 0;

    // The untimed wait and the wake, the calls of every lock hand-over,
    // straight to their work.
    if (likely(!(op & FUTEX_CLOCK_REALTIME))) {
        if (cmd == FUTEX_WAKE)
            return futex_wake(uaddr, futex_flags(op), (int)val, FUTEX_BITSET_MATCH_ANY);
        if (cmd == FUTEX_WAIT && !utime.addr())
            return futex_wait(uaddr, futex_flags(op), val, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
    if (utime.addr() && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
                         cmd == FUTEX_WAIT_REQUEUE_PI))
        return futex_timed(uaddr, op, val, utime, uaddr2, val3);
    // Here utime carries a count.
    if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI ||
        cmd == FUTEX_WAKE_OP)
        val2 = (u32)utime.addr();
    return do_futex(uaddr, op, val, nullptr, uaddr2, val2, val3);
}
long SyS_futex(user_ptr<u32> uaddr, int op, u32 val, user_ptr<struct timespec> utime,
               user_ptr<u32> uaddr2, u32 val3) __attribute__((alias("sys_futex")));

long sys_set_robust_list(user_ptr<struct robust_list_head> head, size_t len)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;
    if (unlikely(len != sizeof(struct robust_list_head)))
        return -EINVAL;
    current->robust_list = head;
    return 0;
}
long SyS_set_robust_list(user_ptr<struct robust_list_head> head, size_t len)
    __attribute__((alias("sys_set_robust_list")));

long sys_get_robust_list(int pid, user_ptr<user_ptr<struct robust_list_head>> head_ptr,
                         user_ptr<size_t> len_ptr)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;

    struct task_struct *p = current;
    if (pid) {
        p = futex_find_get_task(pid);
        if (!p)
            return -ESRCH;
        // The tracing rules' read mode, for a task without memory of its
        // own (a kernel thread) too.
        if (!ptrace_may_access(p, PTRACE_MODE_READ)) {
            put_task_struct(p);
            return -EPERM;
        }
    }
    unsigned long head = p->robust_list.addr();
    if (pid)
        put_task_struct(p);

    if (put_user(sizeof(struct robust_list_head), len_ptr))
        return -EFAULT;
    return put_user(head, user_ptr<unsigned long>(head_ptr.addr()));
}
long SyS_get_robust_list(int pid, user_ptr<user_ptr<struct robust_list_head>> head_ptr,
                         user_ptr<size_t> len_ptr) __attribute__((alias("sys_get_robust_list")));

// ---- Start-up ------------------------------------------------------------------------

static int __init futex_init(void)
{
    unsigned long size = 256UL * num_possible_cpus();
    unsigned int shift;
    size = 1UL << fls_long(size - 1);

    futex_queues = (struct futex_hash_bucket *)alloc_large_system_hash(
        "futex", sizeof(*futex_queues), size, 0, 0, &shift, nullptr, size, size);
    futex_hashsize = 1UL << shift;

    // The instruction exists when a try on user address 0 faults cleanly.
    u32 curval;
    if (cmpxchg_futex_value_locked(&curval, user_ptr<u32>(0UL), 0, 0) == -EFAULT)
        futex_cmpxchg_enabled = 1;

    for (unsigned long i = 0; i < futex_hashsize; i++) {
        atomic_set(&futex_queues[i].waiters, 0);
        plist_head_init(&futex_queues[i].chain);
        spin_lock_init(&futex_queues[i].lock);
    }
    return 0;
}
device_initcall(futex_init);

} // extern "C"
