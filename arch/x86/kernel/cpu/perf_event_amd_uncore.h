#pragma once
// The AMD uncore PMUs "amd_nb" (northbridge) and "amd_l2" (shared L2): one
// structure per node or L2, shared by its CPUs, whose owner CPU runs every
// event of it.
#include <tovra/cpumask.h>
#include <tovra/notifier.h>
#include <tovra/perf_event.h>

#define NUM_COUNTERS_NB 4
#define NUM_COUNTERS_L2 4
#define MAX_COUNTERS NUM_COUNTERS_NB

#define RDPMC_BASE_NB 6
#define RDPMC_BASE_L2 10
#define MSR_F15H_NB_PERF_CTL 0xc0010240
#define MSR_F16H_L2I_PERF_CTL 0xc0010230

struct amd_uncore {
    int id;
    int refcnt;                 // CPUs using it, under the hot-plug lock
    int cpu;                    // the CPU that owns every event
    int num_counters;
    int rdpmc_base;
    u32 msr_base;
    struct cpumask *active_mask;
    struct pmu *pmu;
    struct perf_event *events[MAX_COUNTERS];    // claimed by compare-and-exchange
    struct amd_uncore *free_when_cpu_online;
};

extern "C" {
extern struct pmu amd_nb_pmu;
extern struct pmu amd_l2_pmu;
extern struct cpumask amd_nb_active_mask;
extern struct cpumask amd_l2_active_mask;
extern struct amd_uncore *__percpu *amd_uncore_nb;
extern struct amd_uncore *__percpu *amd_uncore_l2;

int amd_uncore_init(void);
int amd_uncore_cpu_notifier(struct notifier_block *nb, unsigned long action, void *hcpu);
int amd_uncore_event_init(struct perf_event *event);
int amd_uncore_add(struct perf_event *event, int flags);
void amd_uncore_del(struct perf_event *event, int flags);
void amd_uncore_start(struct perf_event *event, int flags);
void amd_uncore_stop(struct perf_event *event, int flags);
void amd_uncore_read(struct perf_event *event);
// Unregisters both PMUs and the notifier and frees every structure, so a
// test can start the driver again.
void amd_uncore_exit(void);
}
