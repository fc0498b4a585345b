// The partial-compression front end: a transform of the newer kind with
// nothing of its own to set up.
#include "internal.h"
#include <tovra/crypto/compress.h>
#include <tovra/export.h>
#include <tovra/netlink.h>
#include <tovra/seq_file.h>

struct crypto_report_comp {
    char type[CRYPTO_MAX_ALG_NAME];
};
static_assert(sizeof(struct crypto_report_comp) == 64);
#define CRYPTOCFGA_REPORT_COMPRESS 6

extern "C" {

static unsigned int crypto_pcomp_extsize(struct crypto_alg *alg)
{
    return alg->cra_ctxsize;
}

static int crypto_pcomp_init(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    return 0;
}

static int crypto_pcomp_init_tfm(struct crypto_tfm *tfm)
{
    return 0;
}

static void crypto_pcomp_show(struct seq_file *m, struct crypto_alg *alg)
{
    seq_printf(m, "type         : pcomp\n");
}

static int crypto_pcomp_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    struct crypto_report_comp rpcomp = {};
    strlcpy(rpcomp.type, "pcomp", sizeof(rpcomp.type));
    if (nla_put(skb, CRYPTOCFGA_REPORT_COMPRESS, sizeof(rpcomp), &rpcomp))
        return -EMSGSIZE;
    return 0;
}

const struct crypto_type crypto_pcomp_type = {
    .ctxsize = nullptr,
    .extsize = crypto_pcomp_extsize,
    .init = crypto_pcomp_init,
    .init_tfm = crypto_pcomp_init_tfm,
    .show = crypto_pcomp_show,
    .report = crypto_pcomp_report,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_PCOMPRESS,
    .maskclear = ~(u32)CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(struct crypto_pcomp, base),
};

struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask)
{
    return (struct crypto_pcomp *)crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_pcomp);

int crypto_register_pcomp(struct pcomp_alg *alg)
{
    struct crypto_alg *base = &alg->base;
    base->cra_type = &crypto_pcomp_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
    return crypto_register_alg(base);
}
EXPORT_SYMBOL_GPL(crypto_register_pcomp);

int crypto_unregister_pcomp(struct pcomp_alg *alg)
{
    return crypto_unregister_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_unregister_pcomp);

} // extern "C"
