// The hardware-breakpoint suite: admission against the four slots per CPU
// (CPU-bound breakpoints, the busiest task, a task pinned to one CPU,
// refused types), the checks and encodings of settings, and real hits of
// write, read and execution breakpoints on this CPU's debug registers,
// delivered to the event's handler.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/uaccess.h>
#include <x86/debugreg.h>
#include <x86/ptrace.h>
#include <x86/user_regs.h>
#include <tovra/string.h>

namespace {

// A breakpoint event as the event core hands it to the PMU, zeroed.
struct fake_bp {
    struct perf_event *ev;
    bool reserved = false;
    fake_bp(int cpu, struct task_struct *task, u32 type = HW_BREAKPOINT_W, u64 addr = 0x1000,
            u64 len = HW_BREAKPOINT_LEN_4)
    {
        ev = (struct perf_event *)kzalloc(sizeof(*ev), GFP_KERNEL);
        if (!ev)
            return;
        ev->cpu = cpu;
        ev->hw.bp_target = task;
        INIT_LIST_HEAD(&ev->hw.bp_list);
        ev->attr.type = PERF_TYPE_BREAKPOINT;
        ev->attr.bp_type = type;
        ev->attr.bp_addr = addr;
        ev->attr.bp_len = len;
    }
    ~fake_bp()
    {
        if (reserved)
            release_bp_slot(ev);
        kfree(ev);
    }
    fake_bp(const fake_bp &) = delete;
    fake_bp &operator=(const fake_bp &) = delete;
    int reserve()
    {
        int err = reserve_bp_slot(ev);
        reserved = !err;
        return err;
    }
    void release()
    {
        if (reserved)
            release_bp_slot(ev);
        reserved = false;
    }
};

// Two tasks of our own to bind breakpoints to: the case's and its parent's.
struct task_struct *task_a()
{
    return current;
}

struct task_struct *task_b()
{
    return current->real_parent;
}

int last_cpu()
{
    return (int)nr_cpu_ids - 1;
}

// After a case: every CPU takes four breakpoints of its own again, so the
// histogram and the task list hold nothing left over.
bool all_slots_free()
{
    bool ok = true;
    int cpu;
    for_each_possible_cpu(cpu) {
        fake_bp b0(cpu, nullptr), b1(cpu, nullptr), b2(cpu, nullptr), b3(cpu, nullptr),
            b4(cpu, nullptr);
        ok &= !b0.reserve() && !b1.reserve() && !b2.reserve() && !b3.reserve();
        ok &= b4.reserve() == -ENOSPC;
    }
    return ok;
}

} // namespace

// Four on CPU 0: a fifth there, and any task breakpoint (CPU 0 is in every
// task's set), are refused; another CPU still has room.
KTEST(hw_breakpoint, cpu_bound_slots)
{
    KASSERT(nr_cpu_ids >= 2);
    fake_bp c0(0, nullptr), c1(0, nullptr), c2(0, nullptr), c3(0, nullptr), c4(0, nullptr);
    KEXPECT_EQ(c0.reserve() | c1.reserve() | c2.reserve() | c3.reserve(), 0);
    KEXPECT_EQ(c4.reserve(), -ENOSPC);
    fake_bp t(-1, task_a());
    KEXPECT_EQ(t.reserve(), -ENOSPC);
    fake_bp other(last_cpu(), nullptr);
    KEXPECT_EQ(other.reserve(), 0);
    c0.release();
    KEXPECT_EQ(t.reserve(), 0);
    t.release();
    c1.release();
    c2.release();
    c3.release();
    other.release();
    KEXPECT(all_slots_free());
}

// Tasks count by the busiest, not summed: A's four leave B four, but no
// CPU-bound breakpoint; releasing A's one by one walks it down the
// histogram until the CPU-bound one fits once B's are gone too.
KTEST(hw_breakpoint, task_bound_slots)
{
    struct task_struct *a = task_a(), *b = task_b();
    fake_bp a0(-1, a), a1(-1, a), a2(-1, a), a3(-1, a), a4(-1, a);
    fake_bp b0(-1, b), b1(-1, b), b2(-1, b), b3(-1, b);
    KEXPECT_EQ(a0.reserve() | a1.reserve() | a2.reserve() | a3.reserve(), 0);
    KEXPECT_EQ(a4.reserve(), -ENOSPC);
    KEXPECT_EQ(b0.reserve() | b1.reserve() | b2.reserve() | b3.reserve(), 0);
    fake_bp c(0, nullptr);
    KEXPECT_EQ(c.reserve(), -ENOSPC);
    a0.release();
    a1.release();
    KEXPECT_EQ(c.reserve(), -ENOSPC);
    b0.release();
    b1.release();
    KEXPECT_EQ(c.reserve(), 0);
    c.release();
    a2.release();
    a3.release();
    b2.release();
    b3.release();
    KEXPECT(all_slots_free());
}

// A task's breakpoints pinned to one CPU count only there.
KTEST(hw_breakpoint, task_pinned_to_cpu)
{
    KASSERT(nr_cpu_ids >= 2);
    int cpu = last_cpu();
    struct task_struct *a = task_a();
    fake_bp p0(cpu, a), p1(cpu, a), p2(cpu, a), p3(cpu, a), p4(cpu, a);
    KEXPECT_EQ(p0.reserve() | p1.reserve() | p2.reserve() | p3.reserve(), 0);
    KEXPECT_EQ(p4.reserve(), -ENOSPC);
    fake_bp any(-1, a), here(0, a), there(cpu, nullptr), cpu0(0, nullptr);
    KEXPECT_EQ(any.reserve(), -ENOSPC);     // the last CPU is in its set
    KEXPECT_EQ(here.reserve(), 0);
    KEXPECT_EQ(there.reserve(), -ENOSPC);
    KEXPECT_EQ(cpu0.reserve(), 0);
    here.release();
    cpu0.release();
    p0.release();
    p1.release();
    p2.release();
    p3.release();
    KEXPECT(all_slots_free());
}

// Empty and read-write-execute types are refused before any accounting;
// settings the processor cannot watch are refused by the check.
KTEST(hw_breakpoint, settings)
{
    fake_bp empty(0, nullptr, HW_BREAKPOINT_EMPTY), invalid(0, nullptr, HW_BREAKPOINT_INVALID);
    KEXPECT_EQ(empty.reserve(), -EINVAL);
    KEXPECT_EQ(invalid.reserve(), -EINVAL);
    struct row {
        u32 type;
        u64 addr, len;
        int err;
        u8 x86_len, x86_type;
    };
    const struct row rows[] = {
        { HW_BREAKPOINT_W, 0x1000, 1, 0, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE },
        { HW_BREAKPOINT_W, 0x1001, 1, 0, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE },
        { HW_BREAKPOINT_RW, 0x1002, 2, 0, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_RW },
        { HW_BREAKPOINT_W, 0x1004, 4, 0, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE },
        { HW_BREAKPOINT_X, 0x1003, 4, 0, X86_BREAKPOINT_LEN_X, X86_BREAKPOINT_EXECUTE },
        { HW_BREAKPOINT_W, 0x1002, 4, -EINVAL, 0, 0 },     // unaligned
        { HW_BREAKPOINT_W, 0x1001, 2, -EINVAL, 0, 0 },
        { HW_BREAKPOINT_R, 0x1000, 4, -EINVAL, 0, 0 },     // read alone
        { HW_BREAKPOINT_X, 0x1000, 1, -EINVAL, 0, 0 },
        { HW_BREAKPOINT_W, 0x1000, 8, -EINVAL, 0, 0 },
        { HW_BREAKPOINT_W, 0x1000, 3, -EINVAL, 0, 0 },
    };
    for (const struct row &r : rows) {
        fake_bp b(0, nullptr, r.type, r.addr, r.len);
        KASSERT(b.ev);
        KEXPECT_EQ(arch_validate_hwbkpt_settings(b.ev), r.err, "type %u len %llu", r.type,
                   (unsigned long long)r.len);
        if (r.err)
            continue;
        KEXPECT_EQ(b.ev->hw.info.len, r.x86_len);
        KEXPECT_EQ(b.ev->hw.info.type, r.x86_type);
        int gen_len = 0, gen_type = 0;
        KEXPECT_EQ(arch_bp_generic_fields(r.x86_len, r.x86_type, &gen_len, &gen_type), 0);
        KEXPECT_EQ(gen_type, (int)r.type);
    }
    // Kernel addresses: never for an event that leaves the kernel out.
    fake_bp k(0, nullptr, HW_BREAKPOINT_W, 0xc0001000, 4);
    k.ev->attr.exclude_kernel = 1;
    KEXPECT_EQ(register_perf_hw_breakpoint(k.ev), -EINVAL);
    fake_bp straddle(0, nullptr, HW_BREAKPOINT_W, 0xbffffffc, 4);
    KEXPECT_EQ(arch_validate_hwbkpt_settings(straddle.ev), 0);
    KEXPECT_EQ(arch_check_bp_in_kernelspace(straddle.ev), 0);
    KEXPECT(all_slots_free());
    // Slot 0 enabled locally only: a one-byte execution breakpoint.
    unsigned len, type;
    KEXPECT_EQ(decode_dr7(0x1, 0, &len, &type), 1);
    KEXPECT_EQ(len, (unsigned)X86_BREAKPOINT_LEN_X);
    KEXPECT_EQ(type, (unsigned)X86_BREAKPOINT_EXECUTE);
    unsigned long dr7 = encode_dr7(2, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE);
    KEXPECT_EQ(dr7, 0x200ul | (2ul << 4) | (0xdul << 24));
    KEXPECT_EQ(decode_dr7(dr7, 2, &len, &type), 2);
    KEXPECT_EQ(len, (unsigned)X86_BREAKPOINT_LEN_4);
    KEXPECT_EQ(type, (unsigned)X86_BREAKPOINT_WRITE);
}

namespace {

volatile int watched;
atomic_t handler_hits;
unsigned long handler_ip;

void count_hit(struct perf_event *bp, struct perf_sample_data *data, struct pt_regs *regs)
{
    atomic_inc(&handler_hits);
    handler_ip = regs->ip;
}

void read_watched()
{
    int v = watched;
    asm volatile("" : : "r"(v));
}

noinline int watched_function(int x)
{
    asm volatile("");
    return x + 1;
}

// Installs bp on this CPU (preemption off for the whole use).
bool install(struct perf_event *bp)
{
    unsigned long flags;
    local_irq_save(flags);
    int err = arch_install_hw_breakpoint(bp);
    local_irq_restore(flags);
    return !err;
}

void uninstall(struct perf_event *bp)
{
    unsigned long flags;
    local_irq_save(flags);
    arch_uninstall_hw_breakpoint(bp);
    local_irq_restore(flags);
}

long hits_of(struct fake_bp &b)
{
    return (long)atomic64_read(&b.ev->count);
}

} // namespace

// Real hits on this CPU's debug registers, counted by the event layer: a
// write breakpoint sees writes only, a read-write one reads too, an
// execution breakpoint fires once per call (the resume flag steps over
// it); after removal nothing fires; the four registers take four
// breakpoints and no fifth.
// A legacy core dump shows the ptrace breakpoints that are on: an address
// set but never enabled reads 0, and the control word is what the enabled
// ones stand for.
KTEST(hw_breakpoint, legacy_dump_of_the_ptrace_registers)
{
    struct task_struct *t = current;
    const unsigned long addr[HBP_NUM] = { 0x08048000, 0x08048100, 0x08049002, 0 };
    for (int i = 0; i < 3; i++)
        KASSERT(ptrace_set_debugreg(t, i, addr[i]) == 0, "slot %d", i);
    unsigned long dr7 = encode_dr7(0, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE) |
                        encode_dr7(2, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_RW);
    KEXPECT_EQ(ptrace_set_debugreg(t, 7, dr7), 0);
    KEXPECT_EQ(ptrace_set_debugreg(t, 6, 0x4001ul), 0);
    struct user dump;
    memset(&dump, 0xa5, sizeof(dump));
    aout_dump_debugregs(&dump);
    const unsigned long want[8] = { addr[0], 0, addr[2], 0, 0, 0, 0x4001, dr7 };
    for (int i = 0; i < 8; i++)
        KEXPECT_EQ(dump.u_debugreg[i], want[i], "slot %d", i);
    flush_ptrace_hw_breakpoint(t);
}

KTEST(hw_breakpoint, hits_on_this_cpu)
{
    fake_bp w(0, nullptr, HW_BREAKPOINT_W, (unsigned long)&watched, 4);
    fake_bp rw(0, nullptr, HW_BREAKPOINT_RW, (unsigned long)&watched, 4);
    fake_bp x(0, nullptr, HW_BREAKPOINT_X, (unsigned long)watched_function, 4);
    KASSERT(w.ev && rw.ev && x.ev);
    struct perf_event *evs[] = { w.ev, rw.ev, x.ev };
    for (struct perf_event *e : evs)
        KEXPECT_EQ(arch_validate_hwbkpt_settings(e), 0);
    preempt_disable();
    bool ok = install(w.ev);
    watched = 1;
    long seen_write = hits_of(w);
    read_watched();
    long seen_read = hits_of(w) - seen_write;
    uninstall(w.ev);
    watched = 2;
    long after_removal = hits_of(w);
    ok &= install(rw.ev);
    read_watched();
    uninstall(rw.ev);
    ok &= install(x.ev);
    int r = watched_function(1) + watched_function(2);
    uninstall(x.ev);
    watched_function(3);
    // Four at once fill the registers: a fifth finds none.
    fake_bp f0(0, nullptr), f1(0, nullptr), f2(0, nullptr), f3(0, nullptr), f4(0, nullptr);
    struct perf_event *fill[] = { f0.ev, f1.ev, f2.ev, f3.ev, f4.ev };
    for (struct perf_event *e : fill)
        (void)arch_validate_hwbkpt_settings(e);
    int installed = install(f0.ev) + install(f1.ev) + install(f2.ev) + install(f3.ev);
    preempt_enable();
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    preempt_disable();
    bool fifth = install(f4.ev);
    uninstall(f0.ev);
    uninstall(f1.ev);
    uninstall(f2.ev);
    uninstall(f3.ev);
    unsigned long dr7;
    get_debugreg(dr7, 7);
    preempt_enable();
    KEXPECT(ok);
    KEXPECT_EQ(seen_write, 1);
    KEXPECT_EQ(seen_read, 0);
    KEXPECT_EQ(after_removal, 1);
    KEXPECT_EQ(hits_of(rw), 1);
    KEXPECT_EQ(r, 5);
    KEXPECT_EQ(hits_of(x), 2);
    KEXPECT_EQ(installed, 4);
    KEXPECT(!fifth);
    KEXPECT_EQ(dr7 & 0xff, 0ul);
}

namespace {

int write_watched_here(void *arg)
{
    watched = (int)(long)arg;
    return 0;
}

} // namespace

// A breakpoint on a kernel variable on every CPU: each CPU's write reaches
// the handler once with the writing instruction's address after it; a
// read-only request is refused; after unregistration nothing fires.
KTEST(hw_breakpoint, wide_breakpoint_on_kernel_variable)
{
    struct perf_event_attr attr;
    hw_breakpoint_init(&attr);
    attr.bp_addr = (unsigned long)&watched;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.bp_type = HW_BREAKPOINT_R;
    struct perf_event **bad = register_wide_hw_breakpoint(&attr, count_hit, nullptr);
    KEXPECT_EQ(PTR_ERR(bad), (long)-EINVAL);
    attr.bp_type = HW_BREAKPOINT_W;
    atomic_set(&handler_hits, 0);
    struct perf_event **bps = register_wide_hw_breakpoint(&attr, count_hit, nullptr);
    KASSERT(!IS_ERR(bps), "%ld", PTR_ERR(bps));
    watched = 10;
    watched = 11;
    read_watched();
    KEXPECT_EQ(atomic_read(&handler_hits), 2);
    KEXPECT(handler_ip > (unsigned long)TASK_SIZE);
    int n = 0, cpu;
    for_each_online_cpu(cpu) {
        if (cpu == raw_smp_processor_id())
            continue;
        struct task_struct *t = kthread_create(write_watched_here, (void *)(long)cpu, "hwbpw/%d", cpu);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned)cpu);
        get_task_struct(t);
        wake_up_process(t);
        KEXPECT(sleep_until([&] { return READ_ONCE(t->exit_state) != 0; }, 60));
        put_task_struct(t);
        n++;
    }
    KEXPECT_EQ(atomic_read(&handler_hits), 2 + n);
    unregister_wide_hw_breakpoint(bps);
    watched = 12;
    KEXPECT_EQ(atomic_read(&handler_hits), 2 + n);
    KEXPECT(all_slots_free());
}

volatile int not_watched;

namespace {

// A breakpoint of this task on writes of watched, its hits counted from 0.
struct perf_event *watch_writes()
{
    struct perf_event_attr attr;
    hw_breakpoint_init(&attr);
    attr.bp_addr = (unsigned long)&watched;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.bp_type = HW_BREAKPOINT_W;
    atomic_set(&handler_hits, 0);
    return register_user_hw_breakpoint(&attr, count_hit, nullptr, current);
}

} // namespace

// Changes of a task's breakpoint that the checks refuse: each returns its
// error and leaves the breakpoint watching what it watched before, in the
// debug registers too, so that a write there still fires and a write to
// the refused address does not.
KTEST(hw_breakpoint, refused_modify_keeps_the_old_watch)
{
    struct perf_event *bp = watch_writes();
    KASSERT(!IS_ERR(bp), "%ld", PTR_ERR(bp));
    const struct arch_hw_breakpoint before = *counter_arch_bp(bp);
    const struct {
        const char *what;
        u32 type;
        unsigned long addr;
        u64 len;
    } refused[] = {
        { "length 3", HW_BREAKPOINT_W, (unsigned long)&not_watched, 3 },
        { "unaligned", HW_BREAKPOINT_RW, (unsigned long)&not_watched + 2, HW_BREAKPOINT_LEN_4 },
        { "execution of one byte", HW_BREAKPOINT_X, (unsigned long)watched_function, 1 },
    };
    int hits = 0;
    for (auto &r : refused) {
        struct perf_event_attr change = bp->attr;
        change.bp_type = r.type;
        change.bp_addr = r.addr;
        change.bp_len = r.len;
        KEXPECT_EQ(modify_user_hw_breakpoint(bp, &change), -EINVAL, "%s", r.what);
        KEXPECT_EQ(bp->attr.bp_addr, (u64)(unsigned long)&watched, "%s", r.what);
        const struct arch_hw_breakpoint *now = counter_arch_bp(bp);
        KEXPECT(now->address == before.address && now->len == before.len &&
                now->type == before.type, "%s: the registers watch %#lx len %u type %u", r.what,
                now->address, now->len, now->type);
        KEXPECT_EQ(bp->state, PERF_EVENT_STATE_ACTIVE, "%s", r.what);
        not_watched = 1;
        KEXPECT_EQ(atomic_read(&handler_hits), hits, "%s: the refused address fires", r.what);
        watched = 1;
        KEXPECT_EQ(atomic_read(&handler_hits), ++hits, "%s: the old address is quiet", r.what);
    }
    unregister_hw_breakpoint(bp);
    KEXPECT(all_slots_free());
}

// The register path of the breakpoint's own task changes it with
// interrupts off: both a change and a refused one are made on this CPU,
// without a cross-call, and leave interrupts off and the event on.
KTEST(hw_breakpoint, modify_with_interrupts_off)
{
    struct perf_event *bp = watch_writes();
    KASSERT(!IS_ERR(bp), "%ld", PTR_ERR(bp));
    struct perf_event_attr moved = bp->attr;
    moved.bp_addr = (unsigned long)&not_watched;
    struct perf_event_attr refused = moved;
    refused.bp_len = 3;
    struct {
        int ret;
        bool irqs_off;
        int state;
    } r[2];
    unsigned long flags;
    local_irq_save(flags);
    r[0].ret = modify_user_hw_breakpoint(bp, &moved);
    r[0].irqs_off = irqs_disabled();
    r[0].state = bp->state;
    r[1].ret = modify_user_hw_breakpoint(bp, &refused);
    r[1].irqs_off = irqs_disabled();
    r[1].state = bp->state;
    local_irq_restore(flags);
    const int want[2] = { 0, -EINVAL };
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(r[i].ret, want[i], "change %d", i);
        KEXPECT(r[i].irqs_off, "change %d turned interrupts on", i);
        KEXPECT_EQ(r[i].state, PERF_EVENT_STATE_ACTIVE, "change %d", i);
    }
    watched = 1;
    KEXPECT_EQ(atomic_read(&handler_hits), 0, "the address moved from still fires");
    not_watched = 1;
    KEXPECT_EQ(atomic_read(&handler_hits), 1, "the address kept through the refusal is quiet");
    unregister_hw_breakpoint(bp);
    KEXPECT(all_slots_free());
}

namespace {

struct admission_arg {
    int cpu;
    int failures;
    atomic_t *done;
    atomic_t *started;
    atomic_t *progress;
    int threads;
};

// Admissions and releases take nr_bp_mutex, which goes to its waiters in
// turn: while the threads contend, each step of a round waits until a thread
// on another CPU is woken and runs, which a loaded host can take
// milliseconds to do (2000 such rounds each had the case silent for
// minutes). So a thread stops early once its rounds waited often enough;
// without the lock they never wait, and all the rounds run, quickly.
constexpr int ADMISSION_ROUNDS = 20000;
constexpr int ADMISSION_WAITS = 100;

int admission_thread(void *p)
{
    struct admission_arg *a = (struct admission_arg *)p;
    // All start together, so that the admissions overlap.
    atomic_inc(a->started);
    while (atomic_read(a->started) < a->threads)
        cpu_relax();
    int waits = 0;
    for (int round = 0; round < ADMISSION_ROUNDS && waits < ADMISSION_WAITS; round++) {
        unsigned long switches = READ_ONCE(current->nvcsw);
        {
            fake_bp b0(a->cpu, nullptr), b1(a->cpu, nullptr), b2(a->cpu, nullptr);
            fake_bp t(a->cpu, current);
            a->failures += (b0.reserve() | b1.reserve() | b2.reserve()) != 0;
            a->failures += t.reserve() != 0;
        }
        waits += READ_ONCE(current->nvcsw) != switches;
        atomic_inc(a->progress);
    }
    atomic_inc(a->done);
    return 0;
}

} // namespace

// Admission from every CPU at once: each thread takes and gives back three
// of its own CPU's slots and a task breakpoint pinned there; the counts
// end balanced.
KTEST(hw_breakpoint, admission_on_all_cpus)
{
    static atomic_t done, started, progress;
    atomic_set(&done, 0);
    atomic_set(&started, 0);
    atomic_set(&progress, 0);
    static struct admission_arg args[NR_CPUS];
    int n = 0, cpu;
    int threads = (int)num_online_cpus();
    for_each_online_cpu(cpu) {
        args[n] = { cpu, 0, &done, &started, &progress, threads };
        struct task_struct *t = kthread_create(admission_thread, &args[n], "hwbp/%d", cpu);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned)cpu);
        wake_up_process(t);
        n++;
    }
    // Bounded by progress, not time: a slow clock makes the rounds long.
    KASSERT(sleep_until_done(&done, n, &progress));
    int failures = 0;
    for (int i = 0; i < n; i++)
        failures += args[i].failures;
    KEXPECT_EQ(failures, 0);
    KEXPECT(all_slots_free());
}
