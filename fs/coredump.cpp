// Core dumps: the dumping thread stops every other user of its address
// space, names the output from core_pattern, opens a file (never through a
// link, never one of another owner) or starts the pattern's helper with a
// pipe on its standard input, and lets the executable format write the
// image through dump_emit/dump_skip, which hold it to RLIMIT_CORE.
#include <tovra/coredump.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/binfmts.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/mm.h>
#include <tovra/cred.h>
#include <tovra/kmod.h>
#include <tovra/kstrtox.h>
#include <tovra/utsname.h>
#include <tovra/timekeeping.h>
#include <tovra/user_namespace.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/export.h>
#include <uapi/tovra/resource.h>
#include <x86/process.h>
#include <stdarg.h>
#include "file_internal.h"
#include <tovra/auditsc.h>

extern "C" {

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
// The starting size of an expanded name: the largest one needed so far.
int core_name_size = CORENAME_MAX_SIZE;
// Pipe dumps under way, against core_pipe_limit.
atomic_t core_dump_count = ATOMIC_INIT(0);

struct core_name {
    char *corename;
    int used, size;
};

// ---- Name expansion ------------------------------------------------------------

static int expand_corename(struct core_name *cn, int size)
{
    char *corename = (char *)krealloc(cn->corename, (size_t)size, GFP_KERNEL);
    if (!corename)
        return -ENOMEM;
    int got = (int)ksize(corename);
    if (got > core_name_size)
        core_name_size = got;
    cn->size = got;
    cn->corename = corename;
    return 0;
}

static __printf(2, 0) int cn_vprintf(struct core_name *cn, const char *fmt, va_list arg)
{
    for (;;) {
        int free = cn->size - cn->used;
        va_list copy;
        va_copy(copy, arg);
        int need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, copy);
        va_end(copy);
        if (need < free) {
            cn->used += need;
            return 0;
        }
        if (expand_corename(cn, cn->size + need - free + 1))
            return -ENOMEM;
    }
}

static __printf(2, 3) int cn_printf(struct core_name *cn, const char *fmt, ...)
{
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    return ret;
}

// Inserted names never add a directory level: '/' becomes '!'.
static __printf(2, 3) int cn_esc_printf(struct core_name *cn, const char *fmt, ...)
{
    int cur = cn->used;
    va_list arg;
    va_start(arg, fmt);
    int ret = cn_vprintf(cn, fmt, arg);
    va_end(arg);
    for (int i = cur; !ret && i < cn->used; i++)
        if (cn->corename[i] == '/')
            cn->corename[i] = '!';
    return ret;
}

static int cn_print_exe_file(struct core_name *cn)
{
    struct file *exe_file = get_mm_exe_file(current->mm);
    if (!exe_file)
        return cn_esc_printf(cn, "%s (path unknown)", current->comm);
    int ret;
    char *pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!pathbuf) {
        ret = -ENOMEM;
    } else {
        char *path = d_path(&exe_file->f_path, pathbuf, PATH_MAX);
        ret = IS_ERR(path) ? (int)PTR_ERR(path) : cn_esc_printf(cn, "%s", path);
        kfree(pathbuf);
    }
    fput(exe_file);
    return ret;
}

// 1 for a helper (the name is its command line), 0 for a file, or an error.
static int format_corename(struct core_name *cn, struct coredump_params *cprm)
{
    const struct cred *cred = current_cred();
    const char *pat_ptr = core_pattern;
    bool ispipe = *pat_ptr == '|';
    bool pid_in_pattern = false;
    int err = 0;

    cn->used = 0;
    cn->size = 0;
    cn->corename = nullptr;
    if (expand_corename(cn, core_name_size))
        return -ENOMEM;
    cn->corename[0] = '\0';
    if (ispipe)
        ++pat_ptr;

    while (*pat_ptr) {
        if (*pat_ptr != '%') {
            err = cn_printf(cn, "%c", *pat_ptr++);
        } else {
            switch (*++pat_ptr) {
            case 0:
                goto out;
            case '%':
                err = cn_printf(cn, "%c", '%');
                break;
            case 'p':
                pid_in_pattern = true;
                err = cn_printf(cn, "%d", task_tgid_vnr(current));
                break;
            case 'P':
                err = cn_printf(cn, "%d", task_tgid_nr(current));
                break;
            case 'u':
                err = cn_printf(cn, "%u", from_kuid(&init_user_ns, cred->uid));
                break;
            case 'g':
                err = cn_printf(cn, "%u", from_kgid(&init_user_ns, cred->gid));
                break;
            case 'd':
                err = cn_printf(cn, "%lu", cprm->mm_flags & MMF_DUMPABLE_MASK);
                break;
            case 's':
                err = cn_printf(cn, "%d", cprm->siginfo->si_signo);
                break;
            case 't':
                err = cn_printf(cn, "%lu", get_seconds());
                break;
            case 'h':
                down_read(&uts_sem);
                err = cn_esc_printf(cn, "%s", utsname()->nodename);
                up_read(&uts_sem);
                break;
            case 'e':
                err = cn_esc_printf(cn, "%s", current->comm);
                break;
            case 'E':
                err = cn_print_exe_file(cn);
                break;
            case 'c':
                err = cn_printf(cn, "%lu", rlimit(RLIMIT_CORE));
                break;
            default:
                break;
            }
            ++pat_ptr;
        }
        if (err)
            return err;
    }
out:
    // Dumps of several processes into one directory keep apart.
    if (!ispipe && !pid_in_pattern && core_uses_pid) {
        err = cn_printf(cn, ".%d", task_tgid_vnr(current));
        if (err)
            return err;
    }
    return ispipe;
}

// ---- Stopping the other threads -----------------------------------------------

static int zap_process(struct task_struct *start, int exit_code)
{
    start->signal->group_exit_code = exit_code;
    start->signal->group_stop_count = 0;
    int nr = 0;
    struct task_struct *t = start;
    do {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        if (t != current && t->mm) {
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up(t, true);
            nr++;
        }
    } while_each_thread(start, t);
    return nr;
}

// Under mmap_sem held for writing: threads leaving mm test core_state
// under it, so each zapped thread is counted exactly once.
static int zap_threads(struct task_struct *tsk, struct mm_struct *mm,
                       struct core_state *core_state, int exit_code)
{
    int nr = -EAGAIN;
    spin_lock(&tsk->sighand->siglock);
    if (!(tsk->signal->flags & SIGNAL_GROUP_EXIT) && !tsk->signal->group_exit_task) {
        mm->core_state = core_state;
        nr = zap_process(tsk, exit_code);
        tsk->signal->group_exit_task = tsk;
        // Only SIGKILL is taken from now on.
        tsk->signal->flags = SIGNAL_GROUP_COREDUMP;
        clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
    }
    spin_unlock(&tsk->sighand->siglock);
    if (unlikely(nr < 0))
        return nr;

    tsk->flags |= PF_DUMPCORE;
    if (atomic_read(&mm->mm_users) != nr + 1) {
        // Processes that share mm without sharing the thread group.
        rcu_read_lock();
        struct task_struct *g;
        for_each_process(g) {
            if (g == tsk->group_leader || (g->flags & PF_KTHREAD))
                continue;
            struct task_struct *p = g;
            do {
                if (!p->mm)
                    continue;
                if (unlikely(p->mm == mm)) {
                    unsigned long flags;
                    if (lock_task_sighand(p, &flags)) {
                        nr += zap_process(p, exit_code);
                        p->signal->flags = SIGNAL_GROUP_EXIT;
                        unlock_task_sighand(p, &flags);
                    }
                }
                break;
            } while_each_thread(g, p);
        }
        rcu_read_unlock();
    }
    atomic_set(&core_state->nr_threads, nr);
    return nr;
}

// The number of threads stopped, or a negative error when another dump or
// a group exit came first.
static int coredump_wait(int exit_code, struct core_state *core_state)
{
    struct task_struct *tsk = current;
    struct mm_struct *mm = tsk->mm;
    int core_waiters = -EBUSY;

    init_completion(&core_state->startup);
    core_state->dumper.task = tsk;
    core_state->dumper.next = nullptr;

    down_write(&mm->mmap_sem);
    if (!mm->core_state)
        core_waiters = zap_threads(tsk, mm, core_state, exit_code);
    up_write(&mm->mmap_sem);

    if (core_waiters > 0) {
        wait_for_completion(&core_state->startup);
        // Their registers and FPU state must be in memory.
        for (struct core_thread *ptr = core_state->dumper.next; ptr; ptr = ptr->next)
            wait_task_inactive(ptr->task, 0);
    }
    return core_waiters;
}

static void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
    spin_lock(&current->sighand->siglock);
    if (core_dumped && !__fatal_signal_pending(current))
        current->signal->group_exit_code |= 0x80;
    current->signal->group_exit_task = nullptr;
    current->signal->flags = SIGNAL_GROUP_EXIT;
    spin_unlock(&current->sighand->siglock);

    struct core_thread *next = mm->core_state->dumper.next;
    struct core_thread *curr;
    while ((curr = next) != nullptr) {
        next = curr->next;
        struct task_struct *task = curr->task;
        // The record lives on the waiter's stack: it may go once task is 0.
        smp_mb();
        curr->task = nullptr;
        wake_up_process(task);
    }
    mm->core_state = nullptr;
}

// ---- The helper's pipe ------------------------------------------------------------

// Runs in the helper before it executes: the pipe's read end is its
// standard input, and its own crash never starts another helper.
static int umh_pipe_setup(struct subprocess_info *info, struct cred *new_cred)
{
    (void)new_cred;
    struct coredump_params *cp = (struct coredump_params *)info->data;
    struct file *files[2];
    int err = create_pipe_files(files, 0);
    if (err)
        return err;
    cp->file = files[1];
    err = replace_fd(0, files[0], 0);
    fput(files[0]);
    current->signal->rlim[RLIMIT_CORE].rlim_cur = 1;
    current->signal->rlim[RLIMIT_CORE].rlim_max = 1;
    return err < 0 ? err : 0;
}

// With core_pipe_limit set, the process stays until the helper has closed
// its end, so that the helper can read its /proc entries.
static void wait_for_dump_helpers(struct file *file)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    pipe_lock(pipe);
    pipe->readers++;
    pipe->writers--;
    wake_up_interruptible_sync(&pipe->wait);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    pipe_unlock(pipe);

    wait_event_interruptible(pipe->wait, pipe->readers == 1);

    pipe_lock(pipe);
    pipe->readers--;
    pipe->writers++;
    pipe_unlock(pipe);
}

// ---- The dump ----------------------------------------------------------------------

// The file's final checks: one link, still named, regular, ours, writable;
// then emptied.
static bool core_file_usable(struct file *file)
{
    struct inode *inode = file_inode(file);
    if (inode->i_nlink > 1)
        return false;
    if (d_unhashed(file->f_path.dentry))
        return false;
    if (!S_ISREG(inode->i_mode))
        return false;
    if (!uid_eq(inode->i_uid, current_fsuid()))
        return false;
    if (!file->f_op->write)
        return false;
    return do_truncate(file->f_path.dentry, 0, 0, file) == 0;
}

void do_coredump(const siginfo_t *siginfo)
{
    struct mm_struct *mm = current->mm;
    struct coredump_params cprm = {
        .siginfo = siginfo,
        .regs = task_pt_regs(current),
        .file = nullptr,
        .limit = rlimit(RLIMIT_CORE),
        // Dumpable mode and filter stay as they were when the dump began.
        .mm_flags = mm->flags,
        .written = 0,
    };
    audit_core_dumps(siginfo->si_signo);

    struct tovra_binfmt *binfmt = mm->binfmt;
    if (!binfmt || !binfmt->core_dump)
        return;
    if (!(cprm.mm_flags & MMF_DUMPABLE_MASK))
        return;

    struct cred *cred = prepare_creds();
    if (!cred)
        return;
    // A set-ID program's dump is root's, to a fresh file at a full path.
    bool need_nonrelative = false;
    if ((cprm.mm_flags & MMF_DUMPABLE_MASK) == SUID_DUMP_ROOT) {
        cred->fsuid = GLOBAL_ROOT_UID;
        need_nonrelative = true;
    }

    struct core_state core_state;
    if (coredump_wait(siginfo->si_signo, &core_state) < 0) {
        put_cred(cred);
        return;
    }

    const struct cred *old_cred = override_creds(cred);
    bool core_dumped = false;
    struct core_name cn;
    int ispipe = format_corename(&cn, &cprm);

    if (ispipe < 0) {
        printk(KERN_WARNING "format_corename failed\n");
        printk(KERN_WARNING "Aborting core\n");
        // The part of the name made so far is ours to free.
        goto fail_unlock;
    }

    if (ispipe) {
        if (cprm.limit == 1) {
            // A dump helper that itself crashes: no helper for the helper.
            printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n",
                   task_tgid_vnr(current), current->comm);
            printk(KERN_WARNING "Aborting core\n");
            goto fail_unlock;
        }
        cprm.limit = RLIM_INFINITY;
        int dump_count = atomic_inc_return(&core_dump_count);
        if (core_pipe_limit && core_pipe_limit < (unsigned int)dump_count) {
            printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current),
                   current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_dropcount;
        }
        char **helper_argv = argv_split(GFP_KERNEL, cn.corename, nullptr);
        if (!helper_argv) {
            printk(KERN_WARNING "%s failed to allocate memory\n", __func__);
            goto fail_dropcount;
        }
        int retval = -ENOEXEC;      // a pattern of '|' alone names no program
        if (helper_argv[0]) {
            struct subprocess_info *sub_info = call_usermodehelper_setup(
                helper_argv[0], helper_argv, nullptr, GFP_KERNEL, umh_pipe_setup, nullptr, &cprm);
            retval = sub_info ? call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC) : -ENOMEM;
        }
        argv_free(helper_argv);
        if (retval) {
            printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.corename);
            goto close_fail;
        }
    } else {
        if (cprm.limit < binfmt->min_coredump)
            goto fail_unlock;
        if (need_nonrelative && cn.corename[0] != '/') {
            printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n",
                   task_tgid_vnr(current), current->comm);
            printk(KERN_WARNING "Skipping core dump\n");
            goto fail_unlock;
        }
        // Never through a link at the name, never into another's file.
        int open_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | (need_nonrelative ? O_EXCL : 0);
        cprm.file = filp_open(cn.corename, open_flags, 0600);
        if (IS_ERR(cprm.file)) {
            cprm.file = nullptr;
            goto fail_unlock;
        }
        if (!core_file_usable(cprm.file))
            goto close_fail;
    }

    {
        // The dump's own descriptors are no business of the format's.
        struct files_struct *displaced;
        if (unshare_files(&displaced))
            goto close_fail;
        if (displaced)
            put_files_struct(displaced);
    }
    if (!signal_pending_flag(current)) {
        file_start_write(cprm.file);
        core_dumped = binfmt->core_dump(&cprm) != 0;
        file_end_write(cprm.file);
    }
    if (ispipe && core_pipe_limit)
        wait_for_dump_helpers(cprm.file);
close_fail:
    if (cprm.file)
        filp_close(cprm.file, nullptr);
fail_dropcount:
    if (ispipe)
        atomic_dec(&core_dump_count);
fail_unlock:
    kfree(cn.corename);
    coredump_finish(mm, core_dumped);
    revert_creds(old_cred);
    put_cred(cred);
}

// ---- Output for the format writers ------------------------------------------------

int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
    struct file *file = cprm->file;
    loff_t pos = file->f_pos;
    if (cprm->written + nr > (loff_t)cprm->limit)
        return 0;
    while (nr) {
        if (signal_pending_flag(current))
            return 0;
        ssize_t n = __kernel_write(file, (const char *)addr, (size_t)nr, &pos);
        if (n <= 0)
            return 0;
        file->f_pos = pos;
        cprm->written += n;
        nr -= (int)n;
        addr = (const char *)addr + n;
    }
    return 1;
}
EXPORT_SYMBOL(dump_emit);

int dump_skip(struct coredump_params *cprm, size_t nr)
{
    static const char zeroes[PAGE_SIZE] = {};
    struct file *file = cprm->file;
    if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
        if (cprm->written + (loff_t)nr > (loff_t)cprm->limit)
            return 0;
        if (signal_pending_flag(current))
            return 0;
        if (file->f_op->llseek(file, (loff_t)nr, SEEK_CUR) < 0)
            return 0;
        cprm->written += (loff_t)nr;
        return 1;
    }
    while (nr > PAGE_SIZE) {
        if (!dump_emit(cprm, zeroes, PAGE_SIZE))
            return 0;
        nr -= PAGE_SIZE;
    }
    return dump_emit(cprm, zeroes, (int)nr);
}
EXPORT_SYMBOL(dump_skip);

int dump_align(struct coredump_params *cprm, int align)
{
    // Zero passes the power-of-two test by its bits alone.
    if (align <= 0 || (align & (align - 1)))
        return 0;
    unsigned int mod = (unsigned int)cprm->written & (unsigned int)(align - 1);
    return mod ? dump_skip(cprm, (size_t)(align - (int)mod)) : 1;
}
EXPORT_SYMBOL(dump_align);

} // extern "C"
