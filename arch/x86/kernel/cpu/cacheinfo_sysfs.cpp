// The cache directories under each CPU device: cpuN/cache/indexM with the
// leaf's geometry and the CPUs that share it. Made when a CPU comes online,
// removed when it is dead.
#include <x86/cacheinfo.h>
#include <x86/amd_nb.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/topology.h>
#include <tovra/capability.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/device.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/notifier.h>
#include <tovra/percpu.h>
#include <tovra/slab.h>
#include <tovra/smp.h>
#include <tovra/sysfs.h>
#include <x86/page.h>

extern "C" {

struct _cpuid4_info {
    struct _cpuid4_info_regs base;
    struct cpumask shared_cpu_map;
};

struct _index_kobject {
    struct kobject kobj;
    unsigned int cpu;
    unsigned short index;
};

// Per CPU, while its directories exist (under the hotplug notifier's
// serialisation): the leaves, the "cache" directory and the index objects.
DEFINE_PER_CPU(struct _cpuid4_info *, ici_cpuid4_info);
DEFINE_PER_CPU(struct kobject *, ici_cache_kobject);
DEFINE_PER_CPU(struct _index_kobject *, ici_index_kobject);
struct cpumask cache_dev_map;

struct leaves_req {
    struct _cpuid4_info *info;
    int err;
};

// Runs on the CPU whose caches are described.
static void get_cpu_leaves(void *arg)
{
    auto *req = (struct leaves_req *)arg;
    for (int i = 0; i < num_cache_leaves; i++) {
        req->err = cpuid4_cache_lookup_regs(i, &req->info[i].base);
        if (req->err)
            return;
    }
}

// The records of CPU i while cpu's are being made: cpu's own are not yet
// published.
static struct _cpuid4_info *leaves_of(unsigned int i, unsigned int cpu, struct _cpuid4_info *info)
{
    return i == cpu ? info : per_cpu(ici_cpuid4_info, i);
}

// Every online CPU of mask is added to the leaf's mask of each CPU of mask
// that has records.
static void share_among(const struct cpumask *mask, unsigned int cpu, struct _cpuid4_info *info,
                        int index)
{
    unsigned int i, sibling;
    for_each_cpu(i, mask) {
        struct _cpuid4_info *leaves = leaves_of(i, cpu, info);
        if (!leaves)
            continue;
        for_each_cpu(sibling, mask)
            if (cpu_online(sibling))
                cpumask_set_cpu(sibling, &leaves[index].shared_cpu_map);
    }
}

// The other vendor's leaves say nothing of sharing without its topology
// extensions: its L3 is shared by the CPUs of the last-level-cache mask.
static bool amd_shared_cpu_map_setup(unsigned int cpu, struct _cpuid4_info *info, int index)
{
    if (cpu_has(&boot_cpu_data, X86_FEATURE_TOPOEXT)) {
        unsigned int nshared = cpuid4_threads_sharing(info[index].base.eax);
        unsigned int apicid = cpu_data(cpu).apicid;
        unsigned int first = apicid - apicid % nshared, last = first + nshared - 1;
        struct cpumask range;
        cpumask_clear(&range);
        unsigned int i;
        for_each_online_cpu(i) {
            unsigned int id = cpu_data(i).apicid;
            if (id >= first && id <= last)
                cpumask_set_cpu(i, &range);
        }
        share_among(&range, cpu, info, index);
        return true;
    }
    if (index == 3) {
        share_among(cpu_llc_shared_mask(cpu), cpu, info, index);
        return true;
    }
    return false;
}

// Every online CPU whose ID matches in the bits above those numbering the
// threads sharing the leaf.
static void cache_shared_cpu_map_setup(unsigned int cpu, struct _cpuid4_info *info, int index)
{
    struct _cpuid4_info *leaf = &info[index];
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && amd_shared_cpu_map_setup(cpu, info, index))
        return;
    unsigned int sharing = cpuid4_threads_sharing(leaf->base.eax);
    cpumask_clear(&leaf->shared_cpu_map);
    if (sharing == 1) {
        cpumask_set_cpu(cpu, &leaf->shared_cpu_map);
        return;
    }
    int index_msb = get_count_order(sharing);
    unsigned int id = (unsigned int)cpu_data(cpu).apicid >> index_msb;
    unsigned int i;
    for_each_online_cpu(i) {
        if ((unsigned int)cpu_data(i).apicid >> index_msb != id)
            continue;
        cpumask_set_cpu(i, &leaf->shared_cpu_map);
        // A sibling set up before this CPU came online learns of it here.
        struct _cpuid4_info *other = per_cpu(ici_cpuid4_info, i);
        if (i != cpu && other)
            cpumask_set_cpu(cpu, &other[index].shared_cpu_map);
    }
}

// A dead CPU leaves the masks of its siblings' leaves.
static void cache_remove_shared_cpu_map(unsigned int cpu, int index)
{
    struct _cpuid4_info *leaf = per_cpu(ici_cpuid4_info, cpu) + index;
    unsigned int sibling;
    for_each_cpu(sibling, &leaf->shared_cpu_map) {
        struct _cpuid4_info *other = per_cpu(ici_cpuid4_info, sibling);
        if (sibling != cpu && other)
            cpumask_clear_cpu(cpu, &other[index].shared_cpu_map);
    }
}

static void free_cache_attributes(unsigned int cpu)
{
    if (!per_cpu(ici_cpuid4_info, cpu))
        return;
    for (int i = 0; i < num_cache_leaves; i++)
        cache_remove_shared_cpu_map(cpu, i);
    kfree(per_cpu(ici_cpuid4_info, cpu));
    per_cpu(ici_cpuid4_info, cpu) = nullptr;
}

static int detect_cache_attributes(unsigned int cpu)
{
    auto *info = (struct _cpuid4_info *)kcalloc(num_cache_leaves, sizeof(struct _cpuid4_info),
                                                GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    struct leaves_req req = { info, 0 };
    int ret = smp_call_function_single((int)cpu, get_cpu_leaves, &req, true);
    if (ret || req.err) {
        kfree(info);
        return ret ? ret : req.err;
    }
    for (int i = 0; i < num_cache_leaves; i++)
        cache_shared_cpu_map_setup(cpu, info, i);
    per_cpu(ici_cpuid4_info, cpu) = info;
    return 0;
}

// ---- Files ------------------------------------------------------------------------------

struct cache_attr {
    struct attribute attr;
    ssize_t (*show)(struct _cpuid4_info *, char *, unsigned int);
    ssize_t (*store)(struct _cpuid4_info *, const char *, size_t count, unsigned int);
};

static ssize_t show_type(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    switch (cpuid4_type(leaf->base.eax)) {
    case CTYPE_DATA:
        return sprintf(buf, "Data\n");
    case CTYPE_INST:
        return sprintf(buf, "Instruction\n");
    case CTYPE_UNIFIED:
        return sprintf(buf, "Unified\n");
    default:
        return sprintf(buf, "Unknown\n");
    }
}

static ssize_t show_level(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    return sprintf(buf, "%lu\n", (unsigned long)cpuid4_level(leaf->base.eax));
}

static ssize_t show_coherency_line_size(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    return sprintf(buf, "%lu\n", (unsigned long)cpuid4_line_size(leaf->base.ebx));
}

static ssize_t show_physical_line_partition(struct _cpuid4_info *leaf, char *buf,
                                            unsigned int cpu)
{
    return sprintf(buf, "%lu\n", (unsigned long)cpuid4_partitions(leaf->base.ebx));
}

static ssize_t show_ways_of_associativity(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    return sprintf(buf, "%lu\n", (unsigned long)cpuid4_ways(leaf->base.ebx));
}

static ssize_t show_number_of_sets(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    return sprintf(buf, "%lu\n", (unsigned long)leaf->base.ecx + 1);
}

static ssize_t show_size(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    return sprintf(buf, "%luK\n", leaf->base.size / 1024);
}

// Up to the end of buf's page, leaving room for the newline and the NUL.
static ssize_t show_shared_cpu(struct _cpuid4_info *leaf, char *buf, bool list)
{
    ptrdiff_t len = PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1));
    if (len <= 2)
        return 0;
    int n = list ? cpulist_scnprintf(buf, (int)len - 2, &leaf->shared_cpu_map)
                 : cpumask_scnprintf(buf, (int)len - 2, &leaf->shared_cpu_map);
    buf[n++] = '\n';
    buf[n] = '\0';
    return n;
}

static ssize_t show_shared_cpu_map(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    return show_shared_cpu(leaf, buf, false);
}

static ssize_t show_shared_cpu_list(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    return show_shared_cpu(leaf, buf, true);
}

#define CACHE_ATTR(_name) \
    static struct cache_attr cache_attr_##_name = { { #_name, 0444 }, show_##_name, nullptr }

CACHE_ATTR(type);
CACHE_ATTR(level);
CACHE_ATTR(coherency_line_size);
CACHE_ATTR(physical_line_partition);
CACHE_ATTR(ways_of_associativity);
CACHE_ATTR(number_of_sets);
CACHE_ATTR(size);
CACHE_ATTR(shared_cpu_map);
CACHE_ATTR(shared_cpu_list);

// The L3 controls of an AMD northbridge.
static ssize_t show_cache_disable(struct _cpuid4_info *leaf, char *buf, unsigned int slot)
{
    if (!leaf->base.nb || !amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
        return -EINVAL;
    int index = amd_get_l3_disable_slot(leaf->base.nb, slot);
    if (index >= 0)
        return sprintf(buf, "%d\n", index);
    return sprintf(buf, "FREE\n");
}

static ssize_t store_cache_disable(struct _cpuid4_info *leaf, const char *buf, size_t count,
                                   unsigned int slot)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!leaf->base.nb || !amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE))
        return -EINVAL;
    unsigned long index;
    if (kstrtoul(buf, 10, &index) < 0)
        return -EINVAL;
    int cpu = (int)cpumask_first(&leaf->shared_cpu_map);
    int err = amd_set_l3_disable_slot(leaf->base.nb, cpu, slot, index);
    if (err) {
        if (err == -EEXIST)
            printk(KERN_WARNING "L3 slot %d in use/index already disabled!\n", slot);
        return err;
    }
    return (ssize_t)count;
}

#define CACHE_DISABLE_SLOT(slot)                                                             \
    static ssize_t show_cache_disable_##slot(struct _cpuid4_info *leaf, char *buf,        \
                                             unsigned int)                                \
    {                                                                                      \
        return show_cache_disable(leaf, buf, slot);                                        \
    }                                                                                      \
    static ssize_t store_cache_disable_##slot(struct _cpuid4_info *leaf, const char *buf, \
                                              size_t count, unsigned int)                 \
    {                                                                                      \
        return store_cache_disable(leaf, buf, count, slot);                                \
    }
CACHE_DISABLE_SLOT(0)
CACHE_DISABLE_SLOT(1)

static ssize_t show_subcaches(struct _cpuid4_info *leaf, char *buf, unsigned int cpu)
{
    if (!leaf->base.nb || !amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
        return -EINVAL;
    return sprintf(buf, "%x\n", (unsigned int)amd_get_subcaches((int)cpu));
}

static ssize_t store_subcaches(struct _cpuid4_info *leaf, const char *buf, size_t count,
                               unsigned int cpu)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!leaf->base.nb || !amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
        return -EINVAL;
    unsigned long mask;
    if (kstrtoul(buf, 16, &mask) < 0)
        return -EINVAL;
    if (amd_set_subcaches((int)cpu, mask))
        return -EINVAL;
    return (ssize_t)count;
}

static struct cache_attr cache_disable_0 = { { "cache_disable_0", 0644 }, show_cache_disable_0,
                                             store_cache_disable_0 };
static struct cache_attr cache_disable_1 = { { "cache_disable_1", 0644 }, show_cache_disable_1,
                                             store_cache_disable_1 };
static struct cache_attr subcaches = { { "subcaches", 0644 }, show_subcaches, store_subcaches };

static struct attribute *default_attrs[] = {
    &cache_attr_type.attr,
    &cache_attr_level.attr,
    &cache_attr_coherency_line_size.attr,
    &cache_attr_physical_line_partition.attr,
    &cache_attr_ways_of_associativity.attr,
    &cache_attr_number_of_sets.attr,
    &cache_attr_size.attr,
    &cache_attr_shared_cpu_map.attr,
    &cache_attr_shared_cpu_list.attr,
    nullptr,
};

static ssize_t cache_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *fattr = container_of(attr, struct cache_attr, attr);
    auto *this_leaf = container_of(kobj, struct _index_kobject, kobj);
    struct _cpuid4_info *info = per_cpu(ici_cpuid4_info, this_leaf->cpu) + this_leaf->index;
    return fattr->show ? fattr->show(info, buf, this_leaf->cpu) : 0;
}

static ssize_t cache_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                           size_t count)
{
    auto *fattr = container_of(attr, struct cache_attr, attr);
    auto *this_leaf = container_of(kobj, struct _index_kobject, kobj);
    struct _cpuid4_info *info = per_cpu(ici_cpuid4_info, this_leaf->cpu) + this_leaf->index;
    return fattr->store ? fattr->store(info, buf, count, this_leaf->cpu) : 0;
}

static const struct sysfs_ops sysfs_ops = {
    .show = cache_show,
    .store = cache_store,
};

// The objects are freed with their CPU's arrays once every reference is gone.
static void kobj_release_nothing(struct kobject *kobj)
{
}

struct kobj_type ktype_cache = {
    .release = kobj_release_nothing,
    .sysfs_ops = &sysfs_ops,
    .default_attrs = default_attrs,
};

// Leaves with a northbridge: the common files and the L3 controls the
// northbridges support, which are the same for all of them.
static struct attribute *amd_l3_attrs[ARRAY_SIZE(default_attrs) + 3];

static struct kobj_type ktype_cache_amd_nb = {
    .release = kobj_release_nothing,
    .sysfs_ops = &sysfs_ops,
    .default_attrs = amd_l3_attrs,
};

// Under the hotplug notifier's serialisation.
static struct kobj_type *cache_ktype(const struct _cpuid4_info *leaf)
{
    if (!leaf->base.nb)
        return &ktype_cache;
    if (!amd_l3_attrs[0]) {
        unsigned int n = 0;
        for (struct attribute **a = default_attrs; *a; a++)
            amd_l3_attrs[n++] = *a;
        if (amd_nb_has_feature(AMD_NB_L3_INDEX_DISABLE)) {
            amd_l3_attrs[n++] = &cache_disable_0.attr;
            amd_l3_attrs[n++] = &cache_disable_1.attr;
        }
        if (amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
            amd_l3_attrs[n++] = &subcaches.attr;
    }
    return &ktype_cache_amd_nb;
}

struct kobj_type ktype_percpu_entry = {
    .release = kobj_release_nothing,
    .sysfs_ops = &sysfs_ops,
};

static void cpuid4_cache_sysfs_exit(unsigned int cpu)
{
    kfree(per_cpu(ici_cache_kobject, cpu));
    kfree(per_cpu(ici_index_kobject, cpu));
    per_cpu(ici_cache_kobject, cpu) = nullptr;
    per_cpu(ici_index_kobject, cpu) = nullptr;
    free_cache_attributes(cpu);
}

static int cpuid4_cache_sysfs_init(unsigned int cpu)
{
    if (num_cache_leaves == 0)
        return -ENOENT;
    int err = detect_cache_attributes(cpu);
    if (err)
        return err;
    per_cpu(ici_cache_kobject, cpu) = (struct kobject *)kzalloc(sizeof(struct kobject),
                                                                GFP_KERNEL);
    per_cpu(ici_index_kobject, cpu) = (struct _index_kobject *)kcalloc(
        num_cache_leaves, sizeof(struct _index_kobject), GFP_KERNEL);
    if (!per_cpu(ici_cache_kobject, cpu) || !per_cpu(ici_index_kobject, cpu)) {
        cpuid4_cache_sysfs_exit(cpu);
        return -ENOMEM;
    }
    return 0;
}

static int cache_add_dev(struct device *dev)
{
    unsigned int cpu = dev->id;
    int retval = cpuid4_cache_sysfs_init(cpu);
    if (retval)
        return retval;

    struct kobject *cache = per_cpu(ici_cache_kobject, cpu);
    retval = kobject_init_and_add(cache, &ktype_percpu_entry, &dev->kobj, "%s", "cache");
    if (retval < 0) {
        cpuid4_cache_sysfs_exit(cpu);
        return retval;
    }
    for (int i = 0; i < num_cache_leaves; i++) {
        struct _index_kobject *this_object = per_cpu(ici_index_kobject, cpu) + i;
        this_object->cpu = cpu;
        this_object->index = (unsigned short)i;
        retval = kobject_init_and_add(&this_object->kobj,
                                      cache_ktype(per_cpu(ici_cpuid4_info, cpu) + i), cache,
                                      "index%1d", i);
        if (retval) {
            kobject_put(&this_object->kobj);
            for (int j = 0; j < i; j++)
                kobject_put(&(per_cpu(ici_index_kobject, cpu) + j)->kobj);
            kobject_put(cache);
            cpuid4_cache_sysfs_exit(cpu);
            return retval;
        }
        kobject_uevent(&this_object->kobj, KOBJ_ADD);
    }
    cpumask_set_cpu(cpu, &cache_dev_map);
    kobject_uevent(cache, KOBJ_ADD);
    return 0;
}

static void cache_remove_dev(struct device *dev)
{
    unsigned int cpu = dev->id;
    if (!per_cpu(ici_cpuid4_info, cpu) || !cpumask_test_cpu(cpu, &cache_dev_map))
        return;
    cpumask_clear_cpu(cpu, &cache_dev_map);
    for (int i = 0; i < num_cache_leaves; i++)
        kobject_put(&(per_cpu(ici_index_kobject, cpu) + i)->kobj);
    kobject_put(per_cpu(ici_cache_kobject, cpu));
    cpuid4_cache_sysfs_exit(cpu);
}

static int cacheinfo_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    struct device *dev = get_cpu_device(hcpu_to_cpu(hcpu));
    if (!dev)
        return NOTIFY_OK;
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        cache_add_dev(dev);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        cache_remove_dev(dev);
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block cacheinfo_cpu_notifier = {
    .notifier_call = cacheinfo_cpu_callback,
};

static int __init cache_sysfs_init(void)
{
    if (num_cache_leaves == 0)
        return 0;
    unsigned int i;
    for_each_online_cpu(i) {
        struct device *dev = get_cpu_device(i);
        if (!dev)
            continue;
        int err = cache_add_dev(dev);
        if (err)
            return err;
    }
    register_cpu_notifier(&cacheinfo_cpu_notifier);
    return 0;
}
device_initcall(cache_sysfs_init);

} // extern "C"
