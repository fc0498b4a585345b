// Privilege checks and the capget/capset system calls. The decision is the
// hook layer's; here the capability number is checked, the credentials to
// test chosen, the use of privilege recorded, and the kernel's sets
// converted to and from the versioned user format.
#include <tovra/capability.h>
#include <tovra/fs.h>
#include <tovra/security.h>
#include <tovra/fs_file.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/sched.h>
#include <tovra/rcupdate.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <tovra/auditsc.h>

extern "C" {

const kernel_cap_t __cap_empty_set = CAP_EMPTY_SET;
EXPORT_SYMBOL(__cap_empty_set);

int file_caps_enabled = 1;

static int __init file_caps_disable(char *str)
{
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);

} // extern "C"

namespace {

// Each warning at most once per boot; a second print in a race is harmless.
bool warned_v1, warned_v2;

void warn_legacy_capability_use()
{
    if (__atomic_exchange_n(&warned_v1, true, __ATOMIC_RELAXED))
        return;
    pr_info("warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
}

void warn_deprecated_v2()
{
    if (__atomic_exchange_n(&warned_v2, true, __ATOMIC_RELAXED))
        return;
    pr_info("warning: `%s' uses deprecated v2 capabilities in a way that may be insecure.\n",
            current->comm);
}

// The caller's own thread ID as it sees it.
inline pid_t own_tid()
{
    return task_pid_vnr(current);
}

} // namespace

extern "C" {

// The number of 32-bit words per set of the header's version, or a
// negative error; an unknown version gets the kernel's written back.
static int cap_validate_magic(user_ptr<struct __user_cap_header_struct> header, unsigned *tocopy)
{
    u32 version;
    if (get_user(version, user_ptr<u32>(header.addr())))
        return -EFAULT;
    switch (version) {
    case _TOVRA_CAPABILITY_VERSION_1:
        warn_legacy_capability_use();
        *tocopy = _TOVRA_CAPABILITY_U32S_1;
        return 0;
    case _TOVRA_CAPABILITY_VERSION_2:
        warn_deprecated_v2();
        *tocopy = _TOVRA_CAPABILITY_U32S_2;
        return 0;
    case _TOVRA_CAPABILITY_VERSION_3:
        *tocopy = _TOVRA_CAPABILITY_U32S_3;
        return 0;
    default:
        if (put_user((u32)_KERNEL_CAPABILITY_VERSION, user_ptr<u32>(header.addr())))
            return -EFAULT;
        return -EINVAL;
    }
}

long sys_capget(user_ptr<struct __user_cap_header_struct> header,
                user_ptr<struct __user_cap_data_struct> dataptr)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    // A null data pointer probes for the kernel's version, now in the header.
    if (!dataptr)
        return ret == -EINVAL ? 0 : ret;
    if (ret)
        return ret;

    pid_t pid;
    if (get_user(pid, user_ptr<int>(header.addr() + offsetof(struct __user_cap_header_struct, pid))))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;

    kernel_cap_t effective, inheritable, permitted;
    if (pid && pid != own_tid()) {
        rcu_read_lock();
        struct task_struct *target = find_task_by_vpid(pid);
        ret = target ? security_capget(target, &effective, &inheritable, &permitted) : -ESRCH;
        rcu_read_unlock();
    } else {
        ret = security_capget(current, &effective, &inheritable, &permitted);
    }
    if (ret)
        return ret;

    // Version 1 silently leaves out the upper words.
    struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
    for (unsigned i = 0; i < tocopy; i++) {
        kdata[i].effective = effective.cap[i];
        kdata[i].permitted = permitted.cap[i];
        kdata[i].inheritable = inheritable.cap[i];
    }
    return copy_array_to_user(dataptr, kdata, tocopy);
}

long sys_capset(user_ptr<struct __user_cap_header_struct> header,
                user_ptr<const struct __user_cap_data_struct> data)
{
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret)
        return ret;
    pid_t pid;
    if (get_user(pid, user_ptr<int>(header.addr() + offsetof(struct __user_cap_header_struct, pid))))
        return -EFAULT;
    // Only the caller's own sets may change.
    if (pid && pid != own_tid())
        return -EPERM;

    struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S] = {};
    if (copy_array_from_user(kdata, data, tocopy))
        return -EFAULT;
    kernel_cap_t effective, inheritable, permitted;
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
        effective.cap[i] = kdata[i].effective;
        permitted.cap[i] = kdata[i].permitted;
        inheritable.cap[i] = kdata[i].inheritable;
    }

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    ret = security_capset(new_cred, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(new_cred);
        return ret;
    }
    audit_log_capset(new_cred, current_cred());
    return commit_creds(new_cred);
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = security_capable(__task_cred(t), ns, cap);
    rcu_read_unlock();
    return ret == 0;
}

bool has_capability(struct task_struct *t, int cap)
{
    return has_ns_capability(t, &init_user_ns, cap);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = security_capable_noaudit(__task_cred(t), ns, cap);
    rcu_read_unlock();
    return ret == 0;
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
    return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

bool ns_capable(struct user_namespace *ns, int cap)
{
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (security_capable(current_cred(), ns, cap) == 0) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}
EXPORT_SYMBOL(ns_capable);

bool capable(int cap)
{
    return ns_capable(&init_user_ns, cap);
}
EXPORT_SYMBOL(capable);

// Whether the opener of the file had the capability in ns when it opened.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
    if (WARN_ONCE(!cap_valid(cap), "file_ns_capable: invalid cap %d\n", cap))
        return false;
    return security_capable(file->f_cred, ns, cap) == 0;
}
EXPORT_SYMBOL(file_ns_capable);

// The capability counts for an inode only when its owner and group have
// IDs in the caller's namespace.
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
    struct user_namespace *ns = current_user_ns();
    return ns_capable(ns, cap) && kuid_has_mapping(ns, inode->i_uid) &&
           kgid_has_mapping(ns, inode->i_gid);
}
EXPORT_SYMBOL(capable_wrt_inode_uidgid);

} // extern "C"
