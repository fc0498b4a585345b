#pragma once
// The directories of /sys/module: one per module, and one for each piece of
// built-in code that has parameters or a version.
#include <tovra/kobject.h>
#include <tovra/moduleparam.h>

struct module;
struct module_param_attrs;
struct completion;

struct module_kobject {
    struct kobject kobj;
    struct module *mod;                 // NULL for built-in code
    struct kobject *drivers_dir;        // /sys/module/<name>/drivers, made on demand
    struct module_param_attrs *mp;      // the "parameters" group
    struct completion *kobj_completion; // completed by the release
};

struct module_attribute {
    struct attribute attr;
    ssize_t (*show)(struct module_attribute *mattr, struct module_kobject *mk, char *buf);
    ssize_t (*store)(struct module_attribute *mattr, struct module_kobject *mk,
                     const char *buf, size_t count);
    void (*setup)(struct module *mod, const char *value);
    int (*test)(struct module *mod);
    void (*free)(struct module *mod);
};

// An element of the "__modver" table: the version of built-in code.
struct module_version_attribute {
    struct module_attribute mattr;
    const char *module_name;
    const char *version;
} __aligned(sizeof(void *));

extern "C" {
extern const struct module_version_attribute __start___modver[], __stop___modver[];
extern struct kobj_type module_ktype;
extern struct module_attribute module_uevent;   // "uevent" of every directory
}

static inline struct module_kobject *to_module_kobject(struct kobject *kobj)
{
    return container_of(kobj, struct module_kobject, kobj);
}

static inline struct module_attribute *to_module_attr(struct attribute *attr)
{
    return container_of(attr, struct module_attribute, attr);
}
