// The asynchronous hash front end: the adapter that serves a synchronous
// hash through the asynchronous calls, the aligned-result bounce, and the
// default finup of native implementations.
#include <tovra/crypto/internal/hash.h>
#include <tovra/kernel.h>
#include <tovra/seq_file.h>
#include <tovra/export.h>
#include "internal.h"
#include "aligned_key.h"
#include "report.h"

// The bounce of a request's result while an operation runs. The default
// finup bounces inside the entry point's bounce of a misaligned result, so
// each state keeps the one it covers.
struct ahash_request_priv {
    // The caller's completion and, below, its data; both are replaced in the request while the
    // bounce is in place.
    crypto_completion_t complete;
    void *data;
    u8 *result;     // the caller's
    void *outer;    // the request's bounce state before this one
    // Holds the bounced digest. The aligned start is worked out inside it, so the digest may begin
    // some bytes in.
    void *ubuf[] CRYPTO_MINALIGN_ATTR;
};

extern "C" {

// The default until crypto_ahash_init_tfm finds that the algorithm has a setkey; the export and
// import stubs below work the same way.
static int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    return -ENOSYS;
}

static int ahash_no_export(struct ahash_request *req, void *out)
{
    return -ENOSYS;
}

static int ahash_no_import(struct ahash_request *req, const void *in)
{
    return -ENOSYS;
}

// The adapter: the request context is a synchronous descriptor, the
// transform's context a pointer to the synchronous transform.
static struct crypto_shash *adapter_shash(struct ahash_request *req)
{
    return *(struct crypto_shash **)crypto_ahash_ctx(crypto_ahash_reqtfm(req));
}

// Prepares the descriptor for calls that may be the first on a request or may carry new flags. It
// sets only the transform and the flags, so a hash state already behind them survives, which
// shash_async_finup depends on.
static struct shash_desc *adapter_desc(struct ahash_request *req)
{
    auto *desc = (struct shash_desc *)ahash_request_ctx(req);
    desc->tfm = adapter_shash(req);
    desc->flags = req->base.flags;
    return desc;
}

static int shash_async_init(struct ahash_request *req)
{
    return crypto_shash_init(adapter_desc(req));
}

// Uses the descriptor as it stands, so an init or import must have filled it in before; the same
// goes for final and export.
static int shash_async_update(struct ahash_request *req)
{
    return shash_ahash_update(req, (struct shash_desc *)ahash_request_ctx(req));
}

static int shash_async_final(struct ahash_request *req)
{
    return crypto_shash_final((struct shash_desc *)ahash_request_ctx(req), req->result);
}

static int shash_async_finup(struct ahash_request *req)
{
    return shash_ahash_finup(req, adapter_desc(req));
}

static int shash_async_digest(struct ahash_request *req)
{
    return shash_ahash_digest(req, adapter_desc(req));
}

// The key is kept by the inner synchronous transform, not by the adapter.
static int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_shash_setkey(*(struct crypto_shash **)crypto_ahash_ctx(tfm), key, keylen);
}

static int shash_async_export(struct ahash_request *req, void *out)
{
    return crypto_shash_export((struct shash_desc *)ahash_request_ctx(req), out);
}

static int shash_async_import(struct ahash_request *req, const void *in)
{
    return crypto_shash_import(adapter_desc(req), in);
}

static void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
    crypto_free_shash(*(struct crypto_shash **)crypto_tfm_ctx(tfm));
}

// Makes an asynchronous transform out of a synchronous algorithm by creating an inner transform of
// the same algorithm and pointing the operations at the adapter functions.
static int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
    struct crypto_alg *calg = tfm->__crt_alg;
    struct shash_alg *alg = __crypto_shash_alg(calg);
    struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
    // The inner transform needs its own reference to the algorithm, besides the one behind tfm; it
    // is given back if the creation fails.
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    auto *shash = (struct crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return PTR_ERR(shash);
    }
    *(struct crypto_shash **)crypto_tfm_ctx(tfm) = shash;
    // Set only once the inner transform is stored, since the exit function frees whatever the
    // context points to.
    tfm->exit = crypto_exit_shash_ops_async;
    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;
    // Optional operations are installed only where the algorithm has them, so the -ENOSYS stubs
    // set earlier stay in place otherwise.
    if (alg->setkey)
        crt->setkey = shash_async_setkey;
    if (alg->export_)
        crt->export_ = shash_async_export;
    if (alg->import)
        crt->import = shash_async_import;
    // The request context must hold the descriptor and the hash state that follows it.
    crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
    return 0;
}

// The result bounce: an aligned digest buffer behind the saved request.
static int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt)
{
    struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    unsigned int ds = crypto_ahash_digestsize(tfm);
    gfp_t gfp = req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP ? GFP_KERNEL : GFP_ATOMIC;
    // The extra term covers alignment beyond that of a context: with alignmask 15 and a context
    // alignment of 8 it adds 15 & ~7 = 8 bytes. If the allocation fails, the request is still
    // unchanged.
    auto *priv = (struct ahash_request_priv *)kmalloc(
        sizeof(struct ahash_request_priv) + ds + (alignmask & ~(crypto_tfm_ctx_alignment() - 1)),
        gfp);
    if (!priv)
        return -ENOMEM;
    priv->result = req->result;
    priv->complete = req->base.complete;
    priv->data = req->base.data;
    priv->outer = req->priv;
    // From here the operation writes its digest into the bounce.
    req->result = PTR_ALIGN((u8 *)priv->ubuf, alignmask + 1);
    req->base.complete = cplt;
    // The completion functions get back to the request through this field, so it must point to the
    // request while the bounce is active.
    req->base.data = req;
    // Bounces stack: a misaligned finup served by ahash_def_finup has one from crypto_ahash_op and
    // a second inside it. The inner digest is copied to the outer buffer, and from there to the
    // caller.
    req->priv = priv;
    return 0;
}

// Takes off the innermost bounce and puts back what it covered, which may be the caller's values
// or those of an outer bounce. The buffer is zeroed as it is freed because it has held a digest.
static void ahash_restore_req(struct ahash_request *req)
{
    auto *priv = (struct ahash_request_priv *)req->priv;
    req->result = priv->result;
    req->base.complete = priv->complete;
    req->base.data = priv->data;
    req->priv = priv->outer;
    kzfree(priv);
}

// Done with the bounce unless the operation goes on in the background.
static bool ahash_finish_bounce(struct ahash_request *req, int err)
{
    // The operation is still using the buffer; its completion will come back here to finish.
    if (err == -EINPROGRESS || err == -EBUSY)
        return false;
    auto *priv = (struct ahash_request_priv *)req->priv;
    // Copy before restoring, as the restore changes req->result and frees the buffer. A failed
    // operation leaves the caller's result unwritten.
    if (!err)
        memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    ahash_restore_req(req);
    return true;
}

static void ahash_op_unaligned_done(struct crypto_async_request *base, int err)
{
    auto *req = (struct ahash_request *)base->data;
    // The restore has put the covered completion back into the request, so the call below reaches
    // the caller or the next bounce outwards.
    if (ahash_finish_bounce(req, err))
        req->base.complete(&req->base, err);
}

// Runs op directly if the result is aligned, otherwise through a bounce. An operation that
// finishes at once is cleaned up here and its result returned without a completion call; one that
// goes on in the background is left to ahash_op_unaligned_done.
static int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *))
{
    if (!((unsigned long)req->result & crypto_ahash_alignmask(crypto_ahash_reqtfm(req))))
        return op(req);
    if (int err = ahash_save_req(req, ahash_op_unaligned_done))
        return err;
    int err = op(req);
    ahash_finish_bounce(req, err);
    return err;
}

// Default finup: update, then final into the bounce. Either step may
// finish later; the caller's completion runs once, after the last.
static void ahash_def_finup_done2(struct crypto_async_request *base, int err)
{
    auto *req = (struct ahash_request *)base->data;
    if (ahash_finish_bounce(req, err))
        req->base.complete(&req->base, err);
}

// The second half of the default finup, reached straight from ahash_def_finup or later from
// ahash_def_finup_done1. An error from update skips final but still takes the bounce off.
static int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
    if (!err) {
        // Must be changed before final starts, since final may complete in the background and must
        // not enter the first step's completion again.
        req->base.complete = ahash_def_finup_done2;
        // This can run inside a completion, where sleeping is not allowed.
        req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
        err = crypto_ahash_reqtfm(req)->final(req);
    }
    ahash_finish_bounce(req, err);
    return err;
}

static void ahash_def_finup_done1(struct crypto_async_request *base, int err)
{
    auto *req = (struct ahash_request *)base->data;
    // Only a notice that the update is under way; final has to wait for its real end.
    if (err == -EINPROGRESS || err == -EBUSY)
        return;
    err = ahash_def_finup_finish1(req, err);
    // If final is still running, ahash_def_finup_done2 calls the completion instead, so it is not
    // called twice.
    if (err != -EINPROGRESS && err != -EBUSY)
        req->base.complete(&req->base, err);
}

// Bounces even an aligned result, because saving the request is also what lets the two steps put
// their own completions in it.
static int ahash_def_finup(struct ahash_request *req)
{
    if (int err = ahash_save_req(req, ahash_def_finup_done1))
        return err;
    int err = crypto_ahash_reqtfm(req)->update(req);
    if (err == -EINPROGRESS || err == -EBUSY)
        return err;
    return ahash_def_finup_finish1(req, err);
}

// The stubs go in first, since both the adapter and the native branch override them only for
// operations the algorithm has.
static int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
    hash->setkey = ahash_nosetkey;
    hash->export_ = ahash_no_export;
    hash->import = ahash_no_import;
    if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
        return crypto_init_shash_ops_async(tfm);
    struct ahash_alg *alg = crypto_ahash_alg(hash);
    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    // Finup is optional for a native algorithm: update followed by final replaces it.
    hash->finup = alg->finup ?: ahash_def_finup;
    hash->digest = alg->digest;
    if (alg->setkey)
        hash->setkey = alg->setkey;
    if (alg->export_)
        hash->export_ = alg->export_;
    if (alg->import)
        hash->import = alg->import;
    return 0;
}

// The adapter's context is just the pointer to the inner transform; a native one needs its own
// context and room to align it.
static unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
    if (alg->cra_type != &crypto_ahash_type)
        return sizeof(struct crypto_shash *);
    return alg->cra_ctxsize + (alg->cra_alignmask & ~(crypto_tfm_ctx_alignment() - 1));
}

static void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

static int crypto_ahash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return crypto_report_hash_put(skb, "ahash", alg->cra_blocksize,
                                  __crypto_hash_alg_common(alg)->digestsize);
}

// Common checks and marking before registration. With 4096-byte pages the digest and the state may
// each be up to 512 bytes. The type pointer set here is what later separates native algorithms
// from those that need the adapter.
static int ahash_prepare_alg(struct ahash_alg *alg)
{
    struct crypto_alg *base = &alg->halg.base;
    if (alg->halg.digestsize > PAGE_SIZE / 8 || alg->halg.statesize > PAGE_SIZE / 8)
        return -EINVAL;
    base->cra_type = &crypto_ahash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
    return 0;
}

} // extern "C"

// Algorithms of another type can come through these callbacks too, which is why the size and init
// functions compare cra_type.
extern "C" const struct crypto_type crypto_ahash_type = {
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .report = crypto_ahash_report,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~(u32)CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = offsetof(struct crypto_ahash, base),
};
EXPORT_SYMBOL_GPL(crypto_ahash_type);

extern "C" int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes;
    // nbytes has two roles: a positive value is the length of the mapped piece, and what the hash
    // returns goes to crypto_hash_walk_done, which gives the next length, zero at the end or an
    // error.
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
    return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_update);

extern "C" int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    // An empty message has no last piece to pass to finup, so the hash is closed directly.
    if (!nbytes)
        return crypto_shash_final(desc, req->result);
    while (nbytes > 0) {
        // The last piece goes through finup, which also writes the digest; the earlier ones are
        // plain updates.
        nbytes = crypto_hash_walk_last(&walk)
                     ? crypto_shash_finup(desc, (const u8 *)walk.data, nbytes, req->result)
                     : crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    }
    return nbytes;
}
EXPORT_SYMBOL_GPL(shash_ahash_finup);

// A message inside the first page of its first entry is hashed in one call.
extern "C" int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
    struct scatterlist *sg = req->src;
    unsigned int nbytes = req->nbytes;
    if (nbytes) {
        unsigned int offset = offset_in_page(sg->offset);
        // The comparison is strict: with 500 bytes in the entry at offset 100, a message of 499
        // takes this path and one of 500 takes the walk, with the same digest.
        if (nbytes < min(sg->length, (unsigned int)PAGE_SIZE - offset)) {
            // An entry's offset may exceed a page: 5000 with 4096-byte pages means the second page
            // at offset 904.
            char *data = (char *)kmap_atomic(nth_page(sg_page(sg), sg->offset >> PAGE_SHIFT));
            int err = crypto_shash_digest(desc, (const u8 *)data + offset, nbytes, req->result);
            kunmap_atomic(data);
            // Yield only after unmapping, because code may not sleep under an atomic mapping.
            crypto_yield(desc->flags);
            return err;
        }
    }
    // A failed init is returned as it is; zero goes on to the walk.
    return crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
}
EXPORT_SYMBOL_GPL(shash_ahash_digest);

extern "C" int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    // The aligned copy is allocated with GFP_KERNEL, so a misaligned key may make this call sleep.
    if ((unsigned long)key & alignmask)
        return crypto_setkey_aligned_copy(tfm, key, keylen, alignmask, GFP_KERNEL, tfm->setkey);
    return tfm->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL_GPL(crypto_ahash_setkey);

// Like finup and digest below, this writes req->result and so goes through crypto_ahash_op for the
// alignment.
extern "C" int crypto_ahash_final(struct ahash_request *req)
{
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final);
}
EXPORT_SYMBOL_GPL(crypto_ahash_final);

extern "C" int crypto_ahash_finup(struct ahash_request *req)
{
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup);
}
EXPORT_SYMBOL_GPL(crypto_ahash_finup);

extern "C" int crypto_ahash_digest(struct ahash_request *req)
{
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest);
}
EXPORT_SYMBOL_GPL(crypto_ahash_digest);

extern "C" struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
    return (struct crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_ahash);

extern "C" int crypto_register_ahash(struct ahash_alg *alg)
{
    if (int err = ahash_prepare_alg(alg))
        return err;
    return crypto_register_alg(&alg->halg.base);
}
EXPORT_SYMBOL_GPL(crypto_register_ahash);

extern "C" int crypto_unregister_ahash(struct ahash_alg *alg)
{
    return crypto_unregister_alg(&alg->halg.base);
}
EXPORT_SYMBOL_GPL(crypto_unregister_ahash);

// The same preparation as for a plain algorithm, so an instance gets the same limits and type
// marking.
extern "C" int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
    if (int err = ahash_prepare_alg(&inst->alg))
        return err;
    return crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}
EXPORT_SYMBOL_GPL(ahash_register_instance);

extern "C" void ahash_free_instance(struct crypto_instance *inst)
{
    // The spawn is stored in the instance and has to be dropped before that memory is freed.
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(ahash_instance(inst));
}
EXPORT_SYMBOL_GPL(ahash_free_instance);

extern "C" int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn,
                                       struct hash_alg_common *alg, struct crypto_instance *inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}
EXPORT_SYMBOL_GPL(crypto_init_ahash_spawn);

extern "C" struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
    if (IS_ERR(alg))
        return (struct hash_alg_common *)ERR_CAST(alg);
    return __crypto_hash_alg_common(alg);
}
EXPORT_SYMBOL_GPL(ahash_attr_alg);
