// Descriptor multiplexing: an "[eventpoll]" file keeps a tree of watches on
// other files. Each watch hooks ep_poll_callback into the wait queues its
// file's poll names, so readiness moves the watch onto a ready list and
// epoll_wait only touches ready watches.
//
// Locks, outermost first: epmutex (additions that need the loop and path
// checks, object teardown, release of watched files), an object's mtx, the
// mtx of objects nested below it, an object's lock. A watched queue's own
// lock is held when the callback takes lock, so lock is never held while
// unhooking from a watched queue.
#include <tovra/eventpoll.h>
#include <tovra/anon_inodes.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/hrtimer.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/rbtree.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/seq_file.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>
#include <tovra/sysctl.h>
#include <tovra/uaccess.h>
#include <tovra/pm_wakeup.h>

// Nesting of epoll files in wake-ups, polls and checks.
#define EP_MAX_NESTS 4
#define EP_MAX_EVENTS (INT_MAX / sizeof(struct epoll_event))
// The flag bits of a mask; a mask with nothing else is disabled.
#define EP_PRIVATE_BITS (EPOLLWAKEUP | EPOLLONESHOT | EPOLLET)
// ovflist while no transfer runs, and an item's next while not chained.
#define EP_UNACTIVE_PTR ((struct epitem *)-1L)
#define PATH_ARR_SIZE 5

static_assert(EP_MAX_EVENTS == 178956970);

struct epoll_filefd {
    struct file *file;          // not referenced
    int fd;
};

// One re-entry of an object through a chain of epoll files.
struct nested_call_node {
    struct list_head llink;
    void *cookie;
    void *ctx;
};

struct nested_calls {
    struct list_head tasks_call_list;
    spinlock_t lock;
};

struct eventpoll;

// One watch. Freed after a grace period: f_ep_links is read under RCU.
struct epitem {
    union {
        struct rb_node rbn;
        struct callback_head rcu;
    };
    struct list_head rdllink;   // self-linked while not ready
    struct epitem *next;        // on ovflist; EP_UNACTIVE_PTR when not
    struct epoll_filefd ffd;
    int nwait;                  // queues hooked; -1 after a failed hook
    struct list_head pwqlist;
    struct eventpoll *ep;
    struct list_head fllink;    // in the watched file's f_ep_links
    struct wakeup_source *ws;   // with a wake-up watch; read under RCU
    struct epoll_event event;
};

// One hooked wait queue of a watch.
struct eppoll_entry {
    struct list_head llink;
    struct epitem *base;
    wait_queue_t wait;
    wait_queue_head_t *whead;   // null once its owner announced it goes away
};

struct eventpoll {
    spinlock_t lock;            // rdllist, ovflist, the wake-ups of wq and poll_wait
    struct mutex mtx;           // control operations, transfers, scans
    wait_queue_head_t wq;       // epoll_wait sleepers, exclusive; guarded by lock
    wait_queue_head_t poll_wait;
    struct list_head rdllist;
    struct rb_root rbr;
    struct epitem *ovflist;
    struct user_struct *user;
    struct file *file;
    int visited;
    struct list_head visited_list_link;
    unsigned long gen;          // loop_check_gen when a full check last looked in
    struct wakeup_source *ws;   // held while wake-up items are in transfer
};

struct ep_pqueue {
    poll_table pt;
    struct epitem *epi;
};

struct ep_send_events_data {
    int maxevents;
    user_ptr<struct epoll_event> events;
};

extern "C" {

long max_user_watches;

DEFINE_MUTEX(epmutex);
LIST_HEAD(visited_list);
// Non-epoll files reached by the running check, through f_tfile_llink;
// each holds a reference until the list is cleared.
LIST_HEAD(tfile_check_list);
// Moves on at the end of each full check, under epmutex: an object whose
// gen matches is being looked through by one, which may yet make it watched.
static unsigned long loop_check_gen = 1;
int path_count[PATH_ARR_SIZE];
extern const int path_limits[PATH_ARR_SIZE];
const int path_limits[PATH_ARR_SIZE] = { 1000, 500, 100, 50, 10 };

struct nested_calls poll_loop_ncalls;
struct nested_calls poll_safewake_ncalls;
struct nested_calls poll_readywalk_ncalls;

} // extern "C"

namespace epoll_detail {
void (*unlinked_hook)(struct file *file);
}

extern "C" {

static struct kmem_cache *epi_cache;
static struct kmem_cache *pwq_cache;

extern const struct file_operations eventpoll_fops;

static inline bool is_file_epoll(const struct file *f)
{
    return f->f_op == &eventpoll_fops;
}

static inline int ep_op_has_event(int op)
{
    return op != EPOLL_CTL_DEL;
}

static inline bool ep_is_linked(const struct list_head *p)
{
    return !list_empty(p);
}

static inline bool ep_events_available(const struct eventpoll *ep)
{
    return !list_empty(&ep->rdllist) || ep->ovflist != EP_UNACTIVE_PTR;
}

static inline struct eppoll_entry *ep_pwq_from_wait(wait_queue_t *p)
{
    return container_of(p, struct eppoll_entry, wait);
}

static inline struct epitem *ep_item_from_wait(wait_queue_t *p)
{
    return ep_pwq_from_wait(p)->base;
}

static inline struct epitem *ep_item_from_epqueue(poll_table *p)
{
    return container_of(p, struct ep_pqueue, pt)->epi;
}

// Tree order: file address, then descriptor number.
static inline int ep_cmp_ffd(const struct epoll_filefd *p1, const struct epoll_filefd *p2)
{
    if ((unsigned long)p1->file != (unsigned long)p2->file)
        return (unsigned long)p1->file > (unsigned long)p2->file ? 1 : -1;
    return p1->fd - p2->fd;
}

static void ep_nested_calls_init(struct nested_calls *ncalls)
{
    INIT_LIST_HEAD(&ncalls->tasks_call_list);
    spin_lock_init(&ncalls->lock);
}

// Runs proc(priv, cookie, depth) unless cookie is already on the way in
// this context or the way is deeper than max_nests: then -1.
static int ep_call_nested(struct nested_calls *ncalls, int max_nests,
                          int (*proc)(void *, void *, int), void *priv, void *cookie, void *ctx)
{
    int call_nests = 0;
    struct list_head *lsthead = &ncalls->tasks_call_list;
    struct nested_call_node *tncur;
    struct nested_call_node tnode;

    spin_lock(&ncalls->lock);
    list_for_each_entry(tncur, lsthead, llink) {
        if (tncur->ctx == ctx && (tncur->cookie == cookie || ++call_nests > max_nests)) {
            spin_unlock(&ncalls->lock);
            return -1;
        }
    }
    tnode.ctx = ctx;
    tnode.cookie = cookie;
    list_add(&tnode.llink, lsthead);
    spin_unlock(&ncalls->lock);

    int error = proc(priv, cookie, call_nests);

    spin_lock(&ncalls->lock);
    list_del(&tnode.llink);
    spin_unlock(&ncalls->lock);
    return error;
}

static int ep_poll_wakeup_proc(void *, void *cookie, int)
{
    __wake_up((wait_queue_head_t *)cookie, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
    return 0;
}

// Wakes the pollers of an epoll file; a loop or a chain deeper than the
// nesting limit on this CPU drops the wake-up.
static void ep_poll_safewake(wait_queue_head_t *wq)
{
    migrate_disable();
    ep_call_nested(&poll_safewake_ncalls, EP_MAX_NESTS, ep_poll_wakeup_proc, nullptr, wq,
                   (void *)(unsigned long)smp_processor_id());
    migrate_enable();
}

static void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
    rcu_read_lock();
    wait_queue_head_t *whead = smp_load_acquire(&pwq->whead);
    if (whead)
        remove_wait_queue(whead, &pwq->wait);
    rcu_read_unlock();
}

// Unhooks a watch from every queue; lock is not held (see the lock order).
static void ep_unregister_pollwait(struct eventpoll *, struct epitem *epi)
{
    struct list_head *lsthead = &epi->pwqlist;
    while (!list_empty(lsthead)) {
        struct eppoll_entry *pwq = list_first_entry(lsthead, struct eppoll_entry, llink);
        list_del(&pwq->llink);
        ep_remove_wait_queue(pwq);
        kmem_cache_free(pwq_cache, pwq);
    }
}

static inline unsigned int ep_item_poll(struct epitem *epi, poll_table *pt)
{
    pt->_key = epi->event.events;
    return epi->ffd.file->f_op->poll(epi->ffd.file, pt) & epi->event.events;
}

// Wake-up watches: while such an item is ready, or in a transfer, a wake-up
// source keeps the system from suspending.
static int ep_create_wakeup_source(struct epitem *epi)
{
    struct eventpoll *ep = epi->ep;
    if (!ep->ws) {
        ep->ws = wakeup_source_register("eventpoll");
        if (!ep->ws)
            return -ENOMEM;
    }
    const char *name = epi->ffd.file->f_path.dentry
                           ? (const char *)epi->ffd.file->f_path.dentry->d_name.name
                           : "epitem";
    struct wakeup_source *ws = wakeup_source_register(name);
    if (!ws)
        return -ENOMEM;
    rcu_assign_pointer(epi->ws, ws);
    return 0;
}

static void ep_destroy_wakeup_source(struct epitem *epi)
{
    struct wakeup_source *ws = epi->ws;
    RCU_INIT_POINTER(epi->ws, nullptr);
    // The readiness callback reads the pointer under RCU.
    synchronize_rcu();
    wakeup_source_unregister(ws);
}

static void ep_pm_stay_awake(struct epitem *epi)
{
    if (epi->ws)
        __pm_stay_awake(epi->ws);
}

static void ep_pm_stay_awake_rcu(struct epitem *epi)
{
    rcu_read_lock();
    if (struct wakeup_source *ws = rcu_dereference(epi->ws))
        __pm_stay_awake(ws);
    rcu_read_unlock();
}

// Moves the ready list aside (new events chain on ovflist meanwhile), runs
// sproc on it, then merges back what sproc left and what arrived.
static int ep_scan_ready_list(struct eventpoll *ep,
                              int (*sproc)(struct eventpoll *, struct list_head *, void *),
                              void *priv, int, bool ep_locked)
{
    int pwake = 0;
    LIST_HEAD(txlist);

    if (!ep_locked)
        mutex_lock(&ep->mtx);

    spin_lock(&ep->lock);
    list_splice_init(&ep->rdllist, &txlist);
    ep->ovflist = nullptr;
    spin_unlock(&ep->lock);

    int error = sproc(ep, &txlist, priv);

    spin_lock(&ep->lock);
    for (struct epitem *nepi, *epi = ep->ovflist; epi != nullptr; epi = nepi) {
        nepi = epi->next;
        epi->next = EP_UNACTIVE_PTR;
        if (!ep_is_linked(&epi->rdllink)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
        }
    }
    ep->ovflist = EP_UNACTIVE_PTR;
    list_splice(&txlist, &ep->rdllist);
    __pm_relax(ep->ws);
    if (!list_empty(&ep->rdllist)) {
        if (waitqueue_active(&ep->wq))
            __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
        if (waitqueue_active(&ep->poll_wait))
            pwake++;
    }
    spin_unlock(&ep->lock);

    if (!ep_locked)
        mutex_unlock(&ep->mtx);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return error;
}

static void epi_rcu_free(struct callback_head *head)
{
    kmem_cache_free(epi_cache, container_of(head, struct epitem, rcu));
}

// Under ep->mtx.
static int ep_remove(struct eventpoll *ep, struct epitem *epi)
{
    struct file *file = epi->ffd.file;

    ep_unregister_pollwait(ep, epi);

    // The set's teardown holds no reference on the file: once the watch is
    // off its list, the file's final release in another thread may find no
    // watch and free it. Its memory lasts a grace period past that, so the
    // section keeps it until its lock is let go.
    rcu_read_lock();
    spin_lock(&file->f_lock);
    list_del_rcu(&epi->fllink);
    if (unlikely(epoll_detail::unlinked_hook))
        epoll_detail::unlinked_hook(file);
    spin_unlock(&file->f_lock);
    rcu_read_unlock();

    rb_erase(&epi->rbn, &ep->rbr);

    spin_lock(&ep->lock);
    if (ep_is_linked(&epi->rdllink))
        list_del_init(&epi->rdllink);
    spin_unlock(&ep->lock);

    if (epi->ws)
        ep_destroy_wakeup_source(epi);
    call_rcu(&epi->rcu, epi_rcu_free);
    atomic_long_dec(&ep->user->epoll_watches);
    return 0;
}

static void ep_free(struct eventpoll *ep)
{
    if (waitqueue_active(&ep->poll_wait))
        ep_poll_safewake(&ep->poll_wait);

    // epmutex keeps eventpoll_release_file from racing with the teardown;
    // every callback is unhooked before any item goes.
    mutex_lock(&epmutex);
    for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        ep_unregister_pollwait(ep, rb_entry(rbp, struct epitem, rbn));
        cond_resched();
    }
    mutex_lock(&ep->mtx);
    while (struct rb_node *rbp = rb_first(&ep->rbr)) {
        ep_remove(ep, rb_entry(rbp, struct epitem, rbn));
        cond_resched();
    }
    mutex_unlock(&ep->mtx);
    mutex_unlock(&epmutex);
    wakeup_source_unregister(ep->ws);
    free_uid(ep->user);
    kfree(ep);
}

static int ep_eventpoll_release(struct inode *, struct file *file)
{
    if (auto *ep = (struct eventpoll *)file->private_data)
        ep_free(ep);
    return 0;
}

static int ep_read_events_proc(struct eventpoll *, struct list_head *head, void *)
{
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    struct epitem *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, head, rdllink) {
        if (ep_item_poll(epi, &pt))
            return POLLIN | POLLRDNORM;
        // Nothing to report any more: off the list until the next wake-up.
        __pm_relax(epi->ws);
        list_del_init(&epi->rdllink);
    }
    return 0;
}

static void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt);

struct readyevents_arg {
    struct eventpoll *ep;
    bool locked;
};

static int ep_poll_readyevents_proc(void *priv, void *, int call_nests)
{
    auto *arg = (struct readyevents_arg *)priv;
    return ep_scan_ready_list(arg->ep, ep_read_events_proc, nullptr, call_nests + 1, arg->locked);
}

static unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
    auto *ep = (struct eventpoll *)file->private_data;
    // Being added to another set: that set's insert holds our mtx.
    struct readyevents_arg arg = { ep, wait && wait->_qproc == ep_ptable_queue_proc };

    poll_wait(file, &ep->poll_wait, wait);
    int pollflags = ep_call_nested(&poll_readywalk_ncalls, EP_MAX_NESTS, ep_poll_readyevents_proc,
                                   &arg, ep, current);
    return pollflags != -1 ? (unsigned int)pollflags : 0;
}

static int ep_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *ep = (struct eventpoll *)f->private_data;
    mutex_guard guard(&ep->mtx);
    for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
        seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
                   (unsigned long long)epi->event.data);
        if (m->count == m->size)
            break;
    }
    return 0;
}

const struct file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

void eventpoll_release_file(struct file *file)
{
    mutex_guard guard(&epmutex);
    struct epitem *epi, *next;
    list_for_each_entry_safe(epi, next, &file->f_ep_links, fllink) {
        struct eventpoll *ep = epi->ep;
        mutex_lock_nested(&ep->mtx, 0);
        ep_remove(ep, epi);
        mutex_unlock(&ep->mtx);
    }
}

static int ep_alloc(struct eventpoll **pep)
{
    struct user_struct *user = get_uid(current_user());
    auto *ep = (struct eventpoll *)kzalloc(sizeof(struct eventpoll), GFP_KERNEL);
    if (unlikely(!ep)) {
        free_uid(user);
        return -ENOMEM;
    }
    spin_lock_init(&ep->lock);
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->rdllist);
    ep->rbr = RB_ROOT;
    ep->ovflist = EP_UNACTIVE_PTR;
    ep->user = user;
    *pep = ep;
    return 0;
}

// Under ep->mtx.
static struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
    struct epoll_filefd ffd = { file, fd };
    for (struct rb_node *rbp = ep->rbr.rb_node; rbp;) {
        struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
        int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
        if (kcmp > 0)
            rbp = rbp->rb_right;
        else if (kcmp < 0)
            rbp = rbp->rb_left;
        else
            return epi;
    }
    return nullptr;
}

// The wake function hooked into watched queues; the queue's lock is held.
static int ep_poll_callback(wait_queue_t *wait, unsigned, int, void *key)
{
    int pwake = 0;
    struct epitem *epi = ep_item_from_wait(wait);
    struct eventpoll *ep = epi->ep;
    unsigned long events = (unsigned long)key;

    if (events & POLLFREE) {
        // The queue goes away: unhook now. ep_remove_wait_queue sees the
        // null head and leaves the (soon freed) queue alone.
        list_del_init(&wait->task_list);
        smp_store_release(&ep_pwq_from_wait(wait)->whead, nullptr);
    }

    spin_lock(&ep->lock);
    if (!(epi->event.events & ~EP_PRIVATE_BITS))
        goto out_unlock;
    if (events && !(events & epi->event.events))
        goto out_unlock;

    if (unlikely(ep->ovflist != EP_UNACTIVE_PTR)) {
        // A transfer runs: chain the item, the transfer's end picks it up.
        if (epi->next == EP_UNACTIVE_PTR) {
            epi->next = ep->ovflist;
            ep->ovflist = epi;
            // The item's own source may be relaxed by the transfer.
            if (epi->ws)
                __pm_stay_awake(ep->ws);
        }
        goto out_unlock;
    }

    if (!ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        ep_pm_stay_awake_rcu(epi);
    }
    if (waitqueue_active(&ep->wq))
        __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
    if (waitqueue_active(&ep->poll_wait))
        pwake++;

out_unlock:
    spin_unlock(&ep->lock);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return 1;
}

static void ep_ptable_queue_proc(struct file *, wait_queue_head_t *whead, poll_table *pt)
{
    struct epitem *epi = ep_item_from_epqueue(pt);
    struct eppoll_entry *pwq;
    if (epi->nwait >= 0 && (pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL))) {
        init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
        pwq->whead = whead;
        pwq->base = epi;
        add_wait_queue(whead, &pwq->wait);
        list_add_tail(&pwq->llink, &epi->pwqlist);
        epi->nwait++;
    } else {
        epi->nwait = -1;
    }
}

static void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
    struct rb_node **p = &ep->rbr.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct epitem *epic = rb_entry(parent, struct epitem, rbn);
        p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->rb_right : &parent->rb_left;
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color(&epi->rbn, &ep->rbr);
}

static void path_count_init(void)
{
    for (int i = 0; i < PATH_ARR_SIZE; i++)
        path_count[i] = 0;
}

static int path_count_inc(int nests)
{
    // Depth 0 is the file's own sets: unlimited.
    if (nests == 0)
        return 0;
    if (++path_count[nests] > path_limits[nests])
        return -1;
    return 0;
}

static int reverse_path_check_proc(void *priv, void *, int call_nests)
{
    int error = 0;
    auto *file = (struct file *)priv;
    struct epitem *epi;

    rcu_read_lock();
    list_for_each_entry_rcu(epi, &file->f_ep_links, fllink) {
        struct file *child_file = epi->ep->file;
        if (is_file_epoll(child_file)) {
            if (list_empty(&child_file->f_ep_links)) {
                if (path_count_inc(call_nests))
                    error = -1;
            } else {
                error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc,
                                       child_file, child_file, current);
            }
            if (error != 0)
                break;
        } else {
            printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
        }
    }
    rcu_read_unlock();
    return error;
}

// Whether the files reached by the running check keep within the wake-up
// path limits; under epmutex.
static int reverse_path_check(void)
{
    struct file *current_file;
    list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink) {
        path_count_init();
        if (ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, reverse_path_check_proc,
                           current_file, current_file, current))
            return -1;
    }
    return 0;
}

// Puts a watch whose file reported an event on the ready list, unless it
// is there, and wakes one waiter and the set's pollers.
static void ep_make_ready(struct eventpoll *ep, struct epitem *epi)
{
    int pwake = 0;
    spin_lock(&ep->lock);
    if (!ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        ep_pm_stay_awake(epi);
        if (waitqueue_active(&ep->wq))
            __wake_up_locked(&ep->wq, TASK_NORMAL, 1);
        if (waitqueue_active(&ep->poll_wait))
            pwake++;
    }
    spin_unlock(&ep->lock);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
}

// Under ep->mtx (and epmutex with full_check).
static int ep_insert(struct eventpoll *ep, struct epoll_event *event, struct file *tfile, int fd,
                     int full_check)
{
    int error;
    unsigned int revents;
    struct ep_pqueue epq;

    // Taken before the watch exists: adders to the user's other sets must
    // not all pass the test for the last one.
    if (unlikely(atomic_long_add_return(1, &ep->user->epoll_watches) > max_user_watches)) {
        atomic_long_dec(&ep->user->epoll_watches);
        return -ENOSPC;
    }
    auto *epi = (struct epitem *)kmem_cache_alloc(epi_cache, GFP_KERNEL);
    if (!epi) {
        atomic_long_dec(&ep->user->epoll_watches);
        return -ENOMEM;
    }

    INIT_LIST_HEAD(&epi->rdllink);
    INIT_LIST_HEAD(&epi->fllink);
    INIT_LIST_HEAD(&epi->pwqlist);
    epi->ep = ep;
    epi->ffd.file = tfile;
    epi->ffd.fd = fd;
    epi->event = *event;
    epi->nwait = 0;
    epi->next = EP_UNACTIVE_PTR;
    epi->ws = nullptr;
    if (epi->event.events & EPOLLWAKEUP) {
        if (ep_create_wakeup_source(epi)) {
            kmem_cache_free(epi_cache, epi);
            atomic_long_dec(&ep->user->epoll_watches);
            return -ENOMEM;
        }
    }

    epq.epi = epi;
    init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
    revents = ep_item_poll(epi, &epq.pt);

    error = -ENOMEM;
    if (epi->nwait < 0)
        goto error_unregister;

    spin_lock(&tfile->f_lock);
    list_add_tail_rcu(&epi->fllink, &tfile->f_ep_links);
    spin_unlock(&tfile->f_lock);

    ep_rbtree_insert(ep, epi);

    error = -EINVAL;
    if (full_check && reverse_path_check())
        goto error_remove_epi;

    if (revents & event->events)
        ep_make_ready(ep, epi);
    return 0;

error_remove_epi:
    spin_lock(&tfile->f_lock);
    list_del_rcu(&epi->fllink);
    spin_unlock(&tfile->f_lock);
    rb_erase(&epi->rbn, &ep->rbr);

error_unregister:
    ep_unregister_pollwait(ep, epi);
    // A callback may have queued it meanwhile; it can no longer run.
    spin_lock(&ep->lock);
    if (ep_is_linked(&epi->rdllink))
        list_del_init(&epi->rdllink);
    spin_unlock(&ep->lock);
    wakeup_source_unregister(epi->ws);
    // After a failed path check the item was visible on f_ep_links.
    call_rcu(&epi->rcu, epi_rcu_free);
    atomic_long_dec(&ep->user->epoll_watches);
    return error;
}

// Under ep->mtx.
static int ep_modify(struct eventpoll *ep, struct epitem *epi, struct epoll_event *event)
{
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);

    epi->event.events = event->events;
    epi->event.data = event->data;
    if (epi->event.events & EPOLLWAKEUP) {
        if (!epi->ws)
            (void)ep_create_wakeup_source(epi);
    } else if (epi->ws) {
        ep_destroy_wakeup_source(epi);
    }
    // The new mask is visible to the callback before the poll below looks
    // at the file's state, so no event falls in between.
    smp_mb();

    if (ep_item_poll(epi, &pt))
        ep_make_ready(ep, epi);
    return 0;
}

static int ep_send_events_proc(struct eventpoll *ep, struct list_head *head, void *priv)
{
    auto *esed = (struct ep_send_events_data *)priv;
    user_ptr<struct epoll_event> uevent = esed->events;
    int eventcnt = 0;
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);

    while (!list_empty(head) && eventcnt < esed->maxevents) {
        struct epitem *epi = list_first_entry(head, struct epitem, rdllink);
        // The object's source covers the moment between the item's relax
        // and its return to the ready list.
        if (epi->ws) {
            if (epi->ws->active)
                __pm_stay_awake(ep->ws);
            __pm_relax(epi->ws);
        }
        list_del_init(&epi->rdllink);

        unsigned int revents = ep_item_poll(epi, &pt);
        // Nothing now: dropped, the next wake-up queues it again.
        if (!revents)
            continue;
        if (__put_user(revents, user_ptr<__u32>(uevent.addr())) ||
            __put_user(epi->event.data, user_ptr<__u64>(uevent.addr() + 4))) {
            list_add(&epi->rdllink, head);
            ep_pm_stay_awake(epi);
            return eventcnt ? eventcnt : -EFAULT;
        }
        eventcnt++;
        uevent++;
        if (epi->event.events & EPOLLONESHOT)
            epi->event.events &= EP_PRIVATE_BITS;
        else if (!(epi->event.events & EPOLLET)) {
            // Level-triggered: back on the tail, so that a small maxevents
            // leaves the other ready items at the head for the next call.
            list_add_tail(&epi->rdllink, &ep->rdllist);
            ep_pm_stay_awake(epi);
        }
    }
    return eventcnt;
}

static int ep_send_events(struct eventpoll *ep, user_ptr<struct epoll_event> events, int maxevents)
{
    struct ep_send_events_data esed = { maxevents, events };
    return ep_scan_ready_list(ep, ep_send_events_proc, &esed, 0, false);
}

static int ep_poll(struct eventpoll *ep, user_ptr<struct epoll_event> events, int maxevents,
                   long timeout)
{
    int res = 0, eavail, timed_out = 0;
    unsigned long slack = 0;
    ktime_t expires, *to = nullptr;

    if (timeout > 0) {
        struct timespec end_time;
        poll_select_set_timeout(&end_time, timeout / MSEC_PER_SEC,
                                NSEC_PER_MSEC * (timeout % MSEC_PER_SEC));
        slack = (unsigned long)select_estimate_accuracy(&end_time);
        expires = timespec_to_ktime(end_time);
        to = &expires;
    } else if (timeout == 0) {
        timed_out = 1;
        spin_lock(&ep->lock);
        goto check_events;
    }

fetch_events:
    spin_lock(&ep->lock);
    if (!ep_events_available(ep)) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        __add_wait_queue_exclusive(&ep->wq, &wait);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ep_events_available(ep) || timed_out)
                break;
            if (signal_pending_flag(current)) {
                res = -EINTR;
                break;
            }
            spin_unlock(&ep->lock);
            if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
                timed_out = 1;
            spin_lock(&ep->lock);
        }
        __remove_wait_queue(&ep->wq, &wait);
        __set_current_state(TASK_RUNNING);
    }
check_events:
    eavail = ep_events_available(ep);
    spin_unlock(&ep->lock);

    // Ready items whose files report nothing any more give 0: sleep again
    // while time is left.
    if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out)
        goto fetch_events;
    return res;
}

static int ep_loop_check_proc(void *priv, void *, int call_nests)
{
    int error = 0;
    auto *file = (struct file *)priv;
    auto *ep = (struct eventpoll *)file->private_data;

    mutex_lock_nested(&ep->mtx, call_nests + 1);
    ep->visited = 1;
    ep->gen = loop_check_gen;
    list_add(&ep->visited_list_link, &visited_list);
    for (struct rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
        struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
        if (unlikely(is_file_epoll(epi->ffd.file))) {
            auto *ep_tovisit = (struct eventpoll *)epi->ffd.file->private_data;
            if (ep_tovisit->visited)
                continue;
            error = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc,
                                   epi->ffd.file, ep_tovisit, current);
            if (error != 0)
                break;
        } else if (list_empty(&epi->ffd.file->f_tfile_llink) &&
                   atomic_inc_not_zero(&epi->ffd.file->f_count)) {
            // Its wake-up paths are checked after the insert. The set's
            // lock goes before that: a removal and close meanwhile must
            // not free it under the list. A file whose last reference is
            // gone waits for epmutex to take its watches off: it has no
            // paths, and a reference taken now would release it twice.
            list_add(&epi->ffd.file->f_tfile_llink, &tfile_check_list);
        }
    }
    mutex_unlock(&ep->mtx);
    return error;
}

// Whether adding file to ep would close a loop or nest too deep; under
// epmutex.
static int ep_loop_check(struct eventpoll *ep, struct file *file)
{
    int ret = ep_call_nested(&poll_loop_ncalls, EP_MAX_NESTS, ep_loop_check_proc, file, ep, current);
    struct eventpoll *ep_cur, *ep_next;
    list_for_each_entry_safe(ep_cur, ep_next, &visited_list, visited_list_link) {
        ep_cur->visited = 0;
        list_del(&ep_cur->visited_list_link);
    }
    return ret;
}

static void clear_tfile_check_list(void)
{
    while (!list_empty(&tfile_check_list)) {
        struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);
        list_del_init(&file->f_tfile_llink);
        fput(file);
    }
    INIT_LIST_HEAD(&tfile_check_list);
}

long sys_epoll_create1(int flags)
{
    struct eventpoll *ep = nullptr;

    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    int error = ep_alloc(&ep);
    if (error < 0)
        return error;
    int fd = get_unused_fd_flags((unsigned int)(O_RDWR | (flags & O_CLOEXEC)));
    if (fd < 0) {
        ep_free(ep);
        return fd;
    }
    struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep,
                                           O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(file)) {
        put_unused_fd((unsigned int)fd);
        ep_free(ep);
        return PTR_ERR(file);
    }
    ep->file = file;
    fd_install((unsigned int)fd, file);
    return fd;
}

long sys_epoll_create(int size)
{
    if (size <= 0)
        return -EINVAL;
    return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, user_ptr<struct epoll_event> event)
{
    int error;
    int full_check = 0;
    struct fd f, tf;
    struct eventpoll *ep;
    struct epitem *epi;
    struct epoll_event epds;
    struct eventpoll *tep = nullptr;

    error = -EFAULT;
    if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(struct epoll_event)))
        goto error_return;

    error = -EBADF;
    f = fdget((unsigned int)epfd);
    if (!f.file)
        goto error_return;
    tf = fdget((unsigned int)fd);
    if (!tf.file)
        goto error_fput;

    error = -EPERM;
    if (!tf.file->f_op->poll)
        goto error_tgt_fput;

    // Without the right to block suspend the bit is dropped silently.
    if (ep_op_has_event(op) && (epds.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
        epds.events &= ~EPOLLWAKEUP;

    error = -EINVAL;
    if (f.file == tf.file || !is_file_epoll(f.file))
        goto error_tgt_fput;

    ep = (struct eventpoll *)f.file->private_data;

    mutex_lock_nested(&ep->mtx, 0);
    if (op == EPOLL_CTL_ADD) {
        // A full check that looked in here may be about to make this
        // object watched: then ours is a full check too.
        if (!list_empty(&f.file->f_ep_links) || ep->gen == READ_ONCE(loop_check_gen) ||
            is_file_epoll(tf.file)) {
            full_check = 1;
            mutex_unlock(&ep->mtx);
            mutex_lock(&epmutex);
            if (is_file_epoll(tf.file)) {
                error = -ELOOP;
                if (ep_loop_check(ep, tf.file) != 0) {
                    clear_tfile_check_list();
                    goto error_tgt_fput;
                }
            } else {
                get_file(tf.file);
                list_add(&tf.file->f_tfile_llink, &tfile_check_list);
            }
            mutex_lock_nested(&ep->mtx, 0);
            if (is_file_epoll(tf.file)) {
                tep = (struct eventpoll *)tf.file->private_data;
                mutex_lock_nested(&tep->mtx, 1);
            }
        }
    }

    epi = ep_find(ep, tf.file, fd);

    error = -EINVAL;
    switch (op) {
    case EPOLL_CTL_ADD:
        if (!epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_insert(ep, &epds, tf.file, fd, full_check);
        } else {
            error = -EEXIST;
        }
        if (full_check)
            clear_tfile_check_list();
        break;
    case EPOLL_CTL_DEL:
        error = epi ? ep_remove(ep, epi) : -ENOENT;
        break;
    case EPOLL_CTL_MOD:
        if (epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_modify(ep, epi, &epds);
        } else {
            error = -ENOENT;
        }
        break;
    }
    if (tep != nullptr)
        mutex_unlock(&tep->mtx);
    mutex_unlock(&ep->mtx);

error_tgt_fput:
    if (full_check) {
        WRITE_ONCE(loop_check_gen, loop_check_gen + 1);
        mutex_unlock(&epmutex);
    }
    fdput(tf);
error_fput:
    fdput(f);
error_return:
    return error;
}

long sys_epoll_wait(int epfd, user_ptr<struct epoll_event> events, int maxevents, int timeout)
{
    if (maxevents <= 0 || (unsigned long)maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(VERIFY_WRITE, events, (unsigned long)maxevents * sizeof(struct epoll_event)))
        return -EFAULT;
    struct fd f = fdget((unsigned int)epfd);
    if (!f.file)
        return -EBADF;
    long error = -EINVAL;
    if (is_file_epoll(f.file))
        error = ep_poll((struct eventpoll *)f.file->private_data, events, maxevents, timeout);
    fdput(f);
    return error;
}

long sys_epoll_pwait(int epfd, user_ptr<struct epoll_event> events, int maxevents, int timeout,
                     user_ptr<const sigset_t> sigmask, size_t sigsetsize)
{
    if (!sigmask)
        return sys_epoll_wait(epfd, events, maxevents, timeout);
    sigset_t saved;
    if (int error = install_sigmask(sigmask, sigsetsize, &saved))
        return error;
    long error = sys_epoll_wait(epfd, events, maxevents, timeout);
    // Interrupted: the signal is delivered under the temporary mask.
    finish_sigmask(error == -EINTR, &saved);
    return error;
}

static int __init eventpoll_init(void)
{
    // 4% of low memory at 108 bytes per watch.
    max_user_watches = (long)(((totalram_pages - totalhigh_pages) / 25) * PAGE_SIZE / 108);

    ep_nested_calls_init(&poll_loop_ncalls);
    ep_nested_calls_init(&poll_safewake_ncalls);
    ep_nested_calls_init(&poll_readywalk_ncalls);

    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC,
                                  nullptr);
    return 0;
}
fs_initcall(eventpoll_init);

} // extern "C"
