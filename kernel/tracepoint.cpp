// The tracepoint registry: names and their probe arrays, kept apart from the
// hooks that define them, and pushed onto the kernel's and every module's
// hooks whenever it changes.
#include <tovra/tracepoint.h>
#include <tovra/module.h>
#include <tovra/notifier.h>
#include <tovra/mutex.h>
#include <tovra/list.h>
#include <tovra/slab.h>
#include <tovra/jhash.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/spinlock.h>

#define TRACEPOINT_HASH_BITS 6
#define TRACEPOINT_TABLE_SIZE (1 << TRACEPOINT_HASH_BITS)

// One name of the registry, whether or not loaded code defines it.
struct tracepoint_entry {
    struct hlist_node hlist;
    struct tracepoint_func *funcs;
    int refcount;       // probes in funcs
    char name[];
};

// A published probe array, never changed; freed one RCU-sched grace
// period after it is replaced.
struct tp_probes {
    union {
        struct callback_head rcu;
        struct list_head list;      // on old_probes until a batched update
    } u;
    struct tracepoint_func probes[];
};

struct tp_module {
    struct list_head list;          // in tracepoint_module_list, by address
    unsigned int num_tracepoints;
    struct tracepoint *const *tracepoints_ptrs;
};

extern "C" {

// Guards the registry, the module list, old_probes and need_update.
DEFINE_MUTEX(tracepoints_mutex);
struct hlist_head tracepoint_table[TRACEPOINT_TABLE_SIZE];
LIST_HEAD(old_probes);
int need_update;
LIST_HEAD(tracepoint_module_list);
// Users of the system-call entry and exit hooks; changed by their
// regfunc and unregfunc, under tracepoints_mutex.
int sys_tracepoint_refcount;

} // extern "C"

namespace {

struct tp_probes *probes_of(struct tracepoint_func *funcs)
{
    return container_of(funcs, struct tp_probes, probes[0]);
}

struct tracepoint_func *allocate_probes(int count)
{
    auto *p = (struct tp_probes *)kmalloc(sizeof(struct tp_probes) +
                                              (size_t)count * sizeof(struct tracepoint_func),
                                          GFP_KERNEL);
    return p ? p->probes : nullptr;
}

void rcu_free_old_probes(struct callback_head *head)
{
    kfree(container_of(head, struct tp_probes, u.rcu));
}

void release_probes(struct tracepoint_func *old)
{
    if (old)
        call_rcu_sched(&probes_of(old)->u.rcu, rcu_free_old_probes);
}

struct hlist_head *bucket_of(const char *name)
{
    u32 hash = jhash(name, (u32)strlen(name), 0);
    return &tracepoint_table[hash & (TRACEPOINT_TABLE_SIZE - 1)];
}

struct tracepoint_entry *get_tracepoint(const char *name)
{
    struct tracepoint_entry *e;
    hlist_for_each_entry(e, bucket_of(name), hlist)
        if (!strcmp(name, e->name))
            return e;
    return nullptr;
}

struct tracepoint_entry *add_tracepoint(const char *name)
{
    size_t len = strlen(name) + 1;
    auto *e = (struct tracepoint_entry *)kmalloc(sizeof(struct tracepoint_entry) + len, GFP_KERNEL);
    if (!e)
        return nullptr;
    memcpy(e->name, name, len);
    e->funcs = nullptr;
    e->refcount = 0;
    hlist_add_head(&e->hlist, bucket_of(name));
    return e;
}

void remove_tracepoint(struct tracepoint_entry *e)
{
    hlist_del(&e->hlist);
    kfree(e);
}

// The old array on success, for deferred freeing.
struct tracepoint_func *entry_add_probe(struct tracepoint_entry *entry, void *probe, void *data)
{
    if (WARN_ON(!probe))
        return (struct tracepoint_func *)ERR_PTR(-EINVAL);
    struct tracepoint_func *old = entry->funcs;
    int nr_probes = 0;
    if (old) {
        for (; old[nr_probes].func; nr_probes++)
            if (old[nr_probes].func == probe && old[nr_probes].data == data)
                return (struct tracepoint_func *)ERR_PTR(-EEXIST);
    }
    struct tracepoint_func *fresh = allocate_probes(nr_probes + 2);
    if (!fresh)
        return (struct tracepoint_func *)ERR_PTR(-ENOMEM);
    if (old)
        memcpy(fresh, old, (size_t)nr_probes * sizeof(struct tracepoint_func));
    fresh[nr_probes].func = probe;
    fresh[nr_probes].data = data;
    fresh[nr_probes + 1].func = nullptr;
    entry->refcount = nr_probes + 1;
    entry->funcs = fresh;
    return old;
}

// A null probe removes every probe of the name.
struct tracepoint_func *entry_remove_probe(struct tracepoint_entry *entry, void *probe, void *data)
{
    struct tracepoint_func *old = entry->funcs;
    if (!old)
        return (struct tracepoint_func *)ERR_PTR(-ENOENT);
    int nr_probes = 0, nr_del = 0;
    for (; old[nr_probes].func; nr_probes++)
        if (!probe || (old[nr_probes].func == probe && old[nr_probes].data == data))
            nr_del++;
    if (nr_probes == nr_del) {
        entry->funcs = nullptr;
        entry->refcount = 0;
        return old;
    }
    struct tracepoint_func *fresh = allocate_probes(nr_probes - nr_del + 1);
    if (!fresh)
        return (struct tracepoint_func *)ERR_PTR(-ENOMEM);
    int j = 0;
    for (int i = 0; old[i].func; i++)
        if (probe && (old[i].func != probe || old[i].data != data))
            fresh[j++] = old[i];
    fresh[j].func = nullptr;
    entry->refcount = nr_probes - nr_del;
    entry->funcs = fresh;
    return old;
}

} // namespace

extern "C" {

static struct tracepoint_func *tracepoint_add_probe(const char *name, void *probe, void *data)
{
    struct tracepoint_entry *entry = get_tracepoint(name);
    if (!entry) {
        entry = add_tracepoint(name);
        if (!entry)
            return (struct tracepoint_func *)ERR_PTR(-ENOMEM);
    }
    struct tracepoint_func *old = entry_add_probe(entry, probe, data);
    if (IS_ERR(old) && !entry->refcount)
        remove_tracepoint(entry);
    return old;
}

static struct tracepoint_func *tracepoint_remove_probe(const char *name, void *probe, void *data)
{
    struct tracepoint_entry *entry = get_tracepoint(name);
    if (!entry)
        return (struct tracepoint_func *)ERR_PTR(-ENOENT);
    struct tracepoint_func *old = entry_remove_probe(entry, probe, data);
    if (IS_ERR(old))
        return old;
    if (!entry->refcount)
        remove_tracepoint(entry);
    return old;
}

} // extern "C"

namespace {

// The array is published before the key turns on; the key turns off
// before the array is cleared (disable_tracepoint).
void set_tracepoint(struct tracepoint_entry *entry, struct tracepoint *elem, bool active)
{
    WARN_ON(strcmp(entry->name, elem->name) != 0);
    bool enabled = static_key_enabled(&elem->key);
    if (elem->regfunc && !enabled && active)
        elem->regfunc();
    else if (elem->unregfunc && enabled && !active)
        elem->unregfunc();
    rcu_assign_pointer(elem->funcs, entry->funcs);
    if (active && !enabled)
        static_key_slow_inc(&elem->key);
    else if (!active && enabled)
        static_key_slow_dec(&elem->key);
}

void disable_tracepoint(struct tracepoint *elem)
{
    if (static_key_enabled(&elem->key)) {
        if (elem->unregfunc)
            elem->unregfunc();
        static_key_slow_dec(&elem->key);
    }
    rcu_assign_pointer(elem->funcs, nullptr);
}

// Under tracepoints_mutex.
void tracepoint_update_probe_range(struct tracepoint *const *begin, struct tracepoint *const *end)
{
    for (struct tracepoint *const *iter = begin; iter < end; iter++) {
        struct tracepoint_entry *entry = get_tracepoint((*iter)->name);
        if (entry)
            set_tracepoint(entry, *iter, entry->refcount != 0);
        else
            disable_tracepoint(*iter);
    }
}

void tracepoint_update_probes(void)
{
    tracepoint_update_probe_range(__start___tracepoints_ptrs, __stop___tracepoints_ptrs);
    struct tp_module *tp_mod;
    list_for_each_entry(tp_mod, &tracepoint_module_list, list)
        tracepoint_update_probe_range(tp_mod->tracepoints_ptrs,
                                      tp_mod->tracepoints_ptrs + tp_mod->num_tracepoints);
}

void tracepoint_add_old_probes(struct tracepoint_func *old)
{
    need_update = 1;
    if (old)
        list_add(&probes_of(old)->u.list, &old_probes);
}

using registry_op = struct tracepoint_func *(*)(const char *, void *, void *);

int registry_change(registry_op op, const char *name, void *probe, void *data)
{
    mutex_lock(&tracepoints_mutex);
    struct tracepoint_func *old = op(name, probe, data);
    if (IS_ERR(old)) {
        mutex_unlock(&tracepoints_mutex);
        return (int)PTR_ERR(old);
    }
    tracepoint_update_probes();
    mutex_unlock(&tracepoints_mutex);
    release_probes(old);
    return 0;
}

int registry_change_noupdate(registry_op op, const char *name, void *probe, void *data)
{
    mutex_lock(&tracepoints_mutex);
    struct tracepoint_func *old = op(name, probe, data);
    if (IS_ERR(old)) {
        mutex_unlock(&tracepoints_mutex);
        return (int)PTR_ERR(old);
    }
    tracepoint_add_old_probes(old);
    mutex_unlock(&tracepoints_mutex);
    return 0;
}

bool get_iter_range(struct tracepoint *const **tracepoint, struct tracepoint *const *begin,
                    struct tracepoint *const *end)
{
    if (!*tracepoint && begin != end) {
        *tracepoint = begin;
        return true;
    }
    return *tracepoint >= begin && *tracepoint < end;
}

// Finds the iterator's position again, so that the mutex is not held
// between steps: the same module record, or the next one by address.
void tracepoint_get_iter(struct tracepoint_iter *iter)
{
    bool found = false;
    if (!iter->module) {
        found = get_iter_range(&iter->tracepoint, __start___tracepoints_ptrs, __stop___tracepoints_ptrs);
        if (found)
            return;
    }
    mutex_lock(&tracepoints_mutex);
    struct tp_module *mod;
    list_for_each_entry(mod, &tracepoint_module_list, list) {
        if (mod < iter->module)
            continue;
        if (mod > iter->module)
            iter->tracepoint = nullptr;
        found = get_iter_range(&iter->tracepoint, mod->tracepoints_ptrs,
                               mod->tracepoints_ptrs + mod->num_tracepoints);
        if (found) {
            iter->module = mod;
            break;
        }
    }
    mutex_unlock(&tracepoints_mutex);
    if (!found)
        tracepoint_iter_reset(iter);
}

int tracepoint_module_coming(struct module *mod)
{
    if (!mod->num_tracepoints || trace_module_has_bad_taint(mod))
        return 0;
    int ret = 0;
    mutex_lock(&tracepoints_mutex);
    auto *tp_mod = (struct tp_module *)kmalloc(sizeof(struct tp_module), GFP_KERNEL);
    if (!tp_mod) {
        ret = -ENOMEM;
    } else {
        tp_mod->num_tracepoints = mod->num_tracepoints;
        tp_mod->tracepoints_ptrs = mod->tracepoints_ptrs;
        struct tp_module *iter;
        bool placed = false;
        list_for_each_entry_reverse(iter, &tracepoint_module_list, list) {
            if (iter < tp_mod) {
                list_add(&tp_mod->list, &iter->list);
                placed = true;
                break;
            }
        }
        if (!placed)
            list_add(&tp_mod->list, &tracepoint_module_list);
        // Probes registered before the module came take effect now.
        tracepoint_update_probe_range(mod->tracepoints_ptrs,
                                      mod->tracepoints_ptrs + mod->num_tracepoints);
    }
    mutex_unlock(&tracepoints_mutex);
    return ret;
}

// The hooks of a departing module are switched off, so that every regfunc
// it caused is matched by its unregfunc and no key count is left behind.
void tracepoint_module_going(struct module *mod)
{
    if (!mod->num_tracepoints)
        return;
    mutex_lock(&tracepoints_mutex);
    struct tp_module *pos;
    list_for_each_entry(pos, &tracepoint_module_list, list) {
        if (pos->tracepoints_ptrs == mod->tracepoints_ptrs) {
            for (unsigned int i = 0; i < pos->num_tracepoints; i++)
                disable_tracepoint(pos->tracepoints_ptrs[i]);
            list_del(&pos->list);
            kfree(pos);
            break;
        }
    }
    mutex_unlock(&tracepoints_mutex);
}

struct notifier_block tracepoint_module_nb = {
    .notifier_call = tracepoint_module_notify,
    .next = nullptr,
    .priority = 0,
};

} // namespace

extern "C" {

static int init_tracepoints(void)
{
    return register_module_notifier(&tracepoint_module_nb);
}

} // extern "C"

device_initcall(init_tracepoints);

extern "C" {

int tracepoint_probe_register(const char *name, void *probe, void *data)
{
    return registry_change(tracepoint_add_probe, name, probe, data);
}
EXPORT_SYMBOL_GPL(tracepoint_probe_register);

int tracepoint_probe_unregister(const char *name, void *probe, void *data)
{
    return registry_change(tracepoint_remove_probe, name, probe, data);
}
EXPORT_SYMBOL_GPL(tracepoint_probe_unregister);

int tracepoint_probe_register_noupdate(const char *name, void *probe, void *data)
{
    return registry_change_noupdate(tracepoint_add_probe, name, probe, data);
}
EXPORT_SYMBOL_GPL(tracepoint_probe_register_noupdate);

int tracepoint_probe_unregister_noupdate(const char *name, void *probe, void *data)
{
    return registry_change_noupdate(tracepoint_remove_probe, name, probe, data);
}
EXPORT_SYMBOL_GPL(tracepoint_probe_unregister_noupdate);

void tracepoint_probe_update_all(void)
{
    LIST_HEAD(release_list);
    mutex_lock(&tracepoints_mutex);
    if (!need_update) {
        mutex_unlock(&tracepoints_mutex);
        return;
    }
    if (!list_empty(&old_probes))
        list_replace_init(&old_probes, &release_list);
    need_update = 0;
    tracepoint_update_probes();
    mutex_unlock(&tracepoints_mutex);
    struct list_head *l = release_list.next;
    while (l != &release_list) {
        struct list_head *next = l->next;
        struct tp_probes *p = container_of(l, struct tp_probes, u.list);
        call_rcu_sched(&p->u.rcu, rcu_free_old_probes);
        l = next;
    }
}
EXPORT_SYMBOL_GPL(tracepoint_probe_update_all);

void tracepoint_iter_start(struct tracepoint_iter *iter)
{
    tracepoint_get_iter(iter);
}
EXPORT_SYMBOL_GPL(tracepoint_iter_start);

void tracepoint_iter_next(struct tracepoint_iter *iter)
{
    iter->tracepoint++;
    tracepoint_get_iter(iter);
}
EXPORT_SYMBOL_GPL(tracepoint_iter_next);

void tracepoint_iter_stop(struct tracepoint_iter *iter)
{
    (void)iter;
}
EXPORT_SYMBOL_GPL(tracepoint_iter_stop);

void tracepoint_iter_reset(struct tracepoint_iter *iter)
{
    iter->module = nullptr;
    iter->tracepoint = nullptr;
}
EXPORT_SYMBOL_GPL(tracepoint_iter_reset);

bool trace_module_has_bad_taint(struct module *mod)
{
    return (mod->taints & ~((1U << TAINT_OOT_MODULE) | (1U << TAINT_CRAP))) != 0;
}

int tracepoint_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
    (void)self;
    auto *mod = (struct module *)data;
    int ret = 0;
    switch (val) {
    case MODULE_STATE_COMING:
        ret = tracepoint_module_coming(mod);
        break;
    case MODULE_STATE_GOING:
        tracepoint_module_going(mod);
        break;
    default:
        break;
    }
    return notifier_from_errno(ret);
}

void syscall_regfunc(void)
{
    read_lock(&tasklist_lock);
    if (!sys_tracepoint_refcount) {
        struct task_struct *g, *t;
        do_each_thread(g, t) {
            // Kernel threads make no system calls.
            if (t->mm)
                set_tsk_thread_flag(t, TIF_SYSCALL_TRACEPOINT);
        } while_each_thread(g, t);
    }
    sys_tracepoint_refcount++;
    read_unlock(&tasklist_lock);
}

void syscall_unregfunc(void)
{
    read_lock(&tasklist_lock);
    sys_tracepoint_refcount--;
    if (!sys_tracepoint_refcount) {
        struct task_struct *g, *t;
        do_each_thread(g, t) {
            clear_tsk_thread_flag(t, TIF_SYSCALL_TRACEPOINT);
        } while_each_thread(g, t);
    }
    read_unlock(&tasklist_lock);
}

} // extern "C"
