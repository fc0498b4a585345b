#pragma once
// Scatter-gather tables: buffers that are contiguous for a device but lie on
// scattered pages. An entry's page_link holds the page descriptor address and
// two flag bits: SG_CHAIN (the entry only links to the next array) and
// SG_END (the last entry of the list).
#include <tovra/types.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/bug.h>

struct scatterlist {
    unsigned long page_link;
    unsigned int offset;        // may exceed a page for multi-page entries
    unsigned int length;
    dma_addr_t dma_address;
    unsigned int dma_length;
};
static_assert(sizeof(struct scatterlist) == 24);
static_assert(__builtin_offsetof(struct scatterlist, offset) == 4);
static_assert(__builtin_offsetof(struct scatterlist, length) == 8);
static_assert(__builtin_offsetof(struct scatterlist, dma_address) == 12);
static_assert(__builtin_offsetof(struct scatterlist, dma_length) == 20);

struct sg_table {
    struct scatterlist *sgl;
    unsigned int nents;         // entries in use after mapping
    unsigned int orig_nents;    // entries allocated, chain links not counted
};

#define SG_CHAIN 0x01UL
#define SG_END   0x02UL
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)
// Entries in one page-sized piece of a chained table.
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))
static_assert(SG_MAX_SINGLE_ALLOC == 170);

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }
static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
    return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline struct page *sg_page(const struct scatterlist *sg)
{
    return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
    BUG_ON((unsigned long)page & SG_PAGE_LINK_MASK);
    sg->page_link = (sg->page_link & SG_END) | (unsigned long)page;
}
static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
                               unsigned int offset)
{
    sg_assign_page(sg, page);
    sg->offset = offset;
    sg->length = len;
}
static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, offset_in_page(buf));
}
static inline void sg_mark_end(struct scatterlist *sg)
{
    sg->page_link = (sg->page_link | SG_END) & ~SG_CHAIN;
}
static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }
// Turns the last of prv_nents entries of prv into a link to sgl.
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
    struct scatterlist *link = &prv[prv_nents - 1];
    link->offset = 0;
    link->length = 0;
    link->page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}
static inline phys_addr_t sg_phys(const struct scatterlist *sg)
{
    return page_to_phys(sg_page(sg)) + sg->offset;
}
static inline void *sg_virt(const struct scatterlist *sg)
{
    return (char *)page_address(sg_page(sg)) + sg->offset;
}
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg)     ((sg)->dma_length)

extern "C" {
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void (sg_free_fn)(struct scatterlist *sgl, unsigned int nents);
// On -ENOMEM the pieces already allocated stay in the table for the caller
// to free with __sg_free_table.
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                     gfp_t gfp, sg_alloc_fn *alloc_fn);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, sg_free_fn *free_fn);
// Frees what it allocated when it fails.
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp);
void sg_free_table(struct sg_table *table);
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp);

// Copies with interrupts off and atomic mappings; return the bytes copied.
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                      size_t skip, bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
                           size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
                            size_t buflen, size_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                          size_t skip);
}

#define for_each_sg(sglist, sg, nr, __i) \
    for ((__i) = 0, (sg) = (sglist); (__i) < (nr); (__i)++, (sg) = sg_next(sg))

// Page-by-page walk over the entries.
struct sg_page_iter {
    struct scatterlist *sg;
    unsigned int sg_pgoffset;   // page index within the entry
    unsigned int __nents;       // entries left
    int __pg_advance;           // pages to advance on the next step
};

extern "C" {
void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
                          unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
}

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
    return nth_page(sg_page(piter->sg), piter->sg_pgoffset);
}

#define for_each_sg_page(sglist, piter, nents, pgoffset)                 \
    for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset));   \
         __sg_page_iter_next(piter);)

// Mapping iterator: kernel addresses of each piece in turn.
#define SG_MITER_ATOMIC  (1 << 0)   // atomic mappings: no sleeping until stopped
#define SG_MITER_TO_SG   (1 << 1)   // data is written into the list
#define SG_MITER_FROM_SG (1 << 2)   // data is read from the list

struct sg_mapping_iter {
    struct page *page;
    void *addr;                 // kernel address of the current piece
    size_t length;
    size_t consumed;            // how much the user used; may be lowered
    struct sg_page_iter piter;
    unsigned int __offset;      // offset in the current page
    unsigned int __remaining;   // bytes left in the current page
    unsigned int __flags;
};

extern "C" {
void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);
}
