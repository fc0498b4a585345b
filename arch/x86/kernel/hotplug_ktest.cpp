// CPU offline on x86: the dead CPU's parking hint, the wait for a CPU that
// never reports itself dead, the topology and start-up maps a CPU leaves
// and gets back, and an interrupt bound to a CPU that goes offline.
#include <tovra/ktest.h>
#include <acpi/acpi_bus.h>
#include <tovra/cpu.h>
#include <tovra/delay.h>
#include <tovra/cpumask.h>
#include <tovra/interrupt.h>
#include <tovra/irq.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <tovra/time.h>
#include <tovra/string.h>
#include <tovra/kernfs.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <x86/irqflags.h>
#include <x86/apic.h>
#include <x86/cpu.h>
#include <x86/hw_irq.h>
#include <x86/io_apic.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <tovra/irqdesc.h>
#include <x86/smp.h>
#include <x86/topology.h>
#include "apic/vector_test_irq.h"

KTEST(x86_hotplug, parking_hint_is_the_deepest_enumerated_state)
{
    // CPUID leaf 5: ecx bit 0 enumerates sub-states; edx holds 4-bit
    // sub-state counts for C0 (ignored) to C7.
    struct {
        u32 ecx, edx, hint;
    } const cases[] = {
        { 0, 0x4020, 0 },               // no enumeration: plain C1 hint
        { 1, 0x4020, 0x23 },            // C1 = 2, C3 = 4 -> C3, sub-state 3
        { 1, 0x0020, 0x01 },            // C1 only
        { 1, 0x0002, 0 },               // C0 only counts for nothing
        { 1, 0, 0 },                    // nothing listed
        { 1, 0x10000010, 0x60 },        // C7 = 1 beats C1
        { 3, 0x00000f00, 0x1e },        // C2 with 15 sub-states
    };
    for (const auto &c : cases)
        KEXPECT_EQ(mwait_play_dead_hint(c.ecx, c.edx), c.hint, "ecx=%x edx=%x", c.ecx, c.edx);
}

KTEST(x86_hotplug, a_cpu_that_never_dies_is_given_up_after_a_second)
{
    unsigned int cpu, victim = (unsigned int)nr_cpu_ids;
    for_each_possible_cpu(cpu)
        if (cpu != (unsigned int)raw_smp_processor_id() && per_cpu(cpu_state, cpu) != CPU_DEAD)
            victim = cpu;
    if (victim >= (unsigned int)nr_cpu_ids)
        return;     // every other CPU is dead already: nothing to wait for
    int state = per_cpu(cpu_state, victim);
    unsigned long start = jiffies;
    KEXPECT_EQ(common_cpu_die(victim), -1, "cpu=%u", victim);
    // Ten sleeps of 100 ms: at least a second, and it does come back.
    KEXPECT(time_after_eq(jiffies, start + msecs_to_jiffies(1000)), "waited %lu jiffies",
            jiffies - start);
    KEXPECT_EQ(per_cpu(cpu_state, victim), state, "cpu=%u", victim);
}

namespace {

// The highest online CPU but 0 (which keeps the PIC) and but spare, or
// nr_cpu_ids.
unsigned int hotplug_victim(unsigned int spare = 0)
{
    unsigned int cpu, victim = (unsigned int)nr_cpu_ids;
    for_each_online_cpu(cpu)
        if (cpu != 0 && cpu != spare)
            victim = cpu;
    return victim;
}

struct cpu_maps {
    struct cpumask sibling, core, llc;
};

cpu_maps maps_of(unsigned int cpu)
{
    return { *per_cpu(cpu_sibling_map, cpu), *per_cpu(cpu_core_map, cpu),
             *per_cpu(cpu_llc_shared_map, cpu) };
}

bool same_maps(const cpu_maps &a, const cpu_maps &b)
{
    return cpumask_equal(&a.sibling, &b.sibling) && cpumask_equal(&a.core, &b.core) &&
           cpumask_equal(&a.llc, &b.llc);
}

} // namespace

KTEST(x86_hotplug, offline_cpu_leaves_every_map_and_gets_them_back)
{
    unsigned int victim = hotplug_victim();
    if (victim >= (unsigned int)nr_cpu_ids)
        return;     // one CPU online
    cpu_maps before[NR_CPUS];
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        before[cpu] = maps_of(cpu);
    u16 cores_before = cpu_data(0).booted_cores;

    KASSERT(cpu_down(victim) == 0, "cpu=%u", victim);
    KEXPECT(!cpu_online(victim));
    KEXPECT_EQ(per_cpu(cpu_state, victim), CPU_DEAD);
    const struct {
        const char *name;
        const struct cpumask *mask;
    } start_up_masks[] = {
        { "callout", cpu_callout_mask },
        { "callin", cpu_callin_mask },
        { "initialized", cpu_initialized_mask },
        { "sibling_setup", cpu_sibling_setup_mask },
    };
    for (const auto &m : start_up_masks)
        KEXPECT(!cpumask_test_cpu(victim, m.mask), "%s still has cpu %u", m.name, victim);
    for_each_possible_cpu(cpu) {
        cpu_maps now = maps_of(cpu);
        KEXPECT(!cpumask_test_cpu(victim, &now.sibling) && !cpumask_test_cpu(victim, &now.core) &&
                    !cpumask_test_cpu(victim, &now.llc),
                "cpu %u's maps still hold cpu %u", cpu, victim);
    }
    // A package of its own goes with its only core.
    if (!cpumask_test_cpu(victim, &before[0].core))
        KEXPECT_EQ(cpu_data(0).booted_cores, cores_before);

    KASSERT(cpu_up(victim) == 0, "cpu=%u", victim);
    KEXPECT(cpu_online(victim));
    for_each_possible_cpu(cpu)
        KEXPECT(same_maps(maps_of(cpu), before[cpu]), "cpu %u's maps differ after the cycle", cpu);
    KEXPECT_EQ(cpu_data(0).booted_cores, cores_before);
}

namespace {

// A line routed like an IO-APIC pin: the set-affinity operation moves its
// vector, and "the device" raises it by sending the vector to the first
// online CPU of its affinity.
int test_line_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    unsigned int dest;
    return __ioapic_set_affinity(data, mask, &dest) ? -1 : IRQ_SET_MASK_OK_NOCOPY;
}

struct irq_chip test_line_chip = {
    .name = "test-line",
    .irq_ack = ack_apic_edge,
    .irq_mask = vector_ktest::test_vector_mask,
    .irq_unmask = vector_ktest::test_vector_mask,
    .irq_set_affinity = test_line_set_affinity,
    .irq_retrigger = ioapic_retrigger_irq,
};

// The same line, but once `refuse_moves` is set it takes no new affinity.
bool refuse_moves;

int refusing_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    return refuse_moves ? -EINVAL : test_line_set_affinity(data, mask, force);
}

struct irq_chip refusing_line_chip = {
    .name = "test-line-refusing",
    .irq_ack = ack_apic_edge,
    .irq_mask = vector_ktest::test_vector_mask,
    .irq_unmask = vector_ktest::test_vector_mask,
    .irq_set_affinity = refusing_set_affinity,
    .irq_retrigger = ioapic_retrigger_irq,
};

volatile int last_cpu = -1;
volatile unsigned int fired;

irqreturn_t record_cpu(int irq, void *dev_id)
{
    last_cpu = smp_processor_id();
    fired = fired + 1;
    return IRQ_HANDLED;
}

// Raises the line once where its affinity says; false if it never ran.
bool raise_line(unsigned int irq, int vector)
{
    unsigned int target = cpumask_first_and(irq_get_irq_data(irq)->affinity, cpu_online_mask);
    if (target >= (unsigned int)nr_cpu_ids)
        return false;
    unsigned int n = fired;
    apic->send_IPI_mask(cpumask_of(target), vector);
    // The target's virtual CPU may be descheduled a while: 5 s at most.
    for (int i = 0; i < 500000 && fired == n; i++)
        udelay(10);
    return fired != n;
}

} // namespace

// A second line on the victim whose chip refuses every move: its affinity
// was not broken open, so only the first line is reported.
KTEST(x86_hotplug, interrupt_of_an_offlined_cpu_moves_and_still_fires)
{
    // The test line keeps this task on its CPU (migration disabled), and a
    // pinned CPU cannot go down: take another one.
    vector_ktest::test_irq t(handle_edge_irq);
    vector_ktest::test_irq stuck(handle_edge_irq);
    unsigned int victim = hotplug_victim((unsigned int)smp_processor_id());
    if (victim >= (unsigned int)nr_cpu_ids)
        return;
    KASSERT(t.irq() && stuck.irq());
    irq_set_chip(t.irq(), &test_line_chip);
    irq_set_chip(stuck.irq(), &refusing_line_chip);
    refuse_moves = false;
    KASSERT(request_irq(t.irq(), record_cpu, IRQ_REQ_NO_THREAD, "hotplug-test", nullptr) == 0);
    KASSERT(request_irq(stuck.irq(), record_cpu, IRQ_REQ_NO_THREAD, "hotplug-test", &refuse_moves) == 0);
    KASSERT(irq_set_affinity(t.irq(), cpumask_of(victim)) == 0);
    KASSERT(irq_set_affinity(stuck.irq(), cpumask_of(victim)) == 0);
    // The line moves at its next interrupt, as a device's line does.
    KASSERT(raise_line(t.irq(), t.vector()), "the line did not fire");
    KASSERT(raise_line(stuck.irq(), stuck.vector()), "the second line did not fire");
    refuse_moves = true;

    KEXPECT(raise_line(t.irq(), t.vector()), "before: the line did not fire");
    KEXPECT_EQ(last_cpu, (int)victim);

    char broke[48], not_broken[48];
    snprintf(broke, sizeof(broke), "Broke affinity for irq %u\n", t.irq());
    snprintf(not_broken, sizeof(not_broken), "Broke affinity for irq %u\n", stuck.irq());
    ktest_console_capture cap;
    int down = cpu_down(victim);
    const char *text = cap.finish();
    KASSERT(down == 0, "cpu=%u", victim);
    KEXPECT(strstr(text, broke), "no \"%s\" in: %s", broke, text);
    KEXPECT(!strstr(text, not_broken), "a refused move was reported as broken: %s", text);
    const struct cpumask *aff = irq_get_irq_data(t.irq())->affinity;
    KEXPECT(cpumask_subset(aff, cpu_online_mask) && !cpumask_empty(aff),
            "affinity %lx not moved to the online CPUs", cpumask_bits(aff)[0]);
    KEXPECT(!cpumask_test_cpu(victim, t.cfg()->domain) ||
                cpumask_intersects(t.cfg()->domain, cpu_online_mask),
            "no online CPU holds the vector");
    KEXPECT(raise_line(t.irq(), t.vector()), "after: the line did not fire");
    KEXPECT(last_cpu != (int)victim && last_cpu >= 0, "ran on cpu %d", last_cpu);

    KEXPECT_EQ(cpu_up(victim), 0, "cpu=%u", victim);
    refuse_moves = false;
    free_irq(stuck.irq(), &refuse_moves);
    free_irq(t.irq(), nullptr);
}

namespace {

// Registers a CPU's device anew; the firmware object the processor scan
// handler bound to it becomes its companion again.
int reregister_cpu(int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    struct acpi_device *adev = dev ? ACPI_COMPANION(dev) : nullptr;
    arch_unregister_cpu(cpu);
    int err = arch_register_cpu(cpu);
    if (!err && adev)
        err = acpi_bind_one(get_cpu_device(cpu), adev);
    return err;
}

}  // namespace

KTEST(x86_hotplug, cpu0_is_offered_offline_only_on_intel_without_pic_lines)
{
    // IRQ 0 (the timer) has a handler; routing it through the PIC instead
    // of the IO-APIC ties it to CPU 0.
    KASSERT(irq_has_action(0));
    const u8 vendor = boot_cpu_data.x86_vendor;
    const unsigned long routed = io_apic_irqs;
    const int saved = cpu0_hotpluggable;
    struct {
        const char *name;
        u8 vendor;
        unsigned long io_apic_irqs;
        int cpu0, cpu1;
    } const cases[] = {
        { "intel, all through the IO-APIC", X86_VENDOR_INTEL, 0xffff, 1, 1 },
        { "amd", X86_VENDOR_AMD, 0xffff, 0, 1 },
        { "intel, timer through the PIC", X86_VENDOR_INTEL, 0xfffe, 0, 1 },
    };
    for (const auto &c : cases) {
        boot_cpu_data.x86_vendor = c.vendor;
        io_apic_irqs = c.io_apic_irqs;
        cpu0_hotpluggable = 1;          // "cpu0_hotplug"
        // The devices are registered at start-up: off the bus first.
        KEXPECT_EQ(reregister_cpu(0), 0, "%s", c.name);
        KEXPECT_EQ(per_cpu(cpu_devices, 0).cpu.hotpluggable, c.cpu0, "%s", c.name);
        // Only present CPUs have a device on the bus.
        if (cpu_present(1)) {
            KEXPECT_EQ(reregister_cpu(1), 0, "%s", c.name);
            KEXPECT_EQ(per_cpu(cpu_devices, 1).cpu.hotpluggable, c.cpu1, "%s", c.name);
        }
    }
    boot_cpu_data.x86_vendor = vendor;
    io_apic_irqs = routed;
    cpu0_hotpluggable = saved;
    KEXPECT_EQ(reregister_cpu(0), 0);
    if (cpu_present(1)) {
        KEXPECT_EQ(reregister_cpu(1), 0);
    }
}

namespace {

// What the listeners of a CPU device's add notice find in its directory.
struct add_notice_seen {
    struct notifier_block nb;
    int adds;
    bool crash_notes, crash_notes_size, online;
};

bool has_file(struct device *dev, const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
    kernfs_put(kn);
    return kn != nullptr;
}

int note_cpu_add(struct notifier_block *nb, unsigned long action, void *data)
{
    auto *seen = container_of(nb, struct add_notice_seen, nb);
    auto *dev = static_cast<struct device *>(data);
    if (action != BUS_NOTIFY_ADD_DEVICE)
        return NOTIFY_DONE;
    seen->adds++;
    seen->crash_notes = has_file(dev, "crash_notes");
    seen->crash_notes_size = has_file(dev, "crash_notes_size");
    seen->online = has_file(dev, "online");
    return NOTIFY_OK;
}

}  // namespace

// A CPU device is announced with its files in place: tools that load a
// capture kernel read crash_notes when the add event comes.
KTEST(x86_hotplug, cpu_device_is_announced_with_its_crash_note_files)
{
    for (int cpu = 0; cpu < 2; cpu++) {
        if (!cpu_present((unsigned int)cpu))
            continue;
        add_notice_seen seen = {};
        seen.nb.notifier_call = note_cpu_add;
        KASSERT(bus_register_notifier(&cpu_subsys, &seen.nb) == 0);
        int err = reregister_cpu(cpu);
        bus_unregister_notifier(&cpu_subsys, &seen.nb);
        KASSERT(err == 0, "cpu%d: %d", cpu, err);
        KEXPECT_EQ(seen.adds, 1, "cpu%d", cpu);
        KEXPECT(seen.crash_notes && seen.crash_notes_size,
                "cpu%d announced with crash_notes %d, crash_notes_size %d", cpu,
                seen.crash_notes, seen.crash_notes_size);
        // Only a CPU that may go offline offers the switch.
        KEXPECT_EQ(seen.online, per_cpu(cpu_devices, cpu).cpu.hotpluggable, "cpu%d", cpu);
        struct device *dev = get_cpu_device((unsigned int)cpu);
        KASSERT(dev, "cpu%d", cpu);
        KEXPECT(has_file(dev, "crash_notes") && has_file(dev, "crash_notes_size"), "cpu%d", cpu);
    }
}

namespace {

struct vector_check {
    int ret;
};

void run_vector_check(void *arg)
{
    static_cast<struct vector_check *>(arg)->ret = check_irq_vectors_for_cpu_disable();
}

// Fills every allocatable vector of the other online CPUs with a fake
// interrupt number, and puts the tables back at the end.
class full_vector_tables {
public:
    explicit full_vector_tables(unsigned int spare) : spare_(spare)
    {
        irq_guard g;
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            if (cpu == spare_)
                continue;
            memcpy(saved_[cpu], per_cpu_ptr(&vector_irq, cpu), sizeof(saved_[cpu]));
            for (int v = FIRST_EXTERNAL_VECTOR; v < first_system_vector; v++)
                if (!test_bit(v, used_vectors) && per_cpu(vector_irq, cpu)[v] < 0)
                    per_cpu(vector_irq, cpu)[v] = 9999;
        }
    }
    ~full_vector_tables()
    {
        irq_guard g;
        unsigned int cpu;
        for_each_online_cpu(cpu)
            if (cpu != spare_)
                memcpy(per_cpu_ptr(&vector_irq, cpu), saved_[cpu], sizeof(saved_[cpu]));
    }

private:
    unsigned int spare_;
    static inline vector_irq_t saved_[NR_CPUS];
};

} // namespace

KTEST(x86_hotplug, disable_is_refused_when_the_others_have_no_room)
{
    vector_ktest::test_irq t(handle_edge_irq);
    unsigned int victim = hotplug_victim((unsigned int)smp_processor_id());
    if (victim >= (unsigned int)nr_cpu_ids)
        return;
    KASSERT(t.irq());
    irq_set_chip(t.irq(), &test_line_chip);
    KASSERT(request_irq(t.irq(), record_cpu, IRQ_REQ_NO_THREAD, "hotplug-test", nullptr) == 0);
    KASSERT(irq_set_affinity(t.irq(), cpumask_of(victim)) == 0);
    // The first interrupt moves the line; the second arrives on the victim.
    KASSERT(raise_line(t.irq(), t.vector()) && raise_line(t.irq(), t.vector()));
    KASSERT(last_cpu == (int)victim, "ran on cpu %d", last_cpu);

    // Room elsewhere: the CPU may go.
    struct vector_check c = { 1 };
    KASSERT(smp_call_function_single((int)victim, run_vector_check, &c, 1) == 0);
    KEXPECT_EQ(c.ret, 0);
    {
        // Its line needs a vector on another CPU, and none is left.
        full_vector_tables full(victim);
        c.ret = 1;
        KASSERT(smp_call_function_single((int)victim, run_vector_check, &c, 1) == 0);
        KEXPECT_EQ(c.ret, -ERANGE);
    }
    KEXPECT(cpu_online(victim));
    free_irq(t.irq(), nullptr);
}
