#pragma once
// Pools of small fixed-size blocks of coherent DMA memory, carved from
// whole coherent chunks; no block crosses a multiple of the pool's boundary.
// A free block's first 4 bytes hold the offset of the next free block.
// All calls may sleep (the locks sleep); allocation with GFP_KERNEL does.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/gfp.h>

struct device;

struct dma_pool {
    struct list_head page_list;     // chunks, newest first; guarded by lock
    spinlock_t lock;                // guards the chunks and their free lists
    size_t size;                    // block size
    struct device *dev;             // may be none
    size_t allocation;              // bytes of each chunk
    size_t boundary;
    char name[32];
    struct list_head pools;         // in dev->dma_pools, under pools_lock
};

// One coherent chunk.
struct dma_page {
    struct list_head page_list;
    void *vaddr;
    dma_addr_t dma;
    unsigned int in_use;            // blocks handed out
    unsigned int offset;            // first free block; >= allocation when full
};

extern "C" {
// Guards every device's dma_pools list and its "pools" file.
extern struct mutex pools_lock;

// NULL for a bad shape (align not a power of two, size 0, boundary not a
// power of two or below the size) or when memory is short.
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                 size_t boundary);
void dma_pool_destroy(struct dma_pool *pool);
// The block is not zeroed; NULL when no chunk can be had.
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size,
                                  size_t align, size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
void dmam_pool_release(struct device *dev, void *res);
int dmam_pool_match(struct device *dev, void *res, void *match_data);
}

// The shape of a pool and the carving of its chunks (portable).
namespace dmapool {

struct shape {
    size_t size;
    size_t allocation;
    size_t boundary;
};

constexpr bool is_power_of_2(size_t n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

// False when the parameters are refused.
constexpr bool make_shape(size_t size, size_t align, size_t boundary, shape *out)
{
    if (align == 0)
        align = 1;
    if (!is_power_of_2(align) || size == 0)
        return false;
    if (size < 4)
        size = 4;
    size_t rounded = (size + align - 1) & ~(align - 1);
    if (rounded < size)
        return false;                       // the rounding overflowed
    size_t allocation = rounded > 4096 ? rounded : 4096;
    if (boundary == 0)
        boundary = allocation;
    else if (boundary < rounded || !is_power_of_2(boundary))
        return false;
    *out = { rounded, allocation, boundary };
    return true;
}

// Links the blocks of a fresh chunk: each block starts a multiple of the size
// after the last boundary, and a block that would end on or past the next
// boundary is skipped. The last link is >= allocation.
inline void carve(void *chunk, const shape &s)
{
    unsigned int offset = 0;
    size_t next_boundary = s.boundary;
    do {
        size_t next = offset + s.size;
        if (next + s.size >= next_boundary) {
            next = next_boundary;
            next_boundary += s.boundary;
        }
        u32 link = (u32)next;
        __builtin_memcpy((char *)chunk + offset, &link, sizeof(link));
        offset = (unsigned int)next;
    } while (offset < s.allocation);
}

} // namespace dmapool
