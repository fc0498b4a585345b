// Scatter walks: the position tracker that the block-cipher and hash walks
// share, and the linear copies to and from scatter lists.
#include <tovra/crypto/scatterwalk.h>
#include <tovra/string.h>
#include <tovra/export.h>

extern "C" {

static void memcpy_dir(void *buf, void *sgdata, size_t nbytes, int out)
{
    if (out)
        memcpy(sgdata, buf, nbytes);
    else
        memcpy(buf, sgdata, nbytes);
}

} // extern "C"

// An empty entry that is not the last one is a link. One made by sg_chain
// carries the chain bit and points at the next array; an empty data entry
// without the bit is stepped over rather than read as a pointer.
extern "C" struct scatterlist *scatterwalk_sg_next(struct scatterlist *sg)
{
    while (!sg_is_last(sg)) {
        sg++;
        if (sg->length)
            return sg;
        if (sg_is_chain(sg)) {
            sg = sg_chain_ptr(sg);
            if (sg->length || sg_is_last(sg))
                return sg;
        }
    }
    return nullptr;
}

extern "C" void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
    walk->sg = sg;
    walk->offset = sg->offset;
}
EXPORT_SYMBOL_GPL(scatterwalk_start);

extern "C" void *scatterwalk_map(struct scatter_walk *walk)
{
    return (char *)kmap_atomic(scatterwalk_page(walk)) + offset_in_page(walk->offset);
}
EXPORT_SYMBOL_GPL(scatterwalk_map);

// At the end of the list the walk stays at the end of the last entry (its
// page length is then 0), so a list shorter than a request is seen, not
// followed into memory that is no scatter list.
extern "C" void scatterwalk_pagedone(struct scatter_walk *walk, int out, unsigned int more)
{
    (void)out;      // no cache to write back on this processor
    if (!more)
        return;
    unsigned int end = walk->sg->offset + walk->sg->length;
    walk->offset = (walk->offset + PAGE_SIZE - 1) & PAGE_MASK;
    if (walk->offset < end)
        return;
    if (struct scatterlist *next = scatterwalk_sg_next(walk->sg))
        scatterwalk_start(walk, next);
    else
        walk->offset = end;
}

extern "C" void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
    if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more)
        scatterwalk_pagedone(walk, out, more);
}
EXPORT_SYMBOL_GPL(scatterwalk_done);

extern "C" unsigned int scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes,
                                               int out)
{
    char *p = (char *)buf;
    for (;;) {
        if (unsigned int len = scatterwalk_clamp(walk, nbytes)) {
            void *vaddr = scatterwalk_map(walk);
            memcpy_dir(p, vaddr, len, out);
            scatterwalk_unmap(vaddr);
            scatterwalk_advance(walk, len);
            nbytes -= len;
            if (!nbytes)
                return 0;
            p += len;
        }
        scatterwalk_pagedone(walk, out, 1);
        if (!scatterwalk_pagelen(walk))
            return nbytes;  // the list ended
    }
}
EXPORT_SYMBOL_GPL(scatterwalk_copychunks);

extern "C" unsigned int scatterwalk_map_and_copy(void *buf, struct scatterlist *sg,
                                                 unsigned int start, unsigned int nbytes, int out)
{
    if (!nbytes)
        return 0;
    unsigned int offset = 0;
    for (;;) {
        unsigned int end = offset + sg->length;
        if (start < end)
            break;
        offset = end;
        sg = scatterwalk_sg_next(sg);
        if (!sg)
            return nbytes;
    }
    struct scatter_walk walk;
    scatterwalk_start(&walk, sg);
    scatterwalk_advance(&walk, start - offset);
    unsigned int left = scatterwalk_copychunks(buf, &walk, nbytes, out);
    scatterwalk_done(&walk, out, 0);
    return left;
}
EXPORT_SYMBOL_GPL(scatterwalk_map_and_copy);

extern "C" int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes)
{
    if (num_bytes < 0 || (unsigned int)num_bytes < sg->length)
        return -1;
    unsigned int total = 0;
    int n = 0;
    while (sg) {
        total += sg->length;
        n++;
        if (total >= (unsigned int)num_bytes)
            return n;
        sg = scatterwalk_sg_next(sg);
    }
    return -1;
}
EXPORT_SYMBOL_GPL(scatterwalk_bytes_sglen);
