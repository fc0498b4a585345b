// /sys/module: a directory per module and per piece of built-in code with
// parameters, whose "parameters" group shows each parameter that has a mode.
#include <tovra/module_kobject.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/completion.h>
#include <tovra/mutex.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/kmod.h>
#include <tovra/mm.h>
#include <uapi/tovra/stat.h>

extern "C" {
extern struct mutex param_lock;     // kernel/params.cpp

struct kset *module_kset;
int module_sysfs_initialized;

struct param_attribute {
    struct module_attribute mattr;
    const struct kernel_param *param;
};

// The "parameters" group of one directory; attrs grows one at a time and
// grp.attrs is rebuilt after every growth, as the elements may move.
struct module_param_attrs {
    unsigned int num;
    struct attribute_group grp;
    struct param_attribute *attrs;
};

static struct param_attribute *to_param_attr(struct module_attribute *mattr)
{
    return container_of(mattr, struct param_attribute, mattr);
}

static ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *mk,
                               char *buf)
{
    const struct kernel_param *param = to_param_attr(mattr)->param;
    if (!param->ops->get)
        return -EPERM;
    int count;
    {
        mutex_guard g(&param_lock);
        count = param->ops->get(buf, param);
    }
    if (count > 0) {
        // The newline and its NUL must stay inside the page sysfs gave us.
        if (count > (int)PAGE_SIZE - 2)
            count = (int)PAGE_SIZE - 2;
        buf[count++] = '\n';
        buf[count] = '\0';
    }
    return count;
}

static ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *mk,
                                const char *buf, size_t len)
{
    const struct kernel_param *param = to_param_attr(mattr)->param;
    if (!param->ops->set)
        return -EPERM;
    int err;
    {
        mutex_guard g(&param_lock);
        err = param->ops->set(buf, param);
    }
    return err ? err : (ssize_t)len;
}

static void free_module_param_attrs(struct module_kobject *mk)
{
    if (!mk->mp)
        return;
    kfree(mk->mp->grp.attrs);
    kfree(mk->mp->attrs);
    kfree(mk->mp);
    mk->mp = nullptr;
}

// Appends kp as file `name` to the group; the caller has removed the group
// from sysfs and creates it again afterwards.
static int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp,
                           const char *name)
{
    BUG_ON(!kp->perm);
    if (!mk->mp) {
        mk->mp = (struct module_param_attrs *)kzalloc(sizeof(*mk->mp), GFP_KERNEL);
        if (!mk->mp)
            return -ENOMEM;
        mk->mp->grp.name = "parameters";
    }
    struct module_param_attrs *mp = mk->mp;
    unsigned int num = mp->num;

    struct param_attribute *attrs = (struct param_attribute *)krealloc(
        mp->attrs, sizeof(mp->attrs[0]) * (num + 1), GFP_KERNEL);
    if (!attrs) {
        free_module_param_attrs(mk);
        return -ENOMEM;
    }
    mp->attrs = attrs;
    // One more for the NULL at the end.
    struct attribute **grp_attrs = (struct attribute **)krealloc(
        mp->grp.attrs, sizeof(mp->grp.attrs[0]) * (num + 2), GFP_KERNEL);
    if (!grp_attrs) {
        free_module_param_attrs(mk);
        return -ENOMEM;
    }
    mp->grp.attrs = grp_attrs;

    struct param_attribute *pattr = &mp->attrs[num];
    memset(pattr, 0, sizeof(*pattr));
    pattr->param = kp;
    pattr->mattr.show = param_attr_show;
    // A later chmod of the file must not make a read-only parameter writable.
    pattr->mattr.store = (kp->perm & S_IWUGO) ? param_attr_store : nullptr;
    pattr->mattr.attr.name = name;
    pattr->mattr.attr.mode = kp->perm;
    mp->num = num + 1;

    for (unsigned int i = 0; i < mp->num; i++)
        mp->grp.attrs[i] = &mp->attrs[i].mattr.attr;
    mp->grp.attrs[mp->num] = nullptr;
    return 0;
}

// ---- The directories -----------------------------------------------------------

static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct module_attribute *attribute = to_module_attr(attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(attribute, to_module_kobject(kobj), buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr,
                                 const char *buf, size_t len)
{
    struct module_attribute *attribute = to_module_attr(attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(attribute, to_module_kobject(kobj), buf, len);
}

static const struct sysfs_ops module_sysfs_ops = {
    .show = module_attr_show,
    .store = module_attr_store,
};

static void module_kobj_release(struct kobject *kobj)
{
    struct module_kobject *mk = to_module_kobject(kobj);
    // A loaded module's unload waits for this; built-in code's directory
    // was allocated on its own.
    if (mk->kobj_completion)
        complete(mk->kobj_completion);
    else if (!mk->mod)
        kfree(mk);
}

struct kobj_type module_ktype = {
    .release = module_kobj_release,
    .sysfs_ops = &module_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

static int uevent_filter(struct kset *kset, struct kobject *kobj)
{
    return get_ktype(kobj) == &module_ktype;
}

static const struct kset_uevent_ops module_uevent_ops = {
    .filter = uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
};

// Writing an action name sends that event; other words are ignored.
static ssize_t store_uevent(struct module_attribute *mattr, struct module_kobject *mk,
                            const char *buffer, size_t count)
{
    enum kobject_action action;
    if (kobject_action_type(buffer, count, &action) == 0)
        kobject_uevent(&mk->kobj, action);
    return (ssize_t)count;
}

struct module_attribute module_uevent = {
    .attr = { .name = "uevent", .mode = 0200 },
    .show = nullptr,
    .store = store_uevent,
    .setup = nullptr,
    .test = nullptr,
    .free = nullptr,
};

// The "parameters" group of a loading module: every parameter with a mode.
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam,
                             unsigned int num_params)
{
    bool params = false;
    for (unsigned int i = 0; i < num_params; i++) {
        if (kparam[i].perm == 0)
            continue;
        int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
        if (err)
            return err;
        params = true;
    }
    if (!params)
        return 0;
    int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
    if (err)
        free_module_param_attrs(&mod->mkobj);
    return err;
}

void module_param_sysfs_remove(struct module *mod)
{
    if (mod->mkobj.mp) {
        sysfs_remove_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
        free_module_param_attrs(&mod->mkobj);
    }
}

// The directory of name under /sys/module, made when missing; the caller
// receives a reference of its own, or NULL.
static struct module_kobject *locate_module_kobject(const char *name)
{
    struct kobject *kobj = kset_find_obj(module_kset, name);
    if (kobj)
        return to_module_kobject(kobj);

    struct module_kobject *mk =
        (struct module_kobject *)kzalloc(sizeof(*mk), GFP_KERNEL);
    if (!mk)
        return nullptr;
    mk->mod = nullptr;
    mk->kobj.kset = module_kset;
    int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
    if (!err)
        err = sysfs_create_file(&mk->kobj, &module_uevent.attr);
    if (err) {
        kobject_put(&mk->kobj);
        printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be "
                         "unstable.\n", name, err);
        return nullptr;
    }
    kobject_get(&mk->kobj);
    return mk;
}

// The directory of a built-in parameter: the name's part before the first
// dot, or "kernel"; *skip is the length of that part with its dot (0).
static void __init param_module_name(const struct kernel_param *kp, char *modname,
                                     unsigned int *skip)
{
    const char *dot = strchr(kp->name, '.');
    if (!dot) {
        strcpy(modname, "kernel");
        *skip = 0;
    } else {
        *skip = (unsigned int)(dot - kp->name) + 1;
        strlcpy(modname, kp->name, min((size_t)*skip, (size_t)MODULE_NAME_LEN));
    }
}

// Adds the parameters [kp, end) (those without perm skipped) of the
// directory name to its group. The group is taken out of sysfs while it
// grows and put back once for the whole run: the same files as one removal
// and re-creation a parameter, without the ones in between. Each parameter
// still sends its "add" event.
static void __init kernel_add_sysfs_params(const char *name, const struct kernel_param *kp,
                                           const struct kernel_param *end, unsigned int name_skip)
{
    struct module_kobject *mk = locate_module_kobject(name);
    if (!mk)
        return;
    if (mk->mp)
        sysfs_remove_group(&mk->kobj, &mk->mp->grp);
    unsigned int added = 0;
    for (; kp < end; kp++) {
        if (kp->perm == 0)
            continue;
        int err = add_sysfs_param(mk, kp, kp->name + name_skip);
        BUG_ON(err);
        added++;
    }
    int err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
    BUG_ON(err);
    while (added--)
        kobject_uevent(&mk->kobj, KOBJ_ADD);
    kobject_put(&mk->kobj);
}

extern "C" ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *,
                                         char *buf)
{
    auto *vattr = container_of(mattr, struct module_version_attribute, mattr);
    return scnprintf(buf, PAGE_SIZE, "%s\n", vattr->version);
}

static void __init version_sysfs_builtin(void)
{
    for (const struct module_version_attribute *v = __start___modver; v < __stop___modver; v++) {
        struct module_kobject *mk = locate_module_kobject(v->module_name);
        if (!mk)
            continue;
        int err = sysfs_create_file(&mk->kobj, &v->mattr.attr);
        WARN_ON_ONCE(err);
        kobject_uevent(&mk->kobj, KOBJ_ADD);
        kobject_put(&mk->kobj);
    }
}

static void __init param_sysfs_builtin(void)
{
    const struct kernel_param *kp = __start___param;
    while (kp < __stop___param) {
        if (kp->perm == 0) {
            kp++;
            continue;
        }
        char modname[MODULE_NAME_LEN], next[MODULE_NAME_LEN];
        unsigned int skip, next_skip;
        param_module_name(kp, modname, &skip);
        // The run of parameters that go to the same directory.
        const struct kernel_param *end = kp + 1;
        for (; end < __stop___param; end++) {
            if (end->perm == 0)
                continue;
            param_module_name(end, next, &next_skip);
            if (next_skip != skip || strcmp(next, modname))
                break;
        }
        kernel_add_sysfs_params(modname, kp, end, skip);
        kp = end;
    }
}

static int __init param_sysfs_init(void)
{
    module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
    if (!module_kset) {
        printk(KERN_WARNING "%s (%d): error creating kset\n", "kernel/params", __LINE__);
        return -ENOMEM;
    }
    module_sysfs_initialized = 1;
    version_sysfs_builtin();
    param_sysfs_builtin();
    return 0;
}
subsys_initcall(param_sysfs_init);

} // extern "C"
