// Klists. The owner's get/put callbacks run outside k_lock, so they may
// take other locks or free the containing object.
#include <tovra/klist.h>
#include <tovra/export.h>
#include <tovra/sched.h>

namespace {

constexpr unsigned long KNODE_DEAD = 1UL;

inline struct klist *knode_klist(const struct klist_node *n)
{
    return (struct klist *)((unsigned long)n->n_klist & ~KNODE_DEAD);
}

inline bool knode_dead(const struct klist_node *n)
{
    return (unsigned long)n->n_klist & KNODE_DEAD;
}

inline void knode_set_klist(struct klist_node *n, struct klist *k)
{
    n->n_klist = k;
    // The dead bit would be lost in a misaligned owner.
    WARN_ON(knode_dead(n));
}

inline void knode_kill(struct klist_node *n)
{
    WARN_ON(knode_dead(n));
    n->n_klist = (void *)((unsigned long)n->n_klist | KNODE_DEAD);
}

inline struct klist_node *to_klist_node(struct list_head *n)
{
    return container_of(n, struct klist_node, n_node);
}

// Waiters of klist_remove, matched by node. klist_remove_lock guards the list.
struct klist_waiter {
    struct list_head list;
    struct klist_node *n;
    struct task_struct *process;    // the sleeping task
    int woken;
};

} // namespace

extern "C" {
LIST_HEAD(klist_remove_waiters);
DEFINE_SPINLOCK(klist_remove_lock);

static void node_init(struct klist *k, struct klist_node *n)
{
    INIT_LIST_HEAD(&n->n_node);
    kref_init(&n->n_ref);
    knode_set_klist(n, k);
    if (k->get)
        k->get(n);
}

// Called with the owner's k_lock held, on the last reference.
static void klist_release(struct kref *kref)
{
    struct klist_node *n = container_of(kref, struct klist_node, n_ref);

    lockdep_assert_held(&knode_klist(n)->k_lock);
    WARN_ON(!knode_dead(n));
    list_del(&n->n_node);
    // Detached before any remover is woken: a woken remover may return and
    // free the node at once, so nothing here touches it after the wake-up.
    knode_set_klist(n, nullptr);
    {
        spin_guard g(&klist_remove_lock);
        struct klist_waiter *w, *tmp;
        list_for_each_entry_safe(w, tmp, &klist_remove_waiters, list) {
            if (w->n != n)
                continue;
            list_del(&w->list);
            // Once woken is set the waiter may return and its frame be
            // gone: read what the wake-up needs first.
            struct task_struct *process = w->process;
            smp_store_release(&w->woken, 1);
            smp_mb();
            wake_up_process(process);
        }
    }
}

// Drops a reference; kill also marks the node dead. Returns whether the
// node was released, in which case the caller's put callback is run here.
static void klist_put(struct klist_node *n, bool kill)
{
    struct klist *k = knode_klist(n);
    void (*put)(struct klist_node *) = k->put;
    bool released;
    {
        spin_guard g(&k->k_lock);
        if (kill)
            knode_kill(n);
        released = kref_put(&n->n_ref, klist_release);
    }
    if (released && put)
        put(n);
}

} // extern "C"

extern "C" void klist_init(struct klist *k, void (*get)(struct klist_node *),
                           void (*put)(struct klist_node *))
{
    INIT_LIST_HEAD(&k->k_list);
    spin_lock_init(&k->k_lock);
    k->get = get;
    k->put = put;
}
EXPORT_SYMBOL(klist_init);

extern "C" void klist_add_head(struct klist_node *n, struct klist *k)
{
    node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &k->k_list);
}
EXPORT_SYMBOL(klist_add_head);

extern "C" void klist_add_tail(struct klist_node *n, struct klist *k)
{
    node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &k->k_list);
}
EXPORT_SYMBOL(klist_add_tail);

extern "C" void klist_add_after(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);
    node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add(&n->n_node, &pos->n_node);
}
EXPORT_SYMBOL(klist_add_after);

extern "C" void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
    struct klist *k = knode_klist(pos);
    node_init(k, n);
    spin_guard g(&k->k_lock);
    list_add_tail(&n->n_node, &pos->n_node);
}
EXPORT_SYMBOL(klist_add_before);

extern "C" void klist_del(struct klist_node *n)
{
    klist_put(n, true);
}
EXPORT_SYMBOL(klist_del);

extern "C" void klist_remove(struct klist_node *n)
{
    struct klist_waiter waiter;
    waiter.n = n;
    waiter.process = current;
    waiter.woken = 0;
    {
        spin_guard g(&klist_remove_lock);
        list_add(&waiter.list, &klist_remove_waiters);
    }
    klist_del(n);
    // The state is set before woken is tested: a release in between makes
    // us runnable again and schedule() returns at once.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (smp_load_acquire(&waiter.woken))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}
EXPORT_SYMBOL(klist_remove);

extern "C" int klist_node_attached(struct klist_node *n)
{
    return n->n_klist != nullptr;
}
EXPORT_SYMBOL(klist_node_attached);

// A start node the caller still holds may have been deleted and released
// meanwhile, or even added to another list: then it is no place in k to
// start from, and the walk starts at the head. Under k_lock, a node owned
// by k and linked holds at least the list's reference.
extern "C" void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
    i->i_klist = k;
    i->i_cur = nullptr;
    if (!n)
        return;
    spin_guard g(&k->k_lock);
    if (knode_klist(n) == k && !list_empty(&n->n_node)) {
        kref_get(&n->n_ref);
        i->i_cur = n;
    }
}
EXPORT_SYMBOL(klist_iter_init_node);

extern "C" void klist_iter_init(struct klist *k, struct klist_iter *i)
{
    klist_iter_init_node(k, i, nullptr);
}
EXPORT_SYMBOL(klist_iter_init);

extern "C" void klist_iter_exit(struct klist_iter *i)
{
    if (i->i_cur) {
        klist_put(i->i_cur, false);
        i->i_cur = nullptr;
    }
}
EXPORT_SYMBOL(klist_iter_exit);

extern "C" struct klist_node *klist_next(struct klist_iter *i)
{
    struct klist *k = i->i_klist;
    void (*put)(struct klist_node *) = k->put;
    struct klist_node *last = i->i_cur;
    bool released = false;
    {
        spin_guard g(&k->k_lock);
        struct klist_node *next;
        if (last) {
            // Step first: releasing last unlinks it.
            next = to_klist_node(last->n_node.next);
            released = kref_put(&last->n_ref, klist_release);
        } else {
            next = to_klist_node(k->k_list.next);
        }
        i->i_cur = nullptr;
        while (&next->n_node != &k->k_list) {
            if (!knode_dead(next)) {
                kref_get(&next->n_ref);
                i->i_cur = next;
                break;
            }
            next = to_klist_node(next->n_node.next);
        }
    }
    if (released && put)
        put(last);
    return i->i_cur;
}
EXPORT_SYMBOL(klist_next);
