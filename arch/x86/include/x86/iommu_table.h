#pragma once
// The table of IOMMU candidates, gathered by the linker between
// __iommu_table and __iommu_table_end. pci_iommu_alloc sorts it so that
// each entry runs after the one its `depend` names, then runs the
// detections in order.
#include <tovra/compiler.h>

#define IOMMU_FINISH_IF_DETECTED (1 << 0)
#define IOMMU_DETECTED           (1 << 1)

struct iommu_table_entry {
    int (*detect)(void);            // > 0: detected
    int (*depend)(void);            // the detect of the entry that runs first
    void (*early_init)(void);
    void (*late_init)(void);
    int flags;
};

extern "C" {
extern struct iommu_table_entry __iommu_table[], __iommu_table_end[];
void sort_iommu_table(struct iommu_table_entry *start, struct iommu_table_entry *finish);
void check_iommu_entries(struct iommu_table_entry *start, struct iommu_table_entry *finish);
}

#define __IOMMU_INIT(_detect, _depend, _early_init, _late_init, _finish)                  \
    static struct iommu_table_entry __iommu_entry_##_detect __used                        \
        __section(".iommu_table") __aligned(sizeof(void *)) = {                           \
        _detect, _depend, _early_init, _late_init,                                        \
        (_finish) ? IOMMU_FINISH_IF_DETECTED : 0 }

// Stops the walk after it when detected.
#define IOMMU_INIT_FINISH(_detect, _depend, _early_init, _late_init) \
    __IOMMU_INIT(_detect, _depend, _early_init, _late_init, 1)
#define IOMMU_INIT(_detect, _depend, _early_init, _late_init) \
    __IOMMU_INIT(_detect, _depend, _early_init, _late_init, 0)
