// prctl: per-process options (death signal, dump mode, name, timer slack,
// machine-check policy, subreaper, no-new-privileges) and the rewriting of
// an address space's description for checkpoint and restore.
#include <tovra/cn_proc.h>
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/resource.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/signal_types.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/rwsem.h>
#include <tovra/uaccess.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <tovra/file.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_iops.h>
#include <uapi/tovra/stat.h>
#include <tovra/mount.h>
#include <tovra/path.h>
#include <uapi/tovra/prctl.h>
#include <x86/process.h>
#include <trace/events/task.h>

extern "C" {

void set_dumpable(struct mm_struct *mm, int value)
{
    if (WARN_ON((unsigned)value > SUID_DUMP_ROOT))
        return;
    unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
    unsigned long want;
    do {
        want = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
    } while (!__atomic_compare_exchange_n(&mm->flags, &old, want, false, __ATOMIC_SEQ_CST,
                                          __ATOMIC_RELAXED));
}

int get_dumpable(struct mm_struct *mm)
{
    return (int)(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK);
}

void set_task_comm(struct task_struct *tsk, const char *from)
{
    task_lock(tsk);
    trace_task_rename(tsk, from);
    strlcpy(tsk->comm, from, sizeof(tsk->comm));
    task_unlock(tsk);
    perf_event_comm(tsk);
}
EXPORT_SYMBOL(set_task_comm);

char *get_task_comm(char *buf, struct task_struct *tsk)
{
    task_lock(tsk);
    memcpy(buf, tsk->comm, TASK_COMM_LEN);
    task_unlock(tsk);
    return buf;
}
EXPORT_SYMBOL(get_task_comm);

static int prctl_set_mm_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
    unsigned long user_auxv[AT_VECTOR_SIZE];
    if (len > sizeof(user_auxv))
        return -EINVAL;
    memset(user_auxv, 0, sizeof(user_auxv));
    if (copy_from_user(user_auxv, user_ptr<const void>(addr), len))
        return -EFAULT;
    // The vector ends with a null entry, whatever the caller sent.
    user_auxv[AT_VECTOR_SIZE - 2] = 0;
    user_auxv[AT_VECTOR_SIZE - 1] = 0;
    task_lock(current);
    memcpy(mm->saved_auxv, user_auxv, len);
    task_unlock(current);
    return 0;
}

// The address space's program link may be moved once, and only while no
// region maps the old program any more.
static int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
    struct file *file = fget(fd);
    if (!file)
        return -EBADF;
    struct inode *inode = file_inode(file);
    int err = -EACCES;
    if (!S_ISREG(inode->i_mode) || (file->f_path.mnt->mnt_flags & MNT_NOEXEC))
        goto out;
    err = inode_permission(inode, MAY_EXEC);
    if (err)
        goto out;
    down_write(&mm->mmap_sem);
    err = -EBUSY;
    if (mm->exe_file) {
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            if (vma->vm_file && path_equal(&vma->vm_file->f_path, &mm->exe_file->f_path))
                goto out_unlock;
        }
    }
    err = -EPERM;
    if (test_and_set_bit(MMF_EXE_FILE_CHANGED, &mm->flags))
        goto out_unlock;
    set_mm_exe_file(mm, file);
    err = 0;
out_unlock:
    up_write(&mm->mmap_sem);
out:
    fput(file);
    return err;
}

static int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV))
        return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    struct mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    if (opt == PR_SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, (unsigned int)addr);
    if (addr >= TASK_SIZE || addr < mmap_min_addr)
        return -EINVAL;
    if (opt == PR_SET_MM_AUXV)
        return prctl_set_mm_auxv(mm, addr, arg4);

    int error = -EINVAL;
    unsigned long data_limit = rlimit(RLIMIT_DATA);
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    switch (opt) {
    case PR_SET_MM_START_CODE: mm->start_code = addr; error = 0; break;
    case PR_SET_MM_END_CODE: mm->end_code = addr; error = 0; break;
    case PR_SET_MM_START_DATA: mm->start_data = addr; error = 0; break;
    case PR_SET_MM_END_DATA: mm->end_data = addr; error = 0; break;
    case PR_SET_MM_START_BRK:
        if (addr <= mm->end_data)
            break;
        if (data_limit != RLIM_INFINITY &&
            mm->brk - addr + mm->end_data - mm->start_data > data_limit)
            break;
        mm->start_brk = addr;
        error = 0;
        break;
    case PR_SET_MM_BRK:
        if (addr <= mm->end_data)
            break;
        if (data_limit != RLIM_INFINITY &&
            addr - mm->start_brk + mm->end_data - mm->start_data > data_limit)
            break;
        mm->brk = addr;
        error = 0;
        break;
    case PR_SET_MM_START_STACK:
    case PR_SET_MM_ARG_START:
    case PR_SET_MM_ARG_END:
    case PR_SET_MM_ENV_START:
    case PR_SET_MM_ENV_END: {
        if (!vma) {
            error = -EFAULT;
            break;
        }
        unsigned long *field = opt == PR_SET_MM_START_STACK ? &mm->start_stack
                             : opt == PR_SET_MM_ARG_START   ? &mm->arg_start
                             : opt == PR_SET_MM_ARG_END     ? &mm->arg_end
                             : opt == PR_SET_MM_ENV_START   ? &mm->env_start
                                                            : &mm->env_end;
        *field = addr;
        error = 0;
        break;
    }
    default:
        break;
    }
    up_read(&mm->mmap_sem);
    return error;
}

static int prctl_mce_kill(unsigned long how, unsigned long policy, unsigned long arg4,
                          unsigned long arg5)
{
    if (arg4 | arg5)
        return -EINVAL;
    switch (how) {
    case PR_MCE_KILL_CLEAR:
        if (policy)
            return -EINVAL;
        current->flags &= ~PF_MCE_PROCESS;
        return 0;
    case PR_MCE_KILL_SET:
        current->flags |= PF_MCE_PROCESS;
        if (policy == PR_MCE_KILL_EARLY)
            current->flags |= PF_MCE_EARLY;
        else if (policy == PR_MCE_KILL_LATE)
            current->flags &= ~PF_MCE_EARLY;
        else if (policy == PR_MCE_KILL_DEFAULT)
            current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
        else
            return -EINVAL;
        return 0;
    default:
        return -EINVAL;
    }
}

long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
               unsigned long arg5)
{
    struct task_struct *me = current;
    long error = security_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;

    error = 0;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!valid_signal(arg2))
            return -EINVAL;
        me->pdeath_signal = (int)arg2;
        break;
    case PR_GET_PDEATHSIG:
        error = put_user(me->pdeath_signal, user_ptr<int>(arg2));
        break;
    case PR_GET_DUMPABLE:
        error = me->mm ? get_dumpable(me->mm) : 0;
        break;
    case PR_SET_DUMPABLE:
        if (arg2 != SUID_DUMP_DISABLE && arg2 != SUID_DUMP_USER)
            return -EINVAL;
        if (!me->mm)
            return -EINVAL;
        set_dumpable(me->mm, (int)arg2);
        break;
    case PR_GET_TIMING:
        error = PR_TIMING_STATISTICAL;
        break;
    case PR_SET_TIMING:
        if (arg2 != PR_TIMING_STATISTICAL)
            error = -EINVAL;
        break;
    case PR_SET_NAME: {
        char comm[TASK_COMM_LEN];
        comm[sizeof(comm) - 1] = 0;
        if (strncpy_from_user(comm, user_ptr<const char>(arg2), sizeof(comm) - 1) < 0)
            return -EFAULT;
        set_task_comm(me, comm);
        proc_comm_connector(me);
        break;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        get_task_comm(comm, me);
        if (copy_to_user(user_ptr<char>(arg2), comm, sizeof(comm)))
            return -EFAULT;
        break;
    }
    case PR_GET_SECCOMP:
        error = prctl_get_seccomp();
        break;
    case PR_SET_SECCOMP:
        error = prctl_set_seccomp(arg2, user_ptr<char>(arg3));
        break;
    case PR_GET_TSC:
        error = get_tsc_mode(arg2);
        break;
    case PR_SET_TSC:
        error = set_tsc_mode((unsigned int)arg2);
        break;
    case PR_SET_TIMERSLACK:
        me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
        break;
    case PR_GET_TIMERSLACK:
        error = (long)me->timer_slack_ns;
        break;
    case PR_TASK_PERF_EVENTS_DISABLE:
        error = perf_event_task_disable();
        break;
    case PR_TASK_PERF_EVENTS_ENABLE:
        error = perf_event_task_enable();
        break;
    case PR_MCE_KILL:
        error = prctl_mce_kill(arg2, arg3, arg4, arg5);
        break;
    case PR_MCE_KILL_GET:
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        if (me->flags & PF_MCE_PROCESS)
            error = (me->flags & PF_MCE_EARLY) ? 1 : 0;
        else
            error = 2;
        break;
    case PR_SET_MM:
        error = prctl_set_mm((int)arg2, arg3, arg4, arg5);
        break;
    case PR_SET_CHILD_SUBREAPER:
        me->signal->is_child_subreaper = arg2 ? 1 : 0;
        break;
    case PR_GET_CHILD_SUBREAPER:
        error = put_user((int)me->signal->is_child_subreaper, user_ptr<int>(arg2));
        break;
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        me->no_new_privs = 1;
        break;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        error = me->no_new_privs ? 1 : 0;
        break;
    case PR_GET_TID_ADDRESS:
        error = put_user(me->clear_child_tid.addr(), user_ptr<unsigned long>(arg2));
        break;
    default:
        error = -EINVAL;
        break;
    }
    return error;
}

} // extern "C"
