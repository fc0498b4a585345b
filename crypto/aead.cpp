// The AEAD front ends (algorithms that make their IV themselves, and those
// that need a generator instance around them) and the common part of AEAD
// generator templates.
#include <tovra/crypto/aead.h>
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/export.h>
#include "internal.h"
#include "aligned_key.h"
#include "report.h"

extern "C" {

// Fills in the operations of AEAD transforms, finds or builds the algorithm behind a name, and
// supplies the shared parts of generator templates. An algorithm of crypto_nivaead_type that has
// an IV cannot generate it, so crypto_lookup_aead looks for a generator instance around it and
// otherwise asks for the default one to be built. Templates make such an instance with
// aead_geniv_alloc, and its transforms hold an inner AEAD from aead_geniv_init to aead_geniv_exit.
// The base pointer ties this together: it is the transform itself for a plain AEAD and the inner
// one for a generator.
static int setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    unsigned long alignmask = crypto_aead_alignmask(tfm);
    // The algorithm's setkey may rely on its alignmask, so a misaligned key goes through an
    // aligned copy, allocated without sleeping.
    if ((unsigned long)key & alignmask)
        return crypto_setkey_aligned_copy(tfm, key, keylen, alignmask, GFP_ATOMIC,
                                          crypto_aead_alg(tfm)->setkey);
    return crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
}

static unsigned int crypto_aead_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    return alg->cra_ctxsize;
}

// Stands in for both generating directions, so the function pointers are not null when an
// algorithm lacks them.
static int no_givcrypt(struct aead_givcrypt_request *req)
{
    return -ENOSYS;
}

// With no IV to make, the plain request embedded in the generating one is all there is to run.
static int aead_null_givencrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_encrypt(&req->areq);
}

static int aead_null_givdecrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_decrypt(&req->areq);
}

static int crypto_init_aead_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
    struct aead_tfm *crt = &tfm->crt_aead;
    // With 4096-byte pages the limit is 512 for the larger of the two sizes: 512 passes and 513
    // fails.
    if (max(alg->maxauthsize, alg->ivsize) > PAGE_SIZE / 8)
        return -EINVAL;
    // A generator instance forwards keys to its inner AEAD.
    crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV ? alg->setkey : setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt ?: no_givcrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
    // A plain transform is its own base; aead_geniv_init replaces this with the inner AEAD.
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    crt->authsize = alg->maxauthsize;
    return 0;
}

// Without an IV the generating calls are plain ones; with one, they belong
// to the generator instance, and a transform made of the bare algorithm
// answers -ENOSYS rather than calling nothing.
static int crypto_init_nivaead_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
    struct aead_tfm *crt = &tfm->crt_aead;
    if (max(alg->maxauthsize, alg->ivsize) > PAGE_SIZE / 8)
        return -EINVAL;
    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    if (!alg->ivsize) {
        crt->givencrypt = aead_null_givencrypt;
        crt->givdecrypt = aead_null_givdecrypt;
    } else {
        crt->givencrypt = no_givcrypt;
        crt->givdecrypt = no_givcrypt;
    }
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    crt->authsize = alg->maxauthsize;
    return 0;
}

static void aead_show(struct seq_file *m, struct crypto_alg *alg, const char *type,
                      const char *geniv)
{
    struct aead_alg *aead = &alg->cra_aead;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "ivsize       : %u\n", aead->ivsize);
    seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
    seq_printf(m, "geniv        : %s\n", geniv);
}

static void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg)
{
    aead_show(m, alg, "aead", alg->cra_aead.geniv ?: "<built-in>");
}

static void crypto_nivaead_show(struct seq_file *m, struct crypto_alg *alg)
{
    aead_show(m, alg, "nivaead", alg->cra_aead.geniv ?: "(null)");
}

static int aead_report(struct sk_buff *skb, struct crypto_alg *alg, const char *type,
                       const char *geniv)
{
    // The record is passed on whole, and strlcpy does not fill the rest of a field after the
    // string, so it starts zeroed.
    struct crypto_report_aead r = {};
    strlcpy(r.type, type, sizeof(r.type));
    strlcpy(r.geniv, geniv, sizeof(r.geniv));
    r.blocksize = alg->cra_blocksize;
    r.maxauthsize = alg->cra_aead.maxauthsize;
    r.ivsize = alg->cra_aead.ivsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_AEAD, sizeof(r), &r);
}

static int crypto_aead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return aead_report(skb, alg, "aead", alg->cra_aead.geniv ?: "<built-in>");
}

static int crypto_nivaead_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return aead_report(skb, alg, "nivaead", alg->cra_aead.geniv ?: "");
}

// Asks for an instance of the generator that alg names. crypto_lookup_aead hands the result on as
// an error pointer, and -EAGAIN makes crypto_alloc_aead look the name up again.
static int crypto_nivaead_default(struct crypto_alg *alg, u32 type, u32 mask)
{
    // An AEAD with an IV and no generator names its generator itself.
    return crypto_build_default_geniv(alg, alg->cra_aead.geniv,
                                      CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
                                      CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV, type, mask);
}

// Replaces whatever type the caller gave with AEAD and drops the generator bit; the other flags
// pass through.
static u32 aead_type(u32 type)
{
    return (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD;
}

// The counterpart of aead_type: the whole type field must match, while the generator bit is left
// out of the comparison, so a caller cannot select on it.
static u32 aead_mask(u32 mask)
{
    return (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_MASK;
}

} // extern "C"

extern "C" const struct crypto_type crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_aead_ops,
    .show = crypto_aead_show,
    .report = crypto_aead_report,
};
EXPORT_SYMBOL_GPL(crypto_aead_type);

extern "C" const struct crypto_type crypto_nivaead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_nivaead_ops,
    .show = crypto_nivaead_show,
    .report = crypto_nivaead_report,
};
EXPORT_SYMBOL_GPL(crypto_nivaead_type);

// Checks the size, lets the algorithm refuse it, and only then records it, so a failure leaves the
// old size in force. With a maxauthsize of 16, 12 goes on to the algorithm and 17 is refused here.
extern "C" int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
    if (authsize > crypto_aead_alg(tfm)->maxauthsize)
        return -EINVAL;
    struct crypto_aead *base = crypto_aead_crt(tfm)->base;
    if (crypto_aead_alg(tfm)->setauthsize) {
        if (int err = crypto_aead_alg(tfm)->setauthsize(base, authsize))
            return err;
    }
    // For a generator these are two transforms and both must agree on the size; for a plain AEAD
    // both lines write the same field.
    crypto_aead_crt(base)->authsize = authsize;
    crypto_aead_crt(tfm)->authsize = authsize;
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_aead_setauthsize);

// Returns an algorithm that can be used as it is, or an error pointer. On success the caller owns
// a reference and must drop it with crypto_mod_put or pass it to a transform.
extern "C" struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;
    // Usable at once: either a full AEAD, or one without an IV, for which there is nothing to
    // generate.
    if (alg->cra_type == &crypto_aead_type || !alg->cra_aead.ivsize)
        return alg;
    crypto_mod_put(alg);

    // The bare algorithm came up, so look again with the tested bit out of the comparison; an
    // instance then turns up whatever the state of its tests.
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg))
        return alg;
    if (alg->cra_type == &crypto_aead_type) {
        // Applies the caller's own terms for the tested bit, which the second lookup ignored. If
        // the bit is clear in both type and mask, ~mask contributes 1: a tested instance gives 1 ^
        // 0 ^ 1 = 0 and is accepted, an untested one gives 0 ^ 0 ^ 1 = 1 and is refused. If only
        // the mask has the bit, the outcome is reversed.
        if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            return (struct crypto_alg *)ERR_PTR(-ENOENT);
        }
        return alg;
    }
    if (!alg->cra_aead.ivsize)
        return alg;
    return (struct crypto_alg *)ERR_PTR(crypto_nivaead_default(alg, type, mask));
}
EXPORT_SYMBOL_GPL(crypto_lookup_aead);

// Ties a spawn to the named AEAD. spawn->base.inst must already be set, since it is read here.
// There is no retry: an -EAGAIN from the lookup goes back to the caller.
extern "C" int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type,
                                u32 mask)
{
    type = aead_type(type);
    mask = aead_mask(mask);
    struct crypto_alg *alg = crypto_lookup_aead(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);
    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    // The reference from the lookup is dropped whether or not the spawn was set up.
    crypto_mod_put(alg);
    return err;
}
EXPORT_SYMBOL_GPL(crypto_grab_aead);

extern "C" struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
    type = aead_type(type);
    mask = aead_mask(mask);
    // Only -EAGAIN goes round again; other errors end the loop, and a pending signal ends it with
    // -EINTR so that a waiting task can be interrupted.
    for (;;) {
        int err;
        struct crypto_alg *alg = crypto_lookup_aead(alg_name, type, mask);
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return __crypto_aead_cast(tfm);
            // On success the reference stays with the new transform; without one it has to be
            // dropped here.
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (struct crypto_aead *)ERR_PTR(err);
        if (signal_pending_flag(current))
            return (struct crypto_aead *)ERR_PTR(-EINTR);
    }
}
EXPORT_SYMBOL_GPL(crypto_alloc_aead);

// Builds the common part of a generator instance around an existing AEAD. The caller's template
// still has to add its own givencrypt and givdecrypt, as crypto_init_aead_ops puts no_givcrypt
// where they are null.
extern "C" struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl,
                                                    struct rtattr **tb, u32 type, u32 mask)
{
    struct crypto_attr_type *algt;
    struct crypto_instance *inst = crypto_geniv_instance_start(
        tb, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV, type, mask, CRYPTO_ALG_TYPE_AEAD,
        CRYPTO_ALG_TYPE_MASK, &algt);
    if (IS_ERR(inst))
        return inst;
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
    struct crypto_alg *alg = spawn->alg;
    int err = -EINVAL;
    // The generator bit in the mask marks a request for the default generator, which only the
    // template named by the algorithm may serve.
    bool is_default = algt->mask & CRYPTO_ALG_GENIV;
    if (!alg->cra_aead.ivsize)
        goto drop;
    if (is_default && (!alg->cra_aead.geniv || strcmp(tmpl->name, alg->cra_aead.geniv)))
        goto drop;
    err = crypto_geniv_instance_names(inst, tmpl, alg, is_default);
    if (err)
        goto drop;

    // Of the inner algorithm's flags only the asynchronous one is inherited, because callers of
    // the instance must expect late completion too.
    inst->alg.cra_flags = CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV;
    inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    inst->alg.cra_alignmask = alg->cra_alignmask;
    inst->alg.cra_type = &crypto_aead_type;
    inst->alg.cra_aead.ivsize = alg->cra_aead.ivsize;
    inst->alg.cra_aead.maxauthsize = alg->cra_aead.maxauthsize;
    inst->alg.cra_aead.geniv = alg->cra_aead.geniv;
    inst->alg.cra_aead.setkey = alg->cra_aead.setkey;
    inst->alg.cra_aead.setauthsize = alg->cra_aead.setauthsize;
    inst->alg.cra_aead.encrypt = alg->cra_aead.encrypt;
    inst->alg.cra_aead.decrypt = alg->cra_aead.decrypt;
    return inst;

// From here on the instance holds a spawn, so every failure must release that as well as the
// memory.
drop:
    crypto_drop_spawn(spawn);
    kfree(inst);
    return (struct crypto_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(aead_geniv_alloc);

extern "C" void aead_geniv_free(struct crypto_instance *inst)
{
    // The spawn lives inside the instance, so it is dropped before the memory goes.
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}
EXPORT_SYMBOL_GPL(aead_geniv_free);

extern "C" int aead_geniv_init(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    struct crypto_tfm *inner = crypto_spawn_tfm((struct crypto_spawn *)crypto_instance_ctx(inst),
                                                CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(inner))
        return PTR_ERR(inner);
    struct crypto_aead *aead = __crypto_aead_cast(inner);
    tfm->crt_aead.base = aead;
    // Added to rather than assigned, so request space the template has already claimed for itself
    // is kept.
    tfm->crt_aead.reqsize += crypto_aead_reqsize(aead);
    return 0;
}
EXPORT_SYMBOL_GPL(aead_geniv_init);

extern "C" void aead_geniv_exit(struct crypto_tfm *tfm)
{
    // The base is the inner AEAD that aead_geniv_init created, not this transform.
    crypto_free_aead(tfm->crt_aead.base);
}
EXPORT_SYMBOL_GPL(aead_geniv_exit);
