#pragma once
// System-call auditing: the per-task audit context that a call fills while it
// runs, the hooks other subsystems call to report what the call touched, the
// rule matching that decides whether the call is recorded, the login uid and
// session of a task, and terminal input auditing.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/path.h>
#include <tovra/uidgid.h>
#include <tovra/capability.h>
#include <tovra/sched.h>
#include <uapi/tovra/time.h>
#include <uapi/tovra/mqueue.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/audit.h>
#include <tovra/audit.h>

struct filename;
struct dentry;
struct inode;
struct kern_ipc_perm;
struct tovra_binprm;
struct sigevent;
struct cred;
struct signal_struct;
struct tty_struct;

// Decisions of the filters, per task and per call.
enum audit_state {
    AUDIT_DISABLED = 0,         // no record; at task creation not even a context
    AUDIT_BUILD_CONTEXT = 1,    // collect, record only when asked later
    AUDIT_RECORD_CONTEXT = 2,   // record
};

// Terminal input record.
#ifndef AUREC_TTY
#define AUREC_TTY               1319
#endif

// Flags of __audit_inode.
#define AUDIT_INODE_PARENT      0x1
#define AUDIT_INODE_HIDDEN      0x2

#define AUDIT_NAMES             5       // name entries kept in the context
#define AUDIT_TREE_REFS         31      // chunk slots per reference block
#define AUDIT_AUX_PIDS          16      // signal targets per auxiliary block
#define AUDIT_SOCKADDR_MAX      128     // bytes of a recorded socket address

// Auxiliary record types kept on the context's lists.
#define AUDIT_AUX_OBJ_PID       1318
#define AUDIT_AUX_BPRM_FCAPS    1321

extern "C" {

struct audit_aux_data {
    struct audit_aux_data *next;
    int type;
};

struct audit_aux_data_pids {
    struct audit_aux_data d;
    pid_t target_pid[AUDIT_AUX_PIDS];
    kuid_t target_auid[AUDIT_AUX_PIDS];
    kuid_t target_uid[AUDIT_AUX_PIDS];
    unsigned int target_sessionid[AUDIT_AUX_PIDS];
    u32 target_sid[AUDIT_AUX_PIDS];
    char target_comm[AUDIT_AUX_PIDS][TASK_COMM_LEN];
    int pid_count;
};

struct audit_aux_data_bprm_fcaps {
    struct audit_aux_data d;
    struct audit_cap_data fcap;
    unsigned int fcap_ver;
    struct audit_cap_data old_pcap;
    struct audit_cap_data new_pcap;
};

struct audit_tree_refs {
    struct audit_tree_refs *next;
    struct audit_chunk *c[AUDIT_TREE_REFS];
};

// Per task; touched only by its own task (and by the parent while the task
// is created).
struct audit_context {
    int dummy;                      // no rules at entry: tracked, never filtered
    int in_syscall;
    enum audit_state state, current_state;
    unsigned int serial;
    int major;
    struct timespec ctime;
    unsigned long argv[4];
    long return_code;
    int return_valid;               // 0 unknown, 1 success, 2 failure
    u64 prio;
    struct audit_names preallocated_names[AUDIT_NAMES];
    int name_count;
    struct list_head names_list;
    char *filterkey;                // owned
    struct path pwd;
    struct audit_aux_data *aux;
    struct audit_aux_data *aux_pids;
    struct __kernel_sockaddr_storage *sockaddr;     // 128 bytes, kept once made
    size_t sockaddr_len;
    pid_t ppid;
    unsigned long personality;
    int arch;
    pid_t target_pid;
    kuid_t target_auid;
    kuid_t target_uid;
    unsigned int target_sessionid;
    u32 target_sid;
    char target_comm[TASK_COMM_LEN];
    struct audit_tree_refs *trees, *first_trees;
    struct list_head killed_trees;
    int tree_count;
    int type;                       // call-specific record type, 0 for none
    union {
        struct {
            int nargs;
            long args[6];
        } socketcall;
        struct {
            kuid_t uid;
            kgid_t gid;
            umode_t mode;
            u32 osid;
            int has_perm;
            uid_t perm_uid;
            gid_t perm_gid;
            umode_t perm_mode;
            unsigned long qbytes;
        } ipc;
        struct {
            int mqdes;
            struct mq_attr mqstat;
        } mq_getsetattr;
        struct {
            int mqdes;
            int sigev_signo;
        } mq_notify;
        struct {
            int mqdes;
            size_t msg_len;
            unsigned int msg_prio;
            struct timespec abs_timeout;
        } mq_sendrecv;
        struct {
            int oflag;
            umode_t mode;
            struct mq_attr attr;
        } mq_open;
        struct {
            pid_t pid;
            struct audit_cap_data cap;
        } capset;
        struct {
            int fd;
            int flags;
        } mmap;
        struct {
            int argc;
        } execve;
    };
    int fds[2];
};

extern atomic_t session_id;         // the last session handed out

// ---- Hooks (the thin inline checks below call these) ----
int audit_alloc(struct task_struct *tsk);
void __audit_free(struct task_struct *tsk);
void __audit_syscall_entry(int arch, int major, unsigned long a1, unsigned long a2,
                           unsigned long a3, unsigned long a4);
void __audit_syscall_exit(int success, long return_code);
void __audit_getname(struct filename *name);
struct filename *__audit_reusename(user_ptr<const char> uptr);
void audit_putname(struct filename *name);
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags);
void __audit_inode_child(const struct inode *parent, const struct dentry *dentry,
                         unsigned char type);
void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr);
void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
                         const struct timespec *abs_timeout);
void __audit_mq_notify(int mqdes, const struct sigevent *notification);
void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat);
void __audit_ipc_obj(struct kern_ipc_perm *ipcp);
void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode);
void __audit_bprm(struct tovra_binprm *bprm);
int __audit_socketcall(int nargs, unsigned long *args);
void __audit_fd_pair(int fd1, int fd2);
int __audit_sockaddr(int len, void *addr);
void __audit_ptrace(struct task_struct *t);
int __audit_signal_info(int sig, struct task_struct *t);
// The signal step with its thin check: the daemon's signallers always,
// others only when a rule watches signal calls.
int audit_signal_info(int sig, struct task_struct *t);
int __audit_log_bprm_fcaps(struct tovra_binprm *bprm, const struct cred *new_cred,
                           const struct cred *old_cred);
void __audit_log_capset(const struct cred *new_cred, const struct cred *old_cred);
void __audit_mmap_fd(int fd, int flags);
void audit_core_dumps(long signr);
void __audit_seccomp(unsigned long syscall, long signr, int code);
int audit_set_loginuid(kuid_t loginuid);
int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial);
struct list_head *audit_killed_trees(void);

// ---- Records of a finished call ----
void audit_log_exit(struct audit_context *ctx, struct task_struct *tsk);
int audit_log_pid_context(struct audit_context *ctx, pid_t pid, kuid_t auid, kuid_t uid,
                          unsigned int sessionid, u32 sid, const char *comm);
void audit_log_task(struct audit_buffer *ab);

// ---- Rule matching ----
int audit_comparator(u32 left, u32 op, u32 right);
int audit_uid_comparator(kuid_t left, u32 op, kuid_t right);
int audit_gid_comparator(kgid_t left, u32 op, kgid_t right);
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule,
                       struct audit_context *ctx, struct audit_names *name,
                       enum audit_state *state);
enum audit_state audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx,
                                      struct list_head *list);
void audit_filter_inodes(struct task_struct *tsk, struct audit_context *ctx);
int audit_filter_user(int type);
int audit_filter_type(int type);
int audit_classify_arch(int arch);
int audit_classify_syscall(int abi, unsigned int syscall);

// ---- Terminal input auditing ----
void tty_audit_add_data(struct tty_struct *tty, const void *data, size_t size, unsigned icanon);
void tty_audit_push(struct tty_struct *tty);
void tty_audit_tiocsti(struct tty_struct *tty, char ch);
int tty_audit_push_current(void);
void tty_audit_fork(struct signal_struct *sig);
void tty_audit_exit(void);

} // extern "C"

// ---- Thin checks at the call sites: a task without a context pays a test ----
static inline struct audit_context *audit_context(void) { return current->audit_context; }
static inline bool audit_dummy_context(void)
{
    struct audit_context *ctx = current->audit_context;
    return !ctx || ctx->dummy;
}
static inline kuid_t audit_get_loginuid(const struct task_struct *tsk) { return tsk->loginuid; }
static inline unsigned int audit_get_sessionid(const struct task_struct *tsk)
{
    return tsk->sessionid;
}
static inline void audit_free(struct task_struct *tsk)
{
    if (unlikely(tsk->audit_context))
        __audit_free(tsk);
}
static inline void audit_syscall_entry(int arch, int major, unsigned long a0, unsigned long a1,
                                       unsigned long a2, unsigned long a3)
{
    if (unlikely(current->audit_context))
        __audit_syscall_entry(arch, major, a0, a1, a2, a3);
}
static inline void audit_syscall_exit(long ret)
{
    if (unlikely(current->audit_context))
        __audit_syscall_exit(!(ret >= -4095 && ret < 0), ret);
}
static inline void audit_getname(struct filename *name)
{
    if (unlikely(!audit_dummy_context()))
        __audit_getname(name);
}
static inline struct filename *audit_reusename(user_ptr<const char> uptr)
{
    if (unlikely(!audit_dummy_context()))
        return __audit_reusename(uptr);
    return nullptr;
}
static inline void audit_inode(struct filename *name, const struct dentry *dentry,
                               unsigned int parent)
{
    if (unlikely(!audit_dummy_context()))
        __audit_inode(name, dentry, parent ? AUDIT_INODE_PARENT : 0);
}
static inline void audit_inode_parent_hidden(struct filename *name, const struct dentry *dentry)
{
    if (unlikely(!audit_dummy_context()))
        __audit_inode(name, dentry, AUDIT_INODE_PARENT | AUDIT_INODE_HIDDEN);
}
static inline void audit_inode_child(const struct inode *parent, const struct dentry *dentry,
                                     unsigned char type)
{
    if (unlikely(!audit_dummy_context()))
        __audit_inode_child(parent, dentry, type);
}
static inline void audit_ptrace(struct task_struct *t)
{
    if (unlikely(!audit_dummy_context()))
        __audit_ptrace(t);
}
static inline void audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
    if (unlikely(!audit_dummy_context()))
        __audit_ipc_obj(ipcp);
}
static inline void audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
    if (unlikely(!audit_dummy_context()))
        __audit_ipc_set_perm(qbytes, uid, gid, mode);
}
static inline void audit_bprm(struct tovra_binprm *bprm)
{
    if (unlikely(!audit_dummy_context()))
        __audit_bprm(bprm);
}
static inline int audit_socketcall(int nargs, unsigned long *args)
{
    if (unlikely(!audit_dummy_context()))
        return __audit_socketcall(nargs, args);
    return 0;
}
static inline int audit_sockaddr(int len, void *addr)
{
    if (unlikely(!audit_dummy_context()))
        return __audit_sockaddr(len, addr);
    return 0;
}
static inline void audit_fd_pair(int fd1, int fd2)
{
    if (unlikely(!audit_dummy_context()))
        __audit_fd_pair(fd1, fd2);
}
static inline void audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
    if (unlikely(!audit_dummy_context()))
        __audit_mq_open(oflag, mode, attr);
}
static inline void audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
                                     const struct timespec *abs_timeout)
{
    if (unlikely(!audit_dummy_context()))
        __audit_mq_sendrecv(mqdes, msg_len, msg_prio, abs_timeout);
}
static inline void audit_mq_notify(int mqdes, const struct sigevent *notification)
{
    if (unlikely(!audit_dummy_context()))
        __audit_mq_notify(mqdes, notification);
}
static inline void audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
    if (unlikely(!audit_dummy_context()))
        __audit_mq_getsetattr(mqdes, mqstat);
}
static inline int audit_log_bprm_fcaps(struct tovra_binprm *bprm, const struct cred *new_cred,
                                       const struct cred *old_cred)
{
    if (unlikely(!audit_dummy_context()))
        return __audit_log_bprm_fcaps(bprm, new_cred, old_cred);
    return 0;
}
static inline void audit_log_capset(const struct cred *new_cred, const struct cred *old_cred)
{
    if (unlikely(!audit_dummy_context()))
        __audit_log_capset(new_cred, old_cred);
}
static inline void audit_mmap_fd(int fd, int flags)
{
    if (unlikely(!audit_dummy_context()))
        __audit_mmap_fd(fd, flags);
}
static inline void audit_seccomp(unsigned long syscall, long signr, int code)
{
    if (unlikely(!audit_dummy_context()))
        __audit_seccomp(syscall, signr, code);
}
