// The one-shot compression front end: the algorithm's own calls.
#include "internal.h"

extern "C" {

// Forwards one-shot compression and decompression to the algorithm's callbacks, passing arguments
// and result through unchanged. crypto_init_compress_ops must run first, as it installs both
// wrappers in crt_compress; the exit hook has nothing to undo.
static int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen)
{
    return tfm->__crt_alg->cra_compress.coa_compress(tfm, src, slen, dst, dlen);
}

static int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                             unsigned int *dlen)
{
    return tfm->__crt_alg->cra_compress.coa_decompress(tfm, src, slen, dst, dlen);
}

int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
    struct compress_tfm *ops = &tfm->crt_compress;
    ops->cot_compress = crypto_compress;
    ops->cot_decompress = crypto_decompress;
    return 0;
}

void crypto_exit_compress_ops(struct crypto_tfm *tfm) {}

} // extern "C"
