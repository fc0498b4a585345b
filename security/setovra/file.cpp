// The type-enforcement module's checks of names in directories, path
// walks, attributes, opens, later reads and writes, mappings, ioctl and
// fcntl commands and descriptors passed on.
#include "include/avc.h"
#include "include/objsec.h"
#include <tovra/common_audit.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_attr.h>
#include <tovra/fs_iops.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/sched.h>
#include <tovra/user_namespace.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/mman.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/stat.h>

namespace {

// An inode seen before d_instantiate (a walk may find one) still gets the
// class of its mode.
u16 inode_class(struct inode *inode)
{
    struct inode_security_struct *isec = isec_of(inode);
    return isec->sclass == SECCLASS_FILE ? inode_mode_to_security_class(inode->i_mode) : isec->sclass;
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
    u32 av = file_to_av(file);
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

int path_has_perm(const struct cred *cred, const struct path *path, u32 av)
{
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = *path;
    return inode_has_perm(cred, path->dentry->d_inode, av, &ad);
}

// ---- Names in directories --------------------------------------------------

int may_create(struct inode *dir, struct dentry *dentry, u16 tclass)
{
    struct inode_security_struct *dsec = isec_of(dir);
    const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
    if (!dsec || !sbsec)
        return 0;
    const struct cred *cred = current_cred();
    auto *tsec = static_cast<const struct task_security_struct *>(cred->security);
    u32 sid = cred_sid(cred);
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry;
    if (int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, DIR__ADD_NAME | DIR__SEARCH, &ad))
        return rc;
    u32 newsid = tsec ? tsec->create_sid : 0;
    if (!newsid || !(sbsec->flags & SE_SBLABEL_MNT))
        if (int rc = security_transition_sid(sid, dsec->sid, tclass, &dentry->d_name, &newsid))
            return rc;
    if (int rc = avc_has_perm(sid, newsid, tclass, FILE__CREATE, &ad))
        return rc;
    return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

enum class link_kind : u8 { link, unlink, rmdir };

} // namespace

extern "C" {

static int may_link(struct inode *dir, struct dentry *dentry, link_kind kind)
{
    struct inode_security_struct *dsec = isec_of(dir), *isec = isec_of(dentry->d_inode);
    if (!dsec || !isec)
        return 0;
    u32 sid = current_sid();
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry;
    u32 av = DIR__SEARCH | (kind == link_kind::link ? DIR__ADD_NAME : DIR__REMOVE_NAME);
    if (int rc = avc_has_perm(sid, dsec->sid, SECCLASS_DIR, av, &ad))
        return rc;
    switch (kind) {
    case link_kind::link:
        av = FILE__LINK;
        break;
    case link_kind::unlink:
        av = FILE__UNLINK;
        break;
    case link_kind::rmdir:
        av = DIR__RMDIR;
        break;
    }
    return avc_has_perm(sid, isec->sid, inode_class(dentry->d_inode), av, &ad);
}

} // extern "C"

namespace {

int setovra_inode_create(struct inode *dir, struct dentry *dentry, umode_t)
{
    return may_create(dir, dentry, SECCLASS_FILE);
}

int setovra_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t)
{
    return may_create(dir, dentry, SECCLASS_DIR);
}

int setovra_inode_symlink(struct inode *dir, struct dentry *dentry, const char *)
{
    return may_create(dir, dentry, SECCLASS_LNK_FILE);
}

int setovra_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, u32)
{
    return may_create(dir, dentry, inode_mode_to_security_class(mode));
}

int setovra_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *)
{
    return may_link(dir, old_dentry, link_kind::link);
}

int setovra_inode_unlink(struct inode *dir, struct dentry *dentry)
{
    return may_link(dir, dentry, link_kind::unlink);
}

int setovra_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
    return may_link(dir, dentry, link_kind::rmdir);
}

int setovra_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                         struct dentry *new_dentry)
{
    struct inode_security_struct *old_dsec = isec_of(old_dir), *new_dsec = isec_of(new_dir);
    struct inode_security_struct *old_isec = isec_of(old_dentry->d_inode);
    if (!old_dsec || !new_dsec || !old_isec)
        return 0;
    u32 sid = current_sid();
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = old_dentry;
    u16 old_class = inode_class(old_dentry->d_inode);
    if (int rc = avc_has_perm(sid, old_dsec->sid, SECCLASS_DIR, DIR__REMOVE_NAME | DIR__SEARCH, &ad))
        return rc;
    if (int rc = avc_has_perm(sid, old_isec->sid, old_class, FILE__RENAME, &ad))
        return rc;
    if (old_class == SECCLASS_DIR && old_dir != new_dir)
        if (int rc = avc_has_perm(sid, old_isec->sid, old_class, DIR__REPARENT, &ad))
            return rc;
    ad.u.dentry = new_dentry;
    struct inode *target = new_dentry->d_inode;
    u32 av = DIR__ADD_NAME | DIR__SEARCH | (target ? DIR__REMOVE_NAME : 0);
    if (int rc = avc_has_perm(sid, new_dsec->sid, SECCLASS_DIR, av, &ad))
        return rc;
    if (target && isec_of(target)) {
        u16 tclass = inode_class(target);
        if (int rc = avc_has_perm(sid, isec_of(target)->sid, tclass,
                                  tclass == SECCLASS_DIR ? DIR__RMDIR : FILE__UNLINK, &ad))
            return rc;
    }
    return 0;
}

int setovra_inode_readlink(struct dentry *dentry)
{
    return dentry_has_perm(current_cred(), dentry, FILE__READ);
}

int setovra_inode_follow_link(struct dentry *dentry, struct nameidata *)
{
    return dentry_has_perm(current_cred(), dentry, FILE__READ);
}

int setovra_inode_setattr(struct dentry *dentry, struct iattr *iattr)
{
    unsigned int ia_valid = iattr->ia_valid;
    if (ia_valid & ATTR_FORCE) {
        ia_valid &= ~(ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_MODE | ATTR_FORCE);
        if (!ia_valid)
            return 0;
    }
    const struct cred *cred = current_cred();
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET))
        return dentry_has_perm(cred, dentry, FILE__SETATTR);
    u32 av = FILE__WRITE;
    if (setovra_policycap_openperm && (ia_valid & ATTR_SIZE))
        av |= FILE__OPEN;
    return dentry_has_perm(cred, dentry, av);
}

int setovra_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    struct path path = { mnt, dentry };
    return path_has_perm(current_cred(), &path, FILE__GETATTR);
}

// ---- Open files ------------------------------------------------------------

int setovra_file_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
    const struct cred *cred = current_cred();
    switch (cmd) {
    case 0x541B:
    case 1:
    case 2:
    case 0x80046601:
    case 0x80047601:
        return file_has_perm(cred, file, FILE__GETATTR);
    case 0x40046602:
    case 0x40047602:
        return file_has_perm(cred, file, FILE__SETATTR);
    case 0x5421:
    case 0x5452:
        return file_has_perm(cred, file, 0);
    case 0x4B47:
    case 0x4B49:
        return cred_has_capability(cred, CAP_SYS_TTY_CONFIG, SECURITY_CAP_AUDIT);
    default:
        return file_has_perm(cred, file, FILE__IOCTL);
    }
}

int setovra_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    const struct cred *cred = current_cred();
    switch (cmd) {
    case F_SETFL:
        if ((file->f_flags & O_APPEND) && !(arg & O_APPEND))
            return file_has_perm(cred, file, FILE__WRITE);
        return file_has_perm(cred, file, 0);
    case F_GETFL:
    case F_SETOWN:
    case F_GETOWN:
    case F_SETSIG:
    case F_GETSIG:
    case F_GETOWNER_UIDS:
        return file_has_perm(cred, file, 0);
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_GETLK64:
    case F_SETLK64:
    case F_SETLKW64:
        return file_has_perm(cred, file, FILE__LOCK);
    default:
        return 0;
    }
}

int setovra_file_lock(struct file *file, unsigned int)
{
    return file_has_perm(current_cred(), file, FILE__LOCK);
}

} // namespace

extern "C" {

static int file_map_prot_check(struct file *file, unsigned long prot, bool shared)
{
    const struct cred *cred = current_cred();
    if (default_noexec && (prot & PROT_EXEC) && (!file || (!shared && (prot & PROT_WRITE))))
        if (int rc = cred_has_perm(cred, cred, PROCESS__EXECMEM))
            return rc;
    if (!file)
        return 0;
    u32 av = FILE__READ;
    if (shared && (prot & PROT_WRITE))
        av |= FILE__WRITE;
    if (prot & PROT_EXEC)
        av |= FILE__EXECUTE;
    return file_has_perm(cred, file, av);
}

} // extern "C"

namespace {

int setovra_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
    if (setovra_checkreqprot)
        prot = reqprot;
    return file_map_prot_check(file, prot, (flags & MAP_TYPE) == MAP_SHARED);
}

int setovra_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
    const struct cred *cred = current_cred();
    if (setovra_checkreqprot)
        prot = reqprot;
    if (default_noexec && (prot & PROT_EXEC) && !(vma->vm_flags & VM_EXEC)) {
        struct mm_struct *mm = vma->vm_mm;
        int rc = 0;
        if (mm && vma->vm_start >= mm->start_brk && vma->vm_end <= mm->brk)
            rc = cred_has_perm(cred, cred, PROCESS__EXECHEAP);
        else if (!vma->vm_file && mm && vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
            rc = current_has_perm(current, PROCESS__EXECSTACK);
        else if (vma->vm_file && vma->anon_vma)
            rc = file_has_perm(cred, vma->vm_file, FILE__EXECMOD);
        if (rc)
            return rc;
    }
    return file_map_prot_check(vma->vm_file, prot, vma->vm_flags & VM_SHARED);
}

int setovra_file_set_fowner(struct file *file)
{
    if (auto *fsec = static_cast<struct file_security_struct *>(file->f_security))
        fsec->fown_sid = current_sid();
    return 0;
}

int setovra_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int signum)
{
    struct file *file = container_of(fown, struct file, f_owner);
    auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
    if (!fsec)
        return 0;
    u32 perm = signum ? signal_to_av(signum) : PROCESS__SIGNAL;
    return avc_has_perm(fsec->fown_sid, task_sid(tsk), SECCLASS_PROCESS, perm, nullptr);
}

int setovra_file_receive(struct file *file)
{
    return file_has_perm(current_cred(), file, file_to_av(file));
}

} // namespace

extern "C" {

int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *ad)
{
    if (unlikely(IS_PRIVATE(inode)) || !isec_of(inode))
        return 0;
    return avc_has_perm(cred_sid(cred), isec_of(inode)->sid, inode_class(inode), perms, ad);
}

int file_has_perm(const struct cred *cred, struct file *file, u32 av)
{
    auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = file->f_path;
    u32 sid = cred_sid(cred);
    if (fsec && sid != fsec->sid)
        if (int rc = avc_has_perm(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad))
            return rc;
    return av ? inode_has_perm(cred, file_inode(file), av, &ad) : 0;
}

u32 file_to_av(const struct file *file)
{
    u32 av = 0;
    if (file->f_mode & FMODE_READ)
        av |= FILE__READ;
    if (file->f_mode & FMODE_WRITE)
        av |= file->f_flags & O_APPEND ? FILE__APPEND : FILE__WRITE;
    return av ? av : FILE__IOCTL;
}

int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av)
{
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry;
    return inode_has_perm(cred, dentry->d_inode, av, &ad);
}

void setovra_file_hooks_init(struct security_operations *o)
{
    o->inode_permission = setovra_inode_permission;
    o->file_alloc_security = setovra_file_alloc_security;
    o->file_free_security = setovra_file_free_security;
    o->file_open = setovra_file_open;
    o->file_permission = setovra_file_permission;
    o->inode_create = setovra_inode_create;
    o->inode_link = setovra_inode_link;
    o->inode_unlink = setovra_inode_unlink;
    o->inode_symlink = setovra_inode_symlink;
    o->inode_mkdir = setovra_inode_mkdir;
    o->inode_rmdir = setovra_inode_rmdir;
    o->inode_mknod = setovra_inode_mknod;
    o->inode_rename = setovra_inode_rename;
    o->inode_readlink = setovra_inode_readlink;
    o->inode_follow_link = setovra_inode_follow_link;
    o->inode_setattr = setovra_inode_setattr;
    o->inode_getattr = setovra_inode_getattr;
    o->file_ioctl = setovra_file_ioctl;
    o->mmap_file = setovra_mmap_file;
    o->file_mprotect = setovra_file_mprotect;
    o->file_lock = setovra_file_lock;
    o->file_fcntl = setovra_file_fcntl;
    o->file_set_fowner = setovra_file_set_fowner;
    o->file_send_sigiotask = setovra_file_send_sigiotask;
    o->file_receive = setovra_file_receive;
}

} // extern "C"
