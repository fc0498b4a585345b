// The random-number generator front end and the shared default generator.
#include <tovra/crypto/rng.h>
#include <tovra/crypto/algapi.h>
#include <tovra/mutex.h>
#include <tovra/random.h>
#include <tovra/seq_file.h>
#include <tovra/export.h>
#include "report.h"

extern "C" {

static int rngapi_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    u8 *buf = nullptr;
    if (!seed && slen) {
        buf = (u8 *)kmalloc(slen, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        get_random_bytes(buf, slen);
        seed = buf;
    }
    int err = crypto_rng_alg(tfm)->rng_reset(tfm, seed, slen);
    kzfree(buf);
    return err;
}

static int crypto_init_rng_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    struct rng_tfm *ops = &tfm->crt_rng;
    ops->rng_gen_random = tfm->__crt_alg->cra_rng.rng_make_random;
    ops->rng_reset = rngapi_reset;
    return 0;
}

static unsigned int crypto_rng_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    return alg->cra_ctxsize;
}

static void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", alg->cra_rng.seedsize);
}

static int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    struct crypto_report_rng r = {};
    strlcpy(r.type, "rng", sizeof(r.type));
    r.seedsize = alg->cra_rng.seedsize;
    return crypto_report_put(skb, CRYPTOCFGA_REPORT_RNG, sizeof(r), &r);
}


} // extern "C"

extern "C" const struct crypto_type crypto_rng_type = {
    .ctxsize = crypto_rng_ctxsize,
    .init = crypto_init_rng_ops,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
};
EXPORT_SYMBOL_GPL(crypto_rng_type);

// Guards crypto_default_rng and its count.
extern "C" struct mutex crypto_default_rng_lock;
DEFINE_MUTEX(crypto_default_rng_lock);
extern "C" int crypto_default_rng_refcnt;
int crypto_default_rng_refcnt;

extern "C" struct crypto_rng *crypto_default_rng;
struct crypto_rng *crypto_default_rng;
EXPORT_SYMBOL_GPL(crypto_default_rng);

extern "C" int crypto_get_default_rng(void)
{
    mutex_guard g(&crypto_default_rng_lock);
    if (!crypto_default_rng) {
        struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
        if (IS_ERR(rng))
            return PTR_ERR(rng);
        // A generator that wants a seed gets one from the kernel's pool.
        int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
        if (err) {
            crypto_free_rng(rng);
            return err;
        }
        crypto_default_rng = rng;
    }
    crypto_default_rng_refcnt++;
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_get_default_rng);

extern "C" void crypto_put_default_rng(void)
{
    mutex_guard g(&crypto_default_rng_lock);
    if (!--crypto_default_rng_refcnt) {
        crypto_free_rng(crypto_default_rng);
        crypto_default_rng = nullptr;
    }
}
EXPORT_SYMBOL_GPL(crypto_put_default_rng);
