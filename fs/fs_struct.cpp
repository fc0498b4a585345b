// Root, working directory and umask of tasks: the shared record, its
// copies on fork and unshare, and the replacements of pivot_root.
#include <tovra/fs.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/syscalls.h>

extern "C" {

// A record holds one counted reference on each of its two paths, and a count of the tasks sharing
// it. The spinlock serializes path changes, while the sequence count, raised around each change,
// lets lockless readers notice one and retry. Setters take the new reference first and drop the
// old one last; whoever brings the user count to zero frees the record.
struct fs_struct init_fs = {
    .users = 1,
    .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
    .seq = SEQCNT_ZERO(init_fs.seq),
    .umask = 0022,
    .in_exec = 0,
    .root = {},
    .pwd = {},
};

void set_fs_root(struct fs_struct *fs, const struct path *path)
{
    path_get(path);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    struct path old = fs->root;
    fs->root = *path;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    // Dropping may end an unmount: never under the lock.
    if (old.dentry)
        path_put(&old);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
    path_get(path);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    struct path old = fs->pwd;
    fs->pwd = *path;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    // The path may still be empty, as in init_fs, and then there is no reference to drop.
    if (old.dentry)
        path_put(&old);
}

void get_fs_root(struct fs_struct *fs, struct path *root)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    // Taken under the lock: a concurrent set_fs_root could otherwise drop the last reference
    // between the copy and this get.
    path_get(root);
    spin_unlock(&fs->lock);
}

void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}

} // extern "C"

extern "C" {

static bool replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
    // Both must match, since one dentry can be reached through several mounts.
    if (p->dentry != old->dentry || p->mnt != old->mnt)
        return false;
    *p = *new_path;
    return true;
}

} // extern "C"

extern "C" {

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
    int count = 0;
    struct task_struct *g, *p;
    read_lock(&tasklist_lock);
    do_each_thread(g, p) {
        // Keeps exit_fs and unshare_fs_struct from detaching and freeing the record while it is
        // used here.
        task_lock(p);
        struct fs_struct *fs = p->fs;
        if (fs) {
            int hits = 0;
            spin_lock(&fs->lock);
            write_seqcount_begin(&fs->seq);
            hits += replace_path(&fs->root, old_root, new_root);
            hits += replace_path(&fs->pwd, old_root, new_root);
            write_seqcount_end(&fs->seq);
            // A record with both paths on old_root gives two hits, so new_root gains two
            // references and two old ones are owed. Tasks sharing the record add none, as it no
            // longer matches.
            while (hits--) {
                count++;
                path_get(new_root);
            }
            spin_unlock(&fs->lock);
        }
        task_unlock(p);
    } while_each_thread(g, p);
    read_unlock(&tasklist_lock);
    while (count--)
        path_put(old_root);
}

void free_fs_struct(struct fs_struct *fs)
{
    path_put(&fs->root);
    path_put(&fs->pwd);
    kmem_cache_free(fs_cachep, fs);
}

void exit_fs(struct task_struct *tsk)
{
    struct fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    task_lock(tsk);
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    // With two users this leaves 1 and kill is 0; the last user leaves 0 and frees outside the
    // locks.
    int kill = !--fs->users;
    spin_unlock(&fs->lock);
    task_unlock(tsk);
    if (kill)
        free_fs_struct(fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
    struct fs_struct *fs = (struct fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
    if (!fs)
        return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    spin_lock_init(&fs->lock);
    seqcount_init(&fs->seq);
    fs->umask = old->umask;

    // Held over both copies, so the new record gets a matching root and pwd with references of its
    // own.
    spin_lock(&old->lock);
    fs->root = old->root;
    path_get(&fs->root);
    fs->pwd = old->pwd;
    path_get(&fs->pwd);
    spin_unlock(&old->lock);
    return fs;
}

int unshare_fs_struct(void)
{
    struct fs_struct *fs = current->fs;
    // Allocated before the locks because GFP_KERNEL may sleep; on failure the task keeps its old
    // record.
    struct fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;
    task_lock(current);
    spin_lock(&fs->lock);
    int kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->lock);
    task_unlock(current);
    if (kill)
        free_fs_struct(fs);
    return 0;
}

int current_umask(void)
{
    return current->fs->umask;
}

// The old mask is returned; only the permission bits are kept.
long sys_umask(int mask)
{
    // The exchange is atomic without the lock; a mask of 01022 is stored as 0022.
    return xchg(&current->fs->umask, mask & 0777);
}

} // extern "C"
