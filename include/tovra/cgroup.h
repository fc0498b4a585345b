#pragma once
// Control groups: hierarchies of cgroups, the controllers' per-group states
// (css), the css sets that tasks point at, and the control-file records.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/idr.h>
#include <tovra/workqueue.h>
#include <tovra/percpu-refcount.h>
#include <tovra/xattr.h>
#include <tovra/sched.h>
#include <tovra/errno.h>

struct seq_file;
struct dentry;
struct inode;
struct super_block;
struct module;
struct ptr_heap;
struct cgroupstats;
struct pid_namespace;
struct file_operations;

// Controller slots: the built-in ones, then the one a module may fill.
enum cgroup_subsys_id {
    cpuset_subsys_id,
    cpu_cgroup_subsys_id,
    cpuacct_subsys_id,
    mem_cgroup_subsys_id,
    devices_subsys_id,
    freezer_subsys_id,
    net_cls_subsys_id,
    blkio_subsys_id,
    perf_subsys_id,
    CGROUP_BUILTIN_SUBSYS_COUNT,
    net_prio_subsys_id = CGROUP_BUILTIN_SUBSYS_COUNT,
    CGROUP_SUBSYS_COUNT,
};
static_assert(CGROUP_BUILTIN_SUBSYS_COUNT == 9 && CGROUP_SUBSYS_COUNT == 10);

#define MAX_CGROUP_TYPE_NAMELEN 32
#define MAX_CGROUP_ROOT_NAMELEN 64
#define CGROUP_FILE_NAME_MAX    (MAX_CGROUP_TYPE_NAMELEN + MAX_CFTYPE_NAME + 2)
#define MAX_CFTYPE_NAME         64

struct cgroup;
struct cgroupfs_root;
struct cgroup_subsys;
struct cgroup_taskset;
struct cftype;

// One controller's state in one cgroup, embedded in the controller's record.
struct cgroup_subsys_state {
    struct cgroup *cgroup;
    struct cgroup_subsys *ss;          // null for a cgroup's dummy css
    struct percpu_ref refcnt;
    struct cgroup_subsys_state *parent;
    unsigned long flags;
    struct callback_head callback_head;
    struct work_struct destroy_work;
};

enum {
    CSS_ROOT = (1 << 0),        // the controller's root state: never counted
    CSS_ONLINE = (1 << 1),
};

// A cgroup's name, replaced as a whole under RCU on rename.
struct cgroup_name {
    struct callback_head callback_head;
    char name[];
};

enum {
    CGRP_DEAD,
    CGRP_RELEASABLE,
    CGRP_NOTIFY_ON_RELEASE,
    CGRP_CPUSET_CLONE_CHILDREN,
};

struct cgroup {
    unsigned long flags;                // CGRP_* bits, atomic bit operations
    int id;                             // unique in the hierarchy; -1 once gone
    int nr_css;                         // online css records
    struct list_head sibling;           // in parent->children, walked under RCU
    struct list_head children;
    struct list_head files;             // struct cfent, under cgroup_mutex
    struct cgroup *parent;
    struct dentry *dentry;
    u64 serial_nr;                      // creation order
    struct cgroup_name __rcu *name;
    struct cgroup_subsys_state __rcu *subsys[CGROUP_SUBSYS_COUNT];
    struct cgroupfs_root *root;
    struct list_head cset_links;        // struct cgrp_cset_link, css_set_lock
    struct list_head release_list;      // under release_list_lock
    struct list_head pidlists;          // under pidlist_mutex
    struct mutex pidlist_mutex;
    struct cgroup_subsys_state dummy_css;
    struct callback_head callback_head;
    struct work_struct destroy_work;
    struct simple_xattrs xattrs;
};

#define MAX_CGROUP_RELEASE_AGENT_PATH 4096

enum {
    CGRP_ROOT_SANE_BEHAVIOR = (1 << 0),
    CGRP_ROOT_NOPREFIX = (1 << 1),
    CGRP_ROOT_XATTR = (1 << 2),
    CGRP_ROOT_OPTION_MASK = (1 << 16) - 1,
    CGRP_ROOT_SUBSYS_BOUND = (1 << 16),
};

// One hierarchy: the super block of a mount and its tree.
struct cgroupfs_root {
    struct super_block *sb;
    unsigned long subsys_mask;          // bit i: controller i bound here
    int hierarchy_id;
    struct cgroup top_cgroup;
    int number_of_cgroups;              // the top cgroup included
    struct list_head root_list;         // in cgroup_roots
    unsigned long flags;                // CGRP_ROOT_*
    struct idr cgroup_idr;              // cgroup ids, under cgroup_mutex
    char release_agent_path[MAX_CGROUP_RELEASE_AGENT_PATH];
    char name[MAX_CGROUP_ROOT_NAMELEN];
};

#define CSS_SET_HASH_BITS 7

// The shared memberships of tasks: one css per slot, one cgroup per hierarchy.
struct css_set {
    atomic_t refcount;
    struct hlist_node hlist;            // in css_set_table
    struct list_head tasks;             // task->cg_list, under css_set_lock
    struct list_head cgrp_links;        // cgrp_cset_link, hierarchy order
    struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
    struct callback_head callback_head;
};

// Joins a css set and a cgroup (one per set and hierarchy).
struct cgrp_cset_link {
    struct cgroup *cgrp;
    struct css_set *cset;
    struct list_head cset_link;         // in cgrp->cset_links
    struct list_head cgrp_link;         // in cset->cgrp_links
};

// Control files.
enum {
    CFTYPE_ONLY_ON_ROOT = (1 << 0),
    CFTYPE_NOT_ON_ROOT = (1 << 1),
    CFTYPE_INSANE = (1 << 2),
    CFTYPE_NO_PREFIX = (1 << 3),
};

struct cftype {
    char name[MAX_CFTYPE_NAME];
    int private_;                       // "private" in C
    umode_t mode;
    size_t max_write_len;
    unsigned int flags;
    struct cgroup_subsys *ss;
    u64 (*read_u64)(struct cgroup_subsys_state *css, struct cftype *cft);
    s64 (*read_s64)(struct cgroup_subsys_state *css, struct cftype *cft);
    int (*seq_show)(struct seq_file *sf, void *v);
    void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
    void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(struct seq_file *sf, void *v);
    int (*write_u64)(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);
    int (*write_s64)(struct cgroup_subsys_state *css, struct cftype *cft, s64 val);
    int (*write_string)(struct cgroup_subsys_state *css, struct cftype *cft, const char *buffer);
    int (*trigger)(struct cgroup_subsys_state *css, unsigned int event);
};

struct cftype_set {
    struct list_head node;              // in ss->cftsets
    struct cftype *cfts;
};

// One created control file.
struct cfent {
    struct list_head node;              // in cgrp->files
    struct dentry *dentry;
    struct cftype *type;
    struct cgroup_subsys_state *css;
    struct simple_xattrs xattrs;
};

// Private data of an open control file.
struct cgroup_open_file {
    struct cfent *cfe;
    void *priv;
};

struct task_and_cgroup {
    struct task_struct *task;
    struct cgroup *cgrp;                // source cgroup in the target hierarchy
    struct css_set *cset;               // the set it moves to
};

struct flex_array;

// The tasks of one migration, as controllers see them.
struct cgroup_taskset {
    struct task_and_cgroup single;
    struct flex_array *tc_array;
    int tc_array_len;
    int idx;
    struct cgroup *cur_cgrp;
};

// One controller: operations first, in the order the core calls them.
struct cgroup_subsys {
    struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
    int (*css_online)(struct cgroup_subsys_state *css);
    void (*css_offline)(struct cgroup_subsys_state *css);
    void (*css_free)(struct cgroup_subsys_state *css);
    int (*can_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
    void (*cancel_attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
    void (*attach)(struct cgroup_subsys_state *css, struct cgroup_taskset *tset);
    void (*fork)(struct task_struct *task);
    void (*exit)(struct cgroup_subsys_state *css, struct cgroup_subsys_state *old_css,
                 struct task_struct *task);
    void (*bind)(struct cgroup_subsys_state *root_css);

    int subsys_id;
    int disabled;
    int early_init;
    bool broken_hierarchy;
    bool warned_broken_hierarchy;
    const char *name;
    struct cgroupfs_root *root;         // the dummy root while unbound
    struct list_head cftsets;           // cftype_set, under cgroup_mutex
    struct cftype *base_cftypes;
    struct cftype_set base_cftset;
    struct module *module;              // null when built in
};

// The controllers; a controller not in the build is a null slot.
extern struct cgroup_subsys cpuset_subsys __attribute__((weak));
extern struct cgroup_subsys cpu_cgroup_subsys __attribute__((weak));
extern struct cgroup_subsys cpuacct_subsys __attribute__((weak));
extern struct cgroup_subsys mem_cgroup_subsys __attribute__((weak));
extern struct cgroup_subsys devices_subsys __attribute__((weak));
extern struct cgroup_subsys freezer_subsys __attribute__((weak));
extern struct cgroup_subsys net_cls_subsys __attribute__((weak));
extern struct cgroup_subsys blkio_subsys __attribute__((weak));
extern struct cgroup_subsys perf_subsys __attribute__((weak));

// Iteration over the tasks of a cgroup.
struct css_task_iter {
    struct cgroup_subsys_state *origin_css;
    struct list_head *cset_link;        // null when exhausted
    struct list_head *task;
};

extern "C" {
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern struct mutex cgroup_mutex;
extern struct mutex cgroup_root_mutex;
extern rwlock_t css_set_lock;
extern struct css_set init_css_set;
extern struct cgroupfs_root cgroup_dummy_root;
extern struct list_head cgroup_roots;
extern int cgroup_root_count;
extern int css_set_count;
extern u64 cgroup_serial_nr_next;
extern struct backing_dev_info cgroup_backing_dev_info;
extern struct workqueue_struct *cgroup_destroy_wq;
extern struct workqueue_struct *cgroup_pidlist_destroy_wq;

// Start-up.
int cgroup_init_early(void);
int cgroup_init(void);

// Fork and exit.
void cgroup_fork(struct task_struct *child);
void cgroup_post_fork(struct task_struct *child);
void cgroup_exit(struct task_struct *tsk, int run_callbacks);

// Migrations.
struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset);
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset);
struct cgroup_subsys_state *cgroup_taskset_cur_css(struct cgroup_taskset *tset, int subsys_id);
int cgroup_taskset_size(struct cgroup_taskset *tset);
int cgroup_attach_task(struct cgroup *cgrp, struct task_struct *leader, bool threadgroup);
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *to);
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from);
bool cgroup_lock_live_group(struct cgroup *cgrp);
struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroupfs_root *root);

// Css sets.
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp);
void __put_css_set(struct css_set *cset, int taskexit);
void check_for_release(struct cgroup *cgrp);

// Tasks of a cgroup.
void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);
int css_scan_tasks(struct cgroup_subsys_state *css,
                   bool (*test)(struct task_struct *, void *),
                   void (*process)(struct task_struct *, void *),
                   void *data, struct ptr_heap *heap);
int cgroup_task_count(const struct cgroup *cgrp);

// Walks (under RCU or cgroup_mutex).
struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos,
                                           struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
                                                    struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
                                                     struct cgroup_subsys_state *root);
bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor);

// Paths.
int cgroup_path(const struct cgroup *cgrp, char *buf, int buflen);
int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen);

// Lookup.
struct cgroup_subsys_state *css_from_dir(struct dentry *dentry, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss);
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);

// Loadable controllers.
int cgroup_load_subsys(struct cgroup_subsys *ss);
void cgroup_unload_subsys(struct cgroup_subsys *ss);

// Life cycle and binding (the file system's directory operations call these).
long cgroup_create(struct cgroup *parent, struct dentry *dentry, umode_t mode);
int cgroup_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int cgroup_destroy_locked(struct cgroup *cgrp);
void cgroup_free_fn(struct cgroup *cgrp);
int rebind_subsystems(struct cgroupfs_root *root, unsigned long added_mask,
                      unsigned long removed_mask);
int online_css(struct cgroup_subsys_state *css);
void offline_css(struct cgroup_subsys_state *css);

// Control files (the file system).
int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_rm_cftypes(struct cftype *cfts);
int cgroup_addrm_files(struct cgroup *cgrp, struct cftype cfts[], bool is_add);
int cgroup_populate_dir(struct cgroup *cgrp, unsigned long subsys_mask);
void cgroup_clear_dir(struct cgroup *cgrp, unsigned long subsys_mask);

// /proc.
// m->private_ is the struct pid of the task.
int proc_cgroup_show(struct seq_file *m, void *v);
}

// ---- Inline helpers ----

// Whether cgroup_mutex is held; checks that want the lock use it.
bool cgroup_mutex_held(void);

static inline void css_get(struct cgroup_subsys_state *css)
{
    if (!(css->flags & CSS_ROOT))
        percpu_ref_get(&css->refcnt);
}

// Fails once the css is being removed; the root css never fails.
static inline bool css_tryget(struct cgroup_subsys_state *css)
{
    if (css->flags & CSS_ROOT)
        return true;
    return percpu_ref_tryget(&css->refcnt);
}

static inline void css_put(struct cgroup_subsys_state *css)
{
    if (!(css->flags & CSS_ROOT))
        percpu_ref_put(&css->refcnt);
}

static inline struct cgroup_subsys_state *css_parent(struct cgroup_subsys_state *css)
{
    return css->parent;
}

static inline bool cgroup_is_dead(const struct cgroup *cgrp)
{
    return test_bit(CGRP_DEAD, &cgrp->flags);
}

static inline bool cgroup_sane_behavior(const struct cgroup *cgrp)
{
    return cgrp->root->flags & CGRP_ROOT_SANE_BEHAVIOR;
}

static inline const char *cgroup_name(const struct cgroup *cgrp)
{
    return rcu_dereference(cgrp->name)->name;
}

// The task's css set; caller holds RCU, cgroup_mutex or the task lock.
static inline struct css_set *task_css_set(struct task_struct *task)
{
    return rcu_dereference(task->cgroups);
}

static inline struct cgroup_subsys_state *task_css(struct task_struct *task, int subsys_id)
{
    return task_css_set(task)->subsys[subsys_id];
}

static inline struct cgroup *task_cgroup(struct task_struct *task, int subsys_id)
{
    return task_css(task, subsys_id)->cgroup;
}

// The css of a cgroup for a controller, or its dummy css with ss null.
static inline struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp,
                                                     struct cgroup_subsys *ss)
{
    if (ss)
        return rcu_dereference(cgrp->subsys[ss->subsys_id]);
    return &cgrp->dummy_css;
}

// The css and cftype of an open control file's sequential reader.
static inline struct cgroup_subsys_state *seq_css(struct seq_file *seq);
static inline struct cftype *seq_cft(struct seq_file *seq);

#define cgroup_taskset_for_each(task, skip_css, tset)                                   \
    for ((task) = cgroup_taskset_first((tset)); (task);                                 \
         (task) = cgroup_taskset_next((tset)))                                          \
        if (!(skip_css) ||                                                              \
            cgroup_taskset_cur_css((tset), (skip_css)->ss->subsys_id) != (skip_css))

#define css_for_each_child(pos, parent)                                                 \
    for ((pos) = css_next_child(nullptr, (parent)); (pos);                              \
         (pos) = css_next_child((pos), (parent)))

#define css_for_each_descendant_pre(pos, css)                                           \
    for ((pos) = css_next_descendant_pre(nullptr, (css)); (pos);                        \
         (pos) = css_next_descendant_pre((pos), (css)))

#define css_for_each_descendant_post(pos, css)                                          \
    for ((pos) = css_next_descendant_post(nullptr, (css)); (pos);                       \
         (pos) = css_next_descendant_post((pos), (css)))

#define for_each_subsys(ss, i)                                                          \
    for ((i) = 0; (i) < CGROUP_SUBSYS_COUNT; (i)++)                                     \
        if (((ss) = cgroup_subsys[(i)]) == nullptr) {} else

#define for_each_builtin_subsys(ss, i)                                                  \
    for ((i) = 0; (i) < CGROUP_BUILTIN_SUBSYS_COUNT; (i)++)                             \
        if (((ss) = cgroup_subsys[(i)]) == nullptr) {} else

#include <tovra/seq_file.h>

static inline struct cgroup_subsys_state *seq_css(struct seq_file *seq)
{
    return ((struct cgroup_open_file *)seq->private_)->cfe->css;
}

static inline struct cftype *seq_cft(struct seq_file *seq)
{
    return ((struct cgroup_open_file *)seq->private_)->cfe->type;
}
