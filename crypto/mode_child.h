#pragma once
// What the block-cipher modes share: a transform context holding the
// single-block cipher they run, and an instance of type blkcipher around
// the cipher named by the template's argument.
#include <tovra/crypto/internal/skcipher.h>

struct crypto_mode_ctx {
    struct crypto_cipher *child;
};

static inline struct crypto_cipher *mode_child(struct crypto_blkcipher *tfm)
{
    return ((struct crypto_mode_ctx *)crypto_blkcipher_ctx(tfm))->child;
}

static inline struct cipher_alg *crypto_cipher_alg(struct crypto_cipher *tfm)
{
    return &crypto_cipher_tfm(tfm)->__crt_alg->cra_cipher;
}

extern "C" {
// An instance named "name(cipher)" with the context, key sizes and
// constructors of a mode; the caller sets encrypt, decrypt and ivsize.
// A mode that XORs blocks a word at a time wants them word-aligned.
struct crypto_instance *mode_alloc(struct rtattr **tb, const char *name, bool xors);
void mode_free(struct crypto_instance *inst);
}
