#pragma once
// The firmware's non-volatile storage ranges (ACPI NVS in the memory map):
// recorded at start-up, kept across sleep, and left alone by drivers that
// claim firmware registers.
#include <tovra/list.h>
#include <tovra/types.h>

extern "C" {

struct nvs_region {
    __u64 phys_start;
    __u64 size;
    struct list_head node;
};

// One piece of a range that stays within one page.
struct nvs_page {
    unsigned long phys_start;
    unsigned int size;
    void *kaddr;
    void *data;
    bool unmap;
    struct list_head node;
};

extern struct list_head nvs_region_list;
extern struct list_head nvs_list;

int acpi_nvs_register(__u64 start, __u64 size);
int acpi_nvs_for_each_region(int (*func)(__u64 start, __u64 size, void *data), void *data);

// Keeping the ranges across a sleep: pages at the transition's begin,
// filled before the machine sleeps, copied back on wake, freed at its end.
int suspend_nvs_alloc(void);
int suspend_nvs_save(void);
void suspend_nvs_restore(void);
void suspend_nvs_free(void);

}  // extern "C"
