// The crypto manager: the listener on crypto_chain that builds requested
// instances from templates ("cryptomgr_probe") and runs the self-test of
// every new algorithm ("cryptomgr_test"), each in a thread of its own.
#include "internal.h"
#include <tovra/crypto/aead.h>
#include <tovra/crypto/crypto_wq.h>
#include <tovra/ctype.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kstrtox.h>
#include <tovra/kthread.h>
#include <tovra/module.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/workqueue.h>

// One probe's parameters; the probe thread owns and frees it.
struct cryptomgr_param {
    // Slot 0 holds the type attribute, the arguments follow from slot 1, and a null pointer ends
    // the list. The two slots beyond CRYPTO_MAX_ATTRS make room for the type and the null.
    struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];
    struct {
        struct rtattr attr;
        struct crypto_attr_type data;
    } type;
    union {
        struct rtattr attr;
        struct {
            struct rtattr attr;
            struct crypto_attr_alg data;
        } alg;
        struct {
            struct rtattr attr;
            struct crypto_attr_u32 data;
        } nu32;
    } attrs[CRYPTO_MAX_ATTRS];
    char template_[CRYPTO_MAX_ALG_NAME];     // the design's `template`
    struct crypto_larval *larval;
    u32 otype;
    u32 omask;
};
static_assert(sizeof(struct cryptomgr_param) == 2400);

// One test's parameters; the test thread owns and frees it.
struct crypto_test_param {
    // Copies of the names, because the test thread is given no reference on the algorithm itself.
    // Two names of 64 bytes and the u32 make up the 132 bytes asserted below.
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
    u32 type;
};
static_assert(sizeof(struct crypto_test_param) == 132);

extern "C" {

// Null until crypto_wq_init has run, and still null if the allocation there fails.
struct workqueue_struct *kcrypto_wq;
EXPORT_SYMBOL_GPL(kcrypto_wq);

// The error from the template goes no further than the retry loop. The requester learns the
// outcome from the larval: without an adult, crypto_larval_wait turns it into -ENOENT.
static int cryptomgr_probe(void *data)
{
    auto *param = (struct cryptomgr_param *)data;
    struct crypto_template *tmpl = crypto_lookup_template(param->template_);
    if (tmpl) {
        int err;
        do {
            if (tmpl->create) {
                err = tmpl->create(tmpl, param->tb);
                // In a do-while loop, continue goes on to the condition, so -EAGAIN from create is
                // retried just as it is for the alloc path.
                continue;
            }
            struct crypto_instance *inst = tmpl->alloc(param->tb);
            if (IS_ERR(inst))
                err = PTR_ERR(inst);
            else if ((err = crypto_register_instance(tmpl, inst)))
                tmpl->free(inst);
        } while (err == -EAGAIN && !signal_pending_flag(current));
        module_put(tmpl->module);
    }
    // Reached without a template too, or the waiters would sit out their timeout. The larval is
    // put after the completion, since this thread's reference is what keeps it in memory until
    // then.
    complete_all(&param->larval->completion);
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    module_put(THIS_MODULE);
    return 0;
}

static bool is_name_char(char c)
{
    return isalnum(c) || c == '-' || c == '_';
}

// Splits "tmpl(arg,arg...)" into the template name and its attributes;
// false for anything else.
static bool cryptomgr_parse(struct cryptomgr_param *param, const char *name)
{
    const char *p;
    for (p = name; is_name_char(*p); p++)
        ;
    size_t len = p - name;
    // A plain name such as "md5" ends here: it has no argument list, so there is nothing to build
    // it from.
    if (!len || *p != '(')
        return false;
    memcpy(param->template_, name, len);

    int i = 0;
    for (;;) {
        name = ++p;
        bool notnum = false;
        for (; is_name_char(*p); p++)
            notnum |= !isdigit(*p);
        if (*p == '(') {
            // Skips to the matching parenthesis, so commas inside a nested name do not split it.
            // In "a(b(c))" the second '(' raises recursion to 1, the first ')' takes it back to 0
            // and the next one ends the loop.
            int recursion = 0;
            for (;;) {
                if (!*++p)
                    return false;
                if (*p == '(')
                    recursion++;
                else if (*p == ')' && !recursion--)
                    break;
            }
            notnum = true;
            p++;
        }
        len = p - name;
        // An empty argument is refused, and so is one that would leave no room for the terminating
        // zero, which comes from the zeroed allocation.
        if (!len || len >= CRYPTO_MAX_ALG_NAME)
            return false;
        if (notnum) {
            param->attrs[i].alg.attr.rta_len = sizeof(param->attrs[i].alg);
            param->attrs[i].alg.attr.rta_type = CRYPTOA_ALG;
            memcpy(param->attrs[i].alg.data.name, name, len);
        } else {
            param->attrs[i].nu32.attr.rta_len = sizeof(param->attrs[i].nu32);
            param->attrs[i].nu32.attr.rta_type = CRYPTOA_U32;
            // Base 0 reads a leading zero as octal, so "010" becomes 8. A hexadecimal "0x10" does
            // not get here: its 'x' sets notnum, and it is passed on as an algorithm name.
            param->attrs[i].nu32.data.num = (u32)simple_strtol(name, nullptr, 0);
        }
        param->tb[i + 1] = &param->attrs[i].attr;
        i++;
        // Tested after the store, so a list that fills the array is refused and at most
        // CRYPTO_MAX_ATTRS - 1 arguments pass.
        if (i >= CRYPTO_MAX_ATTRS)
            return false;
        if (*p == ')')
            break;
        if (*p != ',')
            return false;
    }
    param->tb[i + 1] = nullptr;
    return true;
}

// NOTIFY_STOP tells crypto_alg_mod_lookup that a probe is under way and the larval is worth
// waiting for. NOTIFY_OK on every failure makes it answer -ENOENT at once.
static int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
    if (!try_module_get(THIS_MODULE))
        return NOTIFY_OK;
    auto *param = (struct cryptomgr_param *)kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL);
    if (!param)
        goto err_put_module;
    if (!cryptomgr_parse(param, larval->alg.cra_name))
        goto err_free_param;

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = CRYPTOA_TYPE;
    // Request larvals usually carry the tested bit, which crypto_alg_mod_lookup adds. It is taken
    // out of both words here, so the template sees the type that was asked for without it.
    param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
    param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;
    param->otype = larval->alg.cra_flags;
    param->omask = larval->mask;

    // The thread's own reference, taken before it starts because it may finish and drop it before
    // kthread_run returns. From then on param belongs to the thread as well.
    crypto_alg_get(&larval->alg);
    param->larval = larval;
    {
        struct task_struct *thread = kthread_run(cryptomgr_probe, param, "cryptomgr_probe");
        if (IS_ERR(thread)) {
            crypto_alg_put(&larval->alg);
            goto err_free_param;
        }
    }
    // The result can be ignored: the requester waits on the same completion again in
    // crypto_larval_wait, which reports signals and timeouts.
    wait_for_completion_interruptible(&larval->completion);
    return NOTIFY_STOP;

err_free_param:
    kfree(param);
err_put_module:
    module_put(THIS_MODULE);
    return NOTIFY_OK;
}

static int cryptomgr_test(void *data)
{
    auto *param = (struct crypto_test_param *)data;
    int err = 0;
    // With the tested bit already set by cryptomgr_schedule_test, the test is skipped and err
    // stays 0, so the algorithm is reported as passed.
    if (!(param->type & CRYPTO_ALG_TESTED))
        err = alg_test(param->driver, param->alg, param->type, CRYPTO_ALG_TESTED);
    crypto_alg_tested(param->driver, err);
    kfree(param);
    module_put(THIS_MODULE);
    return 0;
}

static bool cryptomgr_needs_no_test(const struct crypto_alg *alg)
{
    u32 flags = alg->cra_flags;
    // The exclusive or leaves the bits in which the two types differ, so a zero under the mask
    // means the flags belong to the block cipher family.
    if (!((flags ^ CRYPTO_ALG_TYPE_BLKCIPHER) & CRYPTO_ALG_TYPE_BLKCIPHER_MASK)) {
        // The IV size sits in a different structure for synchronous and asynchronous ciphers, so
        // the full type has to pick the one to read.
        unsigned int ivsize = (flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
                                  ? alg->cra_blkcipher.ivsize
                                  : alg->cra_ablkcipher.ivsize;
        return !(flags & CRYPTO_ALG_GENIV) && ivsize;
    }
    return (flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_AEAD &&
           alg->cra_type == &crypto_nivaead_type && alg->cra_aead.ivsize;
}

static int cryptomgr_schedule_test(struct crypto_alg *alg)
{
    if (!try_module_get(THIS_MODULE))
        return NOTIFY_OK;
    auto *param = (struct crypto_test_param *)kzalloc(sizeof(struct crypto_test_param), GFP_KERNEL);
    if (!param) {
        module_put(THIS_MODULE);
        return NOTIFY_OK;
    }
    memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->cra_name, sizeof(param->alg));
    // Block ciphers and AEADs with an IV but no IV generator are used only
    // through a generator instance, which is tested instead.
    param->type = alg->cra_flags;
    if (cryptomgr_needs_no_test(alg))
        param->type |= CRYPTO_ALG_TESTED;

    struct task_struct *thread = kthread_run(cryptomgr_test, param, "cryptomgr_test");
    if (IS_ERR(thread)) {
        kfree(param);
        module_put(THIS_MODULE);
        return NOTIFY_OK;
    }
    return NOTIFY_STOP;
}

// NOTIFY_DONE for other messages means that nobody here dealt with them. crypto_probing_notify
// takes that value as its cue to load a module and call the chain again.
static int cryptomgr_notify(struct notifier_block *nb, unsigned long msg, void *data)
{
    switch (msg) {
    case CRYPTO_MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe((struct crypto_larval *)data);
    case CRYPTO_MSG_ALG_REGISTER:
        return cryptomgr_schedule_test((struct crypto_alg *)data);
    }
    return NOTIFY_DONE;
}

struct notifier_block cryptomgr_notifier = {
    .notifier_call = cryptomgr_notify,
    .next = nullptr,
    .priority = 0,
};

static int __init cryptomgr_init(void)
{
    return crypto_register_notifier(&cryptomgr_notifier);
}

// Not __exit: the assertion's record must outlive the discarded exit text.
static void cryptomgr_exit(void)
{
    int err = crypto_unregister_notifier(&cryptomgr_notifier);
    BUG_ON(err);
}

static int __init crypto_wq_init(void)
{
    // WQ_MEM_RECLAIM gives the queue a rescuer thread, so its work can go on when memory is too
    // short for new workers. The limit of 1 lets one work item per CPU run at a time.
    kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
    return kcrypto_wq ? 0 : -ENOMEM;
}

static void __exit crypto_wq_exit(void)
{
    destroy_workqueue(kcrypto_wq);
}

} // extern "C"

// Needs crypto_chain to be set up, which crypto_chain_init does at the earlier core_initcall
// level.
subsys_initcall(cryptomgr_init);
module_exit(cryptomgr_exit);
subsys_initcall(crypto_wq_init);
module_exit(crypto_wq_exit);
