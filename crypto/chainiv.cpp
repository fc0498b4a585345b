// "chainiv": each IV is the last ciphertext block of the previous request
// on the transform; the first comes from the default generator. The
// synchronous kind serialises under a lock, the asynchronous kind lets one
// request run and queues the others for the crypto work queue.
#include <tovra/crypto/internal/skcipher.h>
#include <tovra/crypto/rng.h>
#include <tovra/crypto/crypto_wq.h>
#include <tovra/bitops.h>
#include <tovra/bottom_half.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <tovra/export.h>

// Gives each encryption request the chaining value left by the one before, then passes it to the
// underlying cipher through a subrequest kept in the request's own context. The first call on a
// transform enters a "first" function, which seeds ctx->iv and swaps the givencrypt pointer for
// the regular one. In the asynchronous kind, whoever sets CHAINIV_STATE_INUSE owns ctx->iv and
// ctx->err. A processed request ends in async_chainiv_schedule_work, which either releases the bit
// or leaves it set for the work item, and that item processes the next queued request.
enum {
    CHAINIV_STATE_INUSE = 0,    // one request is being processed
};

struct chainiv_ctx {
    spinlock_t lock;    // serialises every IV user of the transform
    // Takes no space in sizeof; chainiv_alloc adds the IV size to cra_ctxsize to make room for it.
    char iv[];
};

struct async_chainiv_ctx {
    // Bit CHAINIV_STATE_INUSE, not the lock, is what protects iv and err.
    unsigned long state;
    spinlock_t lock;    // guards queue
    int err;            // result handed back by the scheduler
    struct crypto_queue queue;
    struct work_struct postponed;
    char iv[];
};

extern "C" struct crypto_template chainiv_tmpl;

extern "C" {

constexpr unsigned int CHAINIV_QUEUE_LEN = 100;

static struct ablkcipher_request *givcrypt_subreq(struct skcipher_givcrypt_request *req)
{
    return (struct ablkcipher_request *)ablkcipher_request_ctx(&req->creq);
}

// The subrequest carries the caller's own callback and data, so a completion by the cipher goes
// straight to the caller. Its info pointer is the caller's creq.info buffer, so later writes to
// subreq->info land there.
static void set_up_subreq(struct skcipher_givcrypt_request *req, u32 flags)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    struct ablkcipher_request *subreq = givcrypt_subreq(req);
    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    ablkcipher_request_set_callback(subreq, flags, req->creq.base.complete, req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes,
                                 req->creq.info);
}

static int chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    struct ablkcipher_request *subreq = givcrypt_subreq(req);
    // Sleeping is ruled out because the encryption below runs under a spinlock with bottom halves
    // disabled.
    set_up_subreq(req, req->creq.base.flags & ~CRYPTO_TFM_REQ_MAY_SLEEP);

    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
    spin_lock_bh(&ctx->lock);
    // The caller gets the IV in giv, while the second copy in info is the one the cipher may
    // overwrite with its chaining value.
    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    int err = crypto_ablkcipher_encrypt(subreq);
    if (!err)
        memcpy(ctx->iv, subreq->info, ivsize);  // the chaining value left behind
    spin_unlock_bh(&ctx->lock);
    return err;
}

static int chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;
    spin_lock_bh(&ctx->lock);
    // Checked under the lock because several callers can enter here before the pointer is swapped.
    // The later ones find it changed and do not draw a second IV.
    if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv,
                                   crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);
    // The lock has to be released by now, since chainiv_givencrypt takes it again and spinlocks do
    // not nest.
    return err ?: chainiv_givencrypt(req);
}

static int chainiv_init_common(struct crypto_tfm *tfm)
{
    // Reserves the space behind each request that givcrypt_subreq hands out.
    tfm->crt_ablkcipher.reqsize = sizeof(struct ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

static int chainiv_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct chainiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    return chainiv_init_common(tfm);
}

// Hands the in-use bit on: to the work item while requests wait, else back.
static int async_chainiv_schedule_work(struct async_chainiv_ctx *ctx)
{
    // Read while the bit is still held: once it is clear, another request can take it and
    // overwrite ctx->err.
    int err = ctx->err;
    if (!ctx->queue.qlen) {
        // Orders the writes made while owning the context, such as the new IV, before the bit is
        // seen clear.
        smp_mb__before_atomic();
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        // The second look at qlen catches a request queued after the first look, whose sender saw
        // the bit set and left. If the bit is already taken again, its new owner handles the queue
        // instead.
        if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
            return err;
    }
    bool queued = queue_work(kcrypto_wq, &ctx->postponed);
    // The bit admits one owner at a time, so the work item cannot be pending already unless that
    // rule was broken.
    BUG_ON(!queued);
    return err;
}

static int async_chainiv_postpone_request(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    spin_lock_bh(&ctx->lock);
    int err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
    spin_unlock_bh(&ctx->lock);
    // If the bit is set, its owner finds this request in the queue when it finishes. Otherwise
    // nobody would, so this caller takes the bit and schedules the work itself.
    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return err;
    // Passed through ctx->err because async_chainiv_schedule_work returns that field, here the
    // result of queueing.
    ctx->err = err;
    return async_chainiv_schedule_work(ctx);
}

static int async_chainiv_givencrypt_tail(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    struct ablkcipher_request *subreq = givcrypt_subreq(req);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    ctx->err = crypto_ablkcipher_encrypt(subreq);
    if (!ctx->err)
        memcpy(ctx->iv, subreq->info, ivsize);
    return async_chainiv_schedule_work(ctx);
}

static int async_chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    set_up_subreq(req, req->creq.base.flags);
    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return async_chainiv_postpone_request(req);
    // Requests can be waiting although the bit was free, and this one must not overtake them. The
    // bit is cleared first because async_chainiv_postpone_request tests it anew; if it were still
    // set, that function would leave the queue to an owner that does not exist.
    if (ctx->queue.qlen) {
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        return async_chainiv_postpone_request(req);
    }
    return async_chainiv_givencrypt_tail(req);
}

static int async_chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    // When the bit is taken, seeding is left to its owner and async_chainiv_givencrypt below
    // queues the request.
    if (!test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state)) {
        int err = 0;
        if (crypto_ablkcipher_crt(geniv)->givencrypt == async_chainiv_givencrypt_first) {
            crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
            err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv,
                                       crypto_ablkcipher_ivsize(geniv));
        }
        // Released before the call below, which claims the bit itself and would otherwise postpone
        // the request behind its own claim.
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        if (err)
            return err;
    }
    return async_chainiv_givencrypt(req);
}

// One request per run, so that the queue does not hog the work queue.
static void async_chainiv_do_postponed(struct work_struct *work)
{
    auto *ctx = container_of(work, struct async_chainiv_ctx, postponed);
    spin_lock_bh(&ctx->lock);
    struct crypto_async_request *base = crypto_dequeue_request(&ctx->queue);
    spin_unlock_bh(&ctx->lock);
    if (!base) {
        // Nothing was dequeued, but the bit is still held; this releases it, or reschedules if a
        // request has arrived meanwhile.
        async_chainiv_schedule_work(ctx);
        return;
    }
    auto *req = container_of(base, struct skcipher_givcrypt_request, creq.base);
    // Work items run in process context, so the cipher may sleep here even if the submitter could
    // not.
    givcrypt_subreq(req)->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;
    int err = async_chainiv_givencrypt_tail(req);
    // Callbacks then run with bottom halves off, as they would when called from a softirq.
    local_bh_disable();
    req->creq.base.complete(&req->creq.base, err);
    local_bh_enable();
}

static int async_chainiv_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct async_chainiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    crypto_init_queue(&ctx->queue, CHAINIV_QUEUE_LEN);
    INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
    return chainiv_init_common(tfm);
}

static void async_chainiv_exit(struct crypto_tfm *tfm)
{
    auto *ctx = (struct async_chainiv_ctx *)crypto_tfm_ctx(tfm);
    // A running or queued request would still use the context that is about to go away.
    BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.qlen);
    skcipher_geniv_exit(tfm);
}

} // extern "C"

extern "C" struct crypto_instance *chainiv_alloc(struct rtattr **tb)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    // The instance holds this reference for its lifetime: chainiv_free drops it, or the error path
    // below if no instance is made.
    if (int err = crypto_get_default_rng())
        return (struct crypto_instance *)ERR_PTR(err);
    struct crypto_instance *inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }
    inst->alg.cra_ablkcipher.givencrypt = chainiv_givencrypt_first;
    inst->alg.cra_init = chainiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize = sizeof(struct chainiv_ctx);
    // The synchronous settings above are the default; a caller that accepts an asynchronous
    // algorithm gets each of them replaced.
    if (!crypto_requires_sync(algt->type, algt->mask)) {
        inst->alg.cra_flags |= CRYPTO_ALG_ASYNC;
        inst->alg.cra_ablkcipher.givencrypt = async_chainiv_givencrypt_first;
        inst->alg.cra_init = async_chainiv_init;
        inst->alg.cra_exit = async_chainiv_exit;
        inst->alg.cra_ctxsize = sizeof(struct async_chainiv_ctx);
    }
    // Done after the branch so that it applies to whichever context size was chosen; a 16-byte IV
    // adds 16.
    inst->alg.cra_ctxsize += inst->alg.cra_ablkcipher.ivsize;
    return inst;
}

extern "C" void chainiv_free(struct crypto_instance *inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

struct crypto_template chainiv_tmpl = {
    .alloc = chainiv_alloc,
    .free = chainiv_free,
    .name = "chainiv",
};

extern "C" int chainiv_module_init(void)
{
    return crypto_register_template(&chainiv_tmpl);
}
module_init(chainiv_module_init);

extern "C" void chainiv_module_exit(void)
{
    crypto_unregister_template(&chainiv_tmpl);
}
module_exit(chainiv_module_exit);
