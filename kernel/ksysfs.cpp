// /sys/kernel: the directory of kernel-wide attributes.
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>

extern "C" {

struct kobject *kernel_kobj;
EXPORT_SYMBOL_GPL(kernel_kobj);

static ssize_t uevent_seqnum_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}

static ssize_t uevent_helper_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", uevent_helper);
}

static ssize_t uevent_helper_store(struct kobject *kobj, struct kobj_attribute *attr,
                                   const char *buf, size_t count)
{
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    size_t len = count;
    if (len && buf[len - 1] == '\n')
        len--;
    // Readers copy the path: terminate before the new bytes are seen whole.
    char path[UEVENT_HELPER_PATH_LEN];
    memcpy(path, buf, len);
    path[len] = '\0';
    strlcpy(uevent_helper, path, sizeof(uevent_helper));
    return (ssize_t)count;
}

static struct kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
static struct kobj_attribute uevent_helper_attr = __ATTR_RW(uevent_helper);

static struct attribute *kernel_attrs[] = {
    &uevent_seqnum_attr.attr,
    &uevent_helper_attr.attr,
    nullptr,
};

static const struct attribute_group kernel_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = kernel_attrs,
    .bin_attrs = nullptr,
};

static int __init ksysfs_init(void)
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    if (int error = sysfs_create_group(kernel_kobj, &kernel_attr_group); error) {
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
        return error;
    }
    return 0;
}
core_initcall(ksysfs_init);

} // extern "C"
