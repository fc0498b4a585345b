// MD5 as a synchronous hash: the message handling around the library's
// block compression.
#include <tovra/crypto/hash.h>
#include <tovra/crypto/md5.h>
#include <tovra/cryptohash.h>
#include <tovra/byteorder.h>
#include <tovra/string.h>
#include <tovra/export.h>
#ifndef TOVRA_HOST
#include <tovra/init.h>
#endif

namespace {

static_assert(MD5_HASH_WORDS == MD5_DIGEST_WORDS);

// The block is kept in CPU order for the compression; the message bytes are
// little-endian words, so on this processor nothing moves.
inline void md5_transform_helper(struct md5_state *ctx)
{
    for (u32 &w : ctx->block)
        w = le32_to_cpu(w);
    md5_transform(ctx->hash, ctx->block);
}

} // namespace

extern "C" {

int md5_init(struct shash_desc *desc)
{
    auto *mctx = (struct md5_state *)shash_desc_ctx(desc);
    mctx->hash[0] = 0x67452301;
    mctx->hash[1] = 0xefcdab89;
    mctx->hash[2] = 0x98badcfe;
    mctx->hash[3] = 0x10325476;
    mctx->byte_count = 0;
    return 0;
}

int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    auto *mctx = (struct md5_state *)shash_desc_ctx(desc);
    const u32 avail = sizeof(mctx->block) - (mctx->byte_count & 0x3f);
    auto *block = (u8 *)mctx->block;

    mctx->byte_count += len;
    if (avail > len) {
        memcpy(block + (sizeof(mctx->block) - avail), data, len);
        return 0;
    }
    memcpy(block + (sizeof(mctx->block) - avail), data, avail);
    md5_transform_helper(mctx);
    data += avail;
    len -= avail;
    while (len >= sizeof(mctx->block)) {
        memcpy(mctx->block, data, sizeof(mctx->block));
        md5_transform_helper(mctx);
        data += sizeof(mctx->block);
        len -= sizeof(mctx->block);
    }
    memcpy(mctx->block, data, len);
    return 0;
}

int md5_final(struct shash_desc *desc, u8 *out)
{
    auto *mctx = (struct md5_state *)shash_desc_ctx(desc);
    const unsigned int offset = mctx->byte_count & 0x3f;
    u8 *p = (u8 *)mctx->block + offset;
    int padding = 56 - (offset + 1);

    *p++ = 0x80;
    if (padding < 0) {
        memset(p, 0, padding + sizeof(u64));
        md5_transform_helper(mctx);
        p = (u8 *)mctx->block;
        padding = 56;
    }
    memset(p, 0, padding);
    u64 bits = mctx->byte_count << 3;
    u8 len[8];
    for (int i = 0; i < 8; i++)
        len[i] = (u8)(bits >> (8 * i));
    memcpy((u8 *)mctx->block + 56, len, 8);
    md5_transform_helper(mctx);
    for (int i = 0; i < MD5_HASH_WORDS; i++) {
        u32 w = cpu_to_le32(mctx->hash[i]);
        memcpy(out + 4 * i, &w, 4);
    }
    memzero_explicit(mctx, sizeof(*mctx));
    return 0;
}

int md5_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), sizeof(struct md5_state));
    return 0;
}

int md5_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, sizeof(struct md5_state));
    return 0;
}

} // extern "C"

#ifndef TOVRA_HOST
extern "C" {

static struct shash_alg alg = {
    .init = md5_init,
    .update = md5_update,
    .final = md5_final,
    .export_ = md5_export,
    .import = md5_import,
    .descsize = sizeof(struct md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .statesize = sizeof(struct md5_state),
    .base = {
        .cra_flags = CRYPTO_ALG_TYPE_SHASH,
        .cra_blocksize = MD5_HMAC_BLOCK_SIZE,
        .cra_name = "md5",
    },
};

static int __init md5_mod_init(void)
{
    return crypto_register_shash(&alg);
}

static void __exit md5_mod_fini(void)
{
    crypto_unregister_shash(&alg);
}

} // extern "C"

module_init(md5_mod_init);
module_exit(md5_mod_fini);
#endif
