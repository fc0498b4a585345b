// The clock framework: the tree of clocks with their counts and cached rates,
// registration and orphan adoption, rate and parent changes with their
// listeners, the unused-clock sweep and the debugfs view of the tree.
#include <tovra/clk-provider.h>
#include <tovra/clk.h>
#include <tovra/device.h>
#include <tovra/devres.h>
#include <tovra/debugfs.h>
#include <tovra/seq_file.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/sched.h>

extern "C" {

// Guards the shape of the tree, the prepare counts, the cached rates and the notifier list. It is
// a mutex, so its holder may sleep; where both locks are needed, the code here takes this one
// first and enable_lock inside it.
DEFINE_MUTEX(prepare_lock);

// The task holding prepare_lock, or null while it is free. Together with prepare_refcnt it turns
// the plain mutex into a nesting one.
struct task_struct *prepare_owner;

int prepare_refcnt;

// Guards the enable counts. Code that relinks a clock through clk_reparent holds it too, because
// clk_enable and clk_disable follow the parent links under this lock alone.
DEFINE_SPINLOCK(enable_lock);

struct task_struct *enable_owner;

int enable_refcnt;

// Registered clocks with no parent and CLK_ROOT set; everything below them hangs off their
// children lists.
HLIST_HEAD(clk_root_list);

// Registered clocks without a parent that are not CLK_ROOT: the named parent is not registered
// yet, or the clock was unlinked from it. __clk_init searches this list whenever a new clock
// arrives.
HLIST_HEAD(clk_orphan_list);

// One record per clock that has listeners. Each record carries that clock's own chain, so the list
// is searched by clock and not by listener.
LIST_HEAD(clk_notifier_list);

struct dentry *rootdir;

struct dentry *orphandir;

} // extern "C"

namespace {
// Set once clk_debug_init has built directories for the clocks known by then. Until that point
// clk_debug_register does nothing, and the later walk picks those clocks up.
bool inited;

// Both locks nest for their holder so that operations and listeners may
// call back into the framework.
void clk_prepare_lock()
{
    // The try comes first because a plain lock by the current holder would wait for itself
    // forever.
    if (!mutex_trylock(&prepare_lock)) {
        // This read happens without the lock, yet it is decisive: only the running task itself
        // stores its own pointer here, so a match means this task is already the holder. Any other
        // value leads to the blocking lock below.
        if (prepare_owner == current) {
            prepare_refcnt++;
            return;
        }
        mutex_lock(&prepare_lock);
    }
    // A fresh holder must find the state its predecessor cleared; a leftover owner or count means
    // an unlock was unbalanced.
    WARN_ON_ONCE(prepare_owner != nullptr);
    WARN_ON_ONCE(prepare_refcnt != 0);
    prepare_owner = current;
    prepare_refcnt = 1;
}

void clk_prepare_unlock()
{
    WARN_ON_ONCE(prepare_owner != current);
    WARN_ON_ONCE(prepare_refcnt == 0);
    // Only the outermost unlock releases the mutex. With clk_set_rate calling clk_get_rate, the
    // count goes 1, 2, then back to 1 here and returns; the outer guard takes it to 0 and goes on.
    if (--prepare_refcnt)
        return;
    // Cleared while the mutex is still held. Done after the unlock, it could wipe out the pointer
    // the next holder has just stored.
    prepare_owner = nullptr;
    mutex_unlock(&prepare_lock);
}

void clk_enable_lock()
{
    // The same nesting scheme as clk_prepare_lock, on a spinlock: whatever runs under it, the
    // enable and disable operations included, must not sleep.
    if (!spin_trylock(&enable_lock)) {
        if (enable_owner == current) {
            enable_refcnt++;
            return;
        }
        spin_lock(&enable_lock);
    }
    WARN_ON_ONCE(enable_owner != nullptr);
    WARN_ON_ONCE(enable_refcnt != 0);
    enable_owner = current;
    enable_refcnt = 1;
}

void clk_enable_unlock()
{
    WARN_ON_ONCE(enable_owner != current);
    WARN_ON_ONCE(enable_refcnt == 0);
    if (--enable_refcnt)
        return;
    // As with the mutex, ownership is given up before the lock is, so that the next holder's entry
    // is not overwritten.
    enable_owner = nullptr;
    spin_unlock(&enable_lock);
}

// Holds the prepare lock for a scope, so the many early returns below cannot leave it taken.
// Copying is barred because a copy would unlock a second time.
struct prepare_guard {
    prepare_guard() { clk_prepare_lock(); }
    ~prepare_guard() { clk_prepare_unlock(); }
    prepare_guard(const prepare_guard &) = delete;
    prepare_guard &operator=(const prepare_guard &) = delete;
};

// The scope form of the enable lock. Keep its scope short and inside that of a prepare_guard where
// both are used.
struct enable_guard {
    enable_guard() { clk_enable_lock(); }
    ~enable_guard() { clk_enable_unlock(); }
    enable_guard(const enable_guard &) = delete;
    enable_guard &operator=(const enable_guard &) = delete;
};

// A null on either side is no match, so an unset parent name cannot match a clock.
bool same_name(const char *a, const char *b)
{
    return a && b && !strcmp(a, b);
}

// Whether `anc` is `clk` or above it in the tree.
bool is_ancestor(struct clk *anc, struct clk *clk)
{
    for (struct clk *c = clk; c; c = c->parent)
        if (c == anc)
            return true;
    return false;
}

// Depth first: the clock itself, then each child's whole subtree, stopping at the first hit. The
// caller must keep the tree from changing meanwhile.
struct clk *__clk_lookup_subtree(const char *name, struct clk *clk)
{
    if (!strcmp(clk->name, name))
        return clk;
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node) {
        struct clk *ret = __clk_lookup_subtree(name, child);
        if (ret)
            return ret;
    }
    return nullptr;
}

// ---- debugfs ----

void clk_summary_show_subtree(struct seq_file *s, struct clk *c, int level)
{
    // The indent and the name column trade width, so that the numbers line up: at level 0 they
    // take 1 + 30 characters, at level 2 they take 7 + 24, which is 31 both times. The rate and
    // accuracy getters take the prepare lock again, which nests under the guard of
    // clk_summary_show.
    seq_printf(s, "%*s%-*s %-11d %-12d %-10lu %-11lu", level * 3 + 1, "", 30 - level * 3,
               c->name, (int)c->enable_count, (int)c->prepare_count, clk_get_rate(c),
               clk_get_accuracy(c));
    seq_putc(s, '\n');
    struct clk *child;
    hlist_for_each_entry(child, &c->children, child_node)
        clk_summary_show_subtree(s, child, level + 1);
}

int clk_summary_show(struct seq_file *s, void *)
{
    seq_puts(s, "   clock                        enable_cnt  prepare_cnt  rate        accuracy\n");
    seq_puts(s, "---------------------------------------------------------------------------------\n");
    // Held over both walks, so that the table shows one consistent tree even if clocks are being
    // registered or moved.
    prepare_guard g;
    struct clk *c;
    hlist_for_each_entry(c, &clk_root_list, child_node)
        clk_summary_show_subtree(s, c, 0);
    hlist_for_each_entry(c, &clk_orphan_list, child_node)
        clk_summary_show_subtree(s, c, 0);
    return 0;
}

void clk_dump_subtree(struct seq_file *s, struct clk *c)
{
    // The object is left open here, because the children are written as further members of it; the
    // closing brace follows after them. A clock a with a child b gives "a": { its values, "b": {
    // its values }}.
    seq_printf(s, "\"%s\": { \"enable_count\": %d, \"prepare_count\": %d, \"rate\": %lu, "
                  "\"accuracy\": %lu", c->name, (int)c->enable_count, (int)c->prepare_count,
               clk_get_rate(c), clk_get_accuracy(c));
    struct clk *child;
    hlist_for_each_entry(child, &c->children, child_node) {
        seq_putc(s, ',');
        clk_dump_subtree(s, child);
    }
    seq_putc(s, '}');
}

int clk_dump_show(struct seq_file *s, void *)
{
    // Shared by both lists, so the comma also appears between the last root and the first orphan,
    // and an empty root list leaves no stray one.
    bool first = true;
    seq_putc(s, '{');
    prepare_guard g;
    struct hlist_head *lists[] = {&clk_root_list, &clk_orphan_list};
    for (struct hlist_head *list : lists) {
        struct clk *c;
        hlist_for_each_entry(c, list, child_node) {
            if (!first)
                seq_putc(s, ',');
            first = false;
            clk_dump_subtree(s, c);
        }
    }
    seq_puts(s, "}\n");
    return 0;
}

int clk_summary_open(struct inode *, struct file *file)
{
    return single_open(file, clk_summary_show, nullptr);
}

int clk_dump_open(struct inode *, struct file *file)
{
    return single_open(file, clk_dump_show, nullptr);
}

const struct file_operations clk_summary_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = clk_summary_open, .release = single_release,
};
const struct file_operations clk_dump_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = clk_dump_open, .release = single_release,
};

// All or nothing: if one of the files cannot be made, the directory goes too and the dentry is
// null again, which the other debugfs helpers read as "no directory".
int clk_debug_create_one(struct clk *clk, struct dentry *pdentry)
{
    if (!clk || !pdentry)
        return -EINVAL;
    struct dentry *d = debugfs_create_dir(clk->name, pdentry);
    if (IS_ERR_OR_NULL(d))
        return -ENOMEM;
    clk->dentry = d;
    // The files below read the unsigned long fields through u32 pointers, which only works where
    // both have the same size. A build with a wider long stops here.
    static_assert(sizeof(unsigned long) == sizeof(u32));
    bool ok = !IS_ERR_OR_NULL(debugfs_create_u32("clk_rate", 0444, d, (u32 *)&clk->rate)) &&
              !IS_ERR_OR_NULL(debugfs_create_u32("clk_accuracy", 0444, d, (u32 *)&clk->accuracy)) &&
              !IS_ERR_OR_NULL(debugfs_create_x32("clk_flags", 0444, d, (u32 *)&clk->flags)) &&
              !IS_ERR_OR_NULL(debugfs_create_u32("clk_prepare_count", 0444, d, &clk->prepare_count)) &&
              !IS_ERR_OR_NULL(debugfs_create_u32("clk_enable_count", 0444, d, &clk->enable_count)) &&
              !IS_ERR_OR_NULL(debugfs_create_u32("clk_notifier_count", 0444, d, &clk->notifier_count));
    if (!ok) {
        debugfs_remove_recursive(d);
        clk->dentry = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// Called under the prepare lock.
int clk_debug_register(struct clk *clk)
{
    if (!inited)
        return 0;
    struct dentry *pdentry;
    // The directory mirrors the tree. A parent whose own directory could not be made has a null
    // dentry, and then this clock quietly gets none either; registration does not depend on it.
    if (clk->parent)
        pdentry = clk->parent->dentry;
    else if (clk->flags & CLK_ROOT)
        pdentry = rootdir;
    else
        pdentry = orphandir;
    return pdentry ? clk_debug_create_one(clk, pdentry) : 0;
}

void clk_debug_reparent(struct clk *clk, struct clk *new_parent)
{
    if (!clk->dentry)
        return;
    // A clock that loses its parent shows up among the orphans. Without a target directory the old
    // place is kept.
    struct dentry *to = new_parent ? new_parent->dentry : orphandir;
    if (!to)
        return;
    struct dentry *d = debugfs_rename(clk->dentry->d_parent, clk->dentry, to, clk->name);
    if (!IS_ERR_OR_NULL(d))
        clk->dentry = d;
    else
        pr_debug("%s: failed to rename debugfs entry for %s\n", __func__, clk->name);
}

void clk_debug_unregister(struct clk *clk)
{
    debugfs_remove_recursive(clk->dentry);
    // The null keeps a later clk_debug_reparent from renaming a directory that is gone.
    clk->dentry = nullptr;
}

void clk_debug_create_subtree(struct clk *clk, struct dentry *pdentry)
{
    // The children's directories lie inside this one, so without it the whole subtree is left out.
    if (clk_debug_create_one(clk, pdentry))
        return;
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node)
        clk_debug_create_subtree(child, clk->dentry);
}

int __init clk_debug_init()
{
    rootdir = debugfs_create_dir("clk", nullptr);
    if (IS_ERR_OR_NULL(rootdir))
        return -ENOMEM;
    if (IS_ERR_OR_NULL(debugfs_create_file("clk_summary", 0444, rootdir, nullptr,
                                           &clk_summary_fops)) ||
        IS_ERR_OR_NULL(debugfs_create_file("clk_dump", 0444, rootdir, nullptr, &clk_dump_fops)))
        return -ENOMEM;
    orphandir = debugfs_create_dir("orphans", rootdir);
    if (IS_ERR_OR_NULL(orphandir))
        return -ENOMEM;
    // Walking the lists and setting inited happen under one hold of the lock. A clock registered
    // meanwhile waits, and is then added by clk_debug_register, so none is missed or added twice.
    prepare_guard g;
    struct clk *c;
    hlist_for_each_entry(c, &clk_root_list, child_node)
        clk_debug_create_subtree(c, rootdir);
    hlist_for_each_entry(c, &clk_orphan_list, child_node)
        clk_debug_create_subtree(c, orphandir);
    inited = true;
    return 0;
}
late_initcall(clk_debug_init);

// ---- prepare and enable ----

extern "C" {
static void __clk_unprepare(struct clk *clk);
static void __clk_disable(struct clk *clk);

// Runs under the prepare lock. Only the step from 0 to 1 reaches the hardware and the parent:
// preparing a child twice leaves the child at 2 and its parent at 1. The parent goes first, since
// a clock needs its source ready.
static int __clk_prepare(struct clk *clk)
{
    if (!clk)
        return 0;
    if (clk->prepare_count == 0) {
        int ret = __clk_prepare(clk->parent);
        if (ret)
            return ret;
        if (clk->ops->prepare) {
            ret = clk->ops->prepare(clk->hw);
            if (ret) {
                // Gives back the hold just taken on the parent. The clock's own count is still 0,
                // so a failed call changes no count in the chain.
                __clk_unprepare(clk->parent);
                return ret;
            }
        }
    }
    clk->prepare_count++;
    return 0;
}

// The mirror of __clk_prepare: the last user turns the clock off first and only then lets go of
// the parent, so the source outlasts what it feeds.
static void __clk_unprepare(struct clk *clk)
{
    if (!clk)
        return;
    // An unbalanced call stops here; the unsigned count would otherwise wrap to its largest value
    // and the clock would look in use for good.
    if (WARN_ON(clk->prepare_count == 0))
        return;
    if (--clk->prepare_count > 0)
        return;
    WARN_ON(clk->enable_count > 0);
    if (clk->ops->unprepare)
        clk->ops->unprepare(clk->hw);
    __clk_unprepare(clk->parent);
}

// Runs under the enable lock and follows the pattern of __clk_prepare, with its own count. The
// clock must be prepared first, as the prepare step may sleep and cannot be made up for here.
static int __clk_enable(struct clk *clk)
{
    if (!clk)
        return 0;
    if (WARN_ON(clk->prepare_count == 0))
        return -ESHUTDOWN;
    if (clk->enable_count == 0) {
        int ret = __clk_enable(clk->parent);
        if (ret)
            return ret;
        if (clk->ops->enable) {
            ret = clk->ops->enable(clk->hw);
            if (ret) {
                // Undoes the parent's enable, so that the caller sees either the whole chain
                // enabled or no change.
                __clk_disable(clk->parent);
                return ret;
            }
        }
    }
    clk->enable_count++;
    return 0;
}

// Only the step from 1 to 0 reaches the hardware, and the parent is released after the clock
// itself.
static void __clk_disable(struct clk *clk)
{
    if (!clk)
        return;
    if (WARN_ON(IS_ERR(clk)))
        return;
    if (WARN_ON(clk->enable_count == 0))
        return;
    if (--clk->enable_count > 0)
        return;
    if (clk->ops->disable)
        clk->ops->disable(clk->hw);
    __clk_disable(clk->parent);
}
} // extern "C"

// ---- rates and accuracies ----

int __clk_notify(struct clk *clk, unsigned long msg, unsigned long old_rate,
                 unsigned long new_rate)
{
    struct clk_notifier *cn;
    struct clk_notifier_data cnd = {clk, old_rate, new_rate};
    int ret = NOTIFY_DONE;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk == clk) {
            ret = srcu_notifier_call_chain(&cn->notifier_head, msg, &cnd);
            break;
        }
    }
    return ret;
}

// Works from the top down on the parent's cached accuracy, so the parent's value must be current
// before the call. A clock without its own operation passes on its parent's accuracy.
void __clk_recalc_accuracies(struct clk *clk)
{
    unsigned long parent_accuracy = clk->parent ? clk->parent->accuracy : 0;
    if (clk->ops->recalc_accuracy)
        clk->accuracy = clk->ops->recalc_accuracy(clk->hw, parent_accuracy);
    else
        clk->accuracy = parent_accuracy;
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node)
        __clk_recalc_accuracies(child);
}

// Refreshes the cached rates of a whole subtree from the parent's cached rate. With msg 0 this
// happens silently, as clk_get_rate wants; with another msg each clock that has listeners is told,
// even if its rate came out the same.
void __clk_recalc_rates(struct clk *clk, unsigned long msg)
{
    unsigned long old_rate = clk->rate;
    unsigned long parent_rate = clk->parent ? clk->parent->rate : 0;
    if (clk->ops->recalc_rate)
        clk->rate = clk->ops->recalc_rate(clk->hw, parent_rate);
    else
        clk->rate = parent_rate;
    if (clk->notifier_count && msg)
        __clk_notify(clk, msg, old_rate, clk->rate);
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node)
        __clk_recalc_rates(child, msg);
}

// Under the prepare lock: the rates the subtree would get from a parent of
// this rate, told as pre-change events; the first veto stops the telling.
int __clk_speculate_rates(struct clk *clk, unsigned long parent_rate)
{
    // A forecast only: clk->rate stays untouched. If the parent would run at 100 MHz and this
    // clock divides by 4, its listeners hear 25 MHz, and its children are forecast from 25 MHz in
    // turn.
    unsigned long new_rate = clk->ops->recalc_rate ? clk->ops->recalc_rate(clk->hw, parent_rate)
                                                   : parent_rate;
    int ret = NOTIFY_DONE;
    if (clk->notifier_count)
        ret = __clk_notify(clk, CLK_PRE_RATE_EVENT, clk->rate, new_rate);
    if (ret & NOTIFY_STOP_MASK)
        return ret;
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node) {
        ret = __clk_speculate_rates(child, new_rate);
        if (ret & NOTIFY_STOP_MASK)
            break;
    }
    return ret;
}

// Fills the parent cache entry by entry; -EINVAL when `parent` is not a
// possible parent.
int clk_fetch_parent_index(struct clk *clk, struct clk *parent)
{
    if (!clk->parents) {
        clk->parents = static_cast<struct clk **>(kcalloc(clk->num_parents, sizeof(struct clk *),
                                                          GFP_KERNEL));
        if (!clk->parents)
            return -ENOMEM;
    }
    // An occupied slot holding another clock is passed over without comparing names. With the
    // cache {A, null} and a parent named like entry 1, the loop skips slot 0, stores the parent in
    // slot 1 and returns 1.
    for (int i = 0; i < clk->num_parents; i++) {
        if (clk->parents[i] == parent)
            return i;
        if (clk->parents[i])
            continue;
        if (same_name(clk->parent_names[i], parent->name)) {
            clk->parents[i] = parent;
            return i;
        }
    }
    return -EINVAL;
}

// Moves only the links; counts, rates and hardware are the caller's business. The callers hold
// both locks, since the enable path reads clk->parent under the enable lock alone. A null parent
// puts the clock on the orphan list.
void clk_reparent(struct clk *clk, struct clk *new_parent)
{
    hlist_del_init(&clk->child_node);
    if (new_parent) {
        // From here on the clock is an ordinary child of the new parent. A leftover new_child
        // would make the rate walks visit it twice.
        if (new_parent->new_child == clk)
            new_parent->new_child = nullptr;
        hlist_add_head(&clk->child_node, &new_parent->children);
    } else {
        hlist_add_head(&clk->child_node, &clk_orphan_list);
    }
    clk->parent = new_parent;
}

// A prepared clock keeps its usage across the move: the new parent is
// prepared and enabled, and the clock enabled, before the switch.
struct clk *__clk_set_parent_before(struct clk *clk, struct clk *parent)
{
    struct clk *old_parent = clk->parent;
    // The extra enable of the clock pins it while its parent changes. Take a clock prepared once
    // but not enabled: enabling it here also enables the old parent. After the switch, disabling
    // it releases the new parent instead, and __clk_set_parent_after then releases the old one, so
    // both enable counts end where they began.
    if (clk->prepare_count) {
        __clk_prepare(parent);
        clk_enable(parent);
        clk_enable(clk);
    }
    enable_guard g;
    clk_reparent(clk, parent);
    return old_parent;
}

void __clk_set_parent_after(struct clk *clk, struct clk *parent, struct clk *old_parent)
{
    (void)parent;
    // Drops the temporary holds in the order that balances __clk_set_parent_before. What stays is
    // the new parent's prepare, and its enable if the clock itself was enabled; the old parent
    // loses the same.
    if (clk->prepare_count) {
        clk_disable(clk);
        clk_disable(old_parent);
        __clk_unprepare(old_parent);
    }
    clk_debug_reparent(clk, parent);
}

int __clk_set_parent(struct clk *clk, struct clk *parent, u8 p_index)
{
    struct clk *old_parent = __clk_set_parent_before(clk, parent);
    int ret = 0;
    if (parent && clk->ops->set_parent)
        ret = clk->ops->set_parent(clk->hw, p_index);
    // The hardware refused, so the links go back first. Only then are the temporary holds dropped:
    // disabling the clock must now walk to the old parent again, and the holds on the refused
    // parent are released by name.
    if (ret) {
        {
            enable_guard g;
            clk_reparent(clk, old_parent);
        }
        if (clk->prepare_count) {
            clk_disable(clk);
            clk_disable(parent);
            __clk_unprepare(parent);
        }
        return ret;
    }
    __clk_set_parent_after(clk, parent, old_parent);
    return 0;
}

// Writes the plan of a change into the clock and everything below it without touching rates or
// hardware. Children get a null new_parent, meaning they stay put: for a new rate of 100 MHz a
// child that divides by 2 is planned at 50 MHz, and its own children from there.
void clk_calc_subtree(struct clk *clk, unsigned long new_rate, struct clk *new_parent,
                      u8 p_index)
{
    clk->new_rate = new_rate;
    clk->new_parent = new_parent;
    clk->new_parent_index = p_index;
    clk->new_child = nullptr;
    // The clock is not yet on the new parent's children list, so this is how the later walks reach
    // it from that side.
    if (new_parent && new_parent != clk->parent)
        new_parent->new_child = clk;
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node) {
        unsigned long r = child->ops->recalc_rate ? child->ops->recalc_rate(child->hw, new_rate)
                                                  : new_rate;
        clk_calc_subtree(child, r, nullptr, 0);
    }
}

// The plan of a rate change: the top clock of the change, or none.
struct clk *clk_calc_new_rates(struct clk *clk, unsigned long rate)
{
    if (IS_ERR_OR_NULL(clk))
        return nullptr;
    struct clk *top = clk;
    struct clk *old_parent = clk->parent, *parent = clk->parent;
    unsigned long best_parent_rate = parent ? parent->rate : 0;
    long new_rate;
    int p_index = 0;
    if (clk->ops->determine_rate) {
        new_rate = clk->ops->determine_rate(clk->hw, rate, &best_parent_rate, &parent);
    } else if (clk->ops->round_rate) {
        new_rate = clk->ops->round_rate(clk->hw, rate, &best_parent_rate);
    } else if (!parent || !(clk->flags & CLK_RATE_FROM_PARENT)) {
        // Recorded although the result is null, because a child that passed its request up reads
        // this clock's new_rate right after the call.
        clk->new_rate = clk->rate;
        return nullptr;
    } else {
        top = clk_calc_new_rates(parent, rate);
        clk_calc_subtree(clk, parent->new_rate, parent, 0);
        return top;
    }
    // An operation's error is no rate. Rates use all 32 bits, so a rate
    // of 2^31 Hz or more reads negative here: only the errno range is one.
    if (IS_ERR_VALUE(new_rate))
        return nullptr;
    // The operation picked another parent, but this clock may only switch while unprepared, so the
    // request fails as a whole.
    if (parent != old_parent && (clk->flags & CLK_GATED_PARENT_CHANGE) && clk->prepare_count) {
        pr_debug("%s: %s not gated but wants to reparent\n", __func__, clk->name);
        return nullptr;
    }
    if (parent) {
        // A parent below the clock would close a loop.
        if (parent != old_parent && is_ancestor(clk, parent))
            return nullptr;
        p_index = clk_fetch_parent_index(clk, parent);
        if (p_index < 0) {
            pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name,
                     clk->name);
            return nullptr;
        }
    }
    // The parent is planned before this clock. Its plan runs over its children, this clock
    // included, with default values and would otherwise overwrite what is stored next. If the
    // parent cannot supply the rate, top becomes null and the whole request fails.
    if ((clk->flags & CLK_RATE_FROM_PARENT) && parent && best_parent_rate != parent->rate)
        top = clk_calc_new_rates(parent, best_parent_rate);
    clk_calc_subtree(clk, (unsigned long)new_rate, parent, (u8)p_index);
    return top;
}

// Tells the listeners of every planned clock whose rate would change. Unlike __clk_speculate_rates
// it goes on after a veto and returns the last clock that objected. Since no rate has changed yet,
// a second call with the abort event walks the same clocks.
struct clk *clk_propagate_rate_change(struct clk *clk, unsigned long event)
{
    struct clk *fail_clk = nullptr;
    // A clock that keeps its rate ends the walk on this branch, children included.
    if (clk->rate == clk->new_rate)
        return nullptr;
    if (clk->notifier_count) {
        int ret = __clk_notify(clk, event, clk->rate, clk->new_rate);
        if ((ret & NOTIFY_STOP_MASK) && event == CLK_PRE_RATE_EVENT)
            fail_clk = clk;
    }
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node) {
        // This child is about to leave; it is reached through the new_child of its new parent
        // instead.
        if (child->new_parent && child->new_parent != clk)
            continue;
        struct clk *tmp = clk_propagate_rate_change(child, event);
        if (tmp)
            fail_clk = tmp;
    }
    if (clk->new_child) {
        struct clk *tmp = clk_propagate_rate_change(clk->new_child, event);
        if (tmp)
            fail_clk = tmp;
    }
    return fail_clk;
}

// Carries out the plan from the top down. By the time a child is handled, its parent's cached rate
// is already the real new one, so the parent rate read here is what the hardware delivers.
void clk_change_rate(struct clk *clk)
{
    unsigned long old_rate = clk->rate;
    unsigned long best_parent_rate = 0;
    bool skip_set_rate = false;
    if (clk->new_parent)
        best_parent_rate = clk->new_parent->rate;
    else if (clk->parent)
        best_parent_rate = clk->parent->rate;
    if (clk->new_parent && clk->new_parent != clk->parent) {
        struct clk *old_parent = __clk_set_parent_before(clk, clk->new_parent);
        // Some hardware sets source and divider in one write. Then the separate set_rate below
        // must not run, as the rate is already programmed.
        if (clk->ops->set_rate_and_parent) {
            skip_set_rate = true;
            clk->ops->set_rate_and_parent(clk->hw, clk->new_rate, best_parent_rate,
                                          clk->new_parent_index);
        } else if (clk->ops->set_parent) {
            clk->ops->set_parent(clk->hw, clk->new_parent_index);
        }
        __clk_set_parent_after(clk, clk->new_parent, old_parent);
    }
    if (!skip_set_rate && clk->ops->set_rate)
        clk->ops->set_rate(clk->hw, clk->new_rate, best_parent_rate);
    // The rate is read back and not taken from the plan, because the hardware may have settled on
    // another value or refused.
    clk->rate = clk->ops->recalc_rate ? clk->ops->recalc_rate(clk->hw, best_parent_rate)
                                      : best_parent_rate;
    // Compared with the real result, so listeners who heard a pre-change event get no post-change
    // event if the rate did not move after all.
    if (clk->notifier_count && old_rate != clk->rate)
        __clk_notify(clk, CLK_POST_RATE_EVENT, old_rate, clk->rate);
    struct clk *child;
    struct hlist_node *tmp;
    hlist_for_each_entry_safe(child, tmp, &clk->children, child_node) {
        // Skipped for the same reason as in clk_propagate_rate_change: the new parent's walk takes
        // care of it.
        if (child->new_parent && child->new_parent != clk)
            continue;
        clk_change_rate(child);
    }
    if (clk->new_child)
        clk_change_rate(clk->new_child);
}

// ---- unused sweep ----

void clk_disable_unused_subtree(struct clk *clk)
{
    struct clk *child;
    // Children first, so that a clock is looked at only after everything it feeds. The lock is
    // taken after the recursion and thus held for one clock at a time.
    hlist_for_each_entry(child, &clk->children, child_node)
        clk_disable_unused_subtree(child);
    enable_guard g;
    if (clk->enable_count || (clk->flags & CLK_KEEP_IF_UNUSED))
        return;
    // A count of 0 with the hardware still on means something other than this framework started
    // it. The operation is called directly, since __clk_disable would warn about the zero count. A
    // clock that cannot report its state is left alone.
    if (clk->ops->is_enabled && clk->ops->is_enabled(clk->hw)) {
        if (clk->ops->disable_unused)
            clk->ops->disable_unused(clk->hw);
        else if (clk->ops->disable)
            clk->ops->disable(clk->hw);
    }
}

// The second half of the sweep, with the same tests on the prepare side. It relies on the caller's
// prepare lock and takes none itself.
void clk_unprepare_unused_subtree(struct clk *clk)
{
    struct clk *child;
    hlist_for_each_entry(child, &clk->children, child_node)
        clk_unprepare_unused_subtree(child);
    if (clk->prepare_count || (clk->flags & CLK_KEEP_IF_UNUSED))
        return;
    if (clk->ops->is_prepared && clk->ops->is_prepared(clk->hw)) {
        if (clk->ops->unprepare_unused)
            clk->ops->unprepare_unused(clk->hw);
        else if (clk->ops->unprepare)
            clk->ops->unprepare(clk->hw);
    }
}

int __init clk_ignore_unused_setup(char *)
{
    clk_ignore_unused = true;
    return 1;
}
__setup("clk_ignore_unused", clk_ignore_unused_setup);

// ---- unregistered clocks ----

int clk_nodrv_prepare_enable(struct clk_hw *) { return -ENXIO; }
// Turning off cannot report an error, so the late call is only logged, and once.
void clk_nodrv_disable_unprepare(struct clk_hw *) { WARN_ON_ONCE(1); }
int clk_nodrv_set_rate(struct clk_hw *, unsigned long, unsigned long) { return -ENXIO; }
int clk_nodrv_set_parent(struct clk_hw *, u8) { return -ENXIO; }

// Only the cache slots are cleared, not the names: clk_get_parent_by_index looks an empty slot up
// again, so a clock registered later under the same name is found.
void forget_parent_subtree(struct clk *c, struct clk *gone)
{
    if (c->parents)
        for (int i = 0; i < c->num_parents; i++)
            if (c->parents[i] == gone)
                c->parents[i] = nullptr;
    struct clk *child;
    hlist_for_each_entry(child, &c->children, child_node)
        forget_parent_subtree(child, gone);
}

void forget_parent(struct clk *gone)
{
    struct clk *c;
    hlist_for_each_entry(c, &clk_root_list, child_node)
        forget_parent_subtree(c, gone);
    hlist_for_each_entry(c, &clk_orphan_list, child_node)
        forget_parent_subtree(c, gone);
}

// Runs when the last reference goes. A registered clock still has the reference from __clk_init,
// so this point is reached only after clk_unregister has dropped that one.
void __clk_release(struct kref *ref)
{
    struct clk *clk = container_of(ref, struct clk, ref);
    // Read before the clock may be freed, as it is needed at the end. The put there can release
    // the parent in turn, and so on up a chain of unregistered clocks.
    struct clk *parent = clk->parent;
    // A provider's preallocated clock and its names stay the provider's.
    if (clk->owned) {
        kfree(clk->parents);
        for (int i = clk->num_parents - 1; i >= 0; i--)
            kfree(clk->parent_names[i]);
        kfree(clk->parent_names);
        kfree(clk->name);
        kfree(clk);
    }
    // The hold an unregistered clock kept on its parent.
    if (parent)
        kref_put(&parent->ref, __clk_release);
}

} // namespace

extern "C" {

bool clk_ignore_unused;

// Its address doubles as the mark of an unregistered clock: clk_set_parent and clk_unregister
// compare clk->ops with it. The state queries are null, so __clk_is_prepared and __clk_is_enabled
// fall back on the counts.
const struct clk_ops clk_nodrv_ops = {
    .prepare = clk_nodrv_prepare_enable,
    .unprepare = clk_nodrv_disable_unprepare,
    .is_prepared = nullptr,
    .unprepare_unused = nullptr,
    .enable = clk_nodrv_prepare_enable,
    .disable = clk_nodrv_disable_unprepare,
    .is_enabled = nullptr,
    .disable_unused = nullptr,
    .recalc_rate = nullptr,
    .round_rate = nullptr,
    .determine_rate = nullptr,
    .set_parent = clk_nodrv_set_parent,
    .get_parent = nullptr,
    .set_rate = clk_nodrv_set_rate,
    .set_rate_and_parent = nullptr,
    .recalc_accuracy = nullptr,
    .init = nullptr,
};

// ---- accessors ----

const char *__clk_get_name(struct clk *clk) { return !clk ? nullptr : clk->name; }
struct clk_hw *__clk_get_hw(struct clk *clk) { return !clk ? nullptr : clk->hw; }
u8 __clk_get_num_parents(struct clk *clk) { return !clk ? 0 : clk->num_parents; }
struct clk *__clk_get_parent(struct clk *clk) { return !clk ? nullptr : clk->parent; }
unsigned long __clk_get_flags(struct clk *clk) { return !clk ? 0 : clk->flags; }
unsigned int __clk_get_enable_count(struct clk *clk) { return !clk ? 0 : clk->enable_count; }
unsigned int __clk_get_prepare_count(struct clk *clk) { return !clk ? 0 : clk->prepare_count; }
unsigned long __clk_get_accuracy(struct clk *clk) { return !clk ? 0 : clk->accuracy; }

unsigned long __clk_get_rate(struct clk *clk)
{
    if (!clk)
        return 0;
    // An orphan has no known source, so its cached rate means nothing and 0 is reported.
    if (!clk->parent && !(clk->flags & CLK_ROOT))
        return 0;
    return clk->rate;
}

bool __clk_is_prepared(struct clk *clk)
{
    if (!clk)
        return false;
    // The hardware's word is preferred where it can be asked; the count only says what consumers
    // requested.
    if (!clk->ops->is_prepared)
        return clk->prepare_count != 0;
    return clk->ops->is_prepared(clk->hw) != 0;
}

bool __clk_is_enabled(struct clk *clk)
{
    if (!clk)
        return false;
    if (!clk->ops->is_enabled)
        return clk->enable_count != 0;
    return clk->ops->is_enabled(clk->hw) != 0;
}

// Searches the roots and then the orphans, so a clock still waiting for its parent is found too.
// The caller holds the prepare lock or otherwise keeps the tree still.
struct clk *__clk_lookup(const char *name)
{
    if (!name)
        return nullptr;
    struct clk *c;
    hlist_for_each_entry(c, &clk_root_list, child_node) {
        struct clk *ret = __clk_lookup_subtree(name, c);
        if (ret)
            return ret;
    }
    hlist_for_each_entry(c, &clk_orphan_list, child_node) {
        struct clk *ret = __clk_lookup_subtree(name, c);
        if (ret)
            return ret;
    }
    return nullptr;
}

struct clk *clk_get_parent_by_index(struct clk *clk, u8 index)
{
    if (!clk || index >= clk->num_parents)
        return nullptr;
    // __clk_init allocates the cache only for clocks with several parents, so a single-parent
    // clock is looked up by name each time.
    if (!clk->parents)
        return __clk_lookup(clk->parent_names[index]);
    // A miss is stored as null and therefore tried again on the next call, which finds a parent
    // that registered in between.
    if (!clk->parents[index])
        clk->parents[index] = __clk_lookup(clk->parent_names[index]);
    return clk->parents[index];
}

// ---- consumers ----

int clk_prepare(struct clk *clk)
{
    // A null clock counts as success throughout the consumer calls, so a driver with an optional
    // clock needs no special case.
    if (!clk)
        return 0;
    prepare_guard g;
    return __clk_prepare(clk);
}

void clk_unprepare(struct clk *clk)
{
    // Error pointers are accepted too, so a cleanup path may pass on what a failed lookup
    // returned.
    if (IS_ERR_OR_NULL(clk))
        return;
    prepare_guard g;
    __clk_unprepare(clk);
}

// Takes only the spinlock. The caller must have prepared the clock, or __clk_enable warns and
// returns -ESHUTDOWN.
int clk_enable(struct clk *clk)
{
    if (!clk)
        return 0;
    enable_guard g;
    return __clk_enable(clk);
}

void clk_disable(struct clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    enable_guard g;
    __clk_disable(clk);
}

unsigned long clk_get_rate(struct clk *clk)
{
    if (!clk)
        return 0;
    prepare_guard g;
    // Refreshes the clock and its subtree, but from the parent's cached rate. The message 0 keeps
    // a mere query from raising events.
    if (clk->flags & CLK_UNCACHED_RATE)
        __clk_recalc_rates(clk, 0);
    return __clk_get_rate(clk);
}

unsigned long clk_get_accuracy(struct clk *clk)
{
    if (!clk)
        return 0;
    prepare_guard g;
    if (clk->flags & CLK_UNCACHED_ACCURACY)
        __clk_recalc_accuracies(clk);
    return __clk_get_accuracy(clk);
}

struct clk *clk_get_parent(struct clk *clk)
{
    prepare_guard g;
    return __clk_get_parent(clk);
}

// Asks what a request would give without planning anything: the parent and parent rate the
// operation chooses land in locals and are dropped. A clock that cannot adjust itself passes the
// question up, and the end of the chain answers 0.
unsigned long __clk_round_rate(struct clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    struct clk *parent = clk->parent;
    unsigned long parent_rate = parent ? parent->rate : 0;
    if (clk->ops->determine_rate)
        return clk->ops->determine_rate(clk->hw, rate, &parent_rate, &parent);
    if (clk->ops->round_rate)
        return clk->ops->round_rate(clk->hw, rate, &parent_rate);
    if (clk->flags & CLK_RATE_FROM_PARENT)
        return __clk_round_rate(clk->parent, rate);
    return clk->rate;
}

long clk_round_rate(struct clk *clk, unsigned long rate)
{
    prepare_guard g;
    // With a 32-bit long, a rate from 2^31 Hz up comes out negative: 2400000000 reads as
    // -1894967296. A negative result alone is therefore no proof of an error.
    return (long)__clk_round_rate(clk, rate);
}

long __clk_mux_determine_rate(struct clk_hw *hw, unsigned long rate,
                              unsigned long *best_parent_rate, struct clk **best_parent_p)
{
    // Picks the fastest parent that does not exceed the request. With parents at 24, 150 and 100
    // MHz and a request of 120 MHz, 24 is taken first, 150 is skipped and 100 replaces 24. If none
    // qualifies, the caller's parent is left as it was and the rate is 0.
    struct clk *clk = hw->clk, *best_parent = nullptr;
    unsigned long best = 0;
    // The parent may not change here, so the answer is whatever the present one gives, or can be
    // made to give.
    if (clk->flags & CLK_FIXED_PARENT_ON_RATE) {
        struct clk *parent = clk->parent;
        if (clk->flags & CLK_RATE_FROM_PARENT)
            best = __clk_round_rate(parent, rate);
        else if (parent)
            best = __clk_get_rate(parent);
        else
            best = __clk_get_rate(clk);
        best_parent = parent;
    } else {
        for (u8 i = 0; i < clk->num_parents; i++) {
            struct clk *parent = clk_get_parent_by_index(clk, i);
            // A possible parent that is not registered yet cannot be chosen.
            if (!parent)
                continue;
            unsigned long parent_rate = (clk->flags & CLK_RATE_FROM_PARENT)
                                            ? __clk_round_rate(parent, rate)
                                            : __clk_get_rate(parent);
            // The test for no best parent yet lets a parent running at 0 be chosen when nothing
            // better qualifies.
            if (parent_rate <= rate && (!best_parent || parent_rate > best)) {
                best_parent = parent;
                best = parent_rate;
            }
        }
    }
    if (best_parent)
        *best_parent_p = best_parent;
    *best_parent_rate = best;
    return (long)best;
}

int clk_set_rate(struct clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    prepare_guard g;
    // No plan and no events when the rate is already right. The getter also refreshes an uncached
    // rate first, so the comparison is with the current value.
    if (rate == clk_get_rate(clk))
        return 0;
    if ((clk->flags & CLK_GATED_RATE_CHANGE) && clk->prepare_count)
        return -EBUSY;
    struct clk *top = clk_calc_new_rates(clk, rate);
    if (!top)
        return -EINVAL;
    // Up to here only plan fields were written. A veto therefore costs no more than a round of
    // abort events, which listeners need to undo their preparations.
    struct clk *fail_clk = clk_propagate_rate_change(top, CLK_PRE_RATE_EVENT);
    if (fail_clk) {
        pr_warn("%s: failed to set %s rate\n", __func__, fail_clk->name);
        clk_propagate_rate_change(top, CLK_ABORT_RATE_EVENT);
        return -EBUSY;
    }
    // Success means that the plan was carried out, not that the exact rate was met; a caller who
    // needs the result reads it back with clk_get_rate.
    clk_change_rate(top);
    return 0;
}

int clk_set_parent(struct clk *clk, struct clk *parent)
{
    if (!clk)
        return 0;
    if (!clk->ops)
        return -EINVAL;
    // A clock with at most one possible parent needs no operation: moving it only changes the
    // links.
    if (clk->num_parents > 1 && !clk->ops->set_parent)
        return -ENOSYS;
    prepare_guard g;
    // An unregistered clock is out of the tree: relinking it would leave
    // it on a list after its release.
    if (clk->ops == &clk_nodrv_ops)
        return -ENXIO;
    // Nor may it go under one: the parent is out of the tree, and a holder's
    // last put frees it under the clock.
    if (parent && parent->ops == &clk_nodrv_ops)
        return -ENXIO;
    if (clk->parent == parent)
        return 0;
    // Tested after the check for the same parent, so asking for the parent it already has succeeds
    // even while the clock is prepared.
    if ((clk->flags & CLK_GATED_PARENT_CHANGE) && clk->prepare_count)
        return -EBUSY;
    int p_index = 0;
    unsigned long p_rate = 0;
    if (parent) {
        // Refuse a loop: the new parent must not be the clock or below it.
        if (is_ancestor(clk, parent))
            return -EINVAL;
        p_index = clk_fetch_parent_index(clk, parent);
        p_rate = parent->rate;
        if (p_index < 0) {
            pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name,
                     clk->name);
            return p_index;
        }
    }
    // Listeners hear the forecast before anything moves. Without a parent the forecast starts from
    // 0.
    int ret = __clk_speculate_rates(clk, p_rate);
    // A veto fails the call as it fails a rate change: the chain's own
    // value is positive, which a caller testing for an error takes as done.
    if (ret & NOTIFY_STOP_MASK)
        return -EBUSY;
    ret = __clk_set_parent(clk, parent, (u8)p_index);
    if (ret) {
        // The pre-change events are already out, so the failure is reported down the subtree too,
        // with the rates read again under the old parent.
        __clk_recalc_rates(clk, CLK_ABORT_RATE_EVENT);
    } else {
        __clk_recalc_rates(clk, CLK_POST_RATE_EVENT);
        __clk_recalc_accuracies(clk);
    }
    return ret;
}

void __clk_reparent(struct clk *clk, struct clk *new_parent)
{
    // A clock in use (an orphan a consumer prepared and enabled) keeps its
    // parent chain in use: its prepare and enable move along with it. A
    // new parent that cannot be prepared or enabled leaves it where it is.
    struct clk *old_parent = clk->parent;
    // Order for a clock in use: prepare the new parent, enable it, switch the links, then disable
    // and unprepare the old one. The clock so has a running source on both sides of the switch.
    bool prepared = clk->prepare_count && new_parent != old_parent;
    if (prepared && __clk_prepare(new_parent)) {
        pr_debug("%s: %s stays off %s, which failed to prepare\n", __func__, clk->name,
                 new_parent->name);
        return;
    }
    bool moved = false;
    {
        enable_guard g;
        // Tested under the lock its changes take.
        bool enabled = clk->enable_count && new_parent != old_parent;
        // A clock that is not enabled moves without touching the new parent's enable count.
        // Otherwise the move happens only if the new parent could be enabled.
        if (!enabled || !__clk_enable(new_parent)) {
            clk_reparent(clk, new_parent);
            __clk_disable(enabled ? old_parent : nullptr);
            moved = true;
        }
    }
    // One of the two holds is now surplus: the old parent's after a move, the new parent's if the
    // clock stayed.
    if (prepared)
        __clk_unprepare(moved ? old_parent : new_parent);
    if (!moved) {
        pr_debug("%s: %s stays off %s, which failed to enable\n", __func__, clk->name,
                 new_parent->name);
        return;
    }
    clk_debug_reparent(clk, new_parent);
    __clk_recalc_accuracies(clk);
    // The accuracies and rates were computed without this parent, so the subtree is computed
    // afresh and its listeners are told.
    __clk_recalc_rates(clk, CLK_POST_RATE_EVENT);
}

int clk_notifier_register(struct clk *clk, struct notifier_block *nb)
{
    if (!clk || !nb)
        return -EINVAL;
    prepare_guard g;
    struct clk_notifier *cn;
    // After a search without a hit, cn does not point at a real record, so the flag decides and
    // not the pointer.
    bool found = false;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk == clk) {
            found = true;
            break;
        }
    }
    if (!found) {
        cn = static_cast<struct clk_notifier *>(kzalloc(sizeof(struct clk_notifier), GFP_KERNEL));
        if (!cn)
            return -ENOMEM;
        cn->clk = clk;
        srcu_init_notifier_head(&cn->notifier_head);
        list_add(&cn->node, &clk_notifier_list);
    }
    int ret = srcu_notifier_chain_register(&cn->notifier_head, nb);
    // The count lets the rate walks skip the search of the list for clocks without listeners.
    clk->notifier_count++;
    return ret;
}

int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb)
{
    if (!clk || !nb)
        return -EINVAL;
    prepare_guard g;
    struct clk_notifier *cn;
    list_for_each_entry(cn, &clk_notifier_list, node) {
        if (cn->clk != clk)
            continue;
        int ret = srcu_notifier_chain_unregister(&cn->notifier_head, nb);
        // The block was not on the chain; count and record stay as they are.
        if (ret)
            return ret;
        clk->notifier_count--;
        // The last listener takes the record with it, and a later registration builds a new one.
        if (!cn->notifier_head.head) {
            srcu_cleanup_notifier_head(&cn->notifier_head);
            list_del(&cn->node);
            kfree(cn);
        }
        return 0;
    }
    return -ENOENT;
}

// ---- registration ----

int __clk_init(struct device *dev, struct clk *clk)
{
    (void)dev;
    if (!clk)
        return -EINVAL;
    prepare_guard g;
    // Parents are found by name, so names must be unique across roots and orphans alike.
    if (__clk_lookup(clk->name)) {
        pr_debug("%s: clk %s already initialized\n", __func__, clk->name);
        return -EEXIST;
    }
    const struct clk_ops *ops = clk->ops;
    // The rate code first asks what is possible, then sets, then reads back. A clock that offers
    // set_rate alone would break that sequence, so it is refused before it is linked in.
    if (ops->set_rate && !((ops->round_rate || ops->determine_rate) && ops->recalc_rate)) {
        pr_warn("%s: %s must implement .round_rate or .determine_rate in addition to "
                ".recalc_rate\n", __func__, clk->name);
        return -EINVAL;
    }
    if (ops->set_parent && !ops->get_parent) {
        pr_warn("%s: %s must implement .get_parent & .set_parent\n", __func__, clk->name);
        return -EINVAL;
    }
    if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
        pr_warn("%s: %s must implement .set_parent & .set_rate\n", __func__, clk->name);
        return -EINVAL;
    }
    for (int i = 0; i < clk->num_parents; i++)
        WARN(!clk->parent_names[i], "%s: invalid NULL in %s's .parent_names\n", __func__,
             clk->name);
    if (clk->num_parents > 1 && !clk->parents) {
        // Failing to allocate this is not fatal: clk_get_parent_by_index works without the cache,
        // and clk_fetch_parent_index tries again to create it. Parents not registered yet leave
        // null slots.
        clk->parents = static_cast<struct clk **>(kcalloc(clk->num_parents, sizeof(struct clk *),
                                                          GFP_KERNEL));
        if (clk->parents)
            for (int i = 0; i < clk->num_parents; i++)
                clk->parents[i] = __clk_lookup(clk->parent_names[i]);
    }
    if (clk->num_parents == 1) {
        // A parent the provider has already filled in is kept; otherwise the name decides, and an
        // unknown name makes the clock an orphan.
        if (IS_ERR_OR_NULL(clk->parent))
            clk->parent = __clk_lookup(clk->parent_names[0]);
    } else if (clk->num_parents > 1) {
        if (ops->get_parent)
            clk->parent = clk_get_parent_by_index(clk, ops->get_parent(clk->hw));
        else
            pr_warn("%s: multi-parent clocks must implement .get_parent\n", __func__);
    } else {
        clk->parent = nullptr;
    }
    if (clk->parent)
        hlist_add_head(&clk->child_node, &clk->parent->children);
    else if (clk->flags & CLK_ROOT)
        hlist_add_head(&clk->child_node, &clk_root_list);
    else
        hlist_add_head(&clk->child_node, &clk_orphan_list);

    unsigned long parent_accuracy = clk->parent ? clk->parent->accuracy : 0;
    clk->accuracy = ops->recalc_accuracy ? ops->recalc_accuracy(clk->hw, parent_accuracy)
                                         : parent_accuracy;
    // Through the getter, not the field, so a parent that is itself an orphan counts as 0.
    unsigned long parent_rate = clk->parent ? __clk_get_rate(clk->parent) : 0;
    clk->rate = ops->recalc_rate ? ops->recalc_rate(clk->hw, parent_rate) : parent_rate;

    // Before the orphans are adopted, as their directories move into this one.
    clk_debug_register(clk);

    struct clk *orphan;
    struct hlist_node *tmp;
    // Adoption takes the orphan off this very list, hence the walk that remembers the next entry.
    // If b names a as its parent and registers first, it waits here with its rate computed from 0;
    // once a arrives, b moves below it and its rate is computed again.
    hlist_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
        // An orphan above the new clock would close a loop.
        if (orphan == clk || is_ancestor(orphan, clk))
            continue;
        // A clock that can read its selector belongs to the parent the hardware has chosen. It
        // stays an orphan if the new clock is merely one of its other inputs.
        if (orphan->num_parents && orphan->ops->get_parent) {
            u8 i = orphan->ops->get_parent(orphan->hw);
            if (i < orphan->num_parents && same_name(clk->name, orphan->parent_names[i]))
                __clk_reparent(orphan, clk);
            continue;
        }
        for (int i = 0; i < orphan->num_parents; i++) {
            if (same_name(clk->name, orphan->parent_names[i])) {
                __clk_reparent(orphan, clk);
                break;
            }
        }
    }
    if (ops->init)
        ops->init(clk->hw);
    // The registration's own reference, dropped by clk_unregister.
    kref_init(&clk->ref);
    return 0;
}

// For a struct clk the provider supplies. Names and the parent list are borrowed from hw->init and
// not copied, so they must live as long as the clock.
int __clk_register(struct device *dev, struct clk_hw *hw)
{
    struct clk *clk = hw->clk;
    if (!clk || !hw->init)
        return -EINVAL;
    clk->name = hw->init->name;
    clk->ops = hw->init->ops;
    clk->hw = hw;
    clk->flags = hw->init->flags;
    clk->parent_names = const_cast<const char **>(hw->init->parent_names);
    clk->num_parents = hw->init->num_parents;
    if (dev && dev->driver)
        clk->owner = dev->driver->owner;
    return __clk_init(dev, clk);
}

// Allocates the clock and copies all strings, so the caller's init data may go away afterwards. On
// failure all copies are freed, hw->clk is null again and the error comes back as a pointer; test
// it with IS_ERR.
struct clk *clk_register(struct device *dev, struct clk_hw *hw)
{
    if (!hw || !hw->init || !hw->init->name || !hw->init->ops)
        return static_cast<struct clk *>(ERR_PTR(-EINVAL));
    struct clk *clk = static_cast<struct clk *>(kzalloc(sizeof(struct clk), GFP_KERNEL));
    if (!clk) {
        pr_err("%s: could not allocate clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    int ret = -ENOMEM;
    int i = 0;
    clk->name = kstrdup(hw->init->name, GFP_KERNEL);
    if (!clk->name) {
        pr_err("%s: could not allocate clk->name\n", __func__);
        goto fail_name;
    }
    clk->ops = hw->init->ops;
    if (dev && dev->driver)
        clk->owner = dev->driver->owner;
    clk->hw = hw;
    clk->flags = hw->init->flags;
    clk->num_parents = hw->init->num_parents;
    // Set before __clk_init, whose calls into the operations may already need to get from hw to
    // the clock.
    hw->clk = clk;
    // At least one slot, so a clock without parents does not ask for an empty allocation and null
    // still means out of memory.
    clk->parent_names = static_cast<const char **>(kcalloc(clk->num_parents ? clk->num_parents : 1,
                                                           sizeof(char *), GFP_KERNEL));
    if (!clk->parent_names) {
        pr_err("%s: could not allocate clk->parent_names\n", __func__);
        goto fail_parent_names;
    }
    for (i = 0; i < clk->num_parents; i++) {
        if (!hw->init->parent_names || !hw->init->parent_names[i])
            continue;
        clk->parent_names[i] = kstrdup(hw->init->parent_names[i], GFP_KERNEL);
        if (!clk->parent_names[i]) {
            pr_err("%s: could not copy parent_names\n", __func__);
            goto fail_parent_names_copy;
        }
    }
    clk->owned = true;
    ret = __clk_init(dev, clk);
    if (!ret)
        return clk;
fail_parent_names_copy:
    // i is where the copying stopped. If the copy at index 2 failed, entries 1 and 0 are freed; if
    // __clk_init failed, i equals num_parents and all are.
    while (--i >= 0)
        kfree(clk->parent_names[i]);
    kfree(clk->parent_names);
fail_parent_names:
    kfree(clk->parents);
    kfree(clk->name);
fail_name:
    hw->clk = nullptr;
    kfree(clk);
    return static_cast<struct clk *>(ERR_PTR(ret));
}

// Takes the clock out of the tree at once, but frees it only when the last holder lets go. Until
// then the holder's calls land in clk_nodrv_ops.
void clk_unregister(struct clk *clk)
{
    if (WARN_ON_ONCE(IS_ERR_OR_NULL(clk)))
        return;
    prepare_guard g;
    if (clk->ops == &clk_nodrv_ops) {
        pr_err("%s: unregistered clock: %s\n", __func__, clk->name);
        return;
    }
    {
        enable_guard eg;
        // Swapped under the enable lock as well, so that no enable or disable is in the middle of
        // the old operations. It also comes before the children leave, and clk_set_parent refuses
        // the clock as a parent from now on.
        clk->ops = &clk_nodrv_ops;
    }
    // Each pass removes the first child from the list, by one way or the other, so the loop ends.
    while (!hlist_empty(&clk->children)) {
        struct clk *child = hlist_entry(clk->children.first, struct clk, child_node);
        // A child that cannot change parents (a read-only mux) would keep
        // a parent that is about to go: unlink it regardless.
        if (clk_set_parent(child, nullptr) || child->parent == clk) {
            enable_guard eg;
            clk_reparent(child, nullptr);
            clk_debug_reparent(child, nullptr);
        }
    }
    // After the children's directories moved out of it.
    clk_debug_unregister(clk);
    {
        enable_guard eg;
        hlist_del_init(&clk->child_node);
    }
    // The counts are left as they are, because the holders still have to balance them.
    if (clk->prepare_count)
        pr_warn("%s: unregistering prepared clock: %s\n", __func__, clk->name);
    // A holder's last unprepare or disable still walks to the parent,
    // which may be unregistered and released before this clock.
    if (clk->parent)
        kref_get(&clk->parent->ref);
    // Other clocks' parent caches must not keep a clock that may be freed.
    forget_parent(clk);
    kref_put(&clk->ref, __clk_release);
}

// Pins the module that provides the operations before taking the reference. A result of 0 means
// that the module is going away and the clock must not be used.
int __clk_get(struct clk *clk)
{
    if (!clk)
        return 1;
    if (clk->owner && !try_module_get(clk->owner))
        return 0;
    kref_get(&clk->ref);
    return 1;
}

void __clk_put(struct clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    // Read first, because the put may free the clock. The module is let go last, after the release
    // has run.
    struct module *owner = clk->owner;
    {
        prepare_guard g;
        kref_put(&clk->ref, __clk_release);
    }
    module_put(owner);
}

} // extern "C"

namespace {

// The managed resource holds just the pointer, so this runs clk_unregister on it when the device
// goes.
void devm_clk_release(struct device *, void *res)
{
    clk_unregister(*static_cast<struct clk **>(res));
}

int devm_clk_match(struct device *, void *res, void *data)
{
    struct clk *c = *static_cast<struct clk **>(res);
    if (WARN_ON(!c))
        return 0;
    return c == data;
}

void clk_disable_unused_all()
{
    if (clk_ignore_unused) {
        pr_warn("clk: Not disabling unused clocks\n");
        return;
    }
    // The whole tree is disabled before any of it is unprepared, the same order a consumer follows
    // for a single clock.
    prepare_guard g;
    struct clk *c;
    hlist_for_each_entry(c, &clk_root_list, child_node)
        clk_disable_unused_subtree(c);
    hlist_for_each_entry(c, &clk_orphan_list, child_node)
        clk_disable_unused_subtree(c);
    hlist_for_each_entry(c, &clk_root_list, child_node)
        clk_unprepare_unused_subtree(c);
    hlist_for_each_entry(c, &clk_orphan_list, child_node)
        clk_unprepare_unused_subtree(c);
}

int __init clk_disable_unused_init()
{
    clk_disable_unused_all();
    return 0;
}
// A late stage, to give drivers time to claim their clocks; one still unclaimed by then is
// switched off unless CLK_KEEP_IF_UNUSED is set.
late_initcall(clk_disable_unused_init);

} // namespace

extern "C" {

// The sweep itself, for the test board's clocks registered after start-up.
void clk_disable_unused(void) { clk_disable_unused_all(); }

struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw)
{
    // Allocated before registering, so that nothing can fail once the clock is live and no
    // registered clock is left without its cleanup.
    auto *clkp = static_cast<struct clk **>(devres_alloc(devm_clk_release, sizeof(struct clk *),
                                                         GFP_KERNEL));
    if (!clkp)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *clk = clk_register(dev, hw);
    if (IS_ERR(clk)) {
        devres_free(clkp);
        return clk;
    }
    *clkp = clk;
    devres_add(dev, clkp);
    return clk;
}

void devm_clk_unregister(struct device *dev, struct clk *clk)
{
    // Finds the device's record for this clock, unregisters the clock through devm_clk_release and
    // frees the record, so the device's own cleanup does not do it again. A warning means that the
    // clock was not registered through this device.
    WARN_ON(devres_release(dev, devm_clk_release, devm_clk_match, clk));
}

} // extern "C"
