// Task creation: the task cache, kernel stacks, task references and the
// kernel-thread half of copy_process.
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/vmstat.h>
#include <tovra/percpu.h>
#include <tovra/bitmap.h>
#include <tovra/bitops.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/timekeeping.h>
#include <tovra/export.h>
#include <x86/process.h>

extern "C" {

int max_threads;
int nr_threads;             // under tasklist_lock held for writing
unsigned long total_forks;  // under tasklist_lock held for writing
DEFINE_PER_CPU(unsigned long, process_counts);
// Guards the task lists, parent and child links and the PID numbers' tasks.
DEFINE_RWLOCK(tasklist_lock);
struct kmem_cache *task_struct_cachep;

} // extern "C"

// Stacks come from low memory: thread_info is reached through the stack
// pointer.
#define THREADINFO_GFP (GFP_KERNEL | __GFP_NOTRACK)

namespace {

// FIXME(#14): struct pid and the PID namespaces replace this bitmap of
// numbers. Numbers below 300 are not reused after the first wrap, so that
// the early kernel threads keep theirs unique.
constexpr int PID_MAX = 32768;
constexpr int RESERVED_PIDS = 300;
DEFINE_SPINLOCK(pidmap_lock);
unsigned long pidmap[BITS_TO_LONGS(PID_MAX)];   // a set bit: the number is in use
int last_pid;

int alloc_pid_nr()
{
    spin_guard g(&pidmap_lock);
    for (int pass = 0; pass < 2; pass++) {
        int start = pass ? RESERVED_PIDS : last_pid + 1;
        int nr = (int)find_next_zero_bit(pidmap, PID_MAX, (unsigned long)start);
        if (nr < PID_MAX) {
            __set_bit(nr, pidmap);
            last_pid = nr;
            return nr;
        }
    }
    return -ENOMEM;
}

void free_pid_nr(int nr)
{
    spin_guard g(&pidmap_lock);
    __clear_bit(nr, pidmap);
}

struct thread_info *alloc_thread_info_node(struct task_struct *tsk, int node)
{
    struct page *page = alloc_pages_node(node, THREADINFO_GFP, THREAD_SIZE_ORDER);
    return page ? (struct thread_info *)page_address(page) : nullptr;
}

void free_thread_info(struct thread_info *ti)
{
    free_pages((unsigned long)ti, THREAD_SIZE_ORDER);
}

void rt_mutex_init_task(struct task_struct *p)
{
    raw_spin_lock_init(&p->pi_lock);
    p->pi_waiters = RB_ROOT;
    p->pi_waiters_leftmost = nullptr;
    p->pi_top_task = nullptr;
    p->pi_blocked_on = nullptr;
}

} // namespace

extern "C" {

static void account_kernel_stack(struct thread_info *ti, int account)
{
    mod_zone_page_state(page_zone(virt_to_page(ti)), NR_KERNEL_STACK, account);
}

void free_task(struct task_struct *tsk)
{
    account_kernel_stack(task_thread_info(tsk), -1);
    free_thread_info(task_thread_info(tsk));
    // FIXME(#14): drop the seccomp filter reference.
    arch_release_task_struct(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}
EXPORT_SYMBOL(free_task);

// The last reference is gone and a grace period has passed: nobody can
// still read the record.
static void __put_task_struct_cb(struct callback_head *rhp)
{
    struct task_struct *tsk = container_of(rhp, struct task_struct, put_rcu);
    WARN_ON(!tsk->exit_state);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);
    // FIXME(#14): security_task_free, exit_creds, the delay-accounting
    // record and the signal record's reference.
    free_task(tsk);
}

void put_task_struct(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        call_rcu(&t->put_rcu, __put_task_struct_cb);
}
EXPORT_SYMBOL_GPL(put_task_struct);

void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
    set_ti_thread_flag(task_thread_info(tsk), flag);
}
EXPORT_SYMBOL(set_tsk_thread_flag);

void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
    clear_ti_thread_flag(task_thread_info(tsk), flag);
}
EXPORT_SYMBOL(clear_tsk_thread_flag);

void set_task_stack_end_magic(struct task_struct *tsk)
{
    *end_of_stack(tsk) = STACK_END_MAGIC;
}

void __init fork_init(unsigned long mempages)
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct),
                                           ARCH_MIN_TASKALIGN, SLAB_PANIC, nullptr);
    arch_task_cache_init();
    // Thread stacks may take at most an eighth of memory.
    max_threads = (int)(mempages / (8 * THREAD_SIZE / PAGE_SIZE));
    if (max_threads < 20)
        max_threads = 20;
    // FIXME(#15): the start-up task's RLIMIT_NPROC and RLIMIT_SIGPENDING
    // become max_threads / 2 once it has a signal record.
    set_task_stack_end_magic(&init_task);
}

int tsk_fork_get_node(struct task_struct *tsk)
{
    return 0;
}

static struct task_struct *dup_task_struct(struct task_struct *orig)
{
    int node = tsk_fork_get_node(orig);
    struct task_struct *tsk = (struct task_struct *)kmem_cache_alloc_node(task_struct_cachep,
                                                                         GFP_KERNEL, node);
    if (!tsk)
        return nullptr;
    struct thread_info *ti = alloc_thread_info_node(tsk, node);
    if (!ti)
        goto free_tsk;
    if (arch_dup_task_struct(tsk, orig))
        goto free_ti;

    tsk->stack = ti;
    *ti = *task_thread_info(orig);
    ti->task = tsk;
    clear_tsk_thread_flag(tsk, TIF_USER_RETURN_NOTIFY);
    clear_tsk_need_resched(tsk);
    set_task_stack_end_magic(tsk);
    // One reference for the task itself, one for whoever reaps it.
    atomic_set(&tsk->usage, 2);
    // The creator's atomic kmaps stay its own.
    tsk->kmap_idx = 0;
    account_kernel_stack(ti, 1);
    return tsk;

free_ti:
    free_thread_info(ti);
free_tsk:
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
}

// Builds a complete child that is not yet runnable. FIXME(#14): the parts
// a user process needs (credentials, files, file-system context, signal
// records, address space, namespaces, tracing, PID namespaces); a kernel
// thread shares or lacks all of them. `pid` is null for a fresh number.
static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
                                        unsigned long stack_size, user_ptr<int> child_tidptr,
                                        struct pid *pid, int trace)
{
    int retval;
    struct task_struct *p;

    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return (struct task_struct *)ERR_PTR(-EINVAL);

    p = dup_task_struct(current);
    if (!p)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    rt_mutex_init_task(p);

    retval = -EAGAIN;
    if (nr_threads >= max_threads)
        goto bad_fork_free;

    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->vfork_done = nullptr;
    spin_lock_init(&p->alloc_lock);
    p->utime = p->stime = 0;
    // The creator's sections (held sleeping locks, soft interrupts,
    // disabled faults) stay its own.
    p->pagefault_disabled = 0;
    p->migrate_disable = 0;
    p->migrate_disable_atomic = 0;
    p->softirq_nestcnt = 0;
    p->softirqs_raised = 0;
    rcu_copy_process(p);
    ktime_get_ts(&p->start_time);
    p->real_start_time = p->start_time;
    monotonic_to_bootbased(&p->real_start_time);

    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_free;

    p->min_flt = p->maj_flt = 0;
    p->nvcsw = p->nivcsw = 0;
    p->last_switch_count = 0;
    p->mm = nullptr;
    p->active_mm = nullptr;

    retval = copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval)
        goto bad_fork_free;

    if (!pid) {
        retval = alloc_pid_nr();
        if (retval < 0)
            goto bad_fork_free;
        p->pid = retval;
    } else {
        p->pid = 0;
    }

    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : user_ptr<int>();
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : user_ptr<int>();
    clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
    clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

    if (clone_flags & CLONE_THREAD) {
        p->exit_signal = -1;
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        p->exit_signal = (int)(clone_flags & CSIGNAL);
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->pdeath_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);

    write_lock(&tasklist_lock);
    {
        if (clone_flags & (CLONE_PARENT | CLONE_THREAD))
            p->real_parent = current->real_parent;
        else
            p->real_parent = current;
        if (p->pid) {
            p->ptrace = 0;
            p->parent = p->real_parent;
            if (thread_group_leader(p)) {
                list_add_tail(&p->sibling, &p->real_parent->children);
                list_add_tail_rcu(&p->tasks, &init_task.tasks);
                __this_cpu_inc(process_counts);
            } else {
                list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
            }
            nr_threads++;
        }
        total_forks++;
    }
    write_unlock(&tasklist_lock);
    return p;

bad_fork_free:
    free_task(p);
    return (struct task_struct *)ERR_PTR(retval);
}

// Returns the child's ID or a negative error. FIXME(#14): tracing events,
// CLONE_PARENT_SETTID and CLONE_VFORK.
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             user_ptr<int> parent_tidptr, user_ptr<int> child_tidptr)
{
    struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr,
                                         nullptr, 0);
    if (IS_ERR(p))
        return PTR_ERR(p);
    long nr = p->pid;
    wake_up_new_task(p);
    return nr;
}

// Only kernel threads call this: the child inherits PF_KTHREAD and starts
// in fn(arg).
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    return (pid_t)do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn,
                          (unsigned long)arg, user_ptr<int>(), user_ptr<int>());
}

// A non-null pid makes copy_process leave the task without a number.
// FIXME(#14): init_struct_pid once PIDs are records of their own.
static struct pid *const idle_pid = reinterpret_cast<struct pid *>(&pidmap);

struct task_struct *fork_idle(int cpu)
{
    struct task_struct *task = copy_process(CLONE_VM, 0, 0, user_ptr<int>(), idle_pid, 0);
    if (!IS_ERR(task))
        init_idle(task, cpu);
    return task;
}

// The reaper's half of a dead task: unlink it and drop the reference that
// copy_process gave to whoever reaps it. FIXME(#14): moves to the exit
// code with the parent's wait.
void release_task(struct task_struct *p)
{
    write_lock(&tasklist_lock);
    {
        if (p->pid) {
            if (thread_group_leader(p)) {
                list_del_rcu(&p->tasks);
                list_del_init(&p->sibling);
                __this_cpu_dec(process_counts);
            } else {
                list_del_rcu(&p->thread_group);
            }
            nr_threads--;
        }
    }
    write_unlock(&tasklist_lock);
    if (p->pid)
        free_pid_nr(p->pid);
    release_thread(p);
    put_task_struct(p);
}


// FIXME(#14): the PID hash; a walk of the thread-group leaders until then.
// Caller holds rcu_read_lock.
struct task_struct *find_task_by_vpid(pid_t nr)
{
    struct task_struct *p;
    list_for_each_entry_rcu(p, &init_task.tasks, tasks) {
        if (p->pid == nr)
            return p;
    }
    return nullptr;
}

int nr_processes(void)
{
    long total = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        total += per_cpu(process_counts, cpu);
    return (int)total;
}

} // extern "C"
