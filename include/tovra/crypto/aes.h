#pragma once
#include <tovra/types.h>

#define AES_MIN_KEY_SIZE  16
#define AES_MAX_KEY_SIZE  32
#define AES_KEYSIZE_128   16
#define AES_KEYSIZE_192   24
#define AES_KEYSIZE_256   32
#define AES_BLOCK_SIZE    16
#define AES_MAX_KEYLENGTH (15 * 16)
#define AES_MAX_KEYLENGTH_U32 (AES_MAX_KEYLENGTH / sizeof(u32))

// The expanded keys of one AES transform.
struct crypto_aes_ctx {
    u32 key_enc[AES_MAX_KEYLENGTH_U32];
    u32 key_dec[AES_MAX_KEYLENGTH_U32];
    u32 key_length;
};
static_assert(sizeof(struct crypto_aes_ctx) == 484);

struct crypto_tfm;

extern "C" {
// Round tables with byte 0 of each word in its least significant bits:
// forward and inverse rounds (S-box and column mix combined) and last
// rounds (S-box only), each in its four byte rotations.
extern const u32 crypto_ft_tab[4][256];
extern const u32 crypto_fl_tab[4][256];
extern const u32 crypto_it_tab[4][256];
extern const u32 crypto_il_tab[4][256];
extern const u32 rco_tab[10];

// 0, or -EINVAL for a key length other than 16, 24 and 32 bytes.
int crypto_aes_expand_key(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len);
}
