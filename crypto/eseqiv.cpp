// "eseqiv": the IV of a request is the encryption of its sequence number
// under a per-transform random salt, made by encrypting one more block in
// front of the data with the salt as IV.
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/crypto/rng.h>
#include <tovra/byteorder.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mmzone.h>
#include <tovra/module.h>
#include <tovra/spinlock.h>
#include <tovra/export.h>
#include "internal.h"

struct eseqiv_request_ctx {
    struct scatterlist src[2];
    struct scatterlist dst[2];
    char tail[];    // the aligned generated IV, then the inner request
};
static_assert(sizeof(struct eseqiv_request_ctx) == 96);

struct eseqiv_ctx {
    spinlock_t lock;    // guards the first call's filling of salt
    unsigned int reqoff;
    char salt[];
};

extern "C" struct crypto_template eseqiv_tmpl;

namespace crypto_detail {
pause_point_of<struct crypto_ablkcipher *> eseqiv_switched_pause;
}

extern "C" {

static struct eseqiv_request_ctx *givcrypt_reqctx(struct skcipher_givcrypt_request *req)
{
    return (struct eseqiv_request_ctx *)ablkcipher_request_ctx(&req->creq);
}

static u8 *tail_iv(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    return PTR_ALIGN((u8 *)givcrypt_reqctx(req)->tail, crypto_ablkcipher_alignmask(geniv) + 1);
}

static void eseqiv_complete2(struct skcipher_givcrypt_request *req)
{
    memcpy(req->giv, tail_iv(req), crypto_ablkcipher_ivsize(skcipher_givcrypt_reqtfm(req)));
}

static void eseqiv_complete(struct crypto_async_request *base, int err)
{
    auto *req = (struct skcipher_givcrypt_request *)base->data;
    if (!err)
        eseqiv_complete2(req);
    req->creq.base.complete(&req->creq.base, err);
}

// A first entry of ivsize bytes at iv, followed by the caller's list; when
// the caller's data begins right behind iv, one entry covers both.
static void chain_behind_iv(struct scatterlist *head, u8 *iv, unsigned int ivsize,
                     struct scatterlist *sg, bool adjacent)
{
    sg_init_table(head, 2);
    sg_set_buf(head, iv, ivsize);
    if (adjacent) {
        head->length += sg->length;
        sg = scatterwalk_sg_next(sg);
    }
    if (sg)
        sg_chain(head, 2, sg);
    else
        sg_mark_end(head);
}

// The low-memory address of a list's first byte, or none.
static u8 *first_byte(struct scatterlist *sg)
{
    struct page *page = sg_page(sg);
    return PageHighMem(page) ? nullptr : (u8 *)page_address(page) + sg->offset;
}

static int eseqiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    struct eseqiv_request_ctx *reqctx = givcrypt_reqctx(req);
    auto *subreq = (struct ablkcipher_request *)(reqctx->tail + ctx->reqoff);
    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
    struct scatterlist *osrc = req->creq.src, *odst = req->creq.dst;
    u8 *vsrc = first_byte(osrc), *vdst = first_byte(odst);
    u8 *giv = req->giv;
    crypto_completion_t complete = req->creq.base.complete;
    void *data = req->creq.base.data;
    if (vsrc != giv + ivsize && vdst != giv + ivsize) {
        giv = tail_iv(req);
        complete = eseqiv_complete;
        data = req;
    }
    ablkcipher_request_set_callback(subreq, req->creq.base.flags, complete, data);

    chain_behind_iv(reqctx->src, giv, ivsize, osrc, vsrc == giv + ivsize);
    struct scatterlist *dst = reqctx->src;
    if (osrc != odst) {
        chain_behind_iv(reqctx->dst, giv, ivsize, odst, vdst == giv + ivsize);
        dst = reqctx->dst;
    }
    ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize,
                                 req->creq.info);
    memcpy(req->creq.info, ctx->salt, ivsize);

    // The block encrypted in front of the data is the sequence number,
    // wherever that block lies: the IV comes from it and not from what the
    // request's memory held before.
    unsigned int len = ivsize;
    if (ivsize > sizeof(u64)) {
        memset(giv, 0, ivsize - sizeof(u64));
        len = sizeof(u64);
    }
    u64 seq = cpu_to_be64(req->seq);
    memcpy(giv + ivsize - len, (u8 *)&seq + sizeof(u64) - len, len);
    if (giv != req->giv)
        memcpy(req->giv, giv, ivsize);

    int err = crypto_ablkcipher_encrypt(subreq);
    if (!err && giv != req->giv)
        eseqiv_complete2(req);
    return err;
}

static int eseqiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;
    spin_lock_bh(&ctx->lock);
    if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
        // The salt before the switch: a caller that finds the regular
        // operation takes no lock and must find the salt made.
        err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->salt,
                                   crypto_ablkcipher_ivsize(geniv));
        smp_store_release(&crypto_ablkcipher_crt(geniv)->givencrypt, &eseqiv_givencrypt);
        crypto_detail::eseqiv_switched_pause.reached(geniv);
    }
    spin_unlock_bh(&ctx->lock);
    return err ?: eseqiv_givencrypt(req);
}

static int eseqiv_init(struct crypto_tfm *tfm)
{
    struct crypto_ablkcipher *geniv = __crypto_ablkcipher_cast(tfm);
    auto *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    spin_lock_init(&ctx->lock);
    unsigned int reqsize = sizeof(struct eseqiv_request_ctx);
    reqsize += crypto_ablkcipher_alignmask(geniv) & ~(crypto_tfm_ctx_alignment() - 1);
    reqsize += crypto_ablkcipher_ivsize(geniv);
    reqsize = ALIGN(reqsize, crypto_tfm_ctx_alignment());
    ctx->reqoff = reqsize - sizeof(struct eseqiv_request_ctx);
    tfm->crt_ablkcipher.reqsize = reqsize + sizeof(struct ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

} // extern "C"

extern "C" struct crypto_instance *eseqiv_alloc(struct rtattr **tb)
{
    if (int err = crypto_get_default_rng())
        return (struct crypto_instance *)ERR_PTR(err);
    struct crypto_instance *inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }
    if (inst->alg.cra_ablkcipher.ivsize != inst->alg.cra_blocksize) {
        skcipher_geniv_free(inst);
        crypto_put_default_rng();
        return (struct crypto_instance *)ERR_PTR(-EINVAL);
    }
    inst->alg.cra_ablkcipher.givencrypt = eseqiv_givencrypt_first;
    inst->alg.cra_init = eseqiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize = sizeof(struct eseqiv_ctx) + inst->alg.cra_ablkcipher.ivsize;
    return inst;
}

extern "C" void eseqiv_free(struct crypto_instance *inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

struct crypto_template eseqiv_tmpl = {
    .alloc = eseqiv_alloc,
    .free = eseqiv_free,
    .name = "eseqiv",
};

extern "C" int eseqiv_module_init(void)
{
    return crypto_register_template(&eseqiv_tmpl);
}
module_init(eseqiv_module_init);

extern "C" void eseqiv_module_exit(void)
{
    crypto_unregister_template(&eseqiv_tmpl);
}
module_exit(eseqiv_module_exit);
