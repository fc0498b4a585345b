// The synchronous block-cipher walk: hands a mode the longest run that lies
// in one page of both source and destination, a copy through a spare page
// when the data is misaligned, and one bounced block where a block straddles
// pages or entries. A list shorter than the request ends the walk with
// -EINVAL instead of running off its end.
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/hardirq.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {


// Slack that makes room for aligning an allocation beyond kmalloc's own.
static unsigned int blkcipher_align_slack(unsigned int alignmask)
{
    // With mask 15 and a context alignment of 8 this is 15 & ~7 = 8, the most by which an address
    // that is a multiple of 8 can miss a multiple of 16. With mask 3 it is 0.
    return alignmask & ~(crypto_tfm_ctx_alignment() - 1);
}

static void blkcipher_map_src(struct blkcipher_walk *walk) { walk->src.virt.addr = (u8 *)scatterwalk_map(&walk->in); }
static void blkcipher_map_dst(struct blkcipher_walk *walk) { walk->dst.virt.addr = (u8 *)scatterwalk_map(&walk->out); }
static void blkcipher_unmap_src(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->src.virt.addr); }
static void blkcipher_unmap_dst(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->dst.virt.addr); }

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk);

// The walk is over: the IV back to the caller, the buffers freed.
static int blkcipher_walk_end(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
    // Zero in nbytes is what stops a caller's loop, on success and on failure alike.
    walk->total = walk->nbytes = 0;
    // An aligned IV copy lies inside walk->buffer, so it must be copied back before the buffer is
    // freed.
    if (walk->iv != desc->info)
        memcpy(desc->info, walk->iv, crypto_blkcipher_ivsize(desc->tfm));
    // The buffer may be the spare page itself, as blkcipher_next_slow sets it; that page must go
    // to free_page once and not to kfree.
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    if (walk->page)
        free_page((unsigned long)walk->page);
    walk->buffer = nullptr;
    walk->page = nullptr;
    return err;
}

// Finds the output spot of a bounced block. blkcipher_next_slow and blkcipher_walk_done both
// compute it, and they meet at the same address only if buffer, bsize and alignmask are unchanged
// in between.
static u8 *blkcipher_slow_spot(struct blkcipher_walk *walk, unsigned int bsize, unsigned int alignmask)
{
    u8 *addr = (u8 *)ALIGN((unsigned long)walk->buffer, alignmask + 1);
    return crypto_walk_spot(addr, bsize);
}

static int blkcipher_next_slow(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int bsize,
              unsigned int alignmask)
{
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
    // A buffer from the IV copy or an earlier bounce is used again, then the spare page, and only
    // then is memory allocated. The step size never grows during a walk, so a buffer sized for the
    // first bounce fits the later ones.
    if (!walk->buffer)
        walk->buffer = (u8 *)walk->page;
    if (!walk->buffer) {
        // Two spots take two rounded blocks; the rest is room for moving them. For bsize 16, mask
        // 15 and a context alignment of 8 this is 48 - 16 + 8 = 40 bytes.
        unsigned int n = aligned_bsize * 3 - (alignmask + 1) + blkcipher_align_slack(alignmask);
        walk->buffer = (u8 *)kmalloc(n, GFP_ATOMIC);
        if (!walk->buffer)
            return blkcipher_walk_end(desc, walk, -ENOMEM);
    }
    walk->dst.virt.addr = blkcipher_slow_spot(walk, bsize, alignmask);
    walk->src.virt.addr = crypto_walk_spot(walk->dst.virt.addr + aligned_bsize, bsize);
    // Copying advances walk->in past the block already, which is why blkcipher_walk_done does not
    // advance it again after a slow step.
    if (scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0))
        return blkcipher_walk_end(desc, walk, -EINVAL);
    walk->nbytes = bsize;
    walk->flags |= BLKCIPHER_WALK_SLOW;
    return 0;
}

static void blkcipher_next_copy(struct blkcipher_walk *walk)
{
    u8 *tmp = (u8 *)walk->page;
    blkcipher_map_src(walk);
    memcpy(tmp, walk->src.virt.addr, walk->nbytes);
    // The source is unmapped at once, so a copied step holds no mapping while the caller works; it
    // encrypts in place within the spare page.
    blkcipher_unmap_src(walk);
    walk->src.virt.addr = tmp;
    walk->dst.virt.addr = tmp;
}

static int blkcipher_next_fast(struct blkcipher_walk *walk)
{
    walk->src.phys.page = scatterwalk_page(&walk->in);
    walk->src.phys.offset = offset_in_page(walk->in.offset);
    walk->dst.phys.page = scatterwalk_page(&walk->out);
    walk->dst.phys.offset = offset_in_page(walk->out.offset);
    if (walk->flags & BLKCIPHER_WALK_PHYS)
        return 0;
    // The comparison has to be made before mapping, since storing virt.addr may overwrite the phys
    // view of the same position.
    bool diff = walk->src.phys.offset != walk->dst.phys.offset ||
                walk->src.phys.page != walk->dst.phys.page;
    blkcipher_map_src(walk);
    // If both sides are the same bytes, one mapping serves both, and DIFF stays clear so that only
    // one is undone later.
    walk->dst.virt.addr = walk->src.virt.addr;
    if (diff) {
        walk->flags |= BLKCIPHER_WALK_DIFF;
        blkcipher_map_dst(walk);
    }
    return 0;
}

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    struct crypto_blkcipher *tfm = desc->tfm;
    unsigned int alignmask = crypto_blkcipher_alignmask(tfm);
    unsigned int n = walk->total;
    // Tested against the cipher's block size, not walk->blocksize. Of 40 bytes with 16-byte
    // blocks, 32 are processed first and the 8 left over fail here.
    if (unlikely(n < crypto_blkcipher_blocksize(tfm))) {
        desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
        return blkcipher_walk_end(desc, walk, -EINVAL);
    }
    // These flags describe a single step and decide how blkcipher_walk_done finishes it, so none
    // may survive from the step before.
    walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
    if (!scatterwalk_aligned(&walk->in, alignmask) || !scatterwalk_aligned(&walk->out, alignmask)) {
        walk->flags |= BLKCIPHER_WALK_COPY;
        if (!walk->page) {
            walk->page = (void *)__get_free_page(GFP_ATOMIC);
            if (!walk->page)
                n = 0;  // no spare page: a bounced block instead
        }
    }
    // With a walk block larger than the cipher's, the last step may be shorter than
    // walk->blocksize; it then bounces just what is left.
    unsigned int bsize = min(walk->blocksize, walk->total);
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);
    int err = 0;
    // Taken when the run in either list is less than a block. SLOW is then set even if COPY is
    // too, and blkcipher_walk_done tests SLOW first.
    if (unlikely(n < bsize)) {
        err = blkcipher_next_slow(desc, walk, bsize, alignmask);
    } else {
        walk->nbytes = n;
        if (!(walk->flags & BLKCIPHER_WALK_COPY))
            return blkcipher_next_fast(walk);
        blkcipher_next_copy(walk);
    }
    if (!err && (walk->flags & BLKCIPHER_WALK_PHYS)) {
        walk->src.phys.page = virt_to_page(walk->src.virt.addr);
        walk->dst.phys.page = virt_to_page(walk->dst.virt.addr);
        // The offset is masked without being assigned, which relies on phys.offset sharing its
        // storage with virt.addr; the mask leaves the position within the page.
        walk->src.phys.offset &= PAGE_SIZE - 1;
        walk->dst.phys.offset &= PAGE_SIZE - 1;
    }
    return err;
}

static int blkcipher_copy_iv(struct blkcipher_walk *walk, struct crypto_blkcipher *tfm,
                             unsigned int alignmask)
{
    return crypto_walk_copy_iv(&walk->buffer, &walk->iv, walk->blocksize,
                               crypto_blkcipher_ivsize(tfm), alignmask);
}

static int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;
    walk->nbytes = walk->total;
    // An empty request succeeds with nbytes 0 before anything is allocated, so no
    // blkcipher_walk_done is needed.
    if (unlikely(!walk->total))
        return 0;
    walk->buffer = nullptr;
    walk->page = nullptr;
    walk->iv = (u8 *)desc->info;
    unsigned int alignmask = crypto_blkcipher_alignmask(desc->tfm);
    if (unlikely((unsigned long)walk->iv & alignmask)) {
        if (int err = blkcipher_copy_iv(walk, desc->tfm, alignmask)) {
            walk->total = walk->nbytes = 0;
            return err;
        }
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    return blkcipher_walk_next(desc, walk);
}

} // extern "C"

// The aligned IV lies behind the two block spots that a bounced step uses,
// so the buffer also serves for bounced blocks.
int crypto_walk_copy_iv(u8 **buffer, u8 **iv, unsigned int bs, unsigned int ivsize,
                        unsigned int alignmask)
{
    unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
    // For bs 16, ivsize 16, mask 15 and a context alignment of 8: 32 + 16 + 16 - 16 = 48, plus 8
    // of slack, makes 56 bytes.
    unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);
    size += alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    *buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
    if (!*buffer)
        return -ENOMEM;
    u8 *spot = (u8 *)ALIGN((unsigned long)*buffer, alignmask + 1);
    // Steps over the two block spots in the way blkcipher_next_slow lays them out, so that a later
    // bounce does not overwrite the IV.
    spot = crypto_walk_spot(spot, bs) + aligned_bs;
    spot = crypto_walk_spot(spot, bs) + aligned_bs;
    spot = crypto_walk_spot(spot, ivsize);
    *iv = (u8 *)memcpy(spot, *iv, ivsize);
    return 0;
}

// Finishes one step and prepares the next. A negative err aborts the walk; otherwise err is the
// number of bytes the caller left unprocessed. With 64 bytes to go, a step of 24 and err 8, n is
// 16 and 48 bytes remain, starting with the 8 left over.
extern "C" int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
    if (unlikely(err < 0)) {
        // The caller gave up inside a step: undo the step's mappings.
        if (!(walk->flags & (BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_PHYS))) {
            // Atomic mappings nest, so the destination, mapped last, is unmapped first.
            if (walk->flags & BLKCIPHER_WALK_DIFF)
                blkcipher_unmap_dst(walk);
            blkcipher_unmap_src(walk);
        }
        return blkcipher_walk_end(desc, walk, err);
    }
    unsigned int n = walk->nbytes - err;
    if (walk->flags & BLKCIPHER_WALK_SLOW) {
        // A bounced block must be used whole: its input was already consumed from the list and
        // could not be offered again.
        if (WARN_ON(err))
            return blkcipher_walk_end(desc, walk, -EINVAL);
        u8 *spot = blkcipher_slow_spot(walk, n, crypto_blkcipher_alignmask(desc->tfm));
        if (scatterwalk_copychunks(spot, &walk->out, n, 1))
            return blkcipher_walk_end(desc, walk, -EINVAL);
    } else {
        if (walk->flags & BLKCIPHER_WALK_COPY) {
            // The result sits in the spare page and reaches the destination only now; the n bytes
            // fit in one page because the step was clamped to both lists.
            blkcipher_map_dst(walk);
            memcpy(walk->dst.virt.addr, walk->page, n);
            blkcipher_unmap_dst(walk);
        } else if (!(walk->flags & BLKCIPHER_WALK_PHYS)) {
            if (walk->flags & BLKCIPHER_WALK_DIFF)
                blkcipher_unmap_dst(walk);
            blkcipher_unmap_src(walk);
        }
        scatterwalk_advance(&walk->in, n);
        scatterwalk_advance(&walk->out, n);
    }
    unsigned int nbytes = walk->total - n;
    scatterwalk_done(&walk->in, 0, nbytes);
    scatterwalk_done(&walk->out, 1, nbytes);
    walk->total = walk->nbytes = nbytes;
    if (!nbytes)
        return blkcipher_walk_end(desc, walk, 0);
    crypto_yield(desc->flags);
    return blkcipher_walk_next(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_done);

// The caller must have set the lists, the total and the flags beforehand. While nbytes is nonzero,
// it processes the step and calls blkcipher_walk_done.
extern "C" int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    walk->flags &= ~BLKCIPHER_WALK_PHYS;
    walk->blocksize = crypto_blkcipher_blocksize(desc->tfm);
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_virt);

// Steps are handed out as page and offset. Directly usable runs are not mapped, so the caller must
// reach the memory itself.
extern "C" int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    walk->flags |= BLKCIPHER_WALK_PHYS;
    walk->blocksize = crypto_blkcipher_blocksize(desc->tfm);
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_phys);

// For modes that work on units larger than the cipher's block; a run shorter than the unit is
// bounced, so that the unit arrives in one piece.
extern "C" int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                                         unsigned int blocksize)
{
    walk->flags &= ~BLKCIPHER_WALK_PHYS;
    walk->blocksize = blocksize;
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL_GPL(blkcipher_walk_virt_block);
