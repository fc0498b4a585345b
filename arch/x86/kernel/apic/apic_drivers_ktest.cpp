// The APIC drivers: IPIs through the interrupt command register arrive
// (fixed vectors and NMIs), the driver choice, the drivers' table
// operations, and the all-CPU backtrace.
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/cpufeature.h>
#include <x86/hw_irq.h>
#include <x86/irqflags.h>
#include <x86/nmi.h>
#include <x86/processor.h>
#include <x86/setup_percpu.h>
#include "apic_internal.h"
#include "vector_test_irq.h"
#include "../../../../kernel/printk/internal.h"
#include <tovra/printk.h>

using vector_ktest::arrivals;
using vector_ktest::test_irq;
using vector_ktest::wait_arrivals;

namespace {

volatile bool nmi_armed;
volatile unsigned int nmis;

int count_test_nmi(unsigned int type, struct pt_regs *regs)
{
    if (!nmi_armed)
        return NMI_DONE;
    // A broadcast reaches every CPU at once.
    __atomic_fetch_add(&nmis, 1, __ATOMIC_RELAXED);
    return NMI_HANDLED;
}

class nmi_counter {
public:
    nmi_counter()
    {
        static bool registered;
        if (!registered)
            registered = register_nmi_handler(NMI_LOCAL, count_test_nmi, 0, "apic_ktest") == 0;
        nmis = 0;
        nmi_armed = true;
    }
    ~nmi_counter() { nmi_armed = false; }
};

// Expected arrivals that depend on how many CPUs run: every online CPU, or
// every one but the sender.
constexpr unsigned int ALL = 100, OTHERS = 101;

unsigned int online_count(unsigned int expect)
{
    if (expect == ALL)
        return num_online_cpus();
    if (expect == OTHERS)
        return num_online_cpus() - 1;
    return expect;
}

cpumask make_mask(unsigned long bits)
{
    struct cpumask m = {};
    cpumask_bits(&m)[0] = bits;
    return m;
}

// The driver state a case may change, put back at its end.
class driver_state {
public:
    driver_state()
        : apic_(apic), cmdline_(cmdline_apic), def_(def_to_bigsmp), dmi_(dmi_bigsmp),
          no_broadcast_(no_broadcast)
    {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            logical_[cpu] = early_per_cpu(x86_cpu_to_logical_apicid, cpu);
    }
    ~driver_state()
    {
        irq_guard g;
        apic = apic_;
        cmdline_apic = cmdline_;
        def_to_bigsmp = def_;
        dmi_bigsmp = dmi_;
        no_broadcast = no_broadcast_;
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            early_per_cpu(x86_cpu_to_logical_apicid, cpu) = logical_[cpu];
    }

private:
    struct apic *apic_;
    int cmdline_, def_, dmi_, no_broadcast_;
    int logical_[NR_CPUS];
};

} // namespace

// Each sender reaches this CPU the number of times its destination says.
KTEST(apic_drivers, ipis_reach_their_destinations)
{
    enum class op : u8 { self, all, allbutself, mask, mask_allbutself, seq_logical, seq_phys,
                         allbutself_phys };
    static const struct {
        const char *what;
        op how;
        unsigned long mask;
        int no_broadcast;
        unsigned int expect;
    } cases[] = {
        { "self", op::self, 0, 0, 1 },
        { "all", op::all, 0, 0, ALL },
        { "all without broadcast", op::all, 0, 1, ALL },
        { "all but self", op::allbutself, 0, 0, OTHERS },
        { "mask of this CPU", op::mask, 0x1, 0, 1 },
        { "empty mask", op::mask, 0x0, 0, 0 },
        { "mask all but self", op::mask_allbutself, 0x1, 0, 0 },
        { "logical sequence", op::seq_logical, 0x1, 0, 1 },
        { "physical sequence", op::seq_phys, 0x1, 0, 1 },
        { "physical all but self", op::allbutself_phys, 0x1, 0, 0 },
    };

    driver_state st;
    test_irq t;
    KASSERT(t.irq());
    KASSERT(t.spread(), "vector %#x is another interrupt's on some CPU", t.vector());
    int v = t.vector();
    for (const auto &c : cases) {
        // Operations a driver does not have (bigsmp's mask-all-but-self).
        if (c.how == op::mask_allbutself && !apic->send_IPI_mask_allbutself)
            continue;
        struct cpumask m = make_mask(c.mask);
        no_broadcast = c.no_broadcast;
        arrivals = 0;
        switch (c.how) {
        case op::self: apic->send_IPI_self(v); break;
        case op::all: apic->send_IPI_all(v); break;
        case op::allbutself: apic->send_IPI_allbutself(v); break;
        case op::mask: apic->send_IPI_mask(&m, v); break;
        case op::mask_allbutself: apic->send_IPI_mask_allbutself(&m, v); break;
        case op::seq_logical: default_send_IPI_mask_sequence_logical(&m, v); break;
        case op::seq_phys: default_send_IPI_mask_sequence_phys(&m, v); break;
        case op::allbutself_phys: default_send_IPI_mask_allbutself_phys(&m, v); break;
        }
        unsigned int expect = online_count(c.expect);
        wait_arrivals(expect);
        KEXPECT_EQ(arrivals, expect, "%s", c.what);
    }
}

// Vector 2 always leaves as an NMI, from every sender.
KTEST(apic_drivers, vector_two_is_sent_as_nmi)
{
    static const struct {
        const char *what;
        int no_broadcast;
    } cases[] = { { "broadcast allowed", 0 }, { "no broadcast", 1 } };

    driver_state st;
    nmi_counter nc;
    for (const auto &c : cases) {
        no_broadcast = c.no_broadcast;
        // One at a time: a second NMI sent before the first is taken would
        // merge with it.
        const struct {
            const char *what;
            void (*send)(void);
            unsigned int expect;
        } sends[] = {
            { "self", [] { apic->send_IPI_self(NMI_VECTOR); }, 1 },
            { "all", [] { apic->send_IPI_all(NMI_VECTOR); }, ALL },
            { "mask", [] { apic->send_IPI_mask(cpumask_of(0), NMI_VECTOR); }, 1 },
            { "all but self", [] { apic->send_IPI_allbutself(NMI_VECTOR); }, OTHERS },
        };
        for (const auto &s : sends) {
            nmis = 0;
            unsigned int expect = online_count(s.expect);
            s.send();
            vector_ktest::wait_for_count(&nmis, expect);
            KEXPECT_EQ(nmis, expect, "%s, %s", s.what, c.what);
        }
    }
}

KTEST(apic_drivers, icr_values)
{
    static const struct {
        unsigned int shortcut;
        int vector;
        unsigned int dest;
        u32 icr;
    } cases[] = {
        { APIC_DEST_SELF, 0x41, APIC_DEST_LOGICAL, 0x40841 },
        { APIC_DEST_SELF, NMI_VECTOR, APIC_DEST_LOGICAL, 0x40c00 },
        { APIC_DEST_ALLBUT, 0xfd, 0, 0xc00fd },
        { APIC_DEST_ALLINC, NMI_VECTOR, 0, 0x80400 },
        { 0, 0x20, APIC_DEST_LOGICAL, 0x820 },
        { 0, NMI_VECTOR, 0, 0x400 },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(apic_detail::prepare_icr(c.shortcut, c.vector, c.dest), c.icr,
                   "shortcut %#x vector %#x dest %#x", c.shortcut, c.vector, c.dest);
}

// A logical mask naming CPUs that are not online warns and still sends.
// Flat logical destinations only exist with the default driver.
KTEST(apic_drivers, logical_mask_with_offline_cpu_warns_and_sends)
{
    if (apic != &apic_default)
        return;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    driver_state st;
    test_irq t;
    KASSERT(t.irq());
    struct cpumask m = make_mask(0x1 | 1u << 5);
    default_send_IPI_mask_logical(&m, t.vector());
    KEXPECT(wait_arrivals(1));
    KEXPECT_EQ(arrivals, 1u);
}

KTEST(apic_drivers, apic_option_chooses_driver)
{
    static const struct {
        const char *arg;
        int ret;
        struct apic *drv;        // null: unchanged
        int cmdline;
    } cases[] = {
        { "bigsmp", 0, &apic_bigsmp, 1 },
        { "default", 0, &apic_default, 1 },
        { "verbose", 0, nullptr, 0 },
        { "noop", 0, nullptr, 0 },
        { nullptr, -EINVAL, nullptr, 0 },
    };
    for (const auto &c : cases) {
        ktest_other_cpus_parked park;
        driver_state st;
        irq_guard g;
        struct apic *before = apic;
        cmdline_apic = 0;
        char buf[16] = {};
        if (c.arg)
            strlcpy(buf, c.arg, sizeof(buf));
        KEXPECT_EQ(parse_apic(c.arg ? buf : nullptr), c.ret, "arg %s", c.arg ? c.arg : "(none)");
        KEXPECT(apic == (c.drv ? c.drv : before), "arg %s", c.arg ? c.arg : "(none)");
        KEXPECT_EQ(cmdline_apic, c.cmdline, "arg %s", c.arg ? c.arg : "(none)");
    }
}

// More than eight possible CPUs call for physical destinations, on xAPIC
// Intel and on AMD machines; others keep what they had.
KTEST(apic_drivers, bigsmp_decision)
{
    static const struct {
        unsigned int cpus;
        int vendor, version, before, after;
    } cases[] = {
        { 8, X86_VENDOR_INTEL, 0x14, 0, 0 },
        { 9, X86_VENDOR_INTEL, 0x14, 0, 1 },
        { 9, X86_VENDOR_INTEL, 0x11, 1, 0 },
        { 32, X86_VENDOR_AMD, 0x10, 0, 1 },
        { 8, X86_VENDOR_AMD, 0x10, 0, 0 },
        { 9, X86_VENDOR_CENTAUR, 0x14, 0, 0 },
        { 9, X86_VENDOR_CENTAUR, 0x14, 1, 1 },
    };
    for (const auto &c : cases)
        KEXPECT_EQ(apic_detail::bigsmp_wanted(c.cpus, c.vendor, c.version, c.before), c.after,
                   "cpus %u vendor %d version %#x before %d", c.cpus, c.vendor, c.version,
                   c.before);
}

// The switch to bigsmp happens only from the default driver not named on
// the command line; it turns known logical ids into physical ones.
KTEST(apic_drivers, bigsmp_override)
{
    static const struct {
        int cmdline;
        bool from_default;
        bool switched;
    } cases[] = { { 0, true, true }, { 1, true, false }, { 0, false, false } };
    for (const auto &c : cases) {
        // The others must not send with a driver and logical ids half-way.
        ktest_other_cpus_parked park;
        driver_state st;
        irq_guard g;
        apic = c.from_default ? &apic_default : &apic_bigsmp;
        struct apic *before = apic;
        cmdline_apic = c.cmdline;
        def_to_bigsmp = 1;
        early_per_cpu(x86_cpu_to_logical_apicid, 1) = BAD_APICID;
        int logical0 = early_per_cpu(x86_cpu_to_logical_apicid, 0);
        generic_bigsmp_probe();
        KEXPECT(apic == (c.switched ? &apic_bigsmp : before), "cmdline %d", c.cmdline);
        KEXPECT_EQ(early_per_cpu(x86_cpu_to_logical_apicid, 0),
                   c.switched ? (int)early_per_cpu(x86_cpu_to_apicid, 0) : logical0);
        KEXPECT_EQ(early_per_cpu(x86_cpu_to_logical_apicid, 1), (int)BAD_APICID);
    }
}

KTEST(apic_drivers, destination_operations)
{
    int off = ktest_offline_cpu();
    KASSERT(off > 0 && off < 8, "an offline CPU the flat mode can name: %d", off);
    const unsigned long offbit = 1ul << off;
    const struct {
        unsigned long mask, andmask;
        int ret;
        unsigned int dest;
    } flat[] = {
        { 0x1 | offbit, 0x1, 0, 0x1 },
        { 0x1 | offbit, 0xff, 0, 0x1 },    // the offline CPU drops out
        { offbit, offbit, -EINVAL, 0 },
        { 0x100, 0x100, -EINVAL, 0 },      // beyond the flat mode's eight CPUs
    };
    for (const auto &c : flat) {
        struct cpumask a = make_mask(c.mask), b = make_mask(c.andmask);
        unsigned int dest = 0;
        KEXPECT_EQ(flat_cpu_mask_to_apicid_and(&a, &b, &dest), c.ret, "mask %#lx and %#lx",
                   c.mask, c.andmask);
        KEXPECT_EQ(dest, c.dest);
    }

    struct cpumask dom;
    apic_default.vector_allocation_domain(3, &dom, cpumask_of(3));
    KEXPECT_EQ(cpumask_bits(&dom)[0], 0xfful);
    apic_bigsmp.vector_allocation_domain(3, &dom, cpumask_of(3));
    KEXPECT_EQ(cpumask_bits(&dom)[0], 1ul << 3);

    physid_mask_t ids;
    apic_bigsmp.ioapic_phys_id_map(&phys_cpu_present_map, &ids);
    KEXPECT_EQ(ids.mask[0], 0xfful);
    KEXPECT_EQ(apic_default.x86_32_early_logical_apicid(3), 1 << 3);
    KEXPECT_EQ(apic_noop.x86_32_early_logical_apicid(3), (int)BAD_APICID);
    KEXPECT_EQ(apic_default.cpu_present_to_apicid(NR_CPUS), (int)BAD_APICID);
    KEXPECT_EQ(apic_default.cpu_present_to_apicid(0), (int)early_per_cpu(x86_bios_cpu_apicid, 0));
    KEXPECT_EQ(apic_bigsmp.get_apic_id(0xab000000), 0xabu);
    KEXPECT_EQ(safe_smp_processor_id(), smp_processor_id());
}

// The no-op driver on a machine that has an APIC: each register access
// kind reports once per boot; a vector domain for another CPU warns.
KTEST(apic_drivers, noop_driver_reports_misuse)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    KASSERT(cpu_has(&boot_cpu_data, X86_FEATURE_APIC) && !disable_apic);
    KEXPECT_EQ(apic_noop.read(APIC_ID), 0u);
    KEXPECT_EQ(apic_noop.read(APIC_LVR), 0u);
    apic_noop.write(APIC_TASKPRI, 0);
    apic_noop.write(APIC_TASKPRI, 0);
    struct cpumask dom;
    ktest_console_capture cap;
    apic_noop.vector_allocation_domain(1, &dom, cpumask_of(1));
    KEXPECT(strstr(cap.finish(), "APIC: Vector allocated for non-BSP cpu") != nullptr);
    KEXPECT_EQ(cpumask_bits(&dom)[0], 1ul << 1);
}

// Every online CPU prints its backtrace from the NMI; a request while one
// runs returns at once.
KTEST(apic_drivers, all_cpu_backtrace)
{
    {
        ktest_console_capture cap;
        arch_trigger_all_cpu_backtrace();
        const char *text = cap.finish();
        KEXPECT(strstr(text, "sending NMI to all CPUs:") != nullptr);
        KEXPECT(strstr(text, "NMI backtrace for cpu 0") != nullptr);
    }
    KEXPECT(cpumask_empty(reinterpret_cast<struct cpumask *>(backtrace_mask)));
    KEXPECT_EQ(backtrace_flag, 0ul);

    set_bit(0, &backtrace_flag);
    {
        ktest_console_capture cap;
        arch_trigger_all_cpu_backtrace();
        KEXPECT(strstr(cap.finish(), "sending NMI") == nullptr);
    }
    KEXPECT_EQ(backtrace_flag, 1ul);
    clear_bit(0, &backtrace_flag);
}

// The backtrace NMI may stop a CPU inside the log's lock (the console loop
// holds it between records); its handler then must not wait for that lock,
// nor hold up the other CPUs' handlers. Its lines reach the log later.
KTEST(apic_drivers, backtrace_of_a_cpu_stopped_inside_the_log_lock)
{
    int cpu = smp_processor_id();
    struct cpumask *mask = reinterpret_cast<struct cpumask *>(backtrace_mask);
    KASSERT(!test_and_set_bit(0, &backtrace_flag), "no other request runs");
    ktest_console_capture cap;
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    cpumask_set_cpu(cpu, mask);
    apic->send_IPI_mask(cpumask_of(cpu), NMI_VECTOR);
    // Only against a hang: the NMI comes within a few instructions.
    for (long i = 0; i < 100000000L && cpumask_test_cpu(cpu, mask); i++)
        cpu_relax();
    bool answered = !cpumask_test_cpu(cpu, mask);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    cpumask_clear_cpu(cpu, mask);
    clear_bit(0, &backtrace_flag);
    KEXPECT(answered, "the handler never finished");
    printk_nmi_flush();
    char want[32];
    snprintf(want, sizeof(want), "NMI backtrace for cpu %d", cpu);
    KEXPECT(strstr(cap.finish(), want) != nullptr, "the backtrace never reached the log");
}
