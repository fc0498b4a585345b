// The memory areas /proc/kcore shows: each one a load segment of its ELF
// view.
#pragma once

#include <tovra/list.h>
#include <tovra/types.h>

enum kcore_type {
    KCORE_TEXT = 0,
    KCORE_VMALLOC = 1,
    KCORE_RAM = 2,
    KCORE_VMEMMAP = 3,
    KCORE_OTHER = 4,
};

struct kcore_list {
    struct list_head list;      // in kclist_head, insertion order
    unsigned long addr;         // kernel virtual start
    size_t size;
    int type;                   // enum kcore_type
};

extern "C" {
void kclist_add(struct kcore_list *new_area, void *addr, size_t size, int type);
}
