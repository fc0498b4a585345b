// "krng": the standard generator served from the kernel's entropy pool.
#include <tovra/crypto/rng.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/random.h>

extern "C" {

static int krng_get_random(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
    get_random_bytes(rdata, dlen);
    return 0;
}

// The pool reseeds itself.
static int krng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    return 0;
}

} // extern "C"

extern "C" struct crypto_alg krng_alg;
struct crypto_alg krng_alg = {
    .cra_list = LIST_HEAD_INIT(krng_alg.cra_list),
    .cra_flags = CRYPTO_ALG_TYPE_RNG,
    .cra_priority = 200,
    .cra_name = "stdrng",
    .cra_driver_name = "krng",
    .cra_type = &crypto_rng_type,
    .cra_u = { .rng = {
        .rng_make_random = krng_get_random,
        .rng_reset = krng_reset,
        .seedsize = 0,
    } },
    .cra_module = THIS_MODULE,
};

extern "C" int krng_mod_init(void)
{
    return crypto_register_alg(&krng_alg);
}
module_init(krng_mod_init);

extern "C" void krng_mod_fini(void)
{
    crypto_unregister_alg(&krng_alg);
}
module_exit(krng_mod_fini);
