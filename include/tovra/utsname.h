#pragma once
// The system's names, kept per UTS namespace. Readers and writers of the
// names hold uts_sem.
#include <tovra/types.h>
#include <tovra/user_ptr.h>
#include <tovra/kref.h>
#include <tovra/rwsem.h>
#include <tovra/nsproxy.h>
#include <tovra/sched.h>
#include <uapi/tovra/utsname.h>

struct user_namespace;

struct uts_namespace {
    struct kref kref;
    struct new_utsname name;
    struct user_namespace *user_ns;     // owner: whose CAP_SYS_ADMIN may rename
    unsigned int proc_inum;
};

// uts_proc_notify: which name changed.
enum uts_proc {
    UTS_PROC_OSTYPE,
    UTS_PROC_OSRELEASE,
    UTS_PROC_VERSION,
    UTS_PROC_HOSTNAME,
    UTS_PROC_DOMAINNAME,
};

extern "C" {
extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;

// Wakes pollers of the matching /proc/sys/kernel file.
void uts_proc_notify(enum uts_proc proc);

// old with a reference, or with CLONE_NEWUTS a copy of its names owned
// by user_ns (or an error pointer).
struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
                                   struct uts_namespace *old_ns);
void free_uts_ns(struct kref *kref);
}

static inline void get_uts_ns(struct uts_namespace *ns)
{
    kref_get(&ns->kref);
}
static inline void put_uts_ns(struct uts_namespace *ns)
{
    kref_put(&ns->kref, free_uts_ns);
}

static inline struct new_utsname *utsname(void)
{
    return &current->nsproxy->uts_ns->name;
}
static inline struct new_utsname *init_utsname(void)
{
    return &init_uts_ns.name;
}

extern "C" {
// Not in the i386 table; for kernel callers and other tables.
long sys_gethostname(user_ptr<char> name, int len);
}
