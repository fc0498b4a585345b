#pragma once
// The AMD core-counter model driver: the northbridge structure the cores of
// one node share, and the constraint functions the tests reach.
#include "perf_event.h"

#define AMD64_NUM_COUNTERS       4
#define AMD64_NUM_COUNTERS_CORE  6
#define AMD64_EVENTSEL_EVENT     (ARCH_PERFMON_EVENTSEL_EVENT | (0x0fULL << 32))
#define AMD64_RAW_EVENT_MASK     (X86_RAW_EVENT_MASK | AMD64_EVENTSEL_EVENT)
#define AMD64_EVENTSEL_GUESTONLY (1ULL << 40)
#define AMD64_EVENTSEL_HOSTONLY  (1ULL << 41)
#define MSR_K7_EVNTSEL0          0xc0010000
#define MSR_K7_PERFCTR0          0xc0010004
#define MSR_F15H_PERF_CTL        0xc0010200
#define MSR_F15H_PERF_CTR        0xc0010201

// One per node: which event holds each counter across the node's cores.
struct amd_nb {
    int nb_id;                  // -1 until a CPU attached it
    int refcnt;                 // CPUs sharing it, under the hot-plug lock
    struct perf_event *owners[X86_PMC_IDX_MAX];     // compare-and-exchange
    struct event_constraint event_constraints[X86_PMC_IDX_MAX];
};

extern "C" {
struct event_constraint *amd_get_event_constraints(struct cpu_hw_events *cpuc,
                                                   struct perf_event *event);
void amd_put_event_constraints(struct cpu_hw_events *cpuc, struct perf_event *event);
struct event_constraint *amd_get_event_constraints_f15h(struct cpu_hw_events *cpuc,
                                                        struct perf_event *event);
int amd_pmu_hw_config(struct perf_event *event);
int amd_pmu_cpu_prepare(int cpu);
void amd_pmu_cpu_starting(int cpu);
void amd_pmu_cpu_dead(int cpu);
void amd_pmu_enable_virt(void);
void amd_pmu_disable_virt(void);
}
