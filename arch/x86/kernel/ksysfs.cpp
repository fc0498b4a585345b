// /sys/kernel/boot_params: the loader's parameter block and its setup-data
// records stay readable after boot, for tools that start a next kernel.
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <tovra/init.h>
#include <x86/bootparam.h>
#include <x86/page.h>
#include <x86/io.h>

// A loop in the chain must not hang the walk.
constexpr int MAX_SETUP_DATA_RECORDS = 256;

// Copies physical [pa, pa + len) into out: through the direct map, or a
// cached mapping of its own for records above low memory; 0 or -ENOMEM.
extern "C" int read_setup_data_phys(u64 pa, void *out, size_t len)
{
    u64 end = pa + len;
    if (end < pa)
        return -ENOMEM;
    if (end <= (u64)__pa(high_memory)) {
        memcpy(out, __va((unsigned long)pa), len);
        return 0;
    }
    void __iomem *p = ioremap_cache(pa, len);
    if (!p)
        return -ENOMEM;
    memcpy(out, (const void *)p, len);
    iounmap(p);
    return 0;
}

static int read_setup_header(u64 pa, struct setup_data *data)
{
    return read_setup_data_phys(pa, data, sizeof(*data));
}

extern "C" {

int get_setup_data_paddr(int nr, u64 *paddr)
{
    u64 pa = boot_params.hdr.setup_data;
    for (int i = 0; pa && i < MAX_SETUP_DATA_RECORDS; i++) {
        if (i == nr) {
            *paddr = pa;
            return 0;
        }
        struct setup_data data;
        if (read_setup_header(pa, &data))
            return -ENOMEM;
        pa = data.next;
    }
    return -EINVAL;
}

static int get_setup_data_total_num(u64 pa, int *nr)
{
    *nr = 0;
    while (pa && *nr < MAX_SETUP_DATA_RECORDS) {
        struct setup_data data;
        if (read_setup_header(pa, &data))
            return -ENOMEM;
        *nr += 1;
        pa = data.next;
    }
    return 0;
}

static ssize_t version_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    return sprintf(buf, "0x%04x\n", boot_params.hdr.version);
}

static ssize_t boot_params_data_read(struct file *fp, struct kobject *kobj,
                                     struct bin_attribute *bin_attr, char *buf, loff_t off,
                                     size_t count)
{
    if (off < 0 || off >= (loff_t)sizeof(boot_params))
        return 0;
    count = min(count, sizeof(boot_params) - (size_t)off);
    memcpy(buf, (const char *)&boot_params + off, count);
    return (ssize_t)count;
}

static struct kobj_attribute boot_params_version_attr = __ATTR_RO(version);
static struct bin_attribute boot_params_data_attr =
    __BIN_ATTR(data, 0444, boot_params_data_read, nullptr, sizeof(boot_params));

static struct attribute *boot_params_version_attrs[] = {
    &boot_params_version_attr.attr,
    nullptr,
};
static struct bin_attribute *boot_params_data_attrs[] = {
    &boot_params_data_attr,
    nullptr,
};
static const struct attribute_group boot_params_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = boot_params_version_attrs,
    .bin_attrs = boot_params_data_attrs,
};

// The header of the record behind a directory named by its index.
static int setup_data_of(struct kobject *kobj, u64 *paddr, struct setup_data *data)
{
    int nr;
    if (kstrtoint(kobject_name(kobj), 10, &nr))
        return -ENOMEM;
    if (get_setup_data_paddr(nr, paddr))
        return -ENOMEM;
    return read_setup_header(*paddr, data);
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
    u64 paddr;
    struct setup_data data;
    if (setup_data_of(kobj, &paddr, &data))
        return -ENOMEM;
    return sprintf(buf, "0x%x\n", data.type);
}

static ssize_t setup_data_data_read(struct file *fp, struct kobject *kobj,
                                    struct bin_attribute *bin_attr, char *buf, loff_t off,
                                    size_t count)
{
    u64 paddr;
    struct setup_data data;
    if (setup_data_of(kobj, &paddr, &data))
        return -ENOMEM;
    if (off < 0 || off > (loff_t)data.len)
        return -EINVAL;
    count = (size_t)min((u64)count, (u64)data.len - (u64)off);
    if (!count)
        return 0;
    if (read_setup_data_phys(paddr + sizeof(data) + (u64)off, buf, count))
        return -ENOMEM;
    return (ssize_t)count;
}

static struct kobj_attribute setup_data_type_attr = __ATTR_RO(type);
static struct attribute *setup_data_type_attrs[] = {
    &setup_data_type_attr.attr,
    nullptr,
};
static const struct attribute_group setup_data_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = setup_data_type_attrs,
    .bin_attrs = nullptr,
};

// One record's directory; its "data" file is sized by the record.
struct setup_data_node {
    struct kobject *kobj;
    struct bin_attribute data_attr;
};

static void __init remove_setup_data_node(struct setup_data_node *node)
{
    sysfs_remove_bin_file(node->kobj, &node->data_attr);
    sysfs_remove_group(node->kobj, &setup_data_attr_group);
    kobject_put(node->kobj);
}

static int __init create_setup_data_node(struct kobject *parent, int nr,
                                         struct setup_data_node *node)
{
    u64 paddr;
    int ret = get_setup_data_paddr(nr, &paddr);
    if (ret)
        return ret;
    struct setup_data data;
    if (read_setup_header(paddr, &data))
        return -ENOMEM;

    char name[16];
    snprintf(name, sizeof(name), "%d", nr);
    node->kobj = kobject_create_and_add(name, parent);
    if (!node->kobj)
        return -ENOMEM;
    node->data_attr.attr.name = "data";
    node->data_attr.attr.mode = 0444;
    node->data_attr.size = data.len;
    node->data_attr.read = setup_data_data_read;
    ret = sysfs_create_group(node->kobj, &setup_data_attr_group);
    if (ret)
        goto out_kobj;
    ret = sysfs_create_bin_file(node->kobj, &node->data_attr);
    if (ret)
        goto out_group;
    return 0;

out_group:
    sysfs_remove_group(node->kobj, &setup_data_attr_group);
out_kobj:
    kobject_put(node->kobj);
    node->kobj = nullptr;
    return ret;
}

static struct kobject *boot_params_kobj;
static struct kobject *setup_data_kobj;
static struct setup_data_node *setup_data_nodes;

static int __init create_setup_data_nodes(struct kobject *parent)
{
    int nr;
    int ret = get_setup_data_total_num(boot_params.hdr.setup_data, &nr);
    if (ret)
        return ret;
    if (!nr)
        return 0;

    setup_data_kobj = kobject_create_and_add("setup_data", parent);
    if (!setup_data_kobj)
        return -ENOMEM;
    setup_data_nodes = (struct setup_data_node *)kcalloc(nr, sizeof(*setup_data_nodes),
                                                          GFP_KERNEL);
    if (!setup_data_nodes) {
        ret = -ENOMEM;
        goto out_setup_data_kobj;
    }
    for (int i = 0; i < nr; i++) {
        ret = create_setup_data_node(setup_data_kobj, i, &setup_data_nodes[i]);
        if (ret) {
            while (--i >= 0)
                remove_setup_data_node(&setup_data_nodes[i]);
            goto out_nodes;
        }
    }
    return 0;

out_nodes:
    kfree(setup_data_nodes);
    setup_data_nodes = nullptr;
out_setup_data_kobj:
    kobject_put(setup_data_kobj);
    setup_data_kobj = nullptr;
    return ret;
}

static int __init boot_params_ksysfs_init(void)
{
    boot_params_kobj = kobject_create_and_add("boot_params", kernel_kobj);
    if (!boot_params_kobj)
        return -ENOMEM;
    int ret = sysfs_create_group(boot_params_kobj, &boot_params_attr_group);
    if (ret)
        goto out_kobj;
    ret = create_setup_data_nodes(boot_params_kobj);
    if (ret)
        goto out_group;
    return 0;

out_group:
    sysfs_remove_group(boot_params_kobj, &boot_params_attr_group);
out_kobj:
    kobject_put(boot_params_kobj);
    boot_params_kobj = nullptr;
    return ret;
}
arch_initcall(boot_params_ksysfs_init);

} // extern "C"
