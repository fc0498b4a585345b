// System-call auditing: the per-task context and its life, the entry and
// exit of an audited call, the names and facts the rest of the kernel reports
// while a call runs, and the login uid and session of a task.
#include <tovra/auditsc.h>
#include <tovra/audit.h>
#include <tovra/binfmts.h>
#include <tovra/cred.h>
#include <tovra/dcache.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_struct.h>
#include <tovra/ipc.h>
#include <tovra/kernel.h>
#include <tovra/namei.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/uaccess.h>
#include <tovra/user_namespace.h>
#include <tovra/fs_file.h>
#include <uapi/tovra/signal.h>
#include "auditsc_internal.h"

extern "C" {

// Holds the last login session number given out. It starts at 0, so the first login gets session
// 1; audit_set_loginuid is what advances it.
atomic_t session_id = ATOMIC_INIT(0);

} // extern "C"

namespace {

// Restart codes the signal code turns into EINTR for the caller.
constexpr long ERESTARTSYS_ = -512;
constexpr long ERESTARTNOINTR_ = -513;
constexpr long ERESTARTNOHAND_ = -514;
constexpr long ERESTART_RESTARTBLOCK_ = -516;

// Maps the four internal restart codes to -EINTR, so a call that ended with -513 is recorded as
// interrupted, while 0, a byte count or an ordinary error passes through unchanged.
long visible_return(long code)
{
    switch (code) {
    case ERESTARTSYS_:
    case ERESTARTNOINTR_:
    case ERESTARTNOHAND_:
    case ERESTART_RESTARTBLOCK_:
        return -EINTR;
    default:
        return code;
    }
}

// Gives the prio a context has between calls: all ones when the task's state is to record, 0
// otherwise. Zero has a meaning elsewhere: auditsc_get_stamp and audit_collect_tree_refs read it
// as "not yet chosen for recording" and then raise it to 1 together with current_state.
u64 idle_prio(const struct audit_context *ctx)
{
    return ctx->state == AUDIT_RECORD_CONTEXT ? ~0ULL : 0;
}

// Relies on zeroed memory for null pointers, zero counts and a clear in_syscall, and sets just the
// fields whose idle value is not zero. Returns null when memory runs out.
struct audit_context *alloc_context(enum audit_state state)
{
    auto *ctx = (struct audit_context *)kzalloc(sizeof(struct audit_context), GFP_KERNEL);
    if (!ctx)
        return nullptr;
    ctx->state = state;
    ctx->prio = idle_prio(ctx);
    INIT_LIST_HEAD(&ctx->killed_trees);
    INIT_LIST_HEAD(&ctx->names_list);
    // Descriptor 0 is valid, so -1 marks that no pair was reported; the call exit restores the
    // same mark.
    ctx->fds[0] = -1;
    return ctx;
}

// Unlinks each record before freeing it, so both list heads end up null and the context can serve
// the next call.
void free_aux(struct audit_context *ctx)
{
    while (struct audit_aux_data *aux = ctx->aux) {
        ctx->aux = aux->next;
        kfree(aux);
    }
    while (struct audit_aux_data *aux = ctx->aux_pids) {
        ctx->aux_pids = aux->next;
        kfree(aux);
    }
}

// Exit steps 1-3, shared by the call exit and the task exit.
void finish_call(struct task_struct *tsk, struct audit_context *ctx, int valid, long code)
{
    // The result is stored before the filters run, because they are handed ctx and would otherwise
    // find the result of an earlier call there.
    ctx->return_valid = valid;
    ctx->return_code = valid ? visible_return(code) : 0;
    if (ctx->in_syscall && !ctx->dummy) {
        audit_filter_syscall(tsk, ctx, &audit_filter_list[AULIST_EXIT]);
        audit_filter_inodes(tsk, ctx);
    }
    // Detached before the record is written, so code that looks up the task's context meanwhile
    // finds none. The call exit puts the pointer back as its last step; the task exit frees the
    // context instead.
    tsk->audit_context = nullptr;
    // This test leaves out dummy on purpose of the data: a call entered with no rules loaded can
    // still have been switched to recording by auditsc_get_stamp, and it is logged here.
    if (ctx->in_syscall && ctx->current_state == AUDIT_RECORD_CONTEXT)
        audit_log_exit(ctx, tsk);
}

// The entry a lookup fills: its own when the kind fits, else the newest
// with the same text, else none.
bool kind_fits(const struct audit_names *n, unsigned int flags)
{
    // A parent lookup may claim the unknown entry that __audit_getname made, turning it into a
    // parent entry. A later lookup of the object under the same name then no longer fits that
    // entry, so parent and object end up in separate entries.
    if (flags & AUDIT_INODE_PARENT)
        return n->type == AUDIT_TYPE_PARENT || n->type == AUDIT_TYPE_UNKNOWN;
    return n->type != AUDIT_TYPE_PARENT;
}

struct audit_names *find_lookup_entry(struct audit_context *ctx, struct filename *name,
                                      unsigned int flags)
{
    if (name->aname && kind_fits(name->aname, flags))
        return name->aname;
    struct audit_names *n;
    // New entries are appended at the tail, so walking backwards meets the newest one first.
    list_for_each_entry_reverse(n, &ctx->names_list, list) {
        if (n->name && n->name->name == name->name && kind_fits(n, flags))
            return n;
    }
    return nullptr;
}

// pid: the number the target is known by, its process's for a signal,
// its own for a trace.
void record_target(struct audit_context *ctx, struct task_struct *t, pid_t pid)
{
    // Everything is copied by value, so the record can be written at the call's exit even if the
    // target task is gone by then. A nonzero target_pid also tells __audit_signal_info that this
    // slot is taken.
    ctx->target_pid = pid;
    ctx->target_auid = audit_get_loginuid(t);
    ctx->target_uid = task_uid(t);
    ctx->target_sessionid = audit_get_sessionid(t);
    security_task_getsecid(t, &ctx->target_sid);
    memcpy(ctx->target_comm, t->comm, TASK_COMM_LEN);
}

} // namespace

extern "C" {

// Empties the name list at the end of a call or a task. Entries from the preallocated array are
// merely unlinked, since they live inside the context; the ones allocated beyond it are freed.
void free_names(struct audit_context *ctx)
{
    struct audit_names *n, *next;
    list_for_each_entry_safe(n, next, &ctx->names_list, list) {
        list_del(&n->list);
        // Several entries may point to one filename, but just the entry made by __audit_getname
        // carries name_put, so the name is released once.
        if (n->name && n->name_put)
            final_putname(n->name);
        if (n->should_free)
            kfree(n);
    }
    // The count is also the index of the next preallocated slot, so resetting it makes the whole
    // array usable again. __audit_syscall_entry warns if it is not 0.
    ctx->name_count = 0;
    if (ctx->pwd.dentry)
        path_put(&ctx->pwd);
    // A null dentry is what lets __audit_getname take the working directory afresh in the next
    // call.
    ctx->pwd = {};
}

int audit_alloc(struct task_struct *tsk)
{
    if (likely(!audit_ever_enabled))
        return 0;
    char *key = nullptr;
    enum audit_state state = audit_filter_task(tsk, &key);
    // A task filtered out gets no context, and this still counts as success; -ENOMEM is the one
    // failure returned.
    if (state == AUDIT_DISABLED) {
        clear_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
        return 0;
    }
    struct audit_context *ctx = alloc_context(state);
    if (!ctx) {
        kfree(key);
        audit_log_lost("out of memory in audit_alloc");
        return -ENOMEM;
    }
    // The context owns the key from here on. On the failure path above it had no owner yet and had
    // to be freed by hand.
    ctx->filterkey = key;
    tsk->audit_context = ctx;
    set_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT);
    return 0;
}

void __audit_free(struct task_struct *tsk)
{
    struct audit_context *ctx = tsk->audit_context;
    if (!ctx)
        return;
    // Covers a task that ends inside a call and so never reaches __audit_syscall_exit. A valid of
    // 0 marks that there is no return value, as opposed to 1 for success and 2 for failure.
    finish_call(tsk, ctx, 0, 0);
    audit_kill_trees(&ctx->killed_trees);
    free_names(ctx);
    // The chunk references must be dropped while the blocks still exist, because unroll_tree_refs
    // walks those very blocks; the loop after it frees them.
    unroll_tree_refs(ctx, nullptr, 0);
    while (struct audit_tree_refs *q = ctx->first_trees) {
        ctx->first_trees = q->next;
        kfree(q);
    }
    free_aux(ctx);
    kfree(ctx->filterkey);
    kfree(ctx->sockaddr);
    kfree(ctx);
}

void __audit_syscall_entry(int arch, int major, unsigned long a1, unsigned long a2,
                           unsigned long a3, unsigned long a4)
{
    struct audit_context *ctx = current->audit_context;
    if (!ctx || !audit_enabled)
        return;
    // The exit of the previous call left the context idle and empty.
    WARN_ON_ONCE(ctx->in_syscall || ctx->name_count);
    ctx->arch = arch;
    ctx->major = major;
    ctx->argv[0] = a1;
    ctx->argv[1] = a2;
    ctx->argv[2] = a3;
    ctx->argv[3] = a4;
    enum audit_state state = ctx->state;
    // Sampled once at entry and kept for the whole call, so a rule added midway does not make
    // finish_call run the exit filters on a call that began as dummy.
    ctx->dummy = !READ_ONCE(audit_n_rules);
    if (!ctx->dummy && state == AUDIT_BUILD_CONTEXT) {
        ctx->prio = 0;
        state = audit_filter_syscall(current, ctx, &audit_filter_list[AULIST_ENTRY]);
    }
    // Returning before in_syscall is set keeps the call untracked: the hooks that test this flag
    // then collect nothing, and finish_call neither filters nor logs.
    if (state == AUDIT_DISABLED)
        return;
    // Zero means no serial yet. auditsc_get_stamp draws one on first need, so calls that produce
    // no record use up no number.
    ctx->serial = 0;
    getnstimeofday(&ctx->ctime);
    ctx->in_syscall = 1;
    ctx->current_state = state;
    ctx->ppid = 0;
}

void __audit_syscall_exit(int success, long return_code)
{
    struct task_struct *tsk = current;
    struct audit_context *ctx = tsk->audit_context;
    if (!ctx)
        return;
    // From here to the last line the task has no context; the steps between return it to the idle
    // state that the next entry expects.
    finish_call(tsk, ctx, success ? 1 : 2, return_code);

    ctx->in_syscall = 0;
    ctx->prio = idle_prio(ctx);
    audit_kill_trees(&ctx->killed_trees);
    free_names(ctx);
    // A null position drops all chunk references of the call but keeps the blocks chained for
    // reuse.
    unroll_tree_refs(ctx, nullptr, 0);
    free_aux(ctx);
    // Frees the inline slot, so the first signal target of the next call is stored there again.
    ctx->target_pid = 0;
    ctx->target_sid = 0;
    // Only the length is cleared; the address buffer stays allocated for later calls.
    ctx->sockaddr_len = 0;
    ctx->type = 0;
    ctx->fds[0] = -1;
    // A task whose own state is to record keeps the key found by audit_alloc, since it applies to
    // its later calls too. In other states the key is dropped, so it cannot label the next call.
    if (ctx->state != AUDIT_RECORD_CONTEXT) {
        kfree(ctx->filterkey);
        ctx->filterkey = nullptr;
    }
    tsk->audit_context = ctx;
}

// Takes the first AUDIT_NAMES entries from the array in the context and allocates the rest, so the
// usual call needs no allocation. Indexing by name_count works because entries are not removed one
// by one, just all together in free_names. Callers must handle null.
struct audit_names *audit_alloc_name(struct audit_context *ctx, unsigned char type)
{
    struct audit_names *n;
    if (ctx->name_count < AUDIT_NAMES) {
        n = &ctx->preallocated_names[ctx->name_count];
        // The slot may still hold an entry of an earlier call, including its name_put and
        // should_free marks.
        memset(n, 0, sizeof(*n));
    } else {
        // GFP_NOFS keeps memory reclaim from re-entering filesystem code, from which these hooks
        // can be called.
        n = (struct audit_names *)kzalloc(sizeof(*n), GFP_NOFS);
        if (!n)
            return nullptr;
        n->should_free = true;
    }
    // Marks that no inode is known yet; audit_copy_inode is called later to fill in the facts.
    n->ino = (unsigned long)-1;
    n->type = type;
    list_add_tail(&n->list, &ctx->names_list);
    ctx->name_count++;
    return n;
}

void __audit_getname(struct filename *name)
{
    struct audit_context *ctx = current->audit_context;
    if (!ctx->in_syscall)
        return;
    struct audit_names *n = audit_alloc_name(ctx, AUDIT_TYPE_UNKNOWN);
    if (!n)
        return;
    n->name = name;
    n->name_len = -1;
    // Ownership of the name moves to the entry. From now on audit_putname leaves it alone and
    // free_names releases it.
    n->name_put = true;
    name->aname = n;
    // Taken once per call, with the first name, so a later change of directory in the same call
    // does not replace it.
    if (!ctx->pwd.dentry)
        get_fs_pwd(current->fs, &ctx->pwd);
}

struct filename *__audit_reusename(user_ptr<const char> uptr)
{
    struct audit_context *ctx = current->audit_context;
    // Refused first, because a null pointer could match an entry whose name has no user address.
    if (!uptr)
        return nullptr;
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        // The name found stays owned by its entry, and the caller gets no reference of its own.
        // Passing it to audit_putname during the call is harmless, as that does nothing for an
        // attached name.
        if (n->name && n->name->uptr == uptr)
            return n->name;
    }
    return nullptr;
}

void audit_putname(struct filename *name)
{
    struct audit_context *ctx = current->audit_context;
    // An attached name is released with its entry at the call's exit.
    if (ctx && ctx->in_syscall && name->aname)
        return;
    // Also reached during a tracked call when the name has no entry, for instance after
    // audit_alloc_name failed in __audit_getname.
    final_putname(name);
}

// Ties a resolved dentry to the name it was looked up by, or to a nameless entry if there is none.
// A dentry without an inode is ignored.
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
    struct audit_context *ctx = current->audit_context;
    const struct inode *inode = dentry ? dentry->d_inode : nullptr;
    if (!ctx->in_syscall || !inode)
        return;
    struct audit_names *n = name ? find_lookup_entry(ctx, name, flags) : nullptr;
    if (!n) {
        n = audit_alloc_name(ctx, AUDIT_TYPE_NORMAL);
        if (!n)
            return;
        // Only a name attached to this call lives until its exit.
        if (name && name->aname)
            n->name = name;
    }
    if (flags & AUDIT_INODE_PARENT) {
        // For a parent entry, name_len tells how much of the path is the parent's part;
        // __audit_inode_child passes it on when comparing the last component. The value -1 stands
        // for the full name.
        n->name_len = n->name ? parent_len(n->name->name) : -1;
        n->type = AUDIT_TYPE_PARENT;
        if (flags & AUDIT_INODE_HIDDEN)
            n->hidden = true;
    } else {
        n->name_len = -1;
        n->type = AUDIT_TYPE_NORMAL;
    }
    audit_collect_tree_refs(ctx, dentry);
    audit_copy_inode(n, dentry, inode);
}

// Records an object created, removed or moved under parent. It looks for a parent entry with the
// same inode number whose path ends in the child's name, then for a child entry of the wanted
// type, and adds whichever is missing.
void __audit_inode_child(const struct inode *parent, const struct dentry *dentry,
                         unsigned char type)
{
    struct audit_context *ctx = current->audit_context;
    if (!ctx->in_syscall)
        return;
    const struct inode *inode = dentry->d_inode;
    const char *dname = (const char *)dentry->d_name.name;
    // Without an inode there is no object to match against the watched trees, so the walk is
    // skipped.
    if (inode)
        audit_collect_tree_refs(ctx, dentry);

    struct audit_names *n, *found_parent = nullptr, *found_child = nullptr;
    list_for_each_entry(n, &ctx->names_list, list) {
        if (!n->name || n->type != AUDIT_TYPE_PARENT || n->ino != parent->i_ino)
            continue;
        if (!audit_compare_dname_path(dname, n->name->name, n->name_len)) {
            found_parent = n;
            break;
        }
    }
    list_for_each_entry(n, &ctx->names_list, list) {
        if (!n->name || n->type != type)
            continue;
        // Once a parent is known, a child entry counts only if it shares the parent's filename.
        // This keeps apart two paths with the same last component, such as "a/x" and "b/x" in one
        // rename.
        if (found_parent && found_parent->name != n->name)
            continue;
        if (!strcmp(dname, n->name->name) ||
            !audit_compare_dname_path(dname, n->name->name,
                                      found_parent ? found_parent->name_len : -1)) {
            found_child = n;
            break;
        }
    }
    if (!found_parent) {
        // This parent entry gets no name, only the inode facts, and found_parent stays null. The
        // child made below is then nameless too.
        n = audit_alloc_name(ctx, AUDIT_TYPE_PARENT);
        if (!n)
            return;
        audit_copy_inode(n, nullptr, parent);
    }
    if (!found_child) {
        found_child = audit_alloc_name(ctx, type);
        if (!found_child)
            return;
        // The parent's name stays the parent's to release.
        if (found_parent) {
            found_child->name = found_parent->name;
            found_child->name_len = -1;
        }
    }
    // A dentry has no inode before creation or after removal. Setting -1 also clears the number an
    // entry found above may have carried.
    if (inode)
        audit_copy_inode(found_child, dentry, inode);
    else
        found_child->ino = (unsigned long)-1;
}

// Gives a record written during a call the time and serial of that call, so that they can be
// matched up. Returns 0 and leaves the outputs untouched outside a tracked call.
int auditsc_get_stamp(struct audit_context *ctx, struct timespec *t, unsigned int *serial)
{
    if (!ctx->in_syscall)
        return 0;
    // Later records of the same call reuse this number.
    if (!ctx->serial)
        ctx->serial = audit_serial();
    *t = ctx->ctime;
    *serial = ctx->serial;
    // A record during a tracked call makes the call itself recorded.
    if (!ctx->prio) {
        ctx->prio = 1;
        ctx->current_state = AUDIT_RECORD_CONTEXT;
    }
    return 1;
}

// ---- Call-specific facts ----

void __audit_mq_open(int oflag, umode_t mode, struct mq_attr *attr)
{
    struct audit_context *ctx = current->audit_context;
    // Without attributes the field is cleared, so values from an earlier call do not show up. The
    // type set at the end tells which set of facts is current, and a later hook that sets it
    // replaces the choice.
    if (attr)
        ctx->mq_open.attr = *attr;
    else
        ctx->mq_open.attr = {};
    ctx->mq_open.oflag = oflag;
    ctx->mq_open.mode = mode;
    ctx->type = AUREC_MQ_OPEN;
}

void __audit_mq_sendrecv(int mqdes, size_t msg_len, unsigned int msg_prio,
                         const struct timespec *abs_timeout)
{
    struct audit_context *ctx = current->audit_context;
    if (abs_timeout)
        ctx->mq_sendrecv.abs_timeout = *abs_timeout;
    else
        ctx->mq_sendrecv.abs_timeout = {};
    ctx->mq_sendrecv.mqdes = mqdes;
    ctx->mq_sendrecv.msg_len = msg_len;
    ctx->mq_sendrecv.msg_prio = msg_prio;
    ctx->type = AUREC_MQ_SENDRECV;
}

void __audit_mq_notify(int mqdes, const struct sigevent *notification)
{
    struct audit_context *ctx = current->audit_context;
    // A null notification is recorded as signal 0.
    ctx->mq_notify.sigev_signo = notification ? notification->sigev_signo : 0;
    ctx->mq_notify.mqdes = mqdes;
    ctx->type = AUREC_MQ_NOTIFY;
}

void __audit_mq_getsetattr(int mqdes, struct mq_attr *mqstat)
{
    struct audit_context *ctx = current->audit_context;
    ctx->mq_getsetattr.mqdes = mqdes;
    ctx->mq_getsetattr.mqstat = *mqstat;
    ctx->type = AUREC_MQ_GETSETATTR;
}

void __audit_ipc_obj(struct kern_ipc_perm *ipcp)
{
    struct audit_context *ctx = current->audit_context;
    ctx->ipc.uid = ipcp->uid;
    ctx->ipc.gid = ipcp->gid;
    ctx->ipc.mode = ipcp->mode;
    // Cleared until __audit_ipc_set_perm reports new permissions in this call, so stale ones are
    // not taken for current.
    ctx->ipc.has_perm = 0;
    security_ipc_getsecid(ipcp, &ctx->ipc.osid);
    ctx->type = AUREC_IPC;
}

void __audit_ipc_set_perm(unsigned long qbytes, uid_t uid, gid_t gid, umode_t mode)
{
    struct audit_context *ctx = current->audit_context;
    ctx->ipc.qbytes = qbytes;
    ctx->ipc.perm_uid = uid;
    ctx->ipc.perm_gid = gid;
    ctx->ipc.perm_mode = mode;
    // The type is left alone here. This relies on __audit_ipc_obj having run earlier in the call;
    // run afterwards, it would reset this flag and lose the new permissions.
    ctx->ipc.has_perm = 1;
}

void __audit_bprm(struct tovra_binprm *bprm)
{
    struct audit_context *ctx = current->audit_context;
    ctx->type = AUREC_EXECVE;
    ctx->execve.argc = bprm->argc;
}

int __audit_socketcall(int nargs, unsigned long *args)
{
    struct audit_context *ctx = current->audit_context;
    // Checked before anything is stored, because nargs sets the size of the copy below.
    if (nargs <= 0 || nargs > 6 || !args)
        return -EINVAL;
    ctx->type = AUREC_SOCKETCALL;
    ctx->socketcall.nargs = nargs;
    // Slots past nargs keep their old contents, so a reader must stop at socketcall.nargs.
    memcpy(ctx->socketcall.args, args, (size_t)nargs * sizeof(unsigned long));
    return 0;
}

void __audit_fd_pair(int fd1, int fd2)
{
    struct audit_context *ctx = current->audit_context;
    ctx->fds[0] = fd1;
    ctx->fds[1] = fd2;
}

int __audit_sockaddr(int len, void *addr)
{
    struct audit_context *ctx = current->audit_context;
    // Callers bound len already; a longer address is clamped to the buffer
    // rather than trusted.
    if (len < 0)
        return -EINVAL;
    if (len > AUDIT_SOCKADDR_MAX)
        len = AUDIT_SOCKADDR_MAX;
    // Allocated at full size on first use and kept until __audit_free, so later addresses of
    // whatever length fit without another allocation.
    if (!ctx->sockaddr) {
        ctx->sockaddr = (struct __kernel_sockaddr_storage *)kmalloc(AUDIT_SOCKADDR_MAX,
                                                                     GFP_KERNEL);
        if (!ctx->sockaddr)
            return -ENOMEM;
    }
    // Set only after the buffer exists, so a failed allocation leaves no length without data
    // behind it.
    ctx->sockaddr_len = (size_t)len;
    memcpy(ctx->sockaddr, addr, (size_t)len);
    return 0;
}

void __audit_ptrace(struct task_struct *t)
{
    // A tracer attaches to one thread.
    record_target(current->audit_context, t, task_pid_nr(t));
}

// Notes who signals the audit daemon, and separately collects the targets of the current call. The
// first target goes in the context itself, the next ones in blocks of AUDIT_AUX_PIDS. With blocks
// of 16, a kill reaching 18 processes would use the inline slot, one full block and the first slot
// of a second.
int __audit_signal_info(int sig, struct task_struct *t)
{
    struct task_struct *tsk = current;
    struct audit_context *ctx = tsk->audit_context;
    if (audit_pid && t->tgid == audit_pid) {
        if (sig == SIGTERM || sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2) {
            audit_sig_pid = task_pid_nr(tsk);
            kuid_t auid = audit_get_loginuid(tsk);
            // Falls back to the current uid when the sender never had a login uid set.
            audit_sig_uid = uid_valid(auid) ? auid : current_uid();
            security_task_getsecid(tsk, &audit_sig_sid);
        }
        // The daemon case gets here even when no rule watches signals; the sender is noted by then
        // and the target need not be collected.
        if (!audit_signals || audit_dummy_context())
            return 0;
    }
    if (!ctx || ctx->dummy)
        return 0;
    if (!ctx->target_pid) {
        record_target(ctx, t, task_tgid_nr(t));
        return 0;
    }
    auto *axp = (struct audit_aux_data_pids *)ctx->aux_pids;
    // New blocks are put at the head, so only the head can have room and testing it is enough.
    if (!axp || axp->pid_count == AUDIT_AUX_PIDS) {
        // Signals may be sent with locks held, so this allocation must not sleep.
        axp = (struct audit_aux_data_pids *)kzalloc(sizeof(*axp), GFP_ATOMIC);
        if (!axp)
            return -ENOMEM;
        axp->d.type = AUDIT_AUX_OBJ_PID;
        axp->d.next = ctx->aux_pids;
        ctx->aux_pids = &axp->d;
    }
    int i = axp->pid_count++;
    axp->target_pid[i] = task_tgid_nr(t);
    axp->target_auid[i] = audit_get_loginuid(t);
    axp->target_uid[i] = task_uid(t);
    axp->target_sessionid[i] = audit_get_sessionid(t);
    security_task_getsecid(t, &axp->target_sid[i]);
    memcpy(axp->target_comm[i], t->comm, TASK_COMM_LEN);
    return 0;
}

int audit_signal_info(int sig, struct task_struct *t)
{
    // Signals to the daemon are always noted; others only when a rule
    // watches signal calls.
    if ((audit_pid && t->tgid == audit_pid) || (audit_signals && !audit_dummy_context()))
        return __audit_signal_info(sig, t);
    return 0;
}

int __audit_log_bprm_fcaps(struct tovra_binprm *bprm, const struct cred *new_cred,
                           const struct cred *old_cred)
{
    struct audit_context *ctx = current->audit_context;
    auto *ax = (struct audit_aux_data_bprm_fcaps *)kmalloc(
        sizeof(struct audit_aux_data_bprm_fcaps), GFP_KERNEL);
    if (!ax)
        return -ENOMEM;
    ax->d.type = AUDIT_AUX_BPRM_FCAPS;
    ax->d.next = ctx->aux;
    ctx->aux = &ax->d;

    // A zeroed scratch entry, outside the names list, used just to have audit_copy_inode read the
    // file capabilities of the program.
    struct audit_names n = {};
    audit_copy_inode(&n, bprm->file->f_path.dentry, file_inode(bprm->file));
    ax->fcap = n.fcap;
    ax->fcap_ver = n.fcap_ver;
    ax->old_pcap.permitted = old_cred->cap_permitted;
    ax->old_pcap.inheritable = old_cred->cap_inheritable;
    ax->old_pcap.effective = old_cred->cap_effective;
    ax->new_pcap.permitted = new_cred->cap_permitted;
    ax->new_pcap.inheritable = new_cred->cap_inheritable;
    ax->new_pcap.effective = new_cred->cap_effective;
    return 0;
}

void __audit_log_capset(const struct cred *new_cred, const struct cred *)
{
    struct audit_context *ctx = current->audit_context;
    ctx->capset.pid = task_pid_nr(current);
    ctx->capset.cap.effective = new_cred->cap_effective;
    ctx->capset.cap.inheritable = new_cred->cap_inheritable;
    ctx->capset.cap.permitted = new_cred->cap_permitted;
    ctx->type = AUREC_CAPSET;
}

void __audit_mmap_fd(int fd, int flags)
{
    struct audit_context *ctx = current->audit_context;
    ctx->mmap.fd = fd;
    ctx->mmap.flags = flags;
    ctx->type = AUREC_MMAP;
}

// Returns the list for trees removed during this call, which is handed to audit_kill_trees at its
// exit. Null tells the caller that no tracked call is there to do that.
struct list_head *audit_killed_trees(void)
{
    struct audit_context *ctx = current->audit_context;
    if (likely(!ctx || !ctx->in_syscall))
        return nullptr;
    return &ctx->killed_trees;
}

// ---- Login uid and session ----

int audit_set_loginuid(kuid_t loginuid)
{
    struct task_struct *task = current;
    kuid_t oldloginuid = audit_get_loginuid(task);
    unsigned int oldsessionid = audit_get_sessionid(task);
    // Stays at "unset" when the change is refused or when the login uid is being cleared, so the
    // record then shows ses=4294967295.
    unsigned int sessionid = (unsigned int)-1;
    int rc = 0;

    // A task without a login uid may set one without privilege, as at login. Once set, a change
    // needs CAP_AUDIT_CONTROL and is refused outright under the immutable feature; under the
    // only-unset feature, even a privileged task may only clear it.
    if (uid_valid(oldloginuid)) {
        if (is_audit_feature_set(AUDIT_FEATURE_LOGINUID_IMMUTABLE) ||
            !capable(CAP_AUDIT_CONTROL))
            rc = -EPERM;
        else if (is_audit_feature_set(AUDIT_FEATURE_ONLY_UNSET_LOGINUID) &&
                 uid_valid(loginuid))
            rc = -EPERM;
    }
    if (!rc) {
        if (uid_valid(loginuid)) {
            // Never hand out the "unset" value as a session.
            do {
                // If the counter stands at -2, the first increment gives the unset value and is
                // skipped; the second gives 0.
                sessionid = (unsigned int)atomic_inc_return(&session_id);
            } while (sessionid == (unsigned int)-1);
        }
        task->sessionid = sessionid;
        task->loginuid = loginuid;
    }
    // Refused attempts are logged as well, with res=0. The old values were saved at the top
    // because the task's fields may have been overwritten by now.
    if (audit_enabled) {
        struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_LOGIN);
        if (ab) {
            audit_log_format(ab, "pid=%d uid=%u old-auid=%u auid=%u old-ses=%u ses=%u res=%d",
                             task_pid_nr(task), from_kuid(&init_user_ns, task_uid(task)),
                             from_kuid(&init_user_ns, oldloginuid),
                             from_kuid(&init_user_ns, loginuid), oldsessionid, sessionid,
                             !rc);
            audit_log_end(ab);
        }
    }
    return rc;
}

} // extern "C"

// ---- Tree references of a call ----

namespace {

// Stores a chunk in the current block, filling from the last slot down; tree_count is the number
// of free slots and also the index of the lowest used one. When the block is full it moves to the
// next chained block, if an earlier call left one. On false the caller still holds the reference.
bool put_tree_ref(struct audit_context *ctx, struct audit_chunk *chunk)
{
    struct audit_tree_refs *p = ctx->trees;
    int left = ctx->tree_count;
    if (likely(left)) {
        p->c[--left] = chunk;
        ctx->tree_count = left;
        return true;
    }
    if (!p)
        return false;
    p = p->next;
    if (p) {
        p->c[AUDIT_TREE_REFS - 1] = chunk;
        ctx->trees = p;
        ctx->tree_count = AUDIT_TREE_REFS - 1;
        return true;
    }
    return false;
}

bool grow_tree_refs(struct audit_context *ctx)
{
    struct audit_tree_refs *p = ctx->trees;
    auto *q = (struct audit_tree_refs *)kzalloc(sizeof(struct audit_tree_refs), GFP_NOFS);
    if (!q)
        return false;
    // Called after put_tree_ref failed, so ctx->trees is the last block of the chain and linking
    // behind it loses nothing.
    if (p)
        p->next = q;
    else
        ctx->first_trees = q;
    ctx->trees = q;
    ctx->tree_count = AUDIT_TREE_REFS;
    return true;
}

} // namespace

extern "C" {

// Drops the references taken since the saved position (p, count) and moves back to it. With blocks
// of 4 slots, going from block B with 2 free back to block A with 3 free releases A's slots 2, 1
// and 0, then B's slots 3 and 2. A's slot 3 was used before the save and is kept.
void unroll_tree_refs(struct audit_context *ctx, struct audit_tree_refs *p, int count)
{
    // A null block means the position was saved before the first block existed, so the rewind goes
    // to the start of the chain, with all slots free.
    if (!p) {
        p = ctx->first_trees;
        count = AUDIT_TREE_REFS;
        if (!p)
            return;
    }
    int n = count;
    struct audit_tree_refs *q;
    for (q = p; q != ctx->trees; q = q->next, n = AUDIT_TREE_REFS) {
        while (n--) {
            audit_put_chunk(q->c[n]);
            q->c[n] = nullptr;
        }
    }
    // In the last block only slots from tree_count up are in use; those below were never filled.
    while (n-- > ctx->tree_count) {
        audit_put_chunk(q->c[n]);
        q->c[n] = nullptr;
    }
    ctx->trees = p;
    ctx->tree_count = count;
}

int audit_match_tree_refs(struct audit_context *ctx, struct audit_tree *tree)
{
    if (!tree)
        return 0;
    struct audit_tree_refs *p;
    // Blocks before the current one are full, so every slot is compared; the current one is
    // searched from tree_count up.
    for (p = ctx->first_trees; p != ctx->trees; p = p->next)
        for (int n = 0; n < AUDIT_TREE_REFS; n++)
            if (audit_tree_match(p->c[n], tree))
                return 1;
    if (p)
        for (int n = ctx->tree_count; n < AUDIT_TREE_REFS; n++)
            if (audit_tree_match(p->c[n], tree))
                return 1;
    return 0;
}

// Takes a reference on the tree chunk of each marked inode from dentry up to the root. The walk
// holds no lock against renames, so it is undone and repeated if one happened, or if the blocks
// ran out of room.
void audit_collect_tree_refs(struct audit_context *ctx, const struct dentry *dentry)
{
    for (;;) {
        // The position is saved on each pass, so a rewind drops just what this walk added and
        // keeps the references of earlier names in the call.
        struct audit_tree_refs *p = ctx->trees;
        int count = ctx->tree_count;
        struct audit_chunk *drop = nullptr;
        rcu_read_lock();
        unsigned seq = read_seqbegin(&rename_lock);
        for (const struct dentry *d = dentry;;) {
            const struct inode *inode = d->d_inode;
            if (inode && unlikely(!hlist_empty(&inode->i_fsnotify_marks))) {
                struct audit_chunk *chunk = audit_tree_lookup(inode);
                if (chunk && unlikely(!put_tree_ref(ctx, chunk))) {
                    drop = chunk;
                    break;
                }
            }
            // The root dentry is its own parent, which ends the walk.
            const struct dentry *parent = d->d_parent;
            if (parent == d)
                break;
            d = parent;
        }
        bool moved = read_seqretry(&rename_lock, seq);
        rcu_read_unlock();
        if (likely(!moved && !drop))
            return;
        if (drop) {
            // This chunk was not stored in any block, so unroll_tree_refs would not release it.
            // Growing waits until after rcu_read_unlock because the allocation may sleep.
            audit_put_chunk(drop);
            // The new block goes after the last one in use: grow first.
            if (!grow_tree_refs(ctx)) {
                // Nothing may be missed silently: the call is recorded instead.
                printk(KERN_WARNING "out of memory, audit has lost a tree reference\n");
                unroll_tree_refs(ctx, p, count);
                if (!ctx->prio) {
                    ctx->prio = 1;
                    ctx->current_state = AUDIT_RECORD_CONTEXT;
                }
                return;
            }
        }
        // Reached after a rename or a successful grow. The partial walk is dropped so that the
        // next pass does not store the same chunks twice.
        unroll_tree_refs(ctx, p, count);
    }
}

} // extern "C"
