// kcmp: whether two processes share a kernel resource, and an order of
// such resources that reveals nothing of their addresses.
#include <tovra/syscalls.h>
#include <uapi/tovra/kcmp.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/fdtable.h>
#include <tovra/ptrace.h>
#include <tovra/rcupdate.h>
#include <tovra/mutex.h>
#include <tovra/random.h>
#include <tovra/errno.h>
#include <tovra/init.h>

extern "C" {

// Per type: a value to mix in and an odd multiplier, drawn at start-up.
unsigned long cookies[KCMP_TYPES][2];

static long kptr_obfuscate(long v, int type)
{
    return (long)(((unsigned long)v ^ cookies[type][0]) * cookies[type][1]);
}

// 0 equal, 1 the first orders before the second, 2 after. Compared, not
// subtracted: the sign of a wrapped difference would give no total order.
static int kcmp_ptr(void *v1, void *v2, enum kcmp_type type)
{
    long t1 = kptr_obfuscate((long)v1, type);
    long t2 = kptr_obfuscate((long)v2, type);
    return (t1 < t2) | ((t1 > t2) << 1);
}

static struct file *get_file_raw_ptr(struct task_struct *task, unsigned int idx)
{
    struct file *file = nullptr;
    task_lock(task);
    rcu_read_lock();
    if (task->files)
        file = fcheck_files(task->files, idx);
    rcu_read_unlock();
    task_unlock(task);
    return file;
}

static void kcmp_unlock(struct mutex *m1, struct mutex *m2)
{
    if (m2 != m1)
        mutex_unlock(m2);
    mutex_unlock(m1);
}

static int kcmp_lock(struct mutex *m1, struct mutex *m2)
{
    if (m2 > m1) {
        struct mutex *t = m1;
        m1 = m2;
        m2 = t;
    }
    int err = mutex_lock_killable(m1);
    if (!err && m2 != m1) {
        err = mutex_lock_killable(m2);
        if (err)
            mutex_unlock(m1);
    }
    return err;
}

static long kcmp_compare(struct task_struct *task1, struct task_struct *task2, int type,
                         unsigned long idx1, unsigned long idx2)
{
    switch (type) {
    case KCMP_FILE: {
        struct file *f1 = get_file_raw_ptr(task1, idx1);
        struct file *f2 = get_file_raw_ptr(task2, idx2);
        if (!f1 || !f2)
            return -EBADF;
        return kcmp_ptr(f1, f2, KCMP_FILE);
    }
    case KCMP_VM:
        return kcmp_ptr(task1->mm, task2->mm, KCMP_VM);
    case KCMP_FILES:
        return kcmp_ptr(task1->files, task2->files, KCMP_FILES);
    case KCMP_FS:
        return kcmp_ptr(task1->fs, task2->fs, KCMP_FS);
    case KCMP_SIGHAND:
        return kcmp_ptr(task1->sighand, task2->sighand, KCMP_SIGHAND);
    case KCMP_IO:
        return kcmp_ptr(task1->io_context, task2->io_context, KCMP_IO);
    case KCMP_SYSVSEM:
        return kcmp_ptr(task1->sysvsem.undo_list, task2->sysvsem.undo_list, KCMP_SYSVSEM);
    default:
        return -EINVAL;
    }
}

long sys_kcmp(pid_t pid1, pid_t pid2, int type, unsigned long idx1, unsigned long idx2)
{
    rcu_read_lock();
    struct task_struct *task1 = find_task_by_vpid(pid1);
    struct task_struct *task2 = find_task_by_vpid(pid2);
    if (!task1 || !task2) {
        rcu_read_unlock();
        return -ESRCH;
    }
    get_task_struct(task1);
    get_task_struct(task2);
    rcu_read_unlock();

    // Neither task may change its credentials by exec during the check.
    long ret = kcmp_lock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
    if (ret)
        goto out_put;
    if (!ptrace_may_access(task1, PTRACE_MODE_READ) ||
        !ptrace_may_access(task2, PTRACE_MODE_READ))
        ret = -EPERM;
    else
        ret = kcmp_compare(task1, task2, type, idx1, idx2);
    kcmp_unlock(&task1->signal->cred_guard_mutex, &task2->signal->cred_guard_mutex);
out_put:
    put_task_struct(task1);
    put_task_struct(task2);
    return ret;
}

static int __init kcmp_cookies_init(void)
{
    get_random_bytes(cookies, sizeof(cookies));
    for (int i = 0; i < KCMP_TYPES; i++)
        cookies[i][1] |= (~(~0UL >> 1) | 1);
    return 0;
}

} // extern "C"

arch_initcall(kcmp_cookies_init);
