// Instruction-based sampling on the vendor stand-in: the units' events and
// the ones they refuse (periods, exclusions, config bits, precise events),
// one event per unit per CPU, and samples delivered by a real NMI with the
// registers the stand-in holds, across capability sets.
#include "perf_event_amd_ibs.h"
#include <x86/perf_event.h>
#include "../hvsim_pmu_vendor_ktest.h"
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_perf.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/perf_event.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/cpufeature.h>
#include <x86/irq_vectors.h>
#include <x86/processor.h>

namespace {

namespace sim = hvsim::vendor;

constexpr u32 FETCH_CTL = MSR_AMD64_IBSFETCHCTL, OP_CTL = MSR_AMD64_IBSOPCTL;
const int features[] = { X86_FEATURE_IBS, -1 };

// The driver started on a family 0x15 part with these capabilities and
// the interrupt offset 1 assigned by the firmware.
struct ibs_machine {
    sim::simulated_cpu cpu;
    sim::apic_eilvt lvt;
    u32 saved_level;
    int ret;
    explicit ibs_machine(u32 caps) : cpu(X86_VENDOR_AMD, 0x15, 1, 0, features)
    {
        saved_level = boot_cpu_data.extended_cpuid_level;
        boot_cpu_data.extended_cpuid_level = 0x8000001e;
        sim::reset();
        sim::set_cpuid(IBS_CPUID_FEATURES, 0, caps, 0, 0, 0);
        sim::set_msr(MSR_AMD64_IBSCTL, IBSCTL_LVT_OFFSET_VALID | 1);
        for (u32 i = 0; i < 3; i++)
            sim::set_msr(FETCH_CTL + i, 0);
        for (u32 i = 0; i < 7; i++)
            sim::set_msr(OP_CTL + i, 0);
        if (perf_ibs_op.pcpu)
            amd_ibs_exit();
        ret = amd_ibs_init();
    }
    ~ibs_machine()
    {
        amd_ibs_exit();
        sim::reset();
        boot_cpu_data.extended_cpuid_level = saved_level;
    }
};

// What the overflow path handed on (NMI context writes, the case reads).
struct sample_log {
    int n;
    u64 ip;
    bool exact;
    u32 raw_size;
    u8 raw[64];
    u64 period;
} samples;

void record(struct perf_event *, struct perf_sample_data *data, struct pt_regs *regs)
{
    samples.ip = regs->ip;
    samples.exact = regs->flags & PERF_EFLAGS_EXACT;
    samples.period = data->period;
    samples.raw_size = data->raw ? data->raw->size : 0;
    if (data->raw && data->raw->size <= sizeof(samples.raw))
        memcpy(samples.raw, data->raw->data, data->raw->size);
    __atomic_store_n(&samples.n, samples.n + 1, __ATOMIC_RELEASE);
}

struct perf_event_attr ibs_attr(u32 type, u64 config, u64 period)
{
    struct perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = type;
    a.size = sizeof(a);
    a.config = config;
    a.sample_period = period;
    return a;
}

struct ibs_event : ktest_perf::counter {
    explicit ibs_event(struct perf_event_attr a, perf_overflow_handler_t cb = nullptr)
        : counter(a, 0, cb) {}
};

KTEST(hvsim_amd_ibs, events_the_units_take_and_refuse)
{
    KASSERT(sim::active());
    ibs_machine m(IBS_CAPS_DEFAULT);
    KASSERT(m.ret == 0);
    KEXPECT_EQ(get_ibs_caps(), IBS_CAPS_DEFAULT);
    // Every CPU delivers the offset the firmware assigned as an NMI.
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(sim::apic_eilvt::entry(cpu, 1), (u32)APIC_EILVT_MSG_NMI << 8, "cpu %d", cpu);
    u32 op = (u32)perf_ibs_op.pmu.type, fetch = (u32)perf_ibs_fetch.pmu.type;
    enum class extra { none, exclude_kernel, exclude_guest, freq };
    const struct {
        u32 *type;
        u64 config, period;
        extra x;
        int err;
        u64 hw_period;          // the period the event got
    } cases[] = {
        { &op, 0, 0x10005, extra::none, -EINVAL, 0 },      // not in units of 16
        { &op, 0, 0x10000, extra::none, 0, 0x10000 },
        { &op, 0, 0x10000, extra::exclude_kernel, -EINVAL, 0 },
        { &op, 0, 0x10000, extra::exclude_guest, -EINVAL, 0 },
        { &op, 0x10, 0x100, extra::none, -EINVAL, 0 },     // a period and a max count
        { &op, 0, 0, extra::none, -EINVAL, 0 },            // neither
        { &op, 0x20, 0, extra::none, 0, 0x200 },           // the max count in units of 16
        { &op, IBS_OP_CNT_CTL, 0x100, extra::none, -EINVAL, 0 },  // no op-count control
        { &op, 1ULL << 20, 0x100, extra::none, -EINVAL, 0 },
        { &op, 0, 0x7, extra::freq, 0, 0x10 },             // frequency mode: rounded, at least 16
        { &fetch, IBS_FETCH_RAND_EN | 0x10, 0, extra::none, 0, 0x100 },
        { &fetch, IBS_OP_CNT_CTL, 0x100, extra::none, -EINVAL, 0 },
    };
    for (auto &c : cases) {
        struct perf_event_attr a = ibs_attr(*c.type, c.config, c.period);
        a.exclude_kernel = c.x == extra::exclude_kernel;
        a.exclude_guest = c.x == extra::exclude_guest;
        a.freq = c.x == extra::freq;
        a.disabled = 1;
        ibs_event e(a);
        KEXPECT_EQ(e.err(), c.err, "config %llx period %llx", (unsigned long long)c.config,
                   (unsigned long long)c.period);
        if (!e.err() && !c.err && c.x != extra::freq)
            KEXPECT_EQ(e.ev->hw.sample_period, c.hw_period);
    }
    // Started, the unit's max count is the period in units of 16.
    {
        // The second event of the unit is to stay out while the first runs.
        ktest_perf::rotation_held held(&perf_ibs_op.pmu);
        ibs_event e(ibs_attr(op, 0, 0x10000));
        KASSERT(e.err() == 0);
        KEXPECT_EQ(sim::msr(OP_CTL), 0x1000 | IBS_OP_ENABLE);
        // One event per unit per CPU: the second one cannot be added.
        ibs_event second(ibs_attr(op, 0, 0x100));
        KASSERT(second.err() == 0);
        KEXPECT_EQ(second.ev->state, PERF_EVENT_STATE_INACTIVE);
        KEXPECT(per_cpu_ptr(perf_ibs_op.pcpu, 0)->event == e.ev);
        // The fetch unit is another unit.
        ibs_event f(ibs_attr(fetch, 0, 0x100));
        KASSERT(f.err() == 0);
        KEXPECT_EQ(f.ev->state, PERF_EVENT_STATE_ACTIVE);
        KEXPECT_EQ(sim::msr(FETCH_CTL), 0x10 | IBS_FETCH_ENABLE);
    }
    KEXPECT_EQ(sim::msr(OP_CTL) & IBS_OP_ENABLE, 0ULL);
    KEXPECT_EQ(sim::msr(FETCH_CTL) & IBS_FETCH_ENABLE, 0ULL);
}

// Precise events: cycles (and the raw cycles and retired-op events) go to
// the op unit; other events and levels are refused.
KTEST(hvsim_amd_ibs, precise_events)
{
    const u32 cap_sets[] = { IBS_CAPS_DEFAULT, IBS_CAPS_DEFAULT | IBS_CAPS_OPCNT };
    for (u32 caps : cap_sets) {
        ibs_machine m(caps);
        KASSERT(m.ret == 0);
        bool opcnt = caps & IBS_CAPS_OPCNT;
        const struct {
            u32 type;
            u64 config;
            u8 precise;
            int err;
            u64 hw_config;
        } cases[] = {
            { PERF_TYPE_HARDWARE, 0, 1, 0, 0 },
            { PERF_TYPE_HARDWARE, 0, 2, 0, 0 },
            { PERF_TYPE_HARDWARE, 0, 3, -EOPNOTSUPP, 0 },
            { PERF_TYPE_HARDWARE, 1, 1, -EOPNOTSUPP, 0 },
            { PERF_TYPE_RAW, 0x76, 1, 0, 0 },
            { PERF_TYPE_RAW, 0xc1, 1, opcnt ? 0 : -EINVAL, IBS_OP_CNT_CTL },
            { PERF_TYPE_RAW, 0xc0, 1, -EOPNOTSUPP, 0 },
        };
        for (auto &c : cases) {
            struct perf_event_attr a = ibs_attr(c.type, c.config, 0x10000);
            a.precise_ip = c.precise;
            a.disabled = 1;
            ibs_event e(a);
            KEXPECT_EQ(e.err(), c.err, "type %u config %llx precise %u caps %x", c.type,
                       (unsigned long long)c.config, c.precise, caps);
            if (!e.err()) {
                KEXPECT(e.ev->pmu == &perf_ibs_op.pmu);
                KEXPECT_EQ(e.ev->hw.config, c.hw_config);
            }
        }
    }
}

KTEST(hvsim_amd_ibs, format_files)
{
    ktest_fs::mounted_fs mnt{"/ktibssys", "sysfs"};
    KASSERT(mnt.ok(), "mount: %d", mnt.err);
    auto text = [](const char *rel, char *buf, size_t n) {
        char path[128];
        snprintf(path, sizeof(path), "/ktibssys/bus/event_source/devices/%s", rel);
        memset(buf, 0, n);
        return ktest_fs::path_io(path, O_RDONLY, buf, n - 1);
    };
    char buf[32];
    {
        ibs_machine m(IBS_CAPS_DEFAULT);
        KASSERT(m.ret == 0);
        KEXPECT(text("ibs_fetch/format/rand_en", buf, sizeof(buf)) > 0 && !strcmp(buf, "config:57\n"));
        KEXPECT(text("ibs_op/format/cnt_ctl", buf, sizeof(buf)) < 0);
        KEXPECT(text("ibs_op/type", buf, sizeof(buf)) > 0);
    }
    ibs_machine m(IBS_CAPS_DEFAULT | IBS_CAPS_OPCNT);
    KASSERT(m.ret == 0);
    KEXPECT(text("ibs_op/format/cnt_ctl", buf, sizeof(buf)) > 0 && !strcmp(buf, "config:19\n"));
}

// A unit that took a sample raises an NMI: the handler reads the
// registers, hands the sample on with the sampled address as its IP (unless
// the processor marks it invalid), counts the period and re-arms the unit.
KTEST(hvsim_amd_ibs, samples_from_the_nmi)
{
    constexpr u64 RIP = 0xc0123450, FETCH_IP = 0x08049000;
    const struct {
        u32 caps;
        bool op, raw, rip_invalid;
    } cases[] = {
        { IBS_CAPS_DEFAULT, true, true, false },
        { IBS_CAPS_DEFAULT, true, false, false },
        { IBS_CAPS_DEFAULT | IBS_CAPS_RIPINVALIDCHK, true, true, true },
        { IBS_CAPS_DEFAULT | IBS_CAPS_RIPINVALIDCHK, true, false, false },
        // Without the check the invalid bit means nothing.
        { IBS_CAPS_DEFAULT, true, false, true },
        { IBS_CAPS_DEFAULT, false, true, false },
    };
    for (auto &c : cases) {
        ibs_machine m(c.caps);
        KASSERT(m.ret == 0);
        struct perf_ibs *unit = c.op ? &perf_ibs_op : &perf_ibs_fetch;
        struct perf_event_attr a = ibs_attr((u32)unit->pmu.type, 0, 0x10000);
        a.sample_type = PERF_SAMPLE_IP | (c.raw ? PERF_SAMPLE_RAW : 0);
        memset(&samples, 0, sizeof(samples));
        ibs_event e(a, record);
        KASSERT(e.err() == 0);
        u64 armed = 0x1000 | unit->enable_mask;
        KEXPECT_EQ(sim::msr(unit->msr), armed);
        // The hardware's sample: valid, with its registers.
        u64 ctl = armed | unit->valid_mask | (c.op ? 0 : 0x1000ULL << 16);
        u64 ip = c.op ? RIP : FETCH_IP;
        sim::set_msr(unit->msr, ctl);
        sim::set_msr(unit->msr + 1, ip);
        for (u32 i = 2; i < (u32)unit->offset_max; i++)
            sim::set_msr(unit->msr + i, (c.rip_invalid && i == 2 ? IBS_RIP_INVALID : 0) | (0x100 + i));
        apic->send_IPI_self(NMI_VECTOR);
        KASSERT(spin_until([] { return __atomic_load_n(&samples.n, __ATOMIC_ACQUIRE) > 0; }, 30));
        bool ip_valid = !(c.rip_invalid && (c.caps & IBS_CAPS_RIPINVALIDCHK));
        if (ip_valid)
            KEXPECT_EQ(samples.ip, ip);
        else
            KEXPECT_NE(samples.ip, ip);
        KEXPECT_EQ(samples.exact, ip_valid, "exact mark");
        KEXPECT_EQ(samples.period, 0x10000ULL);
        if (c.raw) {
            KASSERT(samples.raw_size == 4 + 8 * (u32)unit->offset_max, "%u", samples.raw_size);
            u32 caps;
            memcpy(&caps, samples.raw, 4);
            KEXPECT_EQ(caps, c.caps);
            u64 regs[7];
            memcpy(regs, samples.raw + 4, 8 * (size_t)unit->offset_max);
            KEXPECT_EQ(regs[0], ctl);
            KEXPECT_EQ(regs[1], ip);
            for (int i = 2; i < unit->offset_max; i++)
                KEXPECT_EQ(regs[i] & 0xfff, 0x100ULL + (u64)i);
        } else {
            KEXPECT_EQ(samples.raw_size, 0u);
        }
        // Re-armed for the next period, the valid bit gone.
        KEXPECT_EQ(sim::msr(unit->msr), armed);
        KEXPECT_EQ(samples.n, 1);
        KEXPECT_EQ(e.value(), 0x10000ULL);
    }
}

// The fetch unit failed to register and has no per-CPU state: the NMI
// handler, which asks both units, must pass it by and still serve the op
// unit's sample.
KTEST(hvsim_amd_ibs, a_unit_that_failed_to_register)
{
    KASSERT(sim::active());
    if (perf_ibs_op.pcpu)
        amd_ibs_exit();
    sim::pmu_name_holder h("ibs_fetch");
    KASSERT(h.err == 0);
    // The clash is reported as the unit's files are made.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    {
        ibs_machine m(IBS_CAPS_DEFAULT);
        KASSERT(m.ret == 0);
        KEXPECT(!perf_ibs_fetch.pcpu, "the fetch unit registered");
        KASSERT(perf_ibs_op.pcpu);
        struct perf_event_attr a = ibs_attr((u32)perf_ibs_op.pmu.type, 0, 0x10000);
        a.sample_type = PERF_SAMPLE_IP;
        memset(&samples, 0, sizeof(samples));
        ibs_event e(a, record);
        KASSERT(e.err() == 0, "%d", e.err());
        u64 armed = 0x1000 | IBS_OP_ENABLE;
        sim::set_msr(OP_CTL, armed | IBS_OP_VAL);
        sim::set_msr(OP_CTL + 1, 0xc0123450);
        apic->send_IPI_self(NMI_VECTOR);
        KASSERT(spin_until([] { return __atomic_load_n(&samples.n, __ATOMIC_ACQUIRE) > 0; }, 30));
        KEXPECT_EQ(samples.ip, 0xc0123450ULL);
        KEXPECT_EQ(sim::msr(OP_CTL), armed);
    }
}

} // namespace
