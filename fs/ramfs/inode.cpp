// ramfs: files, directories, links and device nodes that live only in the
// page cache and the inode and dentry caches; every dentry stays pinned
// until it is unlinked. Also the filler of rootfs.
#include <tovra/splice.h>
#include <tovra/fs.h>
#include <tovra/ramfs.h>
#include <tovra/shmem_fs.h>
#include <tovra/root_dev.h>
#include <tovra/namei.h>
#include <tovra/pagemap.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/parser.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/bitops.h>
#include <tovra/init.h>
#include <tovra/timekeeping.h>

extern "C" {

// Implements a file system with no store behind it: the pages, inodes and dentries in memory are
// the only copy. Mounting goes through ramfs_fill_super, which reads the options, sets up the
// superblock and builds the root directory with ramfs_get_inode; the operations that create
// entries use that same function. Creation takes an extra dentry reference, which unlinking or
// unmounting gives back. The rootfs type uses either this filler or the tmpfs one, and init_rootfs
// has to settle which before rootfs is mounted.
extern const struct super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

// Shared by the mappings of the inodes made in ramfs_get_inode. Dirty pages here can never be
// cleaned by writing them out, so the capabilities keep them out of dirty accounting and
// writeback.
struct backing_dev_info ramfs_backing_dev_info = {
    .ra_pages = 0,      // no readahead
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_MAP_DIRECT | BDI_CAP_MAP_COPY |
                    BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
    .name = (char *)"ramfs",
};

// Dirtying a page sets its flag and queues nothing for writeback. simple_readpage fills a page
// that was never written with zeroes, so holes read as zero.
static const struct address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

// Makes the inode and pins the dentry with an extra reference.
static int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    // d_instantiate hands the inode reference to the dentry. The dget after it keeps the dentry,
    // and so the file, from being reclaimed when nobody has it open.
    d_instantiate(dentry, inode);
    dget(dentry);
    dir->i_mtime = dir->i_ctime = current_kernel_time();
    return 0;
}

static int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
    // The new directory's ".." refers to the parent, so the parent gains a link, but only once the
    // child exists.
    if (!retval)
        inc_nlink(dir);
    return retval;
}

static int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!inode)
        return -ENOSPC;
    // The terminating NUL is stored with the body.
    int l = (int)strlen(symname) + 1;
    // For the target "abc" four bytes are written into the link's page cache.
    int error = page_symlink(inode, symname, l);
    if (error) {
        // No dentry holds the inode yet, so dropping this reference disposes of it together with
        // any page already attached.
        iput(inode);
        return error;
    }
    d_instantiate(dentry, inode);
    dget(dentry);
    dir->i_mtime = dir->i_ctime = current_kernel_time();
    return 0;
}

enum { Opt_mode, Opt_err };

static const match_table_t tokens __local_c_name(tokens) = {
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

// Splits data in place at the commas. Null data ends the loop at once and leaves the default mode;
// a repeated mode= takes the last value. For example "mode=750,size=1m" gives octal 750 and skips
// the size.
static int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts)
{
    substring_t args[MAX_OPT_ARGS];
    int option;
    char *p;
    opts->mode = RAMFS_DEFAULT_MODE;
    while ((p = strsep(&data, ",")) != nullptr) {
        // An empty piece, as in "a,,b", is not an option.
        if (!*p)
            continue;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            // Keeps the permission, setuid, setgid and sticky bits, so an option cannot change the
            // file type that ramfs_fill_super adds.
            opts->mode = (umode_t)(option & S_IALLUGO);
            break;
        default:
            // A mode that is not octal is refused; options of other
            // in-memory file systems (size=...) are accepted and ignored.
            if (!strncmp(p, "mode=", 5))
                return -EINVAL;
            break;
        }
    }
    return 0;
}

static struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                           void *data)
{
    return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

// Frees the options allocated by ramfs_fill_super; the pointer may be null if that allocation
// failed, which kfree accepts. kill_litter_super then drops the extra references that creation
// left on the dentries.
static void ramfs_kill_sb(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

// Whether rootfs is a tmpfs instance (with its limits) rather than ramfs.
static bool is_tmpfs;

static struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                            void *data)
{
    static unsigned long once;
    // Only the first caller gets through, so there is a single rootfs instance; later attempts get
    // -ENODEV.
    if (test_and_set_bit(0, &once))
        return (struct dentry *)ERR_PTR(-ENODEV);
    return mount_nodev(fs_type, flags, data, is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

struct file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
};

} // extern "C"

extern "C" {

// Reads and writes go through the synchronous adapters to the generic page cache functions. There
// is nothing to flush, so fsync simply succeeds.
const struct file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = generic_file_aio_read,
    .aio_write = generic_file_aio_write,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = generic_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

const struct inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

struct file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
};

// Returns an inode with one reference, owned by the caller, or null. dir supplies inherited
// ownership, such as the group of a setgid directory, and is null for the root.
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
                              dev_t dev)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_mapping->a_ops = &ramfs_aops;
    inode->i_mapping->backing_dev_info = &ramfs_backing_dev_info;
    mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
    // The pages have no backing store to be reread from, so reclaim is told to leave them alone.
    mapping_set_unevictable(inode->i_mapping);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    switch (mode & S_IFMT) {
    // Device nodes, FIFOs and sockets land here; dev matters only for the device nodes.
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        // "." counts as a link.
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        break;
    }
    return inode;
}

// A failure returns without freeing fsi: mount_nodev then shuts the superblock down, and its
// kill_sb callback runs with s_fs_info already set.
int ramfs_fill_super(struct super_block *sb, void *data, int silent)
{
    // Must come before parsing, because strsep overwrites the commas in data and
    // generic_show_options prints the saved string.
    save_mount_options(sb, (char *)data);
    auto *fsi = (struct ramfs_fs_info *)kzalloc(sizeof(struct ramfs_fs_info), GFP_KERNEL);
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;
    int err = ramfs_parse_options((char *)data, &fsi->mount_opts);
    if (err)
        return err;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    struct inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
    // d_make_root accepts a null inode and drops the inode itself on failure, so one test covers
    // both cases and no iput is needed.
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

int init_ramfs_fs(void)
{
    // Reached from init_rootfs and again as an initcall; the bit turns the second call into a
    // successful no-op instead of a double registration.
    static unsigned long once;
    if (test_and_set_bit(0, &once))
        return 0;
    // Comes before registration, since a mount may use the backing device info as soon as the type
    // is visible.
    int err = bdi_init(&ramfs_backing_dev_info);
    if (err)
        return err;
    err = register_filesystem(&ramfs_fs_type);
    if (err)
        bdi_destroy(&ramfs_backing_dev_info);
    return err;
}

// Registers rootfs and prepares the file system that will fill it. With neither option given,
// tmpfs is chosen; with "root=/dev/sda1", ramfs is. If the preparation fails, the registration is
// undone.
int init_rootfs(void)
{
    int err = register_filesystem(&rootfs_fs_type);
    if (err)
        return err;
    // A root that stays in memory gets tmpfs's limits: no "root=", and no
    // "rootfstype=" other than tmpfs.
    if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs"))) {
        err = shmem_init();
        is_tmpfs = true;
    } else {
        err = init_ramfs_fs();
    }
    if (err)
        unregister_filesystem(&rootfs_fs_type);
    return err;
}

} // extern "C"

// Registers ramfs as a type of its own when init_rootfs chose tmpfs and so did not do it.
fs_initcall(init_ramfs_fs);
