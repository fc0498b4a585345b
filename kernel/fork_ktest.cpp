// Task creation, exit, reparenting, waiting and PID allocation, with
// kernel-made children of the case's thread (process 1, the reaper).
#include <tovra/ktest.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/completion.h>
#include <tovra/rcupdate.h>
#include <tovra/timer.h>
#include <tovra/syscalls.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>
#include <uapi/tovra/wait.h>
#include <uapi/tovra/personality.h>
#include <tovra/personality.h>
#include <tovra/module.h>
#include <tovra/percpu.h>
#include <tovra/string.h>
#include <tovra/ktest_threads.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/futex.h>
#include <tovra/ptrace.h>
#include <tovra/kthread.h>
#include <tovra/blkdev.h>
#include <tovra/sched/autogroup.h>
#include <tovra/ktest_mm.h>
#include <x86/paravirt_types.h>
#include "fork_internal.h"
#include "../security/cred_sandbox_ktest.h"

namespace {

long wait_pid(pid_t pid, int options = 0)
{
    return sys_wait4(pid, user_ptr<int>(), options, user_ptr<struct rusage>());
}


// A child that waits for its go, then exits with a code.
struct gated {
    struct completion go;
    int code;
};

int exit_with_code(void *arg)
{
    auto *g = (struct gated *)arg;
    wait_for_completion(&g->go);
    sys_exit(g->code);
    return 0;
}

int return_at_once(void *arg)
{
    return (int)(long)arg;
}

} // namespace

KTEST(proc, exit_codes_reach_the_parent_in_the_status_word)
{
    // exit keeps the low 8 bits of the code, shifted into bits 8-15.
    static const struct { int code; int status; } cases[] = {
        { 0, 0x0000 }, { 1, 0x0100 }, { 255, 0xff00 }, { 256 + 3, 0x0300 }, { -1, 0xff00 },
    };
    for (const auto &c : cases) {
        struct gated g;
        init_completion(&g.go);
        g.code = c.code;
        pid_t pid = kernel_thread(exit_with_code, &g, SIGCHLD);
        KASSERT(pid > 0, "pid=%d", pid);
        struct task_struct *p = find_get_task_by_vpid(pid);
        KASSERT(p);
        KEXPECT_EQ(p->real_parent, current);
        KEXPECT_EQ(wait_pid(pid, WNOHANG), 0L, "code=%d: not exited yet", c.code);
        complete(&g.go);
        KEXPECT_EQ(wait_pid(pid), (long)pid, "code=%d", c.code);
        KEXPECT_EQ(p->exit_code, c.status, "code=%d", c.code);
        KEXPECT_EQ(p->exit_state, EXIT_DEAD);
        rcu_read_lock();
        KEXPECT(!find_task_by_vpid(pid), "code=%d: a reaped child is still listed", c.code);
        rcu_read_unlock();
        put_task_struct(p);
    }
}

KTEST(proc, wait_refuses_bad_requests)
{
    static const struct { pid_t pid; int options; long result; } w4[] = {
        { -1, 0x10, -EINVAL },              // an unknown option
        { -1, WNOWAIT, -EINVAL },           // waitid's option only
        { -1, WNOHANG, -ECHILD },           // no children at all
        { 1, WNOHANG, -ECHILD },            // a process that is not a child
        { 0x7fffffff, 0, -ECHILD },         // no such process
        { (pid_t)0x80000000, WNOHANG, -ECHILD },  // the lowest group number
    };
    for (const auto &c : w4)
        KEXPECT_EQ(wait_pid(c.pid, c.options), c.result, "pid=%d options=%#x", c.pid, c.options);

    static const struct { int which; pid_t pid; int options; long result; } wid[] = {
        { P_ALL, 0, WNOHANG, -EINVAL },                 // none of the three events
        { P_ALL, 0, WEXITED | __WALL, -EINVAL },        // wait4's option only
        { P_PID, 0, WEXITED, -EINVAL },
        { P_PGID, -3, WEXITED, -EINVAL },
        { 3, 1, WEXITED, -EINVAL },
        { P_ALL, 0, WEXITED | WNOHANG, -ECHILD },
    };
    for (const auto &c : wid)
        KEXPECT_EQ(sys_waitid(c.which, c.pid, user_ptr<struct siginfo>(), c.options,
                              user_ptr<struct rusage>()),
                   c.result, "which=%d pid=%d options=%#x", c.which, c.pid, c.options);
}

KTEST(proc, clone_flag_combinations_are_refused_before_anything_is_made)
{
    static const unsigned long bad[] = {
        CLONE_THREAD | CLONE_VM,                    // a thread needs shared handlers
        CLONE_SIGHAND,                              // shared handlers need a shared space
        CLONE_NEWNS | CLONE_FS | CLONE_VM,
        CLONE_NEWUSER | CLONE_FS | CLONE_VM,
        CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID,
    };
    int threads = nr_threads;
    unsigned long forks = total_forks;
    for (unsigned long flags : bad)
        KEXPECT_EQ(do_fork(flags, (unsigned long)return_at_once, 0, user_ptr<int>(),
                           user_ptr<int>()),
                   (long)-EINVAL, "flags=%#lx", flags);
    KEXPECT_EQ(nr_threads, threads);
    KEXPECT_EQ(total_forks, forks);
}

namespace {

struct thread_limit_case {
    bool ran;
};

int set_ran(void *arg)
{
    ((struct thread_limit_case *)arg)->ran = true;
    return 0;
}

} // namespace

KTEST(proc, fork_fails_at_the_thread_limit)
{
    struct thread_limit_case c = {};
    int saved = max_threads;
    long ret;
    {
        ktest_other_cpus_parked parked;
        max_threads = nr_threads;
        ret = kernel_thread(set_ran, &c, SIGCHLD);
        max_threads = saved;
    }
    KEXPECT_EQ(ret, (long)-EAGAIN);
    if (ret > 0)
        wait_pid((pid_t)ret);
    KEXPECT(!c.ran);
    // One below the limit still works.
    pid_t pid = kernel_thread(set_ran, &c, SIGCHLD);
    KASSERT(pid > 0);
    KEXPECT_EQ(wait_pid(pid), (long)pid);
    KEXPECT(c.ran);
}

namespace {

struct vfork_case {
    bool exited_before_parent_went_on;
    volatile bool done;
};

int vfork_child(void *arg)
{
    auto *c = (struct vfork_case *)arg;
    msleep(20);
    c->done = true;
    return 0;
}

} // namespace

KTEST(proc, vfork_parent_waits_until_the_child_released_its_memory)
{
    struct vfork_case c = {};
    pid_t pid = kernel_thread(vfork_child, &c, CLONE_VFORK | SIGCHLD);
    KASSERT(pid > 0);
    KEXPECT(c.done, "the parent went on before its vfork child exited");
    KEXPECT_EQ(wait_pid(pid), (long)pid);
}

namespace {

// A middle process that starts a grandchild and dies first.
struct orphan_case {
    struct completion grandchild_made;
    struct completion grandchild_go;
    pid_t grandchild;
};

int grandchild_fn(void *arg)
{
    auto *c = (struct orphan_case *)arg;
    wait_for_completion(&c->grandchild_go);
    return 7 << 8;
}

int middle_fn(void *arg)
{
    auto *c = (struct orphan_case *)arg;
    c->grandchild = kernel_thread(grandchild_fn, c, SIGCHLD);
    complete(&c->grandchild_made);
    return 0;
}

} // namespace

KTEST(proc, orphans_go_to_the_reaper_and_are_waited_for_there)
{
    // The case runs in process 1, the initial namespace's reaper.
    KASSERT(task_active_pid_ns(current)->child_reaper == current->group_leader);
    struct orphan_case c;
    init_completion(&c.grandchild_made);
    init_completion(&c.grandchild_go);
    pid_t middle = kernel_thread(middle_fn, &c, SIGCHLD);
    KASSERT(middle > 0);
    wait_for_completion(&c.grandchild_made);
    KASSERT(c.grandchild > 0);
    struct task_struct *g = find_get_task_by_vpid(c.grandchild);
    KASSERT(g);
    KEXPECT_EQ(wait_pid(middle), (long)middle);
    // The middle process is gone: the grandchild is now ours.
    KEXPECT_EQ(g->real_parent, current);
    KEXPECT_EQ(g->parent, current);
    complete(&c.grandchild_go);
    KEXPECT_EQ(wait_pid(c.grandchild), (long)c.grandchild);
    KEXPECT_EQ(g->exit_code, 7 << 8);
    put_task_struct(g);
    KEXPECT_EQ(wait_pid(-1, WNOHANG), (long)-ECHILD);
}

namespace {

struct zombie_orphan_case {
    struct completion grandchild_dead;
    pid_t grandchild;
    struct task_struct *g;
};

int short_lived(void *arg)
{
    return 0;
}

// Leaves an unreaped zombie child behind.
int zombie_maker(void *arg)
{
    auto *c = (struct zombie_orphan_case *)arg;
    c->grandchild = kernel_thread(short_lived, nullptr, SIGCHLD);
    c->g = find_get_task_by_vpid(c->grandchild);
    while (c->g && c->g->exit_state != EXIT_ZOMBIE)
        msleep(1);
    return 0;
}

} // namespace

KTEST(proc, zombie_children_of_an_exiting_parent_reach_the_reaper)
{
    struct zombie_orphan_case c = {};
    pid_t middle = kernel_thread(zombie_maker, &c, SIGCHLD);
    KASSERT(middle > 0);
    KEXPECT_EQ(wait_pid(middle), (long)middle);
    KASSERT(c.g);
    // The reaper does not ignore SIGCHLD: it gets the zombie to reap.
    KEXPECT_EQ(c.g->real_parent, current);
    KEXPECT_EQ(c.g->exit_state, EXIT_ZOMBIE);
    KEXPECT_EQ(wait_pid(c.grandchild, WNOHANG), (long)c.grandchild);
    put_task_struct(c.g);
}

namespace {

struct group_case {
    struct completion thread_running;
    pid_t thread;
    struct task_struct *t;
    volatile bool thread_saw_kill;
};

int group_thread(void *arg)
{
    auto *c = (struct group_case *)arg;
    complete(&c->thread_running);
    while (!__fatal_signal_pending(current))
        msleep(1);
    c->thread_saw_kill = true;
    // Its own code is lost: the group's wins.
    do_exit(1 << 8);
}

int group_leader_fn(void *arg)
{
    auto *c = (struct group_case *)arg;
    c->thread = kernel_thread(group_thread, c, CLONE_THREAD | CLONE_SIGHAND);
    if (c->thread < 0)
        return 0x7f00;
    c->t = find_get_task_by_vpid(c->thread);
    wait_for_completion(&c->thread_running);
    do_group_exit(3 << 8);
}

} // namespace

KTEST(proc, group_exit_ends_every_thread_with_one_code)
{
    struct group_case c = {};
    init_completion(&c.thread_running);
    pid_t leader = kernel_thread(group_leader_fn, &c, SIGCHLD);
    KASSERT(leader > 0);
    struct task_struct *l = find_get_task_by_vpid(leader);
    KASSERT(l);
    // The leader is reported only once its last thread is gone.
    KEXPECT_EQ(wait_pid(leader), (long)leader);
    KASSERT(c.t);
    KEXPECT_EQ(c.t->tgid, leader);
    KEXPECT_EQ(c.t->exit_signal, -1);
    KEXPECT(c.thread_saw_kill);
    KEXPECT_EQ(c.t->exit_state, EXIT_DEAD);
    KEXPECT(l->signal->flags & SIGNAL_GROUP_EXIT);
    KEXPECT_EQ(l->signal->group_exit_code, 3 << 8);
    put_task_struct(c.t);
    put_task_struct(l);
}

KTEST(proc, pid_links_and_numbers_agree)
{
    pid_t pid = kernel_thread(return_at_once, nullptr, SIGCHLD);
    KASSERT(pid > 0);
    struct task_struct *p = find_get_task_by_vpid(pid);
    KASSERT(p);
    rcu_read_lock();
    struct pid *sp = find_vpid(pid);
    KEXPECT_EQ(pid_task(sp, PIDTYPE_PID), p);
    KEXPECT_EQ(pid_nr(sp), pid);
    KEXPECT_EQ(task_pid(p), sp);
    // A new process joins its creator's group and session.
    KEXPECT_EQ(task_pgrp(p), task_pgrp(current));
    KEXPECT_EQ(task_session(p), task_session(current));
    rcu_read_unlock();
    KEXPECT_EQ(task_tgid_nr_ns(p, &init_pid_ns), pid);
    KEXPECT_EQ(wait_pid(pid), (long)pid);
    KEXPECT(!pid_alive(p));
    KEXPECT_EQ(task_pid_vnr(p), 0, "an unhashed task has no number");
    put_task_struct(p);
    KEXPECT_EQ(sys_getpid(), (long)current->tgid);
    KEXPECT_EQ(sys_gettid(), (long)current->pid);
}

KTEST(proc, pid_numbers_wrap_above_the_reserved_range)
{
    struct pid_namespace *ns = copy_pid_ns(CLONE_NEWPID, &init_user_ns, &init_pid_ns);
    KASSERT(!IS_ERR(ns), "err=%ld", PTR_ERR(ns));
    KEXPECT_EQ(ns->level, 1U);

    struct pid *first = alloc_pid(ns);
    KASSERT(first);
    // Two numbers: one in the new namespace, one in the initial one.
    KEXPECT_EQ(first->level, 1U);
    KEXPECT_EQ(first->numbers[1].nr, 1);
    KEXPECT_EQ(pid_nr_ns(first, ns), 1);
    KEXPECT_EQ(pid_nr_ns(first, &init_pid_ns), first->numbers[0].nr);
    rcu_read_lock();
    KEXPECT_EQ(find_pid_ns(1, ns), first);
    KEXPECT_EQ(find_pid_ns(first->numbers[0].nr, &init_pid_ns), first);
    rcu_read_unlock();

    // After the cursor reaches the top, 1-299 stay unused.
    ns->last_pid = pid_max - 1;
    struct pid *second = alloc_pid(ns);
    KASSERT(second);
    KEXPECT_EQ(pid_nr_ns(second, ns), RESERVED_PIDS);
    free_pid(second);
    // The cursor's block is scanned again from the reserved range when the
    // top number is taken.
    auto *map = (unsigned long *)ns->pidmap[0].page;
    ns->last_pid = pid_max - 2;
    KASSERT(!test_and_set_bit(pid_max - 1, map));
    atomic_dec(&ns->pidmap[0].nr_free);
    struct pid *third = alloc_pid(ns);
    clear_bit(pid_max - 1, map);
    atomic_inc(&ns->pidmap[0].nr_free);
    KASSERT(third);
    KEXPECT_EQ(pid_nr_ns(third, ns), RESERVED_PIDS);
    // A freed number is not reused until the cursor comes round.
    struct pid *fourth = alloc_pid(ns);
    KASSERT(fourth);
    KEXPECT_EQ(pid_nr_ns(fourth, ns), RESERVED_PIDS + 1);
    free_pid(fourth);
    struct pid *fifth = alloc_pid(ns);
    KASSERT(fifth);
    KEXPECT_EQ(pid_nr_ns(fifth, ns), RESERVED_PIDS + 2);
    free_pid(fifth);

    // Everything from 300 up taken: the allocation fails and takes nothing.
    int marked = 0;
    for (int nr = RESERVED_PIDS; nr < pid_max; nr++)
        if (!test_and_set_bit(nr, map))
            marked++;
    atomic_sub(marked, &ns->pidmap[0].nr_free);
    int free_before = atomic_read(&init_pid_ns.pidmap[0].nr_free);
    KEXPECT(!alloc_pid(ns));
    KEXPECT_EQ(atomic_read(&init_pid_ns.pidmap[0].nr_free), free_before);
    for (int nr = RESERVED_PIDS + 1; nr < pid_max; nr++)
        clear_bit(nr, map);
    atomic_add(marked, &ns->pidmap[0].nr_free);

    free_pid(third);
    free_pid(first);
    put_pid_ns(ns);
    rcu_barrier();
}

// A namespace that stopped taking members refuses even its first number,
// and the proc mount made for that number goes with it.
KTEST(proc, a_closed_namespace_refuses_its_init_and_keeps_no_proc_mount)
{
    struct pid_namespace *ns = copy_pid_ns(CLONE_NEWPID, &init_user_ns, &init_pid_ns);
    KASSERT(!IS_ERR(ns));
    disable_pid_allocation(ns);
    int free_before = atomic_read(&init_pid_ns.pidmap[0].nr_free);
    KEXPECT(!alloc_pid(ns));
    KEXPECT(!ns->proc_mnt, "the proc mount of the refused init was kept");
    KEXPECT_EQ(atomic_read(&init_pid_ns.pidmap[0].nr_free), free_before);
    KEXPECT_EQ(next_pidmap(ns, 0), -1, "the refused number is given back");
    put_pid_ns(ns);
    rcu_barrier();
}

KTEST(proc, next_pidmap_walks_numbers_in_use)
{
    struct pid_namespace *ns = copy_pid_ns(CLONE_NEWPID, &init_user_ns, &init_pid_ns);
    KASSERT(!IS_ERR(ns));
    struct pid *a = alloc_pid(ns);
    struct pid *b = alloc_pid(ns);
    KASSERT(a && b);
    KEXPECT_EQ(next_pidmap(ns, 0), 1);
    KEXPECT_EQ(next_pidmap(ns, 1), 2);
    KEXPECT_EQ(next_pidmap(ns, 2), -1);
    KEXPECT_EQ(next_pidmap(ns, PID_MAX_LIMIT), -1);
    rcu_read_lock();
    KEXPECT_EQ(find_ge_pid(2, ns), b);
    KEXPECT(!find_ge_pid(3, ns));
    rcu_read_unlock();
    free_pid(b);
    free_pid(a);
    put_pid_ns(ns);
    rcu_barrier();
}

namespace {

int wait_gate(void *arg)
{
    wait_for_completion((struct completion *)arg);
    return 0;
}

} // namespace

KTEST(proc, wait_options_select_children_by_exit_signal)
{
    // Which waits see a child with each exit signal.
    static const struct { unsigned long csignal; unsigned int options; bool seen; } cases[] = {
        { SIGCHLD, 0, true },  { SIGCHLD, __WCLONE, false }, { SIGCHLD, __WALL, true },
        { 0, 0, false },       { 0, __WCLONE, true },        { 0, __WALL, true },
        { SIGUSR1, 0, false }, { SIGUSR1, __WCLONE, true },
    };
    for (const auto &c : cases) {
        struct completion go;
        init_completion(&go);
        pid_t pid = kernel_thread(wait_gate, &go, c.csignal);
        KASSERT(pid > 0, "pid=%d", pid);
        KEXPECT_EQ(wait_pid(pid, (int)c.options | WNOHANG), c.seen ? 0L : (long)-ECHILD,
                   "signal=%lu options=%#x", c.csignal, c.options);
        complete(&go);
        KEXPECT_EQ(wait_pid(pid, (int)__WALL), (long)pid);
    }
}

namespace {

struct subreaper_case {
    struct completion made;
    struct completion go;
    pid_t middle, leaf;
    struct task_struct *leaf_task;
};

int leaf_fn(void *arg)
{
    wait_for_completion(&((struct subreaper_case *)arg)->go);
    return 0;
}

int sub_middle_fn(void *arg)
{
    auto *c = (struct subreaper_case *)arg;
    c->leaf = kernel_thread(leaf_fn, c, SIGCHLD);
    c->leaf_task = find_get_task_by_vpid(c->leaf);
    complete(&c->made);
    return 0;
}

// A sub-reaper whose grandchild loses its parent adopts it.
int subreaper_fn(void *arg)
{
    auto *c = (struct subreaper_case *)arg;
    current->signal->is_child_subreaper = 1;
    c->middle = kernel_thread(sub_middle_fn, c, SIGCHLD);
    wait_for_completion(&c->made);
    if (wait_pid(c->middle) != c->middle)
        return 1 << 8;
    bool adopted = c->leaf_task && c->leaf_task->real_parent == current;
    complete(&c->go);
    if (wait_pid(c->leaf) != c->leaf)
        return 2 << 8;
    return adopted ? 0 : 3 << 8;
}

} // namespace

KTEST(proc, orphans_go_to_the_nearest_sub_reaper)
{
    struct subreaper_case c = {};
    init_completion(&c.made);
    init_completion(&c.go);
    pid_t pid = kernel_thread(subreaper_fn, &c, SIGCHLD);
    KASSERT(pid > 0);
    struct task_struct *p = find_get_task_by_vpid(pid);
    KASSERT(p);
    KEXPECT_EQ(wait_pid(pid), (long)pid);
    KEXPECT_EQ(p->exit_code, 0, "1: middle not reaped, 2: leaf not reaped, 3: not adopted");
    put_task_struct(p);
    if (c.leaf_task)
        put_task_struct(c.leaf_task);
}

namespace {

// A process of two threads whose second thread traces a child of the case:
// the leader reaps the tracee while the tracing thread leaves.
struct traced_reap {
    struct gated tracee_gate;
    struct completion tracer_ready;
    struct completion tracer_leave;
    struct completion reap_now;
    struct task_struct *tracer;
    struct task_struct *tracee_task;
    pid_t tracee;
    long waited;
};

struct traced_reap *traced_reap_case;

int tracing_thread_fn(void *arg)
{
    auto *c = (struct traced_reap *)arg;
    get_task_struct(current);
    c->tracer = current;
    complete(&c->tracer_ready);
    wait_for_completion(&c->tracer_leave);
    return 0;
}

int reaping_leader_fn(void *arg)
{
    auto *c = (struct traced_reap *)arg;
    if (kernel_thread(tracing_thread_fn, c, CLONE_THREAD | CLONE_SIGHAND) < 0) {
        complete(&c->tracer_ready);
        return 1 << 8;
    }
    wait_for_completion(&c->reap_now);
    c->waited = wait_pid(c->tracee, (int)__WALL);
    // Without the hook's turn the tracing thread still waits.
    complete(&c->tracer_leave);
    return 0;
}

// Between the reap and the unlink: the tracing thread exits, and its exit
// unlinks the tracee it leaves behind.
void tracer_leaves_during_reap(struct task_struct *p)
{
    if (p != traced_reap_case->tracee_task)
        return;
    complete(&traced_reap_case->tracer_leave);
    sleep_until([&] { return !READ_ONCE(p->ptrace); }, 60);
}

} // namespace

KTEST(proc, a_tracee_reaped_while_its_tracing_thread_leaves_goes_back_to_its_parent)
{
    struct traced_reap c = {};
    init_completion(&c.tracee_gate.go);
    init_completion(&c.tracer_ready);
    init_completion(&c.tracer_leave);
    init_completion(&c.reap_now);
    c.tracee_gate.code = 5;
    c.tracee = kernel_thread(exit_with_code, &c.tracee_gate, SIGCHLD);
    KASSERT(c.tracee > 0);
    struct task_struct *tracee = find_get_task_by_vpid(c.tracee);
    KASSERT(tracee);
    pid_t group = kernel_thread(reaping_leader_fn, &c, SIGCHLD);
    KASSERT(group > 0);
    wait_for_completion(&c.tracer_ready);
    KASSERT(c.tracer, "the tracing thread was made");

    write_lock(&tasklist_lock);
    tracee->ptrace = PT_PTRACED;
    __ptrace_link(tracee, c.tracer);
    write_unlock(&tasklist_lock);
    complete(&c.tracee_gate.go);
    // Traced, it stays a zombie for its tracer.
    KEXPECT(sleep_until([&] { return READ_ONCE(tracee->exit_state) == EXIT_ZOMBIE; }, 60));

    c.tracee_task = tracee;
    traced_reap_case = &c;
    WRITE_ONCE(wait_reap_traced_hook, tracer_leaves_during_reap);
    complete(&c.reap_now);
    KEXPECT_EQ(wait_pid(group), (long)group);
    WRITE_ONCE(wait_reap_traced_hook, nullptr);
    KEXPECT_EQ(c.waited, (long)c.tracee, "the tracer's group reaped it");
    KEXPECT_EQ(READ_ONCE(tracee->ptrace), 0U);
    KEXPECT_EQ(wait_pid(c.tracee, WNOHANG), (long)c.tracee, "the real parent is told of it");
    put_task_struct(c.tracer);
    put_task_struct(tracee);
}

namespace {

struct domain_child {
    struct completion go;
    bool leave_domain;
};

int domain_child_fn(void *arg)
{
    auto *c = (struct domain_child *)arg;
    wait_for_completion(&c->go);
    if (c->leave_domain)
        set_personality(PER_TOVRA);
    return 0;
}

} // namespace

KTEST(proc, children_hold_their_execution_domain_owner)
{
    // A domain of a module: each task under it holds one reference, taken
    // by fork and dropped by exit or by a change of personality.
    static struct module mod;
    mod = {};
    strlcpy(mod.name, "kt_domain", sizeof(mod.name));
    mod.state = MODULE_STATE_LIVE;
    mod.refptr = (struct module_ref *)__alloc_percpu(sizeof(struct module_ref), 4);
    KASSERT(mod.refptr);
    static struct exec_domain dom;
    dom = {};
    dom.name = "kt_domain";
    dom.pers_low = dom.pers_high = PER_RISCOS;
    dom.signal_map = dom.signal_invmap = default_exec_domain.signal_map;
    dom.module = &mod;
    KASSERT(register_exec_domain(&dom) == 0);
    unsigned int saved = current->personality;
    set_personality(PER_RISCOS);
    KEXPECT_EQ(current_thread_info()->exec_domain, &dom);
    KEXPECT_EQ(module_refcount(&mod), 1UL);

    struct domain_child stays = {}, leaves = {};
    init_completion(&stays.go);
    init_completion(&leaves.go);
    leaves.leave_domain = true;
    pid_t a = kernel_thread(domain_child_fn, &stays, SIGCHLD);
    pid_t b = kernel_thread(domain_child_fn, &leaves, SIGCHLD);
    KASSERT(a > 0 && b > 0, "a=%d b=%d", a, b);
    KEXPECT_EQ(module_refcount(&mod), 3UL, "one each for the parent and two children");
    complete(&stays.go);
    KEXPECT_EQ(wait_pid(a), (long)a);
    KEXPECT_EQ(module_refcount(&mod), 2UL, "exit drops the child's reference");
    complete(&leaves.go);
    KEXPECT_EQ(wait_pid(b), (long)b);
    KEXPECT_EQ(module_refcount(&mod), 1UL, "a personality change drops it once");

    // An owner on its way out refuses new users: the fork fails, nothing kept.
    mod.state = MODULE_STATE_GOING;
    long ret = kernel_thread(return_at_once, nullptr, SIGCHLD);
    KEXPECT_EQ(ret, (long)-EAGAIN);
    if (ret > 0)
        wait_pid((pid_t)ret);
    KEXPECT_EQ(module_refcount(&mod), 1UL);
    mod.state = MODULE_STATE_LIVE;

    set_personality(saved);
    KEXPECT_EQ(module_refcount(&mod), 0UL);
    KEXPECT_EQ(unregister_exec_domain(&dom), 0);
    free_percpu(mod.refptr);
}

namespace {

// A robust list in kernel memory whose one futex names the dying task.
struct robust_death {
    struct robust_list_head head;
    struct robust_list entry;
    u32 futex;
};
robust_death rd;
u32 rd_tid;

// Dies inside a kernel-address section, as a task does that oopsed there.
int die_with_kernel_limit(void *)
{
    rd.head.list.next = &rd.entry;
    rd.entry.next = &rd.head.list;
    rd.head.futex_offset = (long)(offsetof(robust_death, futex) - offsetof(robust_death, entry));
    rd.head.list_op_pending = nullptr;
    rd_tid = (u32)task_pid_vnr(current);
    rd.futex = rd_tid;
    current->robust_list = user_ptr<struct robust_list_head>((unsigned long)&rd.head);
    set_fs(KERNEL_DS);
    do_exit(0);
}

} // namespace

// Exit takes the user limit back first: the robust list names kernel
// memory, which the dying task must not mark as its own futex.
KTEST(proc, exit_under_a_kernel_limit_leaves_kernel_memory_alone)
{
    struct ktest_thread_end end;
    KEXPECT_EQ(ktest_run_in_thread(die_with_kernel_limit, nullptr, "kds_exit", &end), 0);
    KEXPECT(end.ended && !end.returned, "the thread ended in do_exit");
    KEXPECT_EQ(rd.futex, rd_tid, "the futex word is unchanged");
}

namespace {

// Enters exit as a task does that faulted inside its own exit.
int exit_inside_exit(void *)
{
    current->flags |= PF_EXITING | PF_FREEZER_SKIP;
    do_exit(0);
}

struct task_struct *reexit_task;
bool reexit_released;

bool release_reexit_task(struct task_struct *tsk)
{
    return tsk == READ_ONCE(reexit_task) && READ_ONCE(reexit_released);
}

} // namespace

// A wake-up of a task parked after a fault inside its exit must not run the
// rest of the exit on it: the thread goes back to sleep and its group stays
// live. The case then lets its thread finish (the test-only release), so
// that no task stays asleep for good.
KTEST(proc, a_task_that_exits_inside_its_exit_sleeps_through_a_wake_up)
{
    WRITE_ONCE(reexit_released, false);
    struct task_struct *t = kthread_create(exit_inside_exit, nullptr, "ktest-reexit");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    WRITE_ONCE(reexit_task, t);
    WRITE_ONCE(exit_recursion_release_hook, release_reexit_task);
    wake_up_process(t);
    auto parked = [t] {
        return (READ_ONCE(t->flags) & PF_EXITPIDONE) &&
               READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(t->on_rq) &&
               !READ_ONCE(t->on_cpu);
    };
    bool was_parked = sleep_until(parked, 60);
    KEXPECT(was_parked);
    if (was_parked) {
        unsigned long switches = READ_ONCE(t->nvcsw);
        KEXPECT(wake_up_process(t));
        // A second pass through exit drops the group's live count before
        // its first sleep; the sound path only sleeps again.
        KEXPECT(sleep_until([&] {
            return READ_ONCE(t->nvcsw) != switches || atomic_read(&t->signal->live) == 0;
        }, 60));
        bool still_live = atomic_read(&t->signal->live) == 1;
        KEXPECT(still_live, "the woken task went on with its exit");
        KEXPECT_EQ(READ_ONCE(t->exit_state), 0);
        if (still_live)
            KEXPECT(sleep_until(parked, 60));
    }
    WRITE_ONCE(reexit_released, true);
    wake_up_process(t);
    KEXPECT(sleep_until([t] { return READ_ONCE(t->exit_state) != 0; }, 60));
    WRITE_ONCE(exit_recursion_release_hook, nullptr);
    WRITE_ONCE(reexit_task, nullptr);
    put_task_struct(t);
}

namespace {

struct cpu_limit_child {
    cputime_t prof_expires;
    int running;
};

int note_cpu_limit(void *arg)
{
    auto *c = (struct cpu_limit_child *)arg;
    c->prof_expires = current->signal->cputime_expires.stime;
    c->running = current->signal->cputimer.running;
    return 0;
}

} // namespace

// A new process's CPU limit arms its group timer in jiffies; a limit whose
// jiffies do not fit a word never expires rather than wrapping to an early
// (or no) expiry.
KTEST(proc, a_long_cpu_limit_is_inherited_without_wrapping)
{
    // All far beyond what the case's own process has used.
    static const unsigned long limits[] = {
        10000000UL, 0xFFFFFFFFUL / HZ, 0xFFFFFFFFUL / HZ + 1, 0x80000000UL, RLIM_INFINITY - 1,
    };
    struct rlimit *rlim = &current->signal->rlim[RLIMIT_CPU];
    task_lock(current->group_leader);
    struct rlimit saved = *rlim;
    task_unlock(current->group_leader);
    for (unsigned long secs : limits) {
        struct cpu_limit_child c = {};
        task_lock(current->group_leader);
        rlim->rlim_cur = secs;
        task_unlock(current->group_leader);
        pid_t pid = kernel_thread(note_cpu_limit, &c, SIGCHLD);
        task_lock(current->group_leader);
        *rlim = saved;
        task_unlock(current->group_leader);
        KASSERT(pid > 0);
        KEXPECT_EQ(wait_pid(pid), (long)pid);
        u64 jiffies_wanted = (u64)secs * HZ;
        u64 word = jiffies_wanted > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : jiffies_wanted;
        KEXPECT_EQ((u64)c.prof_expires, word, "limit %lu s", secs);
        KEXPECT_EQ(c.running, 1);
    }
}

namespace {

atomic_t plug_cb_ran;

// Only counts: the last hand-over may come with preemption off.
void count_plug_cb(struct blk_plug_cb *, bool)
{
    atomic_inc(&plug_cb_ran);
}

struct blk_plug_cb plugged_work = { LIST_HEAD_INIT(plugged_work.list), count_plug_cb, nullptr };

// Exits with work still held in its plug.
int exit_with_plugged_work(void *)
{
    struct blk_plug plug;
    blk_start_plug(&plug);
    list_add(&plugged_work.list, &plug.cb_list);
    do_exit(0);
}

} // namespace

// Exit warns of a plug left holding work; the work is still handed over
// when the task goes to sleep for the last time.
KTEST(proc, exit_warns_of_work_left_in_a_plug)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    atomic_set(&plug_cb_ran, 0);
    struct ktest_thread_end end;
    KEXPECT_EQ(ktest_run_in_thread(exit_with_plugged_work, nullptr, "plug_exit", &end), 0);
    KEXPECT(end.ended && !end.returned, "the thread ended in do_exit");
    // Handed over at a sleep of the exit, perhaps its very last.
    KEXPECT(sleep_until([] { return atomic_read(&plug_cb_ran) == 1; }, 60));
}

namespace {

// A fork held after its unlocked look at the thread limit.
struct limit_race {
    struct task_struct *forker;
    struct completion in_window;
    struct completion go;
    struct completion done;
    struct completion reaped;
    struct thread_limit_case child;
    long ret;
};
limit_race *limit_race_state;

void hold_fork_past_limit_check(struct task_struct *)
{
    limit_race *r = READ_ONCE(limit_race_state);
    if (!r || current != r->forker)
        return;
    complete(&r->in_window);
    wait_for_completion(&r->go);
}

int fork_through_window(void *arg)
{
    auto *r = (limit_race *)arg;
    r->ret = kernel_thread(set_ran, &r->child, SIGCHLD);
    complete(&r->done);
    // After the case let the other CPUs go: the child may start on one.
    if (r->ret > 0)
        wait_pid((pid_t)r->ret);
    complete(&r->reaped);
    return 0;
}

} // namespace

// The thread limit holds against a fork that took the last place while
// another fork was between its first look at the count and its linking.
KTEST(proc, the_thread_limit_holds_for_racing_forks)
{
    static limit_race r;
    r = {};
    init_completion(&r.in_window);
    init_completion(&r.go);
    init_completion(&r.done);
    init_completion(&r.reaped);
    WRITE_ONCE(limit_race_state, &r);
    WRITE_ONCE(fork_sched_forked_hook, hold_fork_past_limit_check);
    struct task_struct *t = kthread_create(fork_through_window, &r, "ktest-limit-race");
    KASSERT(!IS_ERR(t));
    r.forker = t;
    kthread_bind(t, raw_smp_processor_id());
    wake_up_process(t);
    wait_for_completion(&r.in_window);

    struct thread_limit_case late = {};
    int saved = max_threads;
    long late_ret;
    {
        ktest_other_cpus_parked parked;
        // One place left, which this fork takes while the held one waits.
        max_threads = nr_threads + 1;
        late_ret = kernel_thread(set_ran, &late, SIGCHLD);
        complete(&r.go);
        wait_for_completion(&r.done);
        max_threads = saved;
    }
    WRITE_ONCE(fork_sched_forked_hook, nullptr);
    WRITE_ONCE(limit_race_state, nullptr);
    wait_for_completion(&r.reaped);
    KEXPECT(late_ret > 0, "fork: %ld", late_ret);
    if (late_ret > 0)
        KEXPECT_EQ(wait_pid((pid_t)late_ret), late_ret);
    KEXPECT_EQ(r.ret, (long)-EAGAIN);
    KEXPECT(!r.child.ran);
}

namespace {

struct user_struct *nproc_race_user;

// Another process of the user starts while this fork is between its first
// look at the process limit and its count.
void take_the_last_process_place(struct task_struct *)
{
    if (struct user_struct *u = READ_ONCE(nproc_race_user); u && current_user() == u)
        atomic_inc(&u->processes);
}

} // namespace

// The process limit holds for a fork that passed its first look at the
// count while another process took the last place: the raise refuses it.
KTEST(proc, the_process_limit_holds_for_a_fork_between_its_check_and_its_count)
{
    constexpr uid_t uid = 0x3f410;
    unsigned long saved_limit = current->signal->rlim[RLIMIT_NPROC].rlim_cur;
    struct thread_limit_case c = {};
    long raced, spare;
    struct user_struct *u;
    {
        cred_sandbox sandbox;
        KASSERT(sandbox.ok());
        // All three IDs leave root: no capability is left to pass the limit.
        KASSERT(sys_setresuid(uid, uid, uid) == 0);
        u = current_user();
        KASSERT(u != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN));
        // Room for one more process of the user.
        current->signal->rlim[RLIMIT_NPROC].rlim_cur =
            (unsigned long)atomic_read(&u->processes) + 1;
        WRITE_ONCE(nproc_race_user, u);
        WRITE_ONCE(fork_nproc_checked_hook, take_the_last_process_place);
        raced = kernel_thread(set_ran, &c, SIGCHLD);
        WRITE_ONCE(fork_nproc_checked_hook, nullptr);
        WRITE_ONCE(nproc_race_user, nullptr);
        KEXPECT_EQ(raced, (long)-EAGAIN);
        KEXPECT_EQ((unsigned long)atomic_read(&u->processes),
                   current->signal->rlim[RLIMIT_NPROC].rlim_cur, "no count left behind");
        // Once the other process is gone, its place is this fork's again.
        atomic_dec(&u->processes);
        spare = kernel_thread(set_ran, &c, SIGCHLD);
        KEXPECT(spare > 0, "fork: %ld", spare);
        current->signal->rlim[RLIMIT_NPROC].rlim_cur = saved_limit;
        // The sandbox puts root's records back without counting.
        atomic_dec(&u->processes);
        atomic_inc(&root_user.processes);
    }
    if (raced > 0)
        wait_pid((pid_t)raced);
    if (spare > 0)
        KEXPECT_EQ(wait_pid((pid_t)spare), spare);
    current->signal->rlim[RLIMIT_NPROC].rlim_cur = saved_limit;
}

namespace {

struct mm_struct *dup_hook_watched, *dup_hook_old, *dup_hook_new;
int dup_hook_calls;
bool dup_hook_locked;

// Other forks may pass meanwhile: only copies of the case's space count.
PV_ABI void count_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm)
{
    if (oldmm != READ_ONCE(dup_hook_watched))
        return;
    // Called with both spaces' mmap_sem held for writing.
    dup_hook_locked = rwsem_is_locked(&oldmm->mmap_sem) && rwsem_is_locked(&mm->mmap_sem);
    dup_hook_old = oldmm;
    dup_hook_new = mm;
    dup_hook_calls++;
}

int sleep_until_stopped(void *)
{
    return wait_for_stop();
}

} // namespace

KTEST(proc, a_copied_address_space_reaches_the_architecture_hook)
{
    ktest_mm::test_space space;
    KASSERT(space);
    // A thread that never ran: its space fields are only ours to borrow.
    struct task_struct *t = kthread_create(sleep_until_stopped, nullptr, "ktest_dupmm");
    KASSERT(!IS_ERR(t));
    struct mm_struct *saved_mm = t->mm, *saved_active = t->active_mm;
    auto saved_hook = pv_mmu_ops.dup_mmap;
    dup_hook_calls = 0;
    WRITE_ONCE(dup_hook_watched, space.mm());
    WRITE_ONCE(pv_mmu_ops.dup_mmap, count_dup_mmap);
    int err = copy_mm(0, t);
    WRITE_ONCE(pv_mmu_ops.dup_mmap, saved_hook);
    WRITE_ONCE(dup_hook_watched, nullptr);
    KEXPECT_EQ(err, 0);
    struct mm_struct *copy = t->mm;
    KEXPECT(copy && copy != space.mm());
    KEXPECT_EQ(dup_hook_calls, 1);
    KEXPECT_EQ(dup_hook_old, space.mm());
    KEXPECT_EQ(dup_hook_new, copy);
    KEXPECT(dup_hook_locked);
    t->mm = saved_mm;
    t->active_mm = saved_active;
    if (copy)
        mmput(copy);
    kthread_stop(t);
}
