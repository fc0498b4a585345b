// kernfs inodes: made on demand from nodes, refreshed from the node before
// every permission check, with attribute changes and extended attributes
// kept in the node so that they outlive the inode.
#include "kernfs-internal.h"
#include <tovra/fs.h>
#include <tovra/stat.h>
#include <tovra/dcache.h>
#include <tovra/pagemap.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/libfs.h>
#include <tovra/namei.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/panic.h>
#include <tovra/timekeeping.h>
#include <tovra/export.h>

extern "C" {

extern const struct address_space_operations kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};


// Page cache behaviour of all kernfs inodes: no read-ahead, and their pages stay out of dirty
// accounting and writeback. kernfs_inode_init has to set it up before an inode is pointed at it.
struct backing_dev_info kernfs_bdi = {
    .ra_pages = 0,
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = (char *)"kernfs",
};

} // extern "C"

namespace {

// Covers only the check and creation of kn->iattr, so that two first users cannot each make a
// record and lose one. It nests inside kernfs_mutex: __kernfs_setattr takes it with that mutex
// held, the xattr handlers without.
DEFINE_MUTEX(iattr_mutex);

// Made on first need; fields change under kernfs_mutex afterwards.
struct kernfs_iattrs *kernfs_iattrs_get(struct kernfs_node *kn)
{
    mutex_guard g(&iattr_mutex);
    if (kn->iattr)
        return kn->iattr;
    // The zeroing counts: a null ia_secdata is how the refresh and the free recognise a node
    // without a security context.
    auto *attrs = (struct kernfs_iattrs *)kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL);
    if (!attrs)
        return nullptr;
    struct iattr *ia = &attrs->ia_iattr;
    // Start from what an inode without a record shows, so that changing one attribute leaves the
    // others as they were.
    ia->ia_mode = kn->mode;
    ia->ia_uid = GLOBAL_ROOT_UID;
    ia->ia_gid = GLOBAL_ROOT_GID;
    ia->ia_atime = ia->ia_mtime = ia->ia_ctime = current_kernel_time();
    simple_xattrs_init(&attrs->xattrs);
    kn->iattr = attrs;
    return attrs;
}

// Under kernfs_mutex.
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    // Fetched before any field is touched, so running out of memory changes nothing.
    struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    struct iattr *ia = &attrs->ia_iattr;
    unsigned int valid = iattr->ia_valid;
    // Only fields flagged in ia_valid are taken over. ATTR_SIZE has no branch here, so a size
    // never reaches the node.
    if (valid & ATTR_UID)
        ia->ia_uid = iattr->ia_uid;
    if (valid & ATTR_GID)
        ia->ia_gid = iattr->ia_gid;
    if (valid & ATTR_ATIME)
        ia->ia_atime = iattr->ia_atime;
    if (valid & ATTR_MTIME)
        ia->ia_mtime = iattr->ia_mtime;
    if (valid & ATTR_CTIME)
        ia->ia_ctime = iattr->ia_ctime;
    if (valid & ATTR_MODE) {
        ia->ia_mode = iattr->ia_mode;
        // The mode is held twice, and kernfs_refresh_inode reads this copy. Were it left behind,
        // the next permission check would put the old mode back into the inode.
        kn->mode = iattr->ia_mode;
    }
    return 0;
}

// Under kernfs_mutex.
void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
    struct kernfs_iattrs *attrs = kn->iattr;
    inode->i_mode = kn->mode;
    // With no record the inode keeps the owner and times it already has; only the mode comes from
    // the node.
    if (attrs) {
        inode->i_uid = attrs->ia_iattr.ia_uid;
        inode->i_gid = attrs->ia_iattr.ia_gid;
        inode->i_atime = attrs->ia_iattr.ia_atime;
        inode->i_mtime = attrs->ia_iattr.ia_mtime;
        inode->i_ctime = attrs->ia_iattr.ia_ctime;
        // Hands the label kept in the node to the security module, so a newly made inode carries
        // the label set through an earlier one.
        if (attrs->ia_secdata)
            security_inode_notifysecctx(inode, attrs->ia_secdata, attrs->ia_secdata_len);
    }
    // Two links for the directory itself (its name and its ".") and one for the ".." of each
    // subdirectory: three subdirectories give 5.
    if (kernfs_type(kn) == KERNFS_DIR)
        set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
    // This reference belongs to i_private; kernfs_evict_inode drops it.
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_mapping->a_ops = &kernfs_aops;
    inode->i_mapping->backing_dev_info = &kernfs_bdi;
    // The default, which regular files keep; directories and links replace it in the switch below.
    inode->i_op = &kernfs_iops;
    inode->i_mode = kn->mode;
    // Set before the refresh, which overwrites the times only if the node has a record.
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    kernfs_refresh_inode(kn, inode);

    switch (kernfs_type(kn)) {
    case KERNFS_DIR:
        inode->i_op = &kernfs_dir_iops;
        inode->i_fop = &kernfs_dir_fops;
        break;
    case KERNFS_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KERNFS_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    // Must stay last: it clears I_NEW and lets in those waiting in iget_locked for the same
    // number, who use the inode without initialising it.
    unlock_new_inode(inode);
}

bool is_trusted(const char *name)
{
    return !strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN);
}

// Swaps rather than overwrites: the caller gets the old context back through its own pointers and
// can release it after dropping kernfs_mutex.
int kernfs_node_setsecdata(struct kernfs_iattrs *attrs, void **secdata, u32 *secdata_len)
{
    void *old = attrs->ia_secdata;
    u32 old_len = attrs->ia_secdata_len;
    attrs->ia_secdata = *secdata;
    attrs->ia_secdata_len = *secdata_len;
    *secdata = old;
    *secdata_len = old_len;
    return 0;
}

} // namespace

extern "C" {

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
    struct inode *inode = iget_locked(sb, kn->ino);
    // iget_locked returns a cached inode ready for use, or a new one locked and marked I_NEW. Only
    // the new one is filled in; null means no memory and is passed on.
    if (inode && (inode->i_state & I_NEW))
        kernfs_init_inode(kn, inode);
    return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
    auto *kn = (struct kernfs_node *)inode->i_private;
    truncate_inode_pages(&inode->i_data, 0);
    clear_inode(inode);
    // Comes last because it may drop the final reference to the node.
    kernfs_put(kn);
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
    // A path walk under RCU may not sleep, and the refresh takes a mutex. -ECHILD makes the VFS
    // repeat the walk in its blocking mode.
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    auto *kn = (struct kernfs_node *)inode->i_private;
    {
        mutex_guard g(&kernfs_mutex);
        // The node may have changed through kernfs_setattr or through an inode of another mount,
        // so the inode's copy is renewed before it is judged.
        kernfs_refresh_inode(kn, inode);
    }
    return generic_permission(inode, mask);
}

int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    struct inode *inode = dentry->d_inode;
    {
        mutex_guard g(&kernfs_mutex);
        kernfs_refresh_inode(kn, inode);
    }
    generic_fillattr(inode, stat);
    return 0;
}

// The owner's way in: no inode and no permission check. Existing inodes pick the change up at
// their next refresh.
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    mutex_guard g(&kernfs_mutex);
    return __kernfs_setattr(kn, iattr);
}
EXPORT_SYMBOL_GPL(kernfs_setattr);

int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    if (!kn)
        return -EINVAL;
    mutex_guard g(&kernfs_mutex);
    // The order matters: check first, then the node, then the inode. A refusal or a failed
    // allocation returns with both unchanged.
    if (int error = inode_change_ok(inode, iattr); error)
        return error;
    if (int error = __kernfs_setattr(kn, iattr); error)
        return error;
    // Size changes are accepted and ignored.
    iattr->ia_valid &= ~ATTR_SIZE;
    setattr_copy(inode, iattr);
    return 0;
}

int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value,
                        size_t size, int flags)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;

    // Security labels go to the security module first; the full context it then reports is stored
    // in the node, not in the xattr list.
    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
        const char *suffix = name + XATTR_SECURITY_PREFIX_LEN;
        int error = security_inode_setsecurity(dentry->d_inode, suffix, value, size, flags);
        if (error)
            return error;
        void *secdata;
        u32 secdata_len = 0;
        error = security_inode_getsecctx(dentry->d_inode, &secdata, &secdata_len);
        if (error)
            return error;
        {
            mutex_guard g(&kernfs_mutex);
            error = kernfs_node_setsecdata(attrs, &secdata, &secdata_len);
        }
        // After the swap this is the previous context, null when the node had none.
        if (secdata)
            security_release_secctx((char *)secdata, secdata_len);
        return error;
    }
    if (!is_trusted(name))
        return -EINVAL;
    return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
}

ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_get(&attrs->xattrs, name, buf, size);
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_list(&attrs->xattrs, buf, size);
}

int kernfs_iop_removexattr(struct dentry *dentry, const char *name)
{
    auto *kn = (struct kernfs_node *)dentry->d_fsdata;
    struct kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_remove(&attrs->xattrs, name);
}

void kernfs_free_iattrs(struct kernfs_iattrs *attrs)
{
    // The context came from the security module, so it goes back there instead of to kfree.
    if (attrs->ia_secdata)
        security_release_secctx((char *)attrs->ia_secdata, attrs->ia_secdata_len);
    simple_xattrs_free(&attrs->xattrs);
    kfree(attrs);
}

void kernfs_inode_init(void)
{
    // Every inode's mapping points at kernfs_bdi, so there is no going on without it.
    if (bdi_init(&kernfs_bdi))
        panic("failed to init kernfs_bdi");
}

const struct inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

} // extern "C"
