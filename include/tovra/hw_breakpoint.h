#pragma once
// Hardware breakpoints as performance events of type 5: slot accounting
// over the four debug registers of every CPU, the "breakpoint" PMU and the
// registration calls of ptrace and other kernel users
// (kernel/events/hw_breakpoint.cpp; the debug-register back end is
// arch/x86/kernel/hw_breakpoint.cpp).
#include <uapi/tovra/hw_breakpoint.h>
#include <tovra/perf_event.h>
#include <x86/hw_breakpoint.h>

// Instruction and data breakpoints share one class of slots here.
enum bp_type_idx {
    TYPE_INST = 0,
    TYPE_DATA = 0,
    TYPE_MAX = 1,
};

static inline struct arch_hw_breakpoint *counter_arch_bp(struct perf_event *bp)
{
    return &bp->hw.info;
}

static inline unsigned long hw_breakpoint_addr(struct perf_event *bp)
{
    return (unsigned long)bp->attr.bp_addr;
}

static inline int hw_breakpoint_type(struct perf_event *bp)
{
    return (int)bp->attr.bp_type;
}

static inline unsigned long hw_breakpoint_len(struct perf_event *bp)
{
    return (unsigned long)bp->attr.bp_len;
}

static inline void hw_breakpoint_init(struct perf_event_attr *attr)
{
    __builtin_memset(attr, 0, sizeof(*attr));
    attr->type = PERF_TYPE_BREAKPOINT;
    attr->size = sizeof(*attr);
    // A breakpoint hit is always reported.
    attr->pinned = 1;
    attr->sample_period = 1;
}

extern "C" {
struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr,
                                               perf_overflow_handler_t triggered,
                                               void *context, struct task_struct *tsk);
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr);
void unregister_hw_breakpoint(struct perf_event *bp);
struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr,
                                                perf_overflow_handler_t triggered,
                                                void *context);
void unregister_wide_hw_breakpoint(struct perf_event **cpu_events);

int register_perf_hw_breakpoint(struct perf_event *bp);
int reserve_bp_slot(struct perf_event *bp);
void release_bp_slot(struct perf_event *bp);
int dbg_reserve_bp_slot(struct perf_event *bp);
int dbg_release_bp_slot(struct perf_event *bp);
int init_hw_breakpoint(void);
}
