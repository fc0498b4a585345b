// Scatter-gather tables: chained allocation, walking, and the page and
// mapping iterators.
#include <tovra/scatterlist.h>
#include <tovra/highmem.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/preempt.h>
#include <x86/irqflags.h>

extern "C" struct scatterlist *sg_next(struct scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}
EXPORT_SYMBOL(sg_next);

extern "C" int sg_nents(struct scatterlist *sg)
{
    int nents = 0;
    for (; sg; sg = sg_next(sg))
        nents++;
    return nents;
}
EXPORT_SYMBOL(sg_nents);

extern "C" struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
    struct scatterlist *sg, *ret = nullptr;
    unsigned int i;
    for_each_sg(sgl, sg, nents, i)
        ret = sg;
    return ret;
}
EXPORT_SYMBOL(sg_last);

extern "C" void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    if (nents)
        sg_mark_end(&sgl[nents - 1]);
}
EXPORT_SYMBOL(sg_init_table);

extern "C" void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}
EXPORT_SYMBOL(sg_init_one);

extern "C" void __sg_free_table(struct sg_table *table, unsigned int max_ents, sg_free_fn *free_fn)
{
    struct scatterlist *sgl = table->sgl;
    if (unlikely(!sgl))
        return;

    while (table->orig_nents) {
        unsigned int alloc_size = table->orig_nents;
        unsigned int sg_size = alloc_size;
        struct scatterlist *next = nullptr;

        // A full piece ends in the link to the next one.
        if (alloc_size > max_ents) {
            next = sg_chain_ptr(&sgl[max_ents - 1]);
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        }
        table->orig_nents -= sg_size;
        free_fn(sgl, alloc_size);
        sgl = next;
    }
    table->sgl = nullptr;
}
EXPORT_SYMBOL(__sg_free_table);

extern "C" int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                                gfp_t gfp, sg_alloc_fn *alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0 || max_ents < 2)
        return -EINVAL;

    struct scatterlist *prv = nullptr;
    unsigned int left = nents;
    do {
        unsigned int alloc_size = left, sg_size = left;
        if (alloc_size > max_ents) {
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        }
        left -= sg_size;

        struct scatterlist *sg = alloc_fn(alloc_size, gfp);
        if (unlikely(!sg)) {
            // Count the previous piece whole, its unlinked last entry
            // included, so that freeing releases it.
            if (prv)
                table->nents = ++table->orig_nents;
            return -ENOMEM;
        }
        sg_init_table(sg, alloc_size);
        table->nents = table->orig_nents += sg_size;

        if (prv)
            sg_chain(prv, max_ents, sg);
        else
            table->sgl = sg;
        if (!left)
            sg_mark_end(&sg[sg_size - 1]);
        prv = sg;
    } while (left);
    return 0;
}
EXPORT_SYMBOL(__sg_alloc_table);

namespace {

// A whole piece is one page; a shorter one comes from the general allocator.
struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        return (struct scatterlist *)__get_free_page(gfp);
    return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_page((unsigned long)sg);
    else
        kfree(sg);
}

} // namespace

extern "C" void sg_free_table(struct sg_table *table)
{
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
}
EXPORT_SYMBOL(sg_free_table);

extern "C" int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, gfp, sg_kmalloc);
    if (unlikely(ret))
        __sg_free_table(table, SG_MAX_SINGLE_ALLOC, sg_kfree);
    return ret;
}
EXPORT_SYMBOL(sg_alloc_table);

// An offset of a page or more would make the first entry start beyond its
// run of pages, so it is refused.
extern "C" int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages,
                                         unsigned int n_pages, unsigned long offset,
                                         unsigned long size, gfp_t gfp)
{
    if (offset >= PAGE_SIZE) {
        memset(sgt, 0, sizeof(*sgt));
        return -EINVAL;
    }
    auto continues = [pages](unsigned int i) {
        return page_to_pfn(pages[i]) == page_to_pfn(pages[i - 1]) + 1;
    };

    unsigned int chunks = n_pages ? 1 : 0;
    for (unsigned int i = 1; i < n_pages; i++)
        if (!continues(i))
            chunks++;

    if (int ret = sg_alloc_table(sgt, chunks, gfp); ret)
        return ret;

    struct scatterlist *s;
    unsigned int i, cur = 0;
    for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
        unsigned int j = cur + 1;
        while (j < n_pages && continues(j))
            j++;
        unsigned long chunk = ((unsigned long)(j - cur) << PAGE_SHIFT) - offset;
        unsigned long len = min(size, chunk);
        sg_set_page(s, pages[cur], len, offset);
        size -= len;
        offset = 0;
        cur = j;
    }
    return 0;
}
EXPORT_SYMBOL(sg_alloc_table_from_pages);

namespace {

unsigned int sg_page_count(const struct scatterlist *sg)
{
    return PAGE_ALIGN((unsigned long)sg->offset + sg->length) >> PAGE_SHIFT;
}

} // namespace

extern "C" void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
                                     unsigned int nents, unsigned long pgoffset)
{
    piter->__pg_advance = 0;
    piter->__nents = nents;
    piter->sg = sglist;
    piter->sg_pgoffset = pgoffset;
}
EXPORT_SYMBOL(__sg_page_iter_start);

extern "C" bool __sg_page_iter_next(struct sg_page_iter *piter)
{
    if (!piter->__nents || !piter->sg)
        return false;

    piter->sg_pgoffset += piter->__pg_advance;
    piter->__pg_advance = 1;

    while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
        piter->sg_pgoffset -= sg_page_count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->__nents || !piter->sg)
            return false;
    }
    return true;
}
EXPORT_SYMBOL(__sg_page_iter_next);

extern "C" void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl,
                               unsigned int nents, unsigned int flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->__flags = flags;
}
EXPORT_SYMBOL(sg_miter_start);

namespace {

// Moves to the next page that holds data of its entry when the current one
// is used up. Entries may start a page or more into their first page and
// may be empty; such pages are passed over.
bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
    while (!miter->__remaining) {
        if (!__sg_page_iter_next(&miter->piter))
            return false;
        const struct scatterlist *sg = miter->piter.sg;
        unsigned long page_start = (unsigned long)miter->piter.sg_pgoffset << PAGE_SHIFT;
        unsigned long start = max((unsigned long)sg->offset, page_start);
        unsigned long end = min((unsigned long)sg->offset + sg->length, page_start + PAGE_SIZE);
        if (start >= end)
            continue;
        miter->__offset = start - page_start;
        miter->__remaining = end - start;
    }
    return true;
}

} // namespace

extern "C" bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        unsigned int consumed = min_t(size_t, offset, miter->__remaining);
        miter->__offset += consumed;
        miter->__remaining -= consumed;
        offset -= consumed;
    }
    return true;
}
EXPORT_SYMBOL(sg_miter_skip);

extern "C" bool sg_miter_next(struct sg_mapping_iter *miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;

    miter->page = sg_page_iter_page(&miter->piter);
    miter->consumed = miter->length = miter->__remaining;
    void *base = (miter->__flags & SG_MITER_ATOMIC) ? kmap_atomic(miter->page) : kmap(miter->page);
    miter->addr = (char *)base + miter->__offset;
    return true;
}
EXPORT_SYMBOL(sg_miter_next);

// An atomic mapping must not have been held where the task could be
// preempted: that warns once.
extern "C" void sg_miter_stop(struct sg_mapping_iter *miter)
{
    // A user that claims more than it was given must not run the position
    // past the page.
    if (WARN_ON(miter->consumed > miter->length))
        miter->consumed = miter->length;

    if (miter->addr) {
        miter->__offset += miter->consumed;
        miter->__remaining -= miter->consumed;
        if (miter->__flags & SG_MITER_ATOMIC) {
            WARN_ON_ONCE(preemptible());
            kunmap_atomic((char *)miter->addr - (miter->__offset - miter->consumed));
        }
        else
            kunmap(miter->page);
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}
EXPORT_SYMBOL(sg_miter_stop);

extern "C" size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf,
                                 size_t buflen, size_t skip, bool to_buffer)
{
    struct sg_mapping_iter miter;
    unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
    size_t offset = 0;

    sg_miter_start(&miter, sgl, nents, sg_flags);
    if (!sg_miter_skip(&miter, skip))
        return 0;

    unsigned long flags;
    local_irq_save(flags);
    while (offset < buflen && sg_miter_next(&miter)) {
        size_t len = min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy((char *)buf + offset, miter.addr, len);
        else
            memcpy(miter.addr, (const char *)buf + offset, len);
        offset += len;
        miter.consumed = len;
    }
    sg_miter_stop(&miter);
    local_irq_restore(flags);
    return offset;
}
EXPORT_SYMBOL(sg_copy_buffer);

extern "C" size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents,
                                      const void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}
EXPORT_SYMBOL(sg_copy_from_buffer);

extern "C" size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf,
                                    size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
EXPORT_SYMBOL(sg_copy_to_buffer);

extern "C" size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents,
                                       const void *buf, size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}
EXPORT_SYMBOL(sg_pcopy_from_buffer);

extern "C" size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf,
                                     size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}
EXPORT_SYMBOL(sg_pcopy_to_buffer);
