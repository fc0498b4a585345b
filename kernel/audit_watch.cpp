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

struct audit_watch {
    atomic_t count;
    dev_t dev;                  // -1 unknown
    char *path;                 // absolute, owned
    unsigned long ino;          // -1 unknown
    struct audit_parent *parent;
    struct list_head wlist;     // in the parent's watches
    struct list_head rules;     // through each rule's rlist
};

extern "C" {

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
    if (path[0] != '/' || path[len - 1] == '/' || krule->listnr != AULIST_EXIT ||
        op != Audit_equal || krule->inode_f || krule->watch || krule->tree)
        return -EINVAL;
    // FIXME(#73): watches need the notification group; until then they are refused.
    return -EOPNOTSUPP;
    struct audit_watch *watch = audit_init_watch(path);
    if (IS_ERR(watch))
        return (int)PTR_ERR(watch);
    audit_get_watch(watch);
    krule->watch = watch;
    return 0;
}

int audit_add_watch(struct audit_krule *krule, struct list_head **list)
{
    return -EOPNOTSUPP;
}

void audit_remove_watch_rule(struct audit_krule *krule)
{
}

} // extern "C"
