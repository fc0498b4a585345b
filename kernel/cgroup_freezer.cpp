// The "freezer" controller: stops and resumes every task of a group and of
// its descendants with the task freezer; the top group is never frozen.
#include <tovra/cgroup.h>
#include <tovra/freezer.h>
#include <tovra/errno.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>

// Writing "FROZEN" or "THAWED" runs freezer_change_state, which walks the subtree from the top
// down while freezer_apply_state sets or clears one cause bit per group and stops or wakes its
// tasks. Tasks need time to stop, so the write leaves CGROUP_FROZEN alone: a later read walks from
// the bottom up, and update_if_frozen marks the groups that have come to rest. Tasks that arrive
// by migration or fork are brought into line by freezer_attach and freezer_fork. A group with
// either cause bit set holds exactly one count in system_freezing_cnt, and state changes must keep
// that balanced.
enum freezer_state_flags {
    CGROUP_FREEZER_ONLINE = (1 << 0),
    CGROUP_FREEZING_SELF = (1 << 1),      // "FROZEN" was written here
    CGROUP_FREEZING_PARENT = (1 << 2),    // an ancestor is freezing
    CGROUP_FROZEN = (1 << 3),             // a read saw every task stopped
    CGROUP_FREEZING = CGROUP_FREEZING_SELF | CGROUP_FREEZING_PARENT,
};

struct freezer {
    struct cgroup_subsys_state css;
    unsigned int state;                   // freezer_state_flags, under lock
    spinlock_t lock;                      // a parent's before its child's
};

extern "C" {

static struct freezer *css_freezer(struct cgroup_subsys_state *css)
{
    // Null has to stay null here, because callers of parent_freezer test the result to learn that
    // they have reached the top group.
    return css ? container_of(css, struct freezer, css) : nullptr;
}

static struct freezer *task_freezer(struct task_struct *task)
{
    return css_freezer(task_css(task, freezer_subsys_id));
}

static struct freezer *parent_freezer(struct freezer *freezer)
{
    return css_freezer(css_parent(&freezer->css));
}

bool cgroup_freezing(struct task_struct *task)
{
    rcu_read_lock();
    struct freezer *freezer = task_freezer(task);
    bool ret = freezer && (READ_ONCE(freezer->state) & CGROUP_FREEZING);
    rcu_read_unlock();
    return ret;
}

static const char *freezer_state_strs(unsigned int state)
{
    // FROZEN is tested first because a frozen group keeps its cause bits: state 11 (online, self,
    // frozen) reads "FROZEN", 3 reads "FREEZING" and 1 reads "THAWED".
    if (state & CGROUP_FROZEN)
        return "FROZEN";
    if (state & CGROUP_FREEZING)
        return "FREEZING";
    return "THAWED";
}

static struct cgroup_subsys_state *freezer_css_alloc(struct cgroup_subsys_state *parent_css)
{
    // The zeroed state lacks CGROUP_FREEZER_ONLINE, so freezer_apply_state ignores the group until
    // freezer_css_online has run.
    auto *freezer = (struct freezer *)kzalloc(sizeof(struct freezer), GFP_KERNEL);
    if (!freezer)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    spin_lock_init(&freezer->lock);
    return &freezer->css;
}

static int freezer_css_online(struct cgroup_subsys_state *css)
{
    struct freezer *freezer = css_freezer(css);
    struct freezer *parent = parent_freezer(freezer);
    // The parent's lock covers both the look at its state and the setting of
    // CGROUP_FREEZER_ONLINE. A freeze of the parent thus comes either earlier, and is inherited
    // below, or later, when the walk no longer skips this group.
    if (parent)
        spin_lock(&parent->lock);
    spin_lock(&freezer->lock);
    freezer->state |= CGROUP_FREEZER_ONLINE;
    if (parent && (parent->state & CGROUP_FREEZING)) {
        // A new group has no tasks: frozen as soon as it is born.
        freezer->state |= CGROUP_FREEZING_PARENT | CGROUP_FROZEN;
        atomic_inc(&system_freezing_cnt);
    }
    spin_unlock(&freezer->lock);
    if (parent)
        spin_unlock(&parent->lock);
    return 0;
}

static void freezer_css_offline(struct cgroup_subsys_state *css)
{
    struct freezer *freezer = css_freezer(css);
    spin_guard g(&freezer->lock);
    // One count is given back however many cause bits are set. Clearing the state also drops
    // CGROUP_FREEZER_ONLINE, so a late freezer_apply_state cannot count the group again.
    if (freezer->state & CGROUP_FREEZING)
        atomic_dec(&system_freezing_cnt);
    freezer->state = 0;
}

static void freezer_css_free(struct cgroup_subsys_state *css)
{
    kfree(css_freezer(css));
}

static void freezer_attach(struct cgroup_subsys_state *new_css, struct cgroup_taskset *tset)
{
    struct freezer *freezer = css_freezer(new_css);
    struct task_struct *task;
    bool clear_frozen = false;

    spin_lock(&freezer->lock);
    cgroup_taskset_for_each(task, new_css, tset) {
        // The task may come from a group in another state. A newcomer to a freezing group may
        // still be running, so a FROZEN group falls back to FREEZING until a read finds it at
        // rest.
        if (!(freezer->state & CGROUP_FREEZING)) {
            __thaw_task(task);
        } else {
            freeze_task(task);
            freezer->state &= ~CGROUP_FROZEN;
            clear_frozen = true;
        }
    }
    spin_unlock(&freezer->lock);

    // No ancestor may stay frozen above a group that is not.
    while (clear_frozen && (freezer = parent_freezer(freezer))) {
        spin_guard g(&freezer->lock);
        freezer->state &= ~CGROUP_FROZEN;
        // Freezing is inherited downwards, so above an ancestor that is not freezing there is
        // nothing left to clear.
        clear_frozen = freezer->state & CGROUP_FREEZING;
    }
}

static void freezer_fork(struct task_struct *task)
{
    rcu_read_lock();
    struct freezer *freezer = task_freezer(task);
    // The top group cannot freeze.
    if (freezer && parent_freezer(freezer)) {
        spin_guard g(&freezer->lock);
        // The new task may have missed the task walk of freezer_apply_state, so the state is
        // checked again under the same lock.
        if (freezer->state & CGROUP_FREEZING)
            freeze_task(task);
    }
    rcu_read_unlock();
}

// Sets CGROUP_FROZEN once every child and every task that should freeze
// has stopped. Caller holds RCU; children were brought up to date first.
static void update_if_frozen(struct cgroup_subsys_state *css)
{
    struct freezer *freezer = css_freezer(css);
    struct cgroup_subsys_state *pos;
    struct css_task_iter it;
    struct task_struct *task;

    spin_guard g(&freezer->lock);
    if (!(freezer->state & CGROUP_FREEZING) || (freezer->state & CGROUP_FROZEN))
        return;
    css_for_each_child(pos, css) {
        struct freezer *child = css_freezer(pos);
        if ((READ_ONCE(child->state) & CGROUP_FREEZER_ONLINE) &&
            !(READ_ONCE(child->state) & CGROUP_FROZEN))
            return;
    }
    bool all_stopped = true;
    css_task_iter_start(css, &it);
    while ((task = css_task_iter_next(&it))) {
        // A task that should not freeze does not hold the group back.
        if (freezing(task) && !frozen(task) && !freezer_should_skip(task)) {
            all_stopped = false;
            break;
        }
    }
    css_task_iter_end(&it);
    if (all_stopped)
        freezer->state |= CGROUP_FROZEN;
}

static int freezer_read(struct seq_file *m, void *v)
{
    struct cgroup_subsys_state *css = seq_css(m), *pos;
    rcu_read_lock();
    // Children come before their parent because update_if_frozen relies on their CGROUP_FROZEN
    // bits; in this order a single read can settle the whole subtree.
    css_for_each_descendant_post(pos, css)
        update_if_frozen(pos);
    rcu_read_unlock();
    seq_puts(m, freezer_state_strs(READ_ONCE(css_freezer(css)->state)));
    seq_putc(m, '\n');
    return 0;
}

// Applies or lifts one cause of freezing (CGROUP_FREEZING_SELF or
// CGROUP_FREEZING_PARENT). Caller holds freezer->lock.
static void freezer_apply_state(struct freezer *freezer, bool freeze, unsigned int state)
{
    if (!(freezer->state & CGROUP_FREEZER_ONLINE))
        return;
    struct css_task_iter it;
    struct task_struct *task;
    if (freeze) {
        // The test must precede the |= below, so that a second cause adds no count. Starting from
        // 1, self gives 3 and parent gives 7 with one count taken; lifting self leaves 5, still
        // freezing, and lifting parent gives 1, which returns the count and thaws the tasks.
        if (!(freezer->state & CGROUP_FREEZING))
            atomic_inc(&system_freezing_cnt);
        freezer->state |= state;
        css_task_iter_start(&freezer->css, &it);
        while ((task = css_task_iter_next(&it)))
            freeze_task(task);
        css_task_iter_end(&it);
    } else {
        bool was_freezing = freezer->state & CGROUP_FREEZING;
        freezer->state &= ~state;
        if (freezer->state & CGROUP_FREEZING)
            return;
        if (was_freezing)
            atomic_dec(&system_freezing_cnt);
        freezer->state &= ~CGROUP_FROZEN;
        css_task_iter_start(&freezer->css, &it);
        while ((task = css_task_iter_next(&it)))
            __thaw_task(task);
        css_task_iter_end(&it);
    }
}

// Pre-order: a parent's new state is in place before its children look.
static void freezer_change_state(struct freezer *freezer, bool freeze)
{
    struct cgroup_subsys_state *pos;
    rcu_read_lock();
    css_for_each_descendant_pre(pos, &freezer->css) {
        struct freezer *pos_f = css_freezer(pos);
        // The parent is used for descendants alone; theirs lies inside the walk, so it is not null
        // and was updated before them.
        struct freezer *parent = parent_freezer(pos_f);
        spin_guard g(&pos_f->lock);
        if (pos_f == freezer)
            freezer_apply_state(pos_f, freeze, CGROUP_FREEZING_SELF);
        else
            freezer_apply_state(pos_f, READ_ONCE(parent->state) & CGROUP_FREEZING,
                                CGROUP_FREEZING_PARENT);
    }
    rcu_read_unlock();
}

static int freezer_write(struct cgroup_subsys_state *css, struct cftype *cft, const char *buffer)
{
    bool freeze;
    // The comparison is exact, and "FREEZING" is refused with -EINVAL. cgroup_file_write has
    // already trimmed the newline.
    if (strcmp(buffer, freezer_state_strs(0)) == 0)
        freeze = false;
    else if (strcmp(buffer, freezer_state_strs(CGROUP_FROZEN)) == 0)
        freeze = true;
    else
        return -EINVAL;
    freezer_change_state(css_freezer(css), freeze);
    return 0;
}

static u64 freezer_self_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
    // The cast turns the masked bit, 2, into 1, so the file shows 0 or 1.
    return (bool)(READ_ONCE(css_freezer(css)->state) & CGROUP_FREEZING_SELF);
}

static u64 freezer_parent_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
    return (bool)(READ_ONCE(css_freezer(css)->state) & CGROUP_FREEZING_PARENT);
}

static struct cftype files[] __local_c_name(files) = {
    { .name = "state", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = freezer_read,
      .write_string = freezer_write },
    { .name = "self_freezing", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = freezer_self_freezing_read },
    { .name = "parent_freezing", .flags = CFTYPE_NOT_ON_ROOT,
      .read_u64 = freezer_parent_freezing_read },
    {}
};

} // extern "C"

struct cgroup_subsys freezer_subsys = {
    .css_alloc = freezer_css_alloc,
    .css_online = freezer_css_online,
    .css_offline = freezer_css_offline,
    .css_free = freezer_css_free,
    .attach = freezer_attach,
    .fork = freezer_fork,
    .subsys_id = freezer_subsys_id,
    .name = "freezer",
    .base_cftypes = files,
};
