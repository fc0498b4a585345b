// The energy PMU "power" on the vendor stand-in: the driver is started as a
// client or server model with the energy unit and counter values a case
// sets, so counts are exact; its files, the events it refuses, the wrap of
// the 32-bit counters, the polling timer and the designated CPU of a
// package going down.
#include "perf_event_intel_rapl.h"
#include "../hvsim_pmu_vendor_ktest.h"
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_perf.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/topology.h>

namespace {

namespace sim = hvsim::vendor;

constexpr u32 POWER_UNIT = 0x606;
constexpr u32 PKG = 0x611, RAM = 0x619, CORES = 0x639, GPU = 0x641;
constexpr int CLIENT = 42, SERVER = 45;

// The driver started on the stand-in as one model with one energy unit;
// stopped again, and the tables emptied, at the end of the case.
struct rapl_machine {
    sim::simulated_cpu cpu;
    int ret;
    rapl_machine(u8 model, unsigned hw_unit) : cpu(X86_VENDOR_INTEL, 6, model, 1)
    {
        sim::reset();
        // Power unit 3 and time unit 0xa around the energy unit.
        sim::set_msr(POWER_UNIT, (0xaULL << 16) | ((u64)hw_unit << 8) | 3);
        const u32 energy[] = { PKG, RAM, CORES, GPU };
        for (u32 m : energy)
            sim::set_msr(m, 0);
        if (rapl_cntr_mask)
            rapl_pmu_exit();
        ret = rapl_pmu_init();
    }
    ~rapl_machine()
    {
        rapl_pmu_exit();
        sim::reset();
    }
};

struct perf_event_attr power_attr(u64 config)
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = (u32)rapl_pmu_class.type;
    a.size = sizeof(a);
    a.config = config;
    return a;
}

// A counting event of the PMU on a CPU; released with the object.
struct power_event : ktest_perf::counter {
    power_event(struct perf_event_attr a, int cpu) : counter(a, cpu) {}
    power_event(u64 config, int cpu) : counter(power_attr(config), cpu) {}
};

constexpr const char *MNT = "/ktraplsys";

// The text of a file of the PMU's device on the case's sysfs mount ("" when
// it cannot be read).
struct sysfs_text {
    char buf[128];
    explicit sysfs_text(const char *rel)
    {
        char path[128];
        snprintf(path, sizeof(path), "%s/bus/event_source/devices/power/%s", MNT, rel);
        memset(buf, 0, sizeof(buf));
        ssize_t n = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1);
        if (n < 0)
            buf[0] = '\0';
    }
    bool is(const char *s) const { return !strcmp(buf, s); }
};

// One designated CPU per package, the lowest online one.
void expected_cpumask(struct cpumask *m)
{
    cpumask_clear(m);
    int cpu, other;
    for_each_online_cpu(cpu) {
        bool first = true;
        for_each_online_cpu(other) {
            if (other < cpu &&
                topology_physical_package_id(other) == topology_physical_package_id(cpu))
                first = false;
        }
        if (first)
            cpumask_set_cpu(cpu, m);
    }
}

KTEST(hvsim_rapl, files_of_client_and_server_models)
{
    KASSERT(sim::active());
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    struct {
        int model;
        const char *present, *absent;
    } models[] = {
        { CLIENT, "energy-gpu", "energy-ram" },
        { SERVER, "energy-ram", "energy-gpu" },
    };
    for (auto &m : models) {
        rapl_machine mach((u8)m.model, 16);
        KASSERT((mach.ret) == (0));
        KEXPECT(rapl_pmu_class.type >= PERF_TYPE_MAX);
        KEXPECT(sysfs_text("format/event").is("config:0-7\n"));
        KEXPECT(sysfs_text("events/energy-pkg").is("event=0x02"));
        KEXPECT(sysfs_text("events/energy-cores").is("event=0x01"));
        KEXPECT(sysfs_text("events/energy-cores.unit").is("Joules"));
        KEXPECT(sysfs_text("events/energy-pkg.scale").is("2.3283064365386962890625e-10"));
        char rel[64];
        snprintf(rel, sizeof(rel), "events/%s", m.present);
        KEXPECT(sysfs_text(rel).buf[0] == 'e');
        snprintf(rel, sizeof(rel), "events/%s.unit", m.present);
        KEXPECT(sysfs_text(rel).is("Joules"));
        snprintf(rel, sizeof(rel), "events/%s", m.absent);
        KEXPECT(sysfs_text(rel).is(""));
        struct cpumask want;
        expected_cpumask(&want);
        char wbuf[64];
        int n = cpulist_scnprintf(wbuf, sizeof(wbuf) - 1, &want);
        wbuf[n++] = '\n';
        wbuf[n] = '\0';
        KEXPECT(sysfs_text("cpumask").is(wbuf));
    }
}

KTEST(hvsim_rapl, events_the_pmu_refuses)
{
    rapl_machine client(CLIENT, 16);
    KASSERT((client.ret) == (0));
    enum class extra { none, exclude_kernel, exclude_idle, sampling };
    const struct {
        u64 config;
        extra x;
        int err;
    } cases[] = {
        { 0x103, extra::none, -EINVAL },            // bits above the event field
        { 5, extra::none, -EINVAL },                // no such event
        { 0, extra::none, -EINVAL },
        { 3, extra::none, -EINVAL },                // memory: not on a client part
        { 2, extra::exclude_kernel, -EINVAL },
        { 2, extra::exclude_idle, -EINVAL },
        { 2, extra::sampling, -EINVAL },
        { 2, extra::none, 0 },
        { 4, extra::none, 0 },
    };
    for (auto &c : cases) {
        struct perf_event_attr a = power_attr(c.config);
        a.exclude_kernel = c.x == extra::exclude_kernel;
        a.exclude_idle = c.x == extra::exclude_idle;
        a.sample_period = c.x == extra::sampling ? 1000 : 0;
        power_event e(a, 0);
        KEXPECT_EQ(e.err(), c.err);
    }
    // A task-bound event: the PMU has no task context.
    struct perf_event_attr a = power_attr(2);
    struct perf_event *ev = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
    KEXPECT(IS_ERR(ev));
    if (!IS_ERR(ev))
        perf_event_release_kernel(ev);
}

KTEST(hvsim_rapl, server_model_counts_memory_not_graphics)
{
    rapl_machine server(SERVER, 16);
    KASSERT((server.ret) == (0));
    power_event ram(3, 0), gpu(4, 0);
    KEXPECT_EQ(ram.err(), 0);
    KEXPECT_EQ(gpu.err(), -EINVAL);
}

// Counts in 2^-32 J: a step of d units of 2^-hw_unit J adds d << (32 - hw_unit),
// also across the wrap of the 32-bit counter.
KTEST(hvsim_rapl, energy_is_scaled_exactly_across_a_wrap)
{
    struct {
        unsigned hw_unit;
        u32 msr;
        u64 config;
        u32 from, to;
        u64 want;
    } cases[] = {
        { 16, PKG, 2, 0xfffffff0u, 16, 32ULL << 16 },
        { 16, CORES, 1, 100, 300, 200ULL << 16 },
        { 14, PKG, 2, 0x7fffffffu, 0x80000001u, 2ULL << 18 },
        { 0x1f, GPU, 4, 0xffffffffu, 0x7ffffffeu, 0x7fffffffULL << 1 },
    };
    for (auto &c : cases) {
        rapl_machine mach(CLIENT, c.hw_unit);
        KASSERT((mach.ret) == (0));
        // Bits above the 32 the counter has do not count.
        sim::set_msr(c.msr, 0xabcd00000000ULL | c.from);
        power_event e(c.config, 0);
        KASSERT((e.err()) == (0));
        KEXPECT_EQ(e.value(), 0ULL);
        sim::set_msr(c.msr, 0x1234500000000ULL | c.to);
        KEXPECT_EQ(e.value(), c.want);
        KEXPECT_EQ(e.value(), c.want);
    }
}

// The interval is half the counter's wrap time at 200 W.
KTEST(hvsim_rapl, polling_interval_follows_the_unit)
{
    struct {
        unsigned hw_unit;
        s64 ms;
    } cases[] = { { 16, 163840 }, { 14, 655360 }, { 0x1f, 5 } };
    for (auto &c : cases) {
        rapl_machine mach(CLIENT, c.hw_unit);
        KASSERT((mach.ret) == (0));
        int cpu;
        for_each_online_cpu(cpu) {
            struct rapl_pmu *p = per_cpu(rapl_pmu, cpu);
            KASSERT(p);
            KEXPECT_EQ(p->hw_unit, (int)c.hw_unit);
            KEXPECT_EQ(ktime_to_ns(p->timer_interval), c.ms * 1000000LL);
        }
    }
}

// With a 5 ms interval the timer reads the counter between steps that
// together wrap it: the total is exact, where two reads alone would see
// the counter go back.
KTEST(hvsim_rapl, timer_reads_before_the_counter_wraps)
{
    rapl_machine mach(CLIENT, 0x1f);
    KASSERT((mach.ret) == (0));
    power_event e(2, 0);
    KASSERT((e.err()) == (0));
    KEXPECT_EQ(e.value(), 0ULL);
    u32 raw = 0;
    for (int step = 0; step < 3; step++) {
        raw += 0x70000000u;
        sim::set_msr(PKG, raw);
        KASSERT(sleep_until([&] { return (u32)atomic64_read(&e.ev->hw.prev_count) == raw; }, 60));
    }
    KEXPECT_EQ(e.value(), 3ULL * 0x70000000ULL << 1);
    KEXPECT(per_cpu(rapl_pmu, 0)->n_active == 1);
}

// Events of one CPU stopped and started by cross-calls from another while
// that CPU's polling timer fires every 50 us: a stop that interrupts the
// timer's callback cancels the timer without waiting for the callback it
// interrupted. Needs a second CPU (the four-CPU boot).
KTEST(hvsim_rapl_smp, events_stop_while_the_timer_runs)
{
    KASSERT(num_online_cpus() >= 2);
    rapl_machine mach(CLIENT, 0x1f);
    KASSERT((mach.ret) == (0));
    const int here = (int)cpumask_first(cpu_online_mask);
    const int target = (int)cpumask_last(cpu_online_mask);
    cpumask_t saved = *tsk_cpus_allowed(current);
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of((unsigned)here)) == 0);
    struct rapl_pmu *p = per_cpu(rapl_pmu, target);
    KASSERT(p);
    p->timer_interval = ns_to_ktime(50000);
    {
        power_event e(2, target);
        KASSERT((e.err()) == (0));
        for (int i = 0; i < 3000; i++) {
            perf_event_disable(e.ev);
            perf_event_enable(e.ev);
        }
        KEXPECT_EQ(e.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(p->n_active, 1);
    }
    KEXPECT_EQ(p->n_active, 0);
    set_cpus_allowed_ptr(current, &saved);
}

// A package's designated CPU goes down: another online CPU of the package
// takes its place and its events, which go on counting; the last CPU of a
// package takes the package out of "cpumask" and its events stay. Needs a
// second CPU (the four-CPU boot).
KTEST(hvsim_rapl_smp, designated_cpu_going_down)
{
    KASSERT(num_online_cpus() >= 2);
    int victim = (int)num_online_cpus() - 1;
    rapl_machine mach(CLIENT, 16);
    KASSERT((mach.ret) == (0));
    KASSERT(cpu_down((unsigned)victim) == 0);
    KEXPECT(per_cpu(rapl_pmu, victim) == nullptr);
    KASSERT((cpu_up((unsigned)victim)) == (0));
    KEXPECT(per_cpu(rapl_pmu, victim) != nullptr);
    int own_package = topology_physical_package_id(victim);
    // The victim is the designated CPU when it is alone in its package.
    bool alone = true;
    int cpu;
    for_each_online_cpu(cpu)
        if (cpu != victim && topology_physical_package_id(cpu) == own_package)
            alone = false;
    if (alone) {
        KEXPECT(cpumask_test_cpu(victim, &rapl_cpu_mask));
        {
            power_event e(2, victim);
            KASSERT((e.err()) == (0));
            sim::set_msr(PKG, 10);
            KEXPECT_EQ(e.value(), 10ULL << 16);
            KASSERT((cpu_down((unsigned)victim)) == (0));
            KEXPECT(!cpumask_test_cpu(victim, &rapl_cpu_mask));
            KEXPECT_EQ(e.ev->cpu, victim);
        }
        KASSERT((cpu_up((unsigned)victim)) == (0));
        KEXPECT(cpumask_test_cpu(victim, &rapl_cpu_mask));
    }
    // Make CPU 0's package the victim's, as two cores of one package.
    sim::set_msr(PKG, 0);
    int peer = 0;
    cpu_data(victim).phys_proc_id = cpu_data(peer).phys_proc_id;
    cpumask_set_cpu(victim, &rapl_cpu_mask);
    cpumask_clear_cpu(peer, &rapl_cpu_mask);
    {
        power_event e(2, victim);
        KASSERT((e.err()) == (0));
        sim::set_msr(PKG, 100);
        KEXPECT_EQ(e.value(), 100ULL << 16);
        KASSERT((cpu_down((unsigned)victim)) == (0));
        KEXPECT(!cpumask_test_cpu(victim, &rapl_cpu_mask));
        KEXPECT(cpumask_test_cpu(peer, &rapl_cpu_mask));
        KEXPECT_EQ(e.ev->cpu, peer);
        sim::set_msr(PKG, 150);
        KEXPECT_EQ(e.value(), 150ULL << 16);
    }
    cpu_data(victim).phys_proc_id = (u16)own_package;
    KEXPECT(cpu_up((unsigned)victim) == 0);
}

// Another PMU holds the name, so the start-up fails to register: it must
// leave nothing behind that a CPU going down later would use, such as a
// notifier handing events on through the PMU that is not there. The
// leaving CPU shares a package with a CPU that has a state.
KTEST(hvsim_rapl_smp, a_failed_registration_leaves_no_cpu_handling)
{
    KASSERT(num_online_cpus() >= 2);
    KASSERT(sim::active());
    if (rapl_cntr_mask)
        rapl_pmu_exit();
    sim::pmu_name_holder h("power");
    KASSERT(h.err == 0);
    // The clash as the files are made (the directory, then its object),
    // and the start-up's own warning.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 3);
    int victim = (int)num_online_cpus() - 1, peer = 0;
    u16 own_package = cpu_data(victim).phys_proc_id;
    {
        sim::simulated_cpu cpu(X86_VENDOR_INTEL, 6, CLIENT, 1);
        sim::reset();
        sim::set_msr(POWER_UNIT, 16ULL << 8);
        KEXPECT_EQ(rapl_pmu_init(), -1);
        KEXPECT_EQ(rapl_cntr_mask, 0);
        KEXPECT(cpumask_empty(&rapl_cpu_mask));
        int c;
        for_each_possible_cpu(c)
            KEXPECT(!per_cpu(rapl_pmu, c), "CPU %d kept its state", c);
        cpu_data(victim).phys_proc_id = cpu_data(peer).phys_proc_id;
        KEXPECT(cpu_down((unsigned)victim) == 0);
        KEXPECT(cpu_up((unsigned)victim) == 0);
        KEXPECT(!per_cpu(rapl_pmu, victim));
        cpu_data(victim).phys_proc_id = own_package;
        sim::reset();
    }
}

} // namespace
