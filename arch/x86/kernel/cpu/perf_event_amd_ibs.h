/*
 * Describes a sampling unit as data, so that one set of callbacks can drive both the fetch and the
 * op unit. struct perf_ibs embeds the struct pmu the core knows, and the callbacks get from there
 * back to the unit; its masks and get_count interpret the control register for them. For each CPU,
 * cpu_perf_ibs holds the event that owns the unit and the state bits shared with the NMI handler.
 * amd_ibs_init has to run before events can be created.
 */
#pragma once
// Instruction-based sampling of AMD processors: the PMUs "ibs_fetch" and
// "ibs_op", which sample single fetches and micro-operations and also serve
// precise cycle events.
#include <tovra/perf_event.h>
#include <tovra/sysfs.h>

#define MSR_AMD64_IBSFETCHCTL   0xc0011030
#define MSR_AMD64_IBSOPCTL      0xc0011033
#define MSR_AMD64_IBSCTL        0xc001103a
#define MSR_AMD64_IBSFETCH_REG_COUNT 3
#define MSR_AMD64_IBSFETCH_REG_MASK  ((1UL << MSR_AMD64_IBSFETCH_REG_COUNT) - 1)
#define MSR_AMD64_IBSOP_REG_COUNT    7
#define MSR_AMD64_IBSOP_REG_MASK     ((1UL << MSR_AMD64_IBSOP_REG_COUNT) - 1)
// Sizes the sample buffer for either unit, so it must be the larger of the two counts.
#define MSR_AMD64_IBS_REG_COUNT_MAX  MSR_AMD64_IBSOP_REG_COUNT

#define IBS_CPUID_FEATURES      0x8000001b
#define IBS_CAPS_AVAIL          (1U << 0)
#define IBS_CAPS_FETCHSAM       (1U << 1)
#define IBS_CAPS_OPSAM          (1U << 2)
#define IBS_CAPS_RDWROPCNT      (1U << 3)
#define IBS_CAPS_OPCNT          (1U << 4)
#define IBS_CAPS_RIPINVALIDCHK  (1U << 7)
#define IBS_CAPS_DEFAULT        (IBS_CAPS_AVAIL | IBS_CAPS_FETCHSAM | IBS_CAPS_OPSAM)

#define IBSCTL_LVT_OFFSET_VALID (1ULL << 8)
#define IBSCTL_LVT_OFFSET_MASK  0x0f
#define IBSCTL                  0x1cc   // northbridge PCI function register

#define IBS_FETCH_RAND_EN       (1ULL << 57)
#define IBS_FETCH_VAL           (1ULL << 49)
#define IBS_FETCH_ENABLE        (1ULL << 48)
#define IBS_FETCH_CNT           0xffff0000ULL
#define IBS_FETCH_MAX_CNT       0x0000ffffULL
#define IBS_FETCH_CONFIG_MASK   (IBS_FETCH_RAND_EN | IBS_FETCH_MAX_CNT)

// Bits 36 to 51, in units of 16: shifting right by 32 instead of 36 yields events.
#define IBS_OP_CUR_CNT          (0xffffULL << 36)
#define IBS_OP_CNT_CTL          (1ULL << 19)
#define IBS_OP_VAL              (1ULL << 18)
#define IBS_OP_ENABLE           (1ULL << 17)
#define IBS_OP_MAX_CNT          0x0000ffffULL
#define IBS_RIP_INVALID         (1ULL << 38)

enum ibs_states {
    IBS_ENABLED = 0,
    IBS_STARTED = 1,
    IBS_STOPPING = 2,
    IBS_MAX_STATES,
};

struct cpu_perf_ibs {
    struct perf_event *event;
    unsigned long state[1];     // ibs_states, atomic bit operations (NMI)
};

struct perf_ibs {
    struct pmu pmu;
    unsigned int msr;
    u64 config_mask;
    u64 cnt_mask;
    u64 enable_mask;
    u64 valid_mask;
    u64 max_period;
    unsigned long offset_mask[1];
    int offset_max;
    // Null while the unit is not registered; the NMI handler tests this before it uses the state.
    struct cpu_perf_ibs __percpu *pcpu;
    struct attribute **format_attrs;
    struct attribute_group format_group;
    const struct attribute_group *attr_groups[2];
    // Turns a control-register value into events counted since the unit was last armed.
    u64 (*get_count)(u64 config);
};

extern "C" {
extern struct perf_ibs perf_ibs_fetch;
extern struct perf_ibs perf_ibs_op;
extern u32 ibs_caps;

u32 get_ibs_caps(void);
int amd_ibs_init(void);
int perf_ibs_init(struct perf_event *event);
int perf_ibs_add(struct perf_event *event, int flags);
void perf_ibs_del(struct perf_event *event, int flags);
void perf_ibs_start(struct perf_event *event, int flags);
void perf_ibs_stop(struct perf_event *event, int flags);
void perf_ibs_read(struct perf_event *event);
int perf_ibs_nmi_handler(unsigned int cmd, struct pt_regs *regs);
// Unregisters both PMUs, the NMI handler and the CPU notifier, so a test
// can start the driver again.
void amd_ibs_exit(void);
}
