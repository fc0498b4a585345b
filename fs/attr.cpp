// Attribute changes: the generic checks of an iattr, copying it into an
// inode, and notify_change, through which every change is applied.
#include <tovra/fs.h>
#include <tovra/fsnotify.h>
#include <tovra/namei.h>
#include <tovra/fs_attr.h>
#include <tovra/errno.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/resource.h>
#include <tovra/time.h>
#include <tovra/export.h>
#include <tovra/bug.h>

namespace {

// Set-user-ID, or set-group-ID with group execute.
inline bool is_sxid(umode_t mode)
{
    return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP));
}

} // namespace

extern "C" {

// Decides whether the inode may take the size offset. Growth is held to the process limit first,
// then to the file system's maximum. With i_size 100 and a limit of 4096, offset 5000 raises
// SIGXFSZ and returns -EFBIG, while offset 100 is no growth and skips both limits.
int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
    if (inode->i_size < offset) {
        unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_FSIZE].rlim_cur);
        if (limit != RLIM_INFINITY && offset > (loff_t)limit) {
            send_sig(SIGXFSZ, current, 0);
            return -EFBIG;
        }
        if (offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else if (IS_SWAPFILE(inode)) {
        // Swap writes go straight to the file's blocks, so a truncation could free blocks that
        // still hold swapped pages.
        return -ETXTBSY;
    }
    return 0;
}
EXPORT_SYMBOL(inode_newsize_ok);

// Checks the request against the caller's rights without touching the inode. It may clear a bit in
// attr->ia_mode, so the caller must go on with this same attr.
int inode_change_ok(const struct inode *inode, struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }
    // ATTR_FORCE skips the ownership checks only; the size limits above still hold.
    if (ia_valid & ATTR_FORCE)
        return 0;
    // Without CAP_CHOWN, only the owner passes, and only by naming the uid the file already has.
    if ((ia_valid & ATTR_UID) &&
        (!uid_eq(current_fsuid(), inode->i_uid) || !uid_eq(attr->ia_uid, inode->i_uid)) &&
        !capable_wrt_inode_uidgid(inode, CAP_CHOWN))
        return -EPERM;
    // The owner may pick a group they belong to or keep the present one; anything else needs
    // CAP_CHOWN.
    if ((ia_valid & ATTR_GID) &&
        (!uid_eq(current_fsuid(), inode->i_uid) ||
         (!in_group_p(attr->ia_gid) && !gid_eq(attr->ia_gid, inode->i_gid))) &&
        !capable_wrt_inode_uidgid(inode, CAP_CHOWN))
        return -EPERM;
    if (ia_valid & ATTR_MODE) {
        if (!inode_owner_or_capable(inode))
            return -EPERM;
        // The set-group-ID bit is judged by the group the file will have after this request, not
        // the one it is leaving.
        kgid_t gid = (ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid;
        // A caller outside the group gets no error but loses the bit: 02755 becomes 0755.
        if (!in_group_p(gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
            attr->ia_mode &= (umode_t)~S_ISGID;
    }
    if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
        if (!inode_owner_or_capable(inode))
            return -EPERM;
    }
    return 0;
}
EXPORT_SYMBOL(inode_change_ok);

// Copies the marked fields with no ownership checks, so those must come first. ATTR_SIZE is
// ignored and the inode is not marked dirty; both are left to the caller.
void setattr_copy(struct inode *inode, const struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & ATTR_GID)
        inode->i_gid = attr->ia_gid;
    // Times are cut to the file system's granularity, so that the inode in memory holds no
    // precision that would be lost on disk.
    if (ia_valid & ATTR_ATIME)
        inode->i_atime = timespec_trunc(attr->ia_atime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_MTIME)
        inode->i_mtime = timespec_trunc(attr->ia_mtime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_CTIME)
        inode->i_ctime = timespec_trunc(attr->ia_ctime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        // i_gid already holds the new group here, so the ownership copy must stay ahead of the
        // mode.
        if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
            mode &= (umode_t)~S_ISGID;
        inode->i_mode = mode;
    }
}
EXPORT_SYMBOL(setattr_copy);

// The caller holds i_mutex across the call. The request is completed in place: times are filled in
// and kill bits become a mode change, so attr differs afterwards.
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    umode_t mode = inode->i_mode;
    int error;
    unsigned int ia_valid = attr->ia_valid;

    WARN_ON_ONCE(!mutex_is_locked(&inode->i_mutex));
    if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }
    // A set-ID mode makes later writes check again for privileges to drop.
    if ((ia_valid & ATTR_MODE)) {
        umode_t amode = attr->ia_mode;
        if (is_sxid(amode))
            inode->i_flags &= ~S_NOSEC;
    }
    struct timespec now = current_fs_time(inode->i_sb);
    // The change time is always the current one; a value set by the caller is overwritten.
    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    if (ia_valid & ATTR_KILL_PRIV) {
        // Cleared in both copies, so that a request holding nothing else ends at the empty check
        // further down.
        attr->ia_valid &= ~ATTR_KILL_PRIV;
        ia_valid &= ~ATTR_KILL_PRIV;
        error = security_inode_need_killpriv(dentry);
        if (error > 0)
            error = security_inode_killpriv(dentry);
        if (error)
            return error;
    }
    // A caller asking for both a kill bit and an explicit mode is broken.
    if ((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE))
        BUG();
    // The two kill steps build on each other: for 06755 with both bits, this one sets ia_mode to
    // 02755 and the next clears set-group-ID, giving 0755.
    if (ia_valid & ATTR_KILL_SUID) {
        if (mode & S_ISUID) {
            ia_valid = attr->ia_valid |= ATTR_MODE;
            attr->ia_mode = (umode_t)(inode->i_mode & ~S_ISUID);
        }
    }
    if (ia_valid & ATTR_KILL_SGID) {
        // Without group execute the bit grants no group identity, so 02644 is left as it is.
        if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
            if (!(ia_valid & ATTR_MODE)) {
                ia_valid = attr->ia_valid |= ATTR_MODE;
                attr->ia_mode = inode->i_mode;
            }
            attr->ia_mode &= (umode_t)~S_ISGID;
        }
    }
    // Kill bits that found nothing to clear, as on a 0644 file, leave no work, and the file system
    // is not called.
    if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;
    error = security_inode_setattr(dentry, attr);
    if (error)
        return error;
    error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;
    if (inode->i_op->setattr)
        error = inode->i_op->setattr(dentry, attr);
    else
        error = simple_setattr(dentry, attr);
    // ia_valid includes an ATTR_MODE added by the kill steps, so watchers also hear of that mode
    // change.
    if (!error)
        fsnotify_change(dentry, ia_valid);
    return error;
}
EXPORT_SYMBOL(notify_change);

} // extern "C"
