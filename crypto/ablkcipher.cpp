// The asynchronous block-cipher and IV-generator front ends, and the lookup
// that gives a cipher needing an IV its default generator on first use.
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

// Fills in the operation tables of asynchronous ciphers and of ciphers that generate their own IV,
// and finds or builds the algorithm behind a name. Allocation and spawning both go through
// crypto_lookup_skcipher, which returns a usable algorithm or has crypto_build_default_geniv
// register a generator around the cipher. A successful build is reported as -EAGAIN, not as the
// new algorithm, so callers have to look the name up again; crypto_alloc_ablkcipher does this in a
// loop. Algorithm references are counted, and the build consumes the one it is given.
static int setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    struct ablkcipher_alg *cipher = crypto_ablkcipher_alg(tfm);
    // Both bounds are inclusive. The length is checked before the key is touched, so the aligned
    // copy below is never made for a refused length.
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
        return -EINVAL;
    }
    unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);
    // The mask is the alignment less one: with mask 15, a key at an address ending in 8 leaves 8
    // and goes through a copy, while one ending in 0 is passed on directly. GFP_ATOMIC keeps the
    // allocation from sleeping.
    if ((unsigned long)key & alignmask)
        return crypto_setkey_aligned_copy(tfm, key, keylen, alignmask, GFP_ATOMIC, cipher->setkey);
    return cipher->setkey(tfm, key, keylen);
}

// Serves both types below; type and mask don't affect the size.
static unsigned int crypto_ablkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    return alg->cra_ctxsize;
}

static int crypto_init_ablkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
    // With 4096-byte pages the largest IV accepted is 512 bytes.
    if (alg->ivsize > PAGE_SIZE / 8)
        return -EINVAL;
    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    // With no IV there is nothing to generate, so the plain operations can serve. For a cipher
    // that has an IV, these two pointers are not set here.
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

// Stands in when an algorithm supplies no givdecrypt, so that callers get an error instead of
// jumping through a null pointer.
static int no_givdecrypt(struct skcipher_givcrypt_request *req)
{
    return -ENOSYS;
}

static int crypto_init_givcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
    if (alg->ivsize > PAGE_SIZE / 8)
        return -EINVAL;
    // A generator instance forwards keys to its inner cipher, which checks.
    crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV ? alg->setkey : setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

// no_geniv is the text printed when the algorithm names no generator; it is the only wording,
// besides the type, in which the two callers differ.
static void show_common(struct seq_file *m, struct crypto_alg *alg, const char *type,
                 const char *no_geniv)
{
    struct ablkcipher_alg *c = &alg->cra_ablkcipher;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "min keysize  : %u\n", c->min_keysize);
    seq_printf(m, "max keysize  : %u\n", c->max_keysize);
    seq_printf(m, "ivsize       : %u\n", c->ivsize);
    seq_printf(m, "geniv        : %s\n", c->geniv ?: no_geniv);
}

static void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    show_common(m, alg, "ablkcipher", "<default>");
}

static void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
    show_common(m, alg, "givcipher", "<built-in>");
}

static int crypto_ablkcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    const struct ablkcipher_alg *c = &alg->cra_ablkcipher;
    return crypto_report_blkcipher_put(skb, "ablkcipher", c->geniv ?: "<default>",
                                       alg->cra_blocksize, c->min_keysize, c->max_keysize,
                                       c->ivsize);
}

static int crypto_givcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    const struct ablkcipher_alg *c = &alg->cra_ablkcipher;
    return crypto_report_blkcipher_put(skb, "givcipher", c->geniv ?: "<built-in>",
                                       alg->cra_blocksize, c->min_keysize, c->max_keysize,
                                       c->ivsize);
}

// Synchronous block ciphers keep their IV size in a different member from the other types, so the
// type has to be tested before either is read. cipher_geniv follows the same rule.
static unsigned int cipher_ivsize(const struct crypto_alg *alg)
{
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER)
        return alg->cra_blkcipher.ivsize;
    return alg->cra_ablkcipher.ivsize;
}

// May return null, in which case crypto_givcipher_default picks a generator by IV size.
static const char *cipher_geniv(const struct crypto_alg *alg)
{
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER)
        return alg->cra_blkcipher.geniv;
    return alg->cra_ablkcipher.geniv;
}

// Passes two type and mask pairs. The first has its type bits replaced by GIVCIPHER and all type
// bits set in the mask, so the larval lookup accepts only that type; the second is the caller's
// own and goes to the template. The reference on alg is given up.
static int crypto_givcipher_default(struct crypto_alg *alg, u32 type, u32 mask)
{
    return crypto_build_default_geniv(alg, cipher_geniv(alg) ?: crypto_default_geniv(alg),
                                      (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
                                      mask | CRYPTO_ALG_TYPE_MASK, type, mask);
}

} // extern "C"

// One thread builds it, the owner of the request larval under the
// algorithm's driver name; the others wait on the larval.
int crypto_build_default_geniv(struct crypto_alg *alg, const char *geniv, u32 ltype, u32 lmask,
                               u32 type, u32 mask)
{
    // Each attribute is a header followed directly by its payload, and rta_len counts both. They
    // live on the stack, so they are valid only during this call.
    struct {
        struct rtattr attr;
        struct crypto_attr_type data;
    } ptype;
    struct {
        struct rtattr attr;
        struct crypto_attr_alg data;
    } palg;
    struct rtattr *tb[3];
    int err;

    struct crypto_alg *larval = crypto_larval_lookup(alg->cra_driver_name, ltype, lmask);
    if (IS_ERR(larval)) {
        err = PTR_ERR(larval);
        goto out;
    }
    // Finding something other than a larval means the algorithm already exists. There is nothing
    // to build, and the caller should look again.
    err = -EAGAIN;
    if (!crypto_is_larval(larval))
        goto drop_larval;

    ptype.attr.rta_len = sizeof(ptype);
    ptype.attr.rta_type = CRYPTOA_TYPE;
    ptype.data.type = type | CRYPTO_ALG_GENIV;
    ptype.data.mask = mask | CRYPTO_ALG_GENIV;  // tells the template: the default
    tb[0] = &ptype.attr;
    palg.attr.rta_len = sizeof(palg);
    palg.attr.rta_type = CRYPTOA_ALG;
    // The driver name picks this very implementation; the generic name could resolve to another
    // one.
    memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    tb[1] = &palg.attr;
    tb[2] = nullptr;

    {
        // Stays in force both when geniv is null and when no template of that name is found.
        err = -ENOENT;
        struct crypto_template *tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
        if (!tmpl)
            goto kill_larval;
        struct crypto_instance *inst = tmpl->alloc(tb);
        if (IS_ERR(inst)) {
            err = PTR_ERR(inst);
        } else {
            // Once registered, the instance must not be freed here; if registration fails it is
            // still ours and goes back through the template. Success becomes -EAGAIN to send the
            // caller back to the lookup.
            err = crypto_register_instance(tmpl, inst);
            if (err)
                tmpl->free(inst);
            else
                err = -EAGAIN;
        }
        // Balances the template lookup, whether or not an instance came of it.
        module_put(tmpl->module);
    }
kill_larval:
    // Reached after success as well as failure, because other threads may be waiting on this
    // larval.
    crypto_larval_kill(larval);
drop_larval:
    crypto_mod_put(larval);
out:
    // Runs on every path, even when the larval lookup failed, so a caller must not put alg itself.
    // The result is never 0, which makes it fit for ERR_PTR.
    crypto_mod_put(alg);
    return err;
}

extern "C" const struct crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_ablkcipher_ops,
    .show = crypto_ablkcipher_show,
    .report = crypto_ablkcipher_report,
};
EXPORT_SYMBOL_GPL(crypto_ablkcipher_type);

extern "C" const struct crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_givcipher_ops,
    .show = crypto_givcipher_show,
    .report = crypto_givcipher_report,
};
EXPORT_SYMBOL_GPL(crypto_givcipher_type);

// Runs the ordinary request embedded in the generator request and produces no IV.
extern "C" int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_encrypt(&req->creq);
}

extern "C" int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_decrypt(&req->creq);
}

// A 16-byte IV on a 16-byte block gives eseqiv; a stream-like cipher with block size 1 and a
// 16-byte IV gives chainiv.
extern "C" const char *crypto_default_geniv(const struct crypto_alg *alg)
{
    return cipher_ivsize(alg) == alg->cra_blocksize ? "eseqiv" : "chainiv";
}

// Returns an algorithm with a reference held, or an error pointer. An error of -EAGAIN asks for
// another call.
extern "C" struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER || !cipher_ivsize(alg))
        return alg;
    // The bare cipher is not what the caller needs, so its reference goes before the second lookup
    // takes a new one.
    crypto_mod_put(alg);

    // A generator under test (or untested) qualifies here too; which one
    // the caller may have is decided by the tested bits below.
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg))
        return alg;
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER) {
        // Nonzero when the tested bit doesn't match the request. With the bit clear in type and
        // mask, a tested generator gives 1 ^ 0 ^ 1 = 0 and is returned, an untested one 0 ^ 0 ^ 1
        // = 1 and is refused. With the bit set only in mask, the untested one gives 0 and passes.
        if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            return (struct crypto_alg *)ERR_PTR(-ENOENT);
        }
        return alg;
    }
    // A cipher that gained no IV in between needs no generator.
    if (!cipher_ivsize(alg))
        return alg;
    // No put here: the build drops the reference on alg.
    return (struct crypto_alg *)ERR_PTR(crypto_givcipher_default(alg, type, mask));
}
EXPORT_SYMBOL_GPL(crypto_lookup_skcipher);

extern "C" int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name,
                                    u32 type, u32 mask)
{
    type = crypto_skcipher_type(type);
    mask = crypto_skcipher_mask(mask);
    struct crypto_alg *alg = crypto_lookup_skcipher(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);
    // Reads spawn->base.inst, so the caller must have set the owning instance beforehand. The
    // lookup's reference is dropped afterwards whatever the result.
    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    crypto_mod_put(alg);
    return err;
}
EXPORT_SYMBOL_GPL(crypto_grab_skcipher);

// Unlike crypto_grab_skcipher, which hands -EAGAIN to its caller, this retries until it has a
// transform, a different error or a pending signal.
extern "C" struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type,
                                                             u32 mask)
{
    type = crypto_skcipher_type(type);
    mask = crypto_skcipher_mask(mask);
    for (;;) {
        int err;
        struct crypto_alg *alg = crypto_lookup_skcipher(alg_name, type, mask);
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return __crypto_ablkcipher_cast(tfm);
            // Only a failed allocation returns the reference here; on success it stays with the
            // transform.
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (struct crypto_ablkcipher *)ERR_PTR(err);
        // Checked only before a retry, so a signal doesn't spoil a first attempt that succeeds,
        // but it does end a long run of -EAGAIN.
        if (signal_pending_flag(current))
            return (struct crypto_ablkcipher *)ERR_PTR(-EINTR);
    }
}
EXPORT_SYMBOL_GPL(crypto_alloc_ablkcipher);
