// STANDIN(17): weak stand-ins for the tables and variables other areas own,
// until theirs are on the integration branch.
#include <tovra/sysctl.h>
#include "sysctl_internal.h"

extern "C" {
// STANDIN(17): klog's random_table (drivers/char/random.cpp).
__attribute__((weak)) struct ctl_table random_table[] = { {} };
// STANDIN(17): kobject's usermodehelper_table (kernel/kmod.cpp).
__attribute__((weak)) struct ctl_table usermodehelper_table[] = { {} };
// STANDIN(17): kobject's modprobe_path and uevent_helper.
__attribute__((weak)) char modprobe_path[256] = "/sbin/modprobe";
__attribute__((weak)) char uevent_helper[256] = "";
// STANDIN(17): klog's dmesg_restrict.
__attribute__((weak)) int dmesg_restrict;
}

#include <tovra/proc_fs.h>

extern "C" {
// STANDIN(17): kobject's /sys/kernel and kobject calls (lib/kobject.cpp).
__attribute__((weak)) struct kobject *kernel_kobj;
__attribute__((weak)) struct kobject *kobject_create_and_add(const char *name,
                                                              struct kobject *parent)
{
    return nullptr;
}
__attribute__((weak)) void kobject_put(struct kobject *kobj) {}
// STANDIN(17): proc's proc_mkdir (fs/proc/generic.cpp).
__attribute__((weak)) struct proc_dir_entry *proc_mkdir(const char *name,
                                                        struct proc_dir_entry *parent)
{
    return nullptr;
}
}
