// /sys/hypervisor: read-only files asking the version hypercall about the
// hypervisor this guest runs on.
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/device.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/xen/xen.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xenbus.h>
#include <tovra/xen/interface/version.h>

namespace {

// Layouts of the string sub-commands' answers.
struct compile_info {
    char compiler[64];
    char compile_by[16];
    char compile_domain[32];
    char compile_date[32];
};
static_assert(sizeof(compile_info) == 144);

struct hyp_sysfs_attr {
    struct attribute attr;
    ssize_t (*show)(struct hyp_sysfs_attr *, char *);
    ssize_t (*store)(struct hyp_sysfs_attr *, const char *, size_t);
};

ssize_t type_show(struct hyp_sysfs_attr *, char *buf)
{
    return sprintf(buf, "xen\n");
}

ssize_t major_show(struct hyp_sysfs_attr *, char *buf)
{
    int version = HYPERVISOR_xen_version(XENVER_version, nullptr);
    return version ? sprintf(buf, "%d\n", version >> 16) : -ENODEV;
}

ssize_t minor_show(struct hyp_sysfs_attr *, char *buf)
{
    int version = HYPERVISOR_xen_version(XENVER_version, nullptr);
    return version ? sprintf(buf, "%d\n", version & 0xff) : -ENODEV;
}

// Asks a string sub-command into a buffer of `size` bytes and prints the
// field at `offset` of at most `len` bytes: the hypervisor's text is
// bounded by its field even when it forgot the NUL.
ssize_t string_show(int cmd, size_t size, size_t offset, size_t len, char *buf)
{
    char *info = (char *)kzalloc(size, GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    int ret = HYPERVISOR_xen_version(cmd, info);
    ssize_t n = ret ? ret : sprintf(buf, "%.*s\n", (int)len, info + offset);
    kfree(info);
    return n;
}

ssize_t extra_show(struct hyp_sysfs_attr *, char *buf)
{
    return string_show(XENVER_extraversion, 16, 0, 16, buf);
}
ssize_t compiler_show(struct hyp_sysfs_attr *, char *buf)
{
    return string_show(XENVER_compile_info, sizeof(compile_info), offsetof(compile_info, compiler),
                       64, buf);
}
ssize_t compiled_by_show(struct hyp_sysfs_attr *, char *buf)
{
    return string_show(XENVER_compile_info, sizeof(compile_info),
                       offsetof(compile_info, compile_by), 16, buf);
}
ssize_t compile_date_show(struct hyp_sysfs_attr *, char *buf)
{
    return string_show(XENVER_compile_info, sizeof(compile_info),
                       offsetof(compile_info, compile_date), 32, buf);
}
ssize_t capabilities_show(struct hyp_sysfs_attr *, char *buf)
{
    return string_show(XENVER_capabilities, 1024, 0, 1024, buf);
}
ssize_t changeset_show(struct hyp_sysfs_attr *, char *buf)
{
    return string_show(XENVER_changeset, 64, 0, 64, buf);
}

ssize_t uuid_show(struct hyp_sysfs_attr *, char *buf)
{
    u8 handle[16];
    int ret = HYPERVISOR_xen_version(XENVER_guest_handle, handle);
    if (!ret)
        return sprintf(buf, "%pU\n", handle);
    if (!xenstored_ready)
        return -EBUSY;
    char *vm = (char *)xenbus_read(XBT_NIL, "vm", "", nullptr);
    if (IS_ERR(vm))
        return PTR_ERR(vm);
    char *val = (char *)xenbus_read(XBT_NIL, vm, "uuid", nullptr);
    kfree(vm);
    if (IS_ERR(val))
        return PTR_ERR(val);
    ssize_t n = snprintf(buf, PAGE_SIZE, "%s\n", val);
    kfree(val);
    return n;
}

ssize_t virtual_start_show(struct hyp_sysfs_attr *, char *buf)
{
    struct xen_platform_parameters parms;
    int ret = HYPERVISOR_xen_version(XENVER_platform_parameters, &parms);
    return ret ? ret : sprintf(buf, "%lx\n", (unsigned long)parms.virt_start);
}

ssize_t pagesize_show(struct hyp_sysfs_attr *, char *buf)
{
    int ret = HYPERVISOR_xen_version(XENVER_pagesize, nullptr);
    return ret > 0 ? sprintf(buf, "%x\n", ret) : ret;
}

ssize_t features_show(struct hyp_sysfs_attr *, char *buf)
{
    struct xen_feature_info info = { .submap_idx = 0, .submap = 0 };
    int ret = HYPERVISOR_xen_version(XENVER_get_features, &info);
    return ret ? ret : sprintf(buf, "%08x\n", info.submap);
}

#define HYPERVISOR_ATTR_RO(_name) \
    hyp_sysfs_attr _name##_attr = { { #_name, 0444 }, _name##_show, nullptr }

HYPERVISOR_ATTR_RO(type);
HYPERVISOR_ATTR_RO(major);
HYPERVISOR_ATTR_RO(minor);
HYPERVISOR_ATTR_RO(extra);
HYPERVISOR_ATTR_RO(compiler);
HYPERVISOR_ATTR_RO(compiled_by);
HYPERVISOR_ATTR_RO(compile_date);
HYPERVISOR_ATTR_RO(uuid);
HYPERVISOR_ATTR_RO(capabilities);
HYPERVISOR_ATTR_RO(changeset);
HYPERVISOR_ATTR_RO(virtual_start);
HYPERVISOR_ATTR_RO(pagesize);
HYPERVISOR_ATTR_RO(features);

struct attribute *version_attrs[] = { &major_attr.attr, &minor_attr.attr, &extra_attr.attr, nullptr };
const struct attribute_group version_group = { .name = "version", .attrs = version_attrs };
struct attribute *xen_compile_attrs[] = {
    &compiler_attr.attr, &compiled_by_attr.attr, &compile_date_attr.attr, nullptr,
};
const struct attribute_group xen_compilation_group = { .name = "compilation",
                                                       .attrs = xen_compile_attrs };
struct attribute *xen_properties_attrs[] = {
    &capabilities_attr.attr, &changeset_attr.attr, &virtual_start_attr.attr,
    &pagesize_attr.attr, &features_attr.attr, nullptr,
};
const struct attribute_group xen_properties_group = { .name = "properties",
                                                      .attrs = xen_properties_attrs };

ssize_t hyp_sysfs_show(struct kobject *, struct attribute *attr, char *buf)
{
    auto *hattr = container_of(attr, hyp_sysfs_attr, attr);
    return hattr->show ? hattr->show(hattr, buf) : 0;
}

ssize_t hyp_sysfs_store(struct kobject *, struct attribute *attr, const char *buf, size_t len)
{
    auto *hattr = container_of(attr, hyp_sysfs_attr, attr);
    return hattr->store ? hattr->store(hattr, buf, len) : 0;
}

const struct sysfs_ops hyp_sysfs_ops = { .show = hyp_sysfs_show, .store = hyp_sysfs_store };
struct kobj_type hyp_sysfs_kobj_type = { .sysfs_ops = &hyp_sysfs_ops };

} // namespace

extern "C" {

static int __init hypervisor_subsys_init(void)
{
    if (!xen_domain() || !hypervisor_kobj)
        return -ENODEV;
    hypervisor_kobj->ktype = &hyp_sysfs_kobj_type;
    return 0;
}
device_initcall(hypervisor_subsys_init);

static int __init hyper_sysfs_init(void)
{
    if (!xen_domain() || !hypervisor_kobj)
        return -ENODEV;
    int ret = sysfs_create_file(hypervisor_kobj, &type_attr.attr);
    if (ret)
        return ret;
    if ((ret = sysfs_create_group(hypervisor_kobj, &version_group)))
        goto version_out;
    if ((ret = sysfs_create_group(hypervisor_kobj, &xen_compilation_group)))
        goto comp_out;
    if ((ret = sysfs_create_file(hypervisor_kobj, &uuid_attr.attr)))
        goto uuid_out;
    if ((ret = sysfs_create_group(hypervisor_kobj, &xen_properties_group)))
        goto prop_out;
    return 0;
prop_out:
    sysfs_remove_file(hypervisor_kobj, &uuid_attr.attr);
uuid_out:
    sysfs_remove_group(hypervisor_kobj, &xen_compilation_group);
comp_out:
    sysfs_remove_group(hypervisor_kobj, &version_group);
version_out:
    sysfs_remove_file(hypervisor_kobj, &type_attr.attr);
    return ret;
}
device_initcall(hyper_sysfs_init);

} // extern "C"
