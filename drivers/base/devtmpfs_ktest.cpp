// devtmpfs: a node appears with its directories, mode and group when a
// device registers and goes (with its empty directories) when it leaves;
// nodes user space replaced or deleted are handled as the thread promises.
#include <tovra/ktest.h>
#include <tovra/device.h>
#include <tovra/dcache.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/mount.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/stat.h>

namespace {

// A major nothing else uses in the test image.
constexpr unsigned int KT_MAJOR = 240;

char *kt_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
    if (mode)
        *mode = 0666;
    if (gid)
        *gid = KGIDT_INIT(5);
    return kasprintf(GFP_KERNEL, "ktest-input/%s", dev_name(dev));
}

const struct device_type kt_type = {
    .name = "ktest",
    .devnode = kt_devnode,
};

void kt_release(struct device *dev)
{
    kfree(dev);
}

struct device *kt_add(struct class_ *cls, const char *name, unsigned int minor)
{
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    device_initialize(dev);
    dev->class_ = cls;
    dev->type = &kt_type;
    dev->devt = MKDEV(KT_MAJOR, minor);
    dev->release = kt_release;
    dev_set_name(dev, "%s", name);
    if (device_add(dev)) {
        put_device(dev);
        return nullptr;
    }
    return dev;
}

// The instance every devtmpfs mount shows.
struct vfsmount *devtmpfs_view()
{
    struct file_system_type *t = get_fs_type("devtmpfs");
    return t ? kern_mount(t) : (struct vfsmount *)ERR_PTR(-ENODEV);
}

// The inode at name, with a reference on path; NULL if absent.
struct inode *look(struct vfsmount *mnt, const char *name, struct path *path)
{
    if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, path))
        return nullptr;
    return path->dentry->d_inode;
}

bool exists(struct vfsmount *mnt, const char *name)
{
    struct path p;
    if (!look(mnt, name, &p))
        return false;
    path_put(&p);
    return true;
}

} // namespace

KTEST(devtmpfs, node_follows_its_device)
{
    struct class_ *cls = class_create(THIS_MODULE, "ktest-devtmpfs");
    KASSERT(!IS_ERR(cls));
    struct vfsmount *mnt = devtmpfs_view();
    KASSERT(!IS_ERR(mnt));

    struct device *dev = kt_add(cls, "event3", 3);
    KASSERT(dev);
    struct path p;
    struct inode *inode = look(mnt, "ktest-input/event3", &p);
    KASSERT(inode, "the node exists after device_add");
    KEXPECT(S_ISCHR(inode->i_mode));
    KEXPECT_EQ(inode->i_mode & S_IALLUGO, 0666u, "the type's mode, whatever the umask");
    KEXPECT_EQ(__kgid_val(inode->i_gid), 5u);
    KEXPECT_EQ(inode->i_rdev, MKDEV(KT_MAJOR, 3));
    path_put(&p);
    inode = look(mnt, "ktest-input", &p);
    KASSERT(inode);
    KEXPECT_EQ(inode->i_mode & S_IALLUGO, 0755u);
    path_put(&p);

    device_unregister(dev);
    KEXPECT(!exists(mnt, "ktest-input/event3"), "the node goes with the device");
    KEXPECT(!exists(mnt, "ktest-input"), "and its empty directory");

    kern_unmount(mnt);
    class_destroy(cls);
}

KTEST(devtmpfs, user_changes_are_respected)
{
    struct class_ *cls = class_create(THIS_MODULE, "ktest-devtmpfs2");
    KASSERT(!IS_ERR(cls));
    struct vfsmount *mnt = devtmpfs_view();
    KASSERT(!IS_ERR(mnt));

    // Two devices in one directory; the first node is replaced by a
    // directory-less regular file made by "user space" (here: vfs calls).
    struct device *a = kt_add(cls, "ev-a", 10);
    struct device *b = kt_add(cls, "ev-b", 11);
    KASSERT(a && b);

    struct path dir;
    KASSERT(look(mnt, "ktest-input", &dir));
    {
        mutex_lock(&dir.dentry->d_inode->i_mutex);
        struct dentry *d = lookup_one_len("ev-a", dir.dentry, 4);
        KEXPECT(!IS_ERR(d) && d->d_inode);
        if (!IS_ERR(d)) {
            KEXPECT_EQ(vfs_unlink(dir.dentry->d_inode, d, nullptr), 0);
            dput(d);
        }
        d = lookup_one_len("ev-a", dir.dentry, 4);
        if (!IS_ERR(d)) {
            KEXPECT_EQ(vfs_create(dir.dentry->d_inode, d, S_IFREG | 0644, true), 0);
            dput(d);
        }
        // The second node is deleted outright.
        d = lookup_one_len("ev-b", dir.dentry, 4);
        if (!IS_ERR(d)) {
            KEXPECT_EQ(vfs_unlink(dir.dentry->d_inode, d, nullptr), 0);
            dput(d);
        }
        mutex_unlock(&dir.dentry->d_inode->i_mutex);
    }
    path_put(&dir);

    device_unregister(b);
    KEXPECT(exists(mnt, "ktest-input"), "not empty: the user's file is there");
    device_unregister(a);
    KEXPECT(exists(mnt, "ktest-input/ev-a"), "a replaced node stays");

    // Clean up as user space would.
    KASSERT(look(mnt, "ktest-input", &dir));
    mutex_lock(&dir.dentry->d_inode->i_mutex);
    struct dentry *d = lookup_one_len("ev-a", dir.dentry, 4);
    if (!IS_ERR(d)) {
        vfs_unlink(dir.dentry->d_inode, d, nullptr);
        dput(d);
    }
    mutex_unlock(&dir.dentry->d_inode->i_mutex);
    path_put(&dir);

    kern_unmount(mnt);
    class_destroy(cls);
}
