// devtmpfs: one kernel-kept instance of the in-memory file system with a
// node for every registered device that has a number. Only the thread
// "kdevtmpfs" changes it: device registration queues a request and sleeps
// until the thread has served it.
#include <tovra/devtmpfs.h>
#include <tovra/genhd.h>
#include <tovra/device.h>
#include <tovra/completion.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/fs_struct.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/kthread.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/shmem_fs.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/stat.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/wait.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/mount.h>
#include "base.h"

extern "C" {

// The thread, or NULL when devtmpfs did not start: every request is then
// a no-op. Its address also marks the entries the thread made.
struct task_struct *thread;

int mount_dev;

static int __init mount_param(char *str)
{
    mount_dev = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

// One request, on the requester's stack until done completes.
struct req {
    struct req *next;
    struct completion done;
    int err;
    const char *name;
    umode_t mode;       // 0: remove
    kuid_t uid;
    kgid_t gid;
    struct device *dev;
};

// Pending requests, newest first.
DEFINE_SPINLOCK(req_lock);
struct req *requests;
static DECLARE_WAIT_QUEUE_HEAD(req_wait);

DECLARE_COMPLETION(setup_done);
static int setup_err;

// One tmpfs instance, with tmpfs's limits.
static struct dentry *dev_mount(struct file_system_type *fs_type, int flags,
                                const char *dev_name, void *data)
{
    return mount_single(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
};

static bool is_blockdev(struct device *dev)
{
    return dev->class_ == &block_class;
}

static int devtmpfs_submit(struct req *req, const char *tmp)
{
    init_completion(&req->done);
    {
        spin_guard g(&req_lock);
        req->next = requests;
        requests = req;
    }
    wake_up(&req_wait);
    wait_for_completion(&req->done);
    kfree(tmp);
    return req->err;
}

int devtmpfs_create_node(struct device *dev)
{
    const char *tmp = nullptr;
    struct req req;

    if (!thread)
        return 0;

    req.mode = 0;
    req.uid = GLOBAL_ROOT_UID;
    req.gid = GLOBAL_ROOT_GID;
    req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
    if (!req.name)
        return -ENOMEM;
    if (req.mode == 0)
        req.mode = 0600;
    req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
    req.dev = dev;
    return devtmpfs_submit(&req, tmp);
}

int devtmpfs_delete_node(struct device *dev)
{
    const char *tmp = nullptr;
    struct req req;

    if (!thread)
        return 0;

    req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
    if (!req.name)
        return -ENOMEM;
    req.mode = 0;
    req.dev = dev;
    return devtmpfs_submit(&req, tmp);
}

// ---- The thread's side: it runs with the devtmpfs root as root and cwd -------------------

static int dev_mkdir(const char *name, umode_t mode)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, LOOKUP_DIRECTORY);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    int err = vfs_mkdir(path.dentry->d_inode, dentry, mode);
    if (!err)
        dentry->d_inode->i_private = &thread;
    done_path_create(&path, dentry);
    return err;
}

static int create_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    if (!path)
        return -ENOMEM;

    int err = 0;
    for (char *s = path;;) {
        s = strchr(s, '/');
        if (!s)
            break;
        s[0] = '\0';
        err = dev_mkdir(path, 0755);
        if (err && err != -EEXIST)
            break;
        s[0] = '/';
        s++;
    }
    kfree(path);
    return err;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid,
                         struct device *dev)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    if (dentry == ERR_PTR(-ENOENT)) {
        create_path(nodename);
        dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    }
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    int err = vfs_mknod(path.dentry->d_inode, dentry, mode, dev->devt);
    if (!err) {
        // All three at once, so that the umask does not matter.
        struct iattr newattrs = {};
        newattrs.ia_mode = mode;
        newattrs.ia_uid = uid;
        newattrs.ia_gid = gid;
        newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
        mutex_lock(&dentry->d_inode->i_mutex);
        (void)notify_change(dentry, &newattrs, nullptr);
        mutex_unlock(&dentry->d_inode->i_mutex);
        dentry->d_inode->i_private = &thread;
    }
    done_path_create(&path, dentry);
    return err;
}

static int dev_rmdir(const char *name)
{
    struct path parent;
    struct dentry *dentry = kern_path_locked(name, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    int err;
    if (dentry->d_inode) {
        if (dentry->d_inode->i_private == &thread)
            err = vfs_rmdir(parent.dentry->d_inode, dentry);
        else
            err = -EPERM;
    } else {
        err = -ENOENT;
    }
    dput(dentry);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);
    return err;
}

// Innermost first; stops at the first directory that is not ours or not empty.
static int delete_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    if (!path)
        return -ENOMEM;

    int err = 0;
    for (;;) {
        char *base = strrchr(path, '/');
        if (!base)
            break;
        base[0] = '\0';
        err = dev_rmdir(path);
        if (err)
            break;
    }
    kfree(path);
    return err;
}

static bool dev_mynode(struct device *dev, struct inode *inode, struct kstat *stat)
{
    if (inode->i_private != &thread)
        return false;
    if (is_blockdev(dev)) {
        if (!S_ISBLK(stat->mode))
            return false;
    } else if (!S_ISCHR(stat->mode)) {
        return false;
    }
    return stat->rdev == dev->devt;
}

static int handle_remove(const char *nodename, struct device *dev)
{
    struct path parent;
    bool deleted = false;
    int err;

    struct dentry *dentry = kern_path_locked(nodename, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    if (dentry->d_inode) {
        struct kstat stat;
        struct path p = { parent.mnt, dentry };
        err = vfs_getattr(&p, &stat);
        if (!err && dev_mynode(dev, dentry->d_inode, &stat)) {
            // A hard link left elsewhere becomes unusable.
            struct iattr newattrs = {};
            newattrs.ia_uid = GLOBAL_ROOT_UID;
            newattrs.ia_gid = GLOBAL_ROOT_GID;
            newattrs.ia_mode = stat.mode & ~0777;
            newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
            mutex_lock(&dentry->d_inode->i_mutex);
            (void)notify_change(dentry, &newattrs, nullptr);
            mutex_unlock(&dentry->d_inode->i_mutex);
            err = vfs_unlink(parent.dentry->d_inode, dentry, nullptr);
            if (!err || err == -ENOENT)
                deleted = true;
        }
    } else {
        // Gone already: its directories may still be left to clean up.
        err = -ENOENT;
        deleted = true;
    }
    dput(dentry);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);

    if (deleted && strchr(nodename, '/'))
        delete_path(nodename);
    return err;
}

static int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
    if (mode)
        return handle_create(name, mode, uid, gid, dev);
    return handle_remove(name, dev);
}

// Root and working directory on a private mount of the instance; no
// namespace sees it.
static int devtmpfs_setup(void)
{
    int err = unshare_fs_struct();
    if (err)
        return err;
    // The parser cuts the options in place: a writable copy.
    char options[] = "mode=0755";
    struct vfsmount *mnt = kern_mount_data(&dev_fs_type, options);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    struct path root = { mnt, mnt->mnt_root };
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    return 0;
}

static int devtmpfsd(void *p)
{
    setup_err = devtmpfs_setup();
    complete(&setup_done);
    if (setup_err)
        return setup_err;

    for (;;) {
        struct req *req;
        {
            spin_guard g(&req_lock);
            req = requests;
            requests = nullptr;
        }
        // Newest first: the chain is a stack.
        while (req) {
            struct req *next = req->next;
            req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
            complete(&req->done);
            req = next;
        }
        // Waiting for work is idle, not load. Signals are ignored here;
        // one pending anyway would only turn this into a busy loop.
        if (wait_event_interruptible(req_wait, READ_ONCE(requests) != nullptr))
            flush_signals(current);
    }
    return 0;
}

int devtmpfs_mount(const char *mntdir)
{
    if (!mount_dev || !thread)
        return 0;
    int err = (int)sys_mount(as_user_ptr((char *)"devtmpfs"), as_user_ptr((char *)mntdir),
                             as_user_ptr((char *)"devtmpfs"), MS_SILENT, nullptr);
    if (err)
        printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
    else
        printk(KERN_INFO "devtmpfs: mounted\n");
    return err;
}

int __init devtmpfs_init(void)
{
    int err = register_filesystem(&dev_fs_type);
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
        return err;
    }

    struct task_struct *t = kthread_run(devtmpfsd, nullptr, "kdevtmpfs");
    if (IS_ERR(t)) {
        err = (int)PTR_ERR(t);
    } else {
        wait_for_completion(&setup_done);
        err = setup_err;
        if (!err)
            thread = t;
    }
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
        unregister_filesystem(&dev_fs_type);
        return err;
    }
    printk(KERN_INFO "devtmpfs: initialized\n");
    return 0;
}

} // extern "C"
