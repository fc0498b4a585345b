#pragma once
// The per-CPU batch of hypercalls: state changes the hypervisor must see are
// queued and sent as one multicall when the batch fills, when a section
// outside the matching lazy mode closes, or when the lazy mode ends.
#include <tovra/types.h>
#include <tovra/xen/interface/xen.h>
#include <x86/paravirt_types.h>
#include <tovra/percpu.h>
#include <trace/events/xen.h>

#define MC_BATCH 32
#define MC_ARGS  512

extern "C" {
struct mc_callback {
    xen_mc_callback_fn_t fn;
    void *data;
};

// One CPU's batch; used only by its CPU with interrupts off.
struct alignas(8) mc_buffer {
    unsigned mcidx;                 // entries in use
    unsigned argidx;                // bytes of args in use
    unsigned cbidx;                 // callbacks in use
    struct multicall_entry entries[MC_BATCH];
    // 8-byte aligned: on i386 a u64 member alone is only 4-byte aligned.
    alignas(8) u8 args[MC_ARGS];
    struct mc_callback callbacks[MC_BATCH];
};

DECLARE_PER_CPU(struct mc_buffer, mc_buffer);

// Both null when an extension is refused.
struct multicall_space {
    struct multicall_entry *mc;
    void *args;
};

// Saves the interrupt flag and disables interrupts: opens a batch section.
void xen_mc_batch(void);
// One entry and size bytes (8-byte aligned) of argument space; flushes
// first when either is exhausted. Interrupts off, inside a section.
struct multicall_space __xen_mc_entry(size_t size);
struct multicall_space xen_mc_extend_args(unsigned long op, size_t size);
// Runs fn(data) after the next flush, in the order queued.
void xen_mc_callback(xen_mc_callback_fn_t fn, void *data);
// Sends everything this CPU queued; callbacks run after the hypercall.
void xen_mc_flush(void);
// Closes a section: flushes unless this CPU is in lazy mode `mode` (never
// skipped for PARAVIRT_LAZY_NONE), then restores the interrupt flag
// xen_mc_batch saved.
void xen_mc_issue(enum paravirt_lazy_mode mode);
}

static inline struct multicall_space xen_mc_entry(size_t size)
{
    xen_mc_batch();
    return __xen_mc_entry(size);
}

// Entry builders: each fills one entry and records it.
static inline void MULTI_update_va_mapping(struct multicall_entry *mc, unsigned long va,
                                           u64 pte, unsigned long flags)
{
    mc->op = __HYPERVISOR_update_va_mapping;
    mc->args[0] = va;
    mc->args[1] = (unsigned long)pte;
    mc->args[2] = (unsigned long)(pte >> 32);
    mc->args[3] = flags;
    trace_xen_mc_entry(mc, 4);
}

static inline void MULTI_mmu_update(struct multicall_entry *mc, struct mmu_update *req,
                                    unsigned count, unsigned *success_count, unsigned domid)
{
    mc->op = __HYPERVISOR_mmu_update;
    mc->args[0] = (unsigned long)req;
    mc->args[1] = count;
    mc->args[2] = (unsigned long)success_count;
    mc->args[3] = domid;
    trace_xen_mc_entry(mc, 4);
}

static inline void MULTI_mmuext_op(struct multicall_entry *mc, struct mmuext_op *op,
                                   unsigned count, unsigned *success_count, unsigned domid)
{
    mc->op = __HYPERVISOR_mmuext_op;
    mc->args[0] = (unsigned long)op;
    mc->args[1] = count;
    mc->args[2] = (unsigned long)success_count;
    mc->args[3] = domid;
    trace_xen_mc_entry(mc, 4);
}

static inline void MULTI_stack_switch(struct multicall_entry *mc, unsigned long ss,
                                      unsigned long esp)
{
    mc->op = __HYPERVISOR_stack_switch;
    mc->args[0] = ss;
    mc->args[1] = esp;
    trace_xen_mc_entry(mc, 2);
}

static inline void MULTI_fpu_taskswitch(struct multicall_entry *mc, int set)
{
    mc->op = __HYPERVISOR_fpu_taskswitch;
    mc->args[0] = (unsigned long)set;
    trace_xen_mc_entry(mc, 1);
}

static inline void MULTI_update_descriptor(struct multicall_entry *mc, u64 maddr, u64 desc)
{
    mc->op = __HYPERVISOR_update_descriptor;
    mc->args[0] = (unsigned long)maddr;
    mc->args[1] = (unsigned long)(maddr >> 32);
    mc->args[2] = (unsigned long)desc;
    mc->args[3] = (unsigned long)(desc >> 32);
    trace_xen_mc_entry(mc, 4);
}

static inline void MULTI_grant_table_op(struct multicall_entry *mc, unsigned cmd, void *uop,
                                        unsigned count)
{
    mc->op = __HYPERVISOR_grant_table_op;
    mc->args[0] = cmd;
    mc->args[1] = (unsigned long)uop;
    mc->args[2] = count;
    trace_xen_mc_entry(mc, 3);
}

static_assert(offsetof(struct mc_buffer, args) % 8 == 0);
