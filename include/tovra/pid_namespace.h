#pragma once
// PID namespaces: each hands out numbers from its own bitmap with a
// rotating cursor; namespaces nest up to MAX_PID_NS_LEVEL below the initial
// one, whose first process is its init and child reaper.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/kref.h>
#include <tovra/workqueue.h>
#include <tovra/pid.h>
#include <tovra/uidgid.h>

#define PID_MAX_DEFAULT     0x8000
#define PID_MAX_LIMIT       PID_MAX_DEFAULT
// After a wrap, allocation restarts above this.
#define RESERVED_PIDS       300
#define BITS_PER_PAGE       (4096 * 8)
#define BITS_PER_PAGE_MASK  (BITS_PER_PAGE - 1)
#define PIDMAP_ENTRIES      ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)
// nr_hashed's bit while the namespace accepts new numbers.
#define PIDNS_HASH_ADDING   (1U << 31)
#define MAX_PID_NS_LEVEL    32

struct pidmap {
    atomic_t nr_free;   // free numbers in the block
    void *page;         // 4096-byte bitmap, allocated zeroed on first use
};

struct vfsmount;
struct dentry;
struct bsd_acct_struct;
struct user_namespace;
struct kmem_cache;

struct pid_namespace {
    struct kref kref;
    struct pidmap pidmap[PIDMAP_ENTRIES];
    struct callback_head rcu;
    int last_pid;                       // the cursor: the last number handed out
    unsigned int nr_hashed;             // under pidmap_lock
    struct task_struct *child_reaper;   // the namespace's init
    struct kmem_cache *pid_cachep;      // struct pid with level + 1 numbers
    unsigned int level;
    struct pid_namespace *parent;
    struct vfsmount *proc_mnt;
    struct dentry *proc_self;
    struct bsd_acct_struct *bacct;
    struct user_namespace *user_ns;
    struct work_struct proc_work;
    kgid_t pid_gid;
    int hide_pid;
    int reboot;                         // the init's reported cause of death at a reboot request
    unsigned int proc_inum;
};

#define PROC_PID_INIT_INO 0xEFFFFFFCU

extern "C" {
extern struct pid_namespace init_pid_ns;
extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

void put_pid_ns(struct pid_namespace *ns);
// Without CLONE_NEWPID, old with a reference; else a child namespace of old
// or an error pointer.
struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
                                  struct pid_namespace *old_ns);
// The dying init of ns kills and reaps every other task of it.
void zap_pid_ns_processes(struct pid_namespace *pid_ns);
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);
// The next number above last in use in ns, or -1.
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);
void disable_pid_allocation(struct pid_namespace *ns);
}

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
    if (ns != &init_pid_ns)
        kref_get(&ns->kref);
    return ns;
}
