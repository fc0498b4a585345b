// devpts without terminals: index allocation per instance and across all of
// them (max, the global limit and the reserve), and the slave nodes' life.
#include <tovra/ktest.h>
#include <tovra/devpts_fs.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/mount.h>
#include <tovra/mutex.h>
#include <tovra/namei.h>
#include <tovra/stat.h>
#include <tovra/string.h>

namespace {

// The options pass through one static buffer, so each call overwrites the text of the call before
// and anything past 63 characters is cut. The result may be an error pointer; a good mount is the
// caller's to end with kern_unmount.
struct vfsmount *mount_private(const char *opts)
{
    static char data[64];
    strlcpy(data, opts, sizeof(data));
    return kern_mount_data(&devpts_fs_type, data);
}

// Takes no reference: the inode is borrowed from the instance's ptmx dentry, so use it only before
// the unmount.
struct inode *ptmx_of(struct vfsmount *mnt)
{
    auto *fsi = static_cast<struct pts_fs_info *>(mnt->mnt_sb->s_fs_info);
    return fsi->ptmx_dentry->d_inode;
}

// Restores the global limits whatever the case did.
struct limits_guard {
    // Sampled at construction, so the guard has to be declared before a case changes either limit.
    int limit = pty_limit, reserve = pty_reserve;
    ~limits_guard()
    {
        pty_limit = limit;
        pty_reserve = reserve;
    }
};

} // namespace

KTEST(devpts, instance_max_and_reuse)
{
    struct vfsmount *mnt = mount_private("newinstance,max=2");
    KASSERT(!IS_ERR(mnt));
    struct inode *ptmx = ptmx_of(mnt);
    KEXPECT_EQ(ptmx->i_ino, 2ul);
    KEXPECT_EQ(ptmx->i_rdev, MKDEV(5, 2));
    KEXPECT_EQ(ptmx->i_mode, (umode_t)S_IFCHR, "ptmxmode 000 by default");

    // pty_count spans all instances, so the checks compare with a starting value instead of zero.
    int count0 = pty_count;
    KEXPECT_EQ(devpts_new_index(ptmx), 0);
    KEXPECT_EQ(devpts_new_index(ptmx), 1);
    KEXPECT_EQ(devpts_new_index(ptmx), -ENOSPC, "max=2");
    KEXPECT_EQ(pty_count, count0 + 2, "a refused index is not counted");
    // Index 1 stays taken, so the next call must find the gap at 0 rather than go on from the
    // highest index.
    devpts_kill_index(ptmx, 0);
    KEXPECT_EQ(pty_count, count0 + 1);
    KEXPECT_EQ(devpts_new_index(ptmx), 0, "the lowest free index comes first");
    devpts_kill_index(ptmx, 0);
    devpts_kill_index(ptmx, 1);
    KEXPECT_EQ(pty_count, count0);
    kern_unmount(mnt);
}

KTEST(devpts, reserve_is_for_the_initial_instance)
{
    limits_guard g;
    struct vfsmount *mnt = mount_private("newinstance");
    KASSERT(!IS_ERR(mnt));
    KASSERT(devpts_mnt != nullptr);
    struct inode *priv = ptmx_of(mnt);
    struct inode *init = ptmx_of(devpts_mnt);

    // With 3 indices in use, say, the limit becomes 5 and private instances stop at 4: the first
    // takes the count to 4, the initial instance takes it to 5, and then it is refused too.
    pty_limit = pty_count + 2;
    pty_reserve = 1;
    int a = devpts_new_index(priv);
    KEXPECT(a >= 0, "below the limit less the reserve");
    KEXPECT_EQ(devpts_new_index(priv), -ENOSPC, "the reserve is not for private instances");
    int b = devpts_new_index(init);
    KEXPECT(b >= 0, "the initial instance may take the reserve");
    KEXPECT_EQ(devpts_new_index(init), -ENOSPC, "the limit holds for everyone");
    // Only indices really obtained are given back; the initial instance outlives this case, so one
    // left there would stay counted.
    if (a >= 0)
        devpts_kill_index(priv, a);
    if (b >= 0)
        devpts_kill_index(init, b);
    kern_unmount(mnt);
}

KTEST(devpts, slave_node_life)
{
    struct vfsmount *mnt = mount_private("newinstance,mode=620,uid=7,gid=5");
    KASSERT(!IS_ERR(mnt));
    struct inode *ptmx = ptmx_of(mnt);
    // Only its address matters; the value is never read.
    int marker;
    struct inode *node = devpts_pty_new(ptmx, MKDEV(136, 4), 4, &marker);
    KASSERT(!IS_ERR(node));
    // Index 4 gives 7; index 0 would give 3, just after the ptmx node's 2.
    KEXPECT_EQ(node->i_ino, 7ul, "index + 3");
    KEXPECT_EQ(node->i_mode, (umode_t)(S_IFCHR | 0620));
    KEXPECT_EQ(node->i_rdev, MKDEV(136, 4));
    KEXPECT_EQ(node->i_uid.val, 7u);
    KEXPECT_EQ(node->i_gid.val, 5u);
    KEXPECT(devpts_get_priv(node) == &marker);

    {
        // lookup_one_len needs the parent's i_mutex held; the block releases it before the removal
        // below.
        mutex_guard g(&mnt->mnt_root->d_inode->i_mutex);
        struct dentry *d = lookup_one_len("4", mnt->mnt_root, 1);
        KEXPECT(!IS_ERR(d) && d->d_inode == node, "named by its index");
        if (!IS_ERR(d))
            dput(d);
    }

    // Kept alive here so that the lookup after the removal can be made.
    ihold(node);
    devpts_pty_kill(node);
    KEXPECT(devpts_get_priv(node) == nullptr, "a removed node leads nowhere");
    iput(node);

    // A node still there when the instance goes is removed with it.
    node = devpts_pty_new(ptmx, MKDEV(136, 9), 9, &marker);
    // No assertion needed here, as the node is not dereferenced afterwards.
    KEXPECT(!IS_ERR(node));
    kern_unmount(mnt);
}
