// The capability rules: the default module's decisions, which every other
// module also asks first. Other tasks' credentials are read under RCU; a
// prepared credential is private to its task until committed.
#include <tovra/security.h>
#include <tovra/fs.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/mm.h>
#include <uapi/tovra/prctl.h>
#include <tovra/fs.h>
#include <tovra/binfmts.h>
#include <tovra/printk.h>
#include "commoncap_internal.h"
#include <tovra/auditsc.h>

namespace {

// A secure bit of the current task's subjective credentials.
inline bool issecure(int bit)
{
    return current_cred()->securebits & issecure_mask(bit);
}

// A change of the real, effective or saved user ID.
void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
    kuid_t root_uid = make_kuid(old->user_ns, 0);
    bool was_root = uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) ||
                    uid_eq(old->suid, root_uid);
    bool is_root = uid_eq(new_cred->uid, root_uid) || uid_eq(new_cred->euid, root_uid) ||
                   uid_eq(new_cred->suid, root_uid);
    if (was_root && !is_root && !issecure(SECURE_KEEP_CAPS)) {
        new_cred->cap_permitted = CAP_EMPTY_SET;
        new_cred->cap_effective = CAP_EMPTY_SET;
    }
    if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
        new_cred->cap_effective = CAP_EMPTY_SET;
    if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
        new_cred->cap_effective = new_cred->cap_permitted;
}

int cap_prctl_drop(struct cred *new_cred, unsigned long cap)
{
    if (!ns_capable(current_user_ns(), CAP_SETPCAP))
        return -EPERM;
    if (!cap_valid((long)cap))
        return -EINVAL;
    cap_lower(new_cred->cap_bset, (int)cap);
    return 0;
}

} // namespace

extern "C" {

// The task may be reniced or rescheduled by the caller: its permitted set
// is within the caller's, or the caller may raise priorities there.
static int cap_safe_nice(struct task_struct *p)
{
    rcu_read_lock();
    const struct cred *pcred = __task_cred(p);
    bool subset = cap_issubset(pcred->cap_permitted, current_cred()->cap_permitted);
    bool allowed = subset || ns_capable(pcred->user_ns, CAP_SYS_NICE);
    rcu_read_unlock();
    return allowed ? 0 : -EPERM;
}

// The audit flag only matters to modules that log decisions.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int audit)
{
    if (unlikely(!cap_valid(cap)))
        return -EPERM;
    for (struct user_namespace *ns = targ_ns;; ns = ns->parent) {
        if (ns == cred->user_ns)
            return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
        // The credential's namespace is not an ancestor of the target.
        if (ns == &init_user_ns)
            return -EPERM;
        // The owner of a child namespace holds every capability in it.
        if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
            return 0;
    }
}
EXPORT_SYMBOL(cap_capable);

int cap_settime(const struct timespec *ts, const struct timezone *tz)
{
    return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    int ret = 0;
    rcu_read_lock();
    const struct cred *cred = current_cred();
    const struct cred *child_cred = __task_cred(child);
    if (!(cred->user_ns == child_cred->user_ns &&
          cap_issubset(child_cred->cap_permitted, cred->cap_permitted)) &&
        !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(cap_ptrace_access_check);

int cap_ptrace_traceme(struct task_struct *parent)
{
    int ret = 0;
    rcu_read_lock();
    const struct cred *cred = __task_cred(parent);
    const struct cred *child_cred = current_cred();
    if (!(cred->user_ns == child_cred->user_ns &&
          cap_issubset(child_cred->cap_permitted, cred->cap_permitted)) &&
        !has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(cap_ptrace_traceme);

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(target);
    *effective = cred->cap_effective;
    *inheritable = cred->cap_inheritable;
    *permitted = cred->cap_permitted;
    rcu_read_unlock();
    return 0;
}
EXPORT_SYMBOL(cap_capget);

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    const struct cred *cred = current_cred();
    if (cap_capable(cred, cred->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0 &&
        !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    return 0;
}
EXPORT_SYMBOL(cap_capset);

namespace {

// The file's capabilities into new_cred: 0, or the error that fails the
// exec. *has_cap: the file carries capabilities; *effective: its
// effective flag.
int get_file_caps(struct tovra_binprm *bprm, bool *effective, bool *has_cap)
{
    struct cred *new_cred = bprm->cred;
    new_cred->cap_permitted = CAP_EMPTY_SET;
    *effective = false;
    *has_cap = false;
    if (!file_caps_enabled)
        return 0;
    if (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID)
        return 0;
    struct cpu_vfs_cap_data vcaps;
    int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
    if (rc == -ENODATA)
        return 0;
    if (rc == 0) {
        *effective = vcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
        *has_cap = (vcaps.magic_etc & VFS_CAP_REVISION_MASK) != 0;
        kernel_cap_t forced = cap_intersect(new_cred->cap_bset, vcaps.permitted);
        kernel_cap_t allowed = cap_intersect(new_cred->cap_inheritable, vcaps.inheritable);
        new_cred->cap_permitted = cap_combine(forced, allowed);
        // A program that expects its forced capabilities gets none or all.
        if (*effective && !cap_issubset(vcaps.permitted, new_cred->cap_permitted))
            rc = -EPERM;
    } else if (rc == -EINVAL) {
        printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc,
               bprm->filename);
    }
    if (rc) {
        new_cred->cap_permitted = CAP_EMPTY_SET;
        *effective = false;
        *has_cap = false;
    }
    return rc;
}

} // namespace

int cap_bprm_set_creds(struct tovra_binprm *bprm)
{
    const struct cred *old = current_cred();
    struct cred *new_cred = bprm->cred;
    bool effective, has_cap;
    int ret = get_file_caps(bprm, &effective, &has_cap);
    if (ret < 0)
        return ret;

    kuid_t root_uid = make_kuid(new_cred->user_ns, 0);
    if (!issecure(SECURE_NOROOT)) {
        static bool warned;
        if (has_cap && !uid_eq(new_cred->uid, root_uid) && uid_eq(new_cred->euid, root_uid)) {
            if (!warned) {
                warned = true;
                printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. "
                                 "Therefore not raising all capabilities.\n",
                       bprm->filename);
            }
        } else {
            if (uid_eq(new_cred->euid, root_uid) || uid_eq(new_cred->uid, root_uid))
                new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
            if (uid_eq(new_cred->euid, root_uid))
                effective = true;
        }
    }

    if (!cap_issubset(new_cred->cap_permitted, old->cap_permitted))
        bprm->per_clear |= PER_CLEAR_ON_SETID;

    // A traced or privilege-less exec does not gain: IDs and permitted set
    // stay the caller's.
    if ((!uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid) ||
         !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) &&
        (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
        if (!capable(CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
            new_cred->euid = new_cred->uid;
            new_cred->egid = new_cred->gid;
        }
        new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
    }

    new_cred->suid = new_cred->fsuid = new_cred->euid;
    new_cred->sgid = new_cred->fsgid = new_cred->egid;

    new_cred->cap_effective = effective ? new_cred->cap_permitted : CAP_EMPTY_SET;
    bprm->cap_effective = effective;
    // Anything short of a plain root exec with every capability is worth
    // a record of the capabilities gained.
    if (!cap_isclear(new_cred->cap_effective) &&
        (!cap_issubset(CAP_FULL_SET, new_cred->cap_effective) ||
         !uid_eq(new_cred->euid, root_uid) || !uid_eq(new_cred->uid, root_uid) ||
         issecure(SECURE_NOROOT))) {
        if (int err = audit_log_bprm_fcaps(bprm, new_cred, old); err < 0)
            return err;
    }
    new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
    return 0;
}
EXPORT_SYMBOL(cap_bprm_set_creds);

int cap_bprm_secureexec(struct tovra_binprm *bprm)
{
    const struct cred *cred = current_cred();
    kuid_t root_uid = make_kuid(cred->user_ns, 0);
    if (!uid_eq(cred->uid, root_uid)) {
        if (bprm->cap_effective)
            return 1;
        if (!cap_isclear(cred->cap_permitted))
            return 1;
    }
    return !uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid);
}
EXPORT_SYMBOL(cap_bprm_secureexec);

// Reads the attribute's bytes: their count, or the file system's error.
static int read_caps_xattr(const struct dentry *dentry, void *buf, int size)
{
    struct inode *inode = dentry->d_inode;
    if (!inode || !inode->i_op->getxattr)
        return -ENODATA;
    return (int)inode->i_op->getxattr((struct dentry *)dentry, XATTR_NAME_CAPS, buf,
                                      (size_t)size);
}

int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
    *cpu_caps = {};
    u8 buf[XATTR_CAPS_SZ];
    int size = read_caps_xattr(dentry, buf, sizeof(buf));
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA;
    if (size < 0)
        return size;
    return security_detail::decode_vfs_caps(buf, size, cpu_caps);
}

int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                       int flags)
{
    if (!strcmp(name, XATTR_NAME_CAPS))
        return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, "security.", sizeof("security.") - 1))
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    return 0;
}
EXPORT_SYMBOL(cap_inode_setxattr);

int cap_inode_removexattr(struct dentry *dentry, const char *name)
{
    return cap_inode_setxattr(dentry, name, nullptr, 0, 0);
}
EXPORT_SYMBOL(cap_inode_removexattr);

// 1 when the file carries "security.capability".
int cap_inode_need_killpriv(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode || !inode->i_op->getxattr)
        return 0;
    return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode || !inode->i_op->removexattr)
        return 0;
    return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
    if (issecure(SECURE_NO_SETUID_FIXUP))
        return 0;
    switch (flags) {
    case SECURITY_SETID_RE:
    case SECURITY_SETID_ID:
    case SECURITY_SETID_RES:
        cap_emulate_setxuid(new_cred, old);
        return 0;
    case SECURITY_SETID_FS: {
        kuid_t root_uid = make_kuid(old->user_ns, 0);
        if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
            new_cred->cap_effective = cap_drop_fs_set(new_cred->cap_effective);
        if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
            new_cred->cap_effective = cap_raise_fs_set(new_cred->cap_effective,
                                                       new_cred->cap_permitted);
        return 0;
    }
    default:
        return -EINVAL;
    }
}
EXPORT_SYMBOL(cap_task_fix_setuid);

int cap_task_setscheduler(struct task_struct *p)
{
    return cap_safe_nice(p);
}
EXPORT_SYMBOL(cap_task_setscheduler);

int cap_task_setioprio(struct task_struct *p, int ioprio)
{
    return cap_safe_nice(p);
}
EXPORT_SYMBOL(cap_task_setioprio);

int cap_task_setnice(struct task_struct *p, int nice)
{
    return cap_safe_nice(p);
}
EXPORT_SYMBOL(cap_task_setnice);

// -ENOSYS for options that are not about capabilities: prctl handles them.
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;

    int error;
    const struct cred *old = current_cred();
    switch (option) {
    case PR_CAPBSET_READ:
        error = cap_valid((long)arg2) ? (int)cap_raised(new_cred->cap_bset, (int)arg2) : -EINVAL;
        break;
    case PR_CAPBSET_DROP:
        error = cap_prctl_drop(new_cred, arg2);
        if (!error)
            return commit_creds(new_cred);
        break;
    case PR_SET_SECUREBITS: {
        unsigned int locked = (old->securebits & SECURE_ALL_LOCKS) >> 1;
        if ((locked & (old->securebits ^ arg2)) ||
            (old->securebits & SECURE_ALL_LOCKS & ~arg2) ||
            (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0) {
            error = -EPERM;
            break;
        }
        new_cred->securebits = (unsigned int)arg2;
        return commit_creds(new_cred);
    }
    case PR_GET_SECUREBITS:
        error = (int)old->securebits;
        break;
    case PR_GET_KEEPCAPS:
        error = issecure(SECURE_KEEP_CAPS);
        break;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1) {
            error = -EINVAL;
            break;
        }
        if (issecure(SECURE_KEEP_CAPS_LOCKED)) {
            error = -EPERM;
            break;
        }
        if (arg2)
            new_cred->securebits |= issecure_mask(SECURE_KEEP_CAPS);
        else
            new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
        return commit_creds(new_cred);
    default:
        error = -ENOSYS;
        break;
    }
    abort_creds(new_cred);
    return error;
}
EXPORT_SYMBOL(cap_task_prctl);

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
    int cap_sys_admin = cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN,
                                    SECURITY_CAP_NOAUDIT) == 0;
    return __vm_enough_memory(mm, pages, cap_sys_admin);
}
EXPORT_SYMBOL(cap_vm_enough_memory);

int cap_mmap_addr(unsigned long addr)
{
    if (addr >= dac_mmap_min_addr)
        return 0;
    int ret = cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, SECURITY_CAP_AUDIT);
    if (ret == 0)
        current->flags |= PF_SUPERPRIV;
    return ret;
}
EXPORT_SYMBOL(cap_mmap_addr);

int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot,
                  unsigned long flags)
{
    return 0;
}
EXPORT_SYMBOL(cap_mmap_file);

int cap_netlink_send(struct sock *sk, struct sk_buff *skb)
{
    return 0;
}
EXPORT_SYMBOL(cap_netlink_send);

} // extern "C"
