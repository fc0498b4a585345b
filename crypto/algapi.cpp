// Registration and self-test hand-over of algorithms, templates, instances
// and spawns, template parameters, request queues and buffer helpers.
#include "internal.h"
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kmod.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/byteorder.h>

namespace crypto_detail {
// Reached in crypto_spawn_alg between the release of the read guard and the taking of the write
// guard, the gap in which the algorithm can be unregistered.
pause_point_of<struct crypto_alg *> spawn_refused_pause;
// Reached on entry to crypto_remove_final, which the callers here enter after their write guard
// has gone out of scope.
pause_point_of<struct list_head *> remove_final_pause;
}

extern "C" {

LIST_HEAD(crypto_template_list);

int crypto_check_alg(struct crypto_alg *alg)
{
    // Accepts masks of the form 2^n - 1: 7 & 8 is 0 and passes, while 5 & 6 is 4 and is refused. A
    // mask of 0 passes too.
    if (alg->cra_alignmask & (alg->cra_alignmask + 1))
        return -EINVAL;
    if (alg->cra_blocksize > PAGE_SIZE / 8)
        return -EINVAL;
    if (alg->cra_priority < 0)
        return -EINVAL;
    if (!alg->cra_driver_name[0]) {
        // sizeof counts the terminator, so the 8-character suffix adds 9. The sum is the exact
        // room needed, and the two copies below cannot truncate once it fits.
        if (strlen(alg->cra_name) + sizeof("-generic") > CRYPTO_MAX_ALG_NAME)
            return -ENAMETOOLONG;
        strlcpy(alg->cra_driver_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
        strlcat(alg->cra_driver_name, "-generic", CRYPTO_MAX_ALG_NAME);
    }
    return 0;
}

// Drops the registry's reference of every unlinked dependant on `list`.
void crypto_remove_final(struct list_head *list)
{
    crypto_detail::remove_final_pause.reached(list);
    struct crypto_alg *alg, *n;
    // The safe iterator is needed because dropping the reference may free the entry. It is
    // unlinked first for the same reason.
    list_for_each_entry_safe(alg, n, list, cra_list) {
        list_del_init(&alg->cra_list);
        crypto_alg_put(alg);
    }
}
EXPORT_SYMBOL_GPL(crypto_remove_final);

// Installed as cra_destroy by crypto_remove_instance. It frees the instance and gives back the
// template module reference that was taken there.
static void crypto_destroy_instance(struct crypto_alg *alg)
{
    auto *inst = (struct crypto_instance *)alg;
    // Read before the free, because inst must not be touched afterwards and the module still has
    // to be released.
    struct crypto_template *tmpl = inst->tmpl;
    tmpl->free(inst);
    module_put(tmpl->module);
}

// Pops the deepest spawn off the stack onto `secondary` and returns the next list to walk: the
// remaining users of the instance one level up, or `top` when the stack has run empty. Null ends
// the walk in crypto_remove_spawns.
static struct list_head *crypto_more_spawns(struct crypto_alg *alg, struct list_head *stack,
                                            struct list_head *top, struct list_head *secondary)
{
    struct crypto_spawn *spawn = list_first_entry_or_null(stack, struct crypto_spawn, list);
    if (!spawn)
        return nullptr;
    struct crypto_spawn *n = list_next_entry(spawn, list);
    // A spawn whose alg is still set lies on the path to the new algorithm, so the spawn it hangs
    // from must survive as well. Its alg was cleared on the way down and is restored here: to the
    // instance of the next entry on the stack, or to `alg` if it is the bottom one. Repeated at
    // each pop, this carries the rescue back to the root.
    if (spawn->alg && &n->list != stack && !n->alg)
        n->alg = (n->list.next == stack) ? alg : &list_next_entry(n, list)->inst->alg;
    list_move(&spawn->list, secondary);
    return &n->list == stack ? top : &n->inst->alg.cra_users;
}

// Takes one instance out of the registry and its template and leaves it on `list`, where
// crypto_remove_final drops the registry's reference once the lock is released.
static void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
    struct crypto_template *tmpl = inst->tmpl;
    if (crypto_is_dead(&inst->alg))
        return;
    // An instance with two affected spawns gets here twice; this flag makes the second call return
    // at the test above.
    inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
    if (hlist_unhashed(&inst->list))
        return;
    // The module has to stay loaded until crypto_destroy_instance has run its free callback. If it
    // can't be pinned, the instance stays on tmpl->instances, where crypto_unregister_template
    // finds it.
    if (!tmpl || !try_module_get(tmpl->module))
        return;
    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
    list_move(&inst->alg.cra_list, list);
    // Left unhashed: its owner's unregistration must see that the removal
    // has it.
    hlist_del_init(&inst->list);
    inst->alg.cra_destroy = crypto_destroy_instance;
    // crypto_remove_spawns has already moved the dependants off this list, so an entry here would
    // be a spawn left pointing at an instance about to be freed.
    BUG_ON(!list_empty(&inst->alg.cra_users));
}

// crypto_alg_sem held for writing.
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
    u32 new_type = (nalg ?: alg)->cra_flags;
    LIST_HEAD(top);
    LIST_HEAD(secondary);
    LIST_HEAD(stack);

    struct crypto_spawn *spawn, *n;
    list_for_each_entry_safe(spawn, n, &alg->cra_users, list) {
        // Without `nalg` both sides are the flags of `alg`, the xor is 0 and every user is taken.
        // With it, a user is taken only if the new algorithm agrees with the old one in the bits
        // of the spawn's mask; the others could not switch over and stay.
        if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
            continue;
        list_move(&spawn->list, &top);
    }

    struct list_head *spawns = &top;
    do {
        while (!list_empty(spawns)) {
            spawn = list_first_entry(spawns, struct crypto_spawn, list);
            struct crypto_instance *inst = spawn->inst;
            // An algorithm that depends on itself would make the walk endless.
            BUG_ON(&inst->alg == alg);
            // list_move puts the spawn at the front, so the first entry of the stack is the
            // deepest one, as crypto_more_spawns expects.
            list_move(&spawn->list, &stack);
            // The new algorithm is itself built on the old one. Leaving alg set on this spawn is
            // the mark from which crypto_more_spawns restores the spawns above it.
            if (&inst->alg == nalg)
                break;
            // From here on crypto_spawn_alg answers -EAGAIN for this spawn and crypto_drop_spawn
            // leaves its list link alone.
            spawn->alg = nullptr;
            spawns = &inst->alg.cra_users;
        }
    } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

    // Spared spawns go back to the users list of the algorithm they point at; the instances of the
    // others are removed. This waits until the walk is over, because only then is it known which
    // spawns got their alg back.
    list_for_each_entry_safe(spawn, n, &secondary, list) {
        if (spawn->alg)
            list_move(&spawn->list, &spawn->alg->cra_users);
        else
            crypto_remove_instance(spawn->inst, list);
    }
}
EXPORT_SYMBOL_GPL(crypto_remove_spawns);

// crypto_alg_sem held for writing. Returns the test larval, or an error.
struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg)
{
    if (crypto_is_dead(alg))
        return (struct crypto_larval *)ERR_PTR(-EAGAIN);

    // The clash scan comes before the descriptor is reset: a descriptor
    // registered a second time is live, and resetting it would drop its
    // spawns, its tested bit and the count of the references it has out.
    struct crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            return (struct crypto_larval *)ERR_PTR(-EEXIST);
        if (crypto_is_moribund(q))
            continue;
        // A test result is matched to its larval by driver name in crypto_alg_tested, so two
        // larvals with the same one could not be told apart.
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
                return (struct crypto_larval *)ERR_PTR(-EEXIST);
            continue;
        }
        // A name may not equal another algorithm's driver name, or a lookup by that string would
        // be ambiguous. Equal cra_name values are allowed: such implementations compete by
        // priority.
        if (!strcmp(q->cra_driver_name, alg->cra_name) ||
            !strcmp(q->cra_name, alg->cra_driver_name))
            return (struct crypto_larval *)ERR_PTR(-EEXIST);
    }

    INIT_LIST_HEAD(&alg->cra_users);
    alg->cra_flags &= ~CRYPTO_ALG_TESTED;
    // This one is the registry's own reference. It has to be set before crypto_mod_get below adds
    // the larval's.
    atomic_set(&alg->cra_refcnt, 1);

    struct crypto_larval *larval =
        crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
    if (IS_ERR(larval))
        return larval;
    larval->adult = crypto_mod_get(alg);
    if (!larval->adult) {
        // Nothing is linked yet, so freeing the larval is all the cleanup needed.
        kfree(larval);
        return (struct crypto_larval *)ERR_PTR(-ENOENT);
    }
    atomic_set(&larval->alg.cra_refcnt, 1);
    // This copy is the key under which crypto_alg_tested finds the larval.
    memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.cra_priority = alg->cra_priority;

    // Both go in only after the last step that can fail, so an error return leaves the registry as
    // it was.
    list_add(&alg->cra_list, &crypto_alg_list);
    list_add(&larval->alg.cra_list, &crypto_alg_list);
    return larval;
}

// Takes the result of a self-test, 0 for a pass, and ends the test larval registered under the
// driver name. On a pass the algorithm is marked tested, handed to waiting larvals and put in
// place of weaker ones of the same name. On a failure it stays linked without the tested bit, and
// the waiter is still woken.
void crypto_alg_tested(const char *name, int err)
{
    struct crypto_larval *test = nullptr;
    struct crypto_alg *q;
    LIST_HEAD(list);
    {
        crypto_write_guard g;
        list_for_each_entry(q, &crypto_alg_list, cra_list) {
            if (crypto_is_moribund(q) || !crypto_is_larval(q))
                continue;
            auto *l = (struct crypto_larval *)q;
            if (strcmp(l->alg.cra_driver_name, name))
                continue;
            test = l;
            break;
        }
        if (!test) {
            pr_err("alg: Unexpected test result for %s: %d\n", name, err);
            return;
        }

        q->cra_flags |= CRYPTO_ALG_DEAD;
        struct crypto_alg *alg = test->adult;
        // An empty link means the algorithm was unregistered while its test ran; crypto_remove_alg
        // uses list_del_init, which leaves it so. It must not be offered to anyone then.
        if (!err && !list_empty(&alg->cra_list)) {
            alg->cra_flags |= CRYPTO_ALG_TESTED;
            list_for_each_entry(q, &crypto_alg_list, cra_list) {
                if (q == alg || crypto_is_moribund(q))
                    continue;
                if (crypto_is_larval(q)) {
                    auto *larval = (struct crypto_larval *)q;
                    // A request for this name gets the new algorithm now.
                    if (strcmp(alg->cra_name, q->cra_name) &&
                        strcmp(alg->cra_driver_name, q->cra_name))
                        continue;
                    // Already answered by another algorithm, or a test larval, whose adult is set
                    // when it is registered.
                    if (larval->adult)
                        continue;
                    if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
                        continue;
                    if (!crypto_mod_get(alg))
                        continue;
                    // The reference from crypto_mod_get now belongs to this larval, so it is not
                    // put back here.
                    larval->adult = alg;
                    continue;
                }
                if (strcmp(alg->cra_name, q->cra_name))
                    continue;
                // A stronger implementation under another driver name keeps its users. If the
                // tested one has priority 100, a q at 300 is skipped while a q at 100 or less is
                // displaced; with the same driver name the priority does not matter.
                if (strcmp(alg->cra_driver_name, q->cra_driver_name) &&
                    q->cra_priority > alg->cra_priority)
                    continue;
                // q stays registered. Only the instances built on it are collected.
                crypto_remove_spawns(q, &list, alg);
            }
        }
        complete_all(&test->completion);
    }
    // Must follow the release of the guard: dropping a reference may run a template's free
    // callback, and crypto_drop_spawn, which such a callback may call, takes the write guard
    // itself.
    crypto_remove_final(&list);
}
EXPORT_SYMBOL_GPL(crypto_alg_tested);

// Announces the new algorithm and waits for its test result. The write guard must not be held,
// since crypto_alg_tested takes it.
void crypto_wait_for_test(struct crypto_larval *larval)
{
    int ret = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
    // NOTIFY_STOP means that a listener has taken on the test and will report through
    // crypto_alg_tested. NOTIFY_DONE means that nobody did, and the algorithm then counts as
    // passed.
    if (ret != NOTIFY_STOP) {
        if (WARN_ON(ret != NOTIFY_DONE))
            goto out;
        crypto_alg_tested(larval->alg.cra_driver_name, 0);
    }
    ret = wait_for_completion_interruptible(&larval->completion);
    WARN_ON(ret);
out:
    crypto_larval_kill(&larval->alg);
}

// A failed self-test is not reported here: 0 means that the algorithm was registered, and
// CRYPTO_ALG_TESTED in its flags tells whether it passed.
int crypto_register_alg(struct crypto_alg *alg)
{
    int err = crypto_check_alg(alg);
    if (err)
        return err;
    struct crypto_larval *larval;
    {
        crypto_write_guard g;
        larval = __crypto_register_alg(alg);
    }
    if (IS_ERR(larval))
        return PTR_ERR(larval);
    crypto_wait_for_test(larval);
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_alg);

// crypto_alg_sem held for writing.
int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
    // A descriptor never registered (or refused) still has its link zeroed.
    if (unlikely(!alg->cra_list.next || list_empty(&alg->cra_list)))
        return -ENOENT;
    alg->cra_flags |= CRYPTO_ALG_DEAD;
    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
    // The link must end up empty, not merely unlinked: a second removal recognises it by that and
    // returns -ENOENT, and crypto_alg_tested sees that the algorithm was withdrawn.
    list_del_init(&alg->cra_list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

int crypto_unregister_alg(struct crypto_alg *alg)
{
    LIST_HEAD(list);
    int ret;
    {
        crypto_write_guard g;
        ret = crypto_remove_alg(alg, &list);
    }
    if (ret)
        return ret;
    if (alg->cra_destroy)
        alg->cra_destroy(alg);
    crypto_remove_final(&list);
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_alg);

int crypto_register_algs(struct crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_alg(&algs[i]);
        if (ret) {
            // Undoes the registrations in reverse order. If entry 2 fails, entries 1 and 0 are
            // unregistered; the failed one is skipped by the decrement.
            while (--i >= 0)
                crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_algs);

// Carries on after a failure, so that one bad entry does not leave the rest registered. Failures
// are only logged and the result is 0 regardless.
int crypto_unregister_algs(struct crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_unregister_alg(&algs[i]);
        if (ret)
            pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name,
                   algs[i].cra_name, ret);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_algs);

// Templates.

int crypto_register_template(struct crypto_template *tmpl)
{
    crypto_write_guard g;
    struct crypto_template *q;
    // Only the same object is refused; names are not compared. As new templates go in at the
    // front, a lookup meets the latest of two equal names first.
    list_for_each_entry(q, &crypto_template_list, list) {
        if (q == tmpl)
            return -EEXIST;
    }
    list_add(&tmpl->list, &crypto_template_list);
    crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_template);

// Works in two phases: the instances are taken out of the registry under the lock, then freed
// without it, because a free callback may need the lock to drop its spawns. Unregistering a
// template that is not registered is a bug and stops here.
void crypto_unregister_template(struct crypto_template *tmpl)
{
    LIST_HEAD(users);
    struct crypto_instance *inst;
    struct hlist_node *n;
    {
        crypto_write_guard g;
        BUG_ON(list_empty(&tmpl->list));
        list_del_init(&tmpl->list);
        hlist_for_each_entry(inst, &tmpl->instances, list) {
            // Unlinks the instance from the algorithm list but not from tmpl->instances, which is
            // how the loop below still finds it. Instances of any template that were built on it
            // are collected in `users`.
            int err = crypto_remove_alg(&inst->alg, &users);
            BUG_ON(err);
        }
        crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
    }
    hlist_for_each_entry_safe(inst, n, &tmpl->instances, list) {
        // Only the registry's reference may be left. A higher count means that someone still uses
        // the instance about to be freed.
        BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
        tmpl->free(inst);
    }
    crypto_remove_final(&users);
}
EXPORT_SYMBOL_GPL(crypto_unregister_template);

static struct crypto_template *__crypto_lookup_template(const char *name)
{
    crypto_read_guard g;
    struct crypto_template *q;
    list_for_each_entry(q, &crypto_template_list, list) {
        if (strcmp(q->name, name))
            continue;
        // A template whose module is on its way out is passed over, and the search goes on for
        // another of the same name.
        if (unlikely(!try_module_get(q->module)))
            continue;
        return q;
    }
    return nullptr;
}

// Returns the template with a reference on its module, which the caller has to give back, or null.
struct crypto_template *crypto_lookup_template(const char *name)
{
    struct crypto_template *tmpl = __crypto_lookup_template(name);
    if (tmpl)
        return tmpl;
    // Called with no lock held, because a module that registers its template on loading needs the
    // write guard. The fixed format keeps percent signs in the name from being interpreted.
    request_module("%s", name);
    return __crypto_lookup_template(name);
}
EXPORT_SYMBOL_GPL(crypto_lookup_template);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
    int err = crypto_check_alg(&inst->alg);
    if (err)
        return err;
    inst->alg.cra_module = tmpl->module;
    // crypto_unregister_instance tests this flag before it treats an algorithm as the start of an
    // instance.
    inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;

    struct crypto_larval *larval;
    {
        crypto_write_guard g;
        larval = __crypto_register_alg(&inst->alg);
        if (IS_ERR(larval))
            return PTR_ERR(larval);
        // Done under the same guard as the registration, so that a removal cannot meet a
        // registered instance that has no template yet.
        hlist_add_head(&inst->list, &tmpl->instances);
        inst->tmpl = tmpl;
    }
    crypto_wait_for_test(larval);
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_register_instance);

int crypto_unregister_instance(struct crypto_alg *alg)
{
    if (!(alg->cra_flags & CRYPTO_ALG_INSTANCE))
        return -EINVAL;
    auto *inst = (struct crypto_instance *)alg;
    struct crypto_template *tmpl = inst->tmpl;
    LIST_HEAD(users);
    int err;
    {
        // Out of its template already: a removal of the algorithm below it
        // collected it and finishes it, with the registry's reference.
        crypto_write_guard g;
        if (hlist_unhashed(&inst->list))
            return -ENOENT;
        hlist_del_init(&inst->list);
        err = crypto_remove_alg(alg, &users);
    }
    if (err)
        return err;
    tmpl->free(inst);
    crypto_remove_final(&users);
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_unregister_instance);

// Spawns.

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg,
                      struct crypto_instance *inst, u32 mask)
{
    spawn->inst = inst;
    spawn->mask = mask;
    crypto_write_guard g;
    if (crypto_is_moribund(alg))
        return -EAGAIN;
    list_add(&spawn->list, &alg->cra_users);
    spawn->alg = alg;
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_init_spawn);

int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg,
                       struct crypto_instance *inst, const struct crypto_type *frontend)
{
    // Refuses an algorithm that differs from the frontend's type in a bit that the frontend
    // insists on. The same mask goes into the spawn and later decides whether a replacement fits.
    if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
        return -EINVAL;
    spawn->frontend = frontend;
    return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}
EXPORT_SYMBOL_GPL(crypto_init_spawn2);

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
    // Tested under the lock: removing the algorithm below clears alg under
    // it and leaves the spawn on a list of its own that ends with the
    // removal, which an unlink after it would write into.
    crypto_write_guard g;
    if (spawn->alg)
        list_del(&spawn->list);
}
EXPORT_SYMBOL_GPL(crypto_drop_spawn);

// Returns the spawn's algorithm with a reference for the caller to drop with crypto_mod_put, or
// -EAGAIN if it was removed or can't be pinned.
static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg, *alg2;
    {
        crypto_read_guard g;
        // Pointer and reference are taken under one guard, since a removal could otherwise clear
        // the spawn and let the algorithm go in between.
        alg = spawn->alg;
        alg2 = alg ? crypto_mod_get(alg) : nullptr;
    }
    if (alg2)
        return alg;
    if (alg) {
        crypto_detail::spawn_refused_pause.reached(alg);
        // Its module is going: since the read lock went, its unregistration
        // may have run and given the descriptor back. That clears the
        // spawn's alg under this lock, so a spawn still on it means it is
        // still registered.
        crypto_write_guard g;
        if (spawn->alg == alg)
            alg->cra_flags |= CRYPTO_ALG_DYING;
    }
    return (struct crypto_alg *)ERR_PTR(-EAGAIN);
}

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return (struct crypto_tfm *)alg;
    struct crypto_tfm *tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
    if (unlikely((alg->cra_flags ^ type) & mask))
        goto out_put_alg;
    tfm = __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        goto out_put_alg;
    // On success the reference from crypto_spawn_alg is kept for the transform; only the failure
    // paths put it back.
    return tfm;
out_put_alg:
    crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm);

// Needs a spawn set up by crypto_init_spawn2, which is what stores the frontend used here.
void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;
    void *tfm = crypto_create_tfm(alg, spawn->frontend);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL_GPL(crypto_spawn_tfm2);

// Instances.

void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head)
{
    auto *p = (char *)kzalloc(head + sizeof(struct crypto_instance) + sizeof(struct crypto_spawn),
                              GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    auto *inst = (struct crypto_instance *)(p + head);
    // snprintf returns the length the full text would have, without the terminator, so a result
    // equal to the limit already means that it was cut.
    if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
            CRYPTO_MAX_ALG_NAME ||
        snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name,
                 alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME) {
        kfree(p);
        return ERR_PTR(-ENAMETOOLONG);
    }
    return p;
}
EXPORT_SYMBOL_GPL(crypto_alloc_instance2);

struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
    auto *inst = (struct crypto_instance *)crypto_alloc_instance2(name, alg, 0);
    if (IS_ERR(inst))
        return inst;
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
    // With this mask a new algorithm displaces the one below only if both have the same type and
    // the same asynchronous bit.
    int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
    if (err) {
        // Valid because `head` was 0, so the instance is the start of the block.
        kfree(inst);
        return (struct crypto_instance *)ERR_PTR(err);
    }
    return inst;
}
EXPORT_SYMBOL_GPL(crypto_alloc_instance);

// Parameters.

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
    struct rtattr *rta = tb[0];
    if (!rta)
        return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type))
        return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_TYPE)
        return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
    return (struct crypto_attr_type *)RTA_DATA(rta);
}
EXPORT_SYMBOL_GPL(crypto_get_attr_type);

int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return PTR_ERR(algt);
    // Only bits set in the mask have to agree. Type 5 against 4 differs in bit 0: mask 1 refuses
    // it, mask 4 accepts it, and mask 0 accepts anything.
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_check_attr_type);

const char *crypto_attr_alg_name(struct rtattr *rta)
{
    if (!rta)
        return (const char *)ERR_PTR(-ENOENT);
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_alg))
        return (const char *)ERR_PTR(-EINVAL);
    if (rta->rta_type != CRYPTOA_ALG)
        return (const char *)ERR_PTR(-EINVAL);
    auto *alga = (struct crypto_attr_alg *)RTA_DATA(rta);
    // Written into the caller's attribute, so an unterminated name is cut rather than read past
    // its end. The length check above guarantees that this byte belongs to the payload.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}
EXPORT_SYMBOL_GPL(crypto_attr_alg_name);

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
                                   u32 type, u32 mask)
{
    struct crypto_alg *(*lookup)(const char *, u32, u32) = crypto_alg_mod_lookup;
    if (frontend) {
        // The caller's bits outside maskclear are dropped before the frontend's own are added, so
        // the frontend wins. With maskclear ~0xf and a frontend type of 0xc, a requested type of 5
        // becomes 0 and then 0xc.
        type &= frontend->maskclear;
        mask &= frontend->maskclear;
        type |= frontend->type;
        mask |= frontend->maskset;
        if (frontend->lookup)
            lookup = frontend->lookup;
    }
    return lookup(alg_name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_find_alg);

struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend,
                                    u32 type, u32 mask)
{
    const char *name = crypto_attr_alg_name(rta);
    if (IS_ERR(name))
        return (struct crypto_alg *)name;
    return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_attr_alg2);

// Stores the value only on success; on an error `num` is left untouched.
int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
    if (!rta)
        return -ENOENT;
    if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_u32))
        return -EINVAL;
    if (rta->rta_type != CRYPTOA_U32)
        return -EINVAL;
    *num = ((struct crypto_attr_u32 *)RTA_DATA(rta))->num;
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_attr_u32);

// Request queues.

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    // Pointing at the list head means that no request is backlogged.
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}
EXPORT_SYMBOL_GPL(crypto_init_queue);

// Appends a request. -EINPROGRESS means queued within the limit. -EBUSY has two meanings, told
// apart by the request's own flag: with CRYPTO_TFM_REQ_MAY_BACKLOG it was queued beyond the limit,
// without it the request was not taken. No lock is taken here, so callers must serialise access to
// the queue.
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
    int err = -EINPROGRESS;
    if (unlikely(queue->qlen >= queue->max_qlen)) {
        err = -EBUSY;
        if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
            return err;
        // Only the first request over the limit is recorded; later ones follow it in the list.
        // With max_qlen 2 and A and B queued, C sets the pointer and D leaves it alone.
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }
    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}
EXPORT_SYMBOL_GPL(crypto_enqueue_request);

void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset)
{
    if (unlikely(!queue->qlen))
        return nullptr;
    queue->qlen--;
    // The freed slot brings the first backlogged request within the limit. With max_qlen 2 and A,
    // B, C queued, taking A moves the pointer from C to the list head. This must precede list_del:
    // with max_qlen 0 the backlogged request can be the one being removed, and its next link would
    // be lost.
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;
    struct list_head *request = queue->list.next;
    list_del(request);
    // `offset` is the position of the async request inside the caller's larger request type, so
    // the result points at the enclosing object.
    return (char *)list_entry(request, struct crypto_async_request, list) - offset;
}
EXPORT_SYMBOL_GPL(__crypto_dequeue_request);

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
    return (struct crypto_async_request *)__crypto_dequeue_request(queue, 0);
}
EXPORT_SYMBOL_GPL(crypto_dequeue_request);

// Sees only requests still waiting; one already dequeued and being processed is not found.
int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
    struct crypto_async_request *req;
    list_for_each_entry(req, &queue->list, list) {
        if (req->tfm == tfm)
            return 1;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(crypto_tfm_in_queue);

// Buffer helpers.

void crypto_xor(u8 *dst, const u8 *src, unsigned int size)
{
    for (; size >= 4; size -= 4, dst += 4, src += 4) {
        u32 a, b;
        // memcpy lets the buffers have any alignment. Up to three bytes that don't fill a word are
        // left for the loop below.
        memcpy(&a, dst, 4);
        memcpy(&b, src, 4);
        a ^= b;
        memcpy(dst, &a, 4);
    }
    while (size--)
        *dst++ ^= *src++;
}
EXPORT_SYMBOL_GPL(crypto_xor);

// Adds one to a big-endian counter of `size` bytes, working from the last byte to the first. 00 00
// 00 01 ff ff ff ff becomes 00 00 00 02 00 00 00 00. A counter of all ff bytes wraps to zero
// without notice.
void crypto_inc(u8 *a, unsigned int size)
{
    u8 *b = a + size;
    for (; size >= 4; size -= 4) {
        b -= 4;
        __be32 w;
        memcpy(&w, b, 4);
        u32 c = be32_to_cpu(w) + 1;
        w = cpu_to_be32(c);
        memcpy(b, &w, 4);
        // A nonzero word did not overflow, so no carry is left. Zero means that it wrapped, and
        // the next higher word gets the carry.
        if (c)
            return;
    }
    // The remaining one to three bytes are the most significant ones; they too are incremented
    // only while the carry lasts.
    while (size--)
        if (++*--b)
            break;
}
EXPORT_SYMBOL_GPL(crypto_inc);

// The loads go through a volatile view so that the compiler cannot end
// the comparison at the first difference.
unsigned long __crypto_memneq(const void *a, const void *b, size_t size)
{
    const volatile u8 *pa = (const volatile u8 *)a;
    const volatile u8 *pb = (const volatile u8 *)b;
    unsigned long neq = 0;
    for (; size >= 4; size -= 4, pa += 4, pb += 4) {
        u32 x, y;
        memcpy(&x, (const void *)pa, 4);
        memcpy(&y, (const void *)pb, 4);
        // Differences are gathered by OR, so a later match cannot erase an earlier mismatch. The
        // result is 0 for equal buffers or a size of 0; any other value means only that they
        // differ and gives no order, unlike memcmp.
        neq |= x ^ y;
    }
    while (size--)
        neq |= *pa++ ^ *pb++;
    return neq;
}
EXPORT_SYMBOL_GPL(__crypto_memneq);

} // extern "C"
