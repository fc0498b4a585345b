// The x86 counting PMU: the "cpu" PMU over the model description x86_pmu.
#include "perf_event.h"
#include <tovra/errno.h>

struct x86_pmu x86_pmu;

// The other vendors' drivers replace these.
extern "C" __attribute__((weak)) int amd_pmu_init(void) { return -ENODEV; }
extern "C" __attribute__((weak)) int p4_pmu_init(void) { return -ENODEV; }
extern "C" __attribute__((weak)) int p6_pmu_init(void) { return -ENODEV; }
extern "C" __attribute__((weak)) int knc_pmu_init(void) { return -ENODEV; }
