// "ecb": a single-block cipher applied to each block on its own.
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include "mode_child.h"

extern "C" {

static int crypto_ecb_crypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                            struct scatterlist *src, unsigned int nbytes, bool enc)
{
    struct blkcipher_walk walk;
    struct crypto_cipher *tfm = mode_child(desc->tfm);
    // The direction is chosen once here, so the loop below makes one indirect call per block
    // without testing enc again.
    auto fn = enc ? crypto_cipher_alg(tfm)->cia_encrypt : crypto_cipher_alg(tfm)->cia_decrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    blkcipher_walk_init(&walk, dst, src, nbytes);
    // If the walk yields nothing, the loop is skipped and err goes back as it stands.
    int err = blkcipher_walk_virt(desc, &walk);
    // Both addresses and the byte count are read afresh on each pass, because blkcipher_walk_done
    // moves the walk on; a count of zero ends the loop.
    while ((nbytes = walk.nbytes)) {
        u8 *wsrc = walk.src.virt.addr;
        u8 *wdst = walk.dst.virt.addr;
        do {
            fn(crypto_cipher_tfm(tfm), wdst, wsrc);
            wsrc += bsize;
            wdst += bsize;
        } while ((nbytes -= bsize) >= bsize);
        // Whatever is too short for another block is handed back to the walk: with 16-byte blocks
        // and a 40-byte step, two blocks are processed and 8 is passed here.
        err = blkcipher_walk_done(desc, &walk, nbytes);
    }
    return err;
}

static int crypto_ecb_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_ecb_crypt(desc, dst, src, nbytes, true);
}

static int crypto_ecb_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_ecb_crypt(desc, dst, src, nbytes, false);
}

static struct crypto_instance *crypto_ecb_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = mode_alloc(tb, "ecb", false);
    // An error pointer goes back unchanged, since the two operations may be written only into a
    // real instance.
    if (IS_ERR(inst))
        return inst;
    inst->alg.cra_blkcipher.encrypt = crypto_ecb_encrypt;
    inst->alg.cra_blkcipher.decrypt = crypto_ecb_decrypt;
    return inst;
}

static struct crypto_template crypto_ecb_tmpl = {
    .alloc = crypto_ecb_alloc,
    .free = mode_free,
    .name = "ecb",
};

static int __init crypto_ecb_module_init(void)
{
    return crypto_register_template(&crypto_ecb_tmpl);
}

static void __exit crypto_ecb_module_exit(void)
{
    crypto_unregister_template(&crypto_ecb_tmpl);
}

} // extern "C"

module_init(crypto_ecb_module_init);
module_exit(crypto_ecb_module_exit);
