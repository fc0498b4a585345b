// The Intel uncore PMUs on the vendor stand-in, as a Nehalem and as a
// Sandy Bridge client: PMU names and files, the events they refuse, box
// and event register writes, counting across the 44-bit wrap, counter
// constraints, groups that do not fit a box, and one designated CPU per
// package for the events of every CPU; the server PCI boxes as crafted
// configuration spaces: the bus-to-socket map, box and counter registers,
// the interconnect's match and mask, a box whose function goes away.
#include "perf_event_intel_uncore.h"
#include "../hvsim_pmu_vendor_ktest.h"
#include "../../../../drivers/pci/fake_domain_ktest.h"
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/hrtimer.h>
#include <tovra/ktest.h>
#include <tovra/ktest_perf.h>
#include <tovra/ktest_fs.h>
#include <tovra/perf_event.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/topology.h>

namespace {

namespace sim = hvsim::vendor;

constexpr int NHM = 26, SNB = 42, SNBEP = 45, IVT = 62, NHMEX = 46;
constexpr u64 EN = 1ULL << 22;

// The driver started as a model with `cores` cores per package.
struct uncore_machine {
    sim::simulated_cpu cpu;
    u16 saved_cores = boot_cpu_data.x86_max_cores;
    bool had_hv = cpu_has(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
    int ret;
    uncore_machine(u8 model, u16 cores) : cpu(X86_VENDOR_INTEL, 6, model, 1)
    {
        sim::reset();
        // Every register of the boxes below, zero.
        const u32 ranges[][2] = { { 0x391, 0x395 }, { 0x3b0, 0x3b7 }, { 0x3c0, 0x3c7 },
                                  { 0x700, 0x73f }, { 0xc08, 0xc09 }, { 0xc10, 0xc19 },
                                  { 0xc24, 0xc24 }, { 0xc30, 0xc39 }, { 0xd04, 0xd1f },
                                  { 0xd24, 0xd3f }, { 0xc00, 0xc00 }, { 0xc20, 0xc20 },
                                  { 0xc40, 0xc40 }, { 0xc50, 0xc57 }, { 0xc80, 0xc80 },
                                  { 0xc90, 0xc97 }, { 0xd00, 0xd00 }, { 0xd40, 0xd5f },
                                  { 0xe45, 0xe4a }, { 0xe00, 0xe3f }, { 0xe60, 0xe9f },
                                  { 0xca0, 0xcbf }, { 0xe54, 0xe5f } };
        for (auto &r : ranges)
            for (u32 m = r[0]; m <= r[1]; m++)
                sim::set_msr(m, 0);
        boot_cpu_data.x86_max_cores = cores;
        clear_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
        intel_uncore_exit();
        ret = intel_uncore_init();
        // The cases read an event left out for want of room: the rotation
        // of every few milliseconds would put it in, on a loaded host
        // before the case looks (the boxes go with the machine).
        struct intel_uncore_type **const lists[] = { msr_uncores, pci_uncores };
        for (struct intel_uncore_type **types : lists)
            for (struct intel_uncore_type **t = types; !ret && t && *t; t++)
                for (int i = 0; i < (*t)->num_boxes && (*t)->pmus; i++)
                    if ((*t)->pmus[i].pmu.pmu_cpu_context)
                        perf_pmu_set_mux_interval(&(*t)->pmus[i].pmu, 3600 * MSEC_PER_SEC);
    }
    ~uncore_machine()
    {
        intel_uncore_exit();
        boot_cpu_data.x86_max_cores = saved_cores;
        if (had_hv)
            set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
        sim::reset();
    }
    struct intel_uncore_pmu *pmu(int type, int idx) { return &msr_uncores[type]->pmus[idx]; }
};

struct uncore_event : ktest_perf::counter {
    uncore_event(struct intel_uncore_pmu *pmu, u64 config, int cpu, bool excl = false,
                 u64 period = 0, u64 config1 = 0, u64 config2 = 0, bool pinned = false)
    {
        struct perf_event_attr a;
        memset(&a, 0, sizeof(a));
        a.type = (u32)pmu->pmu.type;
        a.size = sizeof(a);
        a.config = config;
        a.exclude_kernel = excl;
        a.sample_period = period;
        a.config1 = config1;
        a.config2 = config2;
        a.pinned = pinned;
        open(a, cpu);
    }
};

constexpr const char *MNT = "/ktuncsys";

bool file_is(const char *pmu, const char *rel, const char *want)
{
    char path[128], buf[64];
    snprintf(path, sizeof(path), "%s/bus/event_source/devices/%s/%s", MNT, pmu, rel);
    memset(buf, 0, sizeof(buf));
    ssize_t n = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1);
    return n >= 0 && !strcmp(buf, want);
}

void designated_list(char *buf, size_t n)
{
    struct cpumask m;
    cpumask_clear(&m);
    int cpu, other;
    for_each_online_cpu(cpu) {
        bool first = true;
        for_each_online_cpu(other)
            if (other < cpu && topology_physical_package_id(other) == topology_physical_package_id(cpu))
                first = false;
        if (first)
            cpumask_set_cpu(cpu, &m);
    }
    int len = cpulist_scnprintf(buf, (int)n - 1, &m);
    buf[len++] = '\n';
    buf[len] = 0;
}

KTEST(hvsim_intel_uncore, pmus_and_their_files)
{
    KASSERT(sim::active());
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    char cpus[64];
    designated_list(cpus, sizeof(cpus));
    {
        uncore_machine m(NHM, 4);
        KASSERT(m.ret == 0);
        KEXPECT(file_is("uncore", "format/event", "config:0-7\n"));
        KEXPECT(file_is("uncore", "format/cmask8", "config:24-31\n"));
        KEXPECT(file_is("uncore", "events/qmc_writes_full_any", "event=0x2f,umask=0x0f"));
        KEXPECT(file_is("uncore", "events/qhl_request_local_writes", "event=0x20,umask=0x20"));
        KEXPECT(file_is("uncore", "cpumask", cpus), "%s", cpus);
    }
    const struct {
        u16 cores;
        int boxes;
    } sizes[] = { { 4, 4 }, { 2, 2 }, { 8, 4 } };
    for (auto &s : sizes) {
        uncore_machine m(SNB, s.cores);
        KASSERT(m.ret == 0);
        KEXPECT_EQ(msr_uncores[0]->num_boxes, s.boxes);
        for (int i = 0; i < 5; i++) {
            char name[32];
            snprintf(name, sizeof(name), "uncore_cbox_%d", i);
            KEXPECT_EQ(file_is(name, "format/cmask5", "config:24-28\n"), i < s.boxes, "%s", name);
            if (i < s.boxes) {
                KEXPECT(file_is(name, "events/clockticks", "event=0xff,umask=0x00"));
                KEXPECT(file_is(name, "cpumask", cpus));
            }
        }
        // The global enable and the cores' bits, written once by box 0.
        KEXPECT_EQ(sim::msr(0x391), 0x2000000fULL);
        KEXPECT_EQ(sim::msr_writes(0x391), 1UL);
    }
}

KTEST(hvsim_intel_uncore, events_the_boxes_refuse)
{
    uncore_machine m(SNB, 4);
    KASSERT(m.ret == 0);
    int last = (int)num_online_cpus() - 1;
    const struct {
        int box;
        u64 config;
        bool excl;
        u64 period;
        int err;
    } cases[] = {
        { 1, 0xff, false, 0, -EINVAL },     // the fixed counter is box 0's only
        { 0, 0xff, false, 0, 0 },
        { 1, 0x22, true, 0, -EINVAL },
        { 1, 0x22, false, 1000, -EINVAL },
        { 3, 0x22, false, 0, 0 },
    };
    for (auto &c : cases) {
        uncore_event e(m.pmu(0, c.box), c.config, last, c.excl, c.period);
        KEXPECT_EQ(e.err(), c.err, "box %d config %llx", c.box, (unsigned long long)c.config);
        if (!e.err())
            KEXPECT_EQ(e.ev->cpu, uncore_pmu_to_box(m.pmu(0, c.box), last)->cpu);
    }
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = (u32)m.pmu(0, 0)->pmu.type;
    a.size = sizeof(a);
    a.config = 0x22;
    struct perf_event *task_ev = perf_event_create_kernel_counter(&a, -1, current, nullptr, nullptr);
    KEXPECT(IS_ERR(task_ev));
    if (!IS_ERR(task_ev))
        perf_event_release_kernel(task_ev);
}

// A box counts from its first active event on: controls with the enable
// bit, the event mask applied, the box timer running; the 44-bit counter
// wraps into a small step.
KTEST(hvsim_intel_uncore, client_box_counting)
{
    uncore_machine m(SNB, 4);
    KASSERT(m.ret == 0);
    struct intel_uncore_box *box = uncore_pmu_to_box(m.pmu(0, 1), 0);
    KASSERT(box);
    sim::set_msr(0x716, (1ULL << 44) - 16);
    {
        // Bits 29-31 are not the client's.
        uncore_event e(m.pmu(0, 1), 0xe0000000ULL | 0x0134, 0);
        KASSERT(e.err() == 0);
        KEXPECT_EQ(e.ev->hw.idx, 0);
        KEXPECT_EQ(sim::msr(0x710), 0x0134 | EN);
        KEXPECT(hrtimer_active(&box->hrtimer));
        sim::set_msr(0x716, 16);
        KEXPECT_EQ(e.value(), 32ULL);
        sim::set_msr(0x716, 1000);
        KEXPECT_EQ(e.value(), 1016ULL);
        // Event 0x80 may only use counter 0: the first event moves.
        uncore_event c0(m.pmu(0, 1), 0x80, 0);
        KASSERT(c0.err() == 0);
        KEXPECT_EQ(c0.ev->hw.idx, 0);
        KEXPECT_EQ(e.ev->hw.idx, 1);
        KEXPECT_EQ(sim::msr(0x711), 0x0134 | EN);
        KEXPECT_EQ(sim::msr(0x710), 0x80 | EN);
        // A second one cannot count now.
        uncore_event c1(m.pmu(0, 1), 0x83, 0);
        KASSERT(c1.err() == 0);
        KEXPECT_EQ(c1.ev->state, PERF_EVENT_STATE_INACTIVE);
        // The fixed counter of box 0.
        uncore_event f(m.pmu(0, 0), 0xff, 0);
        KASSERT(f.err() == 0);
        KEXPECT_EQ(f.ev->hw.idx, UNCORE_PMC_IDX_FIXED);
        KEXPECT_EQ(sim::msr(0x394), EN);
    }
    KEXPECT_EQ(sim::msr(0x710), 0ULL);
    KEXPECT_EQ(sim::msr(0x711), 0ULL);
    KEXPECT(!hrtimer_active(&box->hrtimer));
}

// Nehalem: the box's global control turns on with its first event and off
// with its last; the fixed counter is enabled by its own control.
KTEST(hvsim_intel_uncore, nehalem_box_and_fixed_counter)
{
    uncore_machine m(NHM, 4);
    KASSERT(m.ret == 0);
    KEXPECT_EQ(sim::msr(0x391), 0ULL);
    {
        uncore_event f(m.pmu(0, 0), 0xff, 0);
        KASSERT(f.err() == 0);
        KEXPECT_EQ(sim::msr(0x391), 0xffULL | 1ULL << 32);
        KEXPECT_EQ(sim::msr(0x395), 1ULL);
        sim::set_msr(0x394, 12345);
        KEXPECT_EQ(f.value(), 12345ULL);
        uncore_event e(m.pmu(0, 0), 0x0f2c | 0xffbf0000ULL, 0);
        KASSERT(e.err() == 0);
        KEXPECT_EQ(sim::msr(0x3c0), (0x0f2c | 0xff840000ULL) | EN);  // of bits 16-23 only edge and invert
    }
    KEXPECT_EQ(sim::msr(0x391), 0ULL);
    KEXPECT_EQ(sim::msr(0x395), 0ULL);
}

// Sandy Bridge-EP: boxes reset and frozen at start, thawed while they
// count; the caching agent's filter register shared by the events that
// want the same filter fields; the power unit's four frequency bands.
KTEST(hvsim_intel_uncore, server_boxes_and_shared_filters)
{
    uncore_machine m(SNBEP, 2);
    KASSERT(m.ret == 0);
    constexpr u64 TID_EN = 1ULL << 19;
    // ubox, two caching agents (two cores), pcu.
    KEXPECT_EQ(msr_uncores[1]->num_boxes, 2);
    KEXPECT_EQ(sim::msr(0xd04), 0x10003ULL);
    KEXPECT_EQ(sim::msr(0xd24), 0x10003ULL);
    KEXPECT_EQ(sim::msr(0xc24), 0x10003ULL);
    {
        uncore_event a(m.pmu(1, 0), 0x34 | TID_EN, 0, false, 0, 3);
        KASSERT(a.err() == 0);
        KEXPECT_EQ(a.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(sim::msr(0xd14), 3ULL);
        KEXPECT_EQ(sim::msr(0xd10 + (u32)a.ev->hw.idx), 0x34 | TID_EN | EN);
        KEXPECT_EQ(sim::msr(0xd04), 0x10003ULL);
        // The same thread id: both count.
        uncore_event c(m.pmu(1, 0), 0x35 | TID_EN, 0, false, 0, 3);
        KASSERT(c.err() == 0);
        KEXPECT_EQ(c.ev->state, PERF_EVENT_STATE_ACTIVE);
        // Another box has its own filter.
        uncore_event d(m.pmu(1, 1), 0x34 | TID_EN, 0, false, 0, 5);
        KASSERT(d.err() == 0);
        KEXPECT_EQ(d.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(sim::msr(0xd34), 5ULL);
        // Only the fields an event uses are its: the state field for 0x0334.
        uncore_event e(m.pmu(1, 1), 0x0334, 0, false, 0, 0xffffffffULL);
        KASSERT(e.err() == 0);
        KEXPECT_EQ(e.ev->hw.extra_reg.config, 0x7c0000ULL);
        KEXPECT_EQ(e.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(sim::msr(0xd34), 0x7c0005ULL);
        // Counters 2-3 are free for events 0x1b-0x1e: one with the same
        // thread id counts, one with another does not (the field is taken).
        uncore_event same(m.pmu(1, 0), 0x1b | TID_EN, 0, false, 0, 3);
        KASSERT(same.err() == 0);
        KEXPECT_EQ(same.ev->state, PERF_EVENT_STATE_ACTIVE);
        uncore_event b(m.pmu(1, 0), 0x1c | TID_EN, 0, false, 0, 5);
        KASSERT(b.err() == 0);
        KEXPECT_EQ(b.ev->state, PERF_EVENT_STATE_INACTIVE);
        KEXPECT_EQ(sim::msr(0xd14), 3ULL);
    }
    KEXPECT_EQ(sim::msr(0xd04), 0x10103ULL);     // frozen again
    KEXPECT_EQ(atomic_read(&uncore_pmu_to_box(m.pmu(1, 0), 0)->shared_regs[0].ref), 0);
    {
        // Band 0 with another value: the second event moves to band 1.
        uncore_event a(m.pmu(2, 0), 0xb, 0, false, 0, 0x10);
        uncore_event b(m.pmu(2, 0), 0xb, 0, false, 0, 0x20);
        KASSERT(a.err() == 0 && b.err() == 0);
        KEXPECT_EQ(a.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(b.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(b.ev->hw.config & 0xff, 0xcULL);
        KEXPECT_EQ(b.ev->hw.extra_reg.config, 0x2000ULL);
        KEXPECT_EQ(sim::msr(0xc34), 0x2010ULL);
        // The same value shares band 0.
        uncore_event c(m.pmu(2, 0), 0xb, 0, false, 0, 0x10);
        KASSERT(c.err() == 0);
        KEXPECT_EQ(c.ev->hw.config & 0xff, 0xbULL);
        // All four bands in use with other values: no room.
        uncore_event d(m.pmu(2, 0), 0xd, 0, false, 0, 0x30ULL << 16);
        uncore_event e(m.pmu(2, 0), 0xe, 0, false, 0, 0x40ULL << 24);
        KASSERT(d.err() == 0 && e.err() == 0);
        uncore_event f(m.pmu(2, 0), 0xb, 0, false, 0, 0x50);
        KASSERT(f.err() == 0);
        KEXPECT_EQ(f.ev->state, PERF_EVENT_STATE_INACTIVE);
    }
}

// Ivy Bridge-EP: boxes reset without freeze enable, and the caching
// agent's 64-bit filter in two registers, each field from its own bits.
KTEST(hvsim_intel_uncore, ivy_bridge_server_filter)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    {
        uncore_machine m(IVT, 2);
        KASSERT(m.ret == 0);
        KEXPECT_EQ(sim::msr(0xd04), 3ULL);
        KEXPECT_EQ(sim::msr(0xc24), 3ULL);
        KEXPECT(file_is("uncore_cbox_1", "format/filter_nid2", "config1:32-47\n"));
        KEXPECT(file_is("uncore_pcu", "format/event_ext", "config:0-7,21\n"));
    }
    const u64 config1 = 0x1fULL | 0x1e0ULL | 0x7e0000ULL | 0xabcdULL << 32 | 0x155ULL << 52;
    const struct {
        u64 config;
        u32 low, high;
    } cases[] = {
        { 0x4135, 0, 0x15500000 | 0xabcd },         // node and opcode
        { 0x0934, 0x7e0000, 0 },                    // state
        { 0x1031, 0x1e0, 0 },                       // link
        { 0x0031 | 1ULL << 19, 0x1f, 0 },           // thread id
        { 0x4037, 0, 0xabcd },                      // event 0x37 with umask bit 6: node
        { 0x0022, 0, 0 },                           // none: the filter is not written
    };
    for (auto &c : cases) {
        // A fresh box each time: a field an earlier event left behind stays
        // in the register (harmless to events that do not use it).
        uncore_machine m(IVT, 2);
        KASSERT(m.ret == 0);
        uncore_event e(m.pmu(1, 1), c.config, 0, false, 0, config1);
        KASSERT(e.err() == 0);
        KEXPECT_EQ(e.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(sim::msr(0xd34), (u64)c.low, "config %llx", (unsigned long long)c.config);
        KEXPECT_EQ(sim::msr(0xd3a), (u64)c.high, "config %llx", (unsigned long long)c.config);
        KEXPECT_EQ(sim::msr_writes(0xd34), c.low || c.high ? 1UL : 0UL);
    }
}

// Nehalem-EX: the boxes' enable bits, the ring box's match registers
// shared by events with the same values and its counter field, the system
// box's match set-up, and the fixed counter's 64-bit deltas.
KTEST(hvsim_intel_uncore, nehalem_ex_boxes)
{
    uncore_machine m(NHMEX, 4);
    KASSERT(m.ret == 0);
    enum { UBOX, CBOX, BBOX, SBOX, WBOX };
    KEXPECT_EQ(sim::msr(0xc00) & (1ULL << 28), 1ULL << 28);
    {
        // Counter field 3: no match registers, counter 3 only.
        uncore_event c3(m.pmu(BBOX, 0), 0xc0 | 0x4, 0, false, 0, 0x55);
        KASSERT(c3.err() == 0);
        KEXPECT_EQ(c3.ev->hw.idx, 3);
        KEXPECT_EQ(c3.ev->hw.extra_reg.idx, (int)EXTRA_REG_NONE);
        KEXPECT_EQ(sim::msr(0xc30 + 2 * 3), 0x4 | 1ULL);
        KEXPECT_EQ(sim::msr(0xc20), 0xfULL);    // the box's four counters on
        // Counter 0, select 2: match and mask.
        uncore_event p0(m.pmu(BBOX, 0), 0x4, 0, false, 0, 0x1234);
        KASSERT(p0.err() == 0);
        KEXPECT_EQ(p0.ev->hw.idx, 0);
        KEXPECT_EQ(sim::msr(0xe45), 0x1234ULL);
        KEXPECT_EQ(sim::msr(0xc30), 0x4 | 1ULL);
        // Counter 1, select 5, other match values: the register is taken.
        uncore_event p1(m.pmu(BBOX, 0), 0x40 | 0xa, 0, false, 0, 0x9999);
        KASSERT(p1.err() == 0);
        KEXPECT_EQ(p1.ev->state, PERF_EVENT_STATE_INACTIVE);
    }
    KEXPECT_EQ(sim::msr(0xc20), 0ULL);
    {
        uncore_event p1(m.pmu(BBOX, 0), 0x40 | 0xa, 0, false, 0, 0x1234);
        uncore_event p0(m.pmu(BBOX, 0), 0x4, 0, false, 0, 0x1234);
        KASSERT(p0.err() == 0 && p1.err() == 0);
        KEXPECT_EQ(p0.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(p1.ev->state, PERF_EVENT_STATE_ACTIVE);
    }
    {
        // Select 0 matches: off, match, mask, on; then the control.
        uncore_event s0(m.pmu(SBOX, 0), 0x0, 0, false, 0, 0xabc);
        KASSERT(s0.err() == 0);
        KEXPECT_EQ(sim::msr(0xe48), 1ULL << 63);
        KEXPECT_EQ(sim::msr(0xe49), 0xabcULL);
        KEXPECT_EQ(sim::msr_writes(0xe48), 2UL);
        KEXPECT_EQ(sim::msr(0xc50 + 2 * (u32)s0.ev->hw.idx), 1ULL << 22);
        // Other selects do not.
        uncore_event s1(m.pmu(SBOX, 0), 0x12, 0, false, 0, 0xdef);
        KASSERT(s1.err() == 0);
        KEXPECT_EQ(s1.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(sim::msr(0xe49), 0xabcULL);
    }
    {
        // A caching agent's box control by its instance's offset (2: 0x40).
        uncore_event c(m.pmu(CBOX, 2), 0x22, 0);
        KASSERT(c.err() == 0);
        KEXPECT_EQ(sim::msr(0xd40), 0x3fULL);
        KEXPECT_EQ(sim::msr(0xd50 + 2 * (u32)c.ev->hw.idx), 0x22 | 1ULL << 22);
    }
    {
        // Clockticks on the fixed counter, a 64-bit difference.
        sim::set_msr(0x394, 5);
        uncore_event w(m.pmu(WBOX, 0), 0xff, 0);
        KASSERT(w.err() == 0);
        KEXPECT_EQ(w.ev->hw.idx, UNCORE_PMC_IDX_FIXED);
        KEXPECT_EQ(sim::msr(0x395), 1ULL);
        KEXPECT_EQ(sim::msr(0xc80), 0xfULL | 1ULL << 31);
        sim::set_msr(0x394, 1ULL << 50);
        KEXPECT_EQ(w.value(), (1ULL << 50) - 5);
        // The ubox's single counter takes bit 22 (its events have bit 0).
        uncore_event u(m.pmu(UBOX, 0), 0x1, 0);
        KASSERT(u.err() == 0);
        KEXPECT_EQ(sim::msr(0xc10), 0x1 | 1ULL << 22);
    }
}

// The router box: a select names a port and a kind of register; an event
// whose register is taken moves to its partner kind (the QLX byte with it).
KTEST(hvsim_intel_uncore, nehalem_ex_router_box)
{
    uncore_machine m(NHMEX, 4);
    KASSERT(m.ret == 0);
    constexpr int RBOX = 5;
    KEXPECT_EQ(uncore_event(m.pmu(RBOX, 0), 24 << 1, 0).err(), -EINVAL);
    {
        uncore_event a(m.pmu(RBOX, 0), 2 << 1, 0, false, 0, 0x11);
        uncore_event b(m.pmu(RBOX, 0), 2 << 1, 0, false, 0, 0x22);
        KASSERT(a.err() == 0 && b.err() == 0);
        KEXPECT_EQ(a.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(b.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(b.ev->hw.extra_reg.idx, 3);
        KEXPECT_EQ(b.ev->hw.config & 0x3e, 3ULL << 1);
        KEXPECT_EQ(b.ev->hw.extra_reg.config, 0x2200ULL);
        KEXPECT_EQ(sim::msr(0xe0c), 0x2211ULL);
        KEXPECT_EQ(sim::msr(0xe10 + 2 * (u32)b.ev->hw.idx), (3ULL << 1) | 1);
        // Both QLX bytes taken with other values: no room on this port.
        uncore_event c(m.pmu(RBOX, 0), 3 << 1, 0, false, 0, 0x3300);
        KASSERT(c.err() == 0);
        KEXPECT_EQ(c.ev->state, PERF_EVENT_STATE_INACTIVE);
    }
    {
        // Kinds 0 and 1, on the second box's port 1 (port 5).
        uncore_event i0(m.pmu(RBOX, 1), 6 << 1, 0, false, 0, 0x80000000ULL);
        uncore_event i1(m.pmu(RBOX, 1), 7 << 1, 0, false, 0, 0xc4);
        KASSERT(i0.err() == 0 && i1.err() == 0);
        KEXPECT_EQ(sim::msr(0xe04 + 5), 0x80000000ULL);
        KEXPECT_EQ(sim::msr(0xe24 + 5), 0xc4ULL);
        // Another value for kind 0 moves to kind 1, which is taken: none.
        uncore_event i2(m.pmu(RBOX, 1), 6 << 1, 0, false, 0, 0x40000000ULL);
        KASSERT(i2.err() == 0);
        KEXPECT_EQ(i2.ev->state, PERF_EVENT_STATE_INACTIVE);
        // The crossbar set: its match configuration from the high half.
        uncore_event x(m.pmu(RBOX, 0), 4 << 1 | 0xdeadULL << 32, 0, false, 0, 0x1234);
        KASSERT(x.err() == 0);
        KEXPECT_EQ(sim::msr(0xe60), 0xdeadULL);
        KEXPECT_EQ(sim::msr(0xe61), 0x1234ULL);
        KEXPECT_EQ(sim::msr(0xe10 + 2 * (u32)x.ev->hw.idx), (4ULL << 1) | 1);
    }
}

// The memory box: increment selectors 0xd-0x10 use the four fields of one
// register; an event whose field holds another value moves to the next
// field (selector and field bits with it); PLD events take two registers
// and the address filter.
KTEST(hvsim_intel_uncore, nehalem_ex_memory_box)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    uncore_machine m(NHMEX, 4);
    KASSERT(m.ret == 0);
    constexpr int MBOX = 6;
    KEXPECT(file_is("uncore_mbox_0", "events/bbox_cmds_read", "inc_sel=0xd,fvc=0x2800"));
    KEXPECT(file_is("uncore_mbox_0", "format/pld", "config1:32-63\n"));
    constexpr u64 FVC = 0xdULL << 9;
    {
        uncore_event e1(m.pmu(MBOX, 0), FVC, 0, false, 0, 1ULL << 11);
        uncore_event e2(m.pmu(MBOX, 0), FVC, 0, false, 0, 2ULL << 11);
        KASSERT(e1.err() == 0 && e2.err() == 0);
        KEXPECT_EQ(e1.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(e2.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(e2.ev->hw.config & 0x3e00, 0xeULL << 9);
        KEXPECT_EQ(e2.ev->hw.extra_reg.config, 2ULL << 14);
        KEXPECT_EQ(e2.ev->hw.extra_reg.idx & 0xff, 8);
        KEXPECT_EQ(sim::msr(0xcab), (1ULL << 11) | (2ULL << 14));
        KEXPECT_EQ(sim::msr(0xcb0 + 2 * (u32)e2.ev->hw.idx), (0xeULL << 9) | 1);
        uncore_event e3(m.pmu(MBOX, 0), FVC, 0, false, 0, 3ULL << 11);
        uncore_event e4(m.pmu(MBOX, 0), FVC, 0, false, 0, 4ULL << 11);
        KASSERT(e3.err() == 0 && e4.err() == 0);
        KEXPECT_EQ(e4.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(e4.ev->hw.config & 0x3e00, 0x10ULL << 9);
        // Every field holds another value: none is left.
        uncore_event e5(m.pmu(MBOX, 0), FVC, 0, false, 0, 5ULL << 11);
        KASSERT(e5.err() == 0);
        KEXPECT_EQ(e5.ev->state, PERF_EVENT_STATE_INACTIVE);
    }
    constexpr u64 MM_CFG_EN = 1ULL << 63;
    const struct {
        u64 config2;
        u64 filter, match, mask;
        unsigned long filter_writes;
    } filters[] = {
        { 0x12345, 0, 0, 0, 1 },    // filter_cfg_en clear: written 0, left off
        { MM_CFG_EN | 0x3ULL << 34 | 0x155, MM_CFG_EN, 0x155, 0x3, 2 },
    };
    for (auto &f : filters) {
        sim::set_msr(0xe55, 0);
        sim::set_msr(0xe56, 0);
        unsigned long before = sim::msr_writes(0xe54);
        uncore_event pld(m.pmu(MBOX, 0), 0xaULL << 9, 0, false, 0, 0x11 | 0x22ULL << 32, f.config2);
        KASSERT(pld.err() == 0);
        KEXPECT_EQ(pld.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(sim::msr(0xca6), 0x11ULL);   // ISS, slot 0
        KEXPECT_EQ(sim::msr(0xcaa), 0x22ULL);   // PLD, slot 1
        KEXPECT_EQ(sim::msr(0xe54), f.filter);
        KEXPECT_EQ(sim::msr(0xe55), f.match);
        KEXPECT_EQ(sim::msr(0xe56), f.mask);
        KEXPECT_EQ(sim::msr_writes(0xe54) - before, f.filter_writes);
    }
}

// One designated CPU per package serves the events opened on any of its
// CPUs, each package with boxes of its own.
KTEST(hvsim_intel_uncore, events_of_every_cpu_on_the_designated_one)
{
    uncore_machine m(SNB, 4);
    KASSERT(m.ret == 0);
    int cpu;
    for_each_online_cpu(cpu) {
        uncore_event e(m.pmu(0, 2), 0x22, cpu);
        KASSERT(e.err() == 0);
        int want = -1, i;
        for_each_cpu(i, &uncore_cpu_mask)
            if (topology_physical_package_id(i) == topology_physical_package_id(cpu))
                want = i;
        KEXPECT_EQ(e.ev->cpu, want, "opened on %d", cpu);
        KEXPECT(uncore_pmu_to_box(m.pmu(0, 2), cpu) == uncore_pmu_to_box(m.pmu(0, 2), want));
    }
}


// ---- The PCI boxes of the servers ------------------------------------------------

// A socket that has CPUs: the last CPU's package.
int target_socket() { return topology_physical_package_id((int)num_online_cpus() - 1); }

// A system agent whose node-id mapping names `socket` for node 5 (every
// field distinct), or none when `socket` < 0.
void add_system_agent(u8 bus, u16 devid, int socket)
{
    struct fake_fn *sa = add_fn(bus, 0, 0, PCI_VENDOR_ID_INTEL, devid, 0x060000, 0);
    put32(&sa->cfg[0x40], 0xf8 | 5);        // only the low three bits are the node
    u32 map = 0;
    for (int i = 0; i < 8; i++) {
        int v = socket < 0 ? 0 : i == socket ? 5 : i == 5 ? socket : i;
        map |= (u32)v << (3 * i);
    }
    put32(&sa->cfg[0x54], map);
}

u64 cfg64(struct fake_fn *f, int where)
{
    u64 v;
    memcpy(&v, &f->cfg[where], 8);
    return v;
}
u32 cfg32(struct fake_fn *f, int where)
{
    u32 v;
    memcpy(&v, &f->cfg[where], 4);
    return v;
}
void set_cfg64(struct fake_fn *f, int where, u64 v) { memcpy(&f->cfg[where], &v, 8); }

// The crafted domain scanned before the driver starts (the map is read at
// start-up) and removed after it stops.
struct uncore_pci_domain {
    struct pci_bus *bus = nullptr;
    bool ok = new_domain();
    bool scan() { return (bus = scan_fake_domain()) != nullptr; }
    ~uncore_pci_domain()
    {
        if (bus)
            remove_fake_domain(bus);
        if (ok)
            vfree(fd);
        fd = nullptr;
    }
};

struct intel_uncore_pmu *pci_pmu(int type, int idx) { return &pci_uncores[type]->pmus[idx]; }

bool bound(int bus, int slot, int fn)
{
    struct pci_dev *d = fake_dev(bus, slot, fn);
    bool b = d && pci_dev_driver(d) == uncore_pci_driver;
    pci_dev_put(d);
    return b;
}

// Buses without a system agent take the socket of the next bus up; buses
// above the last agent, or behind an agent whose node is in no field, have
// none, and a box there is not bound (its PMU refuses events).
KTEST(hvsim_intel_uncore, pci_socket_map)
{
    const int socket = target_socket();
    {
        uncore_pci_domain d;
        KASSERT(d.ok);
        // 00: ha; 00:01.0 -> bus 1 with the agent; 00:02.0 -> bus 2 with an ha.
        add_fn(0, 14, 0, PCI_VENDOR_ID_INTEL, 0x3c46, 0x088000, 0);
        set_buses(add_fn(0, 1, 0, 0x1111, 0x10, 0x060400, PCI_HEADER_TYPE_BRIDGE), 0, 1, 1);
        set_buses(add_fn(0, 2, 0, 0x1111, 0x20, 0x060400, PCI_HEADER_TYPE_BRIDGE), 0, 2, 2);
        add_system_agent(1, 0x3ce0, socket);
        add_fn(2, 14, 0, PCI_VENDOR_ID_INTEL, 0x3c46, 0x088000, 0);
        KASSERT(d.scan());
        uncore_machine m(SNBEP, 2);
        KASSERT(m.ret == 0);
        KEXPECT_EQ(pcibus_to_physid[0], socket);
        KEXPECT_EQ(pcibus_to_physid[1], socket);
        KEXPECT_EQ(pcibus_to_physid[2], -1);
        KEXPECT_EQ(pcibus_to_physid[255], -1);
        KEXPECT(bound(0, 14, 0));
        KEXPECT(!bound(2, 14, 0));
        KEXPECT_EQ(pci_pmu(0, 0)->func_id, (int)PCI_DEVFN(14, 0));
        uncore_event e(pci_pmu(0, 0), 0x01, 0);
        KEXPECT_EQ(e.err(), 0);
    }
    {
        uncore_pci_domain d;
        KASSERT(d.ok);
        add_system_agent(0, 0x0e1e, -1);
        add_fn(0, 14, 0, PCI_VENDOR_ID_INTEL, 0x0e30, 0x088000, 0);
        KASSERT(d.scan());
        uncore_machine m(IVT, 2);
        KASSERT(m.ret == 0);
        KEXPECT_EQ(pcibus_to_physid[0], -1);
        KEXPECT(!bound(0, 14, 0));
        KEXPECT_EQ(pci_pmu(0, 0)->func_id, -1);
        uncore_event e(pci_pmu(0, 0), 0x01, 0);
        KEXPECT_EQ(e.err(), -ENOENT);
    }
}

// Sandy Bridge-EP memory channel and home agent: reset at probe, thawed
// while counting, controls at 0xd8 + 4i and 64-bit counters at 0xa0 + 8i
// read in two halves across the 48-bit wrap, the channel's fixed counter;
// the files of the new PMUs; configurations they refuse.
KTEST(hvsim_intel_uncore, pci_boxes_count_in_config_space)
{
    const int socket = target_socket();
    uncore_pci_domain d;
    KASSERT(d.ok);
    add_system_agent(0, 0x3ce0, socket);
    struct fake_fn *ha = add_fn(0, 14, 0, PCI_VENDOR_ID_INTEL, 0x3c46, 0x088000, 0);
    struct fake_fn *imc = add_fn(0, 16, 0, PCI_VENDOR_ID_INTEL, 0x3cb1, 0x088000, 0);
    KASSERT(d.scan());
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    char cpus[64];
    designated_list(cpus, sizeof(cpus));
    uncore_machine m(SNBEP, 2);
    KASSERT(m.ret == 0);
    KEXPECT_EQ(cfg32(ha, 0xf4), 0x10003U);
    KEXPECT_EQ(cfg32(imc, 0xf4), 0x10003U);
    const struct {
        const char *pmu, *file, *text;
    } files[] = {
        { "uncore_ha", "format/thresh8", "config:24-31\n" },
        { "uncore_ha", "format/inv", "config:23\n" },
        { "uncore_ha", "cpumask", cpus },
        { "uncore_imc_1", "events/cas_count_write", "event=0x04,umask=0x0c" },
        { "uncore_imc_1", "events/clockticks", "event=0xff,umask=0x00" },
        { "uncore_qpi_0", "format/event_ext", "config:0-7,21\n" },
        { "uncore_qpi_1", "format/match_rds", "config1:48-51\n" },
        { "uncore_qpi_1", "format/mask_vnw", "config2:3-4\n" },
        { "uncore_qpi_0", "events/drs_data", "event=0x102,umask=0x08" },
        { "uncore_r2pcie", "format/umask", "config:8-15\n" },
        { "uncore_r3qpi_1", "format/edge", "config:18\n" },
    };
    for (auto &f : files)
        KEXPECT(file_is(f.pmu, f.file, f.text), "%s/%s", f.pmu, f.file);
    KEXPECT(!file_is("uncore_ha", "format/match0", "config1:0-31\n"));
    int last = (int)num_online_cpus() - 1;
    const struct {
        int type, idx;
        u64 config;
        bool excl;
        u64 period;
        int err;
    } refused[] = {
        { 0, 0, 0xff, false, 0, -EINVAL },      // the home agent has no fixed counter
        { 1, 1, 0x04, true, 0, -EINVAL },
        { 1, 1, 0x04, false, 100, -EINVAL },
        { 1, 0, 0x04, false, 0, -ENOENT },      // no function for channel 0
        { 2, 0, 0x14, false, 0, -ENOENT },
    };
    for (auto &c : refused) {
        uncore_event e(pci_pmu(c.type, c.idx), c.config, last, c.excl, c.period);
        KEXPECT_EQ(e.err(), c.err, "type %d box %d", c.type, c.idx);
    }
    {
        // Pinned, so that no rotation moves them between counters. Bits
        // outside the mask (21, 22) are dropped.
        set_cfg64(imc, 0xa0, (1ULL << 48) - 16);
        uncore_event e(pci_pmu(1, 1), 0x0304 | 0x600000ULL, last, false, 0, 0, 0, true);
        KASSERT(e.err() == 0);
        KEXPECT_EQ(e.ev->cpu, uncore_pmu_to_box(pci_pmu(1, 1), last)->cpu);
        KEXPECT_EQ(e.ev->hw.idx, 0);
        KEXPECT_EQ(cfg32(imc, 0xd8), (u32)(0x0304 | EN));
        KEXPECT_EQ(cfg32(imc, 0xf4), 0x10003U);
        struct intel_uncore_box *box = uncore_pmu_to_box(pci_pmu(1, 1), e.ev->cpu);
        KASSERT(box && box->pci_dev);
        KEXPECT(hrtimer_active(&box->hrtimer));
        set_cfg64(imc, 0xa0, 16);
        KEXPECT_EQ(e.value(), 32ULL);
        set_cfg64(imc, 0xa0, 0x100000010ULL);
        KEXPECT_EQ(e.value(), 0x100000020ULL);
        uncore_event e2(pci_pmu(1, 1), 0x0c04, last, false, 0, 0, 0, true);
        KASSERT(e2.err() == 0);
        KEXPECT_EQ(e2.ev->hw.idx, 1);
        KEXPECT_EQ(cfg32(imc, 0xdc), (u32)(0x0c04 | EN));
        set_cfg64(imc, 0xa8, 77);
        KEXPECT_EQ(e2.value(), 77ULL);
        uncore_event f(pci_pmu(1, 1), 0xff, last, false, 0, 0, 0, true);
        KASSERT(f.err() == 0);
        KEXPECT_EQ(f.ev->hw.idx, UNCORE_PMC_IDX_FIXED);
        KEXPECT_EQ(cfg32(imc, 0xf0), (u32)EN);
        set_cfg64(imc, 0xd0, 1234);
        KEXPECT_EQ(f.value(), 1234ULL);
        // The home agent counts on its own box.
        uncore_event h(pci_pmu(0, 0), 0x01, last);
        KASSERT(h.err() == 0);
        KEXPECT_EQ(cfg32(ha, 0xd8), (u32)(0x01 | EN));
        KEXPECT_EQ(cfg32(imc, 0xd8), (u32)(0x0304 | EN));
    }
    // Stopped: enable bits off, both boxes frozen.
    KEXPECT_EQ(cfg32(imc, 0xd8), 0x0304U);
    KEXPECT_EQ(cfg32(imc, 0xf0), 0U);
    KEXPECT_EQ(cfg32(imc, 0xf4), 0x10103U);
    KEXPECT_EQ(cfg32(ha, 0xf4), 0x10103U);
}

// The interconnect's match and mask live in the port's extra function and
// are shared by the events with the same values; Ivy Bridge-EP boxes reset
// without freeze enable, the irp box uses its own register tables, and its
// third port, which has no extra function, refuses the filtered event. A
// box whose function is removed under a counting event stops it cleanly.
KTEST(hvsim_intel_uncore, pci_interconnect_filters_and_removal)
{
    const int socket = target_socket();
    int last = (int)num_online_cpus() - 1;
    {
        uncore_pci_domain d;
        KASSERT(d.ok);
        add_system_agent(0, 0x3ce0, socket);
        struct fake_fn *qpi = add_fn(0, 8, 0, PCI_VENDOR_ID_INTEL, 0x3c41, 0x088000, 0);
        struct fake_fn *extra = add_fn(0, 9, 0, PCI_VENDOR_ID_INTEL, 0x3c86, 0x088000, 0);
        add_fn(0, 10, 0, PCI_VENDOR_ID_INTEL, 0x3c42, 0x088000, 0);
        KASSERT(d.scan());
        uncore_machine m(SNBEP, 2);
        KASSERT(m.ret == 0);
        KEXPECT(bound(0, 9, 0));
        const u64 match = 0x1122334455667788ULL, mask = 0x99aabbccddeeff00ULL;
        {
            uncore_event a(pci_pmu(2, 0), 0x38 | 0x200000ULL, last, false, 0, match, mask);
            KASSERT(a.err() == 0);
            KEXPECT_EQ(a.ev->state, PERF_EVENT_STATE_ACTIVE);
            KEXPECT_EQ(cfg64(extra, 0x228), match);
            KEXPECT_EQ(cfg64(extra, 0x238), mask);
            KEXPECT_EQ(cfg32(qpi, 0xd8), (u32)(0x38 | 0x200000ULL | EN));
            uncore_event same(pci_pmu(2, 0), 0x38, last, false, 0, match, mask);
            KASSERT(same.err() == 0);
            KEXPECT_EQ(same.ev->state, PERF_EVENT_STATE_ACTIVE);
            // An unfiltered event of the port does not touch them.
            uncore_event plain(pci_pmu(2, 0), 0x14, last, false, 0, 1, 2);
            KASSERT(plain.err() == 0);
            KEXPECT_EQ(plain.ev->state, PERF_EVENT_STATE_ACTIVE);
            KEXPECT_EQ(cfg64(extra, 0x228), match);
            // Other values cannot count while these hold the registers.
            uncore_event other(pci_pmu(2, 0), 0x38, last, false, 0, match, mask + 1);
            KASSERT(other.err() == 0);
            KEXPECT_EQ(other.ev->state, PERF_EVENT_STATE_INACTIVE);
            KEXPECT_EQ(cfg64(extra, 0x238), mask);
        }
        KEXPECT_EQ(atomic_read(&uncore_pmu_to_box(pci_pmu(2, 0), last)->shared_regs[0].ref), 0);
        // Removing the function under a counting event: the event stops,
        // later reads keep its count, the PMU has no box for it any more.
        uncore_event e(pci_pmu(2, 1), 0x14, last);
        KASSERT(e.err() == 0);
        struct fake_fn *q1 = find_fn(0, PCI_DEVFN(10, 0));
        set_cfg64(q1, 0xa0, 500);
        KEXPECT_EQ(e.value(), 500ULL);
        struct pci_dev *dev = fake_dev(0, 10, 0);
        KASSERT(dev);
        pci_stop_and_remove_bus_device_locked(dev);
        pci_dev_put(dev);
        set_cfg64(q1, 0xa0, 900);
        KEXPECT_EQ(e.value(), 500ULL);
        KEXPECT(!uncore_pmu_to_box(pci_pmu(2, 1), last));
        uncore_event late(pci_pmu(2, 1), 0x14, last);
        KEXPECT_EQ(late.err(), -EINVAL);
    }
    {
        uncore_pci_domain d;
        KASSERT(d.ok);
        add_system_agent(0, 0x0e1e, socket);
        struct fake_fn *irp = add_fn(0, 5, 0, PCI_VENDOR_ID_INTEL, 0x0e39, 0x088000, 0);
        add_fn(0, 8, 0, PCI_VENDOR_ID_INTEL, 0x0e3a, 0x088000, 0);
        KASSERT(d.scan());
        uncore_machine m(IVT, 2);
        KASSERT(m.ret == 0);
        KEXPECT_EQ(cfg32(irp, 0xf4), 3U);
        const unsigned ctl[] = { 0xd8, 0xdc, 0xe0, 0xe4 }, ctr[] = { 0xa0, 0xb0, 0xb8, 0xc0 };
        for (int i = 0; i < 4; i++)
            set_cfg64(irp, (int)ctr[i], 100 * (u64)(i + 1));
        // Pinned: no rotation moves them to other counters between the
        // writes below and the reads.
        uncore_event a(pci_pmu(2, 0), 0x01, last, false, 0, 0, 0, true),
            b(pci_pmu(2, 0), 0x02, last, false, 0, 0, 0, true),
            c(pci_pmu(2, 0), 0x03, last, false, 0, 0, 0, true),
            e(pci_pmu(2, 0), 0x04 | 0x800000ULL, last, false, 0, 0, 0, true);
        uncore_event *evs[] = { &a, &b, &c, &e };
        for (int i = 0; i < 4; i++) {
            KASSERT(evs[i]->err() == 0);
            int idx = evs[i]->ev->hw.idx;
            KASSERT(idx >= 0 && idx < 4);
            // Invert (bit 23) is not the Ivy Bridge-EP boxes'.
            KEXPECT_EQ(cfg32(irp, (int)ctl[idx]), (u32)((u64)(i + 1) | EN));
            set_cfg64(irp, (int)ctr[idx], 100 * (u64)(idx + 1) + 7 * (u64)(i + 1));
            KEXPECT_EQ(evs[i]->value(), 7 * (u64)(i + 1));
            }
        uncore_event port2(pci_pmu(3, 2), 0x38, last, false, 0, 1, 1);
        KEXPECT_EQ(port2.err(), -EINVAL);
        uncore_event port2_plain(pci_pmu(3, 2), 0x14, last);
        KEXPECT_EQ(port2_plain.err(), 0);
    }
}

} // namespace
