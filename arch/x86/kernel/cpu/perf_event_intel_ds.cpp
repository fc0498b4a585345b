// Intel branch trace store and precise event-based sampling: the per-CPU
// debug store area with its two buffers, tracing every taken branch for the
// branch-instructions event of period 1, and the precise records a counter
// overflow writes, turned into samples with the exact register state.
#include "perf_event.h"
#include <tovra/bug.h>
#include <tovra/cpu.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/extable.h>
#include <tovra/fs_file.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/insn.h>
#include <x86/processor-flags.h>
#include <x86/uaccess_32.h>

extern "C" {

// A copy of user code for the IP fix-up of the older record formats.
DEFINE_PER_CPU(void *, insn_buffer);

// ---- PEBS constraints -------------------------------------------------------

struct event_constraint intel_core2_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x00c0, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xfec1, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c5, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x1fc7, 0x1),
    INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_atom_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x00c0, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c5, 0x1),
    INTEL_EVENT_CONSTRAINT(0xcb, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_slm_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x0103, 0x1), INTEL_UEVENT_CONSTRAINT(0x0803, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x0204, 0x1), INTEL_UEVENT_CONSTRAINT(0x0404, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x0804, 0x1), INTEL_UEVENT_CONSTRAINT(0x2004, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c0, 0x1), INTEL_UEVENT_CONSTRAINT(0x00c4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x7ec4, 0x1), INTEL_UEVENT_CONSTRAINT(0xbfc4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xebc4, 0x1), INTEL_UEVENT_CONSTRAINT(0xf7c4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xf9c4, 0x1), INTEL_UEVENT_CONSTRAINT(0xfbc4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xfdc4, 0x1), INTEL_UEVENT_CONSTRAINT(0xfec4, 0x1),
    INTEL_UEVENT_CONSTRAINT(0x00c5, 0x1), INTEL_UEVENT_CONSTRAINT(0x7ec5, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xebc5, 0x1), INTEL_UEVENT_CONSTRAINT(0xf7c5, 0x1),
    INTEL_UEVENT_CONSTRAINT(0xfbc5, 0x1), INTEL_UEVENT_CONSTRAINT(0xfec5, 0x1),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_nehalem_pebs_event_constraints[] = {
    INTEL_PLD_CONSTRAINT(0x100b, 0xf),
    INTEL_EVENT_CONSTRAINT(0x0f, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x010c, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c5, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc7, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x20c8, 0xf),
    INTEL_EVENT_CONSTRAINT(0xcb, 0xf),
    INTEL_EVENT_CONSTRAINT(0xf7, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_westmere_pebs_event_constraints[] = {
    INTEL_PLD_CONSTRAINT(0x100b, 0xf),
    INTEL_EVENT_CONSTRAINT(0x0f, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x010c, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc5, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc7, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x20c8, 0xf),
    INTEL_EVENT_CONSTRAINT(0xcb, 0xf),
    INTEL_EVENT_CONSTRAINT(0xf7, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_snb_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_UEVENT_CONSTRAINT(0x01c2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc5, 0xf),
    INTEL_PLD_CONSTRAINT(0x01cd, 0x8),
    INTEL_PST_CONSTRAINT(0x02cd, 0x8),
    INTEL_EVENT_CONSTRAINT(0xd0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd1, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd3, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02d4, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_ivb_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_UEVENT_CONSTRAINT(0x01c2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc5, 0xf),
    INTEL_PLD_CONSTRAINT(0x01cd, 0x8),
    INTEL_PST_CONSTRAINT(0x02cd, 0x8),
    INTEL_EVENT_CONSTRAINT(0xd0, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd1, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xd3, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint intel_hsw_pebs_event_constraints[] = {
    INTEL_UEVENT_CONSTRAINT(0x01c0, 0x2),
    INTEL_PST_HSW_CONSTRAINT(0x01c2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x02c2, 0xf),
    INTEL_EVENT_CONSTRAINT(0xc4, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01c5, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04c5, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x20c5, 0xf),
    INTEL_PLD_CONSTRAINT(0x01cd, 0x8),
    INTEL_UEVENT_CONSTRAINT(0x11d0, 0xf), INTEL_UEVENT_CONSTRAINT(0x12d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x21d0, 0xf), INTEL_UEVENT_CONSTRAINT(0x41d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x42d0, 0xf), INTEL_UEVENT_CONSTRAINT(0x81d0, 0xf),
    INTEL_PST_HSW_CONSTRAINT(0x82d0, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01d1, 0xf), INTEL_UEVENT_CONSTRAINT(0x02d1, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04d1, 0xf), INTEL_UEVENT_CONSTRAINT(0x40d1, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01d2, 0xf), INTEL_UEVENT_CONSTRAINT(0x02d2, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x01d3, 0xf), INTEL_UEVENT_CONSTRAINT(0x04c8, 0xf),
    INTEL_UEVENT_CONSTRAINT(0x04c9, 0xf),
    EVENT_CONSTRAINT_END,
};

struct event_constraint *intel_pebs_constraints(struct perf_event *event)
{
    struct event_constraint *c;
    if (!event->attr.precise_ip)
        return nullptr;
    if (x86_pmu.pebs_constraints) {
        for_each_event_constraint(c, x86_pmu.pebs_constraints) {
            if ((event->hw.config & c->cmask) == c->code) {
                event->hw.flags |= c->flags;
                return c;
            }
        }
    }
    return &emptyconstraint;
}

// ---- The debug store --------------------------------------------------------

static void ds_write(void *info)
{
    int cpu = smp_processor_id();
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    wrmsrl(MSR_IA32_DS_AREA, info ? (u64)(unsigned long)ds : 0);
}

void init_debug_store_on_cpu(int cpu)
{
    if (!per_cpu(cpu_hw_events, cpu).ds)
        return;
    smp_call_function_single(cpu, ds_write, (void *)1, 1);
}

void fini_debug_store_on_cpu(int cpu)
{
    if (!per_cpu(cpu_hw_events, cpu).ds)
        return;
    smp_call_function_single(cpu, ds_write, nullptr, 1);
}

static int alloc_pebs_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!x86_pmu.pebs)
        return 0;
    void *buffer = kzalloc(PEBS_BUFFER_SIZE, GFP_KERNEL);
    if (unlikely(!buffer))
        return -ENOMEM;
    if (x86_pmu.intel_cap.pebs_format < 2) {
        // Room for the decoder to look one instruction past the copy.
        void *ibuffer = kzalloc(PEBS_BUFFER_SIZE + MAX_INSN_SIZE, GFP_KERNEL);
        if (!ibuffer) {
            kfree(buffer);
            return -ENOMEM;
        }
        per_cpu(insn_buffer, cpu) = ibuffer;
    }
    int max = PEBS_BUFFER_SIZE / x86_pmu.pebs_record_size;
    ds->pebs_buffer_base = (u64)(unsigned long)buffer;
    ds->pebs_index = ds->pebs_buffer_base;
    ds->pebs_absolute_maximum = ds->pebs_buffer_base + (u64)max * x86_pmu.pebs_record_size;
    // One record: every precise sample interrupts.
    ds->pebs_interrupt_threshold = ds->pebs_buffer_base + x86_pmu.pebs_record_size;
    return 0;
}

static void release_pebs_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!ds || !x86_pmu.pebs)
        return;
    kfree(per_cpu(insn_buffer, cpu));
    per_cpu(insn_buffer, cpu) = nullptr;
    kfree((void *)(unsigned long)ds->pebs_buffer_base);
    ds->pebs_buffer_base = 0;
}

static int alloc_bts_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!x86_pmu.bts)
        return 0;
    void *buffer = kzalloc(BTS_BUFFER_SIZE, GFP_KERNEL);
    if (unlikely(!buffer))
        return -ENOMEM;
    int max = BTS_BUFFER_SIZE / BTS_RECORD_SIZE;
    ds->bts_buffer_base = (u64)(unsigned long)buffer;
    ds->bts_index = ds->bts_buffer_base;
    ds->bts_absolute_maximum = ds->bts_buffer_base + (u64)max * BTS_RECORD_SIZE;
    // Room for the branches taken while the interrupt is raised.
    ds->bts_interrupt_threshold = ds->bts_absolute_maximum - BTS_SAFETY_MARGIN * BTS_RECORD_SIZE;
    return 0;
}

static void release_bts_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!ds || !x86_pmu.bts)
        return;
    kfree((void *)(unsigned long)ds->bts_buffer_base);
    ds->bts_buffer_base = 0;
}

static int alloc_ds_buffer(int cpu)
{
    auto *ds = (struct debug_store *)kzalloc(sizeof(struct debug_store), GFP_KERNEL);
    if (unlikely(!ds))
        return -ENOMEM;
    per_cpu(cpu_hw_events, cpu).ds = ds;
    return 0;
}

static void release_ds_buffer(int cpu)
{
    struct debug_store *ds = per_cpu(cpu_hw_events, cpu).ds;
    if (!ds)
        return;
    per_cpu(cpu_hw_events, cpu).ds = nullptr;
    kfree(ds);
}

void release_ds_buffers(void)
{
    int cpu;
    if (!x86_pmu.bts && !x86_pmu.pebs)
        return;
    get_online_cpus();
    for_each_online_cpu(cpu)
        fini_debug_store_on_cpu(cpu);
    for_each_possible_cpu(cpu) {
        release_pebs_buffer(cpu);
        release_bts_buffer(cpu);
        release_ds_buffer(cpu);
    }
    put_online_cpus();
}

void reserve_ds_buffers(void)
{
    int bts_err = 0, pebs_err = 0, cpu;
    x86_pmu.bts_active = 0;
    x86_pmu.pebs_active = 0;
    if (!x86_pmu.bts && !x86_pmu.pebs)
        return;
    if (!x86_pmu.bts)
        bts_err = 1;
    if (!x86_pmu.pebs)
        pebs_err = 1;
    get_online_cpus();
    for_each_possible_cpu(cpu) {
        if (alloc_ds_buffer(cpu)) {
            bts_err = 1;
            pebs_err = 1;
        }
        if (!bts_err && alloc_bts_buffer(cpu))
            bts_err = 1;
        if (!pebs_err && alloc_pebs_buffer(cpu))
            pebs_err = 1;
        if (bts_err && pebs_err)
            break;
    }
    if (bts_err) {
        for_each_possible_cpu(cpu)
            release_bts_buffer(cpu);
    }
    if (pebs_err) {
        for_each_possible_cpu(cpu)
            release_pebs_buffer(cpu);
    }
    if (bts_err && pebs_err) {
        for_each_possible_cpu(cpu)
            release_ds_buffer(cpu);
    } else {
        if (x86_pmu.bts && !bts_err)
            x86_pmu.bts_active = 1;
        if (x86_pmu.pebs && !pebs_err)
            x86_pmu.pebs_active = 1;
        for_each_online_cpu(cpu)
            init_debug_store_on_cpu(cpu);
    }
    put_online_cpus();
}

void perf_restore_debug_store(void)
{
    struct debug_store *ds = __this_cpu_read(cpu_hw_events.ds);
    if (!x86_pmu.bts && !x86_pmu.pebs)
        return;
    wrmsrl(MSR_IA32_DS_AREA, (u64)(unsigned long)ds);
}
EXPORT_SYMBOL_GPL(perf_restore_debug_store);

// ---- Branch trace store -----------------------------------------------------

void intel_pmu_enable_bts(u64 config)
{
    u64 debugctlmsr;
    rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctlmsr);
    debugctlmsr |= DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT;
    if (!(config & ARCH_PERFMON_EVENTSEL_OS))
        debugctlmsr |= DEBUGCTLMSR_BTS_OFF_OS;
    if (!(config & ARCH_PERFMON_EVENTSEL_USR))
        debugctlmsr |= DEBUGCTLMSR_BTS_OFF_USR;
    wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctlmsr);
}

void intel_pmu_disable_bts(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (!cpuc->ds)
        return;
    u64 debugctlmsr;
    rdmsrl(MSR_IA32_DEBUGCTLMSR, debugctlmsr);
    debugctlmsr &= ~(DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT |
                     DEBUGCTLMSR_BTS_OFF_OS | DEBUGCTLMSR_BTS_OFF_USR);
    wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctlmsr);
}

int intel_pmu_drain_bts_buffer(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct debug_store *ds = cpuc->ds;
    struct perf_event *event = cpuc->events[INTEL_PMC_IDX_FIXED_BTS];
    if (!event || !x86_pmu.bts_active || !ds)
        return 0;
    auto *at = (struct bts_record *)(unsigned long)ds->bts_buffer_base;
    auto *top = (struct bts_record *)(unsigned long)ds->bts_index;
    if (top <= at)
        return 0;
    // Never past the buffer, whatever the index says.
    auto *end = (struct bts_record *)(unsigned long)ds->bts_absolute_maximum;
    if (top > end)
        top = end;
    // The processor may trace again from here on.
    ds->bts_index = ds->bts_buffer_base;

    struct pt_regs regs = {};
    struct perf_sample_data data;
    struct perf_event_header header;
    struct perf_output_handle handle;
    perf_sample_data_init(&data, 0, event->hw.last_period);
    perf_prepare_sample(&header, &data, event, &regs);
    if (perf_output_begin(&handle, event, header.size * (unsigned int)(top - at)))
        return 1;
    for (; at < top; at++) {
        data.ip = at->from;
        data.addr = at->to;
        perf_output_sample(&handle, &header, &data, event);
    }
    perf_output_end(&handle);
    event->hw.interrupts++;
    event->pending_kill = POLL_IN;
    return 1;
}

// ---- Precise sampling -------------------------------------------------------

void intel_pmu_pebs_enable(struct perf_event *event)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct hw_perf_event *hwc = &event->hw;
    // The assist interrupts through the buffer instead.
    hwc->config &= ~ARCH_PERFMON_EVENTSEL_INT;
    cpuc->pebs_enabled |= 1ULL << hwc->idx;
    if (event->hw.flags & PERF_X86_EVENT_PEBS_LDLAT)
        cpuc->pebs_enabled |= 1ULL << (hwc->idx + 32);
    else if (event->hw.flags & PERF_X86_EVENT_PEBS_ST)
        cpuc->pebs_enabled |= 1ULL << 63;
}

void intel_pmu_pebs_disable(struct perf_event *event)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct hw_perf_event *hwc = &event->hw;
    cpuc->pebs_enabled &= ~(1ULL << hwc->idx);
    if (event->hw.flags & PERF_X86_EVENT_PEBS_LDLAT)
        cpuc->pebs_enabled &= ~(1ULL << (hwc->idx + 32));
    else if (event->hw.flags & PERF_X86_EVENT_PEBS_ST)
        cpuc->pebs_enabled &= ~(1ULL << 63);
    if (cpuc->enabled)
        wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
    hwc->config |= ARCH_PERFMON_EVENTSEL_INT;
}

void intel_pmu_pebs_enable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (cpuc->pebs_enabled)
        wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
}

void intel_pmu_pebs_disable_all(void)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    if (cpuc->pebs_enabled)
        wrmsrl(MSR_IA32_PEBS_ENABLE, 0);
}

// The records of the older formats hold the address after the sampled
// instruction; the last branch and the instruction lengths from its target
// find the one before.
static int intel_pmu_pebs_fixup_ip(struct pt_regs *regs)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    unsigned long from = (unsigned long)cpuc->lbr_entries[0].from;
    unsigned long old_to, to = (unsigned long)cpuc->lbr_entries[0].to;
    unsigned long ip = regs->ip;
    int is_64bit = 0;
    void *kaddr;
    if (!x86_pmu.intel_cap.pebs_trap)
        return 1;
    if (!cpuc->lbr_stack.nr || !from || !to)
        return 0;
    bool kernel_to = to > PAGE_OFFSET, kernel_ip = ip > PAGE_OFFSET;
    if (kernel_to != kernel_ip)
        return 0;
    if ((ip - to) > PAGE_SIZE)
        return 0;
    if (ip == to) {
        regs->ip = from;
        return 1;
    }
    // Only the kernel's own code is decoded in place.
    if (kernel_ip && !kernel_text_address(to))
        return 0;
    if (!kernel_ip) {
        u8 *buf = (u8 *)this_cpu_read(insn_buffer);
        if (!buf)
            return 0;
        unsigned long size = ip - to;
        if (copy_from_user_nmi(buf, user_ptr<const void>(to), size))
            return 0;
        kaddr = buf;
    } else {
        kaddr = (void *)to;
    }
    unsigned long off = 0;
    do {
        struct insn insn;
        old_to = to;
        insn_init(&insn, (u8 *)kaddr + off, is_64bit);
        insn_get_length(&insn);
        if (!insn.length)
            return 0;
        to += insn.length;
        off += insn.length;
    } while (to < ip);
    if (to == ip) {
        regs->ip = old_to;
        return 1;
    }
    return 0;
}

extern "C" int intel_pmu_pebs_fixup_ip_for_test(struct pt_regs *regs)
{
    return intel_pmu_pebs_fixup_ip(regs);
}

#define OP_LH (PERF_MEM_S(OP, LOAD) | PERF_MEM_S(LVL, HIT))
static const u64 pebs_data_source[16] = {
    PERF_MEM_S(OP, LOAD) | PERF_MEM_S(LVL, MISS) | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, NA),
    OP_LH | PERF_MEM_S(LVL, L1) | PERF_MEM_S(SNOOP, NONE),
    OP_LH | PERF_MEM_S(LVL, LFB) | PERF_MEM_S(SNOOP, NONE),
    OP_LH | PERF_MEM_S(LVL, L2) | PERF_MEM_S(SNOOP, NONE),
    OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, NONE),
    OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, MISS),
    OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, HIT),
    OP_LH | PERF_MEM_S(LVL, L3) | PERF_MEM_S(SNOOP, HITM),
    OP_LH | PERF_MEM_S(LVL, REM_CCE1) | PERF_MEM_S(SNOOP, HIT),
    OP_LH | PERF_MEM_S(LVL, REM_CCE1) | PERF_MEM_S(SNOOP, HITM),
    OP_LH | PERF_MEM_S(LVL, LOC_RAM) | PERF_MEM_S(SNOOP, HIT),
    OP_LH | PERF_MEM_S(LVL, REM_RAM1) | PERF_MEM_S(SNOOP, HIT),
    OP_LH | PERF_MEM_S(LVL, LOC_RAM) | PERF_MEM_S(SNOOP, NONE) | PERF_MEM_S(SNOOP, MISS),
    OP_LH | PERF_MEM_S(LVL, REM_RAM1) | PERF_MEM_S(SNOOP, NONE) | PERF_MEM_S(SNOOP, MISS),
    OP_LH | PERF_MEM_S(LVL, IO) | PERF_MEM_S(SNOOP, NONE),
    OP_LH | PERF_MEM_S(LVL, UNC) | PERF_MEM_S(SNOOP, NONE),
};

static u64 load_latency_data(u64 status)
{
    int model = boot_cpu_data.x86_model;
    u64 val = pebs_data_source[status & 0xf];
    // These models report neither the lock nor the TLB state.
    if (boot_cpu_data.x86 == 6 && (model == 26 || model == 30 || model == 31 || model == 46)) {
        val |= PERF_MEM_S(TLB, NA) | PERF_MEM_S(LOCK, NA);
        return val;
    }
    if (status & 0x10)
        val |= PERF_MEM_S(TLB, MISS) | PERF_MEM_S(TLB, L2);
    else
        val |= PERF_MEM_S(TLB, HIT) | PERF_MEM_S(TLB, L1) | PERF_MEM_S(TLB, L2);
    if (status & 0x20)
        val |= PERF_MEM_S(LOCK, LOCKED);
    return val;
}

static u64 precise_store_data(u64 status)
{
    u64 val = PERF_MEM_S(OP, STORE) | PERF_MEM_S(SNOOP, NA) | PERF_MEM_S(LVL, NA);
    val |= (status & 1) ? PERF_MEM_S(LVL, HIT) : PERF_MEM_S(LVL, MISS);
    val |= PERF_MEM_S(TLB, L2);
    val |= (status & 0x10) ? PERF_MEM_S(TLB, MISS) : PERF_MEM_S(TLB, HIT);
    if (status & 0x20)
        val |= PERF_MEM_S(LOCK, LOCKED);
    return val;
}

static u64 precise_store_data_hsw(u64 status)
{
    u64 val = PERF_MEM_S(OP, STORE);
    val |= (status & 1) ? PERF_MEM_S(LVL, L1) : PERF_MEM_S(LVL, NA);
    return val;
}

static void __intel_pmu_pebs_event(struct perf_event *event, struct pt_regs *iregs,
                                   void *__pebs)
{
    auto *pebs = (struct pebs_record_hsw *)__pebs;
    struct perf_sample_data data;
    struct pt_regs regs;
    u64 sample_type;
    int fll, fst;
    if (!intel_pmu_save_and_restart(event))
        return;
    fll = event->hw.flags & PERF_X86_EVENT_PEBS_LDLAT;
    fst = event->hw.flags & (PERF_X86_EVENT_PEBS_ST | PERF_X86_EVENT_PEBS_ST_HSW);
    perf_sample_data_init(&data, 0, event->hw.last_period);
    data.period = event->hw.last_period;
    sample_type = event->attr.sample_type;
    if (fll && (sample_type & PERF_SAMPLE_WEIGHT))
        data.weight = pebs->lat;
    if (fll && (sample_type & PERF_SAMPLE_DATA_SRC))
        data.data_src.val = load_latency_data(pebs->dse);
    else if (fst && (sample_type & PERF_SAMPLE_DATA_SRC)) {
        if (event->hw.flags & PERF_X86_EVENT_PEBS_ST_HSW)
            data.data_src.val = precise_store_data_hsw(pebs->dse);
        else
            data.data_src.val = precise_store_data(pebs->dse);
    }
    regs = *iregs;
    regs.flags = (unsigned long)pebs->flags;
    regs.ip = (unsigned long)pebs->ip;
    regs.bp = (unsigned long)pebs->bp;
    regs.sp = (unsigned long)pebs->sp;
    regs.cs = regs.ip > PAGE_OFFSET ? __KERNEL_CS : __USER_CS;
    if (regs.flags & X86_EFLAGS_VM) {
        regs.flags &= ~X86_EFLAGS_VM;
        regs.flags |= PERF_EFLAGS_VM;
    }
    if (event->attr.precise_ip > 1 && x86_pmu.intel_cap.pebs_format >= 2) {
        regs.ip = (unsigned long)pebs->real_ip;
        regs.flags |= PERF_EFLAGS_EXACT;
    } else if (event->attr.precise_ip > 1 && intel_pmu_pebs_fixup_ip(&regs)) {
        regs.flags |= PERF_EFLAGS_EXACT;
    } else {
        regs.flags &= ~PERF_EFLAGS_EXACT;
    }
    if ((sample_type & PERF_SAMPLE_ADDR) && x86_pmu.intel_cap.pebs_format >= 1)
        data.addr = pebs->dla;
    if (x86_pmu.intel_cap.pebs_format >= 2) {
        if ((sample_type & PERF_SAMPLE_WEIGHT) && !fll)
            data.weight = (u32)pebs->tsx_tuning ? (u32)pebs->tsx_tuning : data.weight;
        if (sample_type & PERF_SAMPLE_TRANSACTION) {
            u64 txn = (pebs->tsx_tuning >> 32) & 0xff;
            if ((txn & 2) && (pebs->ax & 1))
                txn |= ((pebs->ax >> 24) & 0xff) << 32;
            data.txn = txn;
        }
    }
    if (has_branch_stack(event))
        data.br_stack = &this_cpu_ptr(&cpu_hw_events)->lbr_stack;
    if (perf_event_overflow(event, &data, &regs))
        x86_pmu_stop(event, 0);
}

static void intel_pmu_drain_pebs_core(struct pt_regs *iregs)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct debug_store *ds = cpuc->ds;
    struct perf_event *event = cpuc->events[0];
    if (!x86_pmu.pebs_active || !ds)
        return;
    auto *at = (struct pebs_record_core *)(unsigned long)ds->pebs_buffer_base;
    auto *top = (struct pebs_record_core *)(unsigned long)ds->pebs_index;
    ds->pebs_index = ds->pebs_buffer_base;
    if (top > (struct pebs_record_core *)(unsigned long)ds->pebs_absolute_maximum)
        top = (struct pebs_record_core *)(unsigned long)ds->pebs_absolute_maximum;
    if (!(cpuc->active_mask & 1))
        return;
    WARN_ON_ONCE(!event);
    if (!event || !event->attr.precise_ip)
        return;
    int n = (int)(top - at);
    if (n <= 0)
        return;
    WARN_ONCE(n > 1, "bad leftover pebs %d\n", n);
    at += n - 1;
    __intel_pmu_pebs_event(event, iregs, at);
}

static void intel_pmu_drain_pebs_nhm(struct pt_regs *iregs)
{
    struct cpu_hw_events *cpuc = this_cpu_ptr(&cpu_hw_events);
    struct debug_store *ds = cpuc->ds;
    u64 status = 0;
    if (!x86_pmu.pebs_active || !ds)
        return;
    u8 *at = (u8 *)(unsigned long)ds->pebs_buffer_base;
    u8 *top = (u8 *)(unsigned long)ds->pebs_index;
    ds->pebs_index = ds->pebs_buffer_base;
    if (top > (u8 *)(unsigned long)ds->pebs_absolute_maximum)
        top = (u8 *)(unsigned long)ds->pebs_absolute_maximum;
    long n = (top - at) / x86_pmu.pebs_record_size;
    if (n <= 0)
        return;
    WARN_ONCE(n > x86_pmu.max_pebs_events, "Unexpected number of pebs records %ld\n", n);
    for (; at < top; at += x86_pmu.pebs_record_size) {
        auto *p = (struct pebs_record_nhm *)at;
        struct perf_event *event = nullptr;
        int bit;
        for (bit = 0; bit < x86_pmu.max_pebs_events; bit++) {
            if (!(p->status >> bit & 1))
                continue;
            if (!(cpuc->active_mask >> bit & 1))
                continue;
            event = cpuc->events[bit];
            if (WARN_ON_ONCE(!event))
                continue;
            if (!event->attr.precise_ip)
                continue;
            if (status >> bit & 1)
                continue;
            break;
        }
        if (!event || bit >= x86_pmu.max_pebs_events)
            continue;
        status |= 1ULL << bit;
        __intel_pmu_pebs_event(event, iregs, at);
    }
}

void intel_ds_init(void)
{
    // Only the 64-bit debug store layout is known here.
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_DTES64))
        return;
    x86_pmu.bts = cpu_has(&boot_cpu_data, X86_FEATURE_BTS);
    x86_pmu.pebs = cpu_has(&boot_cpu_data, X86_FEATURE_PEBS);
    if (!x86_pmu.pebs)
        return;
    char pebs_type = x86_pmu.intel_cap.pebs_trap ? '+' : '-';
    int format = x86_pmu.intel_cap.pebs_format;
    switch (format) {
    case 0:
        pr_cont("PEBS fmt0%c, ", pebs_type);
        x86_pmu.pebs_record_size = sizeof(struct pebs_record_core);
        x86_pmu.drain_pebs = intel_pmu_drain_pebs_core;
        break;
    case 1:
        pr_cont("PEBS fmt1%c, ", pebs_type);
        x86_pmu.pebs_record_size = sizeof(struct pebs_record_nhm);
        x86_pmu.drain_pebs = intel_pmu_drain_pebs_nhm;
        break;
    case 2:
        pr_cont("PEBS fmt2%c, ", pebs_type);
        x86_pmu.pebs_record_size = sizeof(struct pebs_record_hsw);
        x86_pmu.drain_pebs = intel_pmu_drain_pebs_nhm;
        break;
    default:
        pr_cont("no PEBS fmt%d%c, ", format, pebs_type);
        x86_pmu.pebs = 0;
    }
}

} // extern "C"
