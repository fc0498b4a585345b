// The asynchronous block-cipher walk: pages and offsets only. A block that
// straddles pages or lies misaligned is bounced through a buffer that is
// written back to its place when the request completes.
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/hardirq.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {

// Steps through a request's input and output scatterlists together and hands the caller one run at
// a time as page and offset pairs, without mapping anything. ablkcipher_walk_phys starts the walk;
// after each run the caller passes ablkcipher_walk_done the count of bytes it left undone, and the
// next run is set up until walk->nbytes is zero. Bounced blocks collect on walk->buffers, and
// __ablkcipher_walk_complete writes them out and frees them. The scatterlists, the total and that
// buffer list must be set up before the start.
static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

// Ends the walk for success and failure alike: zero in walk->nbytes tells the caller there is no
// further run. Blocks already on walk->buffers stay there for __ablkcipher_walk_complete.
static int ablkcipher_walk_end(struct ablkcipher_request *req, struct ablkcipher_walk *walk,
                               int err)
{
    walk->total = walk->nbytes = 0;
    // A misaligned IV was worked on in a copy, so its final value must go back to the request
    // before the copy is freed.
    if (walk->iv != req->info)
        memcpy(req->info, walk->iv, req->base.tfm->crt_ablkcipher.ivsize);
    kfree(walk->iv_buffer);
    walk->iv_buffer = nullptr;
    return err;
}

// The output moves on by a bounced block; the block itself is written when
// the request completes.
static void ablkcipher_done_slow(struct ablkcipher_walk *walk, unsigned int n)
{
    for (;;) {
        struct scatterlist *sg = walk->out.sg;
        // With 6 bytes left in this entry and n at 16, the other 10 are taken from the entries
        // that follow.
        unsigned int left = sg->offset + sg->length - walk->out.offset;
        if (n <= left) {
            scatterwalk_advance(&walk->out, n);
            return;
        }
        n -= left;
        struct scatterlist *next = scatterwalk_sg_next(sg);
        if (!next) {
            walk->out.offset = sg->offset + sg->length;
            return;
        }
        scatterwalk_start(&walk->out, next);
    }
}

static int ablkcipher_next_slow(struct ablkcipher_request *req, struct ablkcipher_walk *walk,
                                unsigned int bsize, unsigned int alignmask)
{
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
    unsigned int n = ALIGN(sizeof(struct ablkcipher_buffer), alignmask + 1);
    // Room for the block and for shifting it to a suitable spot. With bsize 16 and alignmask 15
    // this adds 48 - 16 = 32 bytes to the rounded header, plus 15 & ~7 = 8 if the context
    // alignment is 8.
    n += aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(crypto_tfm_ctx_alignment() - 1));
    auto *p = (struct ablkcipher_buffer *)kmalloc(n, GFP_ATOMIC);
    if (!p)
        return ablkcipher_walk_end(req, walk, -ENOMEM);
    u8 *spot = (u8 *)ALIGN((unsigned long)(p + 1), alignmask + 1);
    spot = crypto_walk_spot(spot, bsize);
    p->len = bsize;
    p->data = spot;
    // Keep the block's place in the output now, because ablkcipher_walk_done moves walk->out past
    // it before anything is written.
    p->dst = walk->out;
    // A block the source ran out for was never handed out: it must not
    // reach the output when the request completes.
    if (scatterwalk_copychunks(spot, &walk->in, bsize, 0)) {
        kfree(p);
        return ablkcipher_walk_end(req, walk, -EINVAL);
    }
    list_add_tail(&p->entry, &walk->buffers);
    walk->nbytes = bsize;
    walk->flags |= ABLKCIPHER_WALK_SLOW;
    // Source and destination are the same spot, so the cipher works in place on the copy.
    walk->src.page = walk->dst.page = virt_to_page(spot);
    walk->src.offset = walk->dst.offset = offset_in_page(spot);
    return 0;
}

static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
    struct crypto_tfm *tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int n = walk->total;
    // A zero total does not get here, so this is a tail shorter than one block.
    if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
        req->base.flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
        return ablkcipher_walk_end(req, walk, -EINVAL);
    }
    walk->flags &= ~ABLKCIPHER_WALK_SLOW;
    unsigned int bsize = min(walk->blocksize, n);
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);
    // The run need not be a multiple of the block size. With 20 contiguous bytes and 16-byte
    // blocks the caller gets 20, does 16 and reports 4 left; the next call finds a run of 4, less
    // than a block, and bounces it.
    if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) ||
        !scatterwalk_aligned(&walk->out, alignmask))
        return ablkcipher_next_slow(req, walk, bsize, alignmask);
    walk->nbytes = n;
    walk->src.page = scatterwalk_page(&walk->in);
    walk->src.offset = offset_in_page(walk->in.offset);
    walk->dst.page = scatterwalk_page(&walk->out);
    walk->dst.offset = offset_in_page(walk->out.offset);
    return 0;
}

static int ablkcipher_walk_first(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
    struct crypto_tfm *tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;
    walk->nbytes = walk->total;
    // An empty request succeeds with walk->nbytes at zero and its IV untouched.
    if (unlikely(!walk->total))
        return 0;
    walk->iv_buffer = nullptr;
    walk->iv = (u8 *)req->info;
    if (unlikely((unsigned long)walk->iv & alignmask)) {
        if (int err = crypto_walk_copy_iv(&walk->iv_buffer, &walk->iv, walk->blocksize,
                                          tfm->crt_ablkcipher.ivsize, alignmask)) {
            walk->total = walk->nbytes = 0;
            return err;
        }
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    return ablkcipher_walk_next(req, walk);
}

} // extern "C"

extern "C" void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
    struct ablkcipher_buffer *p, *tmp;
    // The safe form of the loop is needed because each entry is freed inside it.
    list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
        scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
        list_del(&p->entry);
        kfree(p);
    }
}
EXPORT_SYMBOL_GPL(__ablkcipher_walk_complete);

extern "C" int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk,
                                    int err)
{
    if (unlikely(err < 0))
        return ablkcipher_walk_end(req, walk, err);
    // A non-negative err is the number of bytes not processed, and must not exceed walk->nbytes.
    unsigned int n = walk->nbytes - err;
    if (walk->flags & ABLKCIPHER_WALK_SLOW) {
        // A bounced block has to be processed whole, since its input has already been consumed.
        // For the same reason only the output moves on below.
        if (WARN_ON(err))
            return ablkcipher_walk_end(req, walk, -EINVAL);
        ablkcipher_done_slow(walk, n);
    } else {
        scatterwalk_advance(&walk->in, n);
        scatterwalk_advance(&walk->out, n);
    }
    unsigned int nbytes = walk->total - n;
    scatterwalk_done(&walk->in, 0, nbytes);
    scatterwalk_done(&walk->out, 1, nbytes);
    walk->total = walk->nbytes = nbytes;
    if (!nbytes)
        return ablkcipher_walk_end(req, walk, 0);
    crypto_yield(req->base.flags);
    return ablkcipher_walk_next(req, walk);
}
EXPORT_SYMBOL_GPL(ablkcipher_walk_done);

extern "C" int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
    walk->blocksize = crypto_tfm_alg_blocksize(req->base.tfm);
    return ablkcipher_walk_first(req, walk);
}
EXPORT_SYMBOL_GPL(ablkcipher_walk_phys);
