// Kernel threads: kthreadd creates them on request; every one starts in
// the trampoline `kthread`, which publishes it asleep. Its owner binds,
// wakes, parks and stops it through the flag bits of its struct kthread.
//
// The first sleep in the trampoline ends at any wake-up, a stray one too, so
// a per-CPU thread is born with its park request set: it reaches its
// function only through kthread_unpark, which binds it to its CPU first.
#include <tovra/freezer.h>
#include <tovra/kthread.h>
#include <tovra/signal.h>
#include <x86/nofault.h>
#include <tovra/sched.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/bitops.h>
#include <tovra/export.h>
#include <tovra/cpuset.h>
#include <trace/events/sched.h>

namespace {

// Bits of kthread::flags.
enum kthread_bits {
    KTHREAD_IS_PER_CPU = 0,
    KTHREAD_SHOULD_STOP,
    KTHREAD_SHOULD_PARK,
    KTHREAD_IS_PARKED,
};

} // namespace

extern "C" {

// Lives in the trampoline's frame for the thread's whole life.
struct kthread {
    unsigned long flags;
    unsigned int cpu;
    void *data;
    struct completion parked;
    struct completion exited;
};

// One creation request, from the requester's kmalloc.
struct kthread_create_info {
    int (*threadfn)(void *data);
    void *data;
    int node;
    // Set in the thread's flags before it is published: a per-CPU thread
    // asks to be parked from its first instruction on.
    unsigned long flags;
    unsigned int cpu;
    struct task_struct *result;
    // Exchanged with null by whoever takes the clean-up over.
    struct completion *done;
    struct list_head list;
};

// Guards kthread_create_list only.
DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);
struct task_struct *kthreadd_task;

static struct kthread *to_kthread(struct task_struct *k)
{
    return container_of(k->vfork_done, struct kthread, exited);
}

// Null for a task that is not (or no longer) a running kthread.
static struct kthread *to_live_kthread(struct task_struct *k)
{
    struct completion *vfork = READ_ONCE(k->vfork_done);
    if (likely(vfork))
        return container_of(vfork, struct kthread, exited);
    return nullptr;
}

bool kthread_should_stop(void)
{
    return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags);
}
EXPORT_SYMBOL(kthread_should_stop);

int kthread_wait_for_stop(void)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}
EXPORT_SYMBOL(kthread_wait_for_stop);

bool kthread_freezable_should_stop(bool *was_frozen)
{
    bool frozen = false;
    if (unlikely(freezing(current)))
        frozen = __refrigerator(true);
    if (was_frozen)
        *was_frozen = frozen;
    return kthread_should_stop();
}
EXPORT_SYMBOL_GPL(kthread_freezable_should_stop);

bool kthread_should_park(void)
{
    return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags);
}

void *kthread_data(struct task_struct *k)
{
    return to_kthread(k)->data;
}

void *probe_kthread_data(struct task_struct *k)
{
    struct completion *vfork = nullptr;
    void *data = nullptr;
    if (!copy_nofault(&vfork, &k->vfork_done, sizeof(vfork)) || !vfork)
        return nullptr;
    struct kthread *kthread = container_of(vfork, struct kthread, exited);
    if (!copy_nofault(&data, &kthread->data, sizeof(data)))
        return nullptr;
    return data;
}

static void __kthread_parkme(struct kthread *self)
{
    __set_current_state(TASK_PARKED);
    while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
        if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
            complete_and_sleep(&self->parked);
        else
            schedule();
        __set_current_state(TASK_PARKED);
    }
    clear_bit(KTHREAD_IS_PARKED, &self->flags);
    __set_current_state(TASK_RUNNING);
}

void kthread_parkme(void)
{
    __kthread_parkme(to_kthread(current));
}

// The first function of every kthread.
static int kthread(void *_create)
{
    struct kthread_create_info *create = (struct kthread_create_info *)_create;
    int (*threadfn)(void *data) = create->threadfn;
    void *data = create->data;
    struct kthread self;
    int ret;

    self.flags = create->flags;
    self.cpu = create->cpu;
    self.data = data;
    init_completion(&self.exited);
    init_completion(&self.parked);
    current->vfork_done = &self.exited;

    // The requester was killed: nobody will wake us.
    struct completion *done = xchg(&create->done, (struct completion *)nullptr);
    if (!done) {
        kfree(create);
        do_exit(-EINTR);
    }

    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    // Any wake-up ends this sleep, a stray one too: a thread that must not
    // run before its owner says so was born with the park request. The
    // owner may bind it at once, which waits until it is off the CPU.
    complete_and_sleep(done);

    ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
        __kthread_parkme(&self);
        ret = threadfn(data);
    }
    do_exit(ret);
}

static void create_kthread(struct kthread_create_info *create)
{
    int pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid < 0) {
        struct completion *done = xchg(&create->done, (struct completion *)nullptr);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = (struct task_struct *)ERR_PTR(pid);
        complete(done);
    }
}

// comm is the thread's name, formatted by the caller.
static struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data,
                                                    int node, unsigned long flags, unsigned int cpu,
                                                    const char *comm)
{
    DECLARE_COMPLETION_ONSTACK(done);
    struct kthread_create_info *create =
        (struct kthread_create_info *)kmalloc(sizeof(*create), GFP_KERNEL);
    if (!create)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->flags = flags;
    create->cpu = cpu;
    create->done = &done;

    spin_lock(&kthread_create_lock);
    list_add_tail(&create->list, &kthread_create_list);
    spin_unlock(&kthread_create_lock);
    wake_up_process(kthreadd_task);

    if (unlikely(wait_for_completion_killable(&done))) {
        // Whoever still finds `done` set frees the request later.
        if (xchg(&create->done, (struct completion *)nullptr))
            return (struct task_struct *)ERR_PTR(-EINTR);
        // The other side is completing already.
        wait_for_completion(&done);
    }

    struct task_struct *task = create->result;
    if (!IS_ERR(task)) {
        static const struct sched_param param = { .sched_priority = 0 };
        strlcpy(task->comm, comm, sizeof(task->comm));
        // The thread inherited kthreadd's policy and affinity.
        sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
        set_cpus_allowed_ptr(task, cpu_all_mask);
    }
    kfree(create);
    return task;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...)
{
    char comm[TASK_COMM_LEN];
    va_list args;
    va_start(args, namefmt);
    vsnprintf(comm, sizeof(comm), namefmt, args);
    va_end(args);
    return __kthread_create_on_node(threadfn, data, node, 0, 0, comm);
}
EXPORT_SYMBOL(kthread_create_on_node);

static void __kthread_bind(struct task_struct *p, unsigned int cpu, long state)
{
    // Must have done schedule() in kthread() before we set_task_cpu.
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    do_set_cpus_allowed(p, cpumask_of(cpu));
    p->flags |= PF_NO_SETAFFINITY;
}

// For a created thread that was never woken.
void kthread_bind(struct task_struct *p, unsigned int cpu)
{
    __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(kthread_bind);

// Created parked on the CPU's node; unparking binds it to the CPU.
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
                                          unsigned int cpu, const char *namefmt)
{
    char comm[TASK_COMM_LEN];
    snprintf(comm, sizeof(comm), namefmt, cpu);
    // Born with the park request: a stray wake-up before ours must not run
    // the function unbound.
    struct task_struct *p = __kthread_create_on_node(
        threadfn, data, 0, (1UL << KTHREAD_IS_PER_CPU) | (1UL << KTHREAD_SHOULD_PARK), cpu,
        comm);   // one node
    if (!IS_ERR(p)) {
        // Not kthread_park: woken by a stray, the thread may have parked
        // already, and its completion must be taken all the same, or the
        // next park would not wait.
        wake_up_process(p);
        wait_for_completion(&to_kthread(p)->parked);
    }
    return p;
}

static void __kthread_unpark(struct task_struct *k, struct kthread *kthread)
{
    // Bound while the park request still holds the thread in
    // __kthread_parkme: let go first, it could leave on its own unbound.
    // A wake-up that raced with its park may have it up for a moment, in
    // which case it is back asleep shortly; a per-CPU thread's CPU may
    // have gone and come back meanwhile.
    if (test_bit(KTHREAD_IS_PARKED, &kthread->flags) &&
        test_bit(KTHREAD_IS_PER_CPU, &kthread->flags)) {
        while (!wait_task_inactive(k, TASK_PARKED))
            schedule_timeout_uninterruptible(1);
        do_set_cpus_allowed(k, cpumask_of(kthread->cpu));
        k->flags |= PF_NO_SETAFFINITY;
    }
    clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    // The thread sleeps in TASK_PARKED until woken from that state only.
    if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags))
        wake_up_state(k, TASK_PARKED);
}

void kthread_unpark(struct task_struct *k)
{
    struct kthread *kthread = to_live_kthread(k);
    if (kthread)
        __kthread_unpark(k, kthread);
}

// Returns 0 once the thread has parked (at once when it parks itself), or
// -ENOSYS for a task that is not a live kthread.
int kthread_park(struct task_struct *k)
{
    struct kthread *kthread = to_live_kthread(k);
    if (!kthread)
        return -ENOSYS;
    if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
        set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
        if (k != current) {
            wake_up_process(k);
            // A park the thread asked for itself signalled with nobody
            // waiting: that signal is stale until the thread says it is
            // parked.
            do
                wait_for_completion(&kthread->parked);
            while (!test_bit(KTHREAD_IS_PARKED, &kthread->flags));
        }
    }
    return 0;
}

// Returns the thread function's result, -EINTR when it was stopped before
// it ran, or the exit code of a task that already exited.
int kthread_stop(struct task_struct *k)
{
    trace_sched_kthread_stop(k);
    get_task_struct(k);
    struct kthread *kthread = to_live_kthread(k);
    if (kthread) {
        set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
        __kthread_unpark(k, kthread);
        wake_up_process(k);
        wait_for_completion(&kthread->exited);
    }
    int ret = k->exit_code;
    put_task_struct(k);
    trace_sched_kthread_stop_ret(ret);
    return ret;
}
EXPORT_SYMBOL(kthread_stop);

int kthreadd(void *unused)
{
    struct task_struct *tsk = current;

    task_lock(tsk);
    strlcpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
    task_unlock(tsk);
    // Its children, every kernel thread, reap themselves.
    ignore_signals(tsk);
    set_cpus_allowed_ptr(tsk, cpu_all_mask);
    set_mems_allowed(node_states[N_MEMORY]);
    current->flags |= PF_NOFREEZE;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);

        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            struct kthread_create_info *create =
                list_entry(kthread_create_list.next, struct kthread_create_info, list);
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

void __init_kthread_worker(struct kthread_worker *worker, const char *name, void *key)
{
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    worker->task = nullptr;
    worker->current_work = nullptr;
}
EXPORT_SYMBOL_GPL(__init_kthread_worker);

// Serves one worker until the thread is stopped.
int kthread_worker_fn(void *worker_ptr)
{
    struct kthread_worker *worker = (struct kthread_worker *)worker_ptr;

    WARN_ON(worker->task);
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            spin_lock_irq(&worker->lock);
            worker->task = nullptr;
            spin_unlock_irq(&worker->lock);
            return 0;
        }

        struct kthread_work *work = nullptr;
        spin_lock_irq(&worker->lock);
        if (!list_empty(&worker->work_list)) {
            work = list_first_entry(&worker->work_list, struct kthread_work, node);
            list_del_init(&work->node);
        }
        worker->current_work = work;
        spin_unlock_irq(&worker->lock);

        if (work) {
            __set_current_state(TASK_RUNNING);
            work->func(work);
        } else if (!freezing(current)) {
            schedule();
        }
        try_to_freeze();
    }
}
EXPORT_SYMBOL_GPL(kthread_worker_fn);

// Worker lock held.
static void insert_kthread_work(struct kthread_worker *worker, struct kthread_work *work,
                                struct list_head *pos)
{
    lockdep_assert_held(&worker->lock);
    list_add_tail(&work->node, pos);
    work->worker = worker;
    if (likely(worker->task))
        wake_up_process(worker->task);
}

// Returns false, changing nothing, when the work is queued already.
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work)
{
    bool ret = false;
    unsigned long flags;
    spin_lock_irqsave(&worker->lock, flags);
    if (list_empty(&work->node)) {
        insert_kthread_work(worker, work, &worker->work_list);
        ret = true;
    }
    spin_unlock_irqrestore(&worker->lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(queue_kthread_work);

struct kthread_flush_work {
    struct kthread_work work;
    struct completion done;
};

static void kthread_flush_work_fn(struct kthread_work *work)
{
    struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);
    complete(&fwork->done);
}

// Waits until the last queued instance of the work has run.
void flush_kthread_work(struct kthread_work *work)
{
    struct kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);

    for (;;) {
        struct kthread_worker *worker = READ_ONCE(work->worker);
        if (!worker)
            return;
        spin_lock_irq(&worker->lock);
        if (work->worker != worker) {
            spin_unlock_irq(&worker->lock);
            continue;
        }
        bool noop = false;
        if (!list_empty(&work->node))
            insert_kthread_work(worker, &fwork.work, work->node.next);
        else if (worker->current_work == work)
            insert_kthread_work(worker, &fwork.work, worker->work_list.next);
        else
            noop = true;
        spin_unlock_irq(&worker->lock);
        if (!noop)
            wait_for_completion(&fwork.done);
        return;
    }
}
EXPORT_SYMBOL_GPL(flush_kthread_work);

// Waits until everything queued on the worker so far has run.
void flush_kthread_worker(struct kthread_worker *worker)
{
    struct kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    queue_kthread_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}
EXPORT_SYMBOL_GPL(flush_kthread_worker);

} // extern "C"
