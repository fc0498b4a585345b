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

// Alignment of shared mappings chosen by some processors' cache layout.
#define ALIGN_VA_32 (1 << 0)    // for 32-bit tasks
#define ALIGN_VA_64 (1 << 1)
struct va_alignment {
    int flags;
    unsigned long mask;
};
extern "C" struct va_alignment va_align;
