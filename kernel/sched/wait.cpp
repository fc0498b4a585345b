// Wait queues, and the bit and atomic-counter waits on the hashed per-zone
// heads.
#include <tovra/wait.h>
#include <tovra/sched.h>
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/hash.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {

void __init_waitqueue_head(wait_queue_head_t *q, const char *name, struct lock_class_key *key)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}
EXPORT_SYMBOL(__init_waitqueue_head);

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_guard g(&q->lock);
    __add_wait_queue(q, wait);
}
EXPORT_SYMBOL(add_wait_queue);

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_guard g(&q->lock);
    __add_wait_queue_tail(q, wait);
}
EXPORT_SYMBOL(add_wait_queue_exclusive);

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    spin_guard g(&q->lock);
    __remove_wait_queue(q, wait);
}
EXPORT_SYMBOL(remove_wait_queue);

// Walks from the front, fetching the next entry first: a wake function may
// unlink its own entry. Only exclusive entries that were woken count
// against nr_exclusive; 0 never stops the walk. Caller holds q->lock.
// Inline: every wake-up pays for it, most with one entry to walk.
static __always_inline void __wake_up_common(wait_queue_head_t *q, unsigned int mode,
                                             int nr_exclusive, int wake_flags, void *key)
{
    wait_queue_t *curr, *next;

    list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
        unsigned flags = curr->flags;

        if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) &&
            !--nr_exclusive)
            break;
    }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
    spin_guard g(&q->lock);
    __wake_up_common(q, mode, nr_exclusive, 0, key);
}
EXPORT_SYMBOL(__wake_up);

void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
    __wake_up_common(q, mode, nr, 0, nullptr);
}
EXPORT_SYMBOL_GPL(__wake_up_locked);

void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key)
{
    __wake_up_common(q, mode, 1, 0, key);
}
EXPORT_SYMBOL_GPL(__wake_up_locked_key);

// A synchronous wake-up tells the scheduler the waker is about to sleep, so
// the woken task need not move to another CPU; only meaningful for one.
void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key)
{
    if (unlikely(!q))
        return;
    int wake_flags = nr_exclusive == 1 ? WF_SYNC : 0;
    spin_guard g(&q->lock);
    __wake_up_common(q, mode, nr_exclusive, wake_flags, key);
}
EXPORT_SYMBOL_GPL(__wake_up_sync_key);

void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr_exclusive)
{
    __wake_up_sync_key(q, mode, nr_exclusive, nullptr);
}
EXPORT_SYMBOL_GPL(__wake_up_sync);

// Queues once: callable in a loop. The state is set under the lock (with a
// full barrier) so that a wake-up after it is not lost.
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_guard g(&q->lock);
    if (list_empty(&wait->task_list))
        __add_wait_queue(q, wait);
    set_current_state(state);
}
EXPORT_SYMBOL(prepare_to_wait);

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    spin_guard g(&q->lock);
    if (list_empty(&wait->task_list))
        __add_wait_queue_tail(q, wait);
    set_current_state(state);
}
EXPORT_SYMBOL(prepare_to_wait_exclusive);

long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    if (signal_pending_state(state, current))
        return -ERESTARTSYS;

    wait->private_ = current;
    wait->func = autoremove_wake_function;

    spin_guard g(&q->lock);
    if (list_empty(&wait->task_list)) {
        if (wait->flags & WQ_FLAG_EXCLUSIVE)
            __add_wait_queue_tail(q, wait);
        else
            __add_wait_queue(q, wait);
    }
    set_current_state(state);
    return 0;
}
EXPORT_SYMBOL(prepare_to_wait_event);

// The unlocked look is sound: only the waker's autoremove unlinks the entry
// behind our back, and it re-initialises the link last.
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
    __set_current_state(TASK_RUNNING);
    if (!list_empty_careful(&wait->task_list)) {
        spin_guard g(&q->lock);
        list_del_init(&wait->task_list);
    }
}
EXPORT_SYMBOL(finish_wait);

// An exclusive waiter giving up: if a wake-up already removed it, that
// wake-up was meant for one exclusive sleeper, so it goes to the next.
void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key)
{
    __set_current_state(TASK_RUNNING);
    spin_guard g(&q->lock);
    if (!list_empty(&wait->task_list))
        list_del_init(&wait->task_list);
    else if (waitqueue_active(q))
        __wake_up_locked_key(q, mode, key);
}
EXPORT_SYMBOL(abort_exclusive_wait);

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wait, mode, sync, key);

    if (ret)
        list_del_init(&wait->task_list);
    return ret;
}
EXPORT_SYMBOL(autoremove_wake_function);

// --- Bit and atomic-counter waits ------------------------------------------------

int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = (struct wait_bit_key *)arg;
    struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);

    if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
        test_bit(key->bit_nr, (unsigned long *)key->flags))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}
EXPORT_SYMBOL(wake_bit_function);

static int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = (struct wait_bit_key *)arg;
    struct wait_bit_queue *wait_bit = container_of(wait, struct wait_bit_queue, wait);

    if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
        atomic_read((atomic_t *)key->flags) != 0)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

int __wait_on_bit(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *),
                  unsigned mode)
{
    int ret = 0;

    do {
        prepare_to_wait(wq, &q->wait, (int)mode);
        if (test_bit(q->key.bit_nr, (unsigned long *)q->key.flags))
            ret = action(q->key.flags);
    } while (test_bit(q->key.bit_nr, (unsigned long *)q->key.flags) && !ret);
    finish_wait(wq, &q->wait);
    return ret;
}
EXPORT_SYMBOL(__wait_on_bit);

int __wait_on_bit_lock(wait_queue_head_t *wq, struct wait_bit_queue *q, int (*action)(void *),
                       unsigned mode)
{
    do {
        prepare_to_wait_exclusive(wq, &q->wait, (int)mode);
        if (!test_bit(q->key.bit_nr, (unsigned long *)q->key.flags))
            continue;
        if (int ret = action(q->key.flags)) {
            abort_exclusive_wait(wq, &q->wait, mode, &q->key);
            return ret;
        }
    } while (test_and_set_bit(q->key.bit_nr, (unsigned long *)q->key.flags));
    finish_wait(wq, &q->wait);
    return 0;
}
EXPORT_SYMBOL(__wait_on_bit_lock);

static void init_wait_bit_queue(struct wait_bit_queue *q, void *word, int bit,
                                wait_queue_func_t func)
{
    q->key.flags = word;
    q->key.bit_nr = bit;
    q->wait.flags = 0;
    q->wait.private_ = current;
    q->wait.func = func;
    INIT_LIST_HEAD(&q->wait.task_list);
}

int out_of_line_wait_on_bit(void *word, int bit, int (*action)(void *), unsigned mode)
{
    struct wait_bit_queue q;

    init_wait_bit_queue(&q, word, bit, wake_bit_function);
    return __wait_on_bit(bit_waitqueue(word, bit), &q, action, mode);
}
EXPORT_SYMBOL(out_of_line_wait_on_bit);

int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(void *), unsigned mode)
{
    struct wait_bit_queue q;

    init_wait_bit_queue(&q, word, bit, wake_bit_function);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &q, action, mode);
}
EXPORT_SYMBOL(out_of_line_wait_on_bit_lock);

void __wake_up_bit(wait_queue_head_t *wq, void *word, int bit)
{
    struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(word, bit);

    if (waitqueue_active(wq))
        __wake_up(wq, TASK_NORMAL, 1, &key);
}
EXPORT_SYMBOL(__wake_up_bit);

// The caller cleared the bit and issued a full barrier before this call:
// the waiters' queue peek below relies on it.
void wake_up_bit(void *word, int bit)
{
    __wake_up_bit(bit_waitqueue(word, bit), word, bit);
}
EXPORT_SYMBOL(wake_up_bit);

wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
    const int shift = BITS_PER_LONG == 32 ? 5 : 6;
    const struct zone *zone = page_zone(virt_to_page(word));
    unsigned long val = (unsigned long)word << shift | bit;

    return &zone->wait_table[hash_32((u32)val, zone->wait_table_bits)];
}
EXPORT_SYMBOL(bit_waitqueue);

static wait_queue_head_t *atomic_t_waitqueue(atomic_t *p)
{
    return bit_waitqueue(p, 0);
}

static int __wait_on_atomic_t(wait_queue_head_t *wq, struct wait_bit_queue *q,
                              int (*action)(atomic_t *), unsigned mode)
{
    atomic_t *val = (atomic_t *)q->key.flags;
    int ret = 0;

    do {
        prepare_to_wait(wq, &q->wait, (int)mode);
        if (atomic_read(val) == 0)
            break;
        ret = action(val);
    } while (!ret && atomic_read(val) != 0);
    finish_wait(wq, &q->wait);
    return ret;
}

int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned mode)
{
    struct wait_bit_queue q;

    init_wait_bit_queue(&q, p, -1, wake_atomic_t_function);
    return __wait_on_atomic_t(atomic_t_waitqueue(p), &q, action, mode);
}
EXPORT_SYMBOL(out_of_line_wait_on_atomic_t);

void wake_up_atomic_t(atomic_t *p)
{
    __wake_up_bit(atomic_t_waitqueue(p), p, -1);
}
EXPORT_SYMBOL(wake_up_atomic_t);

} // extern "C"
