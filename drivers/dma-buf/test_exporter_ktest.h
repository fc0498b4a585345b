#pragma once
// A test exporter of dma-bufs (test image only): three pages, each filled
// with its own letter, with counts of every operation the broker called.
// A buffer it owns frees its pages and itself at release.
#include <tovra/dma-buf.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace dmabuf_test {

constexpr unsigned int PAGES = 3;

struct exporter {
    struct page *pages[PAGES] = {};
    int maps = 0, unmaps = 0, releases = 0, mmaps = 0, vmaps = 0, vunmaps = 0, attaches = 0;
    int attach_result = 0;
    bool owned = false;
    struct sg_table table = {};

    bool fill()
    {
        for (unsigned int i = 0; i < PAGES; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            if (!pages[i])
                return false;
            memset(page_address(pages[i]), 'a' + i, PAGE_SIZE);
        }
        return true;
    }
    void free_pages()
    {
        for (struct page *&p : pages) {
            if (p)
                __free_pages(p, 0);
            p = nullptr;
        }
    }
};

inline exporter *exp_of(struct dma_buf *b)
{
    return static_cast<exporter *>(b->priv);
}

inline int t_attach(struct dma_buf *b, struct device *, struct dma_buf_attachment *)
{
    exp_of(b)->attaches++;
    return exp_of(b)->attach_result;
}

inline struct sg_table *t_map(struct dma_buf_attachment *a, enum dma_data_direction)
{
    exp_of(a->dmabuf)->maps++;
    return &exp_of(a->dmabuf)->table;
}

inline void t_unmap(struct dma_buf_attachment *a, struct sg_table *, enum dma_data_direction)
{
    exp_of(a->dmabuf)->unmaps++;
}

inline void t_release(struct dma_buf *b)
{
    exporter *e = exp_of(b);
    e->releases++;
    if (e->owned) {
        e->free_pages();
        e->~exporter();
        kfree(e);
    }
}

inline void *t_kmap(struct dma_buf *b, unsigned long n)
{
    return n < PAGES ? page_address(exp_of(b)->pages[n]) : nullptr;
}

// Trusts the broker's range check: a page past the buffer is not looked for.
inline int t_mmap(struct dma_buf *b, struct vm_area_struct *vma)
{
    exporter *e = exp_of(b);
    e->mmaps++;
    for (unsigned long i = 0; i < vma_pages(vma); i++) {
        int ret = vm_insert_page(vma, vma->vm_start + i * PAGE_SIZE, e->pages[vma->vm_pgoff + i]);
        if (ret)
            return ret;
    }
    return 0;
}

inline void *t_vmap(struct dma_buf *b)
{
    exp_of(b)->vmaps++;
    return page_address(exp_of(b)->pages[0]);
}

inline void t_vunmap(struct dma_buf *b, void *)
{
    exp_of(b)->vunmaps++;
}

inline constexpr struct dma_buf_ops test_ops = {
    .attach = t_attach,
    .map_dma_buf = t_map,
    .unmap_dma_buf = t_unmap,
    .release = t_release,
    .kmap_atomic = t_kmap,
    .kmap = t_kmap,
    .mmap = t_mmap,
    .vmap = t_vmap,
    .vunmap = t_vunmap,
};

} // namespace dmabuf_test
