// Static keys: their counts, and the rewriting of every site of a key when
// it crosses zero.
#include <tovra/jump_label.h>
#include <tovra/jump_label_ratelimit.h>
#include <tovra/mutex.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/extable.h>
#include <tovra/module.h>
#include <tovra/notifier.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>

extern "C" {

// Serialises all patching and all table changes.
DEFINE_MUTEX(jump_label_mutex);
bool static_key_initialized;

void jump_label_lock(void)
{
    mutex_lock(&jump_label_mutex);
}
EXPORT_SYMBOL_GPL(jump_label_lock);

void jump_label_unlock(void)
{
    mutex_unlock(&jump_label_mutex);
}
EXPORT_SYMBOL_GPL(jump_label_unlock);

// The key's sites from entry on, up to the first site of another key.
static void __jump_label_update(struct static_key *key, struct jump_entry *entry,
                                struct jump_entry *stop, enum jump_label_type type)
{
    for (; entry < stop && entry->key == (u32)(unsigned long)key; entry++) {
        // A site in freed start-up text has code 0 and is never patched again.
        if (entry->code && kernel_text_address(entry->code))
            arch_jump_label_transform(entry, type);
    }
}

struct static_key_mod {
    struct static_key_mod *next;
    struct jump_entry *entries;     // the key's first site in mod's sorted table
    struct module *mod;
};

// The end of the table that holds entry: the kernel's, or a module's.
static struct jump_entry *table_stop(struct jump_entry *entry)
{
    if (entry >= __start___jump_table && entry < __stop___jump_table)
        return __stop___jump_table;
    preempt_disable();
    struct module *mod = __module_address((unsigned long)entry);
    preempt_enable();
    return mod ? mod->jump_entries + mod->num_jump_entries : entry;
}

// Under jump_label_mutex: the key's sites in the modules that use it, then
// in the image that defines it.
static void jump_label_update(struct static_key *key, enum jump_label_type type)
{
    for (struct static_key_mod *m = key->next; m; m = m->next)
        __jump_label_update(key, m->entries, m->mod->jump_entries + m->mod->num_jump_entries,
                            type);
    struct jump_entry *entry = jump_label_table::key_entries(key);
    if (entry)
        __jump_label_update(key, entry, table_stop(entry), type);
}

void static_key_slow_inc(struct static_key *key)
{
    WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
    // Counts that do not start at zero change nothing in the code.
    int v = atomic_read(&key->enabled);
    while (v != 0) {
        int old = atomic_cmpxchg(&key->enabled, v, v + 1);
        if (old == v)
            return;
        v = old;
    }
    mutex_guard g(&jump_label_mutex);
    if (atomic_read(&key->enabled) == 0)
        jump_label_update(key, jump_label_table::key_default_true(key) ? JUMP_LABEL_DISABLE
                                                                      : JUMP_LABEL_ENABLE);
    atomic_inc(&key->enabled);
}
EXPORT_SYMBOL_GPL(static_key_slow_inc);

// Only the step to 0 takes the mutex. With a rate limit that step is put
// off: the count goes back to 1 until work runs.
static void __static_key_slow_dec(struct static_key *key, unsigned long rate_limit,
                                  struct delayed_work *work)
{
    if (!atomic_dec_and_mutex_lock(&key->enabled, &jump_label_mutex)) {
        WARN(atomic_read(&key->enabled) < 0, "jump label: negative count!\n");
        return;
    }
    if (rate_limit) {
        atomic_inc(&key->enabled);
        schedule_delayed_work(work, rate_limit);
    } else {
        jump_label_update(key, jump_label_table::key_default_true(key) ? JUMP_LABEL_ENABLE
                                                                      : JUMP_LABEL_DISABLE);
    }
    jump_label_unlock();
}

void static_key_slow_dec(struct static_key *key)
{
    __static_key_slow_dec(key, 0, nullptr);
}
EXPORT_SYMBOL_GPL(static_key_slow_dec);

void jump_label_update_timeout(struct work_struct *work)
{
    struct static_key_deferred *key =
        container_of(work, struct static_key_deferred, work.work);
    __static_key_slow_dec(&key->key, 0, nullptr);
}

void static_key_slow_dec_deferred(struct static_key_deferred *key)
{
    __static_key_slow_dec(&key->key, key->timeout, &key->work);
}
EXPORT_SYMBOL_GPL(static_key_slow_dec_deferred);

void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl)
{
    WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
    key->timeout = rl;
    INIT_DELAYED_WORK(&key->work, jump_label_update_timeout);
}
EXPORT_SYMBOL_GPL(jump_label_rate_limit);

void __init jump_label_init(void)
{
    struct jump_entry *start = __start___jump_table, *stop = __stop___jump_table;
    mutex_guard g(&jump_label_mutex);
    jump_label_table::sort_entries(start, stop);
    // Every key is still at its initial count: this writes each site's
    // initial form.
    for (struct jump_entry *iter = start; iter < stop; iter++)
        arch_jump_label_transform_static(
            iter, jump_label_table::type_of((struct static_key *)(unsigned long)iter->key));
    jump_label_table::link_keys(start, stop);
    static_key_initialized = true;
}

static int __jump_label_text_reserved(struct jump_entry *iter_start,
                                      struct jump_entry *iter_stop, void *start, void *end)
{
    for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
        if (iter->code <= (unsigned long)end &&
            iter->code + JUMP_LABEL_NOP_SIZE > (unsigned long)start)
            return 1;
    }
    return 0;
}

int jump_label_text_reserved(void *start, void *end)
{
    int ret = __jump_label_text_reserved(__start___jump_table, __stop___jump_table, start, end);
    if (ret)
        return ret;
    preempt_disable();
    struct module *mod = __module_text_address((unsigned long)start);
    WARN_ON_ONCE(mod && __module_text_address((unsigned long)end) != mod);
    if (mod)
        ret = __jump_label_text_reserved(mod->jump_entries,
                                         mod->jump_entries + mod->num_jump_entries, start, end);
    preempt_enable();
    return ret;
}

// ---- Modules -----------------------------------------------------------------------

// Before the module runs: every site holds the no-op.
void jump_label_apply_nops(struct module *mod)
{
    struct jump_entry *iter_start = mod->jump_entries;
    struct jump_entry *iter_stop = iter_start + mod->num_jump_entries;
    for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++)
        arch_jump_label_transform_static(iter, JUMP_LABEL_DISABLE);
}

static bool within_mod(unsigned long addr, struct module *mod)
{
    return addr - (unsigned long)mod->module_core < mod->core_size;
}

static void jump_label_del_module(struct module *mod)
{
    struct jump_entry *iter_start = mod->jump_entries;
    struct jump_entry *iter_stop = iter_start + mod->num_jump_entries;
    struct static_key *key = nullptr;
    for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
        if ((struct static_key *)(unsigned long)iter->key == key)
            continue;
        key = (struct static_key *)(unsigned long)iter->key;
        if (within_mod((unsigned long)key, mod))
            continue;
        struct static_key_mod **prev = &key->next;
        for (struct static_key_mod *jlm = key->next; jlm; prev = &jlm->next, jlm = jlm->next) {
            if (jlm->mod == mod) {
                *prev = jlm->next;
                kfree(jlm);
                break;
            }
        }
    }
}

static int jump_label_add_module(struct module *mod)
{
    struct jump_entry *iter_start = mod->jump_entries;
    struct jump_entry *iter_stop = iter_start + mod->num_jump_entries;
    if (iter_start == iter_stop)
        return 0;
    jump_label_table::sort_entries(iter_start, iter_stop);
    struct static_key *key = nullptr;
    for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++) {
        struct static_key *iterk = (struct static_key *)(unsigned long)iter->key;
        if (iterk == key)
            continue;
        key = iterk;
        if (within_mod((unsigned long)key, mod)) {
            key->entries = (struct jump_entry *)((unsigned long)key->entries +
                                                 (unsigned long)iter);
            key->next = nullptr;
            continue;
        }
        auto *jlm = (struct static_key_mod *)kzalloc(sizeof(struct static_key_mod), GFP_KERNEL);
        if (!jlm) {
            jump_label_del_module(mod);
            return -ENOMEM;
        }
        jlm->mod = mod;
        jlm->entries = iter;
        jlm->next = key->next;
        key->next = jlm;
        if (jump_label_table::type_of(key) == JUMP_LABEL_ENABLE)
            __jump_label_update(key, iter, iter_stop, JUMP_LABEL_ENABLE);
    }
    return 0;
}

// The init text is gone: its sites are never patched again.
static void jump_label_invalidate_module_init(struct module *mod)
{
    struct jump_entry *iter_start = mod->jump_entries;
    struct jump_entry *iter_stop = iter_start + mod->num_jump_entries;
    for (struct jump_entry *iter = iter_start; iter < iter_stop; iter++)
        if (iter->code - (unsigned long)mod->module_init < mod->init_text_size)
            iter->code = 0;
}

static int jump_label_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
    struct module *mod = (struct module *)data;
    int ret = 0;
    mutex_guard g(&jump_label_mutex);
    switch (val) {
    case MODULE_STATE_COMING:
        ret = jump_label_add_module(mod);
        if (ret)
            jump_label_del_module(mod);
        break;
    case MODULE_STATE_GOING:
        jump_label_del_module(mod);
        break;
    case MODULE_STATE_LIVE:
        jump_label_invalidate_module_init(mod);
        break;
    }
    return notifier_from_errno(ret);
}

struct notifier_block jump_label_module_nb = {
    .notifier_call = jump_label_module_notify,
    .next = nullptr,
    .priority = 1,
};

static __init int jump_label_init_module(void)
{
    return register_module_notifier(&jump_label_module_nb);
}
early_initcall(jump_label_init_module);

} // extern "C"
