// AES as a single-block cipher: table-driven rounds and the equivalent
// inverse cipher. The tables are computed at compile time from the field
// arithmetic that defines the S-box.
#include <tovra/crypto.h>
#include <tovra/crypto/aes.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/byteorder.h>
#ifndef TOVRA_HOST
#include <tovra/init.h>
#include <tovra/crypto/algapi.h>
#endif

namespace {

// Provides AES for single blocks, from building its lookup tables to registering the cipher. The
// field arithmetic gives the S-box, the S-box gives four table sets, and a round is then four
// lookups and a key word xored together per column. crypto_aes_expand_key must run before a block
// is processed: it writes both key schedules and the key length, from which aes_encrypt and
// aes_decrypt work out their number of rounds. State words are loaded little-endian, so byte 0 of
// a word is the first byte in memory, and the tables and rotations rely on that.
constexpr u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Multiplies by shifting and adding: a doubles at each step and is xored in where b has a bit set.
// For 0x80 times 3, r becomes 0x80, a wraps to 0x1b, and the result is 0x9b.
constexpr u8 gf_mul(u8 a, u8 b)
{
    u8 r = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1)
            r ^= a;
    return r;
}

// Zero is handled apart because shifting a 32-bit value by 32 is undefined, and make_table does
// rotate by zero.
constexpr u32 rotl(u32 w, int s) { return s ? (w << s) | (w >> (32 - s)) : w; }

// The two arrays undo each other: inv[fwd[x]] is x.
struct sboxes {
    u8 fwd[256];
    u8 inv[256];
};

// The S-box: the multiplicative inverse followed by the affine map.
constexpr sboxes make_sboxes()
{
    sboxes s{};
    for (int x = 0; x < 256; x++) {
        u8 inv = 0;
        // Searches for the inverse by trial, which costs nothing at run time. Zero has no inverse;
        // the loop is skipped for it and inv stays 0, so fwd[0] is 0x63.
        for (int y = 1; y < 256 && x; y++)
            if (gf_mul((u8)x, (u8)y) == 1)
                inv = (u8)y;
        u8 b = inv, r = 0x63;
        // Xors in b rotated left by 0 to 4 bits. For x = 1 the inverse is 1, the rotations add up
        // to 0x1f, and 0x63 ^ 0x1f gives 0x7c.
        for (int i = 0; i < 5; i++)
            r ^= (u8)((b << i) | (b >> (8 - i)));
        s.fwd[x] = r;
    }
    for (int x = 0; x < 256; x++)
        s.inv[s.fwd[x]] = (u8)x;
    return s;
}

constexpr sboxes SBOX = make_sboxes();
// Known entries of the AES S-box; a slip in the arithmetic above stops the build.
static_assert(SBOX.fwd[0x00] == 0x63 && SBOX.fwd[0x53] == 0xed && SBOX.fwd[0xff] == 0x16);
static_assert(SBOX.inv[0x63] == 0x00);

} // namespace

// Wraps the arrays in a struct because a function cannot return a bare array.
struct aes_table4 {
    u32 t[4][256];
};

namespace {

enum class tab { forward, forward_last, inverse, inverse_last };

// Builds the table for byte position 0 and rotates it for the other three. For the forward kind
// and x = 0, s is 0x63, so t[0][0] is 0xa56363c6 and t[1][0] is 0x6363c6a5.
constexpr aes_table4 make_table(tab kind)
{
    aes_table4 r{};
    for (int x = 0; x < 256; x++) {
        u8 s = (kind == tab::forward || kind == tab::forward_last) ? SBOX.fwd[x] : SBOX.inv[x];
        u32 w = 0;
        switch (kind) {
        case tab::forward:
            w = gf_mul(s, 2) | (u32)s << 8 | (u32)s << 16 | (u32)gf_mul(s, 3) << 24;
            break;
        case tab::inverse:
            w = gf_mul(s, 14) | (u32)gf_mul(s, 9) << 8 | (u32)gf_mul(s, 13) << 16 |
                (u32)gf_mul(s, 11) << 24;
            break;
        // The last round does not mix columns, so an entry is a single byte with zeros around it,
        // and the rotation moves it to position k.
        case tab::forward_last:
        case tab::inverse_last:
            w = s;
            break;
        }
        for (int k = 0; k < 4; k++)
            r.t[k][x] = rotl(w, 8 * k);
    }
    return r;
}

} // namespace

extern "C" {

// One object per table, with the array's own symbol as an alias: the
// arrays are data that other AES implementations link against.
extern const aes_table4 crypto_ft_tab_data __attribute__((aligned(64))) = make_table(tab::forward);
extern const aes_table4 crypto_fl_tab_data __attribute__((aligned(64))) = make_table(tab::forward_last);
extern const aes_table4 crypto_it_tab_data __attribute__((aligned(64))) = make_table(tab::inverse);
extern const aes_table4 crypto_il_tab_data __attribute__((aligned(64))) = make_table(tab::inverse_last);
extern const u32 crypto_ft_tab[4][256] __attribute__((alias("crypto_ft_tab_data")));
extern const u32 crypto_fl_tab[4][256] __attribute__((alias("crypto_fl_tab_data")));
extern const u32 crypto_it_tab[4][256] __attribute__((alias("crypto_it_tab_data")));
extern const u32 crypto_il_tab[4][256] __attribute__((alias("crypto_il_tab_data")));
// Round constants, each the xtime of the one before, hence 0x1b after 0x80. A 128-bit key uses all
// ten; longer keys use fewer.
const u32 rco_tab[10] = { 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36 };
EXPORT_SYMBOL_GPL(crypto_ft_tab);
EXPORT_SYMBOL_GPL(crypto_fl_tab);
EXPORT_SYMBOL_GPL(crypto_it_tab);
EXPORT_SYMBOL_GPL(crypto_il_tab);

} // extern "C"

namespace {

inline u8 byte(u32 w, int n) { return (u8)(w >> (8 * n)); }

// Goes through memcpy so that the pointer need not be aligned.
inline u32 load_le(const u8 *p)
{
    u32 w;
    memcpy(&w, p, 4);
    return le32_to_cpu(w);
}

inline void store_le(u8 *p, u32 w)
{
    w = cpu_to_le32(w);
    memcpy(p, &w, 4);
}

// SubWord through the last-round table.
inline u32 sub_word(u32 w)
{
    // Each lookup puts its byte back where it came from and is zero elsewhere, so xor simply joins
    // the four.
    return crypto_fl_tab[0][byte(w, 0)] ^ crypto_fl_tab[1][byte(w, 1)] ^
           crypto_fl_tab[2][byte(w, 2)] ^ crypto_fl_tab[3][byte(w, 3)];
}

// InvMixColumns of one word: the inverse tables undo the S-box they hold.
inline u32 inv_mix_column(u32 w)
{
    // An inverse table applies the inverse S-box to its index first; indexing with fwd[x] cancels
    // that and leaves only the multiplication.
    return crypto_it_tab[0][SBOX.fwd[byte(w, 0)]] ^ crypto_it_tab[1][SBOX.fwd[byte(w, 1)]] ^
           crypto_it_tab[2][SBOX.fwd[byte(w, 2)]] ^ crypto_it_tab[3][SBOX.fwd[byte(w, 3)]];
}

// One output column. Each argument supplies one byte, so the order in which the caller passes the
// state words performs the row shift.
template <const u32 (&T)[4][256]>
inline u32 round_col(u32 a, u32 b, u32 c, u32 d, u32 rk)
{
    return T[0][byte(a, 0)] ^ T[1][byte(b, 1)] ^ T[2][byte(c, 2)] ^ T[3][byte(d, 3)] ^ rk;
}

} // namespace

extern "C" {

// Expands the key into both schedules. A 16-byte key gives nk 4, 10 rounds and 44 words; 24 bytes
// give 12 rounds and 52 words; 32 bytes give 14 and 60. Any other length is refused before ctx is
// touched.
int crypto_aes_expand_key(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
    if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
        return -EINVAL;
    const unsigned int nk = key_len / 4;
    const unsigned int rounds = nk + 6;
    const unsigned int words = 4 * (rounds + 1);
    u32 *ek = ctx->key_enc;

    ctx->key_length = key_len;
    for (unsigned int i = 0; i < nk; i++)
        ek[i] = load_le(in_key + 4 * i);
    for (unsigned int i = nk; i < words; i++) {
        u32 t = ek[i - 1];
        // Rotating left by 24 brings byte 1 down to position 0, which is the key schedule's word
        // rotation for little-endian words.
        if (i % nk == 0)
            t = sub_word(rotl(t, 24)) ^ rco_tab[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        ek[i] = ek[i - nk] ^ t;
    }

    // The decryption schedule holds the round keys in reverse order. The inner ones also go
    // through inv_mix_column, because the inverse tables mix columns before the key is added; the
    // first and last are copied as they are. For 10 rounds, r = 1 takes ek[36] to ek[39].
    u32 *dk = ctx->key_dec;
    for (int j = 0; j < 4; j++) {
        dk[j] = ek[4 * rounds + j];
        dk[4 * rounds + j] = ek[j];
    }
    for (unsigned int r = 1; r < rounds; r++)
        for (int j = 0; j < 4; j++)
            dk[4 * r + j] = inv_mix_column(ek[4 * (rounds - r) + j]);
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_aes_expand_key);

int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
    auto *ctx = (struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
    int ret = crypto_aes_expand_key(ctx, in_key, key_len);
    if (!ret)
        return 0;
    tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(crypto_aes_set_key);

// The whole input is loaded before any output is stored, so out may be the same buffer as in.
void aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
    const auto *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
    const u32 *rk = ctx->key_enc;
    const unsigned int rounds = ctx->key_length / 4 + 6;
    u32 s0 = load_le(in) ^ rk[0], s1 = load_le(in + 4) ^ rk[1];
    u32 s2 = load_le(in + 8) ^ rk[2], s3 = load_le(in + 12) ^ rk[3];

    // Runs rounds - 1 times, 9 for a 128-bit key, and leaves the last round to the unmixed table.
    for (unsigned int r = 1; r < rounds; r++) {
        rk += 4;
        u32 t0 = round_col<crypto_ft_tab>(s0, s1, s2, s3, rk[0]);
        u32 t1 = round_col<crypto_ft_tab>(s1, s2, s3, s0, rk[1]);
        u32 t2 = round_col<crypto_ft_tab>(s2, s3, s0, s1, rk[2]);
        u32 t3 = round_col<crypto_ft_tab>(s3, s0, s1, s2, rk[3]);
        // The new words are assigned together because each column is made from all four old ones.
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    store_le(out, round_col<crypto_fl_tab>(s0, s1, s2, s3, rk[0]));
    store_le(out + 4, round_col<crypto_fl_tab>(s1, s2, s3, s0, rk[1]));
    store_le(out + 8, round_col<crypto_fl_tab>(s2, s3, s0, s1, rk[2]));
    store_le(out + 12, round_col<crypto_fl_tab>(s3, s0, s1, s2, rk[3]));
}

void aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
    const auto *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
    const u32 *rk = ctx->key_dec;
    const unsigned int rounds = ctx->key_length / 4 + 6;
    u32 s0 = load_le(in) ^ rk[0], s1 = load_le(in + 4) ^ rk[1];
    u32 s2 = load_le(in + 8) ^ rk[2], s3 = load_le(in + 12) ^ rk[3];

    for (unsigned int r = 1; r < rounds; r++) {
        rk += 4;
        // The words are taken in the opposite direction from aes_encrypt, which undoes its row
        // shift.
        u32 t0 = round_col<crypto_it_tab>(s0, s3, s2, s1, rk[0]);
        u32 t1 = round_col<crypto_it_tab>(s1, s0, s3, s2, rk[1]);
        u32 t2 = round_col<crypto_it_tab>(s2, s1, s0, s3, rk[2]);
        u32 t3 = round_col<crypto_it_tab>(s3, s2, s1, s0, rk[3]);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 4;
    store_le(out, round_col<crypto_il_tab>(s0, s3, s2, s1, rk[0]));
    store_le(out + 4, round_col<crypto_il_tab>(s1, s0, s3, s2, rk[1]));
    store_le(out + 8, round_col<crypto_il_tab>(s2, s1, s0, s3, rk[2]));
    store_le(out + 12, round_col<crypto_il_tab>(s3, s2, s1, s0, rk[3]));
}

} // extern "C"

#ifndef TOVRA_HOST
extern "C" {

// The key sizes here are only bounds: a length between them, such as 20, is still refused by
// crypto_aes_expand_key.
struct crypto_alg aes_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = AES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(struct crypto_aes_ctx),
    .cra_alignmask = 3,
    .cra_priority = 100,
    .cra_name = "aes",
    .cra_driver_name = "aes-generic",
    .cra_u = { .cipher = {
        .cia_min_keysize = AES_MIN_KEY_SIZE,
        .cia_max_keysize = AES_MAX_KEY_SIZE,
        .cia_setkey = crypto_aes_set_key,
        .cia_encrypt = aes_encrypt,
        .cia_decrypt = aes_decrypt,
    } },
};

static int __init aes_init(void)
{
    return crypto_register_alg(&aes_alg);
}

static void __exit aes_fini(void)
{
    crypto_unregister_alg(&aes_alg);
}

} // extern "C"

module_init(aes_init);
module_exit(aes_fini);
#endif
