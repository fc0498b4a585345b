#pragma once
// Test-only: the settings under /proc/sys/kernel through their handlers, as
// a write from user space reaches them.
#include <tovra/sysctl.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace ktest_sysctl {

// The entry of /proc/sys/kernel named `name`, or null.
inline struct ctl_table *kernel_entry(const char *name)
{
    for (struct ctl_table *dir = sysctl_base_table; dir->procname; dir++) {
        if (strcmp(dir->procname, "kernel"))
            continue;
        for (struct ctl_table *t = dir->child; t->procname; t++)
            if (!strcmp(t->procname, name))
                return t;
    }
    return nullptr;
}

// Writes text to the setting: the handler's result.
inline int write(const char *name, const char *text)
{
    struct ctl_table *t = kernel_entry(name);
    if (!t)
        return -ENOENT;
    kernel_ds_guard ds;
    size_t len = strlen(text);
    loff_t pos = 0;
    return t->proc_handler(t, 1, as_user_ptr((void *)text), &len, &pos);
}

} // namespace ktest_sysctl
