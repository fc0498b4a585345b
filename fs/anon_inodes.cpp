// Files without a file-system object of their own: one shared inode on the
// internal "anon_inodefs", a dentry per file naming its kind.
#include <tovra/fs.h>
#include <tovra/anon_inodes.h>
#include <tovra/module.h>
#include <tovra/init.h>
#include <tovra/panic.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/file.h>

// Hands out open files backed by a single inode that the init call allocates, along with an
// internal mount. anon_inode_getfile gives that inode a fresh dentry and builds the file on top;
// anon_inode_getfd reserves a descriptor around it. Creation before the init call fails with
// -ENODEV, since the inode pointer is still null. References on the module, mount and dentry are
// taken in steps and dropped in reverse order on failure.
#define ANON_INODE_FS_MAGIC 0x09041934

namespace {
struct vfsmount *anon_inode_mnt;
struct inode *anon_inode_inode;
}

extern "C" {

// /proc/<pid>/fd links show "anon_inode:" and the name given at creation.
char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
    .d_dname = anon_inodefs_dname,
};

struct dentry *anon_inodefs_mount(struct file_system_type *fs_type, int flags,
                                  const char *dev_name, void *data)
{
    return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations,
                        ANON_INODE_FS_MAGIC);
}

static struct file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
                                int flags)
{
    if (IS_ERR_OR_NULL(anon_inode_inode))
        return (struct file *)ERR_PTR(-ENODEV);
    if (fops->owner && !try_module_get(fops->owner))
        return (struct file *)ERR_PTR(-ENOENT);

    struct qstr this_name = { .name = (const unsigned char *)name };
    this_name.len = (u32)strlen(name);
    // The result for the err_module jump below, when no dentry could be allocated.
    struct file *file = (struct file *)ERR_PTR(-ENOMEM);
    struct path path;
    path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
    if (!path.dentry)
        goto err_module;
    path.mnt = mntget(anon_inode_mnt);
    // Every file holds a reference on the shared inode.
    ihold(anon_inode_inode);
    d_instantiate(path.dentry, anon_inode_inode);

    // Adding one turns the open mode into read and write bits: O_RDONLY (0) becomes 1, O_WRONLY
    // (1) becomes 2 and O_RDWR (2) becomes 3.
    file = alloc_file(&path, (fmode_t)(((flags + 1) & O_ACCMODE) | (flags & FMODE_NONOTIFY)), fops);
    if (IS_ERR(file))
        goto err_dput;
    file->f_mapping = anon_inode_inode->i_mapping;
    file->f_flags = flags & (O_ACCMODE | O_NONBLOCK);
    file->private_data = priv;
    return file;

err_dput:
    // Drops the mount and the dentry; the dentry takes the ihold reference with it, so no iput is
    // needed here.
    path_put(&path);
err_module:
    module_put(fops->owner);
    return file;
}
EXPORT_SYMBOL_GPL(anon_inode_getfile);

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    struct file *file = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        return (int)PTR_ERR(file);
    }
    // Installing comes last: from here another thread can use or close the descriptor, so no step
    // that can fail may follow.
    fd_install(fd, file);
    return fd;
}
EXPORT_SYMBOL_GPL(anon_inode_getfd);

static int __init anon_inode_init(void)
{
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
    anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(anon_inode_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
    return 0;
}

} // extern "C"

fs_initcall(anon_inode_init);
