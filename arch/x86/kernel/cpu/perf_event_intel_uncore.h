#pragma once
// The Intel uncore PMUs: one PMU per box instance of a box type, boxes
// shared by the CPUs of a package, every event run by the package's
// designated CPU, counters read by a 60-second timer (no interrupts).
#include "perf_event.h"
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/hrtimer_types.h>
#include <tovra/list.h>
#include <tovra/notifier.h>
#include <tovra/spinlock_types.h>
#include <tovra/sysfs.h>

#define UNCORE_PMU_NAME_LEN         32
#define UNCORE_PMU_HRTIMER_INTERVAL (60LL * 1000000000LL)
#define UNCORE_FIXED_EVENT          0xff
#define UNCORE_PMC_IDX_MAX_GENERIC  8
#define UNCORE_PMC_IDX_FIXED        UNCORE_PMC_IDX_MAX_GENERIC
#define UNCORE_PMC_IDX_MAX          (UNCORE_PMC_IDX_FIXED + 1)
#define UNCORE_BOX_FLAG_INITIATED   0
#define UNCORE_SOCKET_MAX           8
#define UNCORE_EXTRA_PCI_DEV        0xff
#define UNCORE_EXTRA_PCI_DEV_MAX    2
// PCI driver data: the type's index in pci_uncores and the instance.
#define UNCORE_PCI_DEV_DATA(type, idx) (((type) << 8) | (idx))
#define UNCORE_PCI_DEV_TYPE(data)      (((data) >> 8) & 0xff)
#define UNCORE_PCI_DEV_IDX(data)       ((data) & 0xff)

struct pci_dev;
struct pci_driver;

struct intel_uncore_box;
struct intel_uncore_pmu;

struct intel_uncore_ops {
    void (*init_box)(struct intel_uncore_box *box);
    void (*disable_box)(struct intel_uncore_box *box);
    void (*enable_box)(struct intel_uncore_box *box);
    void (*disable_event)(struct intel_uncore_box *box, struct perf_event *event);
    void (*enable_event)(struct intel_uncore_box *box, struct perf_event *event);
    u64 (*read_counter)(struct intel_uncore_box *box, struct perf_event *event);
    int (*hw_config)(struct intel_uncore_box *box, struct perf_event *event);
    struct event_constraint *(*get_constraint)(struct intel_uncore_box *box,
                                               struct perf_event *event);
    void (*put_constraint)(struct intel_uncore_box *box, struct perf_event *event);
};

struct intel_uncore_type {
    const char *name;
    int num_counters;
    int num_boxes;
    int perf_ctr_bits;
    int fixed_ctr_bits;
    unsigned perf_ctr;
    unsigned event_ctl;
    unsigned event_mask;
    unsigned fixed_ctr;
    unsigned fixed_ctl;
    unsigned box_ctl;
    unsigned msr_offset;
    unsigned num_shared_regs : 8;
    unsigned single_fixed : 1;
    unsigned pair_ctr_ctl : 1;
    const unsigned *msr_offsets;
    struct event_constraint unconstrainted;
    struct event_constraint *constraints;
    struct intel_uncore_pmu *pmus;
    struct intel_uncore_ops *ops;
    struct attribute **event_attrs;         // "events": fixed texts
    const struct attribute_group *format_group;
    struct attribute_group events_group;
    const struct attribute_group *attr_groups[4];
};

struct intel_uncore_pmu {
    struct pmu pmu;
    char name[UNCORE_PMU_NAME_LEN];
    int pmu_idx;
    int func_id;
    struct intel_uncore_type *type;
    struct intel_uncore_box *__percpu *box;
    struct list_head box_list;      // PCI boxes, one per socket
};

struct intel_uncore_extra_reg {
    raw_spinlock_t lock;
    u64 config, config1, config2;
    atomic_t ref;
};

struct intel_uncore_box {
    int phys_id;                // -1: no package yet (or a group check)
    int n_active;
    int n_events;
    int cpu;                    // the designated CPU, -1 if none
    unsigned long flags;
    atomic_t refcnt;
    struct perf_event *events[UNCORE_PMC_IDX_MAX];
    struct perf_event *event_list[UNCORE_PMC_IDX_MAX];
    unsigned long active_mask[BITS_TO_LONGS(UNCORE_PMC_IDX_MAX)];
    u64 tags[UNCORE_PMC_IDX_MAX];
    struct pci_dev *pci_dev;
    struct intel_uncore_pmu *pmu;
    struct hrtimer hrtimer;
    struct list_head list;
    struct intel_uncore_extra_reg shared_regs[];
};

extern "C" {
extern struct intel_uncore_type **msr_uncores;
extern struct intel_uncore_type **pci_uncores;
extern struct pci_driver *uncore_pci_driver;
extern int pcibus_to_physid[256];
extern struct pci_dev *extra_pci_dev[UNCORE_SOCKET_MAX][UNCORE_EXTRA_PCI_DEV_MAX];
int snbep_pci2phy_map_init(int devid);
extern struct cpumask uncore_cpu_mask;
int intel_uncore_init(void);
int uncore_pmu_event_init(struct perf_event *event);
// Unregisters every uncore PMU and the notifier and frees the boxes, so a
// test can start the driver again as another model.
void intel_uncore_exit(void);
struct intel_uncore_box *uncore_pmu_to_box(struct intel_uncore_pmu *pmu, int cpu);
}
