#pragma once
// The Netburst (P4) counting PMU: its 64-bit configuration word (the ESCR
// image in the high half, the CCCR image in the low half), the event bind
// table, and the entry points the tests reach.
#include "perf_event.h"

#define ARCH_P4_MAX_CCCR        18
#define ARCH_P4_CNTRVAL_BITS    40
#define ARCH_P4_UNFLAGGED_BIT   (1ULL << (ARCH_P4_CNTRVAL_BITS - 1))
#define MSR_P4_BPU_PERFCTR0     0x300
#define MSR_P4_BPU_CCCR0        0x360
#define P4_ESCR_MSR_BASE        0x3a0
#define P4_ESCR_MSR_MAX         0x3e1
#define P4_ESCR_MSR_TABLE_SIZE  (P4_ESCR_MSR_MAX - P4_ESCR_MSR_BASE + 1)
#define MSR_P4_PEBS_MATRIX_VERT 0x3f2
#define P4_CNTR_LIMIT           3

// ESCR (high half).
#define P4_ESCR_EVENT_MASK      0x7e000000U
#define P4_ESCR_EVENT_SHIFT     25
#define P4_ESCR_EVENTMASK_MASK  0x01fffe00U
#define P4_ESCR_EVENTMASK_SHIFT 9
#define P4_ESCR_TAG_MASK        0x000001e0U
#define P4_ESCR_TAG_ENABLE      0x00000010U
#define P4_ESCR_T0_OS           0x00000008U
#define P4_ESCR_T0_USR          0x00000004U
#define P4_ESCR_T1_OS           0x00000002U
#define P4_ESCR_T1_USR          0x00000001U
#define P4_ESCR_EVENT(v)        ((u32)(v) << P4_ESCR_EVENT_SHIFT)
#define P4_ESCR_EMASK(v)        ((u32)(v) << P4_ESCR_EVENTMASK_SHIFT)

// CCCR (low half).
#define P4_CCCR_OVF             0x80000000U
#define P4_CCCR_CASCADE         0x40000000U
#define P4_CCCR_OVF_PMI_T0      0x04000000U
#define P4_CCCR_OVF_PMI_T1      0x08000000U
#define P4_CCCR_FORCE_OVF       0x02000000U
#define P4_CCCR_EDGE            0x01000000U
#define P4_CCCR_THRESHOLD_MASK  0x00f00000U
#define P4_CCCR_THRESHOLD_SHIFT 20
#define P4_CCCR_COMPLEMENT      0x00080000U
#define P4_CCCR_COMPARE         0x00040000U
#define P4_CCCR_ESCR_SELECT_MASK 0x0000e000U
#define P4_CCCR_ESCR_SELECT_SHIFT 13
#define P4_CCCR_ENABLE          0x00001000U
#define P4_CCCR_THREAD_ANY      0x00030000U
#define P4_CCCR_RESERVED        0x00000fffU     // the kernel's own fields
#define P4_CCCR_ESEL(v)         ((u32)(v) << P4_CCCR_ESCR_SELECT_SHIFT)
#define P4_CCCR_THRESHOLD(v)    ((u32)(v) << P4_CCCR_THRESHOLD_SHIFT)

// The kernel's fields in the configuration word.
#define P4_CONFIG_HT_SHIFT      63
#define P4_CONFIG_HT            (1ULL << P4_CONFIG_HT_SHIFT)
#define P4_CONFIG_ALIASABLE     (1ULL << 9)
#define P4_CONFIG_METRIC_MASK   0x3fULL
#define P4_PEBS_CONFIG_ENABLE   (1ULL << 7)

#define p4_config_pack_escr(v)  (((u64)(v)) << 32)
#define p4_config_pack_cccr(v)  (((u64)(v)) & 0xffffffffULL)
#define p4_config_unpack_escr(v) ((u32)(((u64)(v)) >> 32))
#define p4_config_unpack_cccr(v) ((u32)(((u64)(v)) & 0xffffffffULL))

// What a raw configuration may set.
#define P4_CONFIG_MASK_ESCR     (P4_ESCR_EVENT_MASK | P4_ESCR_EVENTMASK_MASK | \
                                 P4_ESCR_TAG_MASK | P4_ESCR_TAG_ENABLE)
#define P4_CONFIG_MASK_CCCR     (P4_CCCR_EDGE | P4_CCCR_THRESHOLD_MASK | P4_CCCR_COMPLEMENT | \
                                 P4_CCCR_COMPARE | P4_CCCR_THREAD_ANY | P4_CCCR_RESERVED)
#define P4_CONFIG_MASK          (p4_config_pack_escr(P4_CONFIG_MASK_ESCR) | \
                                 p4_config_pack_cccr(P4_CONFIG_MASK_CCCR))

// Event indexes of the bind table.
enum P4_EVENTS {
    P4_EVENT_TC_DELIVER_MODE, P4_EVENT_BPU_FETCH_REQUEST, P4_EVENT_ITLB_REFERENCE,
    P4_EVENT_MEMORY_CANCEL, P4_EVENT_MEMORY_COMPLETE, P4_EVENT_LOAD_PORT_REPLAY,
    P4_EVENT_STORE_PORT_REPLAY, P4_EVENT_MOB_LOAD_REPLAY, P4_EVENT_PAGE_WALK_TYPE,
    P4_EVENT_BSQ_CACHE_REFERENCE, P4_EVENT_IOQ_ALLOCATION, P4_EVENT_IOQ_ACTIVE_ENTRIES,
    P4_EVENT_FSB_DATA_ACTIVITY, P4_EVENT_BSQ_ALLOCATION, P4_EVENT_BSQ_ACTIVE_ENTRIES,
    P4_EVENT_SSE_INPUT_ASSIST, P4_EVENT_PACKED_SP_UOP, P4_EVENT_PACKED_DP_UOP,
    P4_EVENT_SCALAR_SP_UOP, P4_EVENT_SCALAR_DP_UOP, P4_EVENT_64BIT_MMX_UOP,
    P4_EVENT_128BIT_MMX_UOP, P4_EVENT_X87_FP_UOP, P4_EVENT_TC_MISC,
    P4_EVENT_GLOBAL_POWER_EVENTS, P4_EVENT_TC_MS_XFER, P4_EVENT_UOP_QUEUE_WRITES,
    P4_EVENT_RETIRED_MISPRED_BRANCH_TYPE, P4_EVENT_RETIRED_BRANCH_TYPE,
    P4_EVENT_RESOURCE_STALL, P4_EVENT_WC_BUFFER, P4_EVENT_B2B_CYCLES, P4_EVENT_BNR,
    P4_EVENT_SNOOP, P4_EVENT_RESPONSE, P4_EVENT_FRONT_END_EVENT, P4_EVENT_EXECUTION_EVENT,
    P4_EVENT_REPLAY_EVENT, P4_EVENT_INSTR_RETIRED, P4_EVENT_UOPS_RETIRED, P4_EVENT_UOP_TYPE,
    P4_EVENT_BRANCH_RETIRED, P4_EVENT_MISPRED_BRANCH_RETIRED, P4_EVENT_X87_ASSIST,
    P4_EVENT_MACHINE_CLEAR, P4_EVENT_INSTR_COMPLETED,
    P4_EVENT_NR,
};

enum P4_PEBS_METRIC {
    P4_PEBS_METRIC__none,
    P4_PEBS_METRIC__1stl_cache_load_miss_retired,
    P4_PEBS_METRIC__2ndl_cache_load_miss_retired,
    P4_PEBS_METRIC__dtlb_load_miss_retired,
    P4_PEBS_METRIC__dtlb_store_miss_retired,
    P4_PEBS_METRIC__dtlb_all_miss_retired,
    P4_PEBS_METRIC__tagged_mispred_branch,
    P4_PEBS_METRIC__mob_load_replay_retired,
    P4_PEBS_METRIC__split_load_retired,
    P4_PEBS_METRIC__split_store_retired,
    P4_PEBS_METRIC__max,
};

struct p4_event_bind {
    unsigned int opcode;        // ESCR select in bits 0-7, event code in bits 8-15
    unsigned int escr_msr[2];   // the ESCR of thread 0 and of thread 1
    unsigned int escr_emask;    // the event-mask bits the event has
    unsigned int shared;        // the two threads share the ESCR
    signed char cntr[2][P4_CNTR_LIMIT];     // per thread, -1: none
};

extern "C" {
extern struct p4_event_bind p4_event_bind_map[P4_EVENT_NR];
int p4_hw_config(struct perf_event *event);
int p4_pmu_schedule_events(struct cpu_hw_events *cpuc, int n, int *assign);
int p4_pmu_handle_irq(struct pt_regs *regs);
u64 p4_pmu_event_map(int hw_event);
void p4_pmu_enable_event(struct perf_event *event);
void p4_pmu_disable_event(struct perf_event *event);
}
