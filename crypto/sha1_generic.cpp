// SHA-1 as a synchronous hash: the message handling around the library's
// block compression.
#include <tovra/crypto/hash.h>
#include <tovra/crypto/sha.h>
#include <tovra/cryptohash.h>
#include <tovra/byteorder.h>
#include <tovra/string.h>
#include <tovra/export.h>
#ifndef TOVRA_HOST
#include <tovra/init.h>
#endif

extern "C" {

int sha1_init(struct shash_desc *desc)
{
    auto *sctx = (struct sha1_state *)shash_desc_ctx(desc);
    memset(sctx, 0, sizeof(*sctx));
    sctx->state[0] = SHA1_H0;
    sctx->state[1] = SHA1_H1;
    sctx->state[2] = SHA1_H2;
    sctx->state[3] = SHA1_H3;
    sctx->state[4] = SHA1_H4;
    return 0;
}

// Whole blocks are compressed straight from the caller's data.
int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    auto *sctx = (struct sha1_state *)shash_desc_ctx(desc);
    unsigned int partial = sctx->count % SHA1_BLOCK_SIZE;
    unsigned int done = 0;
    const u8 *src = data;

    sctx->count += len;
    if (partial + len >= SHA1_BLOCK_SIZE) {
        u32 temp[SHA_WORKSPACE_WORDS];
        if (partial) {
            done = SHA1_BLOCK_SIZE - partial;
            memcpy(sctx->buffer + partial, data, done);
            sha_transform(sctx->state, (const char *)sctx->buffer, temp);
        }
        for (; done + SHA1_BLOCK_SIZE <= len; done += SHA1_BLOCK_SIZE)
            sha_transform(sctx->state, (const char *)data + done, temp);
        memzero_explicit(temp, sizeof(temp));
        partial = 0;
        src = data + done;
    }
    memcpy(sctx->buffer + partial, src, len - done);
    return 0;
}
EXPORT_SYMBOL(crypto_sha1_update);

int sha1_final(struct shash_desc *desc, u8 *out)
{
    static const u8 padding[64] = { 0x80 };
    auto *sctx = (struct sha1_state *)shash_desc_ctx(desc);
    u64 bits = cpu_to_be64(sctx->count << 3);
    unsigned int index = sctx->count & 0x3f;
    unsigned int padlen = index < 56 ? 56 - index : 120 - index;

    crypto_sha1_update(desc, padding, padlen);
    crypto_sha1_update(desc, (const u8 *)&bits, sizeof(bits));
    for (int i = 0; i < 5; i++) {
        __be32 w = cpu_to_be32(sctx->state[i]);
        memcpy(out + 4 * i, &w, 4);
    }
    memzero_explicit(sctx, sizeof(*sctx));
    return 0;
}

int sha1_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), sizeof(struct sha1_state));
    return 0;
}

int sha1_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, sizeof(struct sha1_state));
    return 0;
}

} // extern "C"

#ifndef TOVRA_HOST
extern "C" {

static struct shash_alg alg = {
    .init = sha1_init,
    .update = crypto_sha1_update,
    .final = sha1_final,
    .export_ = sha1_export,
    .import = sha1_import,
    .descsize = sizeof(struct sha1_state),
    .digestsize = SHA1_DIGEST_SIZE,
    .statesize = sizeof(struct sha1_state),
    .base = {
        .cra_flags = CRYPTO_ALG_TYPE_SHASH,
        .cra_blocksize = SHA1_BLOCK_SIZE,
        .cra_name = "sha1",
        .cra_driver_name = "sha1-generic",
    },
};

static int __init sha1_generic_mod_init(void)
{
    return crypto_register_shash(&alg);
}

static void __exit sha1_generic_mod_fini(void)
{
    crypto_unregister_shash(&alg);
}

} // extern "C"

module_init(sha1_generic_mod_init);
module_exit(sha1_generic_mod_fini);
#endif
