// Control groups: the life cycle of css records and cgroups, binding
// controllers to hierarchies, and the walks over the cgroup tree.
#include <tovra/cgroup.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/libfs.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "cgroup_internal.h"

// ---- Css records ----

extern "C" void init_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss,
                         struct cgroup *cgrp)
{
    css->cgroup = cgrp;
    css->ss = ss;
    css->flags = 0;
    if (cgrp->parent)
        css->parent = cgroup_css(cgrp->parent, ss);
    else
        css->flags |= CSS_ROOT;
    BUG_ON(cgroup_css(cgrp, ss));
}

extern "C" int online_css(struct cgroup_subsys_state *css)
{
    struct cgroup_subsys *ss = css->ss;
    int ret = 0;

    BUG_ON(!cgroup_mutex_held());
    if (ss->css_online)
        ret = ss->css_online(css);
    if (!ret) {
        css->flags |= CSS_ONLINE;
        css->cgroup->nr_css++;
        rcu_assign_pointer(css->cgroup->subsys[ss->subsys_id], css);
    }
    return ret;
}

extern "C" void offline_css(struct cgroup_subsys_state *css)
{
    struct cgroup_subsys *ss = css->ss;

    BUG_ON(!cgroup_mutex_held());
    if (!(css->flags & CSS_ONLINE))
        return;
    if (ss->css_offline)
        ss->css_offline(css);
    css->flags &= ~CSS_ONLINE;
    css->cgroup->nr_css--;
}

// ---- Walks ----

// The css of cgrp for like's controller (its dummy css with none), or null
// when that controller has none there. A css is published when it goes
// online and stays in the slot while offline: a cgroup being removed keeps
// its place in the walk, and callers that want only online ones test that.
static struct cgroup_subsys_state *walk_css(struct cgroup *cgrp, struct cgroup_subsys_state *like)
{
    if (!like->ss)
        return &cgrp->dummy_css;
    return rcu_dereference(cgrp->subsys[like->ss->subsys_id]);
}

static struct cgroup *next_child_cgroup(struct cgroup *pos, struct cgroup *parent)
{
    struct cgroup *next;

    if (!pos) {
        next = list_entry_rcu(parent->children.next, struct cgroup, sibling);
    } else if (likely(!cgroup_is_dead(pos))) {
        next = list_entry_rcu(pos->sibling.next, struct cgroup, sibling);
    } else {
        // A dead cgroup's sibling link may be stale: siblings are in
        // creation order, so the next-created live one follows.
        list_for_each_entry_rcu(next, &parent->children, sibling)
            if (next->serial_nr > pos->serial_nr)
                break;
    }
    if (&next->sibling == &parent->children)
        return nullptr;
    return next;
}

extern "C" struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos_css,
                                                      struct cgroup_subsys_state *parent_css)
{
    struct cgroup *pos = pos_css ? pos_css->cgroup : nullptr;
    struct cgroup *next = next_child_cgroup(pos, parent_css->cgroup);
    struct cgroup_subsys_state *css = next ? walk_css(next, parent_css) : nullptr;
    // A dead child whose css is already released still sits among its
    // siblings until its other states are offline: step over it rather
    // than end the walk before the siblings created after it. A live child
    // without a css is being created, and is the last one.
    while (next && !css && cgroup_is_dead(next)) {
        next = next_child_cgroup(next, parent_css->cgroup);
        css = next ? walk_css(next, parent_css) : nullptr;
    }
    return css;
}
EXPORT_SYMBOL_GPL(css_next_child);

extern "C" struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
                                                               struct cgroup_subsys_state *root)
{
    if (!pos)
        return root;

    struct cgroup_subsys_state *next = css_next_child(nullptr, pos);
    if (next)
        return next;
    while (pos != root) {
        next = css_next_child(pos, css_parent(pos));
        if (next)
            return next;
        pos = css_parent(pos);
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(css_next_descendant_pre);

extern "C" struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
    struct cgroup_subsys_state *last, *tmp;

    do {
        last = pos;
        pos = nullptr;
        css_for_each_child(tmp, last)
            pos = tmp;
    } while (pos);
    return last;
}
EXPORT_SYMBOL_GPL(css_rightmost_descendant);

static struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
    struct cgroup_subsys_state *last;

    do {
        last = pos;
        pos = css_next_child(nullptr, pos);
    } while (pos);
    return last;
}

extern "C" struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
                                                                struct cgroup_subsys_state *root)
{
    if (!pos)
        return css_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    struct cgroup_subsys_state *next = css_next_child(pos, css_parent(pos));
    if (next)
        return css_leftmost_descendant(next);
    return css_parent(pos);
}
EXPORT_SYMBOL_GPL(css_next_descendant_post);

// ---- Teardown stages ----

// Drops a dentry reference of a cgroup; the active reference on the super
// block lets the last cgroup's drop tear the hierarchy down.
static void cgroup_dput(struct cgroup *cgrp)
{
    struct super_block *sb = cgrp->root->sb;

    atomic_inc(&sb->s_active);
    dput(cgrp->dentry);
    deactivate_super(sb);
}

static void css_free_work_fn(struct work_struct *work)
{
    auto *css = container_of(work, struct cgroup_subsys_state, destroy_work);
    struct cgroup *cgrp = css->cgroup;

    if (css->parent)
        css_put(css->parent);
    css->ss->css_free(css);
    cgroup_dput(cgrp);
}

static void css_free_rcu_fn(struct callback_head *head)
{
    auto *css = container_of(head, struct cgroup_subsys_state, callback_head);

    // Never cgroup_mutex or sleeping in an RCU callback: finish on the queue.
    INIT_WORK(&css->destroy_work, css_free_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

static void css_release(struct percpu_ref *ref)
{
    auto *css = container_of(ref, struct cgroup_subsys_state, refcnt);

    RCU_INIT_POINTER(css->cgroup->subsys[css->ss->subsys_id], nullptr);
    call_rcu(&css->callback_head, css_free_rcu_fn);
}

extern "C" {

// Unlinks a dead cgroup from its parent once its states are all offline.
static void cgroup_destroy_css_killed(struct cgroup *cgrp)
{
    struct cgroup *parent = cgrp->parent;

    BUG_ON(!cgroup_mutex_held());
    list_del_rcu(&cgrp->sibling);
    dput(cgrp->dentry);
    set_bit(CGRP_RELEASABLE, &parent->flags);
    check_for_release(parent);
}

} // extern "C"

static void css_killed_work_fn(struct work_struct *work)
{
    auto *css = container_of(work, struct cgroup_subsys_state, destroy_work);
    struct cgroup *cgrp = css->cgroup;

    mutex_lock(&cgroup_mutex);
    offline_css(css);
    if (!cgrp->nr_css && cgroup_is_dead(cgrp))
        cgroup_destroy_css_killed(cgrp);
    mutex_unlock(&cgroup_mutex);
    // The reference kill_css took keeps css alive until here.
    css_put(css);
}

static void css_killed_ref_fn(struct percpu_ref *ref)
{
    auto *css = container_of(ref, struct cgroup_subsys_state, refcnt);

    INIT_WORK(&css->destroy_work, css_killed_work_fn);
    queue_work(cgroup_destroy_wq, &css->destroy_work);
}

static void kill_css(struct cgroup_subsys_state *css)
{
    cgroup_clear_dir(css->cgroup, 1UL << css->ss->subsys_id);
    css_get(css);
    percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

static void cgroup_d_remove_dir(struct dentry *dentry)
{
    struct dentry *parent = dentry->d_parent;

    spin_lock(&parent->d_lock);
    spin_lock_nested(&dentry->d_lock, DENTRY_D_LOCK_NESTED);
    list_del_init(&dentry->d_u.d_child);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&parent->d_lock);

    dget(parent);
    d_delete(dentry);
    simple_rmdir(parent->d_inode, dentry);
    dput(parent);
}

extern "C" int cgroup_destroy_locked(struct cgroup *cgrp)
{
    struct dentry *d = cgrp->dentry;
    bool empty;

    BUG_ON(!cgroup_mutex_held());

    read_lock(&css_set_lock);
    empty = list_empty(&cgrp->cset_links);
    read_unlock(&css_set_lock);
    if (!empty)
        return -EBUSY;

    // Children that are dead but not yet unlinked do not count.
    struct cgroup *child;
    rcu_read_lock();
    list_for_each_entry_rcu(child, &cgrp->children, sibling) {
        if (!cgroup_is_dead(child)) {
            empty = false;
            break;
        }
    }
    rcu_read_unlock();
    if (!empty)
        return -EBUSY;

    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        struct cgroup_subsys_state *css = rcu_dereference_protected(cgrp->subsys[i], true);
        if (css)
            kill_css(css);
    }

    set_bit(CGRP_DEAD, &cgrp->flags);
    raw_spin_lock(&release_list_lock);
    if (!list_empty(&cgrp->release_list))
        list_del_init(&cgrp->release_list);
    raw_spin_unlock(&release_list_lock);

    if (!cgrp->nr_css)
        cgroup_destroy_css_killed(cgrp);

    (void)cgroup_addrm_files(cgrp, cgroup_base_files, false);
    dget(d);
    cgroup_d_remove_dir(d);
    return 0;
}

static void cgroup_free_work_fn(struct work_struct *work)
{
    auto *cgrp = container_of(work, struct cgroup, destroy_work);

    mutex_lock(&cgroup_mutex);
    cgrp->root->number_of_cgroups--;
    mutex_unlock(&cgroup_mutex);

    // A parent is never freed before its children.
    dput(cgrp->parent->dentry);
    deactivate_super(cgrp->root->sb);
    cgroup_pidlist_destroy_all(cgrp);
    simple_xattrs_free(&cgrp->xattrs);
    kfree(rcu_dereference_protected(cgrp->name, true));
    kfree(cgrp);
}

static void cgroup_free_rcu(struct callback_head *head)
{
    auto *cgrp = container_of(head, struct cgroup, callback_head);

    INIT_WORK(&cgrp->destroy_work, cgroup_free_work_fn);
    queue_work(cgroup_destroy_wq, &cgrp->destroy_work);
}

extern "C" void cgroup_free_fn(struct cgroup *cgrp)
{
    BUG_ON(!cgroup_is_dead(cgrp));
    mutex_lock(&cgroup_mutex);
    idr_remove(&cgrp->root->cgroup_idr, cgrp->id);
    mutex_unlock(&cgroup_mutex);
    cgrp->id = -1;
    call_rcu(&cgrp->callback_head, cgroup_free_rcu);
}

// ---- Creation ----

struct cgroup_name *cgroup_alloc_name(struct dentry *dentry)
{
    auto *name = (struct cgroup_name *)kmalloc(sizeof(struct cgroup_name) + dentry->d_name.len + 1,
                                               GFP_KERNEL);
    if (!name)
        return nullptr;
    memcpy(name->name, dentry->d_name.name, dentry->d_name.len);
    name->name[dentry->d_name.len] = '\0';
    return name;
}

static int create_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
    struct cgroup *parent = cgrp->parent;
    int err;

    BUG_ON(!cgroup_mutex_held());
    struct cgroup_subsys_state *css = ss->css_alloc(cgroup_css(parent, ss));
    if (IS_ERR(css))
        return (int)PTR_ERR(css);

    err = percpu_ref_init(&css->refcnt, css_release);
    if (err)
        goto err_free;
    init_css(css, ss, cgrp);
    err = cgroup_populate_dir(cgrp, 1UL << ss->subsys_id);
    if (err)
        goto err_cancel;
    err = online_css(css);
    if (err)
        goto err_clear_dir;

    dget(cgrp->dentry);
    css_get(css->parent);

    if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && parent->parent) {
        pr_warning("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has "
                   "incomplete hierarchy support. Nested cgroups may change behavior in the "
                   "future.\n", current->comm, current->pid, ss->name);
        if (!strcmp(ss->name, "memory"))
            pr_warning("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root.\n");
        ss->warned_broken_hierarchy = true;
    }
    return 0;

err_clear_dir:
    cgroup_clear_dir(cgrp, 1UL << ss->subsys_id);
err_cancel:
    percpu_ref_cancel_init(&css->refcnt);
err_free:
    ss->css_free(css);
    return err;
}

extern "C" long cgroup_create(struct cgroup *parent, struct dentry *dentry, umode_t mode)
{
    struct cgroupfs_root *root = parent->root;
    struct super_block *sb = root->sb;
    int err;

    auto *cgrp = (struct cgroup *)kzalloc(sizeof(struct cgroup), GFP_KERNEL);
    if (!cgrp)
        return -ENOMEM;
    struct cgroup_name *name = cgroup_alloc_name(dentry);
    if (!name) {
        err = -ENOMEM;
        goto err_free_cgrp;
    }
    RCU_INIT_POINTER(cgrp->name, name);

    if (!cgroup_lock_live_group(parent)) {
        err = -ENODEV;
        goto err_free_name;
    }

    // Mapped to nothing until the cgroup is complete.
    cgrp->id = idr_alloc(&root->cgroup_idr, nullptr, 1, 0, GFP_KERNEL);
    if (cgrp->id < 0) {
        err = -ENOMEM;
        goto err_unlock;
    }
    // Every cgroup keeps its hierarchy alive.
    atomic_inc(&sb->s_active);

    init_cgroup_housekeeping(cgrp);
    dentry->d_fsdata = cgrp;
    cgrp->dentry = dentry;
    cgrp->parent = parent;
    cgrp->dummy_css.parent = &parent->dummy_css;
    cgrp->root = parent->root;
    if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
        set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);

    err = cgroup_create_file(dentry, S_IFDIR | mode, sb);
    if (err)
        goto err_free_id;

    cgrp->serial_nr = cgroup_serial_nr_next++;
    list_add_tail_rcu(&cgrp->sibling, &cgrp->parent->children);
    root->number_of_cgroups++;
    dget(parent->dentry);
    idr_replace(&root->cgroup_idr, cgrp, cgrp->id);

    err = cgroup_addrm_files(cgrp, cgroup_base_files, true);
    if (err)
        goto err_destroy;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        struct cgroup_subsys *ss = cgroup_subsys[i];
        if (!ss || !(root->subsys_mask & (1UL << i)))
            continue;
        err = create_css(cgrp, ss);
        if (err)
            goto err_destroy;
    }

    mutex_unlock(&cgroup_mutex);
    mutex_unlock(&cgrp->dentry->d_inode->i_mutex);
    return 0;

err_free_id:
    idr_remove(&root->cgroup_idr, cgrp->id);
    deactivate_super(sb);
err_unlock:
    mutex_unlock(&cgroup_mutex);
err_free_name:
    kfree(rcu_dereference_protected(cgrp->name, true));
err_free_cgrp:
    kfree(cgrp);
    return err;

err_destroy:
    (void)cgroup_destroy_locked(cgrp);
    mutex_unlock(&cgroup_mutex);
    mutex_unlock(&dentry->d_inode->i_mutex);
    return err;
}

extern "C" int cgroup_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    auto *c_parent = (struct cgroup *)dentry->d_parent->d_fsdata;

    return (int)cgroup_create(c_parent, dentry, mode | S_IFDIR);
}

// ---- Binding ----

extern "C" int rebind_subsystems(struct cgroupfs_root *root, unsigned long added_mask,
                                 unsigned long removed_mask)
{
    struct cgroup *cgrp = &root->top_cgroup;
    int i, ret;

    BUG_ON(!cgroup_mutex_held());
    BUG_ON(!mutex_is_locked(&cgroup_root_mutex));

    for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        unsigned long bit = 1UL << i;
        struct cgroup_subsys *ss = cgroup_subsys[i];

        if (!(bit & added_mask))
            continue;
        if (!ss || ss->root != &cgroup_dummy_root) {
            ret = -EBUSY;
            goto out_put;
        }
        // A controller from a module that is going away cannot be bound.
        if (!try_module_get(ss->module)) {
            ret = -ENOENT;
            goto out_put;
        }
    }

    // Control files first: their failure leaves the binding untouched.
    ret = cgroup_populate_dir(cgrp, added_mask);
    if (ret)
        goto out_put;
    cgroup_clear_dir(cgrp, removed_mask);

    for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        struct cgroup_subsys *ss = cgroup_subsys[i];
        unsigned long bit = 1UL << i;

        if (bit & added_mask) {
            struct cgroup_subsys_state *css = cgroup_css(cgroup_dummy_top, ss);
            BUG_ON(cgroup_css(cgrp, ss));
            rcu_assign_pointer(cgrp->subsys[i], css);
            css->cgroup = cgrp;
            ss->root = root;
            if (ss->bind)
                ss->bind(css);
            root->subsys_mask |= bit;
        } else if (bit & removed_mask) {
            struct cgroup_subsys_state *css = cgroup_css(cgrp, ss);
            BUG_ON(css != cgroup_css(cgroup_dummy_top, ss));
            if (ss->bind)
                ss->bind(cgroup_css(cgroup_dummy_top, ss));
            css->cgroup = cgroup_dummy_top;
            RCU_INIT_POINTER(cgrp->subsys[i], nullptr);
            ss->root = &cgroup_dummy_root;
            module_put(ss->module);
            root->subsys_mask &= ~bit;
        }
    }

    // Unbinding at unmount is needed only once something was bound.
    root->flags |= CGRP_ROOT_SUBSYS_BOUND;
    return 0;

out_put:
    for (int j = 0; j < i; j++) {
        struct cgroup_subsys *ss = cgroup_subsys[j];
        if ((added_mask & (1UL << j)) && ss)
            module_put(ss->module);
    }
    return ret;
}
