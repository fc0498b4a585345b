// The type-enforcement module's inode records and its checks of path
// walks, opens and later reads and writes.
#include "include/avc.h"
#include "include/objsec.h"
#include <tovra/common_audit.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_iops.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

namespace {

struct kmem_cache *sel_inode_cache;

inline struct inode_security_struct *isec_of(const struct inode *inode)
{
    return static_cast<struct inode_security_struct *>(inode->i_security);
}

inline u32 cred_sid_of(const struct cred *cred)
{
    auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
    return tsec ? tsec->sid : SETOVRA_SID_KERNEL;
}

int setovra_inode_alloc_security(struct inode *inode)
{
    auto *isec = static_cast<struct inode_security_struct *>(kmem_cache_zalloc(sel_inode_cache, GFP_NOFS));
    if (!isec)
        return -ENOMEM;
    mutex_init(&isec->lock);
    INIT_LIST_HEAD(&isec->list);
    isec->inode = inode;
    isec->sid = SETOVRA_SID_UNLABELED;
    isec->sclass = SECCLASS_FILE;
    isec->task_sid = current_sid();
    inode->i_security = isec;
    return 0;
}

void inode_free_rcu(struct callback_head *head)
{
    kmem_cache_free(sel_inode_cache, container_of(head, struct inode_security_struct, rcu));
}

void setovra_inode_free_security(struct inode *inode)
{
    struct inode_security_struct *isec = isec_of(inode);
    if (!isec)
        return;
    // FIXME(#81): unlink from the superblock's waiting list, with the mount hooks.
    inode->i_security = nullptr;
    call_rcu(&isec->rcu, inode_free_rcu);
}

void setovra_d_instantiate(struct dentry *, struct inode *inode)
{
    if (!inode || !isec_of(inode))
        return;
    // FIXME(#81): labelling by the file system's behaviour, with the mount hooks;
    // until then only the class follows the mode.
    struct inode_security_struct *isec = isec_of(inode);
    if (isec->sclass == SECCLASS_FILE)
        isec->sclass = inode_mode_to_security_class(inode->i_mode);
}

void setovra_inode_getsecid(const struct inode *inode, u32 *secid)
{
    *secid = isec_of(inode) ? isec_of(inode)->sid : 0;
}

// An inode seen before d_instantiate (a walk may find one) still gets the
// class of its mode.
u16 inode_class(struct inode *inode)
{
    struct inode_security_struct *isec = isec_of(inode);
    return isec->sclass == SECCLASS_FILE ? inode_mode_to_security_class(inode->i_mode) : isec->sclass;
}

int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *ad)
{
    if (unlikely(IS_PRIVATE(inode)) || !isec_of(inode))
        return 0;
    return avc_has_perm(cred_sid_of(cred), isec_of(inode)->sid, inode_class(inode), perms, ad);
}

int file_has_perm(const struct cred *cred, struct file *file, u32 av)
{
    auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = file->f_path;
    u32 sid = cred_sid_of(cred);
    if (fsec && sid != fsec->sid)
        if (int rc = avc_has_perm(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad))
            return rc;
    return av ? inode_has_perm(cred, file_inode(file), av, &ad) : 0;
}

u32 file_mask_to_av(umode_t mode, int mask)
{
    u32 av = 0;
    if (!S_ISDIR(mode)) {
        if (mask & MAY_EXEC)
            av |= FILE__EXECUTE;
        if (mask & MAY_READ)
            av |= FILE__READ;
        if (mask & MAY_APPEND)
            av |= FILE__APPEND;
        else if (mask & MAY_WRITE)
            av |= FILE__WRITE;
    } else {
        if (mask & MAY_EXEC)
            av |= DIR__SEARCH;
        if (mask & MAY_WRITE)
            av |= FILE__WRITE;
        if (mask & MAY_READ)
            av |= FILE__READ;
    }
    return av;
}

int setovra_inode_permission(struct inode *inode, int mask)
{
    unsigned flags = mask & MAY_NOT_BLOCK ? MAY_NOT_BLOCK_AUDIT : 0;
    int access_query = mask & MAY_ACCESS;
    mask &= MAY_EXEC | MAY_WRITE | MAY_READ | MAY_APPEND;
    if (!mask || IS_PRIVATE(inode) || !isec_of(inode))
        return 0;
    u32 sid = current_sid(), tsid = isec_of(inode)->sid;
    u16 tclass = inode_class(inode);
    u32 perms = file_mask_to_av(inode->i_mode, mask);
    struct av_decision avd;
    int rc = avc_has_perm_noaudit(sid, tsid, tclass, perms, 0, &avd);
    u32 denied = perms & ~avd.allowed;
    u32 audited;
    if (denied)
        audited = access_query && !(avd.auditdeny & FILE__AUDIT_ACCESS) ? 0 : denied & avd.auditdeny;
    else
        audited = perms & avd.auditallow;
    if (!audited)
        return rc;
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_INODE;
    ad.u.inode = inode;
    int rc2 = slow_avc_audit(sid, tsid, tclass, perms, audited, denied, &ad, flags);
    return rc2 ? rc2 : rc;
}

int setovra_file_alloc_security(struct file *file)
{
    auto *fsec = static_cast<struct file_security_struct *>(kzalloc(sizeof(struct file_security_struct), GFP_KERNEL));
    if (!fsec)
        return -ENOMEM;
    fsec->sid = fsec->fown_sid = current_sid();
    file->f_security = fsec;
    return 0;
}

void setovra_file_free_security(struct file *file)
{
    kfree(file->f_security);
    file->f_security = nullptr;
}

u32 open_file_to_av(struct file *file)
{
    u32 av = 0;
    if (file->f_mode & FMODE_READ)
        av |= FILE__READ;
    if (file->f_mode & FMODE_WRITE)
        av |= file->f_flags & O_APPEND ? FILE__APPEND : FILE__WRITE;
    if (!av)
        av = FILE__IOCTL;
    if (setovra_policycap_openperm)
        av |= FILE__OPEN;
    return av;
}

int setovra_file_open(struct file *file, const struct cred *cred)
{
    auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
    struct inode *inode = file_inode(file);
    if (fsec) {
        fsec->isid = isec_of(inode) ? isec_of(inode)->sid : 0;
        fsec->pseqno = avc_policy_seqno();
    }
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = file->f_path;
    return inode_has_perm(cred, inode, open_file_to_av(file), &ad);
}

int setovra_file_permission(struct file *file, int mask)
{
    if (!mask)
        return 0;
    auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
    struct inode *inode = file_inode(file);
    if (fsec && isec_of(inode) && current_sid() == fsec->sid && isec_of(inode)->sid == fsec->isid &&
        avc_policy_seqno() == fsec->pseqno)
        return 0;
    if ((file->f_flags & O_APPEND) && (mask & MAY_WRITE))
        mask |= MAY_APPEND;
    return file_has_perm(current_cred(), file, file_mask_to_av(inode->i_mode, mask));
}

} // namespace

extern "C" {

u16 inode_mode_to_security_class(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFSOCK:
        return 12;
    case S_IFLNK:
        return 9;
    case S_IFREG:
        return SECCLASS_FILE;
    case S_IFBLK:
        return 11;
    case S_IFDIR:
        return SECCLASS_DIR;
    case S_IFCHR:
        return 10;
    case S_IFIFO:
        return 13;
    default:
        return SECCLASS_FILE;
    }
}

void setovra_file_hooks_init(struct security_operations *o)
{
    sel_inode_cache = kmem_cache_create("setovra_inode_security", sizeof(struct inode_security_struct), 0,
                                        SLAB_PANIC, nullptr);
    o->inode_alloc_security = setovra_inode_alloc_security;
    o->inode_free_security = setovra_inode_free_security;
    o->d_instantiate = setovra_d_instantiate;
    o->inode_getsecid = setovra_inode_getsecid;
    o->inode_permission = setovra_inode_permission;
    o->file_alloc_security = setovra_file_alloc_security;
    o->file_free_security = setovra_file_free_security;
    o->file_open = setovra_file_open;
    o->file_permission = setovra_file_permission;
    // FIXME(#81): inode_create, link, unlink, symlink, mkdir, rmdir, mknod, rename,
    // readlink, follow_link, setattr, getattr and the xattr checks; file_ioctl,
    // mmap, mprotect, lock, fcntl, fowner, sigio, receive; IPC and key checks;
    // inode_init_security and the label interfaces.
}

} // extern "C"
