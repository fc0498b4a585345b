// What shows loaded modules: /sys/module/<name> (information files,
// holders, sections, notes, parameters), /proc/modules and the module list
// of oops reports.
#include "internal.h"
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/completion.h>
#include <tovra/seq_file.h>
#include <tovra/proc_fs.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/rculist.h>

extern "C" {

// ---- Module taint letters ----------------------------------------------------------

static size_t module_flags_taint(struct module *mod, char *buf)
{
    size_t l = 0;
    if (mod->taints & (1U << TAINT_OOT_MODULE))
        buf[l++] = 'O';
    if (mod->taints & (1U << TAINT_FORCED_MODULE))
        buf[l++] = 'F';
    if (mod->taints & (1U << TAINT_CRAP))
        buf[l++] = 'C';
    return l;
}

// The flags for the state the caller saw. buf holds at least eight bytes.
static const char *module_flags_in(struct module *mod, enum module_state state, char *buf)
{
    size_t bx = 0;
    if (mod->taints || state == MODULE_STATE_GOING || state == MODULE_STATE_COMING) {
        buf[bx++] = '(';
        bx += module_flags_taint(mod, buf + bx);
        if (state == MODULE_STATE_GOING)
            buf[bx++] = '-';
        if (state == MODULE_STATE_COMING)
            buf[bx++] = '+';
        buf[bx++] = ')';
    }
    buf[bx] = '\0';
    return buf;
}

const char *module_flags(struct module *mod, char *buf)
{
    enum module_state state = READ_ONCE(mod->state);
    BUG_ON(state == MODULE_STATE_UNFORMED);
    return module_flags_in(mod, state, buf);
}

// ---- Information files -------------------------------------------------------------

#define MODINFO_ATTR(field)                                                              \
    static void setup_modinfo_##field(struct module *mod, const char *s)                \
    {                                                                                   \
        mod->field = s ? kstrdup(s, GFP_KERNEL) : nullptr;                              \
    }                                                                                   \
    static ssize_t show_modinfo_##field(struct module_attribute *mattr,                 \
                                        struct module_kobject *mk, char *buffer)        \
    {                                                                                   \
        return scnprintf(buffer, PAGE_SIZE, "%s\n", mk->mod->field);                    \
    }                                                                                   \
    static int modinfo_##field##_exists(struct module *mod) { return mod->field != nullptr; } \
    static void free_modinfo_##field(struct module *mod)                                \
    {                                                                                   \
        kfree(mod->field);                                                              \
        mod->field = nullptr;                                                           \
    }                                                                                   \
    static struct module_attribute modinfo_##field = {                                  \
        .attr = { .name = #field, .mode = 0444 },                                       \
        .show = show_modinfo_##field,                                                   \
        .store = nullptr,                                                               \
        .setup = setup_modinfo_##field,                                                 \
        .test = modinfo_##field##_exists,                                               \
        .free = free_modinfo_##field,                                                   \
    }

MODINFO_ATTR(version);
MODINFO_ATTR(srcversion);

#define MODULE_RO_ATTR(fname, showfn)                                                    \
    static struct module_attribute modinfo_##fname = {                                  \
        .attr = { .name = #fname, .mode = 0444 }, .show = showfn, .store = nullptr,      \
        .setup = nullptr, .test = nullptr, .free = nullptr,                             \
    }

static ssize_t show_initstate(struct module_attribute *mattr, struct module_kobject *mk,
                              char *buffer)
{
    const char *state = "unknown";
    switch (mk->mod->state) {
    case MODULE_STATE_LIVE:
        state = "live";
        break;
    case MODULE_STATE_COMING:
        state = "coming";
        break;
    case MODULE_STATE_GOING:
        state = "going";
        break;
    default:
        BUG();
    }
    return sprintf(buffer, "%s\n", state);
}
MODULE_RO_ATTR(initstate, show_initstate);

static ssize_t show_coresize(struct module_attribute *mattr, struct module_kobject *mk,
                             char *buffer)
{
    return sprintf(buffer, "%u\n", mk->mod->core_size);
}
MODULE_RO_ATTR(coresize, show_coresize);

static ssize_t show_initsize(struct module_attribute *mattr, struct module_kobject *mk,
                             char *buffer)
{
    return sprintf(buffer, "%u\n", mk->mod->init_size);
}
MODULE_RO_ATTR(initsize, show_initsize);

static ssize_t show_taint(struct module_attribute *mattr, struct module_kobject *mk,
                          char *buffer)
{
    size_t l = module_flags_taint(mk->mod, buffer);
    buffer[l++] = '\n';
    return (ssize_t)l;
}
MODULE_RO_ATTR(taint, show_taint);

static ssize_t show_refcnt(struct module_attribute *mattr, struct module_kobject *mk,
                           char *buffer)
{
    return sprintf(buffer, "%lu\n", module_refcount(mk->mod));
}
MODULE_RO_ATTR(refcnt, show_refcnt);

struct module_attribute *modinfo_attrs[] = {
    &module_uevent, &modinfo_version, &modinfo_srcversion, &modinfo_initstate,
    &modinfo_coresize, &modinfo_initsize, &modinfo_taint, &modinfo_refcnt, nullptr,
};

static void module_remove_modinfo_attrs(struct module *mod)
{
    if (!mod->modinfo_attrs)
        return;
    for (int i = 0; modinfo_attrs[i]; i++) {
        struct module_attribute *attr = &mod->modinfo_attrs[i];
        // Only the files that were made have a name.
        if (!attr->attr.name)
            break;
        sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
        if (attr->free)
            attr->free(mod);
    }
    kfree(mod->modinfo_attrs);
    mod->modinfo_attrs = nullptr;
}

static int module_add_modinfo_attrs(struct module *mod)
{
    mod->modinfo_attrs = (struct module_attribute *)kzalloc(
        sizeof(struct module_attribute) * ARRAY_SIZE(modinfo_attrs), GFP_KERNEL);
    if (!mod->modinfo_attrs)
        return -ENOMEM;
    struct module_attribute *temp_attr = mod->modinfo_attrs;
    for (int i = 0; modinfo_attrs[i]; i++) {
        struct module_attribute *attr = modinfo_attrs[i];
        if (attr->test && !attr->test(mod))
            continue;
        memcpy(temp_attr, attr, sizeof(*temp_attr));
        int err = sysfs_create_file(&mod->mkobj.kobj, &temp_attr->attr);
        if (err) {
            temp_attr->attr.name = nullptr;
            module_remove_modinfo_attrs(mod);
            return err;
        }
        ++temp_attr;
    }
    return 0;
}

// ---- Sections and notes ------------------------------------------------------------

struct module_sect_attr {
    struct module_attribute mattr;
    char *name;
    unsigned long address;
};

struct module_sect_attrs {
    struct attribute_group grp;
    unsigned int nsections;
    struct module_sect_attr attrs[];
};

static ssize_t module_sect_show(struct module_attribute *mattr, struct module_kobject *mk,
                                char *buf)
{
    struct module_sect_attr *sattr = container_of(mattr, struct module_sect_attr, mattr);
    return sprintf(buf, "0x%pK\n", (void *)sattr->address);
}

static void free_sect_attrs(struct module_sect_attrs *sect_attrs)
{
    for (unsigned int section = 0; section < sect_attrs->nsections; section++)
        kfree(sect_attrs->attrs[section].name);
    kfree(sect_attrs);
}

static void add_sect_attrs(struct module *mod, const struct load_info *info)
{
    unsigned int nloaded = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        if (info->sechdrs[i].sh_size && (info->sechdrs[i].sh_flags & SHF_ALLOC))
            nloaded++;
    size_t size = sizeof(struct module_sect_attrs) + nloaded * sizeof(struct module_sect_attr) +
                  (nloaded + 1) * sizeof(struct attribute *);
    auto *sect_attrs = (struct module_sect_attrs *)kzalloc(size, GFP_KERNEL);
    if (!sect_attrs)
        return;
    auto **gattr = (struct attribute **)&sect_attrs->attrs[nloaded];
    sect_attrs->grp.name = "sections";
    sect_attrs->grp.attrs = gattr;
    struct module_sect_attr *sattr = &sect_attrs->attrs[0];
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *sec = &info->sechdrs[i];
        if (!sec->sh_size || !(sec->sh_flags & SHF_ALLOC))
            continue;
        sattr->address = sec->sh_addr;
        sattr->name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL);
        if (!sattr->name)
            goto out;
        sect_attrs->nsections++;
        sattr->mattr.show = module_sect_show;
        sattr->mattr.attr.name = sattr->name;
        sattr->mattr.attr.mode = 0444;
        *(gattr++) = &(sattr++)->mattr.attr;
    }
    *gattr = nullptr;
    if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp))
        goto out;
    mod->sect_attrs = sect_attrs;
    return;
out:
    free_sect_attrs(sect_attrs);
}

static void remove_sect_attrs(struct module *mod)
{
    if (mod->sect_attrs) {
        sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
        free_sect_attrs(mod->sect_attrs);
        mod->sect_attrs = nullptr;
    }
}

struct module_notes_attrs {
    struct kobject *dir;
    unsigned int notes;
    struct bin_attribute attrs[];
};

static ssize_t module_notes_read(struct file *filp, struct kobject *kobj,
                                 struct bin_attribute *bin_attr, char *buf, loff_t pos,
                                 size_t count)
{
    if (pos >= (loff_t)bin_attr->size)
        return 0;
    count = min(count, (size_t)(bin_attr->size - pos));
    memcpy(buf, (char *)bin_attr->private_ + pos, count);
    return (ssize_t)count;
}

// i: the number of files made.
static void free_notes_attrs(struct module_notes_attrs *notes_attrs, unsigned int i)
{
    if (notes_attrs->dir) {
        while (i-- > 0)
            sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[i]);
        kobject_put(notes_attrs->dir);
    }
    for (unsigned int n = 0; n < notes_attrs->notes; n++)
        kfree(notes_attrs->attrs[n].attr.name);
    kfree(notes_attrs);
}

static void add_notes_attrs(struct module *mod, const struct load_info *info)
{
    unsigned int notes = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        if (info->sechdrs[i].sh_type == SHT_NOTE && info->sechdrs[i].sh_size &&
            (info->sechdrs[i].sh_flags & SHF_ALLOC))
            ++notes;
    if (notes == 0)
        return;
    auto *notes_attrs = (struct module_notes_attrs *)kzalloc(
        sizeof(struct module_notes_attrs) + notes * sizeof(struct bin_attribute), GFP_KERNEL);
    if (!notes_attrs)
        return;
    notes_attrs->notes = notes;
    struct bin_attribute *nattr = &notes_attrs->attrs[0];
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *sec = &info->sechdrs[i];
        if (sec->sh_type != SHT_NOTE || !sec->sh_size || !(sec->sh_flags & SHF_ALLOC))
            continue;
        // The image with the section names is freed after the load.
        nattr->attr.name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL);
        if (!nattr->attr.name) {
            free_notes_attrs(notes_attrs, 0);
            return;
        }
        nattr->attr.mode = 0444;
        nattr->size = sec->sh_size;
        nattr->private_ = (void *)(unsigned long)sec->sh_addr;
        nattr->read = module_notes_read;
        ++nattr;
    }
    notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
    if (!notes_attrs->dir) {
        free_notes_attrs(notes_attrs, 0);
        return;
    }
    for (unsigned int i = 0; i < notes_attrs->notes; ++i) {
        if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
            free_notes_attrs(notes_attrs, i);
            return;
        }
    }
    mod->notes_attrs = notes_attrs;
}

static void remove_notes_attrs(struct module *mod)
{
    if (mod->notes_attrs) {
        free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
        mod->notes_attrs = nullptr;
    }
}

// ---- The module's directory --------------------------------------------------------

static void add_usage_links(struct module *mod)
{
    mutex_guard g(&module_mutex);
    struct module_use *use;
    list_for_each_entry(use, &mod->target_list, target_list) {
        // A missing link only hides the dependency from sysfs.
        (void)sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
    }
}

static void del_usage_links(struct module *mod)
{
    mutex_guard g(&module_mutex);
    struct module_use *use;
    list_for_each_entry(use, &mod->target_list, target_list)
        sysfs_remove_link(use->target->holders_dir, mod->name);
}

static void mod_kobject_put(struct module *mod)
{
    DECLARE_COMPLETION_ONSTACK(c);
    mod->mkobj.kobj_completion = &c;
    kobject_put(&mod->mkobj.kobj);
    wait_for_completion(&c);
}

static int mod_sysfs_init(struct module *mod)
{
    if (!module_sysfs_initialized) {
        printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    struct kobject *kobj = kset_find_obj(module_kset, mod->name);
    if (kobj) {
        printk(KERN_ERR "%s: module is already loaded\n", mod->name);
        kobject_put(kobj);
        return -EINVAL;
    }
    mod->mkobj.mod = mod;
    memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
    mod->mkobj.kobj.kset = module_kset;
    int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err)
        mod_kobject_put(mod);
    return err;
}

int mod_sysfs_setup(struct module *mod, const struct load_info *info,
                    struct kernel_param *kparam, unsigned int num_params)
{
    int err = mod_sysfs_init(mod);
    if (err)
        return err;
    mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
    if (!mod->holders_dir) {
        err = -ENOMEM;
        goto out_unreg;
    }
    err = module_param_sysfs_setup(mod, kparam, num_params);
    if (err)
        goto out_unreg_holders;
    err = module_add_modinfo_attrs(mod);
    if (err)
        goto out_unreg_param;
    add_usage_links(mod);
    add_sect_attrs(mod, info);
    add_notes_attrs(mod, info);
    kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
    return 0;

out_unreg_param:
    module_param_sysfs_remove(mod);
out_unreg_holders:
    kobject_put(mod->holders_dir);
out_unreg:
    mod_kobject_put(mod);
    return err;
}

void mod_sysfs_teardown(struct module *mod)
{
    del_usage_links(mod);
    module_remove_modinfo_attrs(mod);
    module_param_sysfs_remove(mod);
    kobject_put(mod->mkobj.drivers_dir);
    kobject_put(mod->holders_dir);
    remove_notes_attrs(mod);
    remove_sect_attrs(mod);
    mod_kobject_put(mod);
}

// ---- /proc/modules -----------------------------------------------------------------

static void *m_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&module_mutex);
    return seq_list_start(&modules, *pos);
}

static void *m_next(struct seq_file *m, void *p, loff_t *pos)
{
    return seq_list_next(p, &modules, pos);
}

static void m_stop(struct seq_file *m, void *p)
{
    mutex_unlock(&module_mutex);
}

static void print_unload_info(struct seq_file *m, struct module *mod)
{
    seq_printf(m, " %lu ", module_refcount(mod));
    bool printed_something = false;
    struct module_use *use;
    list_for_each_entry(use, &mod->source_list, source_list) {
        printed_something = true;
        seq_printf(m, "%s,", use->source->name);
    }
    if (mod->init != nullptr && mod->exit == nullptr) {
        printed_something = true;
        seq_printf(m, "[permanent],");
    }
    if (!printed_something)
        seq_printf(m, "-");
}

static int m_show(struct seq_file *m, void *p)
{
    struct module *mod = list_entry((struct list_head *)p, struct module, list);
    if (mod->state == MODULE_STATE_UNFORMED)
        return 0;
    seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
    print_unload_info(m, mod);
    seq_printf(m, " %s", mod->state == MODULE_STATE_GOING    ? "Unloading"
                         : mod->state == MODULE_STATE_COMING ? "Loading"
                                                             : "Live");
    seq_printf(m, " 0x%pK", mod->module_core);
    char buf[8];
    if (mod->taints)
        seq_printf(m, " %s", module_flags(mod, buf));
    seq_printf(m, "\n");
    return 0;
}

static const struct seq_operations modules_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

static int modules_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &modules_op);
}

static const struct file_operations proc_modules_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = modules_open,
    .release = seq_release,
};

static int __init proc_modules_init(void)
{
    proc_create("modules", 0, nullptr, &proc_modules_operations);
    return 0;
}
device_initcall(proc_modules_init);

// ---- Oops reports ----------------------------------------------------------------

void print_modules(void)
{
    char buf[8];
    printk(KERN_DEFAULT "Modules linked in:");
    preempt_disable();
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        // Without module_mutex an unload may make it unformed meanwhile:
        // one look decides.
        enum module_state state = READ_ONCE(mod->state);
        if (state == MODULE_STATE_UNFORMED)
            continue;
        printk(KERN_CONT " %s%s", mod->name, module_flags_in(mod, state, buf));
    }
    preempt_enable();
    if (last_unloaded_module[0])
        printk(KERN_CONT " [last unloaded: %s]", last_unloaded_module);
    printk(KERN_CONT "\n");
}

} // extern "C"
