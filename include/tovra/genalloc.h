#pragma once
// Pools of special memory (on-chip SRAM, reserved buffers) that the normal
// allocators do not manage. Allocation and freeing take no lock: chunks are
// found under RCU and bits are claimed with compare-and-exchange, so they
// work in any context, NMI included. Adding a chunk takes `lock`; destroying
// a pool or changing its algorithm must not race with allocation.
#include <tovra/types.h>
#include <tovra/spinlock.h>

typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size,
                                        unsigned long start, unsigned int nr, void *data);

struct gen_pool {
    spinlock_t lock;            // serialises chunk additions
    struct list_head chunks;    // RCU list, newest first
    int min_alloc_order;        // each bitmap bit stands for 2^order bytes
    genpool_algo_t algo;
    void *data;
};

struct gen_pool_chunk {
    struct list_head next_chunk;
    atomic_t avail;             // free bytes
    phys_addr_t phys_addr;
    unsigned long start_addr;   // first and last virtual address
    unsigned long end_addr;
    unsigned long bits[];       // set = in use
};

extern "C" {
struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
int gen_pool_add_virt(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size,
                      int nid);
phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
void gen_pool_destroy(struct gen_pool *pool);
// 0 when no range fits.
unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size);
void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size);
void gen_pool_for_each_chunk(struct gen_pool *pool,
                             void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk,
                                          void *data),
                             void *data);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);
unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
                                 unsigned int nr, void *data);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
                                unsigned int nr, void *data);
}

// A chunk whose physical address does not matter.
static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
    return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}

struct device;
extern "C" {
// A pool destroyed when the device's driver unbinds; NULL when out of memory.
struct gen_pool *devm_gen_pool_create(struct device *dev, int min_alloc_order, int nid);
void devm_gen_pool_release(struct device *dev, void *res);
// The device's managed pool, or NULL.
struct gen_pool *dev_get_gen_pool(struct device *dev);
}
