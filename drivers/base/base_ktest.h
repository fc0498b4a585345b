#pragma once
// Helpers shared by the device-model suites: an event log the callbacks
// append to, and access to a kobject's attribute files through its sysfs
// operations, as a read or write of the file would.
#include "base.h"
#include <tovra/kernfs.h>
#include <tovra/sysfs.h>
#include <tovra/mutex.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>

namespace base_ktest {

// What the callbacks of a case did, in order, as "word word ...".
struct event_log {
    struct mutex lock;
    char text[512];

    void reset()
    {
        mutex_init(&lock);
        text[0] = 0;
    }

    __printf(2, 3) void add(const char *fmt, ...)
    {
        char word[64];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(word, sizeof(word), fmt, ap);
        va_end(ap);
        mutex_guard g(&lock);
        size_t len = strlen(text);
        snprintf(text + len, sizeof(text) - len, "%s%s", len ? " " : "", word);
    }
};

// Whether dir holds an entry of that name.
inline bool has_entry(struct kobject *dir, const char *name)
{
    if (!dir || !dir->sd)
        return false;
    struct kernfs_node *kn = kernfs_find_and_get(dir->sd, name);
    if (!kn)
        return false;
    kernfs_put(kn);
    return true;
}

inline bool has_entry(struct kernfs_node *dir, const char *name)
{
    if (!dir)
        return false;
    struct kernfs_node *kn = kernfs_find_and_get(dir, name);
    if (!kn)
        return false;
    kernfs_put(kn);
    return true;
}

// The attribute behind a file of kobj's directory, or null.
inline struct attribute *find_attr(struct kobject *kobj, const char *name)
{
    if (!kobj->sd)
        return nullptr;
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
    if (!kn)
        return nullptr;
    auto *attr = (struct attribute *)kn->priv;
    kernfs_put(kn);
    return attr;
}

// A write of text to the file, through the kobject type's store.
inline ssize_t attr_store(struct kobject *kobj, const char *name, const char *text)
{
    struct attribute *attr = find_attr(kobj, name);
    if (!attr)
        return -ENOENT;
    return kobj->ktype->sysfs_ops->store(kobj, attr, text, strlen(text));
}

// A read of the file into a zeroed page the caller frees.
inline ssize_t attr_show(struct kobject *kobj, const char *name, char **page)
{
    *page = nullptr;
    struct attribute *attr = find_attr(kobj, name);
    if (!attr)
        return -ENOENT;
    *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!*page)
        return -ENOMEM;
    return kobj->ktype->sysfs_ops->show(kobj, attr, *page);
}

} // namespace base_ktest
