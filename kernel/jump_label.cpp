// Static keys: their counts, and the rewriting of every site of a key when
// it crosses zero.
#include <tovra/jump_label.h>
#include <tovra/mutex.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/extable.h>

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

// Under jump_label_mutex. FIXME(#38): the sites of the key in
// modules, and keys that modules define.
static void jump_label_update(struct static_key *key, enum jump_label_type type)
{
    struct jump_entry *entry = jump_label_table::key_entries(key);
    if (entry)
        __jump_label_update(key, entry, __stop___jump_table, type);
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

void static_key_slow_dec(struct static_key *key)
{
    if (!atomic_dec_and_mutex_lock(&key->enabled, &jump_label_mutex)) {
        WARN(atomic_read(&key->enabled) < 0, "jump label: negative count!\n");
        return;
    }
    jump_label_update(key, jump_label_table::key_default_true(key) ? JUMP_LABEL_ENABLE
                                                                  : JUMP_LABEL_DISABLE);
    jump_label_unlock();
}
EXPORT_SYMBOL_GPL(static_key_slow_dec);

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

int jump_label_text_reserved(void *start, void *end)
{
    // FIXME(#38): the table of the module that holds start.
    for (struct jump_entry *iter = __start___jump_table; iter < __stop___jump_table; iter++) {
        if (iter->code <= (unsigned long)end &&
            iter->code + JUMP_LABEL_NOP_SIZE > (unsigned long)start)
            return 1;
    }
    return 0;
}

} // extern "C"
