// The built-in MD5, SHA-1 and AES against the published vectors the
// self-tests use, plus the message handling the vectors alone miss: every
// split of a message, long messages, exported state and key refusals.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <tovra/crypto/hash.h>
#include <tovra/crypto/md5.h>
#include <tovra/crypto/sha.h>
#include <tovra/crypto/aes.h>
#include <tovra/cryptohash.h>
#include "testmgr.h"

extern "C" {
// Checks hashes and AES by calling their functions directly on descriptors and transforms built in
// plain byte arrays, without registering or looking up an algorithm. The hash tests are mostly
// driven by the HASHES table and compare hex strings, so a failure prints readable digests.
// Expected values come from the test vector tables, from constants, or from a second computation
// with the block compressions. The AES tests set a key on a fresh aes_tfm first, then run single
// blocks through it.
int md5_init(struct shash_desc *desc);
int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int md5_final(struct shash_desc *desc, u8 *out);
int md5_export(struct shash_desc *desc, void *out);
int md5_import(struct shash_desc *desc, const void *in);
int sha1_init(struct shash_desc *desc);
int sha1_final(struct shash_desc *desc, u8 *out);
void aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);
void aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in);
}

namespace {

// A descriptor with room for either state; the hashes never look at tfm.
struct test_desc {
    // The hash state lies directly behind the descriptor, and 128 bytes must be enough for the
    // larger of the two states.
    alignas(8) unsigned char mem[sizeof(struct shash_desc) + 128];
    struct shash_desc *get() { return (struct shash_desc *)mem; }
};

struct hash_ops {
    const char *name;
    int (*init)(struct shash_desc *);
    int (*update)(struct shash_desc *, const u8 *, unsigned int);
    int (*final)(struct shash_desc *, u8 *);
    unsigned int digestsize, statesize;
    const struct hash_testvec *vecs;
    unsigned int count;
};

// The order matters: tests below pick MD5 as HASHES[0] and SHA-1 as HASHES[1].
const hash_ops HASHES[] = {
    { "md5", md5_init, md5_update, md5_final, 16, sizeof(struct md5_state), md5_tv_template,
      MD5_TEST_VECTORS },
    { "sha1", sha1_init, crypto_sha1_update, sha1_final, 20, sizeof(struct sha1_state),
      sha1_tv_template, SHA1_TEST_VECTORS },
};

std::string hex(const u8 *p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The high nibble goes first, so byte 0x3a becomes "3a".
        s += "0123456789abcdef"[p[i] >> 4];
        s += "0123456789abcdef"[p[i] & 15];
    }
    return s;
}

// Hashes msg in two updates split at `cut`.
std::string digest_split(const hash_ops &h, const u8 *msg, unsigned int len, unsigned int cut)
{
    test_desc d;
    // Holds the longer of the two digests, 20 bytes; digestsize limits what is turned into hex.
    u8 out[32];
    h.init(d.get());
    h.update(d.get(), msg, cut);
    h.update(d.get(), msg + cut, len - cut);
    h.final(d.get(), out);
    return hex(out, h.digestsize);
}

TEST(crypto_hash_algs, published_vectors_at_every_split)
{
    for (const auto &h : HASHES) {
        for (unsigned int i = 0; i < h.count; i++) {
            const auto &v = h.vecs[i];
            // An empty message may have a null plaintext, and an empty string keeps the pointer
            // arithmetic in digest_split valid.
            auto *msg = (const u8 *)(v.plaintext ? v.plaintext : "");
            std::string want = hex((const u8 *)v.digest, h.digestsize);
            // Both ends are included, so a 3-byte message is hashed with cuts 0, 1, 2 and 3, the
            // outer two giving one empty update.
            for (unsigned int cut = 0; cut <= v.psize; cut++)
                EXPECT_EQ(digest_split(h, msg, v.psize, cut), want)
                    << h.name << " vector " << i + 1 << " split at " << cut;
        }
    }
}

// A million 'a's in uneven updates crosses block ends at every offset.
TEST(crypto_hash_algs, million_a)
{
    const struct { const hash_ops *h; const char *want; } cases[] = {
        { &HASHES[0], "7707d6ae4e027c70eea2a935c2296f21" },
        { &HASHES[1], "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
    };
    static u8 chunk[1024];     // steps stay under 1004 bytes
    memset(chunk, 'a', sizeof(chunk));
    for (const auto &c : cases) {
        test_desc d;
        u8 out[32];
        c.h->init(d.get());
        unsigned int left = 1000000, step = 1;
        while (left) {
            // The last update is cut down to what is left, so exactly a million bytes are hashed.
            unsigned int n = step < left ? step : left;
            c.h->update(d.get(), chunk, n);
            left -= n;
            // Steps grow by 7 (1, 8, 15 and so on) until the remainder wraps: 1002 is followed by
            // 5 + 7 = 12. The largest possible step is 996 + 7 = 1003, which fits in chunk.
            step = step % 997 + 7;
        }
        c.h->final(d.get(), out);
        EXPECT_EQ(hex(out, c.h->digestsize), c.want) << c.h->name;
    }
}

// Every message length across three blocks against the padding done by
// hand around the library's block compressions: the final block's 55/56
// and 63/64-byte edges included.
TEST(crypto_hash_algs, every_length_against_hand_padding)
{
    u8 msg[200], padded[256];
    for (int i = 0; i < 200; i++)
        msg[i] = (u8)(i * 31 + 7);
    for (unsigned int len = 0; len <= 192; len++) {
        // The 0x80 byte and the 8-byte length must fit behind the message: 55 bytes give 63 / 64 +
        // 1 = 1 block, 56 give 2. The longest, 192, gives 4 blocks, exactly the size of padded.
        unsigned int blocks = (len + 8) / 64 + 1;
        memset(padded, 0, sizeof(padded));
        memcpy(padded, msg, len);
        padded[len] = 0x80;
        u64 bits = (u64)len * 8;
        for (int i = 0; i < 8; i++) {
            // For 100 bytes the bit count is 800, or 0x320, so the field starts with 20 03.
            padded[blocks * 64 - 8 + i] = (u8)(bits >> (8 * i));      // MD5: little-endian
        }
        u32 md5[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
        for (unsigned int b = 0; b < blocks; b++) {
            u32 in[16];
            // Copies the words in host order, which is MD5's order on a little-endian machine.
            memcpy(in, padded + 64 * b, 64);
            md5_transform(md5, in);
        }
        // Overwrites the same eight bytes, so the MD5 blocks have to be compressed before this.
        // The 800 bits from above now end the field as 03 20.
        for (int i = 0; i < 8; i++)
            padded[blocks * 64 - 1 - i] = (u8)(bits >> (8 * i));      // SHA-1: big-endian
        u32 sha[5], ws[SHA_WORKSPACE_WORDS];
        sha_init(sha);
        for (unsigned int b = 0; b < blocks; b++)
            sha_transform(sha, (const char *)padded + 64 * b, ws);
        // SHA-1 output is big-endian, so each state word is written from its top byte down: shifts
        // of 24, 16, 8 and 0.
        u8 want_sha[20];
        for (int i = 0; i < 5; i++)
            for (int k = 0; k < 4; k++)
                want_sha[4 * i + k] = (u8)(sha[i] >> (24 - 8 * k));

        // Cutting at a third varies how many bytes are pending when the second update starts; at
        // length 192 the cut falls exactly on a block end.
        EXPECT_EQ(digest_split(HASHES[0], msg, len, len / 3), hex((const u8 *)md5, 16))
            << "md5, length " << len;
        EXPECT_EQ(digest_split(HASHES[1], msg, len, len / 3), hex(want_sha, 20))
            << "sha1, length " << len;
    }
}

TEST(crypto_hash_algs, final_clears_the_state)
{
    for (const auto &h : HASHES) {
        test_desc d;
        u8 out[32];
        h.init(d.get());
        h.update(d.get(), (const u8 *)"secret", 6);
        h.final(d.get(), out);
        // Looks at the raw bytes behind the descriptor header, where the state lives; pending
        // message bytes must be gone too, not just the chaining words.
        const unsigned char *st = d.mem + sizeof(struct shash_desc);
        for (unsigned int i = 0; i < h.statesize; i++)
            ASSERT_EQ(st[i], 0) << h.name << " byte " << i;
    }
}

TEST(crypto_hash_algs, md5_state_moves_between_descriptors)
{
    const u8 *msg = (const u8 *)md5_tv_template[6].plaintext;
    test_desc a, b;
    u8 state[sizeof(struct md5_state)], out[16];
    md5_init(a.get());
    // At 37 bytes no 64-byte block is complete, so the exported state has to carry the pending
    // input as well as the count.
    md5_update(a.get(), msg, 37);
    md5_export(a.get(), state);
    md5_init(b.get());
    // Gives the target a different state first, so the import must replace it completely for the
    // digest to match.
    md5_update(b.get(), (const u8 *)"noise", 5);
    md5_import(b.get(), state);
    md5_update(b.get(), msg + 37, 80 - 37);
    md5_final(b.get(), out);
    EXPECT_EQ(hex(out, 16), hex((const u8 *)md5_tv_template[6].digest, 16));
}

// A transform with an AES context behind it.
struct aes_tfm {
    alignas(8) unsigned char mem[sizeof(struct crypto_tfm) + sizeof(struct crypto_aes_ctx)];
    struct crypto_tfm *get() { return (struct crypto_tfm *)mem; }
    struct crypto_aes_ctx *ctx() { return (struct crypto_aes_ctx *)crypto_tfm_ctx(get()); }
};

TEST(crypto_aes, standard_examples_both_ways)
{
    const struct { const cipher_testvec *vecs; bool enc; } sets[] = {
        { aes_enc_tv_template, true }, { aes_dec_tv_template, false },
    };
    for (const auto &s : sets) {
        // The one count serves both tables, so the decryption table must have at least as many
        // entries as the encryption one.
        for (unsigned int i = 0; i < AES_ENC_TEST_VECTORS; i++) {
            const auto &v = s.vecs[i];
            aes_tfm t;
            // Clears the transform's flags along with the key context before the key is set.
            memset(t.mem, 0, sizeof(t.mem));
            ASSERT_EQ(crypto_aes_set_key(t.get(), (const u8 *)v.key, v.klen), 0);
            u8 out[16];
            (s.enc ? aes_encrypt : aes_decrypt)(t.get(), out, (const u8 *)v.input);
            EXPECT_EQ(hex(out, 16), hex((const u8 *)v.result, 16))
                << (s.enc ? "encryption" : "decryption") << " vector " << i + 1;
            // In place, as the single-block front end runs a bounced block.
            u8 buf[16];
            memcpy(buf, v.input, 16);
            (s.enc ? aes_encrypt : aes_decrypt)(t.get(), buf, buf);
            EXPECT_EQ(memcmp(buf, out, 16), 0) << "in place, vector " << i + 1;
        }
    }
}

// The standard's key expansion example: first expanded word and last one.
TEST(crypto_aes, key_expansion_example)
{
    aes_tfm t;
    ASSERT_EQ(crypto_aes_expand_key(t.ctx(), (const u8 *)aes_enc_tv_template[0].key, 16), 0);
    u8 w4[4], w43[4];
    // Words 0 to 3 are the key itself, so word 4 is the first derived one. With a 16-byte key
    // there are 11 round keys of 4 words, which makes 43 the last index.
    memcpy(w4, &t.ctx()->key_enc[4], 4);
    memcpy(w43, &t.ctx()->key_enc[43], 4);
    EXPECT_EQ(hex(w4, 4), "a0fafe17");
    EXPECT_EQ(hex(w43, 4), "b6630ca6");
    EXPECT_EQ(t.ctx()->key_length, 16u);
    // The inverse schedule swaps the first and last round keys.
    EXPECT_EQ(t.ctx()->key_dec[0], t.ctx()->key_enc[40]);
    EXPECT_EQ(t.ctx()->key_dec[40], t.ctx()->key_enc[0]);
}

TEST(crypto_aes, refuses_other_key_lengths)
{
    // Longer than the largest length tried, 33, so even that call is given a buffer of the size it
    // claims.
    static const u8 key[40] = {};
    for (unsigned int len : { 0u, 1u, 15u, 17u, 20u, 23u, 25u, 31u, 33u }) {
        aes_tfm t;
        // The flags start at zero, so a bad-length flag seen below was set by this call, and a
        // good key must leave them at zero.
        memset(t.mem, 0, sizeof(t.mem));
        EXPECT_EQ(crypto_aes_set_key(t.get(), key, len), -EINVAL) << "length " << len;
        EXPECT_TRUE(t.get()->crt_flags & CRYPTO_TFM_RES_BAD_KEY_LEN) << "length " << len;
    }
    for (unsigned int len : { 16u, 24u, 32u }) {
        aes_tfm t;
        memset(t.mem, 0, sizeof(t.mem));
        EXPECT_EQ(crypto_aes_set_key(t.get(), key, len), 0) << "length " << len;
        EXPECT_EQ(t.get()->crt_flags, 0u);
    }
}

// Every key size over many blocks: decryption undoes encryption.
TEST(crypto_aes, decryption_undoes_encryption)
{
    u8 key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (u8)(i * 37 + 11);
    for (unsigned int len : { 16u, 24u, 32u }) {
        aes_tfm t;
        memset(t.mem, 0, sizeof(t.mem));
        ASSERT_EQ(crypto_aes_set_key(t.get(), key, len), 0);
        for (int n = 0; n < 64; n++) {
            u8 in[16], mid[16], back[16];
            for (int i = 0; i < 16; i++)
                in[i] = (u8)(n * 16 + i * 13);
            aes_encrypt(t.get(), mid, in);
            aes_decrypt(t.get(), back, mid);
            ASSERT_EQ(memcmp(back, in, 16), 0) << "key " << len << " block " << n;
            // Without this, a cipher that merely copied its input would pass the round trip.
            ASSERT_NE(memcmp(mid, in, 16), 0);
        }
    }
}

} // namespace
