// User-mode helpers: requests to run a program on the kernel's behalf are
// queued on "khelper", whose worker forks a kernel thread that becomes the
// program by exec; module requests run the module loader helper that way.
#include <tovra/freezer.h>
#include <tovra/kmod.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/sched/signal.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/binfmts.h>
#include <tovra/namei.h>
#include <tovra/completion.h>
#include <tovra/wait.h>
#include <tovra/rwsem.h>
#include <tovra/security.h>
#include <tovra/async.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/sysctl.h>
#include <trace/events/module.h>

// Five seconds at 250 Hz for the helpers in flight to finish.
#define RUNNING_HELPERS_TIMEOUT (5 * HZ)
#define MAX_KMOD_CONCURRENT 50

extern "C" {

char modprobe_path[KMOD_PATH_LEN] = "/sbin/modprobe";

struct workqueue_struct *khelper_wq;

// Guarded by umhelper_sem; changes wake usermodehelper_disabled_waitq.
enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
DECLARE_RWSEM(umhelper_sem);
DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

// Requests between submission and completion; the disabler waits for 0.
atomic_t running_helpers = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// The thread being started with CLONE_VFORK: its worker is blocked until it
// execs, so it must not wait for another helper.
struct task_struct *kmod_thread_locker;

// Guards the two capability limits below.
DEFINE_SPINLOCK(umh_sysctl_lock);
kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;

static void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

// Hands the result to the waiter, or frees the request when the waiter has
// given up (the exchange decides who owns it).
static void umh_complete(struct subprocess_info *sub_info)
{
    struct completion *comp = __atomic_exchange_n(&sub_info->complete, nullptr,
                                                  __ATOMIC_SEQ_CST);
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub_info);
}

// The new kernel thread: drop the worker's state and become the program.
static int ____call_usermodehelper(void *data)
{
    struct subprocess_info *sub_info = (struct subprocess_info *)data;
    int retval;
    struct cred *new_cred;

    {
        spin_guard g(&current->sighand->siglock);
        flush_signal_handlers(current, 1);
    }
    set_cpus_allowed_ptr(current, cpu_all_mask);
    set_user_nice(current, 0);

    retval = -ENOMEM;
    new_cred = prepare_kernel_cred(current);
    if (!new_cred)
        goto fail;
    {
        spin_guard g(&umh_sysctl_lock);
        new_cred->cap_bset = cap_intersect(usermodehelper_bset, new_cred->cap_bset);
        new_cred->cap_inheritable = cap_intersect(usermodehelper_inheritable,
                                                  new_cred->cap_inheritable);
    }
    if (sub_info->init) {
        retval = sub_info->init(sub_info, new_cred);
        if (retval) {
            abort_creds(new_cred);
            goto fail;
        }
    }
    commit_creds(new_cred);

    retval = do_execve(getname_kernel(sub_info->path),
                       user_ptr<const user_ptr<const char>>((unsigned long)sub_info->argv),
                       user_ptr<const user_ptr<const char>>((unsigned long)sub_info->envp));
    if (!retval)
        return 0;   // returns to the program in user mode
fail:
    sub_info->retval = retval;
    do_exit(0);
}

static int call_helper(void *data)
{
    kmod_thread_locker = current;
    return ____call_usermodehelper(data);
}

// For UMH_WAIT_PROC: forks the program and reaps it for its wait status.
static int wait_for_helper(void *data)
{
    struct subprocess_info *sub_info = (struct subprocess_info *)data;

    // With SIGCHLD ignored the child would be reaped without a status.
    {
        spin_guard g(&current->sighand->siglock);
        current->sighand->action[SIGCHLD - 1].sa.sa_handler = user_ptr<void>(SIG_DFL);
    }
    pid_t pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
    if (pid < 0) {
        sub_info->retval = pid;
    } else {
        int ret = -ECHILD;
        mm_segment_t old_fs = get_fs();
        set_fs(KERNEL_DS);
        sys_wait4(pid, user_ptr<int>((unsigned long)&ret), 0, user_ptr<struct rusage>());
        set_fs(old_fs);
        // A child that failed before exec stored its error and exited 0.
        if (ret)
            sub_info->retval = ret;
    }
    umh_complete(sub_info);
    do_exit(0);
}

static void __call_usermodehelper(struct work_struct *work)
{
    struct subprocess_info *sub_info = container_of(work, struct subprocess_info, work);
    int wait = sub_info->wait & ~UMH_KILLABLE;
    pid_t pid;

    if (wait == UMH_WAIT_PROC) {
        pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
    } else {
        // CLONE_VFORK: the request must live until the program has exec'd.
        pid = kernel_thread(call_helper, sub_info, CLONE_VFORK | SIGCHLD);
        kmod_thread_locker = nullptr;
    }

    switch (wait) {
    case UMH_NO_WAIT:
        call_usermodehelper_freeinfo(sub_info);
        break;
    case UMH_WAIT_PROC:
        if (pid > 0)
            break;  // wait_for_helper completes
        [[fallthrough]];
    case UMH_WAIT_EXEC:
        if (pid < 0)
            sub_info->retval = pid;
        umh_complete(sub_info);
        break;
    }
}

static void helper_lock(void)
{
    atomic_inc(&running_helpers);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static void helper_unlock(void)
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp,
                                                  gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info,
                                                              struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info),
                                                  void *data)
{
    struct subprocess_info *sub_info =
        (struct subprocess_info *)kzalloc(sizeof(*sub_info), gfp_mask);
    if (!sub_info)
        return nullptr;
    INIT_WORK(&sub_info->work, __call_usermodehelper);
    sub_info->path = path;
    sub_info->argv = argv;
    sub_info->envp = envp;
    sub_info->init = init;
    sub_info->cleanup = cleanup;
    sub_info->data = data;
    return sub_info;
}
EXPORT_SYMBOL(call_usermodehelper_setup);

int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
    DECLARE_COMPLETION_ONSTACK(done);
    int retval = 0;
    // The helper side judges the mode without UMH_KILLABLE: so does the
    // caller, or a killable UMH_NO_WAIT would wait on a request that the
    // helper side frees.
    bool waits = (wait & ~UMH_KILLABLE) != UMH_NO_WAIT;

    if (!sub_info->path) {
        call_usermodehelper_freeinfo(sub_info);
        return -EINVAL;
    }
    helper_lock();
    if (!khelper_wq || usermodehelper_disabled != UMH_ENABLED) {
        retval = -EBUSY;
        goto out;
    }
    // The vfork child's worker is blocked in the fork until it execs.
    if (waits && current == kmod_thread_locker) {
        retval = -EBUSY;
        goto out;
    }

    sub_info->complete = &done;
    sub_info->wait = wait;
    queue_work_on(WORK_CPU_UNBOUND, khelper_wq, &sub_info->work);
    if (!waits)
        goto unlock;    // the helper side frees it

    if (wait & UMH_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (!retval)
            goto wait_done;
        // Still set: umh_complete will find NULL and free the request.
        if (__atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_SEQ_CST))
            goto unlock;
        // Already completing: wait for it.
    }
    wait_for_completion(&done);
wait_done:
    retval = sub_info->retval;
out:
    call_usermodehelper_freeinfo(sub_info);
unlock:
    helper_unlock();
    return retval;
}
EXPORT_SYMBOL(call_usermodehelper_exec);

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    struct subprocess_info *info =
        call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}
EXPORT_SYMBOL(call_usermodehelper);

int usermodehelper_read_trylock(void)
{
    DEFINE_WAIT(wait);
    int ret = 0;

    down_read(&umhelper_sem);
    for (;;) {
        // The freezer wakes a user task with the signal flag and nothing
        // pending, and leaves the flag set after the thaw: drop such a flag,
        // or the sleep below would not sleep. A task still to freeze keeps
        // it and freezes after the sleep.
        if (signal_pending_flag(current) && !freezing(current)) {
            spin_guard g(&current->sighand->siglock);
            recalc_sigpending();
        }
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (usermodehelper_disabled == UMH_ENABLED)
            break;
        if (usermodehelper_disabled == UMH_DISABLED)
            ret = -EAGAIN;
        // A signal really pending would turn the sleep into a spin.
        else if (signal_pending_flag(current) && !freezing(current))
            ret = -EINTR;
        up_read(&umhelper_sem);
        if (ret)
            break;
        schedule();
        try_to_freeze();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}
EXPORT_SYMBOL_GPL(usermodehelper_read_trylock);

// 0 means timed out with the section not entered: a section entered with
// no time left (a time-out of 0) reports 1, or the caller would never
// leave it.
long usermodehelper_read_lock_wait(long timeout)
{
    DEFINE_WAIT(wait);

    if (timeout < 0)
        return -EINVAL;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (usermodehelper_disabled == UMH_ENABLED) {
            if (!timeout)
                timeout = 1;
            break;
        }
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}
EXPORT_SYMBOL_GPL(usermodehelper_read_lock_wait);

void usermodehelper_read_unlock(void)
{
    up_read(&umhelper_sem);
}
EXPORT_SYMBOL_GPL(usermodehelper_read_unlock);

void __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
    if (depth == UMH_ENABLED)
        return -EINVAL;
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);

    // Requests already past the disabled test finish; new ones are refused.
    long retval = wait_event_timeout(running_helpers_waitq,
                                     atomic_read(&running_helpers) == 0,
                                     RUNNING_HELPERS_TIMEOUT);
    if (retval)
        return 0;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

// ---- Module requests ----------------------------------------------------------

// argv, a copy of the helper path and the name share one allocation.
struct modprobe_args {
    char *argv[5];
    char path[KMOD_PATH_LEN];
    char name[MODULE_NAME_LEN];
};

static void free_modprobe_argv(struct subprocess_info *info)
{
    kfree(container_of(info->argv, struct modprobe_args, argv[0]));
}

static int call_modprobe(const char *module_name, int wait)
{
    static char env_home[] = "HOME=/";
    static char env_term[] = "TERM=tovra";
    static char env_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
    static char *envp[] = { env_home, env_term, env_path, nullptr };
    static char arg_quiet[] = "-q";
    static char arg_end[] = "--";

    struct modprobe_args *args = (struct modprobe_args *)kzalloc(sizeof(*args), GFP_KERNEL);
    if (!args)
        return -ENOMEM;
    // A copy: the sysctl file may change the path while the helper starts.
    strlcpy(args->path, modprobe_path, sizeof(args->path));
    strlcpy(args->name, module_name, sizeof(args->name));
    args->argv[0] = args->path;
    args->argv[1] = arg_quiet;
    args->argv[2] = arg_end;
    args->argv[3] = args->name;
    args->argv[4] = nullptr;

    struct subprocess_info *info = call_usermodehelper_setup(
        args->path, args->argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
    if (!info) {
        kfree(args);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

int __request_module(bool wait, const char *fmt, ...)
{
    static atomic_t kmod_concurrent = ATOMIC_INIT(0);
    static atomic_t kmod_loop_msg = ATOMIC_INIT(0);
    char module_name[MODULE_NAME_LEN];

    WARN_ON_ONCE(wait && current_is_async());

    if (!modprobe_path[0])
        return 0;

    va_list args;
    va_start(args, fmt);
    int ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    va_end(args);
    if (ret >= MODULE_NAME_LEN)
        return -ENAMETOOLONG;

    ret = security_kernel_module_request(module_name);
    if (ret)
        return ret;
    trace_module_request(module_name, wait, (unsigned long)__builtin_return_address(0));

    int max_modprobes = min(max_threads / 2, MAX_KMOD_CONCURRENT);
    if (atomic_inc_return(&kmod_concurrent) > max_modprobes) {
        if (atomic_inc_return(&kmod_loop_msg) <= 5)
            printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }
    ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    atomic_dec(&kmod_concurrent);
    return ret;
}
EXPORT_SYMBOL(__request_module);

void __init usermodehelper_init(void)
{
    khelper_wq = alloc_workqueue("khelper", WQ_UNBOUND | WQ_MEM_RECLAIM, 1);
    BUG_ON(!khelper_wq);
}

} // extern "C"

// ---- The capability limits: /proc/sys/kernel/usermodehelper -------------------

extern "C" {

static int proc_cap_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                            size_t *lenp, loff_t *ppos)
{
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;
    kernel_cap_t *set = (kernel_cap_t *)table->data;

    // Two words, the low 32 capabilities first.
    unsigned long cap_array[_KERNEL_CAPABILITY_U32S];
    {
        spin_guard g(&umh_sysctl_lock);
        for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
            cap_array[i] = set->cap[i];
    }
    struct ctl_table t = *table;
    t.data = cap_array;
    t.maxlen = sizeof(cap_array);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0 || !write)
        return err;

    kernel_cap_t new_cap;
    for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        new_cap.cap[i] = (u32)cap_array[i];
    // A write can only take capabilities away.
    spin_guard g(&umh_sysctl_lock);
    *set = cap_intersect(*set, new_cap);
    return 0;
}

struct ctl_table usermodehelper_table[] = {
    { .procname = "bset", .data = &usermodehelper_bset,
      .maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long), .mode = 0600,
      .child = nullptr, .proc_handler = proc_cap_handler, .poll = nullptr,
      .extra1 = nullptr, .extra2 = nullptr },
    { .procname = "inheritable", .data = &usermodehelper_inheritable,
      .maxlen = _KERNEL_CAPABILITY_U32S * sizeof(unsigned long), .mode = 0600,
      .child = nullptr, .proc_handler = proc_cap_handler, .poll = nullptr,
      .extra1 = nullptr, .extra2 = nullptr },
    {},
};

} // extern "C"
