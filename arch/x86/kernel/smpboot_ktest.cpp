// The secondary CPUs as start-up left them, their topology maps, and the
// inter-processor interrupts between them. Machine-shape cases read the
// shape the test entry gave QEMU from "smp_test_shape=SOCKETS,CORES,THREADS"
// and "smp_test_cpus=N" (the CPUs expected online).
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/atomic.h>
#include <tovra/jiffies.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/init.h>
#include <tovra/panic.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/irq_vectors.h>
#include <x86/irqflags.h>
#include <x86/setup_percpu.h>
#include <x86/smp.h>
#include <x86/topology.h>
#include <x86/tsc.h>

namespace {

// The numbers after "name=" on the command line; how many were read.
int booted_numbers(const char *name, int *v, int n)
{
    const char *p = strstr(saved_command_line, name);
    if (!p)
        return 0;
    int ints[8] = {};
    get_options(p + strlen(name), n + 1 < 8 ? n + 1 : 8, ints);
    for (int i = 0; i < ints[0] && i < n; i++)
        v[i] = ints[i + 1];
    return ints[0] < n ? ints[0] : n;
}

void read_apic_id_here(void *out)
{
    *(unsigned int *)out = read_apic_id();
}

// A wait for another CPU's counter to move past `old`. Its virtual CPU may
// be descheduled by the host for a while: the bound (5 s) only guards
// against a hang.
bool counter_moves(const unsigned int *counter, unsigned int old)
{
    for (int i = 0; i < 500000; i++) {
        if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) != old)
            return true;
        udelay(10);
    }
    return false;
}

unsigned int *resched_count(int cpu) { return &per_cpu(irq_stat, cpu).irq_resched_count; }
unsigned int *call_count(int cpu) { return &per_cpu(irq_stat, cpu).irq_call_count; }

} // namespace

KTEST(smp_boot, every_present_cpu_came_online_with_its_record)
{
    int want = 0;
    if (booted_numbers("smp_test_cpus=", &want, 1))
        KEXPECT_EQ(num_online_cpus(), (unsigned int)want);
    KEXPECT(cpumask_subset(cpu_online_mask, cpu_present_mask));
    KEXPECT(cpumask_subset(cpu_present_mask, cpu_possible_mask));

    int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT(cpumask_test_cpu(cpu, cpu_callout_mask), "cpu %d", cpu);
        KEXPECT(cpumask_test_cpu(cpu, cpu_callin_mask), "cpu %d", cpu);
        KEXPECT(cpumask_test_cpu(cpu, cpu_initialized_mask), "cpu %d", cpu);
        KEXPECT_EQ(per_cpu(cpu_state, cpu), CPU_ONLINE, "cpu %d", cpu);
        KEXPECT_EQ(cpu_data(cpu).cpu_index, cpu, "cpu %d", cpu);
        KEXPECT(cpu_data(cpu).loops_per_jiffy > 0, "cpu %d", cpu);
        // The CPU the number names is the one whose APIC answers there.
        unsigned int id = BAD_APICID;
        KEXPECT_EQ(smp_call_function_single(cpu, read_apic_id_here, &id, 1), 0, "cpu %d", cpu);
        KEXPECT_EQ(id, per_cpu(x86_cpu_to_apicid, cpu), "cpu %d", cpu);
    }
}

// Each map holds its CPU, is symmetric, and threads lie inside cores; with
// a known machine shape the maps are exactly the shape's.
KTEST(smp_boot, topology_maps_follow_the_machine)
{
    int i, j;
    for_each_online_cpu(i) {
        const struct cpumask *smt = topology_thread_cpumask(i);
        const struct cpumask *core = topology_core_cpumask(i);
        const struct cpumask *llc = cpu_llc_shared_mask(i);
        KEXPECT(cpumask_test_cpu(i, smt) && cpumask_test_cpu(i, core) && cpumask_test_cpu(i, llc),
                "cpu %d", i);
        KEXPECT(cpumask_subset(smt, core), "cpu %d", i);
        KEXPECT(cpu_coregroup_mask(i) == llc, "cpu %d", i);
        KEXPECT(cpu_data(i).booted_cores >= 1, "cpu %d", i);
        for_each_online_cpu(j) {
            KEXPECT_EQ(cpumask_test_cpu(j, smt), cpumask_test_cpu(i, topology_thread_cpumask(j)),
                       "threads %d/%d", i, j);
            KEXPECT_EQ(cpumask_test_cpu(j, core), cpumask_test_cpu(i, topology_core_cpumask(j)),
                       "cores %d/%d", i, j);
            KEXPECT_EQ(cpumask_test_cpu(j, llc), cpumask_test_cpu(i, cpu_llc_shared_mask(j)),
                       "caches %d/%d", i, j);
        }
    }

    int shape[3] = {};
    if (booted_numbers("smp_test_shape=", shape, 3) != 3)
        return;
    int cores = shape[1], threads = shape[2];
    // The emulator numbers the CPUs package by package, core by core.
    for_each_online_cpu(i) {
        int pkg = i / (cores * threads), core = (i / threads) % cores;
        for_each_online_cpu(j) {
            int pkg_j = j / (cores * threads), core_j = (j / threads) % cores;
            KEXPECT_EQ(cpumask_test_cpu(j, topology_core_cpumask(i)), pkg == pkg_j, "%d/%d", i, j);
            KEXPECT_EQ(cpumask_test_cpu(j, topology_thread_cpumask(i)),
                       pkg == pkg_j && core == core_j, "%d/%d", i, j);
        }
        KEXPECT_EQ(cpu_data(i).booted_cores, cores, "cpu %d", i);
    }
}

// Every send reaches the CPUs asked for, through the vector asked for.
KTEST(smp_boot, ipis_reach_their_cpus)
{
    if (num_online_cpus() < 2)
        return;
    int self = get_cpu();
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu == self)
            continue;
        unsigned int r = *resched_count(cpu);
        smp_send_reschedule(cpu);
        KEXPECT(counter_moves(resched_count(cpu), r), "reschedule to cpu %d", cpu);

        unsigned int c = *call_count(cpu);
        arch_send_call_function_single_ipi(cpu);
        KEXPECT(counter_moves(call_count(cpu), c), "single call to cpu %d", cpu);

        c = *call_count(cpu);
        arch_send_call_function_ipi_mask(cpumask_of(cpu));
        KEXPECT(counter_moves(call_count(cpu), c), "call mask of cpu %d", cpu);
    }

    // All but this CPU (the broadcast shortcut), and all but this CPU and
    // one more (a mask).
    const int leave_outs[] = { -1, (int)cpumask_any_but(cpu_online_mask, self) };
    for (int leave_out : leave_outs) {
        struct cpumask mask;
        cpumask_copy(&mask, cpu_online_mask);
        cpumask_clear_cpu(self, &mask);
        if (leave_out >= 0)
            cpumask_clear_cpu(leave_out, &mask);
        unsigned int before[NR_CPUS];
        for_each_cpu(cpu, &mask)
            before[cpu] = *call_count(cpu);
        arch_send_call_function_ipi_mask(&mask);
        for_each_cpu(cpu, &mask)
            KEXPECT(counter_moves(call_count(cpu), before[cpu]), "cpu %d (left out %d)", cpu,
                    leave_out);
    }
    put_cpu();
}

// An idle CPU sleeps in its halt; the reschedule IPI wakes it and its idle
// loop sees the request.
KTEST(smp_boot, reschedule_wakes_an_idle_cpu)
{
    if (num_online_cpus() < 2)
        return;
    // Wait until the other CPU has nothing to run: the work a case before
    // left it (a CPU just brought up, say) takes long on a loaded host, so
    // the bound only guards against a hang.
    // Judged once: the CPU may take work again right after it was seen
    // idle, and the interrupt must still arrive then.
    int self = get_cpu(), target = (int)cpumask_any_but(cpu_online_mask, self);
    bool was_idle = idle_cpu(target);
    for (int i = 0; i < 10000 && !was_idle; i++) {
        put_cpu();
        schedule_timeout_uninterruptible(1);
        self = get_cpu();
        target = (int)cpumask_any_but(cpu_online_mask, self);
        was_idle = idle_cpu(target);
    }
    if (!was_idle) {
        put_cpu();
        KASSERT(false, "cpu %d never idle", target);
    }
    unsigned int r = *resched_count(target);
    smp_send_reschedule(target);
    KEXPECT(counter_moves(resched_count(target), r), "cpu %d", target);
    put_cpu();
}

// A reschedule for a CPU that is offline is a caller's fault: reported,
// and nothing is sent.
KTEST(smp_boot, reschedule_to_an_offline_cpu_warns)
{
    int target = -1, cpu;
    for_each_possible_cpu(cpu) {
        if (!cpu_online(cpu))
            target = cpu;
    }
    // Every possible CPU runs: take the last one down for the case.
    bool taken_down = false;
    if (target < 0 && num_online_cpus() > 1) {
        target = (int)num_online_cpus() - 1;
        KASSERT(cpu_down(target) == 0);
        taken_down = true;
    }
    if (target < 0)
        return;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    unsigned int r = *resched_count(target);
    smp_send_reschedule(target);
    KEXPECT_EQ(*resched_count(target), r);
    if (taken_down)
        KEXPECT_EQ(cpu_up(target), 0);
}

// A processor the tables list but that never answers the start-up IPIs:
// booted with "smp_test_dead_cpu", a possible CPU that is not present gets
// an APIC id no processor has. Bringing it up fails with -EIO after the
// wait, leaves it out of the present and handshake masks, and the CPUs
// that run are untouched.
KTEST(smp_boot, cpu_that_does_not_answer_is_left_out)
{
    if (!ktest_booted_with("smp_test_dead_cpu"))
        return;
    int cpu, target = -1;
    for_each_possible_cpu(cpu) {
        if (!cpu_present(cpu)) {
            target = cpu;
            break;
        }
    }
    KASSERT(target >= 0, "no possible CPU is absent");
    const int ghost = 0x0e;
    KASSERT(!physid_isset(ghost, phys_cpu_present_map));
    unsigned int online = num_online_cpus();

    per_cpu(x86_bios_cpu_apicid, target) = ghost;
    per_cpu(x86_cpu_to_apicid, target) = ghost;
    apic_version[ghost] = apic_version[boot_cpu_physical_apicid];
    physid_set(ghost, phys_cpu_present_map);
    set_cpu_present(target, true);

    KEXPECT_EQ(cpu_up(target), -EIO);
    KEXPECT(!cpu_present(target));
    KEXPECT(!cpu_online(target));
    KEXPECT(!cpumask_test_cpu(target, cpu_callout_mask));
    KEXPECT(!cpumask_test_cpu(target, cpu_callin_mask));
    KEXPECT_EQ(per_cpu(x86_cpu_to_apicid, target), BAD_APICID);
    KEXPECT_EQ(num_online_cpus(), online);
    // The warm-reset vector and the shutdown code are cleared again.
    KEXPECT_EQ(*(volatile u32 *)__va(apic->trampoline_phys_low), 0u);

    physid_clear(ghost, phys_cpu_present_map);
    per_cpu(x86_bios_cpu_apicid, target) = BAD_APICID;
}

// A CPU taken offline comes back through the trampoline as on its first
// start: called in again, identified again, its own APIC answering.
KTEST(smp_boot, offlined_cpu_starts_again)
{
    int cpu = (int)num_online_cpus() - 1;
    if (cpu < 1)
        return;
    for (int round = 0; round < 3; round++) {
        KASSERT(cpu_down(cpu) == 0, "round %d", round);
        KEXPECT(!cpu_online(cpu));
        KEXPECT(!cpumask_test_cpu(cpu, cpu_callin_mask), "round %d", round);
        KASSERT(cpu_up(cpu) == 0, "round %d", round);
        KEXPECT(cpumask_test_cpu(cpu, cpu_callin_mask), "round %d", round);
        KEXPECT_EQ(per_cpu(cpu_state, cpu), CPU_ONLINE, "round %d", round);
        KEXPECT_EQ(cpu_data(cpu).cpu_index, cpu, "round %d", round);
        unsigned int id = BAD_APICID;
        KEXPECT_EQ(smp_call_function_single(cpu, read_apic_id_here, &id, 1), 0);
        KEXPECT_EQ(id, per_cpu(x86_cpu_to_apicid, cpu), "round %d", round);
        unsigned int r = *resched_count(cpu);
        smp_send_reschedule(cpu);
        KEXPECT(counter_moves(resched_count(cpu), r), "round %d", round);
    }
}

namespace {

// The secondary made late: it spins at its entry, before its start's claim,
// until let go.
struct late_secondary {
    int cpu;
    bool release;
    atomic_t entered, left;
};
late_secondary late = { -1, false, ATOMIC_INIT(0), ATOMIC_INIT(0) };

} // namespace

extern "C" void smpboot_ap_entry_hook(int cpu)
{
    if (cpu != READ_ONCE(late.cpu))
        return;
    atomic_inc(&late.entered);
    while (!READ_ONCE(late.release))
        cpu_relax();
    atomic_inc(&late.left);
}

// A secondary that comes too late: the boot CPU gives up after 5 s of its
// clock ("Stuck ??"), the CPU is held in INIT and never finishes that
// start-up once let go, and the next bring-up starts it afresh. Booted with
// "smp_test_late_cpu" (one run: the wait is 5 s).
KTEST(smp_boot, a_late_secondary_is_given_up_held_and_started_again)
{
    int cpu = (int)num_online_cpus() - 1;
    if (cpu < 1 || !ktest_booted_with("smp_test_late_cpu"))
        return;
    KASSERT(cpu_down(cpu) == 0);
    late.release = false;
    atomic_set(&late.entered, 0);
    atomic_set(&late.left, 0);
    WRITE_ONCE(late.cpu, cpu);
    unsigned long start = jiffies;
    KEXPECT_EQ(cpu_up(cpu), -EIO);
    KEXPECT(time_after_eq(jiffies, start + 5 * HZ), "gave up after %lu jiffies", jiffies - start);
    KEXPECT_EQ(atomic_read(&late.entered), 1);
    KEXPECT(!cpu_online(cpu) && cpu_present(cpu));

    // Let go, a CPU left running would finish its start-up now.
    WRITE_ONCE(late.release, true);
    msleep(200);
    KASSERT(atomic_read(&late.left) == 0, "the CPU given up went on");
    KASSERT(!cpumask_test_cpu(cpu, cpu_callin_mask));
    KASSERT(!cpu_online(cpu));
    WRITE_ONCE(late.cpu, -1);

    KEXPECT_EQ(cpu_up(cpu), 0);
    KEXPECT(cpu_online(cpu));
    KEXPECT_EQ(atomic_read(&late.left), 0);
    unsigned int id = BAD_APICID;
    KEXPECT_EQ(smp_call_function_single(cpu, read_apic_id_here, &id, 1), 0);
    KEXPECT_EQ(id, per_cpu(x86_cpu_to_apicid, cpu));
}

namespace {

// Spins until the counter says ms have passed or done() holds; done()'s
// last answer. The bound only keeps a faulty wait on the other side from
// holding this CPU for good.
template <typename F> bool spin_for(unsigned int ms, F done)
{
    cycles_t start = get_cycles(), limit = (cycles_t)tsc_khz * ms;
    while (!done()) {
        if (get_cycles() - start > limit)
            return done();
        cpu_relax();
    }
    return true;
}

// The secondary held before its counter check until the boot CPU gave up
// waiting for it there.
struct tsc_late_secondary {
    int cpu;
    bool saw_give_up;
};
tsc_late_secondary tsc_late = { -1, false };

// A new CPU's side of the check that arrives and then never finishes: it
// takes its part only once the boot CPU has given up and counted itself.
struct stalled_target {
    bool arrived, started, finished;
};
stalled_target stalled;

void stalled_tsc_target(void *)
{
    stalled.arrived = atomic_cmpxchg(&start_count, 0, 1) == 0;
    stalled.started = spin_for(30000, [] { return atomic_read(&start_count) == 2; });
    if (spin_for(30000, [] { return atomic_read(&stop_count) == 1; }))
        stalled.finished = true;
    atomic_inc(&stop_count);
}

} // namespace

extern "C" void smpboot_ap_tsc_sync_hook(int cpu)
{
    if (cpu != READ_ONCE(tsc_late.cpu))
        return;
    tsc_late.saw_give_up =
        spin_for(30000, [] { return atomic_read(&start_count) == TSC_SYNC_SKIP; });
}

// The boot CPU's waits in the counter check end by the counter, interrupts
// off as they are: for a new CPU that does not finish its part (the verdict
// is then the boot CPU's alone, and the TSC is not trusted), and for one
// that does not arrive, which finds the check given up when it does and
// still comes online. A bring-up afterwards goes as usual. The waits are
// made short here; without their bounds this case fails after 30 s.
KTEST(smp_boot, the_counter_check_waits_for_the_new_cpu_within_bounds)
{
    int cpu = (int)num_online_cpus() - 1;
    if (cpu < 1 || !tsc_khz || !ktest_booted_with("smp_test_late_cpu"))
        return;
    unsigned int saved = tsc_sync_wait_ms;
    tsc_sync_wait_ms = 200;

    // The part not finished: needs a check that is made (a counter trusted
    // so far, not reliable by decree).
    if (!unsynchronized_tsc() && !tsc_clocksource_reliable) {
        get_online_cpus();
        preempt_disable();
        int other = (int)cpumask_any_but(cpu_online_mask, (unsigned int)smp_processor_id());
        bool ok = atomic_read(&start_count) == 0;
        stalled = {};
        if (ok)
            ok = smp_call_function_single(other, stalled_tsc_target, nullptr, 0) == 0 &&
                 spin_for(30000, [] { return READ_ONCE(stalled.arrived); });
        if (ok) {
            irq_guard g;
            check_tsc_sync_source(other);
        }
        bool both_done = spin_for(30000, [] { return atomic_read(&stop_count) == 2; });
        preempt_enable();
        put_online_cpus();
        KASSERT(ok, "the stalled side arrived");
        KEXPECT(both_done);
        KEXPECT(stalled.arrived && stalled.started);
        KEXPECT(stalled.finished, "the boot CPU waited until the other side finished");
        KEXPECT(check_tsc_unstable());
        KEXPECT_EQ(atomic_read(&start_count), 0);
    } else {
        pr_info("smp_boot: the counter is not checked here, only the arrival is\n");
    }

    KASSERT(cpu_down(cpu) == 0);
    tsc_late.saw_give_up = false;
    WRITE_ONCE(tsc_late.cpu, cpu);
    int err = cpu_up(cpu);
    WRITE_ONCE(tsc_late.cpu, -1);
    tsc_sync_wait_ms = saved;
    KEXPECT_EQ(err, 0);
    KEXPECT(tsc_late.saw_give_up, "the boot CPU waited until the new CPU came");
    KEXPECT(cpu_online(cpu));
    KEXPECT_EQ(atomic_read(&start_count), 0);

    KASSERT(cpu_down(cpu) == 0);
    KEXPECT_EQ(cpu_up(cpu), 0);
    unsigned int id = BAD_APICID;
    KEXPECT_EQ(smp_call_function_single(cpu, read_apic_id_here, &id, 1), 0);
    KEXPECT_EQ(id, per_cpu(x86_cpu_to_apicid, cpu));
}

namespace {
volatile bool spinning;

void spin_irqs_off(void *)
{
    local_irq_disable();
    spinning = true;
    for (;;)
        cpu_relax();
}

int report_online(struct notifier_block *nb, unsigned long event, void *msg)
{
    printk(KERN_EMERG "smp_stop: %u CPUs online after the stop, stopper %d\n", num_online_cpus(),
           atomic_read(&stopping_cpu));
    return NOTIFY_DONE;
}

struct notifier_block report_online_nb = { .notifier_call = report_online };
} // namespace

// Panic stops the other CPUs: the reboot IPI those that take interrupts,
// the NMI one spinning with interrupts off ("nonmi_ipi" forbids it: that
// one goes on). The panic notifier reports how many CPUs are left.
KTEST(fatal_smp_stop, panic_stops_the_other_cpus)
{
    if (num_online_cpus() < 3)
        panic("ktest: fatal_smp_stop needs three CPUs");
    int self = get_cpu();
    int target = (int)cpumask_any_but(cpu_online_mask, self);
    spinning = false;
    smp_call_function_single(target, spin_irqs_off, nullptr, 0);
    while (!spinning)
        cpu_relax();
    atomic_notifier_chain_register(&panic_notifier_list, &report_online_nb);
    panic("ktest: panic with CPU %d spinning, interrupts off", target);
}
