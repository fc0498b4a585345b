// The text-search registry. Changes take ts_mod_lock; lookups walk the list
// under RCU and pin the algorithm's module before leaving the read section.
#include <tovra/textsearch.h>
#include <tovra/list.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/module.h>
#include <tovra/string.h>
#include <tovra/export.h>

extern "C" {
LIST_HEAD(ts_ops);
DEFINE_SPINLOCK(ts_mod_lock);    // guards changes of ts_ops

static struct ts_ops *lookup_ts_algo(const char *name)
{
    struct ts_ops *o;
    rcu_read_lock();
    list_for_each_entry_rcu(o, &ts_ops, list) {
        if (!strcmp(name, o->name)) {
            if (!try_module_get(o->owner))
                o = nullptr;
            rcu_read_unlock();
            return o;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *,
                                    struct ts_state *state)
{
    auto *st = (struct ts_linear_state *)state->cb;
    if (consumed < st->len) {
        *dst = (const u8 *)st->data + consumed;
        return st->len - consumed;
    }
    return 0;
}

} // extern "C"

extern "C" int textsearch_register(struct ts_ops *ops)
{
    if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
        return -EINVAL;

    spin_guard g(&ts_mod_lock);
    struct ts_ops *o;
    list_for_each_entry(o, &ts_ops, list) {
        if (!strcmp(ops->name, o->name))
            return -EEXIST;
    }
    list_add_tail_rcu(&ops->list, &ts_ops);
    return 0;
}
EXPORT_SYMBOL(textsearch_register);

extern "C" int textsearch_unregister(struct ts_ops *ops)
{
    {
        spin_guard g(&ts_mod_lock);
        struct ts_ops *o;
        bool found = false;
        list_for_each_entry(o, &ts_ops, list) {
            if (o == ops) {
                found = true;
                break;
            }
        }
        if (!found)
            return -ENOENT;
        list_del_rcu(&ops->list);
    }
    // No reader may still be looking at the entry when the caller reuses it.
    synchronize_rcu();
    return 0;
}
EXPORT_SYMBOL(textsearch_unregister);

extern "C" struct ts_config *textsearch_prepare(const char *algo, const void *pattern,
                                                unsigned int len, gfp_t gfp, int flags)
{
    if (len == 0)
        return (struct ts_config *)ERR_PTR(-EINVAL);

    struct ts_ops *ops = lookup_ts_algo(algo);
    if (!ops && (flags & TS_AUTOLOAD)) {
        request_module("ts_%s", algo);
        ops = lookup_ts_algo(algo);
    }
    if (!ops)
        return (struct ts_config *)ERR_PTR(-ENOENT);

    struct ts_config *conf = ops->init(pattern, len, gfp, flags);
    if (IS_ERR_OR_NULL(conf)) {
        module_put(ops->owner);
        return conf ? conf : (struct ts_config *)ERR_PTR(-ENOMEM);
    }
    conf->ops = ops;
    return conf;
}
EXPORT_SYMBOL(textsearch_prepare);

extern "C" unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
                                                   const void *data, unsigned int len)
{
    auto *st = (struct ts_linear_state *)state->cb;
    conf->get_next_block = get_linear_data;
    st->data = data;
    st->len = len;
    return textsearch_find(conf, state);
}
EXPORT_SYMBOL(textsearch_find_continuous);

extern "C" void textsearch_destroy(struct ts_config *conf)
{
    if (conf->ops) {
        if (conf->ops->destroy)
            conf->ops->destroy(conf);
        module_put(conf->ops->owner);
    }
    kfree(conf);
}
EXPORT_SYMBOL(textsearch_destroy);
