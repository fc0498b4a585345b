#pragma once
// The architecture's part of an address space.
#include <tovra/mutex.h>

struct desc_struct;

typedef struct {
    struct desc_struct *ldt;    // the local descriptor table, or NULL
    int size;                   // its entries; published after ldt
    struct mutex lock;          // guards changes of ldt and size
    void *vdso;                 // user address of the vDSO page, or NULL
} mm_context_t;
