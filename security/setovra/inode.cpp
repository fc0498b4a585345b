// The type-enforcement module's inode labels: by the file system's
// labelling behaviour, labels of new files and the "security.setovra"
// attribute.
#include "include/avc.h"
#include "include/objsec.h"
#include "ss/services.h"
#include <tovra/audit.h>
#include <tovra/auditsc.h>
#include <tovra/capability.h>
#include <tovra/common_audit.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_iops.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include <tovra/xattr.h>
#include <uapi/tovra/xattr.h>
#include <uapi/tovra/capability.h>
#include <uapi/tovra/stat.h>

namespace {

// Gives inodes a SID and a class, kept in a record per inode, and guards the attribute that stores
// the label on disk. A record starts unlabeled; instantiation reaches inode_doinit_with_dentry,
// which parks it on its superblock's list until that is set up, or labels it by the superblock's
// behaviour. New files get theirs from the creating task and the directory instead. A change of
// the attribute takes two steps, a check before the write and an update of the record after it.
// The initialized flag joins these paths: once it is set, instantiation leaves the SID alone.
struct kmem_cache *sel_inode_cache;

// Size of the first read attempt. A label of up to 255 bytes takes one call; a longer one answers
// -ERANGE and costs a sizing call and a second read.
constexpr size_t INITCONTEXTLEN = 255;

// ---- Inode records ---------------------------------------------------------

int setovra_inode_alloc_security(struct inode *inode)
{
    // GFP_NOFS because inodes are allocated from inside file systems, and memory reclaim must not
    // call back into them. The zeroed record also starts with initialized at 0.
    auto *isec = static_cast<struct inode_security_struct *>(kmem_cache_zalloc(sel_inode_cache, GFP_NOFS));
    if (!isec)
        return -ENOMEM;
    mutex_init(&isec->lock);
    INIT_LIST_HEAD(&isec->list);
    isec->inode = inode;
    isec->sid = SETOVRA_SID_UNLABELED;
    isec->sclass = SECCLASS_FILE;
    // The allocating task is remembered now because labelling may happen later, in another task's
    // context; the task and transition behaviours start from this SID.
    isec->task_sid = current_sid();
    inode->i_security = isec;
    return 0;
}

// Runs after the grace period; the record is found again from the rcu head embedded in it.
void inode_free_rcu(struct callback_head *head)
{
    kmem_cache_free(sel_inode_cache, container_of(head, struct inode_security_struct, rcu));
}

void setovra_inode_free_security(struct inode *inode)
{
    struct inode_security_struct *isec = isec_of(inode);
    if (!isec)
        return;
    // A record may still wait for its superblock's set-up. It has to leave that list under
    // isec_lock before it is freed, or the set-up would walk into freed memory.
    if (struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb)) {
        spin_guard g(&sbsec->isec_lock);
        if (!list_empty(&isec->list))
            list_del_init(&isec->list);
    }
    inode->i_security = nullptr;
    // The memory outlives the call by a grace period, so an RCU reader that fetched the pointer
    // earlier can finish with it.
    call_rcu(&isec->rcu, inode_free_rcu);
}

// A negative dentry has no inode to label. The hook cannot report failure, so the result is
// dropped; a record that failed keeps initialized at 0 and is tried again on the next
// instantiation.
void setovra_d_instantiate(struct dentry *dentry, struct inode *inode)
{
    if (inode)
        (void)inode_doinit_with_dentry(inode, dentry);
}

// An inode without a record yields 0, the null SID.
void setovra_inode_getsecid(const struct inode *inode, u32 *secid)
{
    *secid = isec_of(inode) ? isec_of(inode)->sid : 0;
}

// The attribute read straight from the file system into a buffer of the
// caller's (freed by it); the value's length or a negative errno.
int read_label_xattr(struct inode *inode, struct dentry *dentry, char **out)
{
    size_t len = INITCONTEXTLEN;
    // One byte more than is offered to the file system, kept for the terminator added below.
    char *context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS));
    if (!context)
        return -ENOMEM;
    // Calls the file system's operation directly, so the read does not pass through the module's
    // own getxattr check for whichever task happens to be running.
    ssize_t rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVRA, context, len);
    if (rc == -ERANGE) {
        kfree(context);
        // A null buffer of size 0 asks only for the value's length.
        rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVRA, nullptr, 0);
        if (rc < 0)
            return (int)rc;
        // The length comes from the disk: a huge one is only an allocation failure.
        len = (size_t)rc;
        context = static_cast<char *>(kmalloc(len + 1, GFP_NOFS | __GFP_NOWARN));
        if (!context)
            return -ENOMEM;
        rc = inode->i_op->getxattr(dentry, XATTR_NAME_SETOVRA, context, len);
    }
    // The value may change between the reads: a read of size 0 (the value
    // was empty when sized) only sizes again and must not be stored.
    if (rc > (ssize_t)len)
        rc = -ERANGE;
    if (rc < 0) {
        kfree(context);
        return (int)rc;
    }
    // The stored value need not end in a null byte, yet the caller prints it with %s. The returned
    // length does not count this byte.
    context[rc] = 0;
    *out = context;
    return (int)rc;
}

// The label of an inode of a file system labelled by path rules under
// /proc: the numbered task directories all count as one.
int proc_path_sid(struct dentry *dentry, u16 sclass, u32 *sid)
{
    char *buffer = reinterpret_cast<char *>(__get_free_page(GFP_NOFS));
    if (!buffer)
        return -ENOMEM;
    // The path is built inside the page, so the loop below may edit it in place.
    char *path = dentry_path_raw(dentry, buffer, PAGE_SIZE);
    int rc;
    if (IS_ERR(path)) {
        rc = (int)PTR_ERR(path);
    } else {
        // Blanks the leading number digit by digit. For "/12/net" the steps give "//2/net" read
        // from its second slash, then "//net", so every task's "net" is looked up by the same
        // text. A path such as "/sys/kernel" is left as it is.
        while (path[1] >= '0' && path[1] <= '9') {
            path[1] = '/';
            path++;
        }
        rc = security_genfs_sid("proc", path, sclass, sid);
    }
    // Freed by the start of the page, since path points somewhere inside it and may have moved.
    free_page(reinterpret_cast<unsigned long>(buffer));
    return rc;
}

// Labels the inode by its file system's behaviour; the record's lock is
// held. initialized is set on success unless the inode is left for later.
int label_inode_locked(struct inode *inode, struct dentry *opt_dentry, struct inode_security_struct *isec,
                       struct superblock_security_struct *sbsec)
{
    switch (sbsec->behavior) {
    // The SID already in the record is kept, and the record still counts as initialized.
    case SETOVRA_FS_USE_NATIVE:
        break;
    case SETOVRA_FS_USE_XATTR: {
        // A file system that cannot read attributes at all is treated like a file without the
        // label: both get the superblock's default SID.
        if (!inode->i_op->getxattr) {
            isec->sid = sbsec->def_sid;
            break;
        }
        // Both branches yield a counted reference, so the single dput below fits either. Without a
        // dentry from the caller any alias of the inode will do, as the attribute belongs to the
        // inode.
        struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
        if (!dentry)
            return 0;   // labelled on the next instantiation
        char *context = nullptr;
        int rc = read_label_xattr(inode, dentry, &context);
        dput(dentry);
        if (rc == -ENODATA) {
            isec->sid = sbsec->def_sid;
            break;
        }
        if (rc < 0) {
            // A shortage of memory passes without a message; other failures are reported. Either
            // way the record stays uninitialized and can be tried again.
            if (rc != -ENOMEM)
                pr_warn("SETovra: %s:  getxattr returned %d for dev=%s ino=%ld\n", __func__, -rc,
                        inode->i_sb->s_id, (long)inode->i_ino);
            return rc;
        }
        u32 sid;
        int err = security_context_to_sid_default(context, (u32)rc, &sid, sbsec->def_sid, GFP_NOFS);
        // A text that cannot be mapped does not fail the labelling: the record keeps the SID it
        // had, unlabeled for a fresh one, and is marked initialized below. The message is rate
        // limited because a whole disk may hold such labels.
        if (err == -EINVAL) {
            if (printk_ratelimit())
                pr_notice("SETovra: inode=%lu on dev=%s was found to have an invalid context=%s.  "
                                  "This indicates you may need to relabel the inode or the filesystem in "
                                  "question.\n", inode->i_ino, inode->i_sb->s_id, context);
        } else if (err) {
            pr_warn("SETovra: %s:  context_to_sid(%s) returned %d for dev=%s ino=%ld\n", __func__, context,
                    -err, inode->i_sb->s_id, (long)inode->i_ino);
        } else {
            isec->sid = sid;
        }
        kfree(context);
        break;
    }
    case SETOVRA_FS_USE_TASK:
        isec->sid = isec->task_sid;
        break;
    case SETOVRA_FS_USE_TRANS: {
        // Set before the transition is computed, so that a failure leaves the superblock's SID in
        // the record rather than unlabeled. The class must be known first too, as the transition
        // depends on it.
        isec->sid = sbsec->sid;
        isec->sclass = inode_mode_to_security_class(inode->i_mode);
        u32 sid;
        if (int rc = security_transition_sid(isec->task_sid, sbsec->sid, isec->sclass, nullptr, &sid))
            return rc;
        isec->sid = sid;
        break;
    }
    case SETOVRA_FS_USE_MNTPOINT:
        isec->sid = sbsec->mntpoint_sid;
        break;
    default:
        isec->sid = sbsec->sid;
        // Symbolic links under /proc keep the superblock's SID; other inodes there are looked up
        // by path and class.
        if ((sbsec->flags & SE_SBPROC) && !S_ISLNK(inode->i_mode)) {
            struct dentry *dentry = opt_dentry ? dget(opt_dentry) : d_find_alias(inode);
            // No path can be built without a dentry. The inode holds the superblock's SID for now
            // but stays uninitialized, so a later instantiation repeats the lookup.
            if (!dentry)
                return 0;
            isec->sclass = inode_mode_to_security_class(inode->i_mode);
            u32 sid;
            int rc = proc_path_sid(dentry, isec->sclass, &sid);
            dput(dentry);
            if (rc)
                return rc;
            isec->sid = sid;
        }
        break;
    }
    isec->initialized = 1;
    return 0;
}

// ---- Labels of new files ---------------------------------------------------

// The SID a new file named qstr under dir would get.
int new_file_sid(struct inode *dir, const struct qstr *qstr, u16 tclass, u32 *out)
{
    auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
    const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
    u32 create_sid = tsec ? tsec->create_sid : 0;
    // The mount's label comes before the task's own choice: with create_sid 40 and mntpoint_sid 12
    // the file gets 12. It counts only once the superblock is set up.
    if (sbsec && (sbsec->flags & SE_SBINITIALIZED) && sbsec->behavior == SETOVRA_FS_USE_MNTPOINT) {
        *out = sbsec->mntpoint_sid;
        return 0;
    }
    // A SID the task asked for applies only where the mount supports labels; elsewhere the request
    // is passed over and the transition below decides.
    if (create_sid && sbsec && (sbsec->flags & SE_SBLABEL_MNT)) {
        *out = create_sid;
        return 0;
    }
    return security_transition_sid(current_sid(), isec_of(dir)->sid, tclass, qstr, out);
}

// Labels the new inode's record and, where attributes can be stored, hands the file system the
// name suffix and the text to write. The text is allocated here and passes to the caller.
int setovra_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                const char **name, void **value, size_t *len)
{
    const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
    if (!sbsec || !isec_of(dir) || !isec_of(inode))
        return -EOPNOTSUPP;
    u32 newsid;
    u16 tclass = inode_mode_to_security_class(inode->i_mode);
    if (int rc = new_file_sid(dir, qstr, tclass, &newsid)) {
        pr_warn("%s:  security_transition_sid failed, rc=%d (dev=%s ino=%ld)\n", __func__, rc,
                inode->i_sb->s_id, (long)inode->i_ino);
        return rc;
    }
    // While the superblock is not set up the record is left untouched, so that the set-up can
    // still label it by the behaviour it finds.
    if (sbsec->flags & SE_SBINITIALIZED) {
        struct inode_security_struct *isec = isec_of(inode);
        isec->sclass = tclass;
        isec->sid = newsid;
        isec->initialized = 1;
    }
    // Comes after the record was filled: the inode has its label in memory even when -EOPNOTSUPP
    // tells the file system to store none.
    if (!ss_initialized || !(sbsec->flags & SE_SBLABEL_MNT))
        return -EOPNOTSUPP;
    if (name)
        *name = XATTR_SETOVRA_SUFFIX;
    if (value && len) {
        char *context;
        u32 clen;
        // The forced form returns the text even for a context the loaded policy does not know, so
        // what reaches the disk is the real label.
        if (int rc = security_sid_to_context_force(newsid, &context, &clen))
            return rc;
        *value = context;
        *len = clen;
    }
    return 0;
}

// Computes the text of a label for a file that has no inode yet, so the class comes from the mode
// passed in and the directory from the dentry's parent.
int setovra_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen)
{
    struct inode *dir = dentry->d_parent ? dentry->d_parent->d_inode : nullptr;
    if (!dir || !isec_of(dir))
        return -EOPNOTSUPP;
    u32 newsid;
    auto *tsec = static_cast<const struct task_security_struct *>(current_cred()->security);
    const struct superblock_security_struct *sbsec = sbsec_of(dir->i_sb);
    // Unlike new_file_sid, this does not ask whether the mount supports labels; a mount labelled
    // as a whole sets the task's create_sid aside and falls to the transition.
    if (tsec && tsec->create_sid && !(sbsec && sbsec->behavior == SETOVRA_FS_USE_MNTPOINT)) {
        newsid = tsec->create_sid;
    } else if (int rc = security_transition_sid(current_sid(), isec_of(dir)->sid,
                                                inode_mode_to_security_class((umode_t)mode), name, &newsid)) {
        pr_warn("%s: security_transition_sid failed, rc=%d\n", __func__, rc);
        return rc;
    }
    return security_sid_to_context(newsid, reinterpret_cast<char **>(ctx), ctxlen);
}

// ---- The label attribute ---------------------------------------------------

// Other "security." attributes need the capability module's consent; then
// setattr on the inode.
int check_other_xattr(struct dentry *dentry, const char *name)
{
    // Setting and removing share this check, so no value is passed on.
    if (int rc = cap_inode_setxattr(dentry, name, nullptr, 0, 0))
        return rc;
    return dentry_has_perm(current_cred(), dentry, FILE__SETATTR);
}

void audit_invalid_setxattr_context(const void *value, size_t size)
{
    struct audit_buffer *ab = audit_log_start(audit_context(), GFP_ATOMIC, AUDIT_SETOVRA_ERR);
    if (!ab)
        return;
    audit_log_format(ab, "op=setxattr invalid_context=");
    const char *str = static_cast<const char *>(value);
    size_t n = str ? size : 0;
    // A terminator sent along with the text is not logged as part of it: "abc" sent with size 4 is
    // logged as 3 bytes. A null value is logged as an empty string.
    if (n && !str[n - 1])
        n--;
    audit_log_n_untrustedstring(ab, str ? str : "", n);
    audit_log_end(ab);
}

// Decides whether the label may be replaced, without changing the record; that waits for
// setovra_inode_post_setxattr, once the attribute is written. The caller must pass the old label,
// the new label, the policy's constraints on the change and the new label's place on this file
// system, in that order.
int setovra_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
    if (strcmp(name, XATTR_NAME_SETOVRA))
        return check_other_xattr(dentry, name);
    struct inode *inode = dentry->d_inode;
    struct inode_security_struct *isec = isec_of(inode);
    struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb);
    if (!isec || !sbsec || !(sbsec->flags & SE_SBLABEL_MNT))
        return -EOPNOTSUPP;
    // Ownership of the file is needed besides the policy's permissions.
    if (!inode_owner_or_capable(inode))
        return -EPERM;
    u32 sid = current_sid();
    struct common_audit_data ad;
    memset(&ad, 0, sizeof(ad));
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry;
    u16 tclass = isec->sclass;
    if (int rc = avc_has_perm(sid, isec->sid, tclass, FILE__RELABELFROM, &ad))
        return rc;
    u32 newsid;
    int rc = value && size ? security_context_to_sid(static_cast<const char *>(value), (u32)size, &newsid, GFP_KERNEL)
                           : -EINVAL;
    if (rc == -EINVAL) {
        // Zero from setovra_capable means allowed. Only a holder of CAP_MAC_ADMIN may store a text
        // the policy cannot map; for others the attempt is audited and refused. An empty value is
        // refused for everyone.
        if (value && size && !setovra_capable(current_cred(), &init_user_ns, CAP_MAC_ADMIN, SECURITY_CAP_AUDIT)) {
            rc = security_context_to_sid_force(static_cast<const char *>(value), (u32)size, &newsid);
        } else {
            audit_invalid_setxattr_context(value, size);
            return -EINVAL;
        }
    }
    if (rc)
        return rc;
    if ((rc = avc_has_perm(sid, newsid, tclass, FILE__RELABELTO, &ad)))
        return rc;
    // The object's old and new labels are judged together with the task's, which the two separate
    // permission checks cannot express.
    if ((rc = security_validate_transition(isec->sid, newsid, sid, tclass)))
        return rc;
    // Here the new label is the subject and the file system the object: the question is whether
    // files so labelled may live there.
    return avc_has_perm(newsid, sbsec->sid, SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, &ad);
}

void setovra_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int)
{
    if (strcmp(name, XATTR_NAME_SETOVRA))
        return;
    struct inode *inode = dentry->d_inode;
    struct inode_security_struct *isec = isec_of(inode);
    if (!isec)
        return;
    u32 newsid;
    // The forced mapping is needed because the check before may have let an unknown context
    // through, and the attribute is already on disk.
    int rc = value && size ? security_context_to_sid_force(static_cast<const char *>(value), (u32)size, &newsid)
                           : -EINVAL;
    if (rc) {
        pr_err("SETovra:  unable to map context to SIDfor (%s, %lu), rc=%d\n", inode->i_sb->s_id, inode->i_ino, -rc);
        return;
    }
    isec->sclass = inode_mode_to_security_class(inode->i_mode);
    isec->sid = newsid;
    isec->initialized = 1;
}

int setovra_inode_getxattr(struct dentry *dentry, const char *)
{
    return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int setovra_inode_listxattr(struct dentry *dentry)
{
    return dentry_has_perm(current_cred(), dentry, FILE__GETATTR);
}

int setovra_inode_removexattr(struct dentry *dentry, const char *name)
{
    // The label can be replaced but not removed, whatever the task's privileges.
    if (!strcmp(name, XATTR_NAME_SETOVRA))
        return -EACCES;
    return check_other_xattr(dentry, name);
}

int setovra_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
    if (strcmp(name, XATTR_SETOVRA_SUFFIX) || !isec_of(inode))
        return -EOPNOTSUPP;
    char *context;
    u32 size;
    u32 sid = isec_of(inode)->sid;
    // The capability only picks the form of the answer: its holder sees the raw text of a context
    // unknown to the policy, others the ordinary one. Lacking it is no denial, hence no audit.
    int rc = !setovra_capable(current_cred(), &init_user_ns, CAP_MAC_ADMIN, SECURITY_CAP_NOAUDIT)
                 ? security_sid_to_context_force(sid, &context, &size)
                 : security_sid_to_context(sid, &context, &size);
    if (rc)
        return rc;
    // With alloc the text becomes the caller's to free. Without it only the length is wanted and
    // buffer is not written.
    if (alloc)
        *buffer = context;
    else
        kfree(context);
    return (int)size;
}

// Changes the record in memory only; nothing is written to disk and no permission is checked here.
// The text must be valid under the loaded policy, as the forced mapping is not used.
int setovra_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int)
{
    struct inode_security_struct *isec = isec_of(inode);
    if (strcmp(name, XATTR_SETOVRA_SUFFIX) || !isec)
        return -EOPNOTSUPP;
    if (!value || !size)
        return -EACCES;
    u32 newsid;
    if (int rc = security_context_to_sid(static_cast<const char *>(value), (u32)size, &newsid, GFP_KERNEL))
        return rc;
    isec->sclass = inode_mode_to_security_class(inode->i_mode);
    isec->sid = newsid;
    isec->initialized = 1;
    return 0;
}

int setovra_inode_listsecurity(struct inode *, char *buffer, size_t buffer_size)
{
    // The length includes the null byte, which separates names in an attribute list. A missing or
    // too small buffer is left alone and the length is still returned, so the caller can size its
    // buffer.
    constexpr size_t len = sizeof(XATTR_NAME_SETOVRA);
    if (buffer && len <= buffer_size)
        memcpy(buffer, XATTR_NAME_SETOVRA, len);
    return (int)len;
}

// For a file system that learned the label elsewhere: only the record is updated.
int setovra_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
    return setovra_inode_setsecurity(inode, XATTR_SETOVRA_SUFFIX, ctx, ctxlen, 0);
}

// Writes the attribute itself, without the permission checks of an ordinary setxattr.
int setovra_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
    return __vfs_setxattr_noperm(dentry, XATTR_NAME_SETOVRA, ctx, ctxlen, 0);
}

// Asks for an allocated text, so on success the caller owns *ctx.
int setovra_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
    int len = setovra_inode_getsecurity(inode, XATTR_SETOVRA_SUFFIX, ctx, true);
    if (len < 0)
        return len;
    *ctxlen = (u32)len;
    return 0;
}

// Puts the record on the waiting list while its superblock is not set up;
// false when it is. The set-up marks the superblock under isec_lock before
// it empties the list: a record queued here is still labelled by it.
bool queued_until_set_up(struct inode *inode, struct inode_security_struct *isec,
                         struct superblock_security_struct *sbsec)
{
    // A first look without the lock, enough for the usual case of a superblock long set up.
    if (READ_ONCE(sbsec->flags) & SE_SBINITIALIZED)
        return false;
    // Read once, so the pointer tested is the one called. It runs before isec_lock is taken, as
    // that is a spinlock.
    if (auto hook = READ_ONCE(inode_doinit_sb_unset_hook))
        hook(inode);
    spin_guard g(&sbsec->isec_lock);
    // The set-up may have finished since the first look. Queued now, the record would sit on a
    // list already emptied and never be labelled by it.
    if (sbsec->flags & SE_SBINITIALIZED)
        return false;
    // An inode instantiated twice before the set-up is queued once; adding it again would corrupt
    // the list.
    if (list_empty(&isec->list))
        list_add(&isec->list, &sbsec->isec_head);
    return true;
}

} // namespace

extern "C" {

// Optional; while null, queueing proceeds without it.
void (*inode_doinit_sb_unset_hook)(struct inode *inode);

// An unknown file type counts as a plain file, which is also the class a fresh record starts with.
u16 inode_mode_to_security_class(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFSOCK:
        return SECCLASS_SOCK_FILE;
    case S_IFLNK:
        return SECCLASS_LNK_FILE;
    case S_IFREG:
        return SECCLASS_FILE;
    case S_IFBLK:
        return SECCLASS_BLK_FILE;
    case S_IFDIR:
        return SECCLASS_DIR;
    case S_IFCHR:
        return SECCLASS_CHR_FILE;
    case S_IFIFO:
        return SECCLASS_FIFO_FILE;
    default:
        return SECCLASS_FILE;
    }
}

int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry)
{
    struct inode_security_struct *isec = isec_of(inode);
    if (!isec)
        return 0;
    int rc = 0;
    // Tested without the lock to keep repeated instantiations cheap, then again under it, so two
    // tasks cannot label the same inode at once.
    if (!isec->initialized) {
        mutex_guard g(&isec->lock);
        struct superblock_security_struct *sbsec = sbsec_of(inode->i_sb);
        // Unless labelled meanwhile, or of a file system the module never saw.
        if (!isec->initialized && sbsec && !queued_until_set_up(inode, isec, sbsec))
            rc = label_inode_locked(inode, opt_dentry, isec, sbsec);
    }
    // The plain file class may just be the value from allocation. It is derived from the mode even
    // if the inode was queued or labelling failed, so a directory does not pass for a file
    // meanwhile.
    if (isec->sclass == SECCLASS_FILE)
        isec->sclass = inode_mode_to_security_class(inode->i_mode);
    return rc;
}

void setovra_inode_hooks_init(struct security_operations *o)
{
    // Created before the hooks are set, since allocation relies on it. SLAB_PANIC stops the boot
    // on failure, so no null check is needed.
    sel_inode_cache = kmem_cache_create("setovra_inode_security", sizeof(struct inode_security_struct), 0,
                                        SLAB_PANIC, nullptr);
    o->dentry_init_security = setovra_dentry_init_security;
    o->inode_alloc_security = setovra_inode_alloc_security;
    o->inode_free_security = setovra_inode_free_security;
    o->inode_init_security = setovra_inode_init_security;
    o->inode_setxattr = setovra_inode_setxattr;
    o->inode_post_setxattr = setovra_inode_post_setxattr;
    o->inode_getxattr = setovra_inode_getxattr;
    o->inode_listxattr = setovra_inode_listxattr;
    o->inode_removexattr = setovra_inode_removexattr;
    o->inode_getsecurity = setovra_inode_getsecurity;
    o->inode_setsecurity = setovra_inode_setsecurity;
    o->inode_listsecurity = setovra_inode_listsecurity;
    o->inode_getsecid = setovra_inode_getsecid;
    o->d_instantiate = setovra_d_instantiate;
    o->inode_notifysecctx = setovra_inode_notifysecctx;
    o->inode_setsecctx = setovra_inode_setsecctx;
    o->inode_getsecctx = setovra_inode_getsecctx;
}

} // extern "C"
