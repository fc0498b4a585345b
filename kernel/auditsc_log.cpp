// The records of an audited system call: one event of a system-call record,
// its auxiliary and call-specific records, the working directory, one path
// record per name and an end-of-event record, sharing one time stamp and
// serial; and the stand-alone core-dump and seccomp records.
#include <tovra/auditsc.h>
#include <tovra/audit.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/mm_types.h>
#include <tovra/fs_file.h>
#include <tovra/signal.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/user_namespace.h>
#include <uapi/tovra/signal.h>
#include <x86/process.h>
#include <x86/ptrace.h>

namespace {

// Argument text one execve record may carry, counted as logged, so a byte written as two hex
// digits counts twice. It also sizes the copy buffer, which has one byte more for the NUL.
constexpr size_t MAX_EXECVE_AUDIT_LEN = 7500;   // argument text per 1309 record
// Compared with what strnlen_user returns, which includes the terminating NUL, so the longest
// argument accepted has 131071 characters.
constexpr long MAX_ARG_STRLEN_ = 131072;        // one argument, with its NUL

// Ids are translated into the initial user namespace, so a record shows the same number whatever
// namespace the task lives in. An id without a mapping comes out as (u32)-1.
u32 uid_of(kuid_t uid) { return from_kuid(&init_user_ns, uid); }
u32 gid_of(kgid_t gid) { return from_kgid(&init_user_ns, gid); }

// Decimal width of v, used to budget the room an argument's number takes: 9 gives 1, 10 gives 2,
// 123 gives 3. Zero and negative values give 1, so callers should pass only non-negative numbers.
int digits(int v)
{
    int d = 1;
    while (v >= 10) {
        v /= 10;
        d++;
    }
    return d;
}

// Logs argument arg_num (len bytes, without its NUL, at user address p).
// Returns false when the argument area cannot be read: nothing more is logged.
bool log_single_execve_arg(struct audit_context *ctx, struct audit_buffer **ab, int arg_num,
                           size_t *len_sent, user_ptr<const char> p, char *buf)
{
    // The result counts the NUL. Zero means the address could not be read, and a value above the
    // limit means no NUL was found within it; either way the argument cannot be logged faithfully
    // and the task is killed.
    long len_full = strnlen_user(p, MAX_ARG_STRLEN_);
    if (len_full <= 0 || len_full > MAX_ARG_STRLEN_) {
        WARN_ON_ONCE(1);
        send_sig(SIGKILL, current, 0);
        return false;
    }
    size_t len = (size_t)len_full - 1;

    // Hex when any chunk needs it; the chunk limit halves then.
    bool has_cntl = false;
    // The whole argument is scanned before anything is logged, because the announced length and
    // the chunk size both depend on whether hex is needed. An empty argument skips this loop and
    // is still logged once by the do loop below.
    for (size_t off = 0; off < len;) {
        size_t to_send = min(len - off, MAX_EXECVE_AUDIT_LEN);
        if (copy_from_user(buf, p + (long)off, to_send)) {
            WARN_ON_ONCE(1);
            send_sig(SIGKILL, current, 0);
            return false;
        }
        if (audit_string_contains_control(buf, to_send)) {
            has_cntl = true;
            break;
        }
        off += to_send;
    }
    // Hex doubles each byte, so 3750 bytes fill a record. A plain argument 0 of 8000 bytes is
    // announced as a0_len=8000 and sent as a0[0] with 7500 bytes and a0[1] with 500. With a
    // control character it is announced as 16000 and sent in pieces of 3750, 3750 and 500.
    size_t max_chunk = has_cntl ? MAX_EXECVE_AUDIT_LEN / 2 : MAX_EXECVE_AUDIT_LEN;
    bool too_long = len > max_chunk;
    size_t off = 0;
    int i = 0;
    do {
        size_t to_send = min(len - off, max_chunk);
        size_t weight = has_cntl ? to_send * 2 : to_send;
        // What would be left of the record after this chunk; the 5 allows for the fixed text
        // around the argument number. For argument 0 in a fresh record, 100 plain bytes leave 7500
        // - 6 - 0 - 100 = 7394, while a full chunk of 7500 leaves -6 and so moves to a new record.
        long room = (long)MAX_EXECVE_AUDIT_LEN - (digits(arg_num) + 5) - (long)*len_sent -
                    (long)weight;
        if (room < 0) {
            *len_sent = 0;
            // The current record must be closed before its successor is opened. The new buffer is
            // stored through ab, so the callers go on with, and finally end, the record that is
            // open now.
            audit_log_end(*ab);
            *ab = audit_log_start(ctx, GFP_KERNEL, AUREC_EXECVE);
            if (!*ab)
                return false;
        }
        // The total length goes out once, ahead of the first piece, so that a reader can tell when
        // all pieces have arrived. An argument that fits in one chunk has neither this field nor
        // an index.
        if (too_long && i == 0)
            audit_log_format(*ab, " a%d_len=%zu", arg_num, has_cntl ? 2 * len : len);
        // The chunk is read again: quoting is decided on the bytes logged.
        if (copy_from_user(buf, p + (long)off, to_send)) {
            // The first pass proves nothing about this read: the memory belongs to user space and
            // may have been unmapped or changed since.
            WARN_ON_ONCE(1);
            send_sig(SIGKILL, current, 0);
            return false;
        }
        buf[to_send] = 0;
        audit_log_format(*ab, " a%d", arg_num);
        if (too_long)
            audit_log_format(*ab, "[%d]", i);
        audit_log_format(*ab, "=");
        if (has_cntl || audit_string_contains_control(buf, to_send))
            audit_log_n_hex(*ab, (const unsigned char *)buf, to_send);
        else
            audit_log_n_string(*ab, buf, to_send);
        *len_sent += (size_t)(digits(arg_num) + 5) + weight;
        off += to_send;
        i++;
    } while (off < len);
    return true;
}

// Walks the argument strings in the task's own memory, starting at arg_start, and appends them to
// *ab. Since long lists spill into further records, *ab may be a different buffer on return; the
// caller ends whichever it is.
void log_execve_info(struct audit_context *ctx, struct audit_buffer **ab)
{
    audit_log_format(*ab, "argc=%d", ctx->execve.argc);
    char *buf = (char *)kmalloc(MAX_EXECVE_AUDIT_LEN + 1, GFP_KERNEL);
    // The record then carries only argc; it is still open and the caller ends it.
    if (!buf) {
        audit_panic("out of memory for argv string\n");
        return;
    }
    struct mm_struct *mm = current->mm;
    unsigned long p = mm ? mm->arg_start : 0;
    size_t len_sent = 0;
    for (int i = 0; i < ctx->execve.argc && mm; i++) {
        user_ptr<const char> arg(p);
        if (!log_single_execve_arg(ctx, ab, i, &len_sent, arg, buf) || !*ab)
            break;
        long n = strnlen_user(arg, MAX_ARG_STRLEN_);
        // The strings lie back to back and n includes the NUL, so this lands on the next one:
        // after "ls", n is 3 and the next argument starts at p + 3.
        p += (unsigned long)n;
    }
    kfree(buf);
}

// Writes no leading blank, so a caller that has already logged fields must end its own format with
// one.
void log_mq_attr(struct audit_buffer *ab, const struct mq_attr *a)
{
    audit_log_format(ab, "mq_flags=0x%lx mq_maxmsg=%ld mq_msgsize=%ld mq_curmsgs=%ld",
                     (unsigned long)a->mq_flags, (long)a->mq_maxmsg, (long)a->mq_msgsize,
                     (long)a->mq_curmsgs);
}

// Logs the one call-specific record chosen by ctx->type, whose value is both the record type and
// the selector of the union-like details to print. A label that cannot be converted only sets
// *call_panic, which lets audit_log_exit finish the event before it reports the failure.
void show_special(struct audit_context *ctx, int *call_panic)
{
    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, ctx->type);
    if (!ab)
        return;
    switch (ctx->type) {
    case AUREC_SOCKETCALL:
        audit_log_format(ab, "nargs=%d", ctx->socketcall.nargs);
        for (int i = 0; i < ctx->socketcall.nargs; i++)
            audit_log_format(ab, " a%d=%lx", i, (unsigned long)ctx->socketcall.args[i]);
        break;
    case AUREC_IPC: {
        audit_log_format(ab, "ouid=%u ogid=%u mode=%#ho", uid_of(ctx->ipc.uid),
                         gid_of(ctx->ipc.gid), (unsigned short)ctx->ipc.mode);
        // A zero osid means there is no label to log. If conversion fails the raw number is logged
        // instead, so the record still identifies the object.
        if (u32 osid = ctx->ipc.osid) {
            char *secctx = nullptr;
            u32 len;
            if (security_secid_to_secctx(osid, &secctx, &len)) {
                audit_log_format(ab, " osid=%u", osid);
                *call_panic = 1;
            } else {
                audit_log_format(ab, " obj=%s", secctx);
                security_release_secctx(secctx, len);
            }
        }
        if (ctx->ipc.has_perm) {
            // New permissions go into a record of their own, so the first one is closed here and
            // ab is reused; the common audit_log_end at the bottom then closes the second.
            audit_log_end(ab);
            ab = audit_log_start(ctx, GFP_KERNEL, AUREC_IPC_SET_PERM);
            if (!ab)
                return;
            audit_log_format(ab, "qbytes=%lx ouid=%u ogid=%u mode=%#ho", ctx->ipc.qbytes,
                             ctx->ipc.perm_uid, ctx->ipc.perm_gid,
                             (unsigned short)ctx->ipc.perm_mode);
        }
        break;
    }
    case AUREC_MQ_OPEN:
        audit_log_format(ab, "oflag=0x%x mode=%#ho ", ctx->mq_open.oflag,
                         (unsigned short)ctx->mq_open.mode);
        log_mq_attr(ab, &ctx->mq_open.attr);
        break;
    case AUREC_MQ_SENDRECV:
        audit_log_format(ab,
                         "mqdes=%d msg_len=%zd msg_prio=%u abs_timeout_sec=%ld "
                         "abs_timeout_nsec=%ld",
                         ctx->mq_sendrecv.mqdes, (ssize_t)ctx->mq_sendrecv.msg_len,
                         ctx->mq_sendrecv.msg_prio, (long)ctx->mq_sendrecv.abs_timeout.tv_sec,
                         ctx->mq_sendrecv.abs_timeout.tv_nsec);
        break;
    case AUREC_MQ_NOTIFY:
        audit_log_format(ab, "mqdes=%d sigev_signo=%d", ctx->mq_notify.mqdes,
                         ctx->mq_notify.sigev_signo);
        break;
    case AUREC_MQ_GETSETATTR:
        audit_log_format(ab, "mqdes=%d ", ctx->mq_getsetattr.mqdes);
        log_mq_attr(ab, &ctx->mq_getsetattr.mqstat);
        audit_log_format(ab, " ");
        break;
    case AUREC_CAPSET:
        audit_log_format(ab, "pid=%d", ctx->capset.pid);
        audit_log_cap(ab, "cap_pi", &ctx->capset.cap.inheritable);
        audit_log_cap(ab, "cap_pp", &ctx->capset.cap.permitted);
        audit_log_cap(ab, "cap_pe", &ctx->capset.cap.effective);
        break;
    case AUREC_MMAP:
        audit_log_format(ab, "fd=%d flags=0x%x", ctx->mmap.fd, ctx->mmap.flags);
        break;
    case AUREC_EXECVE:
        log_execve_info(ctx, &ab);
        break;
    }
    audit_log_end(ab);
}

// Logs the file's capabilities first, then the process's sets before and after the exec, so that
// one record shows what the file changed.
void log_bprm_fcaps(struct audit_buffer *ab, const struct audit_aux_data_bprm_fcaps *axs)
{
    audit_log_format(ab, "fver=%x", axs->fcap_ver);
    audit_log_cap(ab, "fp", &axs->fcap.permitted);
    audit_log_cap(ab, "fi", &axs->fcap.inheritable);
    audit_log_format(ab, " fe=%d", axs->fcap.fE);
    audit_log_cap(ab, "old_pp", &axs->old_pcap.permitted);
    audit_log_cap(ab, "old_pi", &axs->old_pcap.inheritable);
    audit_log_cap(ab, "old_pe", &axs->old_pcap.effective);
    audit_log_cap(ab, "new_pp", &axs->new_pcap.permitted);
    audit_log_cap(ab, "new_pi", &axs->new_pcap.inheritable);
    audit_log_cap(ab, "new_pe", &axs->new_pcap.effective);
}

// The read lock keeps exe_file in place while its path is printed, so callers must not already
// hold mmap_sem. A task without an mm, such as a kernel thread, has no executable and gets the
// (null) form.
void log_exe(struct audit_buffer *ab, struct task_struct *tsk)
{
    struct mm_struct *mm = tsk->mm;
    if (!mm) {
        audit_log_format(ab, " exe=(null)");
        return;
    }
    down_read(&mm->mmap_sem);
    if (mm->exe_file)
        audit_log_d_path(ab, " exe=", &mm->exe_file->f_path);
    else
        audit_log_format(ab, " exe=(null)");
    up_read(&mm->mmap_sem);
}

} // namespace

extern "C" {

// Returns 1 only when a non-zero sid could not be turned into text; a record that could not be
// started counts as 0. Ids are printed signed, so an unset id of 4294967295 appears as -1. All
// TASK_COMM_LEN bytes of comm are read, so it must point to a full array, not to a shorter string.
int audit_log_pid_context(struct audit_context *ctx, pid_t pid, kuid_t auid, kuid_t uid,
                          unsigned int sessionid, u32 sid, const char *comm)
{
    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUREC_TARGET_PID);
    if (!ab)
        return 0;
    int rc = 0;
    audit_log_format(ab, "opid=%d oauid=%d ouid=%d oses=%d", pid, (int)uid_of(auid),
                     (int)uid_of(uid), (int)sessionid);
    if (sid) {
        char *secctx = nullptr;
        u32 len;
        if (security_secid_to_secctx(sid, &secctx, &len)) {
            audit_log_format(ab, " obj=(none)");
            rc = 1;
        } else {
            audit_log_format(ab, " obj=%s", secctx);
            security_release_secctx(secctx, len);
        }
    }
    audit_log_format(ab, " ocomm=");
    char name[TASK_COMM_LEN];
    memcpy(name, comm, TASK_COMM_LEN);
    // The copy is terminated here, so the name ends within the array even if the source filled it
    // completely.
    name[TASK_COMM_LEN - 1] = 0;
    audit_log_untrustedstring(ab, name);
    audit_log_end(ab);
    return rc;
}

// Each record is started on its own, so one that cannot be had is skipped and the rest are still
// attempted. The system-call record comes first and the end-of-event record last.
void audit_log_exit(struct audit_context *ctx, struct task_struct *tsk)
{
    int call_panic = 0;
    ctx->personality = tsk->personality;

    struct audit_buffer *ab = audit_log_start(ctx, GFP_KERNEL, AUREC_SYSCALL);
    if (ab) {
        audit_log_format(ab, "arch=%x syscall=%d", (unsigned)ctx->arch, ctx->major);
        if (ctx->personality)
            audit_log_format(ab, " per=%lx", ctx->personality);
        // Zero means no return value is known, and both fields are left out. 1 logs yes and other
        // values log no: valid 2 with code -13 gives "success=no exit=-13".
        if (ctx->return_valid)
            audit_log_format(ab, " success=%s exit=%ld",
                             ctx->return_valid == 1 ? "yes" : "no", ctx->return_code);
        audit_log_format(ab, " a0=%lx a1=%lx a2=%lx a3=%lx items=%d", ctx->argv[0],
                         ctx->argv[1], ctx->argv[2], ctx->argv[3], ctx->name_count);
        audit_log_task_info(ab, tsk);
        audit_log_key(ab, ctx->filterkey);
        audit_log_end(ab);
    }

    for (struct audit_aux_data *aux = ctx->aux; aux; aux = aux->next) {
        ab = audit_log_start(ctx, GFP_KERNEL, aux->type);
        if (!ab)
            continue;
        // The cast relies on the type naming the larger structure that this header belongs to.
        // Other types produce a record without fields.
        if (aux->type == AUDIT_AUX_BPRM_FCAPS)
            log_bprm_fcaps(ab, (const struct audit_aux_data_bprm_fcaps *)aux);
        audit_log_end(ab);
    }

    if (ctx->type)
        show_special(ctx, &call_panic);

    // Descriptor 0 is valid, so "no pair" must be a negative number; a context with fds[0] left at
    // zero would log a pair.
    if (ctx->fds[0] >= 0) {
        ab = audit_log_start(ctx, GFP_KERNEL, AUREC_FD_PAIR);
        if (ab) {
            audit_log_format(ab, "fd0=%d fd1=%d", ctx->fds[0], ctx->fds[1]);
            audit_log_end(ab);
        }
    }

    if (ctx->sockaddr_len) {
        ab = audit_log_start(ctx, GFP_KERNEL, AUREC_SOCKADDR);
        if (ab) {
            audit_log_format(ab, "saddr=");
            audit_log_n_hex(ab, (const unsigned char *)ctx->sockaddr,
                            min(ctx->sockaddr_len, (size_t)AUDIT_SOCKADDR_MAX));
            audit_log_end(ab);
        }
    }

    for (struct audit_aux_data *aux = ctx->aux_pids; aux; aux = aux->next) {
        auto *axs = (struct audit_aux_data_pids *)aux;
        // One block holds several targets, of which the first pid_count entries are in use; each
        // gets its own record.
        for (int i = 0; i < axs->pid_count; i++)
            if (audit_log_pid_context(ctx, axs->target_pid[i], axs->target_auid[i],
                                      axs->target_uid[i], axs->target_sessionid[i],
                                      axs->target_sid[i], axs->target_comm[i]))
                call_panic = 1;
    }

    // The single target kept in the context itself, logged in addition to those in the blocks
    // above; a pid of 0 means there is none.
    if (ctx->target_pid &&
        audit_log_pid_context(ctx, ctx->target_pid, ctx->target_auid, ctx->target_uid,
                              ctx->target_sessionid, ctx->target_sid, ctx->target_comm))
        call_panic = 1;

    if (ctx->pwd.dentry && ctx->pwd.mnt) {
        ab = audit_log_start(ctx, GFP_KERNEL, AUREC_CWD);
        if (ab) {
            audit_log_d_path(ab, " cwd=", &ctx->pwd);
            audit_log_end(ab);
        }
    }

    int i = 0;
    struct audit_names *n;
    list_for_each_entry(n, &ctx->names_list, list) {
        if (n->hidden)
            continue;
        // The number advances only for entries that are logged: with the middle one of three
        // hidden, the others are items 0 and 1.
        audit_log_name(ctx, n, nullptr, i++, &call_panic);
    }

    ab = audit_log_start(ctx, GFP_KERNEL, AUREC_END_OF_EVENT);
    if (ab)
        audit_log_end(ab);
    // Left until the event is complete, since audit_panic may, depending on the configuration,
    // stop the machine.
    if (call_panic)
        audit_panic("error converting sid to string");
}

// Appends the identity of the current task to a record the caller has started and will end. The
// first field has no leading blank, so this must come first; whatever the caller adds afterwards
// needs one.
void audit_log_task(struct audit_buffer *ab)
{
    struct task_struct *tsk = current;
    const struct cred *cred = current_cred();
    audit_log_format(ab, "auid=%u uid=%u gid=%u ses=%u", uid_of(audit_get_loginuid(tsk)),
                     uid_of(cred->uid), gid_of(cred->gid), audit_get_sessionid(tsk));
    audit_log_task_context(ab);
    audit_log_format(ab, " pid=%d comm=", task_pid_nr(tsk));
    char name[TASK_COMM_LEN];
    memcpy(name, tsk->comm, TASK_COMM_LEN);
    name[TASK_COMM_LEN - 1] = 0;
    audit_log_untrustedstring(ab, name);
    log_exe(ab, tsk);
}

void audit_core_dumps(long signr)
{
    // SIGQUIT also dumps core by default, but it is normally sent on request and does not signal a
    // crash.
    if (!audit_enabled || signr == SIGQUIT)
        return;
    // The null context keeps this record out of any system call's event, so it does not depend on
    // that call being audited.
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_ABNORMAL_END);
    if (!ab)
        return;
    audit_log_task(ab);
    audit_log_format(ab, " sig=%ld", signr);
    audit_log_end(ab);
}

// Unlike audit_core_dumps, it does not test audit_enabled itself. The instruction pointer comes
// from the registers saved on kernel entry, so it is the user-space address of the call.
void __audit_seccomp(unsigned long syscall, long signr, int code)
{
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUREC_SECCOMP);
    if (!ab)
        return;
    audit_log_task(ab);
    audit_log_format(ab, " sig=%ld syscall=%ld compat=%d ip=0x%lx code=0x%x", signr,
                     (long)syscall, 0, task_pt_regs(current)->ip, (unsigned)code);
    audit_log_end(ab);
}

} // extern "C"
