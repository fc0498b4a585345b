// The part of the block-cipher modes that does not depend on the mode.
#include "mode_child.h"
#include <tovra/export.h>
#include "internal.h"

extern "C" {

static int mode_setkey(struct crypto_tfm *parent, const u8 *key, unsigned int keylen)
{
    struct crypto_cipher *child = ((struct crypto_mode_ctx *)crypto_tfm_ctx(parent))->child;
    crypto_cipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_cipher_set_flags(child, crypto_tfm_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_cipher_setkey(child, key, keylen);
    crypto_tfm_set_flags(parent, crypto_cipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

static int mode_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
    struct crypto_tfm *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);
    ((struct crypto_mode_ctx *)crypto_tfm_ctx(tfm))->child = __crypto_cipher_cast(cipher);
    return 0;
}

static void mode_exit_tfm(struct crypto_tfm *tfm)
{
    crypto_free_cipher(((struct crypto_mode_ctx *)crypto_tfm_ctx(tfm))->child);
}

} // extern "C"

extern "C" struct crypto_instance *mode_alloc(struct rtattr **tb, const char *name, bool xors)
{
    if (int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER))
        return (struct crypto_instance *)ERR_PTR(err);
    struct crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg))
        return (struct crypto_instance *)ERR_CAST(alg);
    struct crypto_instance *inst = crypto_alloc_instance(name, alg);
    if (!IS_ERR(inst)) {
        inst->alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
        inst->alg.cra_priority = alg->cra_priority;
        inst->alg.cra_blocksize = alg->cra_blocksize;
        inst->alg.cra_alignmask = alg->cra_alignmask;
        if (xors)
            inst->alg.cra_alignmask |= __alignof__(u32) - 1;
        inst->alg.cra_type = &crypto_blkcipher_type;
        inst->alg.cra_blkcipher.min_keysize = alg->cra_cipher.cia_min_keysize;
        inst->alg.cra_blkcipher.max_keysize = alg->cra_cipher.cia_max_keysize;
        inst->alg.cra_blkcipher.setkey = mode_setkey;
        inst->alg.cra_ctxsize = sizeof(struct crypto_mode_ctx);
        inst->alg.cra_init = mode_init_tfm;
        inst->alg.cra_exit = mode_exit_tfm;
    }
    crypto_mod_put(alg);
    return inst;
}

extern "C" void mode_free(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}
