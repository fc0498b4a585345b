#pragma once
// Credentials: a task's IDs, capability sets, key rings, security label,
// user namespace and groups. A record is never changed once installed:
// changes copy the current one (prepare_creds), edit the copy and install
// it (commit_creds). Other tasks' records are read under RCU or pinned.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/uidgid.h>
#include <tovra/capability.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <x86/page_types.h>

struct key;
struct user_namespace;
struct inode;

// ---- Supplementary groups ---------------------------------------------------
#define NGROUPS_SMALL       32
#define NGROUPS_PER_BLOCK   ((unsigned int)(PAGE_SIZE / sizeof(kgid_t)))
#define NGROUPS_MAX         65536

// Sorted by ascending ID once installed; shared and never changed after.
struct group_info {
    atomic_t usage;
    int ngroups;
    int nblocks;                        // at least 1 from groups_alloc
    kgid_t small_block[NGROUPS_SMALL];
    kgid_t *blocks[0];                  // NGROUPS_PER_BLOCK IDs each
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

// ---- Per-user accounting ----------------------------------------------------
struct user_struct {
    atomic_t __count;                   // references
    atomic_t processes;                 // tasks whose real credentials name this user
    atomic_t files;
    atomic_t sigpending;
    atomic_t inotify_watches;
    atomic_t inotify_devs;
    atomic_t fanotify_listeners;
    atomic_long_t epoll_watches;
    unsigned long mq_bytes;
    unsigned long locked_shm;
    struct key *uid_keyring;
    struct key *session_keyring;
    struct hlist_node uidhash_node;     // under uidhash_lock
    kuid_t uid;
    atomic_long_t locked_vm;
};

// ---- The credentials record -------------------------------------------------
struct cred {
    atomic_t usage;                     // 0: being freed
    kuid_t uid;                         // real
    kgid_t gid;
    kuid_t suid;                        // saved
    kgid_t sgid;
    kuid_t euid;                        // effective
    kgid_t egid;
    kuid_t fsuid;                       // file-system access
    kgid_t fsgid;
    unsigned securebits;                // SECBIT_* of <uapi/tovra/capability.h>
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;              // bounding set
    unsigned char jit_keyring;          // default key ring of implicit requests
    struct key *session_keyring;        // the four key rings hold references
    struct key *process_keyring;
    struct key *thread_keyring;
    struct key *request_key_auth;
    void *security;                     // the security module's blob
    struct user_struct *user;           // referenced
    struct user_namespace *user_ns;     // referenced: where the capabilities hold
    struct group_info *group_info;      // referenced
    struct callback_head rcu;           // deferred freeing
};

extern "C" {
extern struct cred init_cred;
extern struct user_struct root_user;
extern struct group_info init_groups;

void cred_init(void);
// Called when usage reached 0: frees the record after a grace period.
void __put_cred(struct cred *cred);
void exit_creds(struct task_struct *tsk);
// 0 or -ENOMEM: the new task's credentials at fork.
int copy_creds(struct task_struct *p, unsigned long clone_flags);
const struct cred *get_task_cred(struct task_struct *task);
struct cred *cred_alloc_blank(void);
// A modifiable copy of the current subjective credentials, or null.
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
// Installs new as both credentials of the current task; consumes the
// caller's reference. Always 0.
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
int set_create_files_as(struct cred *new_cred, struct inode *inode);

struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *user);

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
int set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
}

static inline struct cred *get_new_cred(struct cred *cred)
{
    atomic_inc(&cred->usage);
    return cred;
}
static inline const struct cred *get_cred(const struct cred *cred)
{
    return get_new_cred(const_cast<struct cred *>(cred));
}
static inline void put_cred(const struct cred *cred)
{
    struct cred *c = const_cast<struct cred *>(cred);
    if (atomic_dec_and_test(&c->usage))
        __put_cred(c);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
static inline void put_group_info(struct group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}

static inline struct user_struct *get_uid(struct user_struct *u)
{
    atomic_inc(&u->__count);
    return u;
}

// The current task's subjective credentials; only the task replaces them,
// so it reads them without a lock.
static inline const struct cred *current_cred(void) { return current->cred; }
static inline const struct cred *current_real_cred(void) { return current->real_cred; }
// Another task's objective credentials: the caller holds rcu_read_lock.
static inline const struct cred *__task_cred(const struct task_struct *task)
{
    return rcu_dereference(task->real_cred);
}

static inline kuid_t current_uid(void) { return current_cred()->uid; }
static inline kgid_t current_gid(void) { return current_cred()->gid; }
static inline kuid_t current_euid(void) { return current_cred()->euid; }
static inline kgid_t current_egid(void) { return current_cred()->egid; }
static inline kuid_t current_suid(void) { return current_cred()->suid; }
static inline kgid_t current_sgid(void) { return current_cred()->sgid; }
static inline kuid_t current_fsuid(void) { return current_cred()->fsuid; }
static inline kgid_t current_fsgid(void) { return current_cred()->fsgid; }
static inline kernel_cap_t current_cap(void) { return current_cred()->cap_effective; }
static inline unsigned current_securebits(void) { return current_cred()->securebits; }
static inline struct user_struct *current_user(void) { return current_cred()->user; }
static inline struct user_namespace *current_user_ns(void) { return current_cred()->user_ns; }

// One field of another task's objective credentials, read under RCU.
#define task_cred_xxx(task, xxx)                        \
    ({                                                  \
        rcu_read_lock();                                \
        auto ___val = __task_cred((task))->xxx;         \
        rcu_read_unlock();                              \
        ___val;                                         \
    })
#define task_uid(task)  (task_cred_xxx((task), uid))
#define task_euid(task) (task_cred_xxx((task), euid))

