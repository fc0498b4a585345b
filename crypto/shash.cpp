// The synchronous hash front end: registration with default operations,
// alignment bounces at the entry points, and the legacy scatter-list hash
// adapter over it.
#include "internal.h"
#include "report.h"
#include <tovra/crypto/hash.h>
#include <tovra/crypto/internal/hash.h>
#include <tovra/export.h>
#include <tovra/highmem.h>
#include <tovra/mm.h>
#include <tovra/netlink.h>
#include <tovra/printk.h>
#include <tovra/scatterlist.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>


extern "C" {

// shash_prepare_alg puts this in place of an absent setkey, which is why crypto_shash_setkey can
// call the pointer without a null test.
static int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    return -ENOSYS;
}

// The key moves to an aligned spot inside a heap buffer that is alignmask bytes longer than the
// key: with mask 7 and a 16-byte key, 23 bytes are allocated and at most 7 are skipped. The
// GFP_KERNEL allocation may sleep, so a caller with a misaligned key needs a context that allows
// it.
static int shash_setkey_unaligned(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    auto *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_KERNEL);
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(aligned, key, keylen);
    int err = shash->setkey(tfm, aligned, keylen);
    // The copy is key material, so it is zeroed as it is freed, whether setkey succeeded or not.
    kzfree(buffer);
    return err;
}

int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    // The mask is the alignment minus 1, so a low address bit under it means misaligned: with mask
    // 3, an address ending in 6 takes the copy and one ending in 4 goes straight through. Mask 0
    // never copies.
    if ((unsigned long)key & crypto_shash_alignmask(tfm))
        return shash_setkey_unaligned(tfm, key, keylen);
    return crypto_shash_alg(tfm)->setkey(tfm, key, keylen);
}
EXPORT_SYMBOL_GPL(crypto_shash_setkey);

// The bytes up to the next boundary go through a stack copy; the rest
// straight from the caller's buffer.
static int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct shash_alg *shash = crypto_shash_alg(desc->tfm);
    unsigned long alignmask = crypto_shash_alignmask(desc->tfm);
    // Distance to the next boundary: with mask 7 and an address ending in 5, 8 - 5 = 3 bytes. The
    // caller comes here only for misaligned data, so the distance is between 1 and alignmask.
    unsigned int unaligned_len = alignmask + 1 - ((unsigned long)data & alignmask);
    // Room for one alignment unit plus the up to alignmask bytes that ALIGN may skip, since the
    // attribute alone need not reach the alignment the algorithm asks for.
    u8 ubuf[alignmask + 1 + alignmask] __attribute__((aligned(CRYPTO_MINALIGN)));
    u8 *buf = (u8 *)ALIGN((unsigned long)ubuf, alignmask + 1);

    // Input that ends before the boundary goes through the copy whole: 2 bytes with 3 to the
    // boundary leave a length of 0 for the second update.
    if (unaligned_len > len)
        unaligned_len = len;
    memcpy(buf, data, unaligned_len);
    int err = shash->update(desc, buf, unaligned_len);
    memset(buf, 0, unaligned_len);
    // An error from the first part is returned as it is and the rest is not hashed. The second
    // call is made even when nothing is left, so an algorithm's update has to accept a length of
    // 0.
    return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    if ((unsigned long)data & crypto_shash_alignmask(desc->tfm))
        return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}
EXPORT_SYMBOL_GPL(crypto_shash_update);

static int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned int ds = crypto_shash_digestsize(tfm);
    u8 ubuf[ds + alignmask] __attribute__((aligned(CRYPTO_MINALIGN)));
    u8 *buf = (u8 *)ALIGN((unsigned long)ubuf, alignmask + 1);

    int err = crypto_shash_alg(tfm)->final(desc, buf);
    // The caller's buffer is written only on success; after an error it keeps its old content. The
    // stack copy of the digest is cleared in both cases.
    if (!err)
        memcpy(out, buf, ds);
    memset(buf, 0, ds);
    return err;
}

int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
    if ((unsigned long)out & crypto_shash_alignmask(desc->tfm))
        return shash_final_unaligned(desc, out);
    return crypto_shash_alg(desc->tfm)->final(desc, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_final);

// Has two uses: the misaligned path of crypto_shash_finup and the default finup. It goes through
// the public update and final, so data and out each get their own alignment check. It must not
// call the algorithm's finup, because that pointer may be this very function.
static int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len,
                                 u8 *out)
{
    return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    unsigned long alignmask = crypto_shash_alignmask(desc->tfm);
    // ORing the two addresses lets one test catch a misaligned bit in either of them.
    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_finup);

// Also the default digest. By ending in crypto_shash_finup it still uses an algorithm's own finup
// when just the digest operation is absent.
static int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len,
                                  u8 *out)
{
    return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    unsigned long alignmask = crypto_shash_alignmask(desc->tfm);
    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_digest_unaligned(desc, data, len, out);
    return crypto_shash_alg(desc->tfm)->digest(desc, data, len, out);
}
EXPORT_SYMBOL_GPL(crypto_shash_digest);

// The exported state is the raw descriptor context, so out needs descsize bytes; shash_prepare_alg
// sets statesize to that same size when it installs this. The import below is the exact reverse
// copy.
static int shash_default_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

static int shash_default_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

// The legacy adapter: a hash_desc over a shash descriptor kept in the
// transform's context.

static int shash_compat_setkey(struct crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
    // The adapter's context holds just a pointer to the shash descriptor, so the key is set on the
    // transform behind it, the one that does the hashing.
    auto **descp = (struct shash_desc **)crypto_tfm_ctx(crypto_hash_tfm(tfm));
    return crypto_shash_setkey((*descp)->tfm, key, keylen);
}

static struct shash_desc *shash_compat_desc(struct hash_desc *hdesc)
{
    return *(struct shash_desc **)crypto_tfm_ctx(crypto_hash_tfm(hdesc->tfm));
}

static int shash_compat_init(struct hash_desc *hdesc)
{
    struct shash_desc *desc = shash_compat_desc(hdesc);
    // There is one shash descriptor per legacy transform, not per hash_desc, so the flags are
    // copied in again at the start of each message. For the same reason two messages hashed at
    // once over one transform would mix their state.
    desc->flags = hdesc->flags;
    return crypto_shash_init(desc);
}

static int shash_compat_update(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int len)
{
    struct shash_desc *desc = shash_compat_desc(hdesc);
    struct crypto_hash_walk walk;
    int nbytes;
    // The walk hands out one mapped piece at a time. The update's result, 0 or a negative error,
    // goes back to crypto_hash_walk_done, which answers the length of the next piece or the final
    // status, so the loop's last value is also the return value.
    for (nbytes = crypto_hash_walk_first_compat(hdesc, &walk, sg, len); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, (const u8 *)walk.data, nbytes);
    return nbytes;
}

static int shash_compat_final(struct hash_desc *hdesc, u8 *out)
{
    return crypto_shash_final(shash_compat_desc(hdesc), out);
}

static int shash_compat_digest(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int nbytes,
                               u8 *out)
{
    // An entry may start past its first page: map the page its offset is in.
    struct page *page = nth_page(sg_page(sg), sg->offset >> PAGE_SHIFT);
    unsigned int offset = sg->offset & ~PAGE_MASK;
    // A message that ends inside the first entry and its page is hashed in one call. With
    // 4096-byte pages and offset 4000 there are 96 bytes to the page end: 95 bytes go this way,
    // while 96 take the init, update and final path below.
    if (nbytes < min(sg->length, ((unsigned int)PAGE_SIZE) - offset)) {
        struct shash_desc *desc = shash_compat_desc(hdesc);
        desc->flags = hdesc->flags;
        auto *data = (u8 *)kmap_atomic(page);
        int err = crypto_shash_digest(desc, data + offset, nbytes, out);
        __kunmap_atomic(data);
        // Yielding has to wait until the atomic mapping is released, and happens only if the
        // caller said it may sleep.
        if (hdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
            cond_resched();
        return err;
    }
    return shash_compat_init(hdesc) ?: shash_compat_update(hdesc, sg, nbytes)
                                     ?: shash_compat_final(hdesc, out);
}

// The transform is freed first because its pointer is read from the descriptor. The descriptor is
// zeroed on release since its tail holds hash state.
static void crypto_exit_shash_ops_compat(struct crypto_tfm *tfm)
{
    auto **descp = (struct shash_desc **)crypto_tfm_ctx(tfm);
    struct shash_desc *desc = *descp;
    crypto_free_shash(desc->tfm);
    kzfree(desc);
}

static int crypto_init_shash_ops_compat(struct crypto_tfm *tfm)
{
    struct hash_tfm *crt = &tfm->crt_hash;
    struct crypto_alg *calg = tfm->__crt_alg;
    struct shash_alg *alg = __crypto_shash_alg(calg);
    // The new shash transform needs its own reference on the algorithm. Only a failed creation
    // gives it back by hand; once the transform exists, the error and exit paths call
    // crypto_free_shash alone.
    if (!crypto_mod_get(calg))
        return -EAGAIN;

    auto *shash = (struct crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return PTR_ERR(shash);
    }
    // The algorithm's state follows the descriptor in the same allocation, hence the added
    // descsize.
    auto *desc = (struct shash_desc *)kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(shash),
                                              GFP_KERNEL);
    if (!desc) {
        crypto_free_shash(shash);
        return -ENOMEM;
    }
    *(struct shash_desc **)crypto_tfm_ctx(tfm) = desc;
    desc->tfm = shash;
    // The exit handler dereferences the stored descriptor, so it is installed only after that
    // pointer is in place.
    tfm->exit = crypto_exit_shash_ops_compat;

    crt->init = shash_compat_init;
    crt->update = shash_compat_update;
    crt->final = shash_compat_final;
    crt->digest = shash_compat_digest;
    crt->setkey = shash_compat_setkey;
    crt->digestsize = alg->digestsize;
    return 0;
}

static int crypto_init_shash_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
        return crypto_init_shash_ops_compat(tfm);
    return -EINVAL;
}

// A legacy transform needs context room for one pointer, the one crypto_init_shash_ops_compat
// stores. The mask test must agree with the one in crypto_init_shash_ops, or that store would have
// no room.
static unsigned int crypto_shash_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
        return sizeof(struct shash_desc *);
    return 0;
}

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_shash *hash = __crypto_shash_cast(tfm);
    hash->descsize = crypto_shash_alg(hash)->descsize;
    return 0;
}

static unsigned int crypto_shash_extsize(struct crypto_alg *alg)
{
    return alg->cra_ctxsize;
}

static void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg)
{
    struct shash_alg *salg = __crypto_shash_alg(alg);
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

static int crypto_shash_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    return crypto_report_hash_put(skb, "shash", alg->cra_blocksize,
                                  __crypto_shash_alg(alg)->digestsize);
}

// The tfmsize member counts the bytes of crypto_shash in front of its embedded base, while extsize
// reports the algorithm's own context size.
const struct crypto_type crypto_shash_type = {
    .ctxsize = crypto_shash_ctxsize,
    .extsize = crypto_shash_extsize,
    .init = crypto_init_shash_ops,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = crypto_shash_report,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~(u32)CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(struct crypto_shash, base),
};
EXPORT_SYMBOL_GPL(crypto_shash_type);

struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    return (struct crypto_shash *)crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_shash);

// A legacy transform: the older allocator with the hash type under 0xe.
struct crypto_hash *crypto_alloc_hash(const char *alg_name, u32 type, u32 mask)
{
    // The caller's type bits are dropped from both words before the hash ones go in. The resulting
    // mask is what crypto_shash_ctxsize and crypto_init_shash_ops compare against to choose the
    // legacy adapter.
    type &= ~CRYPTO_ALG_TYPE_MASK;
    mask &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_HASH;
    mask |= CRYPTO_ALG_TYPE_HASH_MASK;
    return (struct crypto_hash *)crypto_alloc_base(alg_name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_alloc_hash);

static int shash_prepare_alg(struct shash_alg *alg)
{
    struct crypto_alg *base = &alg->base;
    if (alg->digestsize > HASH_MAX_DESCSIZE || alg->descsize > HASH_MAX_DESCSIZE ||
        alg->statesize > HASH_MAX_STATESIZE)
        return -EINVAL;
    // Nothing in the algorithm is written before the size limits have been checked, so a rejected
    // one is left unchanged.
    base->cra_type = &crypto_shash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;
    if (!alg->finup)
        alg->finup = shash_finup_unaligned;
    if (!alg->digest)
        alg->digest = shash_digest_unaligned;
    // Export and import are replaced as a pair, because both must agree on the format of the
    // state; an import supplied without an export is overwritten.
    if (!alg->export_) {
        alg->export_ = shash_default_export;
        alg->import = shash_default_import;
        alg->statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

int crypto_register_shash(struct shash_alg *alg)
{
    int err = shash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_shash);

int crypto_unregister_shash(struct shash_alg *alg)
{
    return crypto_unregister_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_unregister_shash);

int crypto_register_shashes(struct shash_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_shash(&algs[i]);
        if (ret) {
            // Undoes the entries already registered, newest first: a failure at index 2
            // unregisters 1 and then 0, while entry 2 itself was never registered.
            while (--i >= 0)
                crypto_unregister_shash(&algs[i]);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_shashes);

// Goes in reverse order of registration and carries on after a failure, which is logged; the
// return value is 0 in either case.
int crypto_unregister_shashes(struct shash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        int ret = crypto_unregister_shash(&algs[i]);
        if (ret)
            pr_err("Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name,
                   algs[i].base.cra_name, ret);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_shashes);

int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
    int err = shash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, &inst->s.base);
}
EXPORT_SYMBOL_GPL(shash_register_instance);

void shash_free_instance(struct crypto_instance *inst)
{
    // The spawn lives in the instance's context, so it is dropped before that memory is freed. The
    // context must therefore begin with a crypto_spawn.
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(container_of(inst, struct shash_instance, s.base));
}
EXPORT_SYMBOL_GPL(shash_free_instance);

int crypto_init_shash_spawn(struct crypto_shash_spawn *spawn, struct shash_alg *alg,
                            struct crypto_instance *inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}
EXPORT_SYMBOL_GPL(crypto_init_shash_spawn);

struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
    // An error pointer is passed on by a plain cast, since converting it to the enclosing
    // shash_alg could change the error code it carries.
    return IS_ERR(alg) ? (struct shash_alg *)alg : __crypto_shash_alg(alg);
}
EXPORT_SYMBOL_GPL(shash_attr_alg);

} // extern "C"
