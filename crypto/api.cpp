// The algorithm registry's lookups, larvals and references, and the
// allocation and destruction of transforms.
#include "internal.h"
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kmod.h>
#include <tovra/module.h>
#include <tovra/sched.h>
#include <tovra/slab.h>

extern "C" {

// Changed with crypto_alg_sem held for writing and searched with it held on either side.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
// A sleepable chain is needed here, because the manager waits for its probe thread inside the
// call.
struct srcu_notifier_head crypto_chain;
EXPORT_SYMBOL_GPL(crypto_alg_list);
EXPORT_SYMBOL_GPL(crypto_alg_sem);
EXPORT_SYMBOL_GPL(crypto_chain);

// Takes the module first, so the algorithm's code cannot be unloaded while the reference is held.
// Returns null if the module is on its way out. The caller must already have something that keeps
// alg in memory, such as crypto_alg_sem.
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
    return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}
EXPORT_SYMBOL_GPL(crypto_mod_get);

void crypto_mod_put(struct crypto_alg *alg)
{
    // Read before the put, which may free alg.
    struct module *module = alg->cra_module;
    crypto_alg_put(alg);
    module_put(module);
}
EXPORT_SYMBOL_GPL(crypto_mod_put);

// crypto_alg_sem held, either side.
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg, *match = nullptr;
    // One below the -1 of a larval, so that a larval can match by name while an algorithm of
    // priority 0 or more still beats it.
    int best = -2;

    list_for_each_entry(alg, &crypto_alg_list, cra_list) {
        // Only bits set in mask count: an entry is passed over if it differs from type in any of
        // them.
        if (crypto_is_moribund(alg) || ((alg->cra_flags ^ type) & mask))
            continue;
        // A request larval will be filled for its own mask, so it can stand in just for a request
        // with the same one. Test larvals are exempt.
        if (crypto_is_larval(alg) && !crypto_is_test_larval((struct crypto_larval *)alg) &&
            ((struct crypto_larval *)alg)->mask != mask)
            continue;
        bool exact = !strcmp(alg->cra_driver_name, name);
        bool fuzzy = !strcmp(alg->cra_name, name);
        // A driver name match wins whatever its priority and ends the search. Among entries
        // matching by cra_name a strictly higher priority is needed, so on a tie the earlier one
        // on the list stays.
        if (!exact && !(fuzzy && alg->cra_priority > best))
            continue;
        if (!crypto_mod_get(alg))
            continue;
        best = alg->cra_priority;
        // Each candidate is held while it leads, so the one it replaces has to be let go.
        if (match)
            crypto_mod_put(match);
        match = alg;
        if (exact)
            break;
    }
    return match;
}

static void crypto_larval_destroy(struct crypto_alg *alg)
{
    auto *larval = (struct crypto_larval *)alg;
    BUG_ON(!crypto_is_larval(alg));
    // The larval owns a reference on its adult, which ends here together with the larval.
    if (larval->adult)
        crypto_mod_put(larval->adult);
    kfree(larval);
}

// The reference count is left at zero, so the caller has to set it before anyone else can see the
// larval.
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    auto *larval = (struct crypto_larval *)kzalloc(sizeof(struct crypto_larval), GFP_KERNEL);
    if (!larval)
        return (struct crypto_larval *)ERR_PTR(-ENOMEM);
    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_destroy;
    strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
    init_completion(&larval->completion);
    return larval;
}
EXPORT_SYMBOL_GPL(crypto_larval_alloc);

// Puts a request larval for `name` on the list unless something of that
// name appeared meanwhile; returns the caller's reference on what is there.
static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return (struct crypto_alg *)larval;
    // One reference is for the list and is dropped by crypto_larval_kill. The other is the
    // caller's and is dropped by crypto_larval_wait or crypto_mod_put.
    atomic_set(&larval->alg.cra_refcnt, 2);

    struct crypto_alg *alg;
    {
        crypto_write_guard g;
        // Looked up again under the write lock, because another thread may have added the name
        // since the first search. Of two threads asking at once, the first adds its larval and the
        // second finds it and waits.
        alg = __crypto_alg_lookup(name, type, mask);
        if (!alg) {
            alg = &larval->alg;
            list_add(&alg->cra_list, &crypto_alg_list);
        }
    }
    if (alg != &larval->alg) {
        // This larval was never on the list, so nobody else can hold it and the reference count
        // does not matter.
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg);
    }
    return alg;
}

void crypto_larval_kill(struct crypto_alg *alg)
{
    auto *larval = (struct crypto_larval *)alg;
    {
        crypto_write_guard g;
        // Off the list first, so no new waiter can find it. Those already waiting hold references
        // of their own and are woken next, even if no probe ever ran. The last step drops the
        // reference that belonged to the list.
        list_del(&alg->cra_list);
    }
    complete_all(&larval->completion);
    crypto_alg_put(alg);
}
EXPORT_SYMBOL_GPL(crypto_larval_kill);

// Drops the caller's reference on the larval in every case.
struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
    auto *larval = (struct crypto_larval *)alg;
    // Negative after a signal, zero when the 60 seconds ran out, otherwise the time left. The two
    // failures are sorted out before the adult counts for anything.
    long left = wait_for_completion_interruptible_timeout(&larval->completion, 60 * HZ);

    // Read after the wait, since it may be filled in until the completion. Without an adult the
    // answer is -ENOENT. An adult that failed its test or whose module is leaving gives -EAGAIN,
    // on which crypto_alloc_base and crypto_alloc_tfm look the name up again.
    alg = larval->adult;
    if (left < 0)
        alg = (struct crypto_alg *)ERR_PTR(-EINTR);
    else if (!left)
        alg = (struct crypto_alg *)ERR_PTR(-ETIMEDOUT);
    else if (!alg)
        alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
    else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED))
        alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
    else if (!crypto_mod_get(alg))
        alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
    // Comes after the reference on the adult has been taken: if this is the last put,
    // crypto_larval_destroy drops the larval's hold on the adult.
    crypto_mod_put(&larval->alg);
    return alg;
}

struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    crypto_read_guard g;
    return __crypto_alg_lookup(name, type, mask);
}

struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
    if (!name)
        return (struct crypto_alg *)ERR_PTR(-ENOENT);
    // The registry's own state bits are no search criteria; kept in the mask, they could hide a
    // larval already on the list. Type is then cut down to the bits that are compared.
    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    type &= mask;

    struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg) {
        request_module("%s", name);
        // False only when the caller asks for an algorithm that needs no fallback, with the bit in
        // the mask and not in the type. In all other cases the "-all" modules are requested too.
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }
    if (alg)
        return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
    return crypto_larval_add(name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_larval_lookup);

int crypto_probing_notify(unsigned long val, void *v)
{
    int ok = srcu_notifier_call_chain(&crypto_chain, val, v);
    // NOTIFY_DONE means that no listener dealt with the message. A listener that refused has
    // answered NOTIFY_OK, and loading the manager again would not help there.
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = srcu_notifier_call_chain(&crypto_chain, val, v);
    }
    return ok;
}
EXPORT_SYMBOL_GPL(crypto_probing_notify);

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    // Callers that do not mention the tested bit get tested algorithms only. A caller with the bit
    // in type or mask, such as the self-test, keeps its own choice.
    if (!((type | mask) & CRYPTO_ALG_TESTED)) {
        type |= CRYPTO_ALG_TESTED;
        mask |= CRYPTO_ALG_TESTED;
    }
    struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
    // A larval coming back at this point is the one this call has to get filled; an algorithm or
    // an error is the final answer.
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    struct crypto_alg *alg;
    if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval);
    } else {
        crypto_mod_put(larval);
        alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
    }
    // Both branches have dropped the caller's reference, and this drops the one for the list.
    // Other threads waiting for the same name are released here as well.
    crypto_larval_kill(larval);
    return alg;
}
EXPORT_SYMBOL_GPL(crypto_alg_mod_lookup);

// May load modules and build an instance to find out. Any error counts as absent, an interrupted
// wait included.
int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}
EXPORT_SYMBOL_GPL(crypto_has_alg);

// Marks an algorithm whose set-up returned -EAGAIN, so that the next lookup passes it by and does
// not return it again.
void crypto_shoot_alg(struct crypto_alg *alg)
{
    crypto_write_guard g;
    alg->cra_flags |= CRYPTO_ALG_DYING;
}
EXPORT_SYMBOL_GPL(crypto_shoot_alg);

int crypto_register_notifier(struct notifier_block *nb)
{
    return srcu_notifier_chain_register(&crypto_chain, nb);
}
EXPORT_SYMBOL_GPL(crypto_register_notifier);

int crypto_unregister_notifier(struct notifier_block *nb)
{
    return srcu_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL_GPL(crypto_unregister_notifier);

// Transforms.

unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    const struct crypto_type *frontend = alg->cra_type;
    // Extra room to align the context beyond what the allocation gives. If that were 8 bytes, an
    // alignmask of 15 would add 15 & ~7 = 8, and one of 3 would add nothing.
    unsigned int len = alg->cra_alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    if (frontend)
        return len + frontend->ctxsize(alg, type, mask);
    switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
    case CRYPTO_ALG_TYPE_CIPHER:
    case CRYPTO_ALG_TYPE_COMPRESS:
        return len + alg->cra_ctxsize;
    default:
        BUG();
    }
}

static int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    const struct crypto_type *frontend = tfm->__crt_alg->cra_type;
    if (frontend)
        return frontend->init(tfm, type, mask);
    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER:
        return crypto_init_cipher_ops(tfm);
    case CRYPTO_ALG_TYPE_COMPRESS:
        return crypto_init_compress_ops(tfm);
    default:
        BUG();
    }
}

static void crypto_exit_ops(struct crypto_tfm *tfm)
{
    const struct crypto_type *frontend = tfm->__crt_alg->cra_type;
    if (frontend) {
        if (tfm->exit)
            tfm->exit(tfm);
        return;
    }
    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER:
        crypto_exit_cipher_ops(tfm);
        break;
    case CRYPTO_ALG_TYPE_COMPRESS:
        crypto_exit_compress_ops(tfm);
        break;
    default:
        BUG();
    }
}

// On success the transform takes over the caller's reference on alg until crypto_destroy_tfm. On
// failure the reference stays with the caller.
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
    unsigned int tfm_size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask);
    auto *tfm = (struct crypto_tfm *)kzalloc(tfm_size, GFP_KERNEL);
    if (!tfm)
        return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
    tfm->__crt_alg = alg;

    int err = crypto_init_ops(tfm, type, mask);
    // An exit hook set by the frontend means it has done its own set-up, so the algorithm's
    // cra_init is left out. crypto_destroy_tfm makes the same test for cra_exit.
    if (!err && !tfm->exit && alg->cra_init) {
        err = alg->cra_init(tfm);
        if (err)
            crypto_exit_ops(tfm);
    }
    if (!err)
        return tfm;
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(tfm);
    return (struct crypto_tfm *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(__crypto_alloc_tfm);

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
    // Looks the name up afresh after each -EAGAIN, since a better or rebuilt algorithm may have
    // taken its place. A pending signal ends the loop with -EINTR.
    for (;;) {
        struct crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (struct crypto_tfm *)ERR_PTR(err);
        if (signal_pending_flag(current))
            return (struct crypto_tfm *)ERR_PTR(-EINTR);
    }
}
EXPORT_SYMBOL_GPL(crypto_alloc_base);

// One block holds the frontend's structure, then the crypto_tfm, then extsize bytes. The start of
// the block is returned, so with a tfmsize of 8 the crypto_tfm lies 8 bytes behind the returned
// pointer.
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend)
{
    unsigned int tfmsize = frontend->tfmsize;
    unsigned int total = tfmsize + sizeof(struct crypto_tfm) + frontend->extsize(alg);
    auto *mem = (char *)kzalloc(total, GFP_KERNEL);
    if (!mem)
        return ERR_PTR(-ENOMEM);
    auto *tfm = (struct crypto_tfm *)(mem + tfmsize);
    tfm->__crt_alg = alg;

    int err = frontend->init_tfm(tfm);
    if (!err && !tfm->exit && alg->cra_init) {
        err = alg->cra_init(tfm);
        // cra_init may have set the exit hook before it failed, so the hook is looked at again
        // here.
        if (err && tfm->exit)
            tfm->exit(tfm);
    }
    if (!err)
        return mem;
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(mem);
    return ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(crypto_create_tfm);

void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type,
                       u32 mask)
{
    for (;;) {
        struct crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            void *tfm = crypto_create_tfm(alg, frontend);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return ERR_PTR(err);
        if (signal_pending_flag(current))
            return ERR_PTR(-EINTR);
    }
}
EXPORT_SYMBOL_GPL(crypto_alloc_tfm);

// Clears the whole allocation before freeing it: keys must not linger.
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
    // A null mem is ignored before tfm is touched, so tfm need not be valid in that case.
    if (unlikely(!mem))
        return;
    struct crypto_alg *alg = tfm->__crt_alg;
    if (!tfm->exit && alg->cra_exit)
        alg->cra_exit(tfm);
    crypto_exit_ops(tfm);
    // Put after the exit hooks, whose code may lie in the module that this releases.
    crypto_mod_put(alg);
    kzfree(mem);
}
EXPORT_SYMBOL_GPL(crypto_destroy_tfm);

static int __init crypto_chain_init(void)
{
    srcu_init_notifier_head(&crypto_chain);
    return 0;
}
// Must come before the subsys_initcall in which the manager registers its notifier on this chain.
core_initcall(crypto_chain_init);

} // extern "C"
