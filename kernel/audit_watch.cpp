// Audit file watches: a rule's watch on one path, kept per parent directory
// with a notification mark on it, and the rules moved to the new inode when
// the file under that path is created, deleted or renamed.
#include <tovra/audit.h>
#include "audit_internal.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/fs.h>
#include <tovra/fs_inode.h>
#include <tovra/dcache.h>
#include <tovra/namei.h>
#include <tovra/fsnotify_backend.h>

struct audit_watch {
    atomic_t count;
    dev_t dev;                  // -1 unknown
    char *path;                 // absolute, owned
    unsigned long ino;          // -1 unknown
    struct audit_parent *parent;    // referenced while attached
    struct list_head wlist;     // in the parent's watches
    struct list_head rules;     // through each rule's rlist
};

// A watched directory; it lives as long as its mark.
struct audit_parent {
    struct list_head watches;   // under audit_filter_mutex
    struct fsnotify_mark mark;
};

#define AUDIT_FS_WATCH (FSN_MOVED_FROM | FSN_MOVED_TO | FSN_CREATE | FSN_DELETE | \
                        FSN_DELETE_SELF | FSN_MOVE_SELF | FSN_ON_CHILD)
static_assert(AUDIT_FS_WATCH == 0x08000fc0);

extern "C" {

struct fsnotify_group *audit_watch_group;

static void audit_free_parent(struct audit_parent *parent)
{
    WARN_ON(!list_empty(&parent->watches));
    kfree(parent);
}

static void audit_watch_free_mark(struct fsnotify_mark *entry)
{
    audit_free_parent(container_of(entry, struct audit_parent, mark));
}

static void audit_get_parent(struct audit_parent *parent)
{
    fsnotify_get_mark(&parent->mark);
}

static void audit_put_parent(struct audit_parent *parent)
{
    fsnotify_put_mark(&parent->mark);
}

// The parent of inode, referenced, or NULL.
static struct audit_parent *audit_find_parent(struct inode *inode)
{
    struct fsnotify_mark *entry = fsnotify_find_inode_mark(audit_watch_group, inode);
    return entry ? container_of(entry, struct audit_parent, mark) : nullptr;
}

static struct audit_watch *audit_init_watch(char *path)
{
    auto *watch = (struct audit_watch *)kzalloc(sizeof(struct audit_watch), GFP_KERNEL);
    if (!watch)
        return (struct audit_watch *)ERR_PTR(-ENOMEM);
    INIT_LIST_HEAD(&watch->rules);
    INIT_LIST_HEAD(&watch->wlist);
    atomic_set(&watch->count, 1);
    watch->path = path;
    watch->dev = (dev_t)-1;
    watch->ino = (unsigned long)-1;
    return watch;
}

void audit_get_watch(struct audit_watch *watch)
{
    atomic_inc(&watch->count);
}

void audit_put_watch(struct audit_watch *watch)
{
    if (!atomic_dec_and_test(&watch->count))
        return;
    WARN_ON(watch->parent);
    WARN_ON(!list_empty(&watch->rules));
    kfree(watch->path);
    kfree(watch);
}

char *audit_watch_path(struct audit_watch *watch)
{
    return watch->path;
}

int audit_watch_compare(struct audit_watch *watch, unsigned long ino, dev_t dev)
{
    return watch->ino != (unsigned long)-1 && watch->ino == ino && watch->dev == dev;
}

int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op)
{
    // The path is checked first: a malformed rule is malformed everywhere.
    if (path[0] != '/' || path[len - 1] == '/' || krule->listnr != AULIST_EXIT ||
        op != Audit_equal || krule->inode_f || krule->watch || krule->tree)
        return -EINVAL;
    if (!audit_watch_group)
        return -EOPNOTSUPP;
    struct audit_watch *watch = audit_init_watch(path);
    if (IS_ERR(watch))
        return (int)PTR_ERR(watch);
    audit_get_watch(watch);     // the rule's; the first is the watch's own
    krule->watch = watch;
    return 0;
}

// Unlinks a watch from its parent; drops the parent's and its own reference.
static void audit_remove_watch(struct audit_watch *watch)
{
    list_del(&watch->wlist);
    audit_put_parent(watch->parent);
    watch->parent = nullptr;
    audit_put_watch(watch);
}

static void audit_watch_log_rule_change(struct audit_krule *r, struct audit_watch *w,
                                        const char *op)
{
    if (audit_enabled == AUDIT_OFF)
        return;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_NOFS, AUREC_CONFIG_CHANGE);
    if (!ab)
        return;
    audit_log_format(ab, "auid=%u ses=%u op=", audit_current_loginuid(),
                     audit_current_sessionid());
    audit_log_string(ab, op);
    audit_log_format(ab, " path=");
    audit_log_untrustedstring(ab, w->path);
    audit_log_key(ab, r->filterkey);
    audit_log_format(ab, " list=%d res=1", (int)r->listnr);
    audit_log_end(ab);
}

// A copy of a watch with its inode and parent (referenced).
static struct audit_watch *audit_dupe_watch(struct audit_watch *old)
{
    char *path = kstrdup(old->path, GFP_NOFS);
    if (!path)
        return (struct audit_watch *)ERR_PTR(-ENOMEM);
    struct audit_watch *w = audit_init_watch(path);
    if (IS_ERR(w)) {
        kfree(path);
        return w;
    }
    w->dev = old->dev;
    w->ino = old->ino;
    audit_get_parent(old->parent);
    w->parent = old->parent;
    return w;
}

// The first watch of parent named dname moves to a new inode (or to none):
// its rules are copied onto a new watch in the bucket of that inode.
static void audit_update_watch(struct audit_parent *parent, const unsigned char *dname,
                               dev_t dev, unsigned long ino, bool invalidating)
{
    mutex_lock(&audit_filter_mutex);
    struct audit_watch *owatch, *nextw, *nwatch = nullptr;
    list_for_each_entry_safe(owatch, nextw, &parent->watches, wlist) {
        if (audit_compare_dname_path((const char *)dname, owatch->path, -1))
            continue;
        // The current call is judged before the rules leave the old inode.
        if (invalidating && !audit_dummy_context())
            audit_filter_inodes(current, current->audit_context);
        nwatch = audit_dupe_watch(owatch);
        if (IS_ERR(nwatch)) {
            mutex_unlock(&audit_filter_mutex);
            audit_panic("error updating watch, skipping");
            return;
        }
        nwatch->dev = dev;
        nwatch->ino = ino;
        struct audit_krule *r, *nextr;
        list_for_each_entry_safe(r, nextr, &owatch->rules, rlist) {
            struct audit_entry *oentry = container_of(r, struct audit_entry, rule);
            list_del(&r->rlist);
            list_del_rcu(&oentry->list);
            struct audit_entry *nentry = audit_dupe_rule(r);
            if (IS_ERR(nentry)) {
                list_del(&r->list);
                audit_rule_unlisted(r);
                audit_panic("error updating watch, removing");
            } else {
                audit_put_watch(nentry->rule.watch);    // the copy's on the old watch
                audit_get_watch(nwatch);
                nentry->rule.watch = nwatch;
                list_add(&nentry->rule.rlist, &nwatch->rules);
                list_add_rcu(&nentry->list, &audit_inode_hash[audit_hash_ino((u32)ino)]);
                list_replace(&r->list, &nentry->rule.list);
            }
            audit_watch_log_rule_change(r, owatch, "updated rules");
            call_rcu(&oentry->rcu, audit_free_rule_rcu);
        }
        audit_remove_watch(owatch);
        list_add(&nwatch->wlist, &parent->watches);
        break;      // an event concerns one name
    }
    mutex_unlock(&audit_filter_mutex);
}

// The parent directory went away: so do its watches and their rules.
static void audit_remove_parent_watches(struct audit_parent *parent)
{
    mutex_lock(&audit_filter_mutex);
    struct audit_watch *w, *nextw;
    list_for_each_entry_safe(w, nextw, &parent->watches, wlist) {
        struct audit_krule *r, *nextr;
        list_for_each_entry_safe(r, nextr, &w->rules, rlist) {
            struct audit_entry *e = container_of(r, struct audit_entry, rule);
            audit_watch_log_rule_change(r, w, "remove rule");
            list_del(&r->rlist);
            list_del(&r->list);
            list_del_rcu(&e->list);
            audit_rule_unlisted(r);
            call_rcu(&e->rcu, audit_free_rule_rcu);
        }
        audit_remove_watch(w);
    }
    mutex_unlock(&audit_filter_mutex);
    fsnotify_destroy_mark(&parent->mark, audit_watch_group);
}

static struct audit_parent *audit_init_parent(struct inode *inode)
{
    auto *parent = (struct audit_parent *)kzalloc(sizeof(struct audit_parent), GFP_KERNEL);
    if (!parent)
        return (struct audit_parent *)ERR_PTR(-ENOMEM);
    INIT_LIST_HEAD(&parent->watches);
    fsnotify_init_mark(&parent->mark, audit_watch_free_mark);
    parent->mark.mask = AUDIT_FS_WATCH;
    if (int err = fsnotify_add_mark(&parent->mark, audit_watch_group, inode, nullptr, 0); err) {
        audit_free_parent(parent);
        return (struct audit_parent *)ERR_PTR(err);
    }
    return parent;
}

// Called with audit_filter_mutex held.
static void audit_add_to_parent(struct audit_krule *krule, struct audit_parent *parent)
{
    struct audit_watch *watch = krule->watch, *w;
    bool found = false;
    list_for_each_entry(w, &parent->watches, wlist) {
        if (strcmp(watch->path, w->path))
            continue;
        found = true;
        // The temporary watch goes with both its references.
        audit_put_watch(watch);
        audit_put_watch(watch);
        audit_get_watch(w);
        krule->watch = watch = w;
        break;
    }
    if (!found) {
        audit_get_parent(parent);
        watch->parent = parent;
        list_add(&watch->wlist, &parent->watches);
    }
    list_add(&krule->rlist, &watch->rules);
}

int audit_add_watch(struct audit_krule *krule, struct list_head **list, struct path *parent_path)
{
    struct audit_watch *watch = krule->watch;
    *parent_path = {};
    // The lookup may sleep on the file system: not under the rule lock.
    mutex_unlock(&audit_filter_mutex);
    struct dentry *d = kern_path_locked(watch->path, parent_path);
    if (IS_ERR(d)) {
        *parent_path = {};
        mutex_lock(&audit_filter_mutex);
        return (int)PTR_ERR(d);
    }
    mutex_unlock(&parent_path->dentry->d_inode->i_mutex);
    if (d->d_inode) {
        watch->dev = d->d_inode->i_sb->s_dev;
        watch->ino = d->d_inode->i_ino;
    }
    dput(d);
    mutex_lock(&audit_filter_mutex);

    // The parent's path stays the caller's to drop: when the directory was
    // removed meanwhile, that put is the last, and the directory's end
    // reaches this watch's new mark, which takes the rule lock.
    struct inode *dir = parent_path->dentry->d_inode;
    struct audit_parent *parent = audit_find_parent(dir);
    // A parent without watches is one whose directory moved away: its
    // handler detached them under this lock and destroys the mark after
    // it. A watch joining it would never hear of its file, and would hold
    // the parent's last reference. That destroy is done here (a second is
    // harmless; the directory is ours until the caller drops it) and the
    // watch gets a mark of its own.
    if (parent && list_empty(&parent->watches)) {
        fsnotify_destroy_mark(&parent->mark, audit_watch_group);
        audit_put_parent(parent);
        parent = nullptr;
    }
    if (!parent) {
        parent = audit_init_parent(dir);
        if (IS_ERR(parent))
            return (int)PTR_ERR(parent);
    }
    audit_add_to_parent(krule, parent);
    audit_put_parent(parent);   // the search's or the creation's
    *list = &audit_inode_hash[audit_hash_ino((u32)krule->watch->ino)];
    return 0;
}

// Called with audit_filter_mutex held.
void audit_remove_watch_rule(struct audit_krule *krule)
{
    struct audit_watch *watch = krule->watch;
    struct audit_parent *parent = watch->parent;
    list_del(&krule->rlist);
    if (!list_empty(&watch->rules))
        return;
    audit_remove_watch(watch);
    if (list_empty(&parent->watches)) {
        audit_get_parent(parent);
        fsnotify_destroy_mark(&parent->mark, audit_watch_group);
        audit_put_parent(parent);
    }
}

static int audit_watch_handle_event(struct fsnotify_group *group, struct inode *to_tell,
                                    struct fsnotify_mark *inode_mark,
                                    struct fsnotify_mark *vfsmount_mark, u32 mask, void *data,
                                    int data_type, const unsigned char *dname, u32 cookie)
{
    auto *parent = container_of(inode_mark, struct audit_parent, mark);
    struct inode *inode = nullptr;
    if (data_type == FSNOTIFY_EVENT_PATH)
        inode = ((struct path *)data)->dentry->d_inode;
    else if (data_type == FSNOTIFY_EVENT_INODE)
        inode = (struct inode *)data;
    if ((mask & (FSN_CREATE | FSN_MOVED_TO)) && inode && dname)
        audit_update_watch(parent, dname, inode->i_sb->s_dev, inode->i_ino, false);
    else if ((mask & (FSN_DELETE | FSN_MOVED_FROM)) && dname)
        audit_update_watch(parent, dname, (dev_t)-1, (unsigned long)-1, true);
    else if (mask & (FSN_DELETE_SELF | FSN_UNMOUNT | FSN_MOVE_SELF))
        audit_remove_parent_watches(parent);
    return 0;
}

extern const struct fsnotify_ops audit_watch_fsnotify_ops = {
    .handle_event = audit_watch_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
};

static int __init audit_watch_init(void)
{
    struct fsnotify_group *g = fsnotify_alloc_group(&audit_watch_fsnotify_ops);
    if (IS_ERR_OR_NULL(g)) {
        audit_panic("cannot create audit fsnotify group");
        return 0;
    }
    audit_watch_group = g;
    return 0;
}
device_initcall(audit_watch_init);

} // extern "C"
