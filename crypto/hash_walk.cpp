// The hash walk over a request's scatter list. Entries may run over several
// pages and start at an offset beyond the first page; empty entries are
// stepped over; a list shorter than the request ends the walk with -EINVAL
// rather than hashing less than was asked for.
#include <tovra/crypto/internal/hash.h>
#include <tovra/kernel.h>
#include <tovra/export.h>

extern "C" {

static int hash_walk_next(struct crypto_hash_walk *walk)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int offset = walk->offset;
    unsigned int nbytes = min(walk->entrylen, (unsigned int)PAGE_SIZE - offset);
    walk->data = (char *)kmap_atomic(walk->pg) + offset;
    if (offset & alignmask) {
        unsigned int unaligned = alignmask + 1 - (offset & alignmask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }
    walk->entrylen -= nbytes;
    return nbytes;
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
    for (;;) {
        struct scatterlist *sg = walk->sg;
        unsigned int len = min(sg->length, walk->total);
        if (len) {
            walk->pg = nth_page(sg_page(sg), sg->offset >> PAGE_SHIFT);
            walk->offset = offset_in_page(sg->offset);
            walk->entrylen = len;
            walk->total -= len;
            return hash_walk_next(walk);
        }
        walk->sg = scatterwalk_sg_next(sg);
        if (!walk->sg)
            return -EINVAL;
    }
}

} // extern "C"

extern "C" int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int nbytes = walk->entrylen;
    walk->data -= walk->offset;
    // After a misaligned first piece, the rest of the page from the next
    // aligned offset, while that offset is still in the page.
    if (nbytes && (walk->offset & alignmask) && !err) {
        unsigned int next = ALIGN(walk->offset, alignmask + 1);
        if (next < PAGE_SIZE) {
            walk->offset = next;
            walk->data += next;
            nbytes = min(nbytes, (unsigned int)PAGE_SIZE - next);
            walk->entrylen -= nbytes;
            return nbytes;
        }
    }
    kunmap_atomic(walk->data);
    crypto_yield(walk->flags);
    if (err)
        return err;
    if (nbytes) {
        walk->offset = 0;
        walk->pg = nth_page(walk->pg, 1);
        return hash_walk_next(walk);
    }
    if (!walk->total)
        return 0;
    walk->sg = scatterwalk_sg_next(walk->sg);
    if (!walk->sg)
        return -EINVAL;
    return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_done);

extern "C" int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
    walk->total = req->nbytes;
    if (!walk->total)
        return 0;
    walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = req->base.flags;
    return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL_GPL(crypto_hash_walk_first);

extern "C" int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
                                             struct scatterlist *sg, unsigned int len)
{
    walk->total = len;
    if (!walk->total)
        return 0;
    walk->alignmask = crypto_tfm_alg_alignmask(crypto_hash_tfm(hdesc->tfm));
    walk->sg = sg;
    walk->flags = hdesc->flags;
    return hash_walk_new_entry(walk);
}
