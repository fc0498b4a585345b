// Exported symbols of the kernel and of modules, references on modules,
// the dependencies between modules, and unloading.
#include "internal.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/percpu.h>
#include <tovra/capability.h>
#include <tovra/syscalls.h>
#include <tovra/stop_machine.h>
#include <tovra/async.h>
#include <tovra/sched.h>
#include <tovra/vmalloc.h>
#include <tovra/extable.h>
#include <tovra/dynamic_debug.h>
#include <uapi/tovra/fcntl.h>
#include <trace/events/module.h>

extern "C" {
extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const struct kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern const struct kernel_symbol __start___ksymtab_gpl_future[], __stop___ksymtab_gpl_future[];
extern const struct kernel_symbol __start___ksymtab_unused[], __stop___ksymtab_unused[];
extern const struct kernel_symbol __start___ksymtab_unused_gpl[], __stop___ksymtab_unused_gpl[];
extern const unsigned long __start___kcrctab[], __start___kcrctab_gpl[];
extern const unsigned long __start___kcrctab_gpl_future[], __start___kcrctab_unused[];
extern const unsigned long __start___kcrctab_unused_gpl[];

char last_unloaded_module[MODULE_NAME_LEN + 1];

struct symsearch {
    const struct kernel_symbol *start, *stop;
    const unsigned long *crcs;
    bool unused;
};

struct find_symbol_arg {
    const char *name;
    bool gplok;
    bool warn;
    struct module *owner;
    const unsigned long *crc;
    const struct kernel_symbol *sym;
};

static bool each_symbol_in_section(const struct symsearch *arr, unsigned int arrsize,
                                   struct module *owner,
                                   bool (*fn)(const struct symsearch *syms, struct module *owner,
                                              void *data),
                                   void *data)
{
    for (unsigned int j = 0; j < arrsize; j++)
        if (arr[j].start != arr[j].stop && fn(&arr[j], owner, data))
            return true;
    return false;
}

// The kernel's tables, then each formed module's, in the order of the
// tables; the first call that returns true ends the walk.
bool each_symbol_section(bool (*fn)(const struct symsearch *arr, struct module *owner,
                                    void *data),
                         void *data)
{
    const struct symsearch arr[] = {
        { __start___ksymtab, __stop___ksymtab, __start___kcrctab, false },
        { __start___ksymtab_gpl, __stop___ksymtab_gpl, __start___kcrctab_gpl, false },
        { __start___ksymtab_gpl_future, __stop___ksymtab_gpl_future,
          __start___kcrctab_gpl_future, false },
        { __start___ksymtab_unused, __stop___ksymtab_unused, __start___kcrctab_unused, true },
        { __start___ksymtab_unused_gpl, __stop___ksymtab_unused_gpl,
          __start___kcrctab_unused_gpl, true },
    };
    if (each_symbol_in_section(arr, ARRAY_SIZE(arr), nullptr, fn, data))
        return true;

    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        const struct symsearch marr[] = {
            { mod->syms, mod->syms + mod->num_syms, mod->crcs, false },
            { mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms, mod->gpl_crcs, false },
            { mod->gpl_future_syms, mod->gpl_future_syms + mod->num_gpl_future_syms,
              mod->gpl_future_crcs, false },
            { mod->unused_syms, mod->unused_syms + mod->num_unused_syms, mod->unused_crcs,
              true },
            { mod->unused_gpl_syms, mod->unused_gpl_syms + mod->num_unused_gpl_syms,
              mod->unused_gpl_crcs, true },
        };
        if (each_symbol_in_section(marr, ARRAY_SIZE(marr), mod, fn, data))
            return true;
    }
    return false;
}

static bool find_symbol_in_section(const struct symsearch *syms, struct module *owner,
                                   void *data)
{
    struct find_symbol_arg *fsa = (struct find_symbol_arg *)data;
    const struct kernel_symbol *sym = bsearch_symbol(fsa->name, syms->start, syms->stop);
    if (!sym)
        return false;
    if (syms->unused && fsa->warn) {
        printk(KERN_WARNING "Symbol %s is marked as UNUSED, however this module is using it.\n",
               fsa->name);
        printk(KERN_WARNING "This symbol will go away in the future.\n");
        printk(KERN_WARNING "Please evalute if this is the right api to use and if it really "
                            "is, submit a report the tovra kernel mailinglist together with "
                            "submitting your code for inclusion.\n");
    }
    fsa->owner = owner;
    fsa->crc = syms->crcs ? syms->crcs + (sym - syms->start) : nullptr;
    fsa->sym = sym;
    return true;
}

const struct kernel_symbol *find_symbol(const char *name, struct module **owner,
                                        const unsigned long **crc, bool gplok, bool warn)
{
    struct find_symbol_arg fsa = {};
    fsa.name = name;
    fsa.gplok = gplok;
    fsa.warn = warn;
    if (each_symbol_section(find_symbol_in_section, &fsa)) {
        if (owner)
            *owner = fsa.owner;
        if (crc)
            *crc = fsa.crc;
        return fsa.sym;
    }
    pr_debug("Failed to find symbol %s\n", name);
    return nullptr;
}
EXPORT_SYMBOL_GPL(find_symbol);

// ---- References ------------------------------------------------------------------

bool try_module_get(struct module *mod)
{
    bool ret = true;
    if (mod) {
        preempt_disable();
        if (likely(mod->state != MODULE_STATE_GOING)) {
            this_cpu_inc(mod->refptr->incs);
            trace_module_get(mod, (unsigned long)__builtin_return_address(0));
        } else
            ret = false;
        preempt_enable();
    }
    return ret;
}
EXPORT_SYMBOL(try_module_get);

void __module_get(struct module *mod)
{
    if (mod) {
        preempt_disable();
        this_cpu_inc(mod->refptr->incs);
        trace_module_get(mod, (unsigned long)__builtin_return_address(0));
        preempt_enable();
    }
}
EXPORT_SYMBOL(__module_get);

void module_put(struct module *mod)
{
    if (mod) {
        preempt_disable();
        smp_wmb();
        this_cpu_inc(mod->refptr->decs);
        trace_module_put(mod, (unsigned long)__builtin_return_address(0));
        preempt_enable();
    }
}
EXPORT_SYMBOL(module_put);

unsigned long module_refcount(struct module *mod)
{
    unsigned long incs = 0, decs = 0;
    int cpu;
    // All decrements first: a reference taken and dropped on two CPUs while
    // summing cannot make the count read low.
    for_each_possible_cpu(cpu)
        decs += per_cpu_ptr(mod->refptr, cpu)->decs;
    smp_rmb();
    for_each_possible_cpu(cpu)
        incs += per_cpu_ptr(mod->refptr, cpu)->incs;
    return incs - decs;
}
EXPORT_SYMBOL(module_refcount);

void __module_put_and_exit(struct module *mod, long code)
{
    module_put(mod);
    do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

static int strong_try_module_get(struct module *mod)
{
    if (mod && mod->state == MODULE_STATE_COMING)
        return -EBUSY;
    if (try_module_get(mod))
        return 0;
    return -ENOENT;
}

static bool already_uses(struct module *a, struct module *b)
{
    struct module_use *use;
    list_for_each_entry(use, &b->source_list, source_list) {
        if (use->source == a) {
            pr_debug("%s uses %s!\n", a->name, b->name);
            return true;
        }
    }
    pr_debug("%s does not use %s!\n", a->name, b->name);
    return false;
}

static int add_module_usage(struct module *a, struct module *b)
{
    pr_debug("Allocating new usage for %s.\n", a->name);
    struct module_use *use = (struct module_use *)kmalloc(sizeof(*use), GFP_ATOMIC);
    if (!use) {
        printk(KERN_WARNING "%s: out of memory loading\n", a->name);
        return -ENOMEM;
    }
    use->source = a;
    use->target = b;
    list_add(&use->source_list, &b->source_list);
    list_add(&use->target_list, &a->target_list);
    return 0;
}

// Under module_mutex.
int ref_module(struct module *a, struct module *b)
{
    if (b == nullptr || already_uses(a, b))
        return 0;
    int err = strong_try_module_get(b);
    if (err)
        return err;
    err = add_module_usage(a, b);
    if (err) {
        module_put(b);
        return err;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(ref_module);

void module_unload_free(struct module *mod)
{
    {
        mutex_guard g(&module_mutex);
        struct module_use *use, *tmp;
        list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
            struct module *i = use->target;
            pr_debug("%s unusing %s\n", mod->name, i->name);
            module_put(i);
            list_del(&use->source_list);
            list_del(&use->target_list);
            kfree(use);
        }
    }
    free_percpu(mod->refptr);
    mod->refptr = nullptr;
}

void *__symbol_get(const char *symbol)
{
    struct module *owner;
    preempt_disable();
    const struct kernel_symbol *sym = find_symbol(symbol, &owner, nullptr, true, true);
    if (sym && strong_try_module_get(owner))
        sym = nullptr;
    preempt_enable();
    return sym ? (void *)sym->value : nullptr;
}
EXPORT_SYMBOL_GPL(__symbol_get);

void __symbol_put(const char *symbol)
{
    struct module *owner;
    preempt_disable();
    if (!find_symbol(symbol, &owner, nullptr, true, false))
        BUG();
    module_put(owner);
    preempt_enable();
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void *addr)
{
    if (core_kernel_text((unsigned long)addr))
        return;
    preempt_disable();
    struct module *modaddr = __module_text_address((unsigned long)addr);
    BUG_ON(!modaddr);
    module_put(modaddr);
    preempt_enable();
}
EXPORT_SYMBOL_GPL(symbol_put_addr);

// ---- Unloading -------------------------------------------------------------------

void percpu_modfree(struct module *mod)
{
    free_percpu(mod->percpu);
    mod->percpu = nullptr;
}

static int __unlink_module(void *data)
{
    struct module *mod = (struct module *)data;
    list_del(&mod->list);
    module_bug_cleanup(mod);
    return 0;
}

void free_module(struct module *mod)
{
    trace_module_free(mod);
    mod_sysfs_teardown(mod);
    {
        mutex_guard g(&module_mutex);
        mod->state = MODULE_STATE_UNFORMED;
    }
    ddebug_remove_module(mod->name);
    module_arch_cleanup(mod);
    module_unload_free(mod);
    destroy_params(mod->kp, mod->num_kp);
    {
        mutex_guard g(&module_mutex);
        stop_machine(__unlink_module, mod, nullptr);
    }
    unset_module_init_ro_nx(mod);
    module_free(mod, mod->module_init);
    kfree(mod->args);
    percpu_modfree(mod);
    // The descriptor lives in the core: nothing of mod is read after this.
    unset_module_core_ro_nx(mod);
    module_free(mod, mod->module_core);
}

static bool try_force_unload(unsigned int flags)
{
    bool ret = flags & MODULE_FORCE_UNLOAD;
    if (ret)
        add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
    return ret;
}

struct stopref {
    struct module *mod;
    unsigned int flags;
    bool *forced;
};

// Every other CPU is held: the count cannot change while it is read.
static int __try_stop_module(void *_sref)
{
    struct stopref *sref = (struct stopref *)_sref;
    if (module_refcount(sref->mod) != 0) {
        if (!(*sref->forced = try_force_unload(sref->flags)))
            return -EWOULDBLOCK;
    }
    sref->mod->state = MODULE_STATE_GOING;
    return 0;
}

static int try_stop_module(struct module *mod, unsigned int flags, bool *forced)
{
    struct stopref sref = { mod, flags, forced };
    return stop_machine(__try_stop_module, &sref, nullptr);
}

long sys_delete_module(user_ptr<const char> name_user, unsigned int flags)
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    char name[MODULE_NAME_LEN];
    if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
        return -EFAULT;
    name[MODULE_NAME_LEN - 1] = '\0';

    if (mutex_lock_interruptible(&module_mutex) != 0)
        return -EINTR;
    struct module *mod = find_module(name);
    long ret = 0;
    bool forced = false;
    if (!mod) {
        ret = -ENOENT;
    } else if (!list_empty(&mod->source_list)) {
        ret = -EWOULDBLOCK;
    } else if (mod->state != MODULE_STATE_LIVE) {
        pr_debug("%s already dying\n", mod->name);
        ret = -EBUSY;
    } else if (mod->init && !mod->exit && !(forced = try_force_unload(flags))) {
        ret = -EBUSY;
    } else {
        ret = try_stop_module(mod, flags, &forced);
    }
    mutex_unlock(&module_mutex);
    if (ret)
        return ret;

    if (mod->exit)
        mod->exit();
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    async_synchronize_full();
    strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
    free_module(mod);
    return 0;
}

} // extern "C"
