// The system's names: the three generations of uname, setting the host and
// domain names, and the names of the initial UTS namespace.
#include <tovra/utsname.h>
#include <tovra/sched.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <uapi/tovra/personality.h>
#include <tovra/proc_ns.h>
#include <tovra/proc_fs.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <generated/compile.h>

extern "C" {

// Answers the three uname calls, reads and sets the host and domain names, and manages the
// namespaces that hold them. uts_sem guards the names: the readers copy them out under the shared
// lock, and set_uts_name changes them under the exclusive one. copy_utsname either shares the old
// namespace or clones it, and free_uts_ns gives back what the clone took. The uname calls first
// copy the stored record and then let override_release overwrite the release in user memory, so
// that order has to stay.
struct uts_namespace init_uts_ns = {
    .kref = { ATOMIC_INIT(2) },
    .name = {
        .sysname = "Tovra",
        .nodename = "(none)",
        .release = UTS_RELEASE,
        .version = UTS_VERSION,
        .machine = "i386",      // the family digit is set once the boot CPU is known
        .domainname = "(none)",
    },
    .user_ns = &init_user_ns,
    .proc_inum = 0xEFFFFFFEU,
};
EXPORT_SYMBOL(init_uts_ns);

// One lock serves the names of all UTS namespaces.
DECLARE_RWSEM(uts_sem);

static struct uts_namespace *clone_uts_ns(struct user_namespace *user_ns,
                                          struct uts_namespace *old_ns)
{
    auto *ns = (struct uts_namespace *)kmalloc(sizeof(struct uts_namespace), GFP_KERNEL);
    if (!ns)
        return (struct uts_namespace *)ERR_PTR(-ENOMEM);
    kref_init(&ns->kref);
    int err = proc_alloc_inum(&ns->proc_inum);
    if (err) {
        // A plain kfree, not a put: user_ns is not set yet, and free_uts_ns would drop it.
        kfree(ns);
        return (struct uts_namespace *)ERR_PTR(err);
    }
    // Keeps set_uts_name from changing a name halfway through the copy.
    down_read(&uts_sem);
    memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
    // The clone's own reference, dropped in free_uts_ns.
    ns->user_ns = get_user_ns(user_ns);
    up_read(&uts_sem);
    return ns;
}

// The caller owns a reference to whatever namespace comes back, the old one or a new one, and must
// check for an error pointer. The extra reference on old_ns is the result when sharing and only
// guards the copy when cloning.
struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
                                   struct uts_namespace *old_ns)
{
    get_uts_ns(old_ns);
    if (!(flags & CLONE_NEWUTS))
        return old_ns;
    struct uts_namespace *new_ns = clone_uts_ns(user_ns, old_ns);
    put_uts_ns(old_ns);
    return new_ns;
}

// Runs when the last reference is dropped; kref is embedded in the namespace, so container_of
// finds the record to free.
void free_uts_ns(struct kref *kref)
{
    struct uts_namespace *ns = container_of(kref, struct uts_namespace, kref);
    put_user_ns(ns->user_ns);
    proc_free_inum(ns->proc_inum);
    kfree(ns);
}

// The namespace file of /proc/<pid>/ns/uts.
static void *utsns_get(struct task_struct *task)
{
    struct uts_namespace *ns = nullptr;
    rcu_read_lock();
    struct nsproxy *nsproxy = rcu_dereference(task->nsproxy);
    // A task may have no nsproxy; the result is then nullptr.
    if (nsproxy) {
        ns = nsproxy->uts_ns;
        // Taken inside the read section, before the nsproxy may go away.
        get_uts_ns(ns);
    }
    rcu_read_unlock();
    return ns;
}

static void utsns_put(void *ns)
{
    put_uts_ns((struct uts_namespace *)ns);
}

static int utsns_install(struct nsproxy *nsproxy, void *new_ns)
{
    auto *ns = (struct uts_namespace *)new_ns;
    // The caller needs the capability both over the namespace it joins and in its own user
    // namespace.
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    // Taken before the put, so that installing the namespace already in place cannot drop its last
    // reference.
    get_uts_ns(ns);
    put_uts_ns(nsproxy->uts_ns);
    nsproxy->uts_ns = ns;
    return 0;
}

static unsigned int utsns_inum(void *ns)
{
    return ((struct uts_namespace *)ns)->proc_inum;
}

const struct proc_ns_operations utsns_operations = {
    .name = "uts",
    .type = CLONE_NEWUTS,
    .get = utsns_get,
    .put = utsns_put,
    .install = utsns_install,
    .inum = utsns_inum,
};

// The minor number every 2.6-style release reports (40 + 14).
static constexpr unsigned UNAME26_MINOR = 40 + 14;

// Programs that parse the release as 2.6.x get one, with our suffix kept.
static int override_release(user_ptr<char> release, size_t len)
{
    if (!(current->personality & UNAME26))
        return 0;
    const char *rest = UTS_RELEASE;
    unsigned dots = 0;
    // Stops at the third dot or at the first character that is neither digit nor dot. A release
    // such as 4.9.1-abc leaves "-abc" and is reported as 2.6.54-abc.
    for (; *rest; rest++) {
        if (*rest == '.' && ++dots >= 3)
            break;
        if (!isdigit(*rest) && *rest != '.')
            break;
    }
    char buf[__NEW_UTS_LEN + 1];
    // At least 1 leaves room for the null byte, and the upper bound is the size of buf.
    size_t copy = clamp(len, (size_t)1, sizeof(buf));
    copy = (size_t)scnprintf(buf, copy, "2.6.%u%s", UNAME26_MINOR, rest);
    // scnprintf returns the length stored without the null byte, hence the + 1.
    return copy_to_user(release, buf, copy + 1) ? -EFAULT : 0;
}

long sys_newuname(user_ptr<struct new_utsname> name)
{
    down_read(&uts_sem);
    // The result is kept rather than returned at once, so the semaphore is released on the fault
    // path too.
    bool fault = copy_to_user(name, utsname(), sizeof(struct new_utsname)) != 0;
    up_read(&uts_sem);
    if (fault)
        return -EFAULT;
    return override_release(user_ptr<char>(name.addr() + offsetof(struct new_utsname, release)),
                            __NEW_UTS_LEN + 1);
}

long sys_uname(user_ptr<struct old_utsname> name)
{
    if (!name)
        return -EFAULT;
    // The old record is the new one without the domain name.
    down_read(&uts_sem);
    bool fault = copy_to_user(name, utsname(), sizeof(struct old_utsname)) != 0;
    up_read(&uts_sem);
    if (fault)
        return -EFAULT;
    return override_release(user_ptr<char>(name.addr() + offsetof(struct old_utsname, release)),
                            __NEW_UTS_LEN + 1);
}

long sys_olduname(user_ptr<struct oldold_utsname> name)
{
    if (!name || !access_ok(VERIFY_WRITE, name, sizeof(struct oldold_utsname)))
        return -EFAULT;
    static constexpr size_t field = __OLD_UTS_LEN + 1;
    // The loop below addresses the user's record as five equal fields, which holds only without
    // padding.
    static_assert(sizeof(struct oldold_utsname) == 5 * field);
    int error = 0;
    down_read(&uts_sem);
    // Walks the kernel's record as an array of fields of __NEW_UTS_LEN + 1 bytes, starting at
    // sysname; the fifth is machine, so the domain name is left out.
    const char *src = utsname()->sysname;
    for (unsigned i = 0; i < 5 && !error; i++) {
        user_ptr<char> dst(name.addr() + i * field);
        // Longer names are cut to __OLD_UTS_LEN bytes, and the null byte is stored separately so
        // that even a cut field is terminated.
        if (copy_to_user(dst, src + i * (__NEW_UTS_LEN + 1), __OLD_UTS_LEN) ||
            put_user((char)0, dst + __OLD_UTS_LEN))
            error = -EFAULT;
    }
    up_read(&uts_sem);
    if (error)
        return error;
    return override_release(user_ptr<char>(name.addr() + offsetof(struct oldold_utsname, release)),
                            field);
}

// The host and domain names: len bytes, the rest of the field zeroed.
static long set_uts_name(size_t field_off, enum uts_proc proc, user_ptr<char> name, int len)
{
    // The capability counts in the user namespace that owns the UTS namespace, so a task
    // privileged only there can rename its own system.
    if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A length of exactly __NEW_UTS_LEN is allowed, as the field has one more byte for the
    // terminator.
    if (len < 0 || len > __NEW_UTS_LEN)
        return -EINVAL;
    char tmp[__NEW_UTS_LEN];
    long error = -EFAULT;
    down_write(&uts_sem);
    // Goes through tmp so that a fault partway leaves the old name whole.
    if (!copy_from_user(tmp, name, (unsigned long)len)) {
        char *field = (char *)utsname() + field_off;
        memcpy(field, tmp, (size_t)len);
        // The caller's name needs no null byte. For len 5, bytes 5 to __NEW_UTS_LEN are cleared,
        // which ends the string and removes the rest of a longer old name.
        memset(field + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
        uts_proc_notify(proc);
        error = 0;
    }
    up_write(&uts_sem);
    return error;
}

long sys_sethostname(user_ptr<char> name, int len)
{
    return set_uts_name(offsetof(struct new_utsname, nodename), UTS_PROC_HOSTNAME, name, len);
}

long sys_setdomainname(user_ptr<char> name, int len)
{
    return set_uts_name(offsetof(struct new_utsname, domainname), UTS_PROC_DOMAINNAME, name, len);
}

long sys_gethostname(user_ptr<char> name, int len)
{
    if (len < 0)
        return -EINVAL;
    down_read(&uts_sem);
    const char *host = utsname()->nodename;
    // Counts the null byte. A shorter buffer gets the first len bytes with no terminator and the
    // call still returns 0.
    size_t n = strlen(host) + 1;
    if (n > (size_t)len)
        n = (size_t)len;
    long error = copy_to_user(name, host, n) ? -EFAULT : 0;
    up_read(&uts_sem);
    return error;
}

} // extern "C"
