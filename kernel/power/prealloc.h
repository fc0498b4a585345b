#pragma once
// The hibernation image's preallocation as decisions over page counts: how
// many copies to take from normal and high memory, how much to reclaim and
// what to give back. The memory manager is reached through the callbacks,
// so the sizes chosen can be checked for any machine.
#include <tovra/types.h>

struct hib_prealloc_counts {
    unsigned long saveable_normal, saveable_highmem;
    unsigned long free_normal, free_highmem;
    unsigned long totalreserve;
    unsigned long meta;             // bitmap pages over all zones
    unsigned long image_size;       // bytes wanted at most
    unsigned long reserved_size;    // bytes kept free for drivers
};

struct hib_prealloc_ops {
    void *ctx;
    // Each takes up to nr frames for copies and says how many it got.
    unsigned long (*alloc_normal)(void *ctx, unsigned long nr);
    unsigned long (*alloc_highmem)(void *ctx, unsigned long nr);
    // Saveable pages the memory manager cannot drop.
    unsigned long (*minimum_image_size)(void *ctx, unsigned long saveable);
    void (*reclaim)(void *ctx, unsigned long nr);
    // Saveable normal and high-memory pages now.
    void (*count_saveable)(void *ctx, unsigned long *normal, unsigned long *highmem);
    // Gives back that many copies of each kind from the image's own.
    void (*release)(void *ctx, unsigned long normal, unsigned long highmem);
};

struct hib_prealloc_result {
    unsigned long alloc_normal, alloc_highmem;   // copies held afterwards
    unsigned long size;                          // the image size aimed at
    int error;                                   // 0 or -ENOMEM
};

constexpr unsigned long HIB_PAGES_FOR_IO = 1024;

extern "C" {
struct hib_prealloc_result hib_preallocate(const struct hib_prealloc_counts *c,
                                           const struct hib_prealloc_ops *ops);
}
