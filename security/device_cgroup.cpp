// The "devices" controller: a default behaviour and exceptions per group,
// which no child may exceed, asked on every open and mknod of a device node.
#include <tovra/device_cgroup.h>
#include <tovra/cgroup.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/kdev_t.h>
#include <tovra/mutex.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include "device_cgroup_internal.h"

using namespace devcg_detail;

enum { DEVCG_ALLOW = 1, DEVCG_DENY = 2, DEVCG_LIST = 3 };

struct dev_cgroup {
    struct cgroup_subsys_state css;
    struct list_head exceptions;       // read under RCU, changed under devcgroup_mutex
    enum devcg_behavior behavior;      // stored with release after the list is ready
};

extern "C" {

// Every change of behaviour or exceptions, and the on-line transitions.
DEFINE_MUTEX(devcgroup_mutex);

static struct dev_cgroup *css_to_devcgroup(struct cgroup_subsys_state *s)
{
    return s ? container_of(s, struct dev_cgroup, css) : nullptr;
}

static enum devcg_behavior behavior_of(struct dev_cgroup *devcg)
{
    return smp_load_acquire(&devcg->behavior);
}

static struct dev_cgroup *parent_devcgroup(struct dev_cgroup *devcg)
{
    return css_to_devcgroup(css_parent(&devcg->css));
}

static bool parent_has_perm(struct dev_cgroup *childcg, struct dev_exception_item *ex)
{
    struct dev_cgroup *parent = parent_devcgroup(childcg);
    if (!parent)
        return true;
    return may_hold(parent->behavior, &parent->exceptions, childcg->behavior, ex);
}

static struct cgroup_subsys_state *devcgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
    auto *dev_cgroup = (struct dev_cgroup *)kzalloc(sizeof(struct dev_cgroup), GFP_KERNEL);
    if (!dev_cgroup)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    INIT_LIST_HEAD(&dev_cgroup->exceptions);
    dev_cgroup->behavior = DEVCG_DEFAULT_NONE;
    return &dev_cgroup->css;
}

static int devcgroup_online(struct cgroup_subsys_state *css)
{
    struct dev_cgroup *dev_cgroup = css_to_devcgroup(css);
    struct dev_cgroup *parent = parent_devcgroup(dev_cgroup);
    mutex_guard g(&devcgroup_mutex);
    if (!parent) {
        smp_store_release(&dev_cgroup->behavior, DEVCG_DEFAULT_ALLOW);
        return 0;
    }
    if (int ret = exceptions_copy(&dev_cgroup->exceptions, &parent->exceptions); ret)
        return ret;
    smp_store_release(&dev_cgroup->behavior, parent->behavior);
    return 0;
}

static void devcgroup_offline(struct cgroup_subsys_state *css)
{
    mutex_guard g(&devcgroup_mutex);
    smp_store_release(&css_to_devcgroup(css)->behavior, DEVCG_DEFAULT_NONE);
}

static void devcgroup_css_free(struct cgroup_subsys_state *css)
{
    struct dev_cgroup *dev_cgroup = css_to_devcgroup(css);
    exceptions_clean(&dev_cgroup->exceptions);
    kfree(dev_cgroup);
}

// A whole-group rule replaces behaviour and list. Checks that saw the old
// behaviour finish before the list changes, and none sees the new one
// before the list is complete: in between the group allows nothing.
static void replace_rules(struct dev_cgroup *devcg, enum devcg_behavior behavior,
                          struct list_head *fresh)
{
    smp_store_release(&devcg->behavior, DEVCG_DEFAULT_NONE);
    synchronize_rcu();
    exceptions_clean(&devcg->exceptions);
    while (!list_empty(fresh)) {
        struct dev_exception_item *ex = list_first_entry(fresh, struct dev_exception_item, list);
        list_del(&ex->list);
        list_add_tail_rcu(&ex->list, &devcg->exceptions);
    }
    smp_store_release(&devcg->behavior, behavior);
}

// Carries a new denial of devcg_root down to its on-line descendants.
static int propagate_exception(struct dev_cgroup *devcg_root, struct dev_exception_item *ex)
{
    struct cgroup_subsys_state *pos;
    int rc = 0;
    rcu_read_lock();
    css_for_each_descendant_pre(pos, &devcg_root->css) {
        struct dev_cgroup *devcg = css_to_devcgroup(pos);
        // On-line groups stay allocated while devcgroup_mutex is held.
        if (pos == &devcg_root->css || behavior_of(devcg) == DEVCG_DEFAULT_NONE)
            continue;
        rcu_read_unlock();
        struct dev_cgroup *parent = parent_devcgroup(devcg);
        rc = propagate_denial(devcg_root->behavior, parent->behavior, &parent->exceptions,
                              devcg->behavior, &devcg->exceptions, ex);
        rcu_read_lock();
        if (rc)
            break;
    }
    rcu_read_unlock();
    return rc;
}

static bool has_children(struct dev_cgroup *devcg)
{
    return !list_empty(&devcg->css.cgroup->children);
}

static int devcgroup_update_access(struct dev_cgroup *devcgroup, int filetype, const char *buffer)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct dev_exception_item ex;
    bool whole;
    if (int rc = parse_rule(buffer, &ex, &whole); rc)
        return rc;
    struct dev_cgroup *parent = parent_devcgroup(devcgroup);

    if (whole) {
        if (has_children(devcgroup))
            return -EINVAL;
        struct list_head fresh;
        INIT_LIST_HEAD(&fresh);
        if (filetype == DEVCG_ALLOW) {
            if (parent && parent->behavior != DEVCG_DEFAULT_ALLOW)
                return -EPERM;
            if (parent) {
                if (int rc = exceptions_copy(&fresh, &parent->exceptions); rc)
                    return rc;
            }
            replace_rules(devcgroup, DEVCG_DEFAULT_ALLOW, &fresh);
        } else {
            replace_rules(devcgroup, DEVCG_DEFAULT_DENY, &fresh);
        }
        return 0;
    }

    if (filetype == DEVCG_ALLOW) {
        if (devcgroup->behavior == DEVCG_DEFAULT_ALLOW) {
            // Lifting a denial the parent also makes is not this group's to do.
            if (parent && match_exception_partial(&parent->exceptions, ex.type, ex.major,
                                                  ex.minor, ex.access))
                return -EPERM;
            exception_rm(&devcgroup->exceptions, &ex);
            return 0;
        }
        if (!parent_has_perm(devcgroup, &ex))
            return -EPERM;
        return exception_add(&devcgroup->exceptions, &ex);
    }

    if (devcgroup->behavior == DEVCG_DEFAULT_DENY) {
        exception_rm(&devcgroup->exceptions, &ex);
    } else if (int rc = exception_add(&devcgroup->exceptions, &ex); rc) {
        return rc;
    }
    return propagate_exception(devcgroup, &ex);
}

static int devcgroup_access_write(struct cgroup_subsys_state *css, struct cftype *cft,
                                  const char *buffer)
{
    mutex_guard g(&devcgroup_mutex);
    return devcgroup_update_access(css_to_devcgroup(css), cft->private_, buffer);
}

static int devcgroup_seq_show(struct seq_file *m, void *v)
{
    struct dev_cgroup *devcgroup = css_to_devcgroup(seq_css(m));
    char line[32];
    rcu_read_lock();
    if (behavior_of(devcgroup) == DEVCG_DEFAULT_ALLOW) {
        struct dev_exception_item all = {};
        all.type = DEV_ALL;
        all.major = all.minor = DEVCG_ANY;
        all.access = ACC_MASK;
        format_exception(line, sizeof(line), &all);
        seq_puts(m, line);
    } else {
        struct dev_exception_item *ex;
        list_for_each_entry_rcu(ex, &devcgroup->exceptions, list) {
            format_exception(line, sizeof(line), ex);
            seq_puts(m, line);
        }
    }
    rcu_read_unlock();
    return 0;
}

int __devcgroup_check_permission(short type, u32 major, u32 minor, short access)
{
    rcu_read_lock();
    // No state before the controller starts: nothing to enforce yet.
    struct dev_cgroup *dev_cgroup = css_to_devcgroup(task_css(current, devices_subsys_id));
    bool ok = !dev_cgroup || rules_allow(behavior_of(dev_cgroup), &dev_cgroup->exceptions,
                                         type, major, minor, access);
    rcu_read_unlock();
    return ok ? 0 : -EPERM;
}

int __devcgroup_inode_permission(struct inode *inode, int mask)
{
    short type = S_ISBLK(inode->i_mode) ? DEV_BLOCK : DEV_CHAR;
    short access = 0;
    if (mask & MAY_WRITE)
        access |= ACC_WRITE;
    if (mask & MAY_READ)
        access |= ACC_READ;
    return __devcgroup_check_permission(type, MAJOR(inode->i_rdev), MINOR(inode->i_rdev), access);
}

int devcgroup_inode_mknod(int mode, dev_t dev)
{
    if (!S_ISBLK(mode) && !S_ISCHR(mode))
        return 0;
    short type = S_ISBLK(mode) ? DEV_BLOCK : DEV_CHAR;
    return __devcgroup_check_permission(type, MAJOR(dev), MINOR(dev), ACC_MKNOD);
}

static struct cftype dev_cgroup_files[] = {
    { .name = "allow", .private_ = DEVCG_ALLOW, .write_string = devcgroup_access_write },
    { .name = "deny", .private_ = DEVCG_DENY, .write_string = devcgroup_access_write },
    { .name = "list", .private_ = DEVCG_LIST, .seq_show = devcgroup_seq_show },
    {}
};

} // extern "C"

struct cgroup_subsys devices_subsys = {
    .css_alloc = devcgroup_css_alloc,
    .css_online = devcgroup_online,
    .css_offline = devcgroup_offline,
    .css_free = devcgroup_css_free,
    .subsys_id = devices_subsys_id,
    .name = "devices",
    .base_cftypes = dev_cgroup_files,
};
