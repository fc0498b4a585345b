#pragma once
// Shared between the control-group core files.
#include <tovra/cgroup.h>
#include <tovra/cgroup_fs.h>
#include <tovra/sched/signal.h>

#define cgroup_dummy_top (&cgroup_dummy_root.top_cgroup)

// Hierarchies that are mounted, newest first.
#define for_each_active_root(root) list_for_each_entry((root), &cgroup_roots, root_list)

extern "C" {
extern struct idr cgroup_hierarchy_idr;
extern struct hlist_head css_set_table[1 << CSS_SET_HASH_BITS];
extern struct cgrp_cset_link init_cgrp_cset_link;
extern int need_forkexit_callback;
extern raw_spinlock_t release_list_lock;
extern struct list_head release_list;
}

extern struct cgroup_name *const root_cgroup_name;

void init_cgroup_housekeeping(struct cgroup *cgrp);
// A name record holding the dentry's name; null without memory.
struct cgroup_name *cgroup_alloc_name(struct dentry *dentry);
void init_cgroup_root(struct cgroupfs_root *root);
// Sets disabled on each built-in controller named in the comma-separated str.
int cgroup_set_disabled(char *str, int disabled);
extern "C" void init_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss,
                         struct cgroup *cgrp);
int allocate_cgrp_cset_links(int count, struct list_head *tmp_links);
void free_cgrp_cset_links(struct list_head *links_to_free);
extern "C" void link_css_set(struct list_head *tmp_links, struct css_set *cset,
                             struct cgroup *cgrp);
// Puts css (or nothing) into slot id of every css set, rehashing each; the
// slot's controller is already in or out of cgroup_subsys. Under cgroup_mutex.
void cgroup_set_slot_css(int id, struct cgroup_subsys_state *css);

// The thread-group lock: thread creation, exit (setting PF_EXITING) and an
// exec's change of leader hold it for reading, so a migration under it sees
// which threads exit.
static inline void threadgroup_lock(struct task_struct *tsk)
{
    down_write(&tsk->signal->group_rwsem);
}

static inline void threadgroup_unlock(struct task_struct *tsk)
{
    up_write(&tsk->signal->group_rwsem);
}

static inline bool cgroup_has_tasks(const struct cgroup *cgrp)
{
    return !list_empty(&cgrp->cset_links);
}

// The online css of slot i, or null; caller holds cgroup_mutex.
static inline struct cgroup_subsys_state *cgroup_online_css(struct cgroup *cgrp, int i)
{
    struct cgroup_subsys_state *css = rcu_dereference_protected(cgrp->subsys[i], true);
    return css && (css->flags & CSS_ONLINE) ? css : nullptr;
}
