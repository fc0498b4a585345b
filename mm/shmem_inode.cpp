// tmpfs as a file system: the "tmpfs" type with its size and inode limits
// and mount options, the internal mount behind shared anonymous memory,
// inode creation and eviction, directories, links and symbolic links, and
// size changes. Every dentry stays pinned until it is unlinked.
#include <tovra/shmem_fs.h>
#include <tovra/fs.h>
#include <tovra/fs_attr.h>
#include <tovra/pagemap.h>
#include <tovra/mman.h>
#include <tovra/mm.h>
#include <tovra/highmem.h>
#include <tovra/writeback.h>
#include <tovra/security.h>
#include <tovra/sched.h>
#include <tovra/cred.h>
#include <tovra/mount.h>
#include <tovra/dcache.h>
#include <tovra/namei.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/ctype.h>
#include <tovra/kstrtox.h>
#include <tovra/timekeeping.h>
#include <tovra/user_namespace.h>
#include <tovra/stat.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/swap.h>
#include <tovra/posix_acl_xattr.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/exportfs.h>
#include "shmem_internal.h"

// Nominal directory sizes: 40 when empty, 20 per entry.
#define BOGO_DIRENT_SIZE 20

namespace {

// Set by shmem_init() and reset to null when that fails, so a non-null value also serves as the
// mark that tmpfs is already set up.
struct kmem_cache *shmem_inode_cachep;

// Mode 01777: everyone may create names in the root, and the sticky bit stops users from removing
// each other's. A mode option replaces it, and shmem_show_options() prints the mode when it
// differs from this.
constexpr umode_t default_mode = S_IRWXUGO | S_ISVTX;

// Counted in pages, so a mount without a size option may fill half of RAM. shmem_show_options()
// calls this again and leaves the size out when it equals the current answer.
unsigned long shmem_default_max_blocks(void)
{
    return totalram_pages / 2;
}

// One inode per page of low memory, but no more than half of all pages. With 1000 pages of which
// 700 are high, the limit is min(300, 500) = 300; with no high memory it is min(1000, 500) = 500.
unsigned long shmem_default_max_inodes(void)
{
    return min(totalram_pages - totalhigh_pages, totalram_pages / 2);
}

} // namespace

extern "C" {

// shmem_get_inode() points each new inode's mapping here, and shmem_init() must have run
// bdi_init() on it before the first mount creates an inode.
struct backing_dev_info shmem_backing_dev_info = {
    .ra_pages = 0,      // no readahead
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED,
    .name = (char *)"tmpfs",
};

// The tables are used above their definitions. The extern matters too: a const object in C++ is
// otherwise local to its file, and a declaration without extern would need an initializer.
extern const struct super_operations shmem_ops;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;

// ---------------------------------------------------------------------------
// The inode limit

static int shmem_reserve_inode(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    // A max_inodes of 0 means no limit. Nothing is counted then, which is why shmem_remount_fs()
    // refuses to put a limit on such a mount later.
    if (sbinfo->max_inodes) {
        spin_guard g(&sbinfo->stat_lock);
        // Test and decrement share one hold of stat_lock, so two creators cannot both take the
        // last free inode.
        if (!sbinfo->free_inodes)
            return -ENOSPC;
        sbinfo->free_inodes--;
    }
    return 0;
}

// Undoes one shmem_reserve_inode(). Eviction gives back the unit taken at creation, and
// shmem_unlink() gives back the unit of a further link.
static void shmem_free_inode(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_guard g(&sbinfo->stat_lock);
        sbinfo->free_inodes++;
    }
}

// ---------------------------------------------------------------------------
// Inodes

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
                              dev_t dev, unsigned long flags)
{
    // The reservation comes before the allocation, so a full mount fails early. Callers get null
    // both for a reached limit and for lack of memory, and the creating operations report either
    // as -ENOSPC. From here on, whoever drops the inode with iput() also returns the reservation,
    // through shmem_evict_inode().
    if (shmem_reserve_inode(sb))
        return nullptr;
    struct inode *inode = new_inode(sb);
    if (!inode) {
        shmem_free_inode(sb);
        return nullptr;
    }
    inode->i_ino = get_next_ino();
    // The root inode is made with a null dir and takes its owner from the current task; with a
    // directory, its setgid bit can pass on the group.
    inode_init_owner(inode, dir, mode);
    inode->i_blocks = 0;
    inode->i_mapping->backing_dev_info = &shmem_backing_dev_info;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    // The generation is the creation time in seconds. File handles carry it beside the inode
    // number, so a handle to an old inode does not match a later one that got the same number.
    inode->i_generation = (u32)get_seconds();
    struct shmem_inode_info *info = SHMEM_I(inode);
    // Clears the fields that lie in front of the embedded VFS inode and stops there, because
    // new_inode() has already filled that part. A field placed behind vfs_inode would keep
    // whatever the slab object held before. The lock, list and attribute setup below must follow
    // this, or it would be wiped.
    memset(info, 0, (char *)inode - (char *)info);
    spin_lock_init(&info->lock);
    // VM_NORESERVE is the one flag kept; shmem_evict_inode() hands it to shmem_unacct_size().
    info->flags = flags & VM_NORESERVE;
    INIT_LIST_HEAD(&info->swaplist);
    simple_xattrs_init(&info->xattrs);
    switch (mode & S_IFMT) {
    // Devices, fifos and sockets: init_special_inode() chooses their file operations from the mode
    // and stores the device number.
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_mapping->a_ops = &shmem_aops;
        inode->i_op = &shmem_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        // "." counts as a link.
        inc_nlink(inode);
        // An empty directory shows 2 * 20 = 40, and three entries make it 40 + 60 = 100. The count
        // stands for entries, not for memory in use.
        inode->i_size = 2 * BOGO_DIRENT_SIZE;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        break;
    // No operations yet: shmem_symlink() picks them once it knows whether the target is kept in a
    // small buffer or in a page.
    case S_IFLNK:
        break;
    }
    return inode;
}

// Slab constructor: it runs when the cache sets up an object, not at every allocation. An inode
// must therefore go back to the cache with its once-only fields in their initial state.
static void shmem_init_inode(void *foo)
{
    auto *info = (struct shmem_inode_info *)foo;
    inode_init_once(&info->vfs_inode);
}

static struct inode *shmem_alloc_inode(struct super_block *sb)
{
    (void)sb;
    auto *info = (struct shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
    if (!info)
        return nullptr;
    // The VFS sees only the embedded inode, and SHMEM_I() finds the enclosing object again. The
    // tmpfs fields hold leftovers until shmem_get_inode() clears them.
    return &info->vfs_inode;
}

static void shmem_destroy_callback(struct callback_head *head)
{
    // Runs after the grace period. The allocation was the enclosing object, so SHMEM_I() must turn
    // the inode back into it before the free.
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

// Lockless path walks may still look at a dying inode.
static void shmem_destroy_inode(struct inode *inode)
{
    call_rcu(&inode->i_rcu, shmem_destroy_callback);
}

static void shmem_evict_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    // The mapping's operations are tested rather than the file type, because long symbolic links
    // keep their target in a page just as regular files keep their data. Short links fall to the
    // other branch, where the symlink pointer is the inode's own buffer, or null if creation
    // failed before it was set.
    if (inode->i_mapping->a_ops == &shmem_aops) {
        // The size must be read here, before the next line sets it to 0.
        shmem_unacct_size(info->flags, inode->i_size);
        inode->i_size = 0;
        // An end of -1 means up to the end of the file, so no page of the mapping is kept.
        shmem_truncate_range(inode, 0, (loff_t)-1);
        // The entry leaves the list after truncation and before the object is freed, since a later
        // walk of the list would otherwise follow a pointer into freed memory. The test outside
        // the mutex spares inodes that are on no list from taking it.
        if (!list_empty(&info->swaplist)) {
            mutex_guard g(&shmem_swaplist_mutex);
            list_del_init(&info->swaplist);
        }
    } else if (S_ISLNK(inode->i_mode)) {
        kfree(info->symlink);
    }
    simple_xattrs_free(&info->xattrs);
    // Truncation should have brought the block count to 0; anything left means that pages were
    // charged and never given back.
    WARN_ON(inode->i_blocks);
    shmem_free_inode(inode->i_sb);
    clear_inode(inode);
}

// ---------------------------------------------------------------------------
// Names

// Creation's common tail: the directory grows, the dentry is pinned.
static void shmem_instantiate(struct inode *dir, struct dentry *dentry, struct inode *inode)
{
    // The new inode's reference passes to the dentry in d_instantiate(). The additional dget() is
    // what keeps the name in existence, as there is no disk to look it up from again;
    // shmem_unlink() drops it, and kill_litter_super() does so for names left at unmount.
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = current_kernel_time();
    d_instantiate(dentry, inode);
    dget(dentry);
}

// The security module's attributes of a new inode, "security." + name.
static int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info)
{
    (void)fs_info;
    struct shmem_inode_info *info = SHMEM_I(inode);
    // The array ends at an entry whose value is null. If memory runs out halfway, the attributes
    // already added stay on the inode's list, and the caller's iput() frees them through eviction.
    for (const struct xattr *xattr = xattr_array; xattr->value; xattr++) {
        struct simple_xattr *new_xattr = simple_xattr_alloc(xattr->value, xattr->value_len);
        if (!new_xattr)
            return -ENOMEM;
        // The length includes the final NUL, while the prefix length does not. For the name "ima"
        // that gives 9 + 4 = 13 bytes, holding "security.ima" and its terminator.
        size_t len = strlen(xattr->name) + 1;
        new_xattr->name = (char *)kmalloc(XATTR_SECURITY_PREFIX_LEN + len, GFP_KERNEL);
        if (!new_xattr->name) {
            kfree(new_xattr);
            return -ENOMEM;
        }
        memcpy(new_xattr->name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
        memcpy(new_xattr->name + XATTR_SECURITY_PREFIX_LEN, xattr->name, len);
        simple_xattr_list_add(&info->xattrs, new_xattr);
    }
    return 0;
}

static int shmem_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr)
{
    int error = security_inode_init_security(inode, dir, qstr, shmem_initxattrs, nullptr);
    // A security module without attributes for new inodes is no reason to fail the creation.
    return error == -EOPNOTSUPP ? 0 : error;
}

// Shared by create, mkdir and mknod. The name becomes visible in shmem_instantiate(), after ACLs
// and security attributes are in place, so a failure needs just an iput() and leaves the directory
// untouched.
static int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    int error = simple_acl_create(dir, inode);
    if (!error)
        error = shmem_init_security(inode, dir, &dentry->d_name);
    if (error) {
        // This is the last reference, so the inode is evicted at once, which also returns its
        // place in the inode limit.
        iput(inode);
        return error;
    }
    shmem_instantiate(dir, dentry, inode);
    return 0;
}

static int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    (void)excl;
    return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (error)
        return error;
    // The child's ".." is a link to the parent. It is added after shmem_mknod() has succeeded, so
    // a failed mkdir leaves the count as it was.
    inc_nlink(dir);
    return 0;
}

// Makes an inode without a name: the directory's size and times do not change, and the dentry gets
// no pinning reference, so the inode goes when its last user closes it.
static int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    int error = shmem_init_security(inode, dir, nullptr);
    if (!error)
        error = simple_acl_create(dir, inode);
    if (error) {
        iput(inode);
        return error;
    }
    d_tmpfile(dentry, inode);
    return 0;
}

// Each extra link takes an inode of the limit: links are otherwise free
// and would let one inode's worth of limit name unbounded dentries.
static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    // The reservation is the one step that can fail, and it comes before any count or size is
    // changed.
    int error = shmem_reserve_inode(inode->i_sb);
    if (error)
        return error;
    dir->i_size += BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
    inc_nlink(inode);
    // The new dentry needs an inode reference of its own, because d_instantiate() takes over the
    // caller's. The dget() pins the name as in shmem_instantiate().
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    // A file created by name and linked once more holds two units. The first unlink sees a count
    // of 2 and returns one; the second sees 1 and returns none, since eviction will. Directories
    // are excluded because shmem_rename() can bring an empty one here with its count still at 2,
    // although it took a single unit.
    if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb);
    dir->i_size -= BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
    drop_nlink(inode);
    // The pinning reference: an unlinked inode nobody holds goes now.
    dput(dentry);
    return 0;
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    // An empty directory has two links, its name and its ".". This drops one, and shmem_unlink()
    // drops the other to reach 0. The parent loses the link that the child's ".." stood for.
    drop_nlink(dentry->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, dentry);
}

static int shmem_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                        struct dentry *new_dentry)
{
    struct inode *inode = old_dentry->d_inode;
    bool they_are_dirs = S_ISDIR(inode->i_mode);
    // Covers a missing target and a plain file as well, since neither has children; only a
    // directory with entries stops the rename, and it does so before anything has changed.
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (new_dentry->d_inode) {
        (void)shmem_unlink(new_dir, new_dentry);
        // new_dir loses the replaced directory's ".." and gains the moved one's, so its link count
        // stays. Only old_dir has one subdirectory fewer, which also holds when both are the same
        // directory.
        if (they_are_dirs)
            drop_nlink(old_dir);
    } else if (they_are_dirs) {
        // With no target to replace, the ".." link moves from one parent to the other. Within a
        // single directory the two steps cancel out.
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    // Within one directory the two changes cancel. When a target was replaced, shmem_unlink() has
    // already taken 20 from new_dir, and the 20 added here restore it, as the name is still there.
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
        inode->i_ctime = current_kernel_time();
    return 0;
}

static int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    size_t len = strlen(symname) + 1;
    // The length counts the NUL, so a target and its terminator fit in one page, which is all that
    // shmem_follow_link() maps.
    if (len > PAGE_CACHE_SIZE)
        return -ENAMETOOLONG;
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    int error = shmem_init_security(inode, dir, &dentry->d_name);
    if (error) {
        iput(inode);
        return error;
    }
    struct shmem_inode_info *info = SHMEM_I(inode);
    // The size of a link is its target without the NUL: "abc" gives len 4 and size 3.
    inode->i_size = (loff_t)(len - 1);
    if (len <= SHORT_SYMLINK_LEN) {
        info->symlink = (char *)kmemdup(symname, len, GFP_KERNEL);
        if (!info->symlink) {
            iput(inode);
            return -ENOMEM;
        }
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        // Set before the page is allocated, so that eviction takes the truncation branch and
        // releases the page if the link is dropped.
        inode->i_mapping->a_ops = &shmem_aops;
        struct page *page;
        error = shmem_getpage(inode, 0, &page, SGP_WRITE, nullptr);
        if (error) {
            iput(inode);
            return error;
        }
        inode->i_op = &shmem_symlink_inode_operations;
        char *kaddr = (char *)kmap_atomic(page);
        memcpy(kaddr, symname, len);
        kunmap_atomic(kaddr);
        // The page was filled by hand, so it must be marked up to date for readers. Marking it
        // dirty says that its content exists nowhere else and must not simply be discarded under
        // memory pressure.
        SetPageUptodate(page);
        set_page_dirty(page);
        // shmem_getpage() returned the page locked and with a reference. The lock is held until
        // the text is complete; after that the page cache keeps the page.
        unlock_page(page);
        page_cache_release(page);
    }
    shmem_instantiate(dir, dentry, inode);
    return 0;
}

static void *shmem_follow_short_symlink(struct dentry *dentry, struct nameidata *nd)
{
    // The buffer belongs to the inode, so nothing is mapped or referenced here, and the operations
    // table needs no put_link.
    nd_set_link(nd, SHMEM_I(dentry->d_inode)->symlink);
    return nullptr;
}

static void *shmem_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct page *page = nullptr;
    int error = shmem_getpage(dentry->d_inode, 0, &page, SGP_READ, nullptr);
    // A read may succeed without a page where the file has a hole. A link without its target
    // cannot be followed, so that becomes an I/O error.
    if (!error && !page)
        error = -EIO;
    if (error) {
        // Errors travel as an error pointer in the link text. The null cookie then tells
        // shmem_put_link() that there is nothing to unmap.
        nd_set_link(nd, (char *)ERR_PTR(error));
        return nullptr;
    }
    // The path walk may sleep while it reads the text, so this uses kmap() rather than an atomic
    // mapping. The page stays mapped and referenced after the unlock, and is returned as the
    // cookie with which shmem_put_link() undoes both.
    nd_set_link(nd, (char *)kmap(page));
    unlock_page(page);
    return page;
}

static void shmem_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie)
{
    (void)dentry;
    if (!IS_ERR(nd_get_link(nd)) && cookie) {
        auto *page = (struct page *)cookie;
        kunmap(page);
        mark_page_accessed(page);
        page_cache_release(page);
    }
}

// ---------------------------------------------------------------------------
// Attributes

int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        loff_t oldsize = inode->i_size;
        loff_t newsize = attr->ia_size;
        if (newsize != oldsize) {
            // The new size is published before the pages are cut, so a fault during the truncation
            // finds the new end of the file and not the old one.
            i_size_write(inode, newsize);
            inode->i_ctime = inode->i_mtime = current_kernel_time();
        }
        if (newsize < oldsize) {
            // In 64 bits: the 32-bit page mask would move the start below
            // 4 GiB and take private copies of pages that stay.
            loff_t holebegin = round_up(newsize, (loff_t)PAGE_CACHE_SIZE);
            // Private copies of the cut pages go too, before and after:
            // a copy made in between must not outlive the truncation.
            unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
            // Cuts from the exact byte, while the unmapping starts at the next page boundary. With
            // 4 KiB pages and a new size of 5000, mappings go from 8192 on, and the page holding
            // bytes 4096 to 8191 stays mapped because part of it is still in the file.
            shmem_truncate_range(inode, newsize, (loff_t)-1);
            unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
        }
    }
    setattr_copy(inode, attr);
    // setattr_copy() has already stored the new mode, and the access ACL must be brought in line
    // with it.
    if (attr->ia_valid & ATTR_MODE)
        return posix_acl_chmod(inode, inode->i_mode);
    return 0;
}

// ---------------------------------------------------------------------------
// Extended attributes: "system." names are the ACLs' handlers, the
// "security." and "trusted." ones live in the inode's list.

static const struct xattr_handler *shmem_xattr_handlers[] = {
    &posix_acl_access_xattr_handler,
    &posix_acl_default_xattr_handler,
    nullptr,
};

// Accepts "security.x" and "trusted.x". A bare "security." has nothing after the prefix and gives
// -EINVAL; "user.x" matches neither prefix and gives -EOPNOTSUPP.
static int shmem_xattr_validate(const char *name)
{
    static const struct {
        const char *prefix;
        size_t len;
    } arr[] = {
        { XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN },
        { XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN },
    };
    for (const auto &a : arr) {
        if (!strncmp(name, a.prefix, a.len))
            return name[a.len] ? 0 : -EINVAL;
    }
    return -EOPNOTSUPP;
}

// Such names go to the generic functions, which search the handlers that shmem_fill_super() put in
// s_xattr. This test has to come before shmem_xattr_validate(), which would refuse them.
static bool is_system_name(const char *name)
{
    return !strncmp(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN);
}

static ssize_t shmem_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
    if (is_system_name(name))
        return generic_getxattr(dentry, name, buffer, size);
    int err = shmem_xattr_validate(name);
    if (err)
        return err;
    return simple_xattr_get(&SHMEM_I(dentry->d_inode)->xattrs, name, buffer, size);
}

static int shmem_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                          int flags)
{
    if (is_system_name(name))
        return generic_setxattr(dentry, name, value, size, flags);
    int err = shmem_xattr_validate(name);
    if (err)
        return err;
    return simple_xattr_set(&SHMEM_I(dentry->d_inode)->xattrs, name, value, size, flags);
}

static int shmem_removexattr(struct dentry *dentry, const char *name)
{
    if (is_system_name(name))
        return generic_removexattr(dentry, name);
    int err = shmem_xattr_validate(name);
    if (err)
        return err;
    return simple_xattr_remove(&SHMEM_I(dentry->d_inode)->xattrs, name);
}

static ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
    return simple_xattr_list(&SHMEM_I(dentry->d_inode)->xattrs, buffer, size);
}

const struct inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .set_acl = simple_set_acl,
};

const struct inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .tmpfile = shmem_tmpfile,
    .set_acl = simple_set_acl,
};

const struct inode_operations shmem_special_inode_operations = {
    .setattr = shmem_setattr,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
    .set_acl = simple_set_acl,
};

const struct inode_operations shmem_short_symlink_operations = {
    .follow_link = shmem_follow_short_symlink,
    .readlink = generic_readlink,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

const struct inode_operations shmem_symlink_inode_operations = {
    .follow_link = shmem_follow_link,
    .readlink = generic_readlink,
    .put_link = shmem_put_link,
    .setxattr = shmem_setxattr,
    .getxattr = shmem_getxattr,
    .listxattr = shmem_listxattr,
    .removexattr = shmem_removexattr,
};

// ---------------------------------------------------------------------------
// File handles: generation, inode number, 0. Inodes are hashed only once
// a handle names them, by number plus generation.

static struct dentry *shmem_get_parent(struct dentry *child)
{
    // No parent is ever looked up from a child here; decoding a handle relies on finding a dentry
    // that is still cached.
    return (struct dentry *)ERR_PTR(-ESTALE);
}

// The hash key is a sum, so different inodes can share it: number 5 with generation 7 and number 6
// with generation 6 both give 12. Comparing both parts settles which one the handle means.
static int shmem_match(struct inode *ino, void *vfh)
{
    __u32 *fh = (__u32 *)vfh;
    __u64 inum = fh[2];
    inum = (inum << 32) | fh[1];
    return ino->i_ino == inum && fh[0] == ino->i_generation;
}

static struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
                                         int fh_type)
{
    // A handle is outside input: a type this file system never hands out
    // names nothing.
    if (fh_len < 3 || fh_type != FILEID_INO32_GEN)
        return nullptr;
    __u64 inum = fid->raw[2];
    inum = (inum << 32) | fid->raw[1];
    // The key must be the same sum that shmem_encode_fh() used for the insertion. An inode for
    // which no handle was ever made is not in the hash and is not found.
    struct inode *inode = ilookup5(sb, (unsigned long)(inum + fid->raw[0]), shmem_match,
                                   fid->raw);
    struct dentry *dentry = nullptr;
    if (inode) {
        // The dentry found has its own reference and keeps the inode alive, so the lookup's inode
        // reference can be dropped. An inode without a usable dentry gives null.
        dentry = d_find_alias(inode);
        iput(inode);
    }
    return dentry;
}

static int shmem_encode_fh(struct inode *inode, __u32 *fh, int *len, struct inode *parent)
{
    if (*len < 3) {
        *len = 3;
        // The needed length has been stored in *len, so the caller can retry with a buffer of
        // three words.
        return FILEID_INVALID;
    }
    if (inode_unhashed(inode)) {
        // Unlikely, and the hash's own lock is not enough: two encoders of
        // one inode must not both insert it.
        static DEFINE_SPINLOCK(lock);
        spin_lock(&lock);
        // Tested again under the lock, since another encoder may have inserted the inode after the
        // first test.
        if (inode_unhashed(inode))
            __insert_inode_hash(inode, inode->i_ino + inode->i_generation);
        spin_unlock(&lock);
    }
    // Inode 0x100000005 with generation 7 becomes the words 7, 5, 1, and decoding computes (1 <<
    // 32) | 5. The cast to 64 bits keeps the shift by 32 defined where the inode number is a
    // 32-bit word.
    fh[0] = inode->i_generation;
    fh[1] = (__u32)inode->i_ino;
    fh[2] = (__u32)((__u64)inode->i_ino >> 32);
    *len = 3;
    return FILEID_INO32_GEN;
}

extern const struct export_operations shmem_export_ops;
const struct export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = shmem_get_parent,
    .commit_metadata = nullptr,
};

// ---------------------------------------------------------------------------
// Options

// A value that does not fit the limit's word is bad, not a smaller limit.
static bool fits_ulong(unsigned long long v)
{
    // Matters where a long has 32 bits: there 2^32 + 1 pages would otherwise be stored as a limit
    // of 1.
    return v <= (unsigned long long)ULONG_MAX;
}

// Cuts the string up in place, so the caller's text is changed. An error can leave earlier options
// already stored in sbinfo; shmem_remount_fs() therefore passes a copy, and shmem_fill_super()
// throws the whole structure away.
static int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount)
{
    char *this_char, *value, *rest;
    // A null string means no options and succeeds. After the last option strchr() returns null,
    // which ends the loop.
    while (options) {
        this_char = options;
        // A comma followed by a digit continues the value (node lists).
        for (;;) {
            options = strchr(options, ',');
            if (!options)
                break;
            options++;
            // "mpol=bind:0,2,size=1m" splits into "mpol=bind:0,2" and "size=1m", because the first
            // comma is followed by a digit and the second is not.
            if (!isdigit(*options)) {
                options[-1] = '\0';
                break;
            }
        }
        // Doubled, leading or trailing commas produce empty options, which are skipped.
        if (!*this_char)
            continue;
        value = strchr(this_char, '=');
        if (!value) {
            printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
            return -EINVAL;
        }
        *value++ = '\0';
        if (!strcmp(this_char, "size")) {
            unsigned long long size = memparse(value, &rest);
            if (*rest == '%') {
                // Percent of RAM; refuse what would overflow the product.
                if (size > ~0ULL / ((unsigned long long)totalram_pages << PAGE_SHIFT))
                    goto bad_val;
                // Gives bytes. With 1000 pages of 4 KiB, 50% is 50 * 4096 * 1000 / 100 = 2048000
                // bytes, which the code below turns into 500 pages. Text after the percent sign is
                // refused.
                size = (size << PAGE_SHIFT) * totalram_pages / 100;
                rest++;
            }
            if (*rest)
                goto bad_val;
            // Rounds up to whole pages without adding to size first, which could overflow near the
            // top of the range: with 4 KiB pages, 4097 bytes make 1 + 1 = 2 pages.
            unsigned long long pages = size / PAGE_CACHE_SIZE + !!(size % PAGE_CACHE_SIZE);
            if (!fits_ulong(pages))
                goto bad_val;
            sbinfo->max_blocks = (unsigned long)pages;
        } else if (!strcmp(this_char, "nr_blocks")) {
            unsigned long long v = memparse(value, &rest);
            if (*rest || !fits_ulong(v))
                goto bad_val;
            sbinfo->max_blocks = (unsigned long)v;
        } else if (!strcmp(this_char, "nr_inodes")) {
            unsigned long long v = memparse(value, &rest);
            if (*rest || !fits_ulong(v))
                goto bad_val;
            sbinfo->max_inodes = (unsigned long)v;
        } else if (!strcmp(this_char, "mode")) {
            // Mode, uid and gid describe the root inode made at mount time. A remount accepts them
            // and ignores them, without even checking the value.
            if (remount)
                continue;
            // Read as octal and reduced to permission, setuid, setgid and sticky bits, so the file
            // type cannot be changed from here. An empty value is refused by the second test, as
            // it would otherwise pass as 0.
            sbinfo->mode = (umode_t)(simple_strtoul(value, &rest, 8) & 07777);
            if (*rest || !*value)
                goto bad_val;
        } else if (!strcmp(this_char, "uid")) {
            if (remount)
                continue;
            uid_t uid = (uid_t)simple_strtoul(value, &rest, 0);
            if (*rest || !*value)
                goto bad_val;
            // The number is read in the mounting user's namespace, and one with no mapping there
            // is a bad value.
            sbinfo->uid = make_kuid(current_user_ns(), uid);
            if (!uid_valid(sbinfo->uid))
                goto bad_val;
        } else if (!strcmp(this_char, "gid")) {
            if (remount)
                continue;
            gid_t gid = (gid_t)simple_strtoul(value, &rest, 0);
            if (*rest || !*value)
                goto bad_val;
            sbinfo->gid = make_kgid(current_user_ns(), gid);
            if (!gid_valid(sbinfo->gid))
                goto bad_val;
        } else if (!strcmp(this_char, "mpol")) {
            // One memory node: no policy to choose.
            goto bad_val;
        } else {
            printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
            return -EINVAL;
        }
    }
    return 0;
bad_val:
    printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
    return -EINVAL;
}

static int shmem_remount_fs(struct super_block *sb, int *flags, char *data)
{
    (void)flags;
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    // Options not named in the new string keep their present value because parsing starts from a
    // copy. The live limits change only after every check below has passed.
    struct shmem_sb_info config = *sbinfo;
    if (shmem_parse_options(data, &config, true))
        return -EINVAL;
    spin_guard g(&sbinfo->stat_lock);
    // Inodes in use: a limit of 100 with 30 free means 70, so a new limit below 70 is refused.
    // Holding stat_lock keeps this number steady up to the update.
    unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
    // Nothing records the use of an unlimited mount: it cannot become
    // limited. A limit of 0 lifts the limit and is never exceeded.
    if (config.max_blocks && percpu_counter_compare(&sbinfo->used_blocks,
                                                    (s64)config.max_blocks) > 0)
        return -EINVAL;
    if (config.max_inodes && config.max_inodes < inodes)
        return -EINVAL;
    if (config.max_blocks && !sbinfo->max_blocks)
        return -EINVAL;
    if (config.max_inodes && !sbinfo->max_inodes)
        return -EINVAL;
    sbinfo->max_blocks = config.max_blocks;
    sbinfo->max_inodes = config.max_inodes;
    // Keeps the number in use: going from 100 to 200 with 70 used leaves 130 free. When the limit
    // is lifted this is 0 - 70 and wraps, but max_inodes is then 0 and the free count is not
    // consulted for reservations or statfs.
    sbinfo->free_inodes = config.max_inodes - inodes;
    return 0;
}

static int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
    // In 64 bits: a limit of 2^32 KiB or more would wrap in the word, and a
    // remount from this text would set another size.
    if (sbinfo->max_blocks != shmem_default_max_blocks())
        seq_printf(seq, ",size=%lluk",
                   (unsigned long long)sbinfo->max_blocks << (PAGE_CACHE_SHIFT - 10));
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
    if (sbinfo->mode != default_mode)
        seq_printf(seq, ",mode=%03ho", (unsigned short)sbinfo->mode);
    if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
    if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
    return 0;
}

static int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_CACHE_SIZE;
    buf->f_namelen = NAME_MAX;
    // Without a limit there is no total to report, and the block fields stay as the caller set
    // them. The same goes for the inode fields below.
    if (sbinfo->max_blocks) {
        s64 used = percpu_counter_sum(&sbinfo->used_blocks);
        buf->f_blocks = sbinfo->max_blocks;
        // Use at or above the limit reports 0 free; 103 used of 100 would otherwise wrap to a huge
        // unsigned number.
        buf->f_bavail = buf->f_bfree =
            used >= (s64)sbinfo->max_blocks ? 0 : sbinfo->max_blocks - (u64)used;
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_inodes;
    }
    return 0;
}

static void shmem_put_super(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    // The counter lives inside sbinfo, so it must be taken down before the structure is freed.
    percpu_counter_destroy(&sbinfo->used_blocks);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
}

int shmem_fill_super(struct super_block *sb, void *data, int silent)
{
    (void)silent;
    auto *sbinfo = (struct shmem_sb_info *)kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL);
    if (!sbinfo)
        return -ENOMEM;
    sbinfo->mode = default_mode;
    sbinfo->uid = current_fsuid();
    sbinfo->gid = current_fsgid();
    spin_lock_init(&sbinfo->stat_lock);
    sb->s_fs_info = sbinfo;
    int err = -EINVAL;
    struct inode *inode;
    // Only tmpfs's own kernel mount is the internal one; devtmpfs and
    // rootfs are ordinary instances with limits and options.
    if (!(sb->s_flags & MS_KERNMOUNT) || sb->s_type != &shmem_fs_type) {
        // Defaults go in first and the options then overwrite them. The internal mount skips this
        // branch, and its limits stay at the 0 from kzalloc(), which means unlimited.
        sbinfo->max_blocks = shmem_default_max_blocks();
        sbinfo->max_inodes = shmem_default_max_inodes();
        if (shmem_parse_options((char *)data, sbinfo, false))
            goto failed_info;
    } else {
        // MS_NOUSER keeps user space from mounting this instance anywhere.
        sb->s_flags |= MS_NOUSER;
    }
    sb->s_export_op = &shmem_export_ops;
    sb->s_flags |= MS_NOSEC | MS_POSIXACL;
    sb->s_xattr = shmem_xattr_handlers;
    err = -ENOMEM;
    if (percpu_counter_init(&sbinfo->used_blocks, 0))
        goto failed_info;
    // Must follow the option parsing and precede the root inode, which takes a unit like any
    // other: nr_inodes=1 leaves a mount that holds its root and nothing else.
    sbinfo->free_inodes = sbinfo->max_inodes;
    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_CACHE_SIZE;
    sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    // Needed before shmem_get_inode(), because new_inode() allocates through alloc_inode in this
    // table.
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;
    inode = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
    if (!inode)
        goto failed;
    // Replaces the owner that inode_init_owner() took from the current task, so uid and gid
    // options take effect on the root.
    inode->i_uid = sbinfo->uid;
    inode->i_gid = sbinfo->gid;
    sb->s_root = d_make_root(inode);
    // On failure d_make_root() has already dropped the inode. That eviction still uses sbinfo,
    // which is freed only at the label below.
    if (!sb->s_root)
        goto failed;
    return 0;
// From here the counter exists and must be destroyed as well; failed_info is for errors before
// that point. Both clear s_fs_info so that nothing finds the freed structure through the
// superblock.
failed:
    shmem_put_super(sb);
    return err;
failed_info:
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
    return err;
}

// generic_delete_inode makes an inode go as soon as its last reference does, instead of staying
// cached: with no disk copy, an inode without a name or user can never be needed again.
const struct super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

static struct dentry *shmem_mount(struct file_system_type *fs_type, int flags,
                                  const char *dev_name, void *data)
{
    (void)dev_name;
    return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

// FS_USERNS_MOUNT lets a user namespace's own root mount tmpfs. kill_litter_super is needed
// because the names are pinned: it drops those extra references before the superblock is shut
// down.
struct file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
};

int __init shmem_init(void)
{
    // Called for rootfs and again at the regular place: once is enough.
    if (shmem_inode_cachep)
        return 0;
    int error = bdi_init(&shmem_backing_dev_info);
    if (error)
        goto out4;
    // SLAB_PANIC stops the kernel if the cache cannot be made, so the result needs no check. The
    // cache must exist before kern_mount(), which allocates the root inode from it.
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info),
                                           0, SLAB_PANIC, shmem_init_inode);
    error = register_filesystem(&shmem_fs_type);
    if (error) {
        printk(KERN_ERR "Could not register tmpfs\n");
        goto out2;
    }
    // Goes through shmem_fill_super() with MS_KERNMOUNT set, and so produces the unlimited
    // internal instance.
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        error = (int)PTR_ERR(shm_mnt);
        printk(KERN_ERR "Could not kern_mount tmpfs\n");
        goto out1;
    }
    return 0;
// The labels undo the steps in reverse order, each falling into the next.
out1:
    unregister_filesystem(&shmem_fs_type);
out2:
    kmem_cache_destroy(shmem_inode_cachep);
    // Without this, a later call would take the stale pointer as a sign of success and return 0.
    shmem_inode_cachep = nullptr;
    bdi_destroy(&shmem_backing_dev_info);
out4:
    // Users of the internal mount can then recognise the failure with IS_ERR() and pass its code
    // on.
    shm_mnt = (struct vfsmount *)ERR_PTR(error);
    return error;
}

} // extern "C"
