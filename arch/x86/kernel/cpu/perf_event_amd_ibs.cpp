// Instruction-based sampling (IBS) of AMD processors: two CPU-wide PMUs,
// "ibs_fetch" and "ibs_op", whose hardware tags one fetch or micro-op per
// period and raises an NMI with its registers. They also take the precise
// cycle events the core PMU hands on. One event per unit per CPU.
#include "perf_event_amd_ibs.h"
#include "perf_event_str_attr.h"
#include <x86/perf_event.h>
#include <tovra/bitops.h>
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <tovra/syscore_ops.h>
#include <x86/amd_nb.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/cpufeature.h>
#include <x86/hardirq.h>
#include <x86/msr.h>
#include <x86/nmi.h>
#include <x86/page_types.h>
#include <x86/processor.h>
#include <x86/segment.h>

extern "C" {
// Zero until amd_ibs_init stores the capabilities, and again after amd_ibs_exit. The op count and
// the NMI handler depend on it, so it is stored before the PMUs are registered.
u32 ibs_caps;
}

namespace {

// The raw sample: the capabilities word, then the registers.
struct perf_ibs_data {
    u32 size;
    u32 caps;
    u64 regs[MSR_AMD64_IBS_REG_COUNT_MAX];
};
// The raw record is handed on as one block from caps onwards, so no padding may come between caps
// and regs.
static_assert(__builtin_offsetof(perf_ibs_data, regs) == 8);

extern "C" {
// Picks the next stretch for the hardware from period_left and returns 1 when a sample is due.
// *hw_period is set in either case; callers shift it right by 4 for the max-count field.
static int perf_ibs_set_period(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 *hw_period)
{
    const s64 min = 1 << 4;
    const s64 max = (s64)perf_ibs->max_period;
    s64 left = atomic64_read(&hwc->period_left);
    s64 period = (s64)hwc->sample_period;
    int overflow = 0;
    // At least one whole period overdue: the missed periods are dropped and a fresh one starts.
    if (left <= -period) {
        left = period;
        atomic64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        overflow = 1;
    }
    // Carries a smaller overrun into the next period, which keeps the average right: with a period
    // of 0x10000 and -0x20 left, 0xffe0 remains.
    if (left < min) {
        left += period;
        atomic64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
        overflow = 1;
    }
    // A long period is run in pieces the max-count field can hold.
    if (left > max) {
        // The shortened piece is the next to last, and the last one is a full max. A period of
        // 0x100000 with a max of 0xffff0 runs 0x10 first, which leaves 0xffff0. period_left still
        // holds the whole remainder.
        left -= max;
        if (left > max)
            left = max;
        else if (left < min)
            left = min;
    }
    *hw_period = (u64)left;
    // The unit counts from zero again once re-armed, so the next reading is taken against zero.
    atomic64_set(&hwc->prev_count, 0);
    return overflow;
}
} // extern "C"

// Books the events since the last reading on the count and takes them off period_left. If
// prev_count moved in between, nothing is changed and false tells the caller to read the counter
// again.
bool perf_event_try_update(struct perf_event *event, u64 new_raw_count)
{
    struct hw_perf_event *hwc = &event->hw;
    s64 prev = atomic64_read(&hwc->prev_count);
    if (atomic64_cmpxchg(&hwc->prev_count, prev, (s64)new_raw_count) != prev)
        return false;
    s64 delta = (s64)new_raw_count - prev;
    atomic64_add(delta, &event->count);
    atomic64_sub(delta, &hwc->period_left);
    return true;
}

extern "C" {
// After a retry *config holds the newer register value, which the NMI handler goes on to use as
// the sample's control register.
static void perf_ibs_event_update(struct perf_ibs *perf_ibs, struct perf_event *event, u64 *config)
{
    u64 count = perf_ibs->get_count(*config);
    // An NMI between the read and the update moved prev_count: read again.
    while (!perf_event_try_update(event, count)) {
        rdmsrl(event->hw.config_base, *config);
        count = perf_ibs->get_count(*config);
    }
}
} // extern "C"

// config is the max count, already in units of 16. The valid bit is written as zero, so the last
// sample is not seen again.
void perf_ibs_enable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
    wrmsrl(hwc->config_base, hwc->config | config | perf_ibs->enable_mask);
}

// The max count goes first: clearing it and the enable bit at once may
// leave the unit running (an erratum of some parts).
void perf_ibs_disable_event(struct perf_ibs *perf_ibs, struct hw_perf_event *hwc, u64 config)
{
    config &= ~perf_ibs->cnt_mask;
    wrmsrl(hwc->config_base, config);
    config &= ~perf_ibs->enable_mask;
    wrmsrl(hwc->config_base, config);
}

struct perf_ibs *get_ibs_pmu(int type)
{
    if (perf_ibs_fetch.pmu.type == type)
        return &perf_ibs_fetch;
    if (perf_ibs_op.pmu.type == type)
        return &perf_ibs_op;
    return nullptr;
}

// Translates a precise event into the op unit's config. -ENOENT leaves the event to another PMU,
// as with precise_ip 0 or a foreign type; -EOPNOTSUPP refuses it, as with precise_ip 3.
int perf_ibs_precise_event(struct perf_event *event, u64 *config)
{
    switch (event->attr.precise_ip) {
    case 0:
        return -ENOENT;
    case 1:
    case 2:
        break;
    default:
        return -EOPNOTSUPP;
    }
    switch (event->attr.type) {
    case PERF_TYPE_HARDWARE:
        if (event->attr.config == PERF_COUNT_HW_CPU_CYCLES) {
            *config = 0;
            return 0;
        }
        break;
    case PERF_TYPE_RAW:
        switch (event->attr.config) {
        case 0x0076:
            *config = 0;
            return 0;
        // Without IBS_CAPS_OPCNT this bit is not in the op unit's config_mask, and perf_ibs_init
        // then returns -EINVAL.
        case 0x00c1:
            *config = IBS_OP_CNT_CTL;
            return 0;
        }
        break;
    default:
        return -ENOENT;
    }
    return -EOPNOTSUPP;
}

// The field starts at bit 16 and counts in units of 16, hence the shift by 12: 0x1000 in it gives
// 0x10000.
u64 get_ibs_fetch_count(u64 config) { return (config & IBS_FETCH_CNT) >> 12; }

// A max count of 0x1000 with the valid bit set gives 0x10000. Without IBS_CAPS_RDWROPCNT the
// running count is left out, so a unit stopped in mid-period adds nothing.
u64 get_ibs_op_count(u64 config)
{
    u64 count = 0;
    if (config & IBS_OP_VAL)
        count += (config & IBS_OP_MAX_CNT) << 4;   // the period ran out
    if (ibs_caps & IBS_CAPS_RDWROPCNT)
        count += (config & IBS_OP_CUR_CNT) >> 32;
    return count;
}

// Makes the registers look as if the sampled address had been interrupted. The code segment
// follows from the address, since the NMI may arrive in another mode than the sample.
void set_linear_ip(struct pt_regs *regs, unsigned long ip)
{
    regs->cs = ip >= PAGE_OFFSET ? __KERNEL_CS : __USER_CS;
    // The sampled address may be another mode's than the interrupted one:
    // the core reads the mode from the moved flag.
    if (regs->flags & X86_EFLAGS_VM)
        regs->flags ^= (PERF_EFLAGS_VM | X86_EFLAGS_VM);
    regs->ip = ip;
}

extern "C" {
// Returns 1 if the NMI belonged to this unit. The finished stretch is booked first, because
// perf_ibs_set_period decides from period_left whether a sample is due. Re-arming comes last,
// since a running unit could overwrite the registers still being read.
static int perf_ibs_handle_irq(struct perf_ibs *perf_ibs, struct pt_regs *iregs)
{
    // A unit that failed to register has no per-CPU state (and no events).
    if (!perf_ibs->pcpu)
        return 0;
    struct cpu_perf_ibs *pcpu = this_cpu_ptr(perf_ibs->pcpu);
    if (!test_bit(IBS_STARTED, pcpu->state)) {
        // The NMI of a sample taken just before the unit was stopped.
        return test_and_clear_bit(IBS_STOPPING, pcpu->state) ? 1 : 0;
    }
    struct perf_event *event = pcpu->event;
    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs_data ibs_data;
    unsigned int msr = (unsigned int)hwc->config_base;
    u64 *config = &ibs_data.regs[0];
    rdmsrl(msr, *config);
    if (!(*config & perf_ibs->valid_mask))
        return 0;

    perf_ibs_event_update(perf_ibs, event, config);
    struct perf_sample_data data;
    // Done before perf_ibs_set_period, which may overwrite last_period: the sample carries the
    // period that just ended.
    perf_sample_data_init(&data, 0, hwc->last_period);
    u64 period;
    int throttle = 0;
    if (perf_ibs_set_period(perf_ibs, hwc, &period)) {
        ibs_data.caps = ibs_caps;
        bool check_rip = perf_ibs == &perf_ibs_op && (ibs_caps & IBS_CAPS_RIPINVALIDCHK);
        // The control register, the address register, and the one with
        // the invalid-address bit when the processor sets it.
        int nregs = (event->attr.sample_type & PERF_SAMPLE_RAW) ? perf_ibs->offset_max
                    : check_rip                                  ? 3
                                                                 : 2;
        // Entry 0 already holds the control register and is counted in. A raw op sample has 7
        // registers, 56 bytes, which with the capabilities word makes a record of 60.
        int size = 1;
        for (unsigned long offset = find_next_bit(perf_ibs->offset_mask,
                                                  (unsigned long)perf_ibs->offset_max, 1);
             (int)offset < nregs;
             offset = find_next_bit(perf_ibs->offset_mask, (unsigned long)perf_ibs->offset_max,
                                    offset + 1))
            rdmsrl(msr + (unsigned)offset, ibs_data.regs[size++]);
        ibs_data.size = (u32)(sizeof(u64) * (unsigned)size);

        // A copy, because the changes are for the sample alone and the interrupted context must
        // stay as it was.
        struct pt_regs regs = *iregs;
        if (!check_rip || !(ibs_data.regs[2] & IBS_RIP_INVALID)) {
            set_linear_ip(&regs, (unsigned long)ibs_data.regs[1]);
            regs.flags |= PERF_EFLAGS_EXACT;
        } else {
            regs.flags &= ~PERF_EFLAGS_EXACT;
        }
        struct perf_raw_record raw;
        if (event->attr.sample_type & PERF_SAMPLE_RAW) {
            raw.size = (u32)sizeof(u32) + ibs_data.size;
            raw.data = &ibs_data.caps;
            data.raw = &raw;
        }
        throttle = perf_event_overflow(event, &data, &regs);
    }
    if (throttle)
        perf_ibs_disable_event(perf_ibs, hwc, *config);
    else
        perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
    perf_event_update_userpage(event);
    return 1;
}
} // extern "C"

// ---- sysfs ------------------------------------------------------------------------

PMU_STR_ATTR(format_rand_en, "rand_en", "config:57\n");
PMU_STR_ATTR(format_cnt_ctl, "cnt_ctl", "config:19\n");

struct attribute *ibs_fetch_format_attrs[] = { &format_rand_en.attr.attr, nullptr };
// amd_ibs_init fills the first slot if the processor has IBS_CAPS_OPCNT; while it is null,
// perf_ibs_pmu_init publishes no format group.
struct attribute *ibs_op_format_attrs[] = { nullptr, nullptr };

// ---- APIC vector and CPUs ---------------------------------------------------------

int get_eilvt(int offset) { return !setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_NMI, 1); }
int put_eilvt(int offset) { return !setup_APIC_eilvt((u8)offset, 0, 0, 1); }

// The offset must be marked valid and its APIC entry must be free for an NMI. get_eilvt reserves
// the entry masked; setup_APIC_ibs unmasks it later.
bool ibs_eilvt_valid()
{
    bool valid = false;
    preempt_disable();
    u64 val;
    rdmsrl(MSR_AMD64_IBSCTL, val);
    int offset = (int)(val & IBSCTL_LVT_OFFSET_MASK);
    if (!(val & IBSCTL_LVT_OFFSET_VALID)) {
        pr_err("[Firmware Bug]: cpu %d, invalid IBS interrupt offset %d (MSR%08X=0x%016llx)\n",
               smp_processor_id(), offset, MSR_AMD64_IBSCTL, (unsigned long long)val);
    } else if (!get_eilvt(offset)) {
        pr_err("[Firmware Bug]: cpu %d, IBS interrupt offset %d not available "
               "(MSR%08X=0x%016llx)\n",
               smp_processor_id(), offset, MSR_AMD64_IBSCTL, (unsigned long long)val);
    } else {
        valid = true;
    }
    preempt_enable();
    return valid;
}

// Each node's northbridge gets the offset with its valid bit, 0x101 for offset 1, and is read back
// to see that the value held. -ENODEV means that no node had the device.
int setup_ibs_ctl(int ibs_eilvt_off)
{
    int nodes = 0;
    for (int i = 0; i < amd_nb_num(); i++) {
        struct pci_dev *cpu_cfg = node_to_amd_nb(i)->misc;
        if (!cpu_cfg)
            continue;
        nodes++;
        pci_write_config_dword(cpu_cfg, IBSCTL, (u32)ibs_eilvt_off | IBSCTL_LVT_OFFSET_VALID);
        u32 value = 0;
        pci_read_config_dword(cpu_cfg, IBSCTL, &value);
        if (value != ((u32)ibs_eilvt_off | IBSCTL_LVT_OFFSET_VALID)) {
            pr_debug("Failed to setup IBS LVT offset, IBSCTL = 0x%08x\n", value);
            return -EINVAL;
        }
    }
    if (!nodes) {
        pr_debug("No CPU node configured for IBS\n");
        return -ENODEV;
    }
    return 0;
}

extern "C" {
// Family 0x10 firmware may leave the vector unassigned: take a free one.
static int force_ibs_eilvt_setup()
{
    // The search works on the local APIC and so must stay on one CPU. Entry 0 is not tried.
    preempt_disable();
    int offset;
    for (offset = 1; offset < APIC_EILVT_NR_MAX; offset++)
        if (get_eilvt(offset))
            break;
    preempt_enable();
    if (offset == APIC_EILVT_NR_MAX) {
        pr_debug("No EILVT entry available\n");
        return -EBUSY;
    }
    int ret = setup_ibs_ctl(offset);
    if (ret) {
        put_eilvt(offset);
        return ret;
    }
    if (!ibs_eilvt_valid()) {
        put_eilvt(offset);
        return -EINVAL;
    }
    pr_info("IBS: LVT offset %d assigned\n", offset);
    return 0;
}
} // extern "C"

int get_ibs_lvt_offset()
{
    u64 val;
    rdmsrl(MSR_AMD64_IBSCTL, val);
    if (!(val & IBSCTL_LVT_OFFSET_VALID))
        return -EINVAL;
    return (int)(val & IBSCTL_LVT_OFFSET_MASK);
}

extern "C" {
// Changes the local APIC, so it has to run on the CPU it sets up. The unused argument gives it the
// form smp_call_function wants.
static void setup_APIC_ibs(void *)
{
    int offset = get_ibs_lvt_offset();
    if (offset >= 0 && !setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_NMI, 0))
        return;
    pr_warn("perf: IBS APIC setup failed on cpu #%d\n", smp_processor_id());
}
} // extern "C"

void clear_APIC_ibs(void *)
{
    int offset = get_ibs_lvt_offset();
    if (offset >= 0)
        setup_APIC_eilvt((u8)offset, 0, APIC_EILVT_MSG_FIX, 1);
}

// Both actions are called on the CPU concerned, as the local APIC needs. Masking out
// CPU_TASKS_FROZEN sends the transitions around suspend down the same path.
int perf_ibs_cpu_notifier(struct notifier_block *, unsigned long action, void *)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_STARTING:
        setup_APIC_ibs(nullptr);
        break;
    case CPU_DYING:
        clear_APIC_ibs(nullptr);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block perf_ibs_cpu_nb = { perf_ibs_cpu_notifier, nullptr, 0 };

// Syscore operations run on the last CPU online, which the notifier does not see go down; the
// others pass through CPU_DYING and CPU_STARTING.
int perf_ibs_suspend() { clear_APIC_ibs(nullptr); return 0; }
void perf_ibs_resume() { setup_APIC_ibs(nullptr); }

struct syscore_ops perf_ibs_syscore_ops = {
    .node = {},
    .suspend = perf_ibs_suspend,
    .resume = perf_ibs_resume,
    .shutdown = nullptr,
};

// The per-CPU state comes first, because events can be added as soon as the PMU is registered. On
// failure pcpu is null again, which makes the NMI handler and amd_ibs_exit pass the unit by.
int perf_ibs_pmu_init(struct perf_ibs *perf_ibs, const char *name)
{
    perf_ibs->pcpu = alloc_percpu(struct cpu_perf_ibs);
    if (!perf_ibs->pcpu)
        return -ENOMEM;
    if (perf_ibs->format_attrs[0]) {
        perf_ibs->format_group.name = "format";
        perf_ibs->format_group.attrs = perf_ibs->format_attrs;
        perf_ibs->attr_groups[0] = &perf_ibs->format_group;
        perf_ibs->pmu.attr_groups = perf_ibs->attr_groups;
    }
    int ret = perf_pmu_register(&perf_ibs->pmu, name, -1);
    if (ret) {
        perf_ibs->pmu.attr_groups = nullptr;
        free_percpu(perf_ibs->pcpu);
        perf_ibs->pcpu = nullptr;
    }
    return ret;
}

// Without a usable leaf, plain fetch and op sampling is assumed, with none of the optional
// features.
u32 __get_ibs_caps()
{
    if (boot_cpu_data.extended_cpuid_level < IBS_CPUID_FEATURES)
        return IBS_CAPS_DEFAULT;
    u32 caps = cpuid_eax(IBS_CPUID_FEATURES);
    if (!(caps & IBS_CAPS_AVAIL))
        return IBS_CAPS_DEFAULT;    // the leaf is not filled in
    return caps;
}

// What the start-up registered (the tests stop and start the driver).
bool ibs_set_up;

} // namespace

extern "C" {

struct perf_ibs perf_ibs_fetch = {
    .pmu = {
        .task_ctx_nr = perf_invalid_context,
        .event_init = perf_ibs_init,
        .add = perf_ibs_add,
        .del = perf_ibs_del,
        .start = perf_ibs_start,
        .stop = perf_ibs_stop,
        .read = perf_ibs_read,
    },
    .msr = MSR_AMD64_IBSFETCHCTL,
    .config_mask = IBS_FETCH_CONFIG_MASK,
    .cnt_mask = IBS_FETCH_MAX_CNT,
    .enable_mask = IBS_FETCH_ENABLE,
    .valid_mask = IBS_FETCH_VAL,
    .max_period = IBS_FETCH_MAX_CNT << 4,
    .offset_mask = { MSR_AMD64_IBSFETCH_REG_MASK },
    .offset_max = MSR_AMD64_IBSFETCH_REG_COUNT,
    .pcpu = nullptr,
    .format_attrs = ibs_fetch_format_attrs,
    .format_group = {},
    .attr_groups = {},
    .get_count = get_ibs_fetch_count,
};

// config_mask starts without IBS_OP_CNT_CTL, which amd_ibs_init adds where the processor supports
// it.
struct perf_ibs perf_ibs_op = {
    .pmu = {
        .task_ctx_nr = perf_invalid_context,
        .event_init = perf_ibs_init,
        .add = perf_ibs_add,
        .del = perf_ibs_del,
        .start = perf_ibs_start,
        .stop = perf_ibs_stop,
        .read = perf_ibs_read,
    },
    .msr = MSR_AMD64_IBSOPCTL,
    .config_mask = IBS_OP_MAX_CNT,
    .cnt_mask = IBS_OP_MAX_CNT,
    .enable_mask = IBS_OP_ENABLE,
    .valid_mask = IBS_OP_VAL,
    .max_period = IBS_OP_MAX_CNT << 4,
    .offset_mask = { MSR_AMD64_IBSOP_REG_MASK },
    .offset_max = MSR_AMD64_IBSOP_REG_COUNT,
    .pcpu = nullptr,
    .format_attrs = ibs_op_format_attrs,
    .format_group = {},
    .attr_groups = {},
    .get_count = get_ibs_op_count,
};

u32 get_ibs_caps(void) { return ibs_caps; }
EXPORT_SYMBOL(get_ibs_caps);

// Takes events of a unit's own type, and precise events of the generic types for the op unit. The
// core offers an event to one PMU after another, and -ENOENT lets that search go on.
int perf_ibs_init(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs *perf_ibs = get_ibs_pmu((int)event->attr.type);
    u64 config;
    if (perf_ibs) {
        config = event->attr.config;
    } else {
        perf_ibs = &perf_ibs_op;
        int ret = perf_ibs_precise_event(event, &config);
        if (ret)
            return ret;
    }
    if (event->pmu != &perf_ibs->pmu)
        return -ENOENT;
    const struct perf_event_attr &a = event->attr;
    // The units do not filter by mode, so an exclusion is refused rather than silently ignored.
    if (a.exclude_user || a.exclude_kernel || a.exclude_hv || a.exclude_idle ||
        a.exclude_host || a.exclude_guest)
        return -EINVAL;
    if (config & ~perf_ibs->config_mask)
        return -EINVAL;
    if (hwc->sample_period) {
        if (config & perf_ibs->cnt_mask)
            return -EINVAL;     // a period and a raw max count at once
        // The hardware counts in units of 16.
        if (!a.freq && (hwc->sample_period & 0x0f))
            return -EINVAL;
        // Only frequency mode gets here with low bits set: a period of 7 becomes 0 and then 16,
        // the shortest one.
        hwc->sample_period &= ~0x0fULL;
        if (!hwc->sample_period)
            hwc->sample_period = 0x10;
    } else {
        // With no period given, the raw max count serves as one: 0x20 becomes 0x200. It leaves
        // config because perf_ibs_enable_event ORs in a new max count at each arming.
        u64 max_cnt = config & perf_ibs->cnt_mask;
        config &= ~perf_ibs->cnt_mask;
        event->attr.sample_period = max_cnt << 4;
        hwc->sample_period = event->attr.sample_period;
    }
    if (!hwc->sample_period)
        return -EINVAL;
    hwc->last_period = hwc->sample_period;
    atomic64_set(&hwc->period_left, (s64)hwc->sample_period);
    hwc->config_base = perf_ibs->msr;
    hwc->config = config;
    return 0;
}

void perf_ibs_start(struct perf_event *event, int)
{
    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_cpu_ptr(perf_ibs->pcpu);
    if (WARN_ON_ONCE(!(hwc->state & PERF_HES_STOPPED)))
        return;
    WARN_ON_ONCE(!(hwc->state & PERF_HES_UPTODATE));
    hwc->state = 0;
    u64 period;
    perf_ibs_set_period(perf_ibs, hwc, &period);
    // Set before the unit is enabled: an NMI may follow at once, and the handler takes no sample
    // while this bit is clear.
    set_bit(IBS_STARTED, pcpu->state);
    perf_ibs_enable_event(perf_ibs, hwc, period >> 4);
    perf_event_update_userpage(event);
}

// May be called for an event that is already stopped, as perf_ibs_del can do; if its count is up
// to date, nothing happens. The flags are ignored, so the count is brought up to date regardless.
void perf_ibs_stop(struct perf_event *event, int)
{
    struct hw_perf_event *hwc = &event->hw;
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_cpu_ptr(perf_ibs->pcpu);
    bool stopping = test_and_clear_bit(IBS_STARTED, pcpu->state);
    if (!stopping && (hwc->state & PERF_HES_UPTODATE))
        return;
    u64 config;
    rdmsrl(hwc->config_base, config);
    if (stopping) {
        // A late NMI finds IBS_STARTED clear; this bit lets the handler claim it once instead of
        // leaving it unhandled.
        set_bit(IBS_STOPPING, pcpu->state);
        perf_ibs_disable_event(perf_ibs, hwc, config);
        WARN_ON_ONCE(hwc->state & PERF_HES_STOPPED);
        hwc->state |= PERF_HES_STOPPED;
    }
    if (hwc->state & PERF_HES_UPTODATE)
        return;
    // A set valid bit would count the whole period once more.
    config &= ~perf_ibs->valid_mask;
    perf_ibs_event_update(perf_ibs, event, &config);
    hwc->state |= PERF_HES_UPTODATE;
}

// IBS_ENABLED reserves the unit on this CPU for one event. A second one gets -ENOSPC and stays
// inactive until the core tries again.
int perf_ibs_add(struct perf_event *event, int flags)
{
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_cpu_ptr(perf_ibs->pcpu);
    if (test_and_set_bit(IBS_ENABLED, pcpu->state))
        return -ENOSPC;
    event->hw.state = PERF_HES_UPTODATE | PERF_HES_STOPPED;
    pcpu->event = event;
    if (flags & PERF_EF_START)
        perf_ibs_start(event, PERF_EF_RELOAD);
    return 0;
}

void perf_ibs_del(struct perf_event *event, int)
{
    struct perf_ibs *perf_ibs = container_of(event->pmu, struct perf_ibs, pmu);
    struct cpu_perf_ibs *pcpu = this_cpu_ptr(perf_ibs->pcpu);
    if (!test_and_clear_bit(IBS_ENABLED, pcpu->state))
        return;
    perf_ibs_stop(event, PERF_EF_UPDATE);
    // Cleared after the stop, because the handler follows this pointer while IBS_STARTED is set.
    pcpu->event = nullptr;
    perf_event_update_userpage(event);
}

// The count moves only at an NMI or a stop, so a read in between gives the value as of then.
void perf_ibs_read(struct perf_event *) {}

int perf_ibs_nmi_handler(unsigned int, struct pt_regs *regs)
{
    int handled = perf_ibs_handle_irq(&perf_ibs_fetch, regs);
    handled += perf_ibs_handle_irq(&perf_ibs_op, regs);
    if (handled)
        inc_irq_stat(apic_perf_irqs);
    return handled ? NMI_HANDLED : NMI_DONE;
}

int amd_ibs_init(void)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_IBS))
        return -ENODEV;
    u32 caps = __get_ibs_caps();
    // The result is not needed: the check below finds out whether a valid offset exists, whoever
    // assigned it.
    if (boot_cpu_data.x86 == 0x10)
        force_ibs_eilvt_setup();
    if (!ibs_eilvt_valid()) {
        pr_err("Failed to setup IBS, %d\n", -EINVAL);
        return -EINVAL;
    }
    ibs_set_up = true;
    register_syscore_ops(&perf_ibs_syscore_ops);
    // With hot-plug held off, a CPU is reached either by the calls here or later by the notifier.
    // The lock is already held, hence the registration variant with underscores.
    cpu_maps_update_begin();
    setup_APIC_ibs(nullptr);
    __register_cpu_notifier(&perf_ibs_cpu_nb);
    smp_call_function(setup_APIC_ibs, nullptr, 1);
    cpu_maps_update_done();

    ibs_caps = caps;
    perf_ibs_pmu_init(&perf_ibs_fetch, "ibs_fetch");
    // Done before the op unit is registered, so that its sysfs files include cnt_ctl.
    if (ibs_caps & IBS_CAPS_OPCNT) {
        perf_ibs_op.config_mask |= IBS_OP_CNT_CTL;
        ibs_op_format_attrs[0] = &format_cnt_ctl.attr.attr;
    }
    perf_ibs_pmu_init(&perf_ibs_op, "ibs_op");
    register_nmi_handler(NMI_LOCAL, perf_ibs_nmi_handler, 0, "perf_ibs");
    pr_info("perf: AMD IBS detected (0x%08x)\n", ibs_caps);
    return 0;
}

void amd_ibs_exit(void)
{
    if (!ibs_set_up)
        return;
    ibs_set_up = false;
    // Goes first, so that no NMI reaches the per-CPU state freed below.
    unregister_nmi_handler(NMI_LOCAL, "perf_ibs");
    struct perf_ibs *units[] = { &perf_ibs_fetch, &perf_ibs_op };
    for (struct perf_ibs *u : units) {
        if (!u->pcpu)
            continue;
        perf_pmu_unregister(&u->pmu);
        free_percpu(u->pcpu);
        u->pcpu = nullptr;
        u->pmu.attr_groups = nullptr;
    }
    // Back to the initial values, so that a later start without IBS_CAPS_OPCNT does not inherit
    // the option.
    perf_ibs_op.config_mask = IBS_OP_MAX_CNT;
    ibs_op_format_attrs[0] = nullptr;
    cpu_maps_update_begin();
    __unregister_cpu_notifier(&perf_ibs_cpu_nb);
    on_each_cpu(clear_APIC_ibs, nullptr, 1);
    cpu_maps_update_done();
    unregister_syscore_ops(&perf_ibs_syscore_ops);
    ibs_caps = 0;
}

} // extern "C"

device_initcall(amd_ibs_init);
