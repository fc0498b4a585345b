// The registered entries of /proc: names, creation and registration,
// lookup and listing of registered directories, and removal, which waits
// for the entry's users (inode.cpp) before the entry leaves.
#include <tovra/fs.h>
#include <tovra/idr.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/timekeeping.h>
#include "internal.h"

extern "C" {

DEFINE_SPINLOCK(proc_subdir_lock);

// The dynamic inode numbers; proc_inum_lock is held only for the
// allocator's calls, whose memory is prepared before.
DEFINE_IDA(proc_inum_ida);
DEFINE_SPINLOCK(proc_inum_lock);

} // extern "C"

namespace {

bool proc_match(unsigned int len, const char *name, const struct proc_dir_entry *de)
{
    return de->namelen == len && !memcmp(name, de->name, len);
}

} // namespace

extern "C" {

// proc_subdir_lock held. Walks the components of name that end in '/'
// from *ret (the root for NULL); leaves the last directory in *ret and the
// last component in *residual.
static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    const char *cp = name;
    struct proc_dir_entry *de = *ret ? *ret : &proc_root;
    const char *next;
    while ((next = strchr(cp, '/')) != nullptr) {
        unsigned int len = (unsigned int)(next - cp);
        struct proc_dir_entry *child = de->subdir;
        while (child && !proc_match(len, cp, child))
            child = child->next;
        if (!child) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        de = child;
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

// A zeroed, unregistered entry named by the last component of name; NULL
// for a bad name or no memory.
static struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name,
                                            umode_t mode, unsigned int nlink)
{
    if (!name || !*name)
        return nullptr;
    const char *fn;
    {
        spin_guard g(&proc_subdir_lock);
        if (__xlate_proc_name(name, parent, &fn) != 0)
            return nullptr;
    }
    // An entry's name is one non-empty component that fits namelen.
    size_t len = strlen(fn);
    if (len == 0 || len > 255)
        return nullptr;
    auto *ent = (struct proc_dir_entry *)kzalloc(sizeof(struct proc_dir_entry) + len + 1,
                                                  GFP_KERNEL);
    if (!ent)
        return nullptr;
    memcpy(ent->name, fn, len + 1);
    ent->namelen = (u8)len;
    ent->mode = mode;
    ent->nlink = nlink;
    atomic_set(&ent->count, 1);
    spin_lock_init(&ent->pde_unload_lock);
    INIT_LIST_HEAD(&ent->pde_openers);
    return ent;
}

} // extern "C"

namespace {

int proc_alloc_inum_checked(unsigned int *inum)
{
    int id;
    for (;;) {
        if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
            return -ENOMEM;
        int err;
        {
            spin_guard g(&proc_inum_lock);
            err = ida_get_new(&proc_inum_ida, &id);
        }
        if (err == -EAGAIN)
            continue;
        if (err)
            return err;
        break;
    }
    if ((unsigned int)id > 0x0FFFFFFFU) {
        spin_guard g(&proc_inum_lock);
        ida_remove(&proc_inum_ida, id);
        return -ENOSPC;
    }
    *inum = PROC_DYNAMIC_FIRST + (unsigned int)id;
    return 0;
}

} // namespace

extern "C" {

static int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
    unsigned int ino;
    int err = proc_alloc_inum_checked(&ino);
    if (err)
        return err;
    dp->low_ino = ino;

    if (S_ISDIR(dp->mode)) {
        dp->proc_fops = &proc_dir_operations;
        dp->proc_iops = &proc_dir_inode_operations;
    } else if (S_ISLNK(dp->mode)) {
        dp->proc_iops = &proc_link_inode_operations;
    } else if (S_ISREG(dp->mode)) {
        dp->proc_iops = &proc_file_inode_operations;
    } else {
        WARN_ON(1);
        proc_free_inum(dp->low_ino);
        return -EINVAL;
    }

    spin_guard g(&proc_subdir_lock);
    if (S_ISDIR(dp->mode))
        dir->nlink++;
    for (struct proc_dir_entry *tmp = dir->subdir; tmp; tmp = tmp->next) {
        // Lengths first: most siblings differ in length already.
        if (proc_match(dp->namelen, dp->name, tmp)) {
            WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
            break;
        }
    }
    dp->next = dir->subdir;
    dp->parent = dir;
    dir->subdir = dp;
    return 0;
}

} // extern "C"

namespace {

void free_proc_entry(struct proc_dir_entry *de)
{
    proc_free_inum(de->low_ino);
    if (S_ISLNK(de->mode))
        kfree(de->data);
    kfree(de);
}

// Frees an entry that never became reachable.
void free_unregistered(struct proc_dir_entry *ent)
{
    if (S_ISLNK(ent->mode))
        kfree(ent->data);
    kfree(ent);
}

// proc_subdir_lock held: unlinks the child of dir named fn; NULL if none.
struct proc_dir_entry *unlink_child_locked(struct proc_dir_entry *dir, const char *fn)
{
    unsigned int len = (unsigned int)strlen(fn);
    for (struct proc_dir_entry **p = &dir->subdir; *p; p = &(*p)->next) {
        if (proc_match(len, fn, *p)) {
            struct proc_dir_entry *de = *p;
            *p = de->next;
            de->next = nullptr;
            return de;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

int proc_alloc_inum(unsigned int *inum)
{
    return proc_alloc_inum_checked(inum);
}

void proc_free_inum(unsigned int inum)
{
    spin_guard g(&proc_inum_lock);
    ida_remove(&proc_inum_ida, (int)(inum - PROC_DYNAMIC_FIRST));
}

void pde_put(struct proc_dir_entry *de)
{
    if (atomic_dec_and_test(&de->count))
        free_proc_entry(de);
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
                                        struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data)
{
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if (!S_ISREG(mode)) {
        WARN_ON(1);
        return nullptr;
    }
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;
    // A regular entry must carry its operations before it is registered.
    if (WARN_ON(!proc_fops))
        return nullptr;
    struct proc_dir_entry *pde = __proc_create(&parent, name, mode, 1);
    if (!pde)
        return nullptr;
    pde->proc_fops = proc_fops;
    pde->data = data;
    if (proc_register(parent, pde) < 0) {
        free_unregistered(pde);
        return nullptr;
    }
    return pde;
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
                                       struct proc_dir_entry *parent, void *data)
{
    if (mode == 0)
        mode = S_IRUGO | S_IXUGO;
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    if (proc_register(parent, ent) < 0) {
        free_unregistered(ent);
        return nullptr;
    }
    return ent;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
                                       struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
                                    const char *dest)
{
    struct proc_dir_entry *ent =
        __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
    if (!ent)
        return nullptr;
    size_t len = strlen(dest);
    ent->data = kmalloc(len + 1, GFP_KERNEL);
    if (!ent->data) {
        kfree(ent);
        return nullptr;
    }
    memcpy(ent->data, dest, len + 1);
    ent->size = (loff_t)len;
    if (proc_register(parent, ent) < 0) {
        free_unregistered(ent);
        return nullptr;
    }
    return ent;
}

void proc_set_size(struct proc_dir_entry *de, loff_t size)
{
    de->size = size;
}

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

void *PDE_DATA(const struct inode *inode)
{
    return PDE(inode)->data;
}

void *proc_get_parent_data(const struct inode *inode)
{
    return PDE(inode)->parent->data;
}

struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
    (void)dir;
    struct proc_dir_entry *found = nullptr;
    {
        spin_guard g(&proc_subdir_lock);
        for (struct proc_dir_entry *p = de->subdir; p; p = p->next) {
            if (proc_match(dentry->d_name.len, (const char *)dentry->d_name.name, p)) {
                found = pde_get(p);
                break;
            }
        }
    }
    if (!found)
        return (struct dentry *)ERR_PTR(-ENOENT);
    struct inode *inode = proc_get_inode(dir->i_sb, found);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOMEM);
    d_set_d_op(dentry, &simple_dentry_operations);
    d_add(dentry, inode);
    return nullptr;
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    (void)flags;
    return proc_lookup_de(PDE(dir), dir, dentry);
}

int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
    if (!dir_emit_dots(file, ctx))
        return 0;

    spin_lock(&proc_subdir_lock);
    de = de->subdir;
    for (loff_t i = ctx->pos - 2; i > 0 && de; i--)
        de = de->next;
    if (!de) {
        spin_unlock(&proc_subdir_lock);
        return 0;
    }
    do {
        pde_get(de);
        spin_unlock(&proc_subdir_lock);
        if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
            pde_put(de);
            return 0;
        }
        spin_lock(&proc_subdir_lock);
        ctx->pos++;
        struct proc_dir_entry *next = de->next;
        // The tree still holds a reference while de is linked, and an
        // unlinked entry has next cleared: the last put cannot happen with
        // the lock held unless de left the tree meanwhile.
        if (atomic_dec_and_test(&de->count)) {
            spin_unlock(&proc_subdir_lock);
            free_proc_entry(de);
            return 1;
        }
        de = next;
    } while (de);
    spin_unlock(&proc_subdir_lock);
    return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    return proc_readdir_de(PDE(inode), file, ctx);
}

// Locks: proc_subdir_lock is dropped around the run-down, which sleeps.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    struct proc_dir_entry *de = nullptr;
    const char *fn = name;
    {
        spin_guard g(&proc_subdir_lock);
        if (__xlate_proc_name(name, &parent, &fn) != 0)
            return;
        de = unlink_child_locked(parent, fn);
    }
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }

    proc_entry_rundown(de);

    {
        spin_guard g(&proc_subdir_lock);
        if (S_ISDIR(de->mode))
            parent->nlink--;
        de->nlink = 0;
        WARN(de->subdir != nullptr,
             "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__,
             de->parent->name, de->name, de->subdir ? de->subdir->name : "");
    }
    pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    struct proc_dir_entry *root = nullptr;
    const char *fn = name;
    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    root = unlink_child_locked(parent, fn);
    if (!root) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    struct proc_dir_entry *de = root;
    for (;;) {
        struct proc_dir_entry *next = de->subdir;
        if (next) {
            de->subdir = next->next;
            next->next = nullptr;
            de = next;
            continue;
        }
        spin_unlock(&proc_subdir_lock);

        proc_entry_rundown(de);
        next = de->parent;
        spin_lock(&proc_subdir_lock);
        if (S_ISDIR(de->mode))
            next->nlink--;
        de->nlink = 0;
        if (de == root)
            break;
        spin_unlock(&proc_subdir_lock);
        pde_put(de);
        spin_lock(&proc_subdir_lock);
        de = next;
    }
    spin_unlock(&proc_subdir_lock);
    pde_put(root);
    return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
    if (de)
        remove_proc_subtree(de->name, de->parent);
}

} // extern "C"
