// The crypto manager and the self-tests in the running kernel: template
// names parsed into parameters, instances built on request and killed when
// the algorithm below them is superseded or removed, a broken
// implementation refused by its self-test, FIPS refusals, and the request
// queue and buffer helpers templates share.
#include "crypto_ktest.h"
#include <tovra/crypto/hash.h>
#include <tovra/crypto/md5.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include "testmgr.h"

extern "C" {
// The kernel's own md5 steps, borrowed for the second md5 registered below, which therefore gives
// correct digests and passes the md5 vectors.
int md5_init(struct shash_desc *desc);
int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int md5_final(struct shash_desc *desc, u8 *out);
}

using crypto_ktest::list_entries;

namespace {

// What the last "ktparse(...)" probe handed its template.
struct parsed {
    // Set to -1 by the test before a name that should be refused; ktparse_create clears it, so a
    // value still at -1 shows that the template was not called.
    int nargs;
    u32 type, mask;
    int kind[CRYPTO_MAX_ATTRS];
    char name[CRYPTO_MAX_ATTRS][CRYPTO_MAX_ALG_NAME];
    u32 num[CRYPTO_MAX_ATTRS];
} last_parse;

// Records its arguments and builds nothing. Since -ENOENT is not -EAGAIN, cryptomgr_probe calls it
// once per request.
int ktparse_create(struct crypto_template *tmpl, struct rtattr **tb)
{
    memset(&last_parse, 0, sizeof(last_parse));
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (!IS_ERR(algt)) {
        last_parse.type = algt->type;
        last_parse.mask = algt->mask;
    }
    // Arguments start at slot 1, behind the type attribute, and run up to the null that
    // cryptomgr_parse puts after the last one.
    for (int i = 1; tb[i] && i <= CRYPTO_MAX_ATTRS; i++) {
        int n = last_parse.nargs++;
        last_parse.kind[n] = tb[i]->rta_type;
        // Both readers are tried on every attribute. The one of the wrong kind is expected to fail
        // and leave its cleared slot alone, which the want table checks as well.
        const char *name = crypto_attr_alg_name(tb[i]);
        if (!IS_ERR(name))
            strlcpy(last_parse.name[n], name, CRYPTO_MAX_ALG_NAME);
        crypto_attr_u32(tb[i], &last_parse.num[n]);
    }
    return -ENOENT;
}

} // namespace

KTEST(crypto, template_names_become_parameters)
{
    static struct crypto_template ktparse = { .create = ktparse_create, .name = "ktparse" };
    KASSERT(crypto_register_template(&ktparse) == 0);
    // A second registration under a name already in use is refused and leaves the first in place.
    KEXPECT_EQ(crypto_register_template(&ktparse), -EEXIST);

    // Goes through crypto_alg_mod_lookup and the manager's probe thread. The two nested names must
    // arrive whole, parentheses included, and the octal 010 must arrive as 8.
    struct crypto_tfm *tfm = crypto_alloc_base("ktparse(hmac(sha1),cbc(aes),128,010)", 0, 0);
    KEXPECT_EQ(PTR_ERR(tfm), -ENOENT, "the template builds nothing");
    const struct { int kind; const char *name; u32 num; } want[] = {
        { CRYPTOA_ALG, "hmac(sha1)", 0 },
        { CRYPTOA_ALG, "cbc(aes)", 0 },
        { CRYPTOA_U32, "", 128 },
        { CRYPTOA_U32, "", 8 },
    };
    KEXPECT_EQ(last_parse.nargs, 4);
    for (int i = 0; i < 4; i++) {
        KEXPECT_EQ(last_parse.kind[i], want[i].kind, "argument %d", i);
        KEXPECT(!strcmp(last_parse.name[i], want[i].name), "argument %d: %s", i, last_parse.name[i]);
        KEXPECT_EQ(last_parse.num[i], want[i].num, "argument %d", i);
    }
    // The type attribute: the request larval's flags and mask without the
    // tested bit.
    KEXPECT_EQ(last_parse.type, (u32)CRYPTO_ALG_LARVAL);
    // Asked for with type 0 and mask 0, the request gets the tested bit in both from
    // crypto_alg_mod_lookup. The manager strips it again, which leaves the larval bit in the type
    // and nothing in the mask.
    KEXPECT_EQ(last_parse.mask, 0u);

    // Names the parser refuses never reach the template.
    const char *refused[] = { "ktparse", "ktparse()", "ktparse(aes", "ktparse(aes]",
                              "ktparse(aes,)", "ktparse(a(b)", "(ktparse)" };
    // In turn: no parenthesis, an empty argument, no closing parenthesis, a wrong closing
    // character, an empty second argument, an outer parenthesis left open, and an empty template
    // name. In "ktparse(a(b)" the single ')' closes the inner pair, so the parser then meets the
    // end of the string where it wants ',' or ')'.
    for (const char *name : refused) {
        last_parse.nargs = -1;
        struct crypto_tfm *t = crypto_alloc_base(name, 0, 0);
        // The same error as above by a shorter way: no thread is started, the notifier returns
        // NOTIFY_OK and the lookup gives up without waiting.
        KEXPECT_EQ(PTR_ERR(t), -ENOENT, "%s", name);
        KEXPECT_EQ(last_parse.nargs, -1, "%s reached the template", name);
    }
    crypto_unregister_template(&ktparse);
}

namespace {

// "ktwrap(H)": a hash instance that runs the synchronous hash H.
struct ktwrap_ctx {
    struct crypto_shash_spawn spawn;    // first: shash_free_instance drops it
    // Used for as long as the instance lives, although ktwrap_create drops its lookup reference.
    // The spawn is what ties the instance to this algorithm and takes it down along with it.
    struct shash_alg *inner;
};

// Counts the instances released through the template's free hook. A failed registration in
// ktwrap_create calls shash_free_instance directly and is not counted.
atomic_t ktwrap_freed;

// Gets from the descriptor to its transform, on to the instance that transform was made from, and
// to the context behind it. The inner hash then works on the outer descriptor itself, which suits
// md5 because its state lives there; descsize is copied from the inner hash for this reason.
struct shash_alg *ktwrap_inner(struct shash_desc *desc)
{
    auto *inst = crypto_tfm_alg_instance(crypto_shash_tfm(desc->tfm));
    return ((struct ktwrap_ctx *)crypto_instance_ctx(inst))->inner;
}

int ktwrap_init(struct shash_desc *desc) { return ktwrap_inner(desc)->init(desc); }
int ktwrap_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    return ktwrap_inner(desc)->update(desc, data, len);
}
int ktwrap_final(struct shash_desc *desc, u8 *out) { return ktwrap_inner(desc)->final(desc, out); }

void ktwrap_free(struct crypto_instance *inst)
{
    atomic_inc(&ktwrap_freed);
    shash_free_instance(inst);
}

// Runs in the manager's probe thread. The reference from shash_attr_alg is dropped on every path
// after the lookup, while the instance memory passes to the registry on success.
int ktwrap_create(struct crypto_template *tmpl, struct rtattr **tb)
{
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
    if (err)
        return err;
    struct shash_alg *salg = shash_attr_alg(tb[1], 0, 0);
    if (IS_ERR(salg))
        return PTR_ERR(salg);
    // The instance with its context behind it.
    auto *mem = (struct shash_instance *)kzalloc(sizeof(struct shash_instance) +
                                                     sizeof(struct ktwrap_ctx), GFP_KERNEL);
    err = -ENOMEM;
    if (!mem)
        goto out_put;
    {
        struct crypto_alg *base = &mem->alg.base;
        err = -ENAMETOOLONG;
        // snprintf returns the length it would have needed, so a result of 64 or more means the
        // name was cut. "ktwrap()" takes 8 characters: an inner name of 55 gives 63 and fits, one
        // of 56 gives 64 and is refused.
        if (snprintf(base->cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                     salg->base.cra_name) >= CRYPTO_MAX_ALG_NAME ||
            snprintf(base->cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                     salg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
            goto out_free;
        auto *ctx = (struct ktwrap_ctx *)crypto_instance_ctx(&mem->s.base);
        ctx->inner = salg;
        // From here on the instance is linked to the inner algorithm through its spawn, so it can
        // no longer be released with a plain kfree.
        err = crypto_init_shash_spawn(&ctx->spawn, salg, &mem->s.base);
        if (err)
            goto out_free;
        base->cra_blocksize = salg->base.cra_blocksize;
        mem->alg.init = ktwrap_init;
        mem->alg.update = ktwrap_update;
        mem->alg.final = ktwrap_final;
        mem->alg.descsize = salg->descsize;
        mem->alg.digestsize = salg->digestsize;
        err = shash_register_instance(tmpl, mem);
        if (err) {
            // Undoes the spawn and frees the memory, hence the jump past the kfree at out_free,
            // which would free it a second time.
            shash_free_instance(&mem->s.base);
            goto out_put;
        }
    }
    // The lookup reference has done its work; from now on the spawn stands for the link to the
    // inner algorithm.
    crypto_mod_put(&salg->base);
    return 0;
out_free:
    kfree(mem);
out_put:
    crypto_mod_put(&salg->base);
    return err;
}

// The digest of "abc" through a transform of name, and its driver name.
int digest_abc(const char *name, u8 out[16], char driver[CRYPTO_MAX_ALG_NAME])
{
    // This lookup may build the instance. On failure the error is returned and neither out nor
    // driver has been written.
    struct crypto_shash *tfm = crypto_alloc_shash(name, 0, 0);
    if (IS_ERR(tfm))
        return (int)PTR_ERR(tfm);
    // Copied while the transform still holds its algorithm; once it is freed, the algorithm and
    // its name may go away.
    strlcpy(driver, crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), CRYPTO_MAX_ALG_NAME);
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    desc->flags = 0;
    int err = crypto_shash_digest(desc, (const u8 *)"abc", 3, out);
    crypto_free_shash(tfm);
    return err;
}


// The probe thread that built an instance drops its request larval, and
// with it a reference on the instance, after the requester went on.
bool only_registry_references(const char *name)
{
    crypto_read_guard g;
    struct crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (!strcmp(q->cra_name, name) && atomic_read(&q->cra_refcnt) != 1)
            return false;
    }
    return true;
}

} // namespace

// An instance is built on request and registered after its self-test; a
// better algorithm of the name below it supersedes it, and removing that
// algorithm removes the instance built on it.
KTEST(crypto, instances_follow_the_algorithm_below_them)
{
    static struct crypto_template ktwrap = {
        .free = ktwrap_free, .create = ktwrap_create, .name = "ktwrap" };
    // Priority 50 is there to win the lookup of "md5" over md5-generic, which the driver name
    // checked after the rebuild confirms.
    static struct shash_alg newer = {
        .init = md5_init, .update = md5_update, .final = md5_final,
        .descsize = sizeof(struct md5_state), .digestsize = 16,
        .base = { .cra_blocksize = 64, .cra_priority = 50, .cra_name = "md5",
                  .cra_driver_name = "md5-ktnewer" },
    };
    // Entry 2 is the vector for "abc", the input that digest_abc hashes.
    const u8 *want = (const u8 *)md5_tv_template[2].digest;
    atomic_set(&ktwrap_freed, 0);
    KASSERT(crypto_register_template(&ktwrap) == 0);

    u8 out[16];
    char driver[CRYPTO_MAX_ALG_NAME];
    // The first request finds nothing on the list, so the manager splits the name and has
    // ktwrap_create build the instance on the md5 present at that time.
    KASSERT(digest_abc("ktwrap(md5)", out, driver) == 0);
    KEXPECT(!memcmp(out, want, 16));
    KEXPECT(!strcmp(driver, "ktwrap(md5-generic)"), "%s", driver);
    KEXPECT_EQ(list_entries("ktwrap(md5)"), 1, "built once, then found");
    // Now the instance is on the list, and the lookup returns it without a second probe.
    KASSERT(digest_abc("ktwrap(md5)", out, driver) == 0);
    KEXPECT_EQ(list_entries("ktwrap(md5)"), 1);

    // The newer md5 passes its test with the md5 vectors and takes over.
    KASSERT(crypto_register_shash(&newer) == 0);
    // The flag is checked without waiting: the self-test has to be over by the time registration
    // returns.
    KEXPECT(newer.base.cra_flags & CRYPTO_ALG_TESTED);
    KEXPECT_EQ(list_entries("ktwrap(md5)"), 0, "the old instance is off the list");
    // Leaving the list and being freed are two steps. The memory goes when the last reference
    // does, possibly in another thread, so the count is polled.
    KEXPECT(sleep_until([] { return atomic_read(&ktwrap_freed) == 1; }, 60));
    // Builds a second instance, because the old one can no longer be found. Its driver name shows
    // which md5 it sits on.
    KASSERT(digest_abc("ktwrap(md5)", out, driver) == 0);
    KEXPECT(!memcmp(out, want, 16));
    KEXPECT(!strcmp(driver, "ktwrap(md5-ktnewer)"), "%s", driver);

    // Removing the newer md5 takes its instance along.
    KEXPECT(sleep_until([] { return only_registry_references("ktwrap(md5)"); }, 60));
    KEXPECT_EQ(crypto_unregister_shash(&newer), 0);
    KEXPECT_EQ(list_entries("ktwrap(md5)"), 0);
    KEXPECT(sleep_until([] { return atomic_read(&ktwrap_freed) == 2; }, 60));
    // With the newer md5 gone, the third build falls back to the generic one.
    KASSERT(digest_abc("ktwrap(md5)", out, driver) == 0);
    KEXPECT(!strcmp(driver, "ktwrap(md5-generic)"), "%s", driver);

    KEXPECT(sleep_until([] { return only_registry_references("ktwrap(md5)"); }, 60));
    crypto_unregister_template(&ktwrap);
    KEXPECT_EQ(list_entries("ktwrap(md5)"), 0);
    // Three instances were built, on the generic, the newer and again the generic md5, and each
    // was freed exactly once.
    KEXPECT_EQ(atomic_read(&ktwrap_freed), 3);
    KEXPECT_EQ(PTR_ERR(crypto_alloc_shash("ktwrap(md5)", 0, 0)), -ENOENT);
}

namespace {

// Copies the block and flips the lowest bit of its last byte. Doing this twice gives the input
// back, so encrypting and then decrypting would look right; it takes a known vector to show the
// error.
void broken_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    memcpy(dst, src, 16);
    dst[15] ^= 1;
}

// Accepts every key, so that the self-test gets as far as comparing a block.
int broken_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    return 0;
}

} // namespace

// An "aes" that gets its blocks wrong fails the self-test: it stays on the
// list untested, ordinary lookups pass it by, and only the self-test's own
// lookup (tested bit in the mask, not in the type) finds it.
KTEST(crypto, self_test_refuses_a_broken_algorithm)
{
    // The priority of 300 does not help an untested entry: __crypto_alg_lookup compares the flags
    // before it looks at names and priorities.
    static struct crypto_alg broken = {
        .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
        .cra_blocksize = 16,
        .cra_priority = 300,
        .cra_name = "aes",
        .cra_driver_name = "aes-ktbroken",
        .cra_u = { .cipher = { .cia_min_keysize = 16, .cia_max_keysize = 32,
                               .cia_setkey = broken_setkey, .cia_encrypt = broken_encrypt,
                               .cia_decrypt = broken_encrypt } },
    };
    bool logged;
    {
        // The capture is open just for the registration, during which the self-test prints its
        // message, and the answer is kept for the check after it closes.
        ktest_console_capture cap;
        KASSERT(crypto_register_alg(&broken) == 0, "registration succeeds whatever the test says");
        logged = cap.contains("alg: cipher: Test 1 failed on encryption for aes-ktbroken");
    }
    KEXPECT(logged);
    KEXPECT(!(broken.cra_flags & CRYPTO_ALG_TESTED));

    struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
    KASSERT(!IS_ERR(tfm));
    KEXPECT(!strcmp(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), "aes-generic"));
    crypto_free_cipher(tfm);
    // Even an exact driver name does not get round the tested bit. The name has no argument list,
    // so no template can supply it either, and the request ends in -ENOENT.
    tfm = crypto_alloc_cipher("aes-ktbroken", 0, 0);
    KEXPECT_EQ(PTR_ERR(tfm), -ENOENT);
    // With the bit in the mask, crypto_alg_mod_lookup leaves type and mask as they are. The bit is
    // absent from the type, so this lookup matches untested entries and no tested ones.
    tfm = crypto_alloc_cipher("aes-ktbroken", 0, CRYPTO_ALG_TESTED);
    KEXPECT(!IS_ERR(tfm));
    if (!IS_ERR(tfm))
        crypto_free_cipher(tfm);
    KEXPECT_EQ(crypto_unregister_alg(&broken), 0);
}

KTEST(crypto, fips_mode_refuses_algorithms_it_does_not_allow)
{
    // The switch acts on the whole running kernel, so it is put back before any result is checked.
    int saved = fips_enabled;
    fips_enabled = 1;
    int md5 = alg_test("md5-generic", "md5", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TESTED);
    int none = alg_test("ktnorow-generic", "ktnorow", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TESTED);
    fips_enabled = saved;
    KEXPECT_EQ(md5, -EINVAL);
    KEXPECT_EQ(none, 0, "an algorithm without vectors passes");
}

KTEST(crypto, queue_and_buffer_helpers)
{
    struct crypto_queue q;
    struct crypto_async_request a = {}, b = {}, c = {};
    // A limit of 1 makes the second request find the queue full.
    crypto_init_queue(&q, 1);
    KEXPECT_EQ(crypto_enqueue_request(&q, &a), -EINPROGRESS);
    KEXPECT_EQ(crypto_enqueue_request(&q, &b), -EBUSY);
    KEXPECT_EQ(q.qlen, 1u, "without the backlog bit nothing is queued");
    // The return value is -EBUSY as for b, but this request is kept. A caller has to know from its
    // own flag whether -EBUSY means refused or waiting.
    c.flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
    KEXPECT_EQ(crypto_enqueue_request(&q, &c), -EBUSY);
    KEXPECT(crypto_get_backlog(&q) == &c);
    // Taking out the first request moves the backlog on, so c changes from waiting to queued
    // without being added again.
    KEXPECT(crypto_dequeue_request(&q) == &a);
    KEXPECT(crypto_get_backlog(&q) == nullptr, "the backlog moved into the queue");
    KEXPECT(crypto_dequeue_request(&q) == &c);
    KEXPECT(crypto_dequeue_request(&q) == nullptr);

    // Big-endian counters of several sizes. All ones wrap to zero, 00 ff ff ff ff carries into its
    // first byte, and 00 01 00 ff ff ff becomes 00 01 01 00 00 00. The sizes 5, 6 and 3 are no
    // multiple of four bytes.
    const struct { unsigned int size; u8 in[6], out[6]; } incs[] = {
        { 4, { 0xff, 0xff, 0xff, 0xff }, { 0, 0, 0, 0 } },
        { 5, { 0x00, 0xff, 0xff, 0xff, 0xff }, { 0x01, 0, 0, 0, 0 } },
        { 6, { 0x00, 0x01, 0x00, 0xff, 0xff, 0xff }, { 0x00, 0x01, 0x01, 0, 0, 0 } },
        { 3, { 0x12, 0xff, 0xff }, { 0x13, 0, 0 } },
        { 4, { 0x00, 0x00, 0x00, 0x41 }, { 0, 0, 0, 0x42 } },
    };
    for (const auto &c : incs) {
        u8 buf[6];
        memcpy(buf, c.in, 6);
        crypto_inc(buf, c.size);
        KEXPECT(!memcmp(buf, c.out, c.size), "size %u: %02x %02x %02x", c.size, buf[0], buf[1],
                buf[2]);
    }

    u8 x[7] = { 1, 2, 3, 4, 5, 6, 7 }, y[7] = { 1, 2, 3, 4, 5, 6, 7 };
    const unsigned int sizes[] = { 16, 7 };
    for (unsigned int size : sizes) {
        u8 p[16] = {}, r[16] = {};
        memcpy(p, x, 7);
        memcpy(r, y, 7);
        KEXPECT_EQ(crypto_memneq(p, r, size), 0, "size %u", size);
        // Flips one bit in the last byte compared, byte 15 or byte 6, so a comparison that stops
        // short would miss it. The answer must be exactly 1, not merely nonzero.
        r[size - 1] ^= 0x80;
        KEXPECT_EQ(crypto_memneq(p, r, size), 1, "size %u", size);
    }
    // Equal inputs cancel to zero. Seven bytes are not a whole number of machine words, so the odd
    // bytes at the end are covered too.
    crypto_xor(x, y, 7);
    for (u8 v : x)
        KEXPECT_EQ(v, 0);
}
