// The synchronous block-cipher front end: key checks, the per-transform IV
// buffer, and the adapter through which a synchronous implementation
// answers the asynchronous calls.
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/kernel.h>
#include <tovra/seq_file.h>
#include <tovra/netlink.h>
#include <tovra/export.h>
#include "internal.h"
#include "aligned_key.h"
#include "report.h"

extern "C" {

// The length is checked before the alignment, so the implementation's setkey is handed lengths
// from min_keysize to max_keysize, both included. A bad length leaves its reason in crt_flags
// besides the -EINVAL.
static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_blkcipher;
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    // A key address with a bit of the alignment mask set takes the copying path: with mask 3 an
    // address ending in 6 gives 6 & 3 = 2. GFP_ATOMIC is passed so that an allocation made there
    // does not sleep.
    if ((unsigned long)key & alignmask)
        return crypto_setkey_aligned_copy(tfm, key, keylen, alignmask, GFP_ATOMIC, cipher->setkey);
    return cipher->setkey(tfm, key, keylen);
}

// Unwraps the asynchronous handle, so that both interfaces share the checks in setkey. Generator
// instances built over a synchronous cipher use it as well.
static int async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

// Runs the synchronous implementation to its end inside the call: the descriptor lives on this
// stack frame, and the result is the return value rather than a completion callback. The IV is
// passed by pointer, so a chaining value written through desc.info lands in the request's own IV
// buffer.
static int async_crypt(struct ablkcipher_request *req, bool enc)
{
    struct crypto_tfm *tfm = req->base.tfm;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    struct blkcipher_desc desc = {
        .tfm = __crypto_blkcipher_cast(tfm),
        .info = req->info,
        .flags = req->base.flags,
    };
    return (enc ? alg->encrypt : alg->decrypt)(&desc, req->dst, req->src, req->nbytes);
}

static int async_encrypt(struct ablkcipher_request *req)
{
    return async_crypt(req, true);
}

static int async_decrypt(struct ablkcipher_request *req)
{
    return async_crypt(req, false);
}

// Room for an IV is added only when the full type mask is given, the same test by which
// crypto_init_blkcipher_ops picks init_sync. The two tests must stay alike, because init_sync
// points crt->iv at these bytes.
static unsigned int crypto_blkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    struct blkcipher_alg *cipher = &alg->cra_blkcipher;
    unsigned int len = alg->cra_ctxsize;
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher->ivsize) {
        // The context is rounded up first so that the IV behind it starts aligned: ctxsize 20,
        // mask 15 and ivsize 16 give 32 + 16 = 48.
        len = ALIGN(len, (unsigned long)alg->cra_alignmask + 1);
        len += cipher->ivsize;
    }
    return len;
}

// Encryption and decryption go straight to the implementation's functions, while setkey stays the
// checking wrapper above.
static int init_sync(struct crypto_tfm *tfm)
{
    struct blkcipher_tfm *crt = &tfm->crt_blkcipher;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    // Behind the implementation's context; the context is aligned as it is
    // in crypto_tfm_ctx_aligned, and its size rounded up the same way.
    unsigned long addr = ALIGN((unsigned long)crypto_tfm_ctx(tfm), align);
    // With mask 15, a context at 0x1008 and ctxsize 20, the aligned context starts at 0x1010 and
    // the IV at 0x1010 + 32 = 0x1030. For ivsize 0 no bytes are reserved there, so crt->iv then
    // points just past the context and must not be used.
    addr += ALIGN(tfm->__crt_alg->cra_ctxsize, align);
    crt->iv = (void *)addr;
    return 0;
}

static int init_async(struct crypto_tfm *tfm)
{
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    crt->setkey = async_setkey;
    crt->encrypt = async_encrypt;
    crt->decrypt = async_decrypt;
    // The null generators are installed only for a cipher that takes no IV; for others the two
    // pointers are left as they were.
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    // The transform is its own base, as there is no inner cipher here. skcipher_geniv_init instead
    // stores a separately created cipher in this field, which skcipher_geniv_exit must free.
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

static int crypto_init_blkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    // The limit holds for both interfaces and is tested before a field is set; with 4096-byte
    // pages it is 512 bytes.
    if (tfm->__crt_alg->cra_blkcipher.ivsize > PAGE_SIZE / 8)
        return -EINVAL;
    // A mask that covers just part of the type bits counts as a request for the asynchronous
    // interface.
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK)
        return init_sync(tfm);
    return init_async(tfm);
}

static void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : blkcipher\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "min keysize  : %u\n", alg->cra_blkcipher.min_keysize);
    seq_printf(m, "max keysize  : %u\n", alg->cra_blkcipher.max_keysize);
    seq_printf(m, "ivsize       : %u\n", alg->cra_blkcipher.ivsize);
    // geniv may be null when the algorithm names no generator; the placeholder keeps a null
    // pointer away from %s.
    seq_printf(m, "geniv        : %s\n", alg->cra_blkcipher.geniv ?: "<default>");
}

static int crypto_blkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    const struct blkcipher_alg *c = &alg->cra_blkcipher;
    return crypto_report_blkcipher_put(skb, "blkcipher", c->geniv ?: "<default>",
                                       alg->cra_blocksize, c->min_keysize, c->max_keysize,
                                       c->ivsize);
}

} // extern "C"

extern "C" const struct crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .init = crypto_init_blkcipher_ops,
    .show = crypto_blkcipher_show,
    .report = crypto_blkcipher_report,
};
EXPORT_SYMBOL_GPL(crypto_blkcipher_type);

// Checks the request, looks up the inner algorithm and ties it to a new instance through a spawn.
// On success the caller owns the instance and has to drop the spawn and free the memory; on
// failure it gets an error pointer, nothing is left allocated and *algtp is not written.
struct crypto_instance *crypto_geniv_instance_start(struct rtattr **tb, u32 want, u32 type,
                                                    u32 mask, u32 tnum, u32 tmask,
                                                    struct crypto_attr_type **algtp)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    // Only bits set in the request's mask are compared, so a mask of 0 accepts whatever type was
    // asked for.
    if ((algt->type ^ want) & algt->mask)
        return (struct crypto_instance *)ERR_PTR(-EINVAL);
    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return (struct crypto_instance *)ERR_CAST(name);

    // One zeroed block holds the instance and, directly behind it as its context, the spawn; a
    // single kfree releases both.
    auto *inst = (struct crypto_instance *)kzalloc(
        sizeof(struct crypto_instance) + sizeof(struct crypto_spawn), GFP_KERNEL);
    if (!inst)
        return (struct crypto_instance *)ERR_PTR(-ENOMEM);
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
    // Must come before the lookup mask is built below, so that a demand for a synchronous
    // implementation carries through to the lookup.
    mask |= crypto_requires_sync(algt->type, algt->mask);
    type = (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | tnum;
    // The GENIV bit is cleared in type but set in mask, so the lookup insists on an algorithm
    // whose GENIV flag is off.
    mask = (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | tmask | CRYPTO_ALG_GENIV;
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    int err = IS_ERR(alg) ? PTR_ERR(alg) : 0;
    if (!err) {
        err = crypto_init_spawn(spawn, alg, inst, mask);
        // The lookup's reference is given back whether or not the spawn could be set up. After a
        // failed lookup alg is an error pointer, and this block is skipped.
        crypto_mod_put(alg);
    }
    if (err) {
        kfree(inst);
        return (struct crypto_instance *)ERR_PTR(err);
    }
    *algtp = algt;
    return inst;
}

int crypto_geniv_instance_names(struct crypto_instance *inst, struct crypto_template *tmpl,
                                struct crypto_alg *alg, bool is_default)
{
    // A default generator takes over the cipher's own names, so that users asking for the plain
    // cipher name can find it.
    if (is_default) {
        memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
        memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
        return 0;
    }
    // Template "seqiv" over "cbc(aes)" gives "seqiv(cbc(aes))". snprintf returns the length the
    // full text needs, so a result equal to the limit already means that the name was cut.
    if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name, alg->cra_name) >=
            CRYPTO_MAX_ALG_NAME ||
        snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                 alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

// The common part of IV-generator templates: an instance of type givcipher
// around a block cipher without a generator.
extern "C" struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl,
                                                        struct rtattr **tb, u32 type, u32 mask)
{
    struct crypto_attr_type *algt;
    struct crypto_instance *inst = crypto_geniv_instance_start(
        tb, CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV, type, mask, CRYPTO_ALG_TYPE_BLKCIPHER,
        CRYPTO_ALG_TYPE_BLKCIPHER_MASK, &algt);
    if (IS_ERR(inst))
        return inst;
    auto *spawn = (struct crypto_skcipher_spawn *)crypto_instance_ctx(inst);
    struct crypto_alg *alg = crypto_skcipher_spawn_alg(spawn);
    struct ablkcipher_alg balg;
    // A synchronous cipher's functions take a blkcipher_desc, not a request, so the adapters above
    // stand in for them; an asynchronous cipher's functions are copied as they are.
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER) {
        balg.ivsize = alg->cra_blkcipher.ivsize;
        balg.min_keysize = alg->cra_blkcipher.min_keysize;
        balg.max_keysize = alg->cra_blkcipher.max_keysize;
        balg.setkey = async_setkey;
        balg.encrypt = async_encrypt;
        balg.decrypt = async_decrypt;
        balg.geniv = alg->cra_blkcipher.geniv;
    } else {
        balg.ivsize = alg->cra_ablkcipher.ivsize;
        balg.min_keysize = alg->cra_ablkcipher.min_keysize;
        balg.max_keysize = alg->cra_ablkcipher.max_keysize;
        balg.setkey = alg->cra_ablkcipher.setkey;
        balg.encrypt = alg->cra_ablkcipher.encrypt;
        balg.decrypt = alg->cra_ablkcipher.decrypt;
        balg.geniv = alg->cra_ablkcipher.geniv;
    }

    int err = -EINVAL;
    bool is_default = algt->mask & CRYPTO_ALG_GENIV;
    // A generator has nothing to produce for a cipher without an IV, hence -EINVAL.
    if (!balg.ivsize)
        goto drop;
    // The default generator of the cipher is only the template it names.
    if (is_default) {
        if (!balg.geniv)
            balg.geniv = crypto_default_geniv(alg);
        // Set ahead of the comparison, so that a template other than the named one fails with
        // -EAGAIN rather than -EINVAL.
        err = -EAGAIN;
        if (strcmp(tmpl->name, balg.geniv))
            goto drop;
    }
    err = crypto_geniv_instance_names(inst, tmpl, alg, is_default);
    if (err)
        goto drop;

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV;
    // Of the inner cipher's flags only the ASYNC bit is passed on; the type and GENIV bits are the
    // instance's own.
    inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    inst->alg.cra_alignmask = alg->cra_alignmask;
    inst->alg.cra_type = &crypto_givcipher_type;
    inst->alg.cra_ablkcipher.ivsize = balg.ivsize;
    inst->alg.cra_ablkcipher.min_keysize = balg.min_keysize;
    inst->alg.cra_ablkcipher.max_keysize = balg.max_keysize;
    inst->alg.cra_ablkcipher.geniv = balg.geniv;
    inst->alg.cra_ablkcipher.setkey = balg.setkey;
    inst->alg.cra_ablkcipher.encrypt = balg.encrypt;
    inst->alg.cra_ablkcipher.decrypt = balg.decrypt;
    return inst;

drop:
    // The spawn lies inside the instance's memory, so it has to be dropped before the kfree.
    crypto_drop_skcipher(spawn);
    kfree(inst);
    return (struct crypto_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(skcipher_geniv_alloc);

// Undoes a successful skcipher_geniv_alloc, in the same order as its failure path.
extern "C" void skcipher_geniv_free(struct crypto_instance *inst)
{
    crypto_drop_skcipher((struct crypto_skcipher_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}
EXPORT_SYMBOL_GPL(skcipher_geniv_free);

extern "C" int skcipher_geniv_init(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    struct crypto_ablkcipher *cipher =
        crypto_spawn_skcipher((struct crypto_skcipher_spawn *)crypto_instance_ctx(inst));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);
    // The transform keeps the inner cipher until skcipher_geniv_exit. Its request size is added,
    // not assigned, so space already counted for the generator's own use is kept.
    tfm->crt_ablkcipher.base = cipher;
    tfm->crt_ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
    return 0;
}
EXPORT_SYMBOL_GPL(skcipher_geniv_init);

extern "C" void skcipher_geniv_exit(struct crypto_tfm *tfm)
{
    crypto_free_ablkcipher(tfm->crt_ablkcipher.base);
}
EXPORT_SYMBOL_GPL(skcipher_geniv_exit);
