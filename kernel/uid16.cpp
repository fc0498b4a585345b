// The 16-bit ID calls of the old i386 interface: arguments widen (0xFFFF
// becomes -1, "unchanged"), results narrow (an ID above 0xFFFF shows as
// the overflow ID), and the 32-bit calls do the work.
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/syscalls.h>

extern "C" {

long sys_chown16(user_ptr<const char> filename, old_uid_t user, old_gid_t group)
{
    return sys_chown(filename, low2highuid(user), low2highgid(group));
}

long sys_lchown16(user_ptr<const char> filename, old_uid_t user, old_gid_t group)
{
    return sys_lchown(filename, low2highuid(user), low2highgid(group));
}

long sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group)
{
    return sys_fchown(fd, low2highuid(user), low2highgid(group));
}

long sys_setregid16(old_gid_t rgid, old_gid_t egid)
{
    return sys_setregid(low2highgid(rgid), low2highgid(egid));
}

long sys_setgid16(old_gid_t gid)
{
    return sys_setgid(low2highgid(gid));
}

long sys_setreuid16(old_uid_t ruid, old_uid_t euid)
{
    return sys_setreuid(low2highuid(ruid), low2highuid(euid));
}

long sys_setuid16(old_uid_t uid)
{
    return sys_setuid(low2highuid(uid));
}

long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid)
{
    return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}

long sys_getresuid16(user_ptr<old_uid_t> ruidp, user_ptr<old_uid_t> euidp, user_ptr<old_uid_t> suidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    if (put_user(high2lowuid(from_kuid_munged(ns, cred->uid)), ruidp) ||
        put_user(high2lowuid(from_kuid_munged(ns, cred->euid)), euidp) ||
        put_user(high2lowuid(from_kuid_munged(ns, cred->suid)), suidp))
        return -EFAULT;
    return 0;
}

long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid)
{
    return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}

long sys_getresgid16(user_ptr<old_gid_t> rgidp, user_ptr<old_gid_t> egidp, user_ptr<old_gid_t> sgidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    if (put_user(high2lowgid(from_kgid_munged(ns, cred->gid)), rgidp) ||
        put_user(high2lowgid(from_kgid_munged(ns, cred->egid)), egidp) ||
        put_user(high2lowgid(from_kgid_munged(ns, cred->sgid)), sgidp))
        return -EFAULT;
    return 0;
}

long sys_setfsuid16(old_uid_t uid)
{
    return sys_setfsuid(low2highuid(uid));
}

long sys_setfsgid16(old_gid_t gid)
{
    return sys_setfsgid(low2highgid(gid));
}

long sys_getuid16(void)
{
    return high2lowuid(from_kuid_munged(current_user_ns(), current_uid()));
}

long sys_geteuid16(void)
{
    return high2lowuid(from_kuid_munged(current_user_ns(), current_euid()));
}

long sys_getgid16(void)
{
    return high2lowgid(from_kgid_munged(current_user_ns(), current_gid()));
}

long sys_getegid16(void)
{
    return high2lowgid(from_kgid_munged(current_user_ns(), current_egid()));
}

} // extern "C"
