// In-kernel tests of the mount tree: mount IDs, stacked mounts and the
// hash lookup, references of attached and detached mounts, busy, lazy and
// expiring unmounts, namespace copies, the file-system context of tasks
// and the module pin of a file-system type; and of the simple library's
// directory cursor and buffers.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/ramfs.h>
#include <tovra/readdir.h>
#include <tovra/nsproxy.h>
#include <tovra/user_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/ktest_fs.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <uapi/tovra/fcntl.h>
#include "mount.h"

namespace {

using ktest_fs::ensure_dir;

// Shutdowns of counted_type instances. The mount tests set it back to 0 and the pinning test
// compares against a saved value, so tests that use it must not run at the same time.
int kills;

void counted_kill(struct super_block *sb)
{
    kills++;
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

// mount_nodev makes a fresh super block for every mount, so mounting "a" and "b" gives two
// instances and the counter can tell their ends apart.
struct dentry *counted_mount(struct file_system_type *type, int flags, const char *dev,
                             void *data)
{
    return mount_nodev(type, flags, data, ramfs_fill_super);
}

// Tests that mount it by name register it first and unregister it at their end, so that the next
// test can register it again.
struct file_system_type counted_type = {
    .name = "ktest_counted",
    .mount = counted_mount,
    .kill_sb = counted_kill,
};

// The address-limit guard lives until the function returns, so the system call runs wholly under
// it and takes the kernel string as a user pointer.
long umount_k(const char *name, int flags)
{
    ktest_fs::kernel_ds ds;
    return sys_umount(as_user_ptr((char *)name), flags);
}

long mount_k(const char *dev, const char *dir, const char *type, unsigned long flags)
{
    return do_mount(dev, dir, type, flags, nullptr);
}

// Returns the topmost mount at the path with a reference the caller must drop with mntput, or null
// if the walk fails.
struct vfsmount *mount_at(const char *dir)
{
    struct path p;
    if (kern_path(dir, LOOKUP_FOLLOW, &p))
        return nullptr;
    struct vfsmount *m = p.mnt;
    // Taken before path_put, which drops the walk's own reference; in the other order the mount
    // could go away in between.
    mntget(m);
    path_put(&p);
    return m;
}

// Walks the list without a lock, so the number holds only while nobody mounts or unmounts in the
// namespace.
int mounts_in(struct mnt_namespace *ns)
{
    int n = 0;
    struct mount *m;
    list_for_each_entry(m, &ns->list, mnt_list)
        n++;
    return n;
}

} // namespace

// An instance pins its type's module through get_filesystem; put_filesystem
// drops that pin, so it is taken even of a module already going (its user
// still holds the reference of get_fs_type).
KTEST(mount, a_type_reference_pairs_with_its_put)
{
    static struct module mod;
    // The module is static and outlives one run, so it is cleared before use. It never went
    // through the module loader, so the per-CPU counters are allocated by hand.
    mod = {};
    strlcpy(mod.name, "kt_fsmod", sizeof(mod.name));
    mod.refptr = alloc_percpu(struct module_ref);
    KASSERT(mod.refptr);
    struct file_system_type type = { .name = "kt_fsmod", .owner = &mod };
    static const enum module_state states[] = { MODULE_STATE_LIVE, MODULE_STATE_GOING };
    for (enum module_state state : states) {
        mod.state = state;
        get_filesystem(&type);
        KEXPECT_EQ(module_refcount(&mod), 1ul, "state %d", (int)state);
        put_filesystem(&type);
        KEXPECT_EQ(module_refcount(&mod), 0ul, "state %d", (int)state);
    }
    free_percpu(mod.refptr);
}

// Allocation takes the lowest free ID. With 20, 21 and 22 handed out in rising order, nothing
// below 21 is free, so freeing 21 makes it the next one given. This needs no other mount to come
// or go meanwhile.
KTEST(mount, ids_start_low_and_freed_ones_come_back_first)
{
    struct vfsmount *m[3];
    for (auto &x : m) {
        x = kern_mount(&ramfs_fs_type);
        KASSERT(!IS_ERR(x));
    }
    int ids[3];
    for (int i = 0; i < 3; i++)
        ids[i] = real_mount(m[i])->mnt_id;
    KEXPECT(ids[0] < ids[1] && ids[1] < ids[2]);
    kern_unmount(m[1]);
    struct vfsmount *again = kern_mount(&ramfs_fs_type);
    KASSERT(!IS_ERR(again));
    KEXPECT_EQ(real_mount(again)->mnt_id, ids[1], "the freed ID is reused");
    KEXPECT(real_mount(again)->mnt.mnt_flags & MNT_INTERNAL);
    kern_unmount(again);
    kern_unmount(m[0]);
    kern_unmount(m[2]);
}

KTEST(mount, stacked_mounts_are_found_top_first_and_unmounted_in_turn)
{
    KASSERT(register_filesystem(&counted_type) == 0);
    KASSERT(ensure_dir("/ktest_stack") == 0);
    struct path under;
    // Resolved before anything is mounted, so this path keeps naming the covered directory. It
    // serves as the lookup key for the bottom mount throughout the test.
    KASSERT(kern_path("/ktest_stack", 0, &under) == 0);
    KEXPECT(!lookup_mnt(&under), "nothing mounted yet");
    kills = 0;

    KASSERT(mount_k("a", "/ktest_stack", "ktest_counted", 0) == 0);
    KASSERT(mount_k("b", "/ktest_stack", "ktest_counted", 0) == 0);
    // lookup_mnt returns a reference, dropped further down just before the last unmount.
    struct vfsmount *first = lookup_mnt(&under);
    KASSERT(first);
    // Borrows the reference held in first and takes none of its own, so it needs no path_put.
    struct path first_root = { first, first->mnt_root };
    struct vfsmount *second = lookup_mnt(&first_root);
    KASSERT(second, "the second mount sits on the first one's root");
    KEXPECT(!strcmp(real_mount(second)->mnt_devname, "b"));
    struct vfsmount *walked = mount_at("/ktest_stack");
    KEXPECT_EQ(walked, second, "a path walk ends on the top");
    // Both extra references to the top mount must go before the plain umount below, which would
    // otherwise fail with -EBUSY.
    mntput(walked);
    mntput(second);
    KEXPECT_EQ(kills, 0, "dropping extra references of attached mounts frees nothing");

    KEXPECT_EQ(umount_k("/ktest_stack", 0), 0);
    KEXPECT_EQ(kills, 1, "the top goes first");
    walked = mount_at("/ktest_stack");
    KEXPECT_EQ(walked, first);
    mntput(walked);
    mntput(first);
    KEXPECT_EQ(umount_k("/ktest_stack", 0), 0);
    KEXPECT_EQ(kills, 2);
    KEXPECT(!lookup_mnt(&under));
    KEXPECT(!d_mountpoint(under.dentry), "the mount-point mark goes with the last mount");
    path_put(&under);
    KEXPECT_EQ(unregister_filesystem(&counted_type), 0);
}

KTEST(mount, busy_lazy_and_expiring_unmounts)
{
    KASSERT(register_filesystem(&counted_type) == 0);
    KASSERT(ensure_dir("/ktest_busy") == 0);
    kills = 0;
    KASSERT(mount_k("a", "/ktest_busy", "ktest_counted", 0) == 0);
    struct path inside;
    // The walk enters the new mount, so this path holds a reference on it, which is what makes the
    // plain umount fail.
    KASSERT(kern_path("/ktest_busy", LOOKUP_FOLLOW, &inside) == 0);
    KEXPECT_EQ(umount_k("/ktest_busy", 0), -EBUSY, "a reference is held");
    KEXPECT_EQ(umount_k("/ktest_busy", MNT_DETACH), 0, "lazily");
    KEXPECT_EQ(kills, 0, "still referenced");
    // The held path keeps the mount structure valid, so it can still be read after the detach.
    KEXPECT(!real_mount(inside.mnt)->mnt_ns, "out of the namespace");
    path_put(&inside);
    KEXPECT_EQ(kills, 1, "the last reference ends it");

    KASSERT(mount_k("b", "/ktest_busy", "ktest_counted", 0) == 0);
    // Expiry takes two calls: the first only marks the mount and returns -EAGAIN, the second
    // unmounts it if the mark is still there.
    KEXPECT_EQ(umount_k("/ktest_busy", MNT_EXPIRE), -EAGAIN, "the first pass marks");
    KEXPECT_EQ(umount_k("/ktest_busy", MNT_EXPIRE), 0, "unused since: expired");
    KEXPECT_EQ(kills, 2);

    KASSERT(mount_k("c", "/ktest_busy", "ktest_counted", 0) == 0);
    KEXPECT_EQ(umount_k("/ktest_busy", MNT_EXPIRE), -EAGAIN);
    // One walk in and out counts as a use. The next call therefore finds no mark, sets it anew and
    // returns -EAGAIN, and only the one after it unmounts.
    struct vfsmount *used = mount_at("/ktest_busy");
    mntput(used);
    KEXPECT_EQ(umount_k("/ktest_busy", MNT_EXPIRE), -EAGAIN, "a use cleared the mark");
    KEXPECT_EQ(umount_k("/ktest_busy", MNT_EXPIRE), 0);
    KEXPECT_EQ(kills, 3);
    KEXPECT_EQ(unregister_filesystem(&counted_type), 0);
}

KTEST(mount, namespace_copy_has_its_own_tree_and_moves_root_and_pwd)
{
    KASSERT(register_filesystem(&counted_type) == 0);
    KASSERT(ensure_dir("/ktest_ns") == 0);
    kills = 0;
    KASSERT(mount_k("a", "/ktest_ns", "ktest_counted", 0) == 0);
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    // A private copy of the context, so that the namespace copy moves this one's root and pwd and
    // leaves the running thread where it is.
    struct fs_struct *fs = copy_fs_struct(current->fs);
    KASSERT(fs);
    // Without CLONE_NEWNS the same namespace comes back with one more reference, which the put
    // below returns.
    KEXPECT_EQ(copy_mnt_ns(0, ns, &init_user_ns, fs), ns, "shared without CLONE_NEWNS");
    put_mnt_ns(ns);

    struct mnt_namespace *copy = copy_mnt_ns(CLONE_NEWNS, ns, &init_user_ns, fs);
    KASSERT(!IS_ERR(copy));
    KEXPECT(copy != ns);
    KEXPECT(copy->seq > ns->seq, "a later sequence number");
    KEXPECT_EQ(mounts_in(copy), mounts_in(ns), "every mount copied");
    KEXPECT_EQ(fs->root.mnt, &copy->root->mnt, "the root moved into the copy");
    KEXPECT_EQ(fs->pwd.mnt, &copy->root->mnt);
    KEXPECT(current->fs->root.mnt != fs->root.mnt, "the original context kept its root");
    struct mount *m;
    bool found = false;
    list_for_each_entry(m, &copy->list, mnt_list)
        found |= m->mnt.mnt_sb->s_type == &counted_type && m->mnt_ns == copy;
    KEXPECT(found, "the test mount has a copy in the copy");

    // The path is resolved in the thread's own namespace, so only the original mount goes. Its
    // twin in the copy shares the super block and keeps it alive.
    KEXPECT_EQ(umount_k("/ktest_ns", 0), 0);
    KEXPECT_EQ(kills, 0, "the copy keeps the instance alive");
    // The context's root and pwd point into the copy, so their references are given up before the
    // namespace itself.
    free_fs_struct(fs);
    put_mnt_ns(copy);
    KEXPECT_EQ(kills, 1, "released with the namespace");
    KEXPECT_EQ(unregister_filesystem(&counted_type), 0);
}

KTEST(mount, unshared_context_and_chroot_refs_touch_only_matching_tasks)
{
    struct vfsmount *a = kern_mount(&ramfs_fs_type);
    struct vfsmount *b = kern_mount(&ramfs_fs_type);
    KASSERT(!IS_ERR(a) && !IS_ERR(b));
    struct path pa = { a, a->mnt_root }, pb = { b, b->mnt_root };

    // A share of the record held here keeps it from being freed by the
    // unshare when this thread was its only user.
    struct fs_struct *shared = current->fs;
    spin_lock(&shared->lock);
    // Counts the share just added. With one user before, users is 2; the unshare takes the
    // thread's own share away and leaves 1, which is users - 1.
    int users = ++shared->users;
    spin_unlock(&shared->lock);
    KASSERT(unshare_fs_struct() == 0);
    struct fs_struct *mine = current->fs;
    KEXPECT(mine != shared);
    KEXPECT_EQ(shared->users, users - 1);
    KEXPECT_EQ(mine->users, 1);
    KEXPECT_EQ(mine->umask, shared->umask);
    KEXPECT(path_equal(&mine->root, &shared->root));

    struct path old_root = mine->root;
    // The structure assignment above copies only pointers. The reference is needed because
    // set_fs_root gives up the one the context held, and the path is used again at the end.
    path_get(&old_root);
    set_fs_root(mine, &pa);
    set_fs_pwd(mine, &pa);
    KEXPECT(!path_equal(&shared->root, &pa), "the sharers are not affected");
    // Replaces root and pwd wherever they equal the first path. Only this thread was moved there,
    // so the shared record must keep its old root.
    chroot_fs_refs(&pa, &pb);
    KEXPECT(path_equal(&mine->root, &pb), "root replaced");
    KEXPECT(path_equal(&mine->pwd, &pb), "pwd equal to the old root replaced too");
    KEXPECT(path_equal(&shared->root, &old_root), "others untouched");

    // Moves the thread off the test mounts before they are unmounted. It keeps its unshared record
    // afterwards.
    set_fs_root(mine, &old_root);
    set_fs_pwd(mine, &old_root);
    path_put(&old_root);
    spin_lock(&shared->lock);
    // The decision is made under the lock, but the record is freed after the unlock, since the
    // lock lies inside it.
    bool last = !--shared->users;
    spin_unlock(&shared->lock);
    if (last)
        free_fs_struct(shared);
    kern_unmount(a);
    kern_unmount(b);
}

namespace {

// A lazy umount held between its checks and the unmount, while a thread
// chrooted into the locked mount pivots its root.
struct umount_window {
    // The mount whose unmount is to be held; null means hold none.
    struct vfsmount *target;
    struct vfsmount *locked;
    // Signalled in the order checked, pivoted, go, done: the umount reaches the hook, the pivot
    // runs, the umount is let on, and it returns.
    struct completion checked, go, done, pivoted;
    long ret, pivot_ret;
} uwin;

// The hook sees other unmounts too and lets them pass at once; only the target waits.
void hold_checked_umount(struct vfsmount *mnt)
{
    if (mnt != READ_ONCE(uwin.target))
        return;
    // Cleared so that the hook holds the target only once.
    WRITE_ONCE(uwin.target, nullptr);
    complete(&uwin.checked);
    wait_for_completion(&uwin.go);
}

int lazy_umount_fn(void *)
{
    // Lazy, because the test holds its own reference on this mount and a plain umount would fail
    // as busy before the lock mattered.
    uwin.ret = umount_k("/ktest_lock/new", MNT_DETACH);
    complete(&uwin.done);
    // Stays alive until kthread_stop, so the task pointer held by the test remains valid.
    return locking_ktest::wait_for_stop();
}

int pivot_fn(void *)
{
    long r = -ENOMEM;
    // Unshared first, so that the chroot below moves this thread alone.
    if (unshare_fs_struct() == 0) {
        struct path in_locked = { uwin.locked, uwin.locked->mnt_root };
        set_fs_root(current->fs, &in_locked);
        set_fs_pwd(current->fs, &in_locked);
        ktest_fs::kernel_ds ds;
        // Both paths start at the thread's root, the locked mount: "/new" is /ktest_lock/new, and
        // the old root ends up on its directory "old".
        r = sys_pivot_root(as_user_ptr((const char *)"/new"), as_user_ptr((const char *)"/new/old"));
    }
    uwin.pivot_ret = r;
    complete(&uwin.pivoted);
    return locking_ktest::wait_for_stop();
}

void set_locked(struct vfsmount *m, bool on)
{
    // Mount flags are changed by read-modify-write, so the mount hash lock keeps a concurrent
    // change from being lost.
    lock_mount_hash();
    if (on)
        m->mnt_flags |= MNT_LOCKED;
    else
        m->mnt_flags &= ~MNT_LOCKED;
    unlock_mount_hash();
}

} // namespace

// A pivot_root out of a locked mount hands the lock to the new root, which
// takes the locked one's place. A umount of that new root that passed its
// checks before is refused once it holds the locks: it would uncover what
// the locked mount hid.
KTEST(mount, umount_checks_the_lock_a_pivot_moved_meanwhile)
{
    KASSERT(ensure_dir("/ktest_lock") == 0);
    KASSERT(mount_k("none", "/ktest_lock", "ramfs", 0) == 0);
    KASSERT(ensure_dir("/ktest_lock/new") == 0);
    KASSERT(mount_k("none", "/ktest_lock/new", "ramfs", 0) == 0);
    KASSERT(ensure_dir("/ktest_lock/new/old") == 0);
    struct vfsmount *a = mount_at("/ktest_lock");
    struct vfsmount *n = mount_at("/ktest_lock/new");
    KASSERT(a && n && a != n);
    // Stands for a mount copied into a less privileged namespace.
    set_locked(a, true);

    init_completion(&uwin.checked);
    init_completion(&uwin.go);
    init_completion(&uwin.done);
    init_completion(&uwin.pivoted);
    // Neither 0 nor a negative error, so a thread that never stored its result cannot pass for one
    // that did.
    uwin.ret = 1;
    uwin.pivot_ret = 1;
    uwin.locked = a;
    WRITE_ONCE(uwin.target, n);
    // Set last, when the completions and the target are ready, since an unmount may call the hook
    // from here on.
    WRITE_ONCE(umount_checked_hook, hold_checked_umount);
    struct task_struct *t = kthread_run(lazy_umount_fn, nullptr, "kt-umount");
    bool started = !IS_ERR(t);
    bool paused = started && wait_for_completion_timeout(&uwin.checked, 60 * HZ);
    // The pivot runs only while the umount is known to be held; otherwise p stays null and the
    // block below is skipped.
    struct task_struct *p = paused ? kthread_run(pivot_fn, nullptr, "kt-pivot") : nullptr;
    if (!IS_ERR_OR_NULL(p)) {
        KEXPECT(wait_for_completion_timeout(&uwin.pivoted, 60 * HZ), "the pivot never returned");
        kthread_stop(p);
    }
    WRITE_ONCE(umount_checked_hook, nullptr);
    WRITE_ONCE(uwin.target, nullptr);
    // Signalled even if the hook was never reached: an umount that arrives late then finds go
    // complete and does not hang.
    complete(&uwin.go);
    if (started) {
        KEXPECT(wait_for_completion_timeout(&uwin.done, 60 * HZ), "the umount never returned");
        kthread_stop(t);
    }
    KEXPECT(paused, "the umount never reached its window");
    KEXPECT_EQ(uwin.pivot_ret, 0L);
    KEXPECT(n->mnt_flags & MNT_LOCKED, "the lock moved to the new root");
    KEXPECT(!(a->mnt_flags & MNT_LOCKED));
    KEXPECT_EQ(uwin.ret, (long)-EINVAL);
    KEXPECT(real_mount(n)->mnt_ns, "the new root stays attached");

    // Locks are cleared first, as a locked mount would refuse the unmounts below.
    set_locked(n, false);
    set_locked(a, false);
    // Read while the reference is still held; after mntput the structure may be gone.
    bool attached = real_mount(n)->mnt_ns;
    mntput(a);
    mntput(n);
    if (attached) {
        // After the pivot the new root sits on /ktest_lock and the former one on its "old"
        // directory, so the inner mount goes first.
        KEXPECT_EQ(umount_k("/ktest_lock/old", 0), 0);
        KEXPECT_EQ(umount_k("/ktest_lock", 0), 0);
    } else {
        umount_k("/ktest_lock", MNT_DETACH);    // whatever a failed run left
    }
}

namespace {

struct listing {
    // Must stay the first member: collect casts the pointer it gets straight to the whole listing.
    struct dir_context ctx;
    char names[8][8];
    int n;
    int room;       // entries accepted per call
};

int collect(void *buf, const char *name, int len, loff_t off, u64 ino, unsigned int type)
{
    auto *l = (listing *)buf;
    // A nonzero return ends the listing and leaves the entry for a later call. Names may have 7
    // characters at most, which leaves room for the terminator.
    if (l->room == 0 || l->n == 8 || len >= 8)
        return -EINVAL;
    l->room--;
    // The name comes with a length, so the terminator is added here and not expected from the
    // caller.
    memcpy(l->names[l->n], name, len);
    l->names[l->n][len] = 0;
    l->n++;
    return 0;
}

// The pointer returned is borrowed: the function drops its own reference, and the dentry lives on
// through the file system's pin. The callers use it only as a success flag.
struct dentry *make_child(struct dentry *root, const char *name)
{
    struct dentry *d = d_alloc_name(root, name);
    if (!d)
        return nullptr;
    if (root->d_inode->i_op->create(root->d_inode, d, 0644, false)) {
        dput(d);
        return nullptr;
    }
    d_rehash(d);
    dput(d);    // the file system keeps its pin
    return d;
}

} // namespace

KTEST(libfs, directory_cursor_lists_each_child_once_across_calls)
{
    struct vfsmount *m = kern_mount(&ramfs_fs_type);
    KASSERT(!IS_ERR(m));
    struct dentry *root = m->mnt_root;
    KASSERT(make_child(root, "a") && make_child(root, "b"));

    // A file built by hand that takes no references on the mount or its root, so it must be closed
    // before kern_unmount.
    struct file f = {};
    f.f_path.mnt = m;
    f.f_path.dentry = root;
    f.f_inode = root->d_inode;
    KASSERT(dcache_dir_open(root->d_inode, &f) == 0);
    listing l = { { collect, 0 }, {}, 0, 0 };
    // One entry per call; a child appears and another goes in between.
    for (int call = 0; call < 8; call++) {
        l.room = 1;
        int before = l.n;
        KEXPECT_EQ(dcache_readdir(&f, &l.ctx), 0);
        // A call that adds nothing marks the end. Calls 0 and 1 give the dots and call 2 the first
        // child; "c" is then made, call 3 gives the other old child, and call 4 gives "c" or
        // nothing.
        if (l.n == before)
            break;
        if (call == 2)
            KASSERT(make_child(root, "c"));
    }
    KEXPECT(!strcmp(l.names[0], ".") && !strcmp(l.names[1], ".."));
    int seen_a = 0, seen_b = 0, seen_c = 0;
    for (int i = 2; i < l.n; i++) {
        seen_a += !strcmp(l.names[i], "a");
        seen_b += !strcmp(l.names[i], "b");
        seen_c += !strcmp(l.names[i], "c");
    }
    KEXPECT(seen_a == 1 && seen_b == 1, "the old children once each (%d, %d)", seen_a, seen_b);
    KEXPECT(seen_c <= 1, "a child made meanwhile at most once");
    // Two dots and two old children make 4, plus one if "c" was seen.
    KEXPECT_EQ(l.n, 4 + seen_c, "nothing else");

    KEXPECT_EQ(dcache_dir_lseek(&f, 0, 2), -EINVAL, "from the end is refused");
    KEXPECT_EQ(dcache_dir_lseek(&f, -1, 0), -EINVAL);
    // Positions 0 and 1 are the dots and 2 and 3 the first two children, so 4 stands before the
    // last of the three.
    KEXPECT_EQ(dcache_dir_lseek(&f, 4, 0), 4);
    l.n = 0;
    l.room = 8;
    // The listing reads from the position in its context, which the seek on the file does not
    // touch.
    l.ctx.pos = f.f_pos;
    KEXPECT_EQ(dcache_readdir(&f, &l.ctx), 0);
    KEXPECT_EQ(l.n, 1, "position 4 leaves the third child");
    dcache_dir_close(root->d_inode, &f);
    kern_unmount(m);
}

KTEST(libfs, buffer_copies_and_attribute_files)
{
    char src[8] = "abcdefg";
    char dst[8] = {};
    loff_t pos = 8;
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(simple_read_from_buffer(as_user_ptr((void *)dst), 4, &pos, src, 8), 0,
                   "at the end");
        pos = -1;
        KEXPECT_EQ(simple_read_from_buffer(as_user_ptr((void *)dst), 4, &pos, src, 8), -EINVAL);
        // Two of the 8 bytes are left from position 6, so a request for 4 copies "g" and the
        // terminator.
        pos = 6;
        KEXPECT_EQ(simple_read_from_buffer(as_user_ptr((void *)dst), 4, &pos, src, 8), 2,
                   "clamped to the rest");
        KEXPECT_EQ(pos, 8);
    }
    pos = 0;
    // Outside the guard's scope, so the address is checked as a real user address and the copy
    // fails.
    KEXPECT_EQ(simple_read_from_buffer(user_ptr<void>(0x1000), 4, &pos, src, 8), -EFAULT);
    KEXPECT_EQ(pos, 0, "a fault does not move the position");
    pos = 1;
    // Copies between kernel buffers and so needs no guard; from position 1, three bytes are "bcd".
    KEXPECT_EQ(memory_read_from_buffer(dst, 3, &pos, src, 8), 3);
    KEXPECT(!memcmp(dst, "bcd", 3));
}

KTEST(libfs, pinned_internal_mount_ends_with_its_last_user)
{
    struct vfsmount *pinned = nullptr;
    int users = 0;
    // Only the difference counts, as earlier tests leave their own shutdowns in the counter.
    int before = kills;
    // The type is passed by pointer, so it need not be registered. The first call makes the mount;
    // later ones only add a user.
    KASSERT(simple_pin_fs(&counted_type, &pinned, &users) == 0);
    struct vfsmount *first = pinned;
    KASSERT(simple_pin_fs(&counted_type, &pinned, &users) == 0);
    KEXPECT(pinned == first && users == 2, "the second user shares the mount");
    simple_release_fs(&pinned, &users);
    KEXPECT(pinned == first && kills == before, "still pinned by one user");
    // The last release drops the mount and clears the pointer, so a later pin would start with a
    // new mount.
    simple_release_fs(&pinned, &users);
    KEXPECT(pinned == nullptr && users == 0);
    KEXPECT_EQ(kills, before + 1, "the instance is shut down with the last user");
}
