// Threads of their own: the first frame, the switch and what each thread
// keeps across it (registers, preemption count, TLS descriptors, atomic
// kmaps), and the exit of a kernel thread.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/rcupdate.h>
#include <tovra/timer.h>
#include <tovra/syscalls.h>
#include <tovra/highmem.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/string.h>
#include <tovra/tracepoint.h>
#include <x86/process.h>
#include <x86/segment.h>
#include <x86/cacheflush.h>
#include <x86/pgtable.h>
#include <x86/ioport_bitmap.h>

extern "C" void ret_from_kernel_thread(void);

namespace {

// What a fresh thread saw of itself.
struct child_report {
    struct completion go;
    void *arg_seen;
    struct task_struct *self;
    bool ti_at_base, ti_task_ok, magic_ok, sp_in_stack, irqs_on;
    int preempt;
};

int report_child(void *arg)
{
    auto *r = (struct child_report *)arg;
    wait_for_completion(&r->go);
    unsigned long sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    struct task_struct *self = current;
    r->arg_seen = arg;
    r->self = self;
    r->ti_at_base = current_thread_info() == self->stack;
    r->ti_task_ok = current_thread_info()->task == self;
    r->magic_ok = *end_of_stack(self) == STACK_END_MAGIC;
    r->sp_in_stack = sp > (unsigned long)(end_of_stack(self) + 1) &&
                     sp < (unsigned long)self->stack + THREAD_SIZE;
    r->irqs_on = !irqs_disabled();
    r->preempt = preempt_count();
    return 0x5a;
}

} // namespace

KTEST(thread, kernel_thread_starts_in_fn_with_arg_and_exits_with_its_result)
{
    struct child_report r = {};
    init_completion(&r.go);
    DECLARE_COMPLETION_ONSTACK(exited);

    pid_t pid = kernel_thread(report_child, &r, CLONE_FS | CLONE_FILES | SIGCHLD);
    KASSERT(pid > 1, "pid=%d", pid);
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    KASSERT(p);
    KEXPECT(p->flags & PF_KTHREAD);
    KEXPECT_EQ(p->real_parent, current);
    KEXPECT_EQ(p->exit_signal, SIGCHLD);
    // It runs to its end once it may go on; do_exit completes vfork_done.
    locking_ktest::make_fifo(p, MAX_RT_PRIO - 1 - 10);
    p->vfork_done = &exited;
    complete(&r.go);
    wait_for_completion(&exited);

    KEXPECT_EQ(r.self, p);
    KEXPECT_EQ(r.arg_seen, &r);
    KEXPECT(r.ti_at_base && r.ti_task_ok, "thread_info is not at the stack base");
    KEXPECT(r.magic_ok, "no stack-end marker above thread_info");
    KEXPECT(r.sp_in_stack);
    KEXPECT(r.irqs_on);
    KEXPECT_EQ(r.preempt, 0);
    // Its parent does not ignore SIGCHLD: it stays a zombie until reaped.
    KEXPECT_EQ(sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>()), pid);
    KEXPECT_EQ(p->exit_code, 0x5a);
    KEXPECT_EQ(p->exit_state, EXIT_DEAD);
    // The reaper's reference goes after a grace period, the task's own at
    // its last switch.
    for (int i = 0; i < 100 && atomic_read(&p->usage) != 1; i++) {
        rcu_barrier();
        msleep(1);
    }
    KEXPECT_EQ(p->state, TASK_DEAD);
    KEXPECT_EQ(atomic_read(&p->usage), 1, "only this test's reference is left");
    rcu_read_lock();
    KEXPECT(!find_task_by_vpid(pid), "a reaped thread is still listed");
    rcu_read_unlock();
    put_task_struct(p);
}

namespace {

struct traced_child {
    struct completion go;
    bool flagged;
};

int note_tracing_flag(void *arg)
{
    auto *r = (struct traced_child *)arg;
    wait_for_completion(&r->go);
    r->flagged = test_thread_flag(TIF_SYSCALL_TRACEPOINT);
    return 0;
}

} // namespace

// While system calls are traced, a child of a kernel thread (which has no
// flag of its own to pass on) gets the tracing flag: it may exec a program,
// as /init and the helpers do, whose calls must be traced too.
KTEST(thread, a_kernel_threads_child_is_traced_while_system_calls_are)
{
    KASSERT(!current->mm && !test_thread_flag(TIF_SYSCALL_TRACEPOINT));
    struct traced_child r = {};
    init_completion(&r.go);
    DECLARE_COMPLETION_ONSTACK(exited);
    syscall_regfunc();
    pid_t pid = kernel_thread(note_tracing_flag, &r, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid <= 1)
        syscall_unregfunc();
    KASSERT(pid > 1, "pid=%d", pid);
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        p->vfork_done = &exited;
    rcu_read_unlock();
    if (!p)
        syscall_unregfunc();
    KASSERT(p);
    complete(&r.go);
    wait_for_completion(&exited);
    // Only now: the last hook's removal clears every task's flag.
    syscall_unregfunc();
    KEXPECT(r.flagged, "the child of a kernel thread was not traced");
    KEXPECT_EQ(sys_wait4(pid, user_ptr<int>(), 0, user_ptr<struct rusage>()), pid);
}

namespace {
int never_runs(void *arg)
{
    *(bool *)arg = true;
    return 0;
}
} // namespace

KTEST(thread, new_thread_starts_from_its_kernel_frame)
{
    bool ran = false;
    struct task_struct *k = kthread_create(never_runs, &ran, "frame-test");
    KASSERT(!IS_ERR(k));
    // Its creator may run on before it is off its CPU: wait until it is.
    KASSERT(wait_task_inactive(k, TASK_UNINTERRUPTIBLE));
    struct pt_regs *regs = task_pt_regs(k);
    unsigned long top = (unsigned long)k->stack + THREAD_SIZE;

    KEXPECT_EQ((unsigned long)k->stack % THREAD_SIZE, 0, "stack not 8 KiB aligned");
    KEXPECT_EQ(task_thread_info(k)->task, k);
    KEXPECT_EQ(*end_of_stack(k), STACK_END_MAGIC);
    KEXPECT_EQ(k->thread.sp0, top - 8, "the frame ends 8 bytes below the top");
    KEXPECT_EQ((unsigned long)(regs + 1), top - 8);
    // Switched out once, in the trampoline: its stack is inside the stack
    // and its resume address is the scheduler's.
    KEXPECT(k->thread.sp > (unsigned long)(end_of_stack(k) + 1) && k->thread.sp < top);
    KEXPECT_NE(k->thread.ip, (unsigned long)ret_from_kernel_thread);
    const struct { const char *what; unsigned long got, want; } frame[] = {
        { "cs", regs->cs, __KERNEL_CS },
        { "ds", regs->ds, __USER_DS },
        { "es", regs->es, __USER_DS },
        { "fs", regs->fs, __KERNEL_PERCPU },
        { "flags", regs->flags, 0x202 },
        { "orig_ax", regs->orig_ax, ~0UL },
    };
    for (const auto &f : frame)
        KEXPECT_EQ(f.got, f.want, "frame %s", f.what);

    KEXPECT_EQ(kthread_stop(k), -EINTR);
    KEXPECT(!ran);
}

namespace {

atomic_t iopl_raised, iopl_lowered;

PV_ABI void record_iopl_mask(unsigned mask)
{
    atomic_inc(mask ? &iopl_raised : &iopl_lowered);
}

int tell_and_sleep(void *arg)
{
    complete((struct completion *)arg);
    return wait_for_stop();
}

} // namespace

// A kernel in ring 1 cannot keep a thread's I/O privilege in the flags its
// switch restores: the switch hands the privilege to the host, and a new
// kernel thread's frame carries the kernel's own ring.
KTEST(thread, kernel_outside_ring_0_hands_the_io_privilege_over_at_switches)
{
    const unsigned int rpl = pv_info.kernel_rpl;
    auto *const native = pv_cpu_ops.set_iopl_mask;
    atomic_set(&iopl_raised, 0);
    atomic_set(&iopl_lowered, 0);
    DECLARE_COMPLETION_ONSTACK(ran);
    pv_cpu_ops.set_iopl_mask = record_iopl_mask;
    WRITE_ONCE(pv_info.kernel_rpl, 1);

    struct task_struct *k = kthread_create(tell_and_sleep, &ran, "iopl-test");
    unsigned long cs = 0;
    if (!IS_ERR(k)) {
        wait_task_inactive(k, TASK_UNINTERRUPTIBLE);
        cs = task_pt_regs(k)->cs;
        k->thread.iopl = X86_EFLAGS_IOPL;
        wake_up_process(k);
        wait_for_completion(&ran);
        wait_until_asleep(k);
        wait_task_inactive(k, 0);
    }
    WRITE_ONCE(pv_info.kernel_rpl, rpl);
    pv_cpu_ops.set_iopl_mask = native;

    KASSERT(!IS_ERR(k));
    KEXPECT_EQ(cs, (unsigned long)(__KERNEL_CS | 1));
    KEXPECT(atomic_read(&iopl_raised) >= 1, "not handed over at the switch in");
    KEXPECT(atomic_read(&iopl_lowered) >= 1, "not handed back at the switch out");
    KEXPECT_EQ(kthread_stop(k), 0);
}

namespace {

constexpr int PINGS = 200;

// Two threads take turns; each keeps values live across every switch and
// checks what must follow it.
struct pingpong {
    struct completion turn[2];
    struct completion done;
    struct desc_struct tls[2];
    int bad_regs[2], bad_current[2], bad_preempt[2], bad_irqs[2], bad_tls[2];
};
struct pinger {
    struct pingpong *pp;
    int me;
};

// The table of the CPU this runs on: a move to another CPU between finding
// the table and reading it would read another task's entry.
bool tls_loaded(const struct desc_struct *d)
{
    preempt_disable();
    const struct desc_struct *gdt = per_cpu(gdt_page, smp_processor_id()).gdt;
    bool loaded = gdt[GDT_ENTRY_TLS_MIN].a == d->a && gdt[GDT_ENTRY_TLS_MIN].b == d->b;
    preempt_enable();
    return loaded;
}

int pinger_fn(void *arg)
{
    auto *pi = (struct pinger *)arg;
    struct pingpong *pp = pi->pp;
    int me = pi->me;
    struct task_struct *self = current;
    const u32 seed = 0x1234567u * (u32)(me + 1);
    for (int i = 0; i < PINGS; i++) {
        // Values held in registers across the switch.
        u32 a = seed, b = seed ^ 0xdeadbeef, c = seed + 77, d = seed * 3;
        asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
        wait_for_completion(&pp->turn[me]);
        asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
        if (a != seed || b != (seed ^ 0xdeadbeef) || c != seed + 77 || d != seed * 3)
            pp->bad_regs[me]++;
        if (current != self)
            pp->bad_current[me]++;
        if (preempt_count())
            pp->bad_preempt[me]++;
        if (irqs_disabled())
            pp->bad_irqs[me]++;
        if (!tls_loaded(&pp->tls[me]))
            pp->bad_tls[me]++;
        complete(&pp->turn[!me]);
    }
    complete(&pp->done);
    return wait_for_stop();
}

} // namespace

KTEST(thread, switches_keep_registers_preemption_count_and_tls)
{
    static struct pingpong pp;
    memset(&pp, 0, sizeof(pp));
    for (int i = 0; i < 2; i++) {
        init_completion(&pp.turn[i]);
        // Data segments that nothing loads: only the descriptor table sees them.
        pp.tls[i] = gdt_entry(0xc0f2, 0x100000u * (i + 1), 0xfffff);
    }
    init_completion(&pp.done);
    struct pinger pi[2] = { { &pp, 0 }, { &pp, 1 } };
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_create(pinger_fn, &pi[i], "pinger/%d", i);
        KASSERT(!IS_ERR(t[i]));
        t[i]->thread.tls_array[0] = pp.tls[i];
        wake_up_process(t[i]);
    }
    complete(&pp.turn[0]);
    wait_for_completion(&pp.done);
    wait_for_completion(&pp.done);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(pp.bad_regs[i], 0, "thread %d", i);
        KEXPECT_EQ(pp.bad_current[i], 0, "thread %d", i);
        KEXPECT_EQ(pp.bad_preempt[i], 0, "thread %d", i);
        KEXPECT_EQ(pp.bad_irqs[i], 0, "thread %d", i);
        KEXPECT_EQ(pp.bad_tls[i], 0, "thread %d", i);
        KEXPECT_EQ(kthread_stop(t[i]), 0);
    }
    KEXPECT(tls_loaded(&current->thread.tls_array[0]));
}

namespace {

// Each thread holds an atomic kmap of its own page while the other runs.
struct kmap_pair {
    struct page *page[2];
    struct completion turn[2];
    struct completion done[2];
    bool own_seen_after_switch[2];
    bool slot_was_free[2];
};
struct kmap_arg {
    struct kmap_pair *kp;
    int me;
};

int kmap_holder(void *arg)
{
    auto *ka = (struct kmap_arg *)arg;
    struct kmap_pair *kp = ka->kp;
    int me = ka->me;
    wait_for_completion(&kp->turn[me]);
    // Both threads take slot 0 of this CPU.
    u8 *v = (u8 *)kmap_atomic_pfn(page_to_pfn(kp->page[me]));
    kp->slot_was_free[me] = v[0] == (u8)(0xa0 + me);
    complete(&kp->turn[!me]);
    if (me == 0)
        wait_for_completion(&kp->turn[me]);
    kp->own_seen_after_switch[me] = v[0] == (u8)(0xa0 + me) && v[4095] == (u8)(0xa0 + me);
    __kunmap_atomic(v);
    complete(&kp->done[me]);
    return wait_for_stop();
}

} // namespace

KTEST(thread, atomic_kmaps_are_the_tasks_across_switches)
{
    struct kmap_pair kp = {};
    for (int i = 0; i < 2; i++) {
        kp.page[i] = alloc_page(GFP_KERNEL);
        KASSERT(kp.page[i]);
        memset(page_address(kp.page[i]), 0xa0 + i, PAGE_SIZE);
        init_completion(&kp.turn[i]);
        init_completion(&kp.done[i]);
    }
    struct kmap_arg ka[2] = { { &kp, 0 }, { &kp, 1 } };
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_run(kmap_holder, &ka[i], "kmap/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    // Thread 0 maps and waits; thread 1 maps the same slot, checks it and
    // lets thread 0 read through its own mapping again.
    complete(&kp.turn[0]);
    wait_for_completion(&kp.done[1]);
    wait_for_completion(&kp.done[0]);
    for (int i = 0; i < 2; i++) {
        KEXPECT(kp.slot_was_free[i], "thread %d", i);
        KEXPECT(kp.own_seen_after_switch[i], "thread %d", i);
        KEXPECT_EQ(kthread_stop(t[i]), 0);
        __free_page(kp.page[i]);
    }
}

namespace {

// Thread 0 is switched out halfway through its unmap: the slot's entry
// cleared, the flush not yet done. Thread 1 then maps its own page into the
// same slot on the same CPU and must see that page, not thread 0's.
struct kmap_midway {
    struct page *page[2];
    struct completion cleared, read, done[2];
    bool own_seen[2];
};

int kmap_midway_holder(void *arg)
{
    auto *km = (struct kmap_midway *)arg;
    u8 *v = (u8 *)kmap_atomic_pfn(page_to_pfn(km->page[0]));
    km->own_seen[0] = v[0] == 0xd0 && v[PAGE_SIZE - 1] == 0xd0;
    unsigned int level;
    pte_t *ptep = lookup_address((unsigned long)v, &level);
    pte_t mapped = *ptep;
    // The unmap's first step, and a switch before its second.
    pte_clear(nullptr, (unsigned long)v, ptep);
    complete(&km->cleared);
    wait_for_completion(&km->read);
    set_pte(ptep, mapped);
    __kunmap_atomic(v);
    complete(&km->done[0]);
    return wait_for_stop();
}

int kmap_midway_other(void *arg)
{
    auto *km = (struct kmap_midway *)arg;
    wait_for_completion(&km->cleared);
    const u8 *v = (const u8 *)kmap_atomic_pfn(page_to_pfn(km->page[1]));
    km->own_seen[1] = v[0] == 0xd1 && v[PAGE_SIZE - 1] == 0xd1;
    __kunmap_atomic((void *)v);
    complete(&km->read);
    complete(&km->done[1]);
    return wait_for_stop();
}

} // namespace

KTEST(thread, atomic_kmap_slot_of_a_task_switched_out_mid_unmap_shows_the_next_page)
{
    struct kmap_midway km = {};
    init_completion(&km.cleared);
    init_completion(&km.read);
    for (int i = 0; i < 2; i++) {
        init_completion(&km.done[i]);
        km.page[i] = alloc_page(GFP_KERNEL);
        KASSERT(km.page[i]);
        memset(page_address(km.page[i]), 0xd0 + i, PAGE_SIZE);
    }
    int (*const fn[2])(void *) = { kmap_midway_holder, kmap_midway_other };
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_create(fn[i], &km, "kmap-midway/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], raw_smp_processor_id());
    }
    locking_ktest::wake_all(t, 2);
    for (int i = 0; i < 2; i++)
        wait_for_completion(&km.done[i]);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(kthread_stop(t[i]), 0);
        KEXPECT(km.own_seen[i], "thread %d read another page through its slot", i);
        __free_page(km.page[i]);
    }
}

namespace {

// A fair thread maps, reads and unmaps its page without pause; a FIFO one
// on the same CPU wakes from a short timer again and again, so that it
// preempts the other anywhere in the unmap, and reads its own page through
// the same slot. Only wakes that found the fair thread further on count as
// preemptions; a wake that did not doubles the sleep, one that did
// shortens it a little: a slow machine (or clock) takes longer sleeps,
// never fewer preemptions.
struct kmap_preempt {
    struct page *page[2];
    unsigned long rounds[2];
    unsigned long wrong[2];
    unsigned long preemptions;
    atomic_t stop;
    struct completion done[2];
};
struct kmap_preempt_arg {
    struct kmap_preempt *kp;
    int me;
};
constexpr unsigned long kmap_preemptions = 2000;

void kmap_read_own(struct kmap_preempt *kp, int me)
{
    const u8 *v = (const u8 *)kmap_atomic_pfn(page_to_pfn(kp->page[me]));
    bool own = v[0] == (u8)(0xc0 + me) && v[PAGE_SIZE - 1] == (u8)(0xc0 + me);
    __kunmap_atomic((void *)v);
    WRITE_ONCE(kp->rounds[me], kp->rounds[me] + 1);
    kp->wrong[me] += !own;
}

int kmap_preempt_fn(void *arg)
{
    auto *ka = (struct kmap_preempt_arg *)arg;
    struct kmap_preempt *kp = ka->kp;
    if (ka->me == 0) {
        while (!atomic_read(&kp->stop))
            kmap_read_own(kp, 0);
    } else {
        // Bounded against a fair thread that never runs.
        unsigned long sleep_us = 50;
        for (unsigned long wakes = 0; kp->preemptions < kmap_preemptions &&
                                      wakes < 4 * kmap_preemptions; wakes++) {
            unsigned long seen = READ_ONCE(kp->rounds[0]);
            // A few microseconds more or less each time, so that the
            // wakes do not keep landing at one point of the other's loop.
            unsigned long us = sleep_us + wakes * 7 % 32;
            usleep_range(us, us);
            kmap_read_own(kp, 1);
            if (READ_ONCE(kp->rounds[0]) != seen) {
                kp->preemptions++;
                sleep_us -= (sleep_us - 50) / 8;
            } else if (sleep_us < 20000) {
                sleep_us *= 2;
            }
        }
        atomic_set(&kp->stop, 1);
    }
    complete(&kp->done[ka->me]);
    return wait_for_stop();
}

} // namespace

KTEST(thread, atomic_kmap_slot_unmapped_by_a_preempted_task_shows_the_next_page)
{
    struct kmap_preempt kp = {};
    for (int i = 0; i < 2; i++) {
        kp.page[i] = alloc_page(GFP_KERNEL);
        KASSERT(kp.page[i]);
        memset(page_address(kp.page[i]), 0xc0 + i, PAGE_SIZE);
        init_completion(&kp.done[i]);
    }
    struct kmap_preempt_arg ka[2] = { { &kp, 0 }, { &kp, 1 } };
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_create(kmap_preempt_fn, &ka[i], "kmap-preempt/%d", i);
        KASSERT(!IS_ERR(t[i]));
        kthread_bind(t[i], raw_smp_processor_id());
    }
    locking_ktest::make_fifo(t[1], 10);
    locking_ktest::wake_all(t, 2);
    for (int i = 0; i < 2; i++)
        wait_for_completion(&kp.done[i]);
    KEXPECT_EQ(kp.preemptions, kmap_preemptions);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(kp.wrong[i], 0, "thread %d read another page through its slot in %lu of %lu maps", i,
                   kp.wrong[i], kp.rounds[i]);
        KEXPECT_EQ(kthread_stop(t[i]), 0);
        __free_page(kp.page[i]);
    }
}

KTEST(thread, start_up_tasks_have_their_numbers_and_names)
{
    KEXPECT_EQ(init_task.pid, 0);
    KEXPECT(!strcmp(init_task.comm, "swapper/0"), "comm=%s", init_task.comm);
    KEXPECT_EQ(init_task.stack, &init_thread_union);
    KEXPECT_EQ(*end_of_stack(&init_task), STACK_END_MAGIC);
    // The suites run in process 1.
    KEXPECT_EQ(current->pid, 1);
    KEXPECT(current->flags & PF_KTHREAD);
    KASSERT(kthreadd_task);
    KEXPECT_EQ(kthreadd_task->pid, 2);
    KEXPECT(!strcmp(kthreadd_task->comm, "kthreadd"), "comm=%s", kthreadd_task->comm);
    KEXPECT(kthreadd_task->flags & PF_NOFREEZE);
}

namespace {

struct wchan_sleep {
    struct completion asleep;
    bool stop;
};

noinline int wchan_sleeper(void *arg)
{
    auto *w = (struct wchan_sleep *)arg;
    complete(&w->asleep);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(w->stop) || kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

} // namespace

KTEST(thread, wait_channel_is_the_first_caller_outside_the_scheduler)
{
    struct wchan_sleep w;
    init_completion(&w.asleep);
    w.stop = false;
    struct task_struct *k = kthread_run(wchan_sleeper, &w, "wchan-test");
    KASSERT(!IS_ERR(k));
    wait_for_completion(&w.asleep);
    // It may not have reached its sleep yet: give it the CPU until it has.
    while (!wait_task_inactive(k, TASK_INTERRUPTIBLE))
        schedule_timeout_uninterruptible(1);
    unsigned long ip = get_wchan(k);
    KEXPECT(ip > (unsigned long)wchan_sleeper && ip < (unsigned long)wchan_sleeper + 256,
            "wchan %lx, sleeper at %lx", ip, (unsigned long)wchan_sleeper);
    KEXPECT_EQ(get_wchan(current), 0UL);
    KEXPECT_EQ(get_wchan(nullptr), 0UL);
    WRITE_ONCE(w.stop, true);
    KEXPECT_EQ(kthread_stop(k), 0);
}

// Hand-made frame chains on a task that never runs: the walk stays inside
// the stack and gives up after 17 frames.
KTEST(thread, wait_channel_walk_is_bounded_by_the_stack_and_17_frames)
{
    auto *t = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
    struct page *pg = alloc_pages(GFP_KERNEL, THREAD_SIZE_ORDER);
    KASSERT(t && pg);
    auto *st = (unsigned long *)page_address(pg);
    unsigned long base = (unsigned long)st;
    const unsigned long in_sched = (unsigned long)schedule + 1;
    const unsigned long outside = (unsigned long)wchan_sleeper + 1;
    const unsigned long words = THREAD_SIZE / sizeof(long);
    t->stack = st;
    t->state = TASK_INTERRUPTIBLE;

    // A chain of n frames from word 16 upwards, 4 words apart; the last
    // frame's return address is `last`.
    auto chain = [&](int n, unsigned long last) {
        memset(st, 0, THREAD_SIZE);
        st[8] = base + 16 * sizeof(long);    // the word switch_to pushed
        for (int i = 0; i < n; i++) {
            unsigned long *f = st + 16 + 4 * i;
            f[0] = base + (16 + 4 * (i + 1)) * sizeof(long);
            f[1] = i == n - 1 ? last : in_sched;
        }
        t->thread.sp = base + 8 * sizeof(long);
    };
    const struct {
        const char *name;
        int frames;
        unsigned long last, sp, want;
    } cases[] = {
        { "one frame outside", 1, outside, 0, outside },
        { "17th frame outside", 17, outside, 0, outside },
        { "18th frame outside: too deep", 18, outside, 0, 0 },
        { "every frame in the scheduler", 30, in_sched, 0, 0 },
        { "saved sp below the stack", 1, outside, base - 4, 0 },
        { "saved sp past the last word", 1, outside, base + THREAD_SIZE - 2, 0 },
    };
    for (const auto &c : cases) {
        chain(c.frames, c.last);
        if (c.sp)
            t->thread.sp = c.sp;
        KEXPECT_EQ(get_wchan(t), c.want, "%s", c.name);
    }
    // A frame pointer that leaves the stack, and one on the last two words.
    chain(2, outside);
    st[16] = base + THREAD_SIZE;
    KEXPECT_EQ(get_wchan(t), 0UL, "frame pointer above the stack");
    st[16] = base + THREAD_SIZE - sizeof(long);
    KEXPECT_EQ(get_wchan(t), 0UL, "frame pointer on the last word");
    // A frame that points at itself ends with the bound.
    chain(1, in_sched);
    st[16] = base + 16 * sizeof(long);
    KEXPECT_EQ(get_wchan(t), 0UL, "a loop");
    // The saved sp on the last word is still inside.
    chain(1, outside);
    st[words - 1] = base + 16 * sizeof(long);
    t->thread.sp = base + THREAD_SIZE - sizeof(long);
    KEXPECT_EQ(get_wchan(t), outside, "saved sp on the last word");
    // The saved pc is read only when its word lies inside the stack too.
    t->thread.sp = base + 8 * sizeof(long);
    st[11] = 0x1234;
    KEXPECT_EQ(thread_saved_pc(t), 0x1234UL);
    t->thread.sp = base + THREAD_SIZE - 3 * sizeof(long);
    KEXPECT_EQ(thread_saved_pc(t), 0UL, "fourth word past the stack");
    t->thread.sp = base - sizeof(long);
    KEXPECT_EQ(thread_saved_pc(t), 0UL, "saved sp below the stack");
    t->state = TASK_RUNNING;
    KEXPECT_EQ(get_wchan(t), 0UL, "a running task");
    __free_pages(pg, THREAD_SIZE_ORDER);
    kfree(t);
}
