// The built-in SHA-1 and AES-128 per byte of 4 KiB buffers, in tenths of
// an instruction: sha1_4k_per_byte (one digest of the buffer) and
// aes128_4k_per_byte (its 256 blocks encrypted in place one at a time).
// The case's own figure means nothing.
#include <tovra/crypto.h>
#include <tovra/crypto/hash.h>
#include <tovra/kbench.h>
#include <tovra/slab.h>

namespace {

constexpr unsigned int BUF = 4096;
constexpr unsigned int ROUNDS = 16;

u64 sha1_rounds(struct crypto_shash *tfm, struct shash_desc *desc, u8 *buf)
{
    u8 out[20];
    u64 t0 = kbench_rdtsc();
    for (unsigned int r = 0; r < ROUNDS; r++)
        crypto_shash_digest(desc, buf, BUF, out);
    return kbench_rdtsc() - t0;
}

u64 aes_rounds(struct crypto_cipher *tfm, u8 *buf)
{
    u64 t0 = kbench_rdtsc();
    for (unsigned int r = 0; r < ROUNDS; r++)
        for (unsigned int i = 0; i < BUF; i += 16)
            crypto_cipher_encrypt_one(tfm, buf + i, buf + i);
    return kbench_rdtsc() - t0;
}

} // namespace

KBENCH(crypto_per_byte)
{
    static int calls;
    if (++calls != 2)
        return;     // the first call only warms the caches
    auto *buf = (u8 *)kmalloc(BUF, GFP_KERNEL);
    struct crypto_shash *sha1 = crypto_alloc_shash("sha1", 0, 0);
    struct crypto_cipher *aes = crypto_alloc_cipher("aes", 0, 0);
    if (buf && !IS_ERR(sha1) && !IS_ERR(aes)) {
        for (unsigned int i = 0; i < BUF; i++)
            buf[i] = (u8)i;
        static const u8 key[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
        crypto_cipher_setkey(aes, key, sizeof(key));
        SHASH_DESC_ON_STACK(desc, sha1);
        desc->tfm = sha1;
        desc->flags = 0;
        sha1_rounds(sha1, desc, buf);
        kbench_report("sha1_4k_per_byte_x10", sha1_rounds(sha1, desc, buf) * 10 / (ROUNDS * BUF));
        aes_rounds(aes, buf);
        kbench_report("aes128_4k_per_byte_x10", aes_rounds(aes, buf) * 10 / (ROUNDS * BUF));
    }
    if (!IS_ERR(aes))
        crypto_free_cipher(aes);
    if (!IS_ERR(sha1))
        crypto_free_shash(sha1);
    kfree(buf);
}
