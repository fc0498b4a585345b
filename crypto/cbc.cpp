// "cbc": each plaintext block is XORed with the previous ciphertext block
// (the IV for the first) before encryption.
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include "mode_child.h"

extern "C" {

// Encrypts or decrypts a request by chaining a single-block child cipher. crypto_cbc_crypt walks
// the scatterlists chunk by chunk and picks an in-place or a two-buffer routine for each; the
// routine returns the bytes it left over, which go to blkcipher_walk_done. The chunks share
// walk->iv: a routine reads it as the chaining value of its first block and leaves its last
// ciphertext block there, so chunks must run in order. The routines need at least one whole block
// in walk->nbytes, since they process a block before testing the count.
static unsigned int crypto_cbc_encrypt_segment(struct blkcipher_walk *walk,
                                               struct crypto_cipher *tfm)
{
    auto fn = crypto_cipher_alg(tfm)->cia_encrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 *dst = walk->dst.virt.addr;
    u8 *iv = walk->iv;
    do {
        // walk->iv doubles as the work buffer, so src stays unmodified and the next chunk finds
        // its chaining value already in place.
        crypto_xor(iv, src, bsize);
        fn(crypto_cipher_tfm(tfm), dst, iv);
        memcpy(iv, dst, bsize);
        src += bsize;
        dst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    return nbytes;
}

static unsigned int crypto_cbc_encrypt_inplace(struct blkcipher_walk *walk,
                                               struct crypto_cipher *tfm)
{
    auto fn = crypto_cipher_alg(tfm)->cia_encrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 *iv = walk->iv;
    do {
        crypto_xor(src, iv, bsize);
        fn(crypto_cipher_tfm(tfm), src, src);
        // Points at the ciphertext just written instead of copying it; the last such block is
        // copied to walk->iv after the loop.
        iv = src;
        src += bsize;
    } while ((nbytes -= bsize) >= bsize);
    memcpy(walk->iv, iv, bsize);
    return nbytes;
}

static unsigned int crypto_cbc_decrypt_segment(struct blkcipher_walk *walk,
                                               struct crypto_cipher *tfm)
{
    auto fn = crypto_cipher_alg(tfm)->cia_decrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 *dst = walk->dst.virt.addr;
    u8 *iv = walk->iv;
    do {
        fn(crypto_cipher_tfm(tfm), dst, src);
        crypto_xor(dst, iv, bsize);
        // dst is a separate buffer here, so this ciphertext is still intact when the next block is
        // XORed with it.
        iv = src;
        src += bsize;
        dst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    memcpy(walk->iv, iv, bsize);
    return nbytes;
}

// In place the ciphertext a block needs is overwritten by its neighbour's
// plaintext, so the blocks are done from the last one back.
static unsigned int crypto_cbc_decrypt_inplace(struct blkcipher_walk *walk,
                                               struct crypto_cipher *tfm)
{
    auto fn = crypto_cipher_alg(tfm)->cia_decrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 last_iv[bsize];
    // Finds the last whole block: with nbytes 50 and 16-byte blocks, 50 - 2 - 16 = 32, the start
    // of the third block. The mask needs a power-of-two block size.
    src += nbytes - (nbytes & (bsize - 1)) - bsize;
    // Saved first because the loop's first decryption overwrites it, and the next chunk chains
    // from it.
    memcpy(last_iv, src, bsize);
    for (;;) {
        fn(crypto_cipher_tfm(tfm), src, src);
        if ((nbytes -= bsize) < bsize)
            break;
        crypto_xor(src, src - bsize, bsize);
        src -= bsize;
    }
    // The chunk's first block has no predecessor in the buffer, so walk->iv must keep its old
    // value until this XOR is done.
    crypto_xor(src, walk->iv, bsize);
    memcpy(walk->iv, last_iv, bsize);
    return nbytes;
}

typedef unsigned int (*cbc_step_t)(struct blkcipher_walk *walk, struct crypto_cipher *tfm);

static int crypto_cbc_crypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                            struct scatterlist *src, unsigned int nbytes, cbc_step_t inplace,
                            cbc_step_t segment)
{
    struct blkcipher_walk walk;
    struct crypto_cipher *child = mode_child(desc->tfm);
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    while (walk.nbytes) {
        // Decided per chunk, so one request may use both routines.
        bool in_place = walk.src.virt.addr == walk.dst.virt.addr;
        err = blkcipher_walk_done(desc, &walk, (in_place ? inplace : segment)(&walk, child));
    }
    return err;
}

static int crypto_cbc_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_cbc_crypt(desc, dst, src, nbytes, crypto_cbc_encrypt_inplace,
                            crypto_cbc_encrypt_segment);
}

static int crypto_cbc_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_cbc_crypt(desc, dst, src, nbytes, crypto_cbc_decrypt_inplace,
                            crypto_cbc_decrypt_segment);
}

static struct crypto_instance *crypto_cbc_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = mode_alloc(tb, "cbc", true);
    if (IS_ERR(inst))
        return inst;
    unsigned int bs = inst->alg.cra_blocksize;
    // A size of 16 passes since 16 & 15 is 0, and 12 is refused since 12 & 11 is 8. Zero needs its
    // own test because the mask expression would accept it.
    if (!bs || (bs & (bs - 1))) {     // the in-place decryption masks with it
        mode_free(inst);
        return (struct crypto_instance *)ERR_PTR(-EINVAL);
    }
    inst->alg.cra_blkcipher.ivsize = bs;
    inst->alg.cra_blkcipher.encrypt = crypto_cbc_encrypt;
    inst->alg.cra_blkcipher.decrypt = crypto_cbc_decrypt;
    return inst;
}

static struct crypto_template crypto_cbc_tmpl = {
    .alloc = crypto_cbc_alloc,
    .free = mode_free,
    .name = "cbc",
};

static int __init crypto_cbc_module_init(void)
{
    return crypto_register_template(&crypto_cbc_tmpl);
}

static void __exit crypto_cbc_module_exit(void)
{
    crypto_unregister_template(&crypto_cbc_tmpl);
}

} // extern "C"

module_init(crypto_cbc_module_init);
module_exit(crypto_cbc_module_exit);
