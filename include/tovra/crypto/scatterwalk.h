#pragma once
// Position tracking over scatter lists for cipher and hash implementations:
// a walk hands out runs that stay inside one page, mapped atomically.
#include <tovra/types.h>
#include <tovra/scatterlist.h>
#include <tovra/highmem.h>
#include <tovra/sched.h>

struct scatter_walk {
    struct scatterlist *sg;
    unsigned int offset;    // from the start of the entry's first page; may pass a page
};

// Request flag: the caller may sleep between steps.
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200

static inline void crypto_yield(u32 flags)
{
    if (flags & CRYPTO_TFM_REQ_MAY_SLEEP)
        cond_resched();
}

extern "C" {
// The entry after sg, following chain links; none after the last entry.
struct scatterlist *scatterwalk_sg_next(struct scatterlist *sg);
void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg);
void *scatterwalk_map(struct scatter_walk *walk);
void scatterwalk_pagedone(struct scatter_walk *walk, int out, unsigned int more);
void scatterwalk_done(struct scatter_walk *walk, int out, int more);
// Returns the bytes it could not copy because the list ended (0 normally).
unsigned int scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
// Returns the bytes it could not copy because the list ended (0 normally).
unsigned int scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
                                      unsigned int nbytes, int out);
int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes);
}

static inline unsigned int scatterwalk_pagelen(const struct scatter_walk *walk)
{
    unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
    unsigned int len_this_page = PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
    return len_this_page > len ? len : len_this_page;
}

static inline unsigned int scatterwalk_clamp(const struct scatter_walk *walk, unsigned int nbytes)
{
    unsigned int len = scatterwalk_pagelen(walk);
    return nbytes > len ? len : nbytes;
}

static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes)
{
    walk->offset += nbytes;
}

static inline bool scatterwalk_aligned(const struct scatter_walk *walk, unsigned int alignmask)
{
    return !(walk->offset & alignmask);
}

static inline struct page *scatterwalk_page(const struct scatter_walk *walk)
{
    return nth_page(sg_page(walk->sg), walk->offset >> PAGE_SHIFT);
}

static inline void scatterwalk_unmap(void *vaddr)
{
    kunmap_atomic(vaddr);
}
