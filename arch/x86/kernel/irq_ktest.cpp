// Interrupt entry: the stub table and the gates, dispatch through
// vector_irq, the interrupt stack, the system vectors, the tracing table
// and the architecture rows of the interrupt listing. Vectors are fired
// with software interrupts, which reach privilege-0 gates from the kernel.
#include <tovra/ktest.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/seq_file.h>
#include <tovra/ratelimit.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/kthread.h>
#include <tovra/atomic.h>
#include <tovra/cpu.h>
#include <tovra/ktest_threads.h>
#include <x86/smp.h>
#include <x86/desc.h>
#include <x86/hardirq.h>
#include <x86/hw_irq.h>
#include <x86/mce.h>
#include <x86/irq_regs.h>
#include <x86/irqflags.h>
#include <x86/ptrace.h>

extern struct ratelimit_state printk_ratelimit_state;

// "int $v; ret" for every vector from FIRST_EXTERNAL_VECTOR: three bytes
// each, so a vector chosen at run time can be raised.
asm(".pushsection .text\n"
    ".globl irq_ktest_raise_table\n"
    "irq_ktest_raise_table:\n"
    ".set irq_ktest_v, 0x20\n"
    ".rept 0xe0\n"
    "int $irq_ktest_v\n"
    "ret\n"
    ".set irq_ktest_v, irq_ktest_v + 1\n"
    ".endr\n"
    ".popsection\n");
extern "C" const u8 irq_ktest_raise_table[];

namespace {

constexpr unsigned int kRaiseSize = 3;

void raise_vector(unsigned int vector)
{
    auto fn = (void (*)(void))(irq_ktest_raise_table + (vector - FIRST_EXTERNAL_VECTOR) * kRaiseSize);
    fn();
}

unsigned long gate_offset(const gate_desc *g)
{
    return (g->a & 0xffff) | (g->b & 0xffff0000);
}

// An interrupt gate of privilege 0 through the kernel code segment.
bool is_kernel_intr_gate(const gate_desc *g, const void *target)
{
    return gate_offset(g) == (unsigned long)target && (g->a >> 16) == __KERNEL_CS &&
           ((g->b >> 8) & 0xff) == 0x8e;
}

unsigned long current_sp(void)
{
    unsigned long sp;
    asm volatile("movl %%esp, %0" : "=r"(sp));
    return sp;
}

bool on_stack(const void *base, unsigned long sp)
{
    return sp > (unsigned long)base && sp <= (unsigned long)base + THREAD_SIZE;
}

// This CPU's vector map and the report's rate limit, restored when the
// test ends; the test stays on the CPU whose map it changed.
class vector_map_fixture {
public:
    vector_map_fixture()
    {
        if (taken_)
            panic("ktest: vector map saved twice");
        taken_ = true;
        migrate_disable();
        memcpy(saved_, this_cpu_ptr(&vector_irq), sizeof(saved_));
        saved_rs_ = irq_detail::no_handler_ratelimit;
        irq_detail::no_handler_ratelimit.begin = 0;
        irq_detail::no_handler_ratelimit.printed = 0;
        irq_detail::no_handler_ratelimit.missed = 0;
    }
    ~vector_map_fixture()
    {
        irq_detail::set_test_flow(nullptr);
        memcpy(this_cpu_ptr(&vector_irq), saved_, sizeof(saved_));
        irq_detail::no_handler_ratelimit = saved_rs_;
        migrate_enable();
        taken_ = false;
    }
    void map(unsigned int vector, int irq) { (*this_cpu_ptr(&vector_irq))[vector] = irq; }
    int entry(unsigned int vector) const { return (*this_cpu_ptr(&vector_irq))[vector]; }

private:
    // Off the stack, and one map at a time: cases run one after another.
    static vector_irq_t saved_;
    static bool taken_;
    struct ratelimit_state saved_rs_;
};
vector_irq_t vector_map_fixture::saved_;
bool vector_map_fixture::taken_;

struct flow_record {
    unsigned int irq;
    unsigned long orig_ax;
    unsigned long sp;
    unsigned int hardirq;
    bool desc_null;
};
flow_record records[NR_VECTORS];
unsigned int nr_records;

void recording_flow(unsigned int irq, struct irq_desc *desc)
{
    if (nr_records < NR_VECTORS)
        records[nr_records++] = { irq, get_irq_regs()->orig_ax, current_sp(), hardirq_count(),
                                  desc == nullptr };
}

// Lines the capture holds that contain `what`.
int count_lines(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = strstr(text, what); p; p = strstr(p + 1, what))
        n++;
    return n;
}

} // namespace

// Every stub pushes ~vector + 0x80 in two bytes and reaches common_interrupt
// through its block's one long jump; seven stubs per 32-byte block.
KTEST(irq, stubs_push_their_vector_and_reach_common_interrupt)
{
    for (unsigned int i = 0; i < NR_EXTERNAL_VECTORS; i++) {
        unsigned int vector = FIRST_EXTERNAL_VECTOR + i;
        const u8 *stub = (const u8 *)interrupt[i];
        KEXPECT_EQ(stub, irq_entries_start + (i / IRQ_STUBS_PER_BLOCK) * IRQ_STUB_BLOCK_SIZE +
                             (i % IRQ_STUBS_PER_BLOCK) * 4, "vector %#x", vector);
        KEXPECT_EQ(stub[0], 0x6a, "vector %#x: push imm8", vector);
        KEXPECT_EQ((s8)stub[1], (s8)(~vector + 0x80), "vector %#x", vector);

        // At most two jumps, both inside the block: to the block's shared
        // jump, and from there (short when near) to common_interrupt.
        const u8 *p = stub + 2;
        const u8 *block_end = irq_entries_start + (i / IRQ_STUBS_PER_BLOCK + 1) * IRQ_STUB_BLOCK_SIZE;
        for (int hops = 0; hops < 2 && p != (const u8 *)common_interrupt; hops++) {
            KEXPECT(p < block_end, "vector %#x: jump outside its block", vector);
            if (p[0] == 0xeb)
                p += 2 + (s8)p[1];
            else if (p[0] == 0xe9)
                p += 5 + *(const s32 *)(p + 1);
            else
                break;
        }
        KEXPECT_EQ(p, (const u8 *)common_interrupt, "vector %#x", vector);
    }
}

// The gates after start-up: external vectors at their stubs, system
// vectors reserved and at their stubs, tracing variants in the tracing
// table only.
KTEST(irq, gates_point_at_their_stubs)
{
    static const struct {
        unsigned int vector;
        void (*stub)(void);
        void (*trace_stub)(void);
    } sys[] = {
        { RESCHEDULE_VECTOR, reschedule_interrupt, trace_reschedule_interrupt },
        { CALL_FUNCTION_VECTOR, call_function_interrupt, trace_call_function_interrupt },
        { CALL_FUNCTION_SINGLE_VECTOR, call_function_single_interrupt,
          trace_call_function_single_interrupt },
        { IRQ_MOVE_CLEANUP_VECTOR, irq_move_cleanup_interrupt, irq_move_cleanup_interrupt },
        { REBOOT_VECTOR, reboot_interrupt, reboot_interrupt },
        { THERMAL_APIC_VECTOR, thermal_interrupt, trace_thermal_interrupt },
        { THRESHOLD_APIC_VECTOR, threshold_interrupt, trace_threshold_interrupt },
        { LOCAL_TIMER_VECTOR, apic_timer_interrupt, trace_apic_timer_interrupt },
        { X86_PLATFORM_IPI_VECTOR, x86_platform_ipi, trace_x86_platform_ipi },
        { POSTED_INTR_VECTOR, qeb_posted_intr_ipi, qeb_posted_intr_ipi },
        { SPURIOUS_APIC_VECTOR, spurious_interrupt, trace_spurious_interrupt },
        { ERROR_APIC_VECTOR, error_interrupt, trace_error_interrupt },
        { IRQ_WORK_VECTOR, irq_work_interrupt, trace_irq_work_interrupt },
    };
    for (const auto &s : sys) {
        KEXPECT(test_bit(s.vector, used_vectors), "vector %#x reserved", s.vector);
        KEXPECT(is_kernel_intr_gate(&idt_table[s.vector], (const void *)s.stub), "vector %#x",
                s.vector);
        KEXPECT(is_kernel_intr_gate(&trace_idt_table[s.vector], (const void *)s.trace_stub),
                "vector %#x", s.vector);
    }
    KEXPECT_EQ(first_system_vector, LOCAL_TIMER_VECTOR);

    int external = 0;
    for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
        if (test_bit(v, used_vectors))
            continue;
        external++;
        const void *stub = (const void *)interrupt[v - FIRST_EXTERNAL_VECTOR];
        KEXPECT(is_kernel_intr_gate(&idt_table[v], stub), "vector %#x", v);
        KEXPECT(is_kernel_intr_gate(&trace_idt_table[v], stub), "vector %#x", v);
    }
    // The legacy block and the device range are external.
    KEXPECT(external >= NR_EXTERNAL_VECTORS - 20, "only %d external vectors", external);
    for (unsigned int v = 0; v < NR_VECTORS; v++)
        KEXPECT(trace_idt_table[v].b & 0x8000, "tracing gate %#x present", v);
}

// Each external vector reaches the flow handler of the interrupt its
// vector_irq entry names, with orig_ax = ~vector, inside irq_enter.
KTEST(irq, every_external_vector_dispatches_through_vector_irq)
{
    // Real interrupts stay out until the map is back: the test flow would
    // take them and never end them at the APIC.
    irq_guard g;
    vector_map_fixture fix;
    static unsigned int fired[NR_VECTORS];     // off the stack
    unsigned int n = 0;
    for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
        if (test_bit(v, used_vectors))
            continue;
        fix.map(v, 1000 + v);
        fired[n++] = v;
    }
    nr_records = 0;
    irq_detail::set_test_flow(recording_flow);
    for (unsigned int i = 0; i < n; i++)
        raise_vector(fired[i]);
    irq_detail::set_test_flow(nullptr);

    KASSERT(nr_records == n, "%u of %u vectors reached the flow handler", nr_records, n);
    for (unsigned int i = 0; i < n; i++) {
        KEXPECT_EQ(records[i].irq, 1000 + fired[i], "vector %#x", fired[i]);
        KEXPECT_EQ(records[i].orig_ax, ~(unsigned long)fired[i], "vector %#x", fired[i]);
        KEXPECT_EQ(records[i].hardirq, HARDIRQ_OFFSET, "vector %#x", fired[i]);
        KEXPECT(records[i].desc_null);
    }
    KEXPECT_EQ(hardirq_count(), 0u);
    KEXPECT(get_irq_regs() == nullptr, "irq_regs restored");
}

// A vector without an interrupt: one emergency line per firing, up to the
// rate limit, and the entry stays undefined. A retriggered entry is cleared
// without a word.
KTEST(irq, vector_without_handler_reports_rate_limited)
{
    const unsigned int v = 0x41;
    char expect[80];
    snprintf(expect, sizeof(expect), "do_IRQ: %d.%u No irq handler for vector (irq -1)\n",
             smp_processor_id(), v);
    {
        vector_map_fixture fix;
        ktest_console_capture cap;
        fix.map(v, VECTOR_UNDEFINED);
        raise_vector(v);
        KEXPECT_EQ(fix.entry(v), VECTOR_UNDEFINED);
        const char *text = cap.finish();
        KEXPECT_EQ(count_lines(text, expect), 1, "captured: %s", text);
    }
    {
        vector_map_fixture fix;
        ktest_console_capture cap;
        fix.map(v, VECTOR_UNDEFINED);
        for (int i = 0; i < DEFAULT_RATELIMIT_BURST + 3; i++)
            raise_vector(v);
        KEXPECT_EQ(count_lines(cap.finish(), expect), DEFAULT_RATELIMIT_BURST);
    }
    {
        vector_map_fixture fix;
        ktest_console_capture cap;
        fix.map(v, VECTOR_RETRIGGERED);
        raise_vector(v);
        KEXPECT_EQ(fix.entry(v), VECTOR_UNDEFINED);
        KEXPECT_EQ(count_lines(cap.finish(), "No irq handler"), 0);
    }
}

// A stray interrupt the chip reports: one error line with the vector in
// hexadecimal.
KTEST(irq, bad_irq_is_reported)
{
    struct ratelimit_state saved = printk_ratelimit_state;
    printk_ratelimit_state.begin = 0;
    printk_ratelimit_state.printed = 0;
    printk_ratelimit_state.missed = 0;
    ktest_console_capture cap;
    ack_bad_irq(0x4a);
    const char *text = cap.finish();
    printk_ratelimit_state = saved;
    KEXPECT_EQ(count_lines(text, "unexpected IRQ trap at vector 4a\n"), 1, "captured: %s", text);
}

namespace {
constexpr unsigned int kOuterVector = 0x42, kInnerVector = 0x43;
constexpr int kOuterIrq = 2001, kInnerIrq = 2002;
struct {
    unsigned long outer_sp, inner_sp;
    struct pt_regs *outer_regs, *inner_regs, *outer_regs_after;
    // Read while the frames live: once the handlers return, their frames
    // are free stack that later calls overwrite.
    unsigned long outer_orig_ax, inner_orig_ax;
    struct task_struct *ctx_task;
    unsigned long previous_esp;
    unsigned int inner_hardirq;
} nest;

void nesting_flow(unsigned int irq, struct irq_desc *)
{
    if (irq == kOuterIrq) {
        nest.outer_sp = current_sp();
        nest.outer_regs = get_irq_regs();
        nest.outer_orig_ax = nest.outer_regs->orig_ax;
        union irq_ctx *ctx = this_cpu_read(hardirq_ctx);
        nest.ctx_task = ctx->tinfo.task;
        nest.previous_esp = ctx->tinfo.previous_esp;
        raise_vector(kInnerVector);
        nest.outer_regs_after = get_irq_regs();
    } else if (irq == kInnerIrq) {
        nest.inner_sp = current_sp();
        nest.inner_regs = get_irq_regs();
        nest.inner_orig_ax = nest.inner_regs->orig_ax;
        nest.inner_hardirq = hardirq_count();
    }
}
} // namespace

// The handler runs on this CPU's interrupt stack, which names the
// interrupted task and stack; an interrupt taken there stays there.
KTEST(irq, nested_interrupt_stays_on_the_interrupt_stack)
{
    irq_guard g;    // as above: no real interrupt may meet the test flow
    vector_map_fixture fix;
    union irq_ctx *ctx = this_cpu_read(hardirq_ctx);
    KASSERT(ctx != nullptr);
    nest = {};
    fix.map(kOuterVector, kOuterIrq);
    fix.map(kInnerVector, kInnerIrq);
    irq_detail::set_test_flow(nesting_flow);
    unsigned long task_sp = current_sp();
    raise_vector(kOuterVector);
    irq_detail::set_test_flow(nullptr);

    KASSERT(nest.outer_regs && nest.inner_regs, "both handlers ran");
    KEXPECT(on_stack(ctx, nest.outer_sp), "outer sp %#lx, stack %p", nest.outer_sp, ctx);
    KEXPECT(on_stack(ctx, nest.inner_sp), "inner sp %#lx, stack %p", nest.inner_sp, ctx);
    KEXPECT(nest.inner_sp < nest.outer_sp);
    KEXPECT(nest.ctx_task == current);
    KEXPECT(on_stack(current_thread_info(), nest.previous_esp) && nest.previous_esp < task_sp,
            "previous_esp %#lx", nest.previous_esp);
    KEXPECT_EQ(nest.outer_orig_ax, ~(unsigned long)kOuterVector);
    KEXPECT_EQ(nest.inner_orig_ax, ~(unsigned long)kInnerVector);
    KEXPECT(nest.outer_regs_after == nest.outer_regs, "the outer frame is back after the inner");
    KEXPECT_EQ(nest.inner_hardirq, 2 * HARDIRQ_OFFSET);

    irq_ctx_init(smp_processor_id());
    KEXPECT(this_cpu_read(hardirq_ctx) == ctx, "a second irq_ctx_init keeps the stacks");
}

namespace {
int platform_calls;
unsigned long platform_orig_ax;
bool platform_in_irq;
void platform_callback(void)
{
    platform_calls++;
    platform_orig_ax = get_irq_regs()->orig_ax;
    platform_in_irq = in_irq();
}

// This CPU's counters, restored at the end.
class irq_stat_fixture {
public:
    irq_stat_fixture()
    {
        migrate_disable();
        saved_ = *this_cpu_ptr(&irq_stat);
        err_ = atomic_read(&irq_err_count);
        mis_ = atomic_read(&irq_mis_count);
        cb_ = x86_platform_ipi_callback;
    }
    ~irq_stat_fixture()
    {
        *this_cpu_ptr(&irq_stat) = saved_;
        atomic_set(&irq_err_count, err_);
        atomic_set(&irq_mis_count, mis_);
        x86_platform_ipi_callback = cb_;
        migrate_enable();
    }

private:
    irq_cpustat_t saved_;
    int err_, mis_;
    void (*cb_)(void);
};

// Each system vector counts its own statistic once; the platform IPI calls
// its callback inside irq_enter with its frame installed. Through whichever
// table the CPU has loaded.
void check_system_vectors(struct ktest *__kt)
{
    irq_stat_fixture fix;
    x86_platform_ipi_callback = platform_callback;
    platform_calls = 0;

    static const struct {
        unsigned int vector;
        unsigned int irq_cpustat_t::*counter;
    } cases[] = {
        { RESCHEDULE_VECTOR, &irq_cpustat_t::irq_resched_count },
        { CALL_FUNCTION_VECTOR, &irq_cpustat_t::irq_call_count },
        { CALL_FUNCTION_SINGLE_VECTOR, &irq_cpustat_t::irq_call_count },
        { THERMAL_APIC_VECTOR, &irq_cpustat_t::irq_thermal_count },
        { THRESHOLD_APIC_VECTOR, &irq_cpustat_t::irq_threshold_count },
        // The local timer vector counts only for a timer device with a
        // handler: the lapic suite covers it.
        { X86_PLATFORM_IPI_VECTOR, &irq_cpustat_t::x86_platform_ipis },
        { POSTED_INTR_VECTOR, &irq_cpustat_t::qeb_posted_intr_ipis },
        { SPURIOUS_APIC_VECTOR, &irq_cpustat_t::irq_spurious_count },
        { IRQ_WORK_VECTOR, &irq_cpustat_t::apic_irq_work_irqs },
    };
    for (const auto &c : cases) {
        irq_cpustat_t before = *this_cpu_ptr(&irq_stat);
        raise_vector(c.vector);
        // A copy: a tick between the sums below must not count in one only.
        const irq_cpustat_t after = *this_cpu_ptr(&irq_stat);
        KEXPECT_EQ(after.*c.counter, before.*c.counter + 1, "vector %#x", c.vector);
        unsigned int total_before = 0, total_after = 0;
        for (unsigned int i = 0; i < sizeof(before) / sizeof(unsigned int); i++) {
            total_before += ((const unsigned int *)&before)[i];
            total_after += ((const unsigned int *)&after)[i];
        }
        // The local APIC timer is the tick and may come in between.
        total_after -= after.apic_timer_irqs - before.apic_timer_irqs;
        KEXPECT_EQ(total_after, total_before + 1, "vector %#x counts nothing else", c.vector);
    }
    KEXPECT_EQ(platform_calls, 1);
    KEXPECT_EQ(platform_orig_ax, ~(unsigned long)X86_PLATFORM_IPI_VECTOR);
    KEXPECT(platform_in_irq);

    int err = atomic_read(&irq_err_count);
    raise_vector(ERROR_APIC_VECTOR);
    KEXPECT_EQ(atomic_read(&irq_err_count), err + 1);
    // Move-cleanup counts nothing and returns. (The reboot vector stops the
    // CPU that takes it: the smp suite sends it to another CPU.)
    irq_cpustat_t before = *this_cpu_ptr(&irq_stat);
    raise_vector(IRQ_MOVE_CLEANUP_VECTOR);
    irq_cpustat_t now = *this_cpu_ptr(&irq_stat);
    now.apic_timer_irqs = before.apic_timer_irqs;   // the tick may come in between
    KEXPECT(memcmp(&before, &now, sizeof(before)) == 0);
    KEXPECT_EQ(hardirq_count(), 0u);
}
} // namespace

KTEST(irq, system_vectors_count_their_interrupts)
{
    check_system_vectors(__kt);
}

// The first enabled trace event moves the CPU to the tracing table, the
// last disabled one moves it back; the tracing stubs do the handlers' work.
KTEST(irq, tracing_table_follows_the_event_count)
{
    struct desc_ptr dtr;
    store_idt(&dtr);
    KASSERT(dtr.address == idt_descr.address);

    trace_irq_vector_regfunc();
    trace_irq_vector_regfunc();
    trace_irq_vector_unregfunc();
    store_idt(&dtr);
    KEXPECT_EQ(dtr.address, (unsigned long)trace_idt_table);
    KEXPECT_EQ(dtr.size, NR_VECTORS * 8 - 1);
    check_system_vectors(__kt);
    trace_irq_vector_unregfunc();
    store_idt(&dtr);
    KEXPECT_EQ(dtr.address, idt_descr.address);
    KEXPECT_EQ(trace_idt_ctr, 0);
}

namespace {

// Moves `target` back and forth between two CPUs while it switches tables.
struct idt_mover {
    struct task_struct *target;
    unsigned int cpu[2];
    atomic_t moves;
};

int idt_mover_fn(void *arg)
{
    auto *m = static_cast<idt_mover *>(arg);
    for (unsigned int i = 0; !kthread_should_stop(); i++) {
        set_cpus_allowed_ptr(m->target, cpumask_of(m->cpu[i & 1]));
        atomic_inc(&m->moves);
    }
    return 0;
}

unsigned long idt_loaded[NR_CPUS];

void note_idt(void *)
{
    struct desc_ptr dtr;
    store_idt(&dtr);
    idt_loaded[smp_processor_id()] = dtr.address;
}

// The CPUs whose loaded table is not `want` (a cross call queued after
// the switch's own runs after it).
unsigned int cpus_not_on(unsigned long want)
{
    on_each_cpu(note_idt, nullptr, 1);
    unsigned int wrong = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        wrong += idt_loaded[cpu] != want;
    return wrong;
}

} // namespace

// The switch reaches every CPU even when the switching thread is moved to
// another CPU in the middle of it: the CPU it started on must not be left
// on the old table.
KTEST(irq, tracing_table_reaches_every_cpu_of_a_moving_caller)
{
    if (num_online_cpus() < 3)
        return;
    struct cpumask saved = current->cpus_allowed;
    idt_mover m = { current, { 0, 1 }, ATOMIC_INIT(0) };
    struct task_struct *k = kthread_create(idt_mover_fn, &m, "idt-mover");
    KASSERT(!IS_ERR(k));
    kthread_bind(k, 2);
    wake_up_process(k);

    unsigned int stale = 0;
    int rounds = 0;
    for (; rounds < 300 && !stale; rounds++) {
        trace_irq_vector_regfunc();
        stale += cpus_not_on((unsigned long)trace_idt_table);
        trace_irq_vector_unregfunc();
        stale += cpus_not_on(idt_descr.address);
    }
    KEXPECT_EQ(kthread_stop(k), 0);
    set_cpus_allowed_ptr(current, &saved);
    KEXPECT_EQ(stale, 0u, "after %d rounds, %d moves", rounds, atomic_read(&m.moves));
    KEXPECT(atomic_read(&m.moves) > 0);
    KEXPECT_EQ(trace_idt_ctr, 0);
}

namespace {

// A CPU coming up, held just before it is marked online.
struct coming_cpu {
    unsigned int cpu;
    atomic_t held, up_done;
    bool release;
    int up_result;
};
coming_cpu coming;

void hold_coming_cpu(int)
{
    atomic_set(&coming.held, 1);
    while (!READ_ONCE(coming.release))
        cpu_relax();
}

int bring_up_coming_cpu(void *)
{
    coming.up_result = cpu_up(coming.cpu);
    atomic_set(&coming.up_done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A switch made while a CPU comes up, after the CPU picked its table and
// before it is online (so that the cross call passes it by), still reaches
// that CPU; and the switch back too.
KTEST(irq, tracing_table_reaches_a_cpu_coming_online)
{
    unsigned int victim = locking_ktest::last_cpu_but_boot();
    if (victim >= (unsigned int)nr_cpu_ids)
        return;
    KASSERT(cpu_down(victim) == 0, "cpu=%u", victim);
    coming.cpu = victim;
    atomic_set(&coming.held, 0);
    atomic_set(&coming.up_done, 0);
    coming.release = false;
    coming.up_result = -1;

    struct task_struct *k;
    {
        pause_point_arm arm(ap_online_pause, hold_coming_cpu, idle_task((int)victim));
        k = locking_ktest::run_on_another_cpu(bring_up_coming_cpu, nullptr, "irq-cpu-up");
        KASSERT(!IS_ERR(k));
        // The held CPU spins with interrupts off: it is let go whatever the
        // switch does.
        while (!atomic_read(&coming.held) && !atomic_read(&coming.up_done))
            schedule_timeout_uninterruptible(1);
        trace_irq_vector_regfunc();
        WRITE_ONCE(coming.release, true);
        KEXPECT(arm.reached(), "the new CPU passed the point");
    }
    KEXPECT_EQ(kthread_stop(k), 0);
    KEXPECT_EQ(coming.up_result, 0);
    KEXPECT(cpu_online(victim));
    KEXPECT_EQ(cpus_not_on((unsigned long)trace_idt_table), 0u);
    trace_irq_vector_unregfunc();
    KEXPECT_EQ(cpus_not_on(idt_descr.address), 0u);
    KEXPECT_EQ(trace_idt_ctr, 0);
}

namespace {
char show_buf[2048];

const char *show(int prec)
{
    struct seq_file m = { show_buf, sizeof(show_buf), 0, 0 };
    arch_show_interrupts(&m, prec);
    show_buf[m.count < sizeof(show_buf) ? m.count : sizeof(show_buf) - 1] = 0;
    return show_buf;
}
} // namespace

namespace {

// The row of `name` in text: "%*s: ", one "%10u " column per online CPU (the
// first is this case's CPU 0), then the text. Returns the first column's
// value and checks the count of columns, or -1 when the row is malformed.
long long row_first_column(const char *text, const char *name, const char *what)
{
    char head[16];
    snprintf(head, sizeof(head), "%s: ", name);
    const char *p = strstr(text, head);
    if (!p || (p != text && p[-1] != '\n' && p[-1] != ' '))
        return -1;
    p += strlen(head);
    long long first = -1;
    for (unsigned int col = 0; col < num_online_cpus(); col++) {
        const char *digits = p;
        while (*digits == ' ' && digits < p + 9)
            digits++;
        char *end;
        unsigned long v = simple_strtoul(digits, &end, 10);
        if (end != p + 10 || *end != ' ')
            return -1;
        if (col == 0)
            first = (long long)v;
        p = end + 1;
    }
    const char *eol = strchr(p, '\n');
    if (!eol || strncmp(p, "  ", 2) || (size_t)(eol - p - 2) != strlen(what) ||
        strncmp(p + 2, what, strlen(what)))
        return -1;
    return first;
}

} // namespace

// Row format "%*s: " + "%10u " per online CPU + text; "PLT" only with a
// callback; "CAL" without the TLB shootdowns. The sum per CPU adds neither
// TLB nor posted-interrupt counts.
KTEST(irq, architecture_rows_and_sums)
{
    irq_stat_fixture fix;
    KASSERT(smp_processor_id() == 0);
    // The local APIC timer is the tick: no tick may count in between.
    irq_guard g;
    irq_cpustat_t *s = this_cpu_ptr(&irq_stat);
    *s = {};
    s->__nmi_count = 1;
    s->apic_timer_irqs = 2;
    s->irq_spurious_count = 3;
    s->apic_perf_irqs = 4;
    s->apic_irq_work_irqs = 5;
    s->icr_read_retry_count = 6;
    s->x86_platform_ipis = 7;
    s->irq_resched_count = 8;
    s->irq_call_count = 29;
    s->irq_tlb_count = 20;
    s->irq_thermal_count = 10;
    s->irq_threshold_count = 11;
    s->qeb_posted_intr_ipis = 100;
    atomic_set(&irq_err_count, 12);
    atomic_set(&irq_mis_count, 13);
    x86_platform_ipi_callback = nullptr;
    // The machine-check counts live with the machine-check code.
    const unsigned int mce_was = __this_cpu_read(mce_exception_count);
    const unsigned int mcp_was = __this_cpu_read(mce_poll_count);
    __this_cpu_write(mce_exception_count, 14u);
    __this_cpu_write(mce_poll_count, 15u);

    static const struct {
        const char *name;
        long long value;
        const char *what;
    } rows[] = {
        { "NMI", 1, "Non-maskable interrupts" },
        { "LOC", 2, "Local timer interrupts" },
        { "SPU", 3, "Spurious interrupts" },
        { "PMI", 4, "Performance monitoring interrupts" },
        { "IWI", 5, "IRQ work interrupts" },
        { "RTR", 6, "APIC ICR read retries" },
        { "RES", 8, "Rescheduling interrupts" },
        { "CAL", 9, "Function call interrupts" },
        { "TLB", 20, "TLB shootdowns" },
        { "TRM", 10, "Thermal event interrupts" },
        { "THR", 11, "Threshold APIC interrupts" },
        { "MCE", 14, "Machine check exceptions" },
        { "MCP", 15, "Machine check polls" },
    };
    static const char *const order[] = { "NMI", "LOC", "SPU", "PMI", "IWI", "RTR", "RES", "CAL",
                                         "TLB", "TRM", "THR", "MCE", "MCP", "ERR", "MIS" };
    const char *text = show(3);
    for (const auto &r : rows)
        KEXPECT_EQ(row_first_column(text, r.name, r.what), r.value, "%s in:\n%s", r.name, text);
    // The rows in their order, each name in its width of three, and no PLT.
    const char *at = text;
    for (const char *name : order) {
        const char *p = strstr(at, name);
        KEXPECT(p && (p == text || p[-1] == '\n'), "%s out of order:\n%s", name, text);
        if (p)
            at = p;
    }
    KEXPECT(!strstr(text, "PLT"), "got:\n%s", text);
    static const char tail[] = "\nERR:         12\nMIS:         13\n";
    size_t len = strlen(text);
    KEXPECT(len >= sizeof(tail) - 1 && !strcmp(text + len - (sizeof(tail) - 1), tail),
            "got:\n%s", text);
    KEXPECT_EQ(arch_irq_stat_cpu(smp_processor_id()),
               1 + 2 + 3 + 4 + 5 + 6 + 8 + 29 + 10 + 11 + 14 + 15);
    KEXPECT_EQ(arch_irq_stat(), 12);

    x86_platform_ipi_callback = platform_callback;
    text = show(5);
    KEXPECT(strstr(text, "\n  RTR:          6 ") && strstr(text, "\n  PLT:          7 ") &&
                strstr(text, "\n  RES:          8 "),
            "got:\n%s", text);
    KEXPECT(strstr(text, "  Platform interrupts\n  RES:"), "got:\n%s", text);
    KEXPECT_EQ(arch_irq_stat_cpu(smp_processor_id()),
               1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 29 + 10 + 11 + 14 + 15);
    __this_cpu_write(mce_exception_count, mce_was);
    __this_cpu_write(mce_poll_count, mcp_was);
}

// The normal path of reserving a system vector, and which vectors count as
// used by a CPU.
KTEST(irq, system_vector_allocation_and_use)
{
    unsigned int v = first_system_vector - 1;
    while (test_bit(v, used_vectors))
        v--;
    int saved_first = first_system_vector;
    alloc_system_vector(v);
    KEXPECT(test_bit(v, used_vectors));
    KEXPECT_EQ(first_system_vector, (int)v);
    clear_bit(v, used_vectors);
    first_system_vector = saved_first;

    vector_map_fixture fix;
    const int cases[][2] = { { 5, 1 }, { 0, 1 }, { VECTOR_UNDEFINED, 0 }, { VECTOR_RETRIGGERED, 0 } };
    for (const auto &c : cases) {
        fix.map(v, c[0]);
        KEXPECT_EQ(vector_used_by_percpu_irq(v), c[1], "entry %d", c[0]);
    }
    KEXPECT_EQ(vector_used_by_percpu_irq(ISA_IRQ_VECTOR(0)), 1);
}
