// /sys/kernel/slab: a directory per cache with its geometry, counters and
// debugging switches, links for the names merged into it, and triggers for
// validation and shrinking.
//
// Every file works under slab_mutex, on a cache whose node state still
// exists: a destroyed cache loses that under the mutex and its directory
// only afterwards, once its files are idle. Switches that change the slot
// layout act only on a cache without slabs.
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/rcupdate.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kernfs.h>
#include <tovra/kstrtox.h>
#include "slab.h"

using namespace slab_geometry;

namespace {

struct slab_attribute {
    struct attribute attr;
    ssize_t (*show)(struct kmem_cache *s, char *buf);
    ssize_t (*store)(struct kmem_cache *s, const char *buf, size_t length);
};

inline struct kmem_cache *to_slab(struct kobject *kobj)
{
    return container_of(kobj, struct kmem_cache, kobj);
}

inline struct kmem_cache_node *node_of(struct kmem_cache *s) { return s->node[0]; }

int count_inuse(struct page *page) { return page->inuse; }

ssize_t show_int(char *buf, int v) { return sprintf(buf, "%d\n", v); }
ssize_t show_ulong(char *buf, unsigned long v) { return sprintf(buf, "%lu\n", v); }
ssize_t show_flag(struct kmem_cache *s, char *buf, unsigned long flag)
{
    return show_int(buf, !!(s->flags & flag));
}

// The debugging switches that leave the layout alone: they act at once on
// the slow paths, which take the slab lock from then on.
ssize_t store_check_flag(struct kmem_cache *s, const char *buf, size_t length,
                         unsigned long flag)
{
    unsigned long flags = s->flags & ~flag;
    if (buf[0] == '1')
        flags = (flags & ~__CMPXCHG_DOUBLE) | flag;
    s->flags = flags;
    return (ssize_t)length;
}

// The switches that change the slot layout or the page accounting: only
// on a cache without a slab (empty slabs are given back first).
ssize_t store_layout_flag(struct kmem_cache *s, const char *buf, size_t length,
                          unsigned long flag)
{
    int err = kmem_cache_shrink(s);
    if (err)
        return err;
    // Slabs freed after a grace period are checked with the old layout.
    if (s->flags & SLAB_DESTROY_BY_RCU)
        rcu_barrier();
    unsigned long flags = s->flags & ~flag;
    if (buf[0] == '1') {
        flags |= flag;
        if (flag & SLAB_DEBUG_FLAGS)
            flags &= ~__CMPXCHG_DOUBLE;
    }
    {
        // A slab being made is counted under this lock before it reads the
        // geometry: it cannot be carved half with the old layout.
        raw_spin_guard_irqsave g(&node_of(s)->list_lock);
        if (atomic_long_read(&node_of(s)->nr_slabs))
            return -EBUSY;
        // A slab discarded since the shrink (or queued during the barrier,
        // which waits only for what came before it) is still released
        // with the old layout.
        smp_rmb();
        if (atomic_long_read(&s->slabs_releasing))
            return -EBUSY;
        err = slab_resize(s, flags, -1);
    }
    return err ? err : (ssize_t)length;
}

// ---------------------------------------------------------------------------
// The files.

ssize_t slab_size_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->size); }
ssize_t align_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->align); }
ssize_t object_size_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->object_size); }
ssize_t objs_per_slab_show(struct kmem_cache *s, char *buf)
{
    return show_int(buf, oo_objects(s->oo.x));
}
ssize_t reserved_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->reserved); }

ssize_t order_show(struct kmem_cache *s, char *buf) { return show_int(buf, oo_order(s->oo.x)); }
ssize_t order_store(struct kmem_cache *s, const char *buf, size_t length)
{
    unsigned long order;
    if (kstrtoul(buf, 10, &order) || order > (unsigned long)slub_max_order ||
        order < (unsigned long)slub_min_order)
        return -EINVAL;
    int err = slab_resize(s, s->flags, (int)order);
    return err ? err : (ssize_t)length;
}

ssize_t min_partial_show(struct kmem_cache *s, char *buf) { return show_ulong(buf, s->min_partial); }
ssize_t min_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
    unsigned long min;
    if (kstrtoul(buf, 10, &min))
        return -EINVAL;
    s->min_partial = clamp_t(unsigned long, min, 5, 10);
    return (ssize_t)length;
}

ssize_t cpu_partial_show(struct kmem_cache *s, char *buf)
{
    return sprintf(buf, "%u\n", (unsigned int)s->cpu_partial);
}
ssize_t cpu_partial_store(struct kmem_cache *s, const char *buf, size_t length)
{
    unsigned int objects;
    // The field is an int: larger counts would turn negative.
    if (kstrtouint(buf, 10, &objects) || objects > INT_MAX)
        return -EINVAL;
    if (objects && (s->flags & SLAB_DEBUG_FLAGS))
        return -EINVAL;
    s->cpu_partial = (int)objects;
    flush_all(s);
    return (ssize_t)length;
}

ssize_t ctor_show(struct kmem_cache *s, char *buf)
{
    return s->ctor ? sprintf(buf, "%pS\n", (void *)s->ctor) : 0;
}

ssize_t aliases_show(struct kmem_cache *s, char *buf) { return show_int(buf, s->refcount - 1); }

ssize_t partial_show(struct kmem_cache *s, char *buf)
{
    return show_ulong(buf, node_of(s)->nr_partial);
}

ssize_t cpu_slabs_show(struct kmem_cache *s, char *buf)
{
    unsigned long x = 0;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
        if (READ_ONCE(c->page))
            x++;
        if (struct page *page = READ_ONCE(c->partial))
            x += (unsigned long)page->pages;
    }
    return show_ulong(buf, x);
}

ssize_t objects_show(struct kmem_cache *s, char *buf)
{
    return show_ulong(buf, slab_objects_in_use(s));
}

ssize_t objects_partial_show(struct kmem_cache *s, char *buf)
{
    return show_ulong(buf, count_partial(node_of(s), count_inuse));
}

ssize_t total_objects_show(struct kmem_cache *s, char *buf)
{
    return show_ulong(buf, (unsigned long)atomic_long_read(&node_of(s)->total_objects));
}

ssize_t slabs_show(struct kmem_cache *s, char *buf)
{
    return show_ulong(buf, (unsigned long)atomic_long_read(&node_of(s)->nr_slabs));
}

// Text is cut where the last CPU entry may still fit the page.
constexpr int CPU_PARTIAL_TEXT_END = 4075;

ssize_t slabs_cpu_partial_show(struct kmem_cache *s, char *buf)
{
    int objects = 0, pages = 0, cpu;
    for_each_online_cpu(cpu) {
        if (struct page *page = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial)) {
            pages += page->pages;
            objects += page->pobjects;
        }
    }
    int len = sprintf(buf, "%d(%d)", objects, pages);
    for_each_online_cpu(cpu) {
        struct page *page = READ_ONCE(per_cpu_ptr(s->cpu_slab, cpu)->partial);
        if (page && len <= CPU_PARTIAL_TEXT_END)
            len += scnprintf(buf + len, PAGE_SIZE - len, " C%d=%d(%d)", cpu, page->pobjects,
                             page->pages);
    }
    len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
    return len;
}

ssize_t hwcache_align_show(struct kmem_cache *s, char *buf)
{
    return show_flag(s, buf, SLAB_HWCACHE_ALIGN);
}
ssize_t destroy_by_rcu_show(struct kmem_cache *s, char *buf)
{
    return show_flag(s, buf, SLAB_DESTROY_BY_RCU);
}
ssize_t cache_dma_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_CACHE_DMA); }

// Slab pages are counted as reclaimable or not when they come and go: the
// switch waits for a cache without slabs, as the layout switches do.
ssize_t reclaim_account_show(struct kmem_cache *s, char *buf)
{
    return show_flag(s, buf, SLAB_RECLAIM_ACCOUNT);
}
ssize_t reclaim_account_store(struct kmem_cache *s, const char *buf, size_t length)
{
    return store_layout_flag(s, buf, length, SLAB_RECLAIM_ACCOUNT);
}

ssize_t sanity_checks_show(struct kmem_cache *s, char *buf)
{
    return show_flag(s, buf, SLAB_DEBUG_FREE);
}
ssize_t sanity_checks_store(struct kmem_cache *s, const char *buf, size_t length)
{
    return store_check_flag(s, buf, length, SLAB_DEBUG_FREE);
}

ssize_t trace_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_TRACE); }
ssize_t trace_store(struct kmem_cache *s, const char *buf, size_t length)
{
    return store_check_flag(s, buf, length, SLAB_TRACE);
}

ssize_t red_zone_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_RED_ZONE); }
ssize_t red_zone_store(struct kmem_cache *s, const char *buf, size_t length)
{
    return store_layout_flag(s, buf, length, SLAB_RED_ZONE);
}

ssize_t poison_show(struct kmem_cache *s, char *buf) { return show_flag(s, buf, SLAB_POISON); }
ssize_t poison_store(struct kmem_cache *s, const char *buf, size_t length)
{
    return store_layout_flag(s, buf, length, SLAB_POISON);
}

ssize_t store_user_show(struct kmem_cache *s, char *buf)
{
    return show_flag(s, buf, SLAB_STORE_USER);
}
ssize_t store_user_store(struct kmem_cache *s, const char *buf, size_t length)
{
    return store_layout_flag(s, buf, length, SLAB_STORE_USER);
}

ssize_t shrink_show(struct kmem_cache *, char *) { return 0; }
ssize_t shrink_store(struct kmem_cache *s, const char *buf, size_t length)
{
    if (buf[0] != '1')
        return -EINVAL;
    int err = kmem_cache_shrink(s);
    return err ? err : (ssize_t)length;
}

ssize_t validate_show(struct kmem_cache *, char *) { return 0; }
ssize_t validate_store(struct kmem_cache *s, const char *buf, size_t length)
{
    if (buf[0] != '1')
        return -EINVAL;
    long ret = validate_slab_cache(s);
    return ret < 0 ? ret : (ssize_t)length;
}

ssize_t alloc_calls_show(struct kmem_cache *s, char *buf)
{
    if (!(s->flags & SLAB_STORE_USER))
        return -ENOSYS;
    return list_locations(s, buf, TRACK_ALLOC);
}

ssize_t free_calls_show(struct kmem_cache *s, char *buf)
{
    if (!(s->flags & SLAB_STORE_USER))
        return -ENOSYS;
    return list_locations(s, buf, TRACK_FREE);
}

#define SLAB_ATTR_RO(_name) \
    struct slab_attribute _name##_attr = { { #_name, 0400 }, _name##_show, nullptr }
#define SLAB_ATTR(_name) \
    struct slab_attribute _name##_attr = { { #_name, 0600 }, _name##_show, _name##_store }

SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR(order);
SLAB_ATTR(min_partial);
SLAB_ATTR(cpu_partial);
SLAB_ATTR_RO(objects);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR(shrink);
SLAB_ATTR_RO(reserved);
SLAB_ATTR_RO(slabs_cpu_partial);
SLAB_ATTR_RO(total_objects);
SLAB_ATTR_RO(slabs);
SLAB_ATTR(sanity_checks);
SLAB_ATTR(trace);
SLAB_ATTR(red_zone);
SLAB_ATTR(poison);
SLAB_ATTR(store_user);
SLAB_ATTR(validate);
SLAB_ATTR_RO(alloc_calls);
SLAB_ATTR_RO(free_calls);
SLAB_ATTR_RO(cache_dma);

struct attribute *slab_attrs[] = {
    &slab_size_attr.attr, &object_size_attr.attr, &objs_per_slab_attr.attr,
    &order_attr.attr, &min_partial_attr.attr, &cpu_partial_attr.attr,
    &objects_attr.attr, &objects_partial_attr.attr, &partial_attr.attr,
    &cpu_slabs_attr.attr, &ctor_attr.attr, &aliases_attr.attr,
    &align_attr.attr, &hwcache_align_attr.attr, &reclaim_account_attr.attr,
    &destroy_by_rcu_attr.attr, &shrink_attr.attr, &reserved_attr.attr,
    &slabs_cpu_partial_attr.attr, &total_objects_attr.attr, &slabs_attr.attr,
    &sanity_checks_attr.attr, &trace_attr.attr, &red_zone_attr.attr,
    &poison_attr.attr, &store_user_attr.attr, &validate_attr.attr,
    &alloc_calls_attr.attr, &free_calls_attr.attr, &cache_dma_attr.attr,
    nullptr,
};

const struct attribute_group slab_attr_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = slab_attrs, .bin_attrs = nullptr,
};

} // namespace

extern "C" {

static ssize_t slab_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *a = container_of(attr, struct slab_attribute, attr);
    struct kmem_cache *s = to_slab(kobj);
    if (!a->show)
        return -EIO;
    mutex_guard g(&slab_mutex);
    if (!node_of(s))
        return -ENODEV;
    return a->show(s, buf);
}

static ssize_t slab_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                               size_t len)
{
    auto *a = container_of(attr, struct slab_attribute, attr);
    struct kmem_cache *s = to_slab(kobj);
    if (!a->store)
        return -EIO;
    mutex_guard g(&slab_mutex);
    if (!node_of(s))
        return -ENODEV;
    return a->store(s, buf, len);
}

// The descriptor goes back to its cache when the cache is destroyed, after
// the directory is gone: nothing else holds the kobject.
static void kmem_cache_release(struct kobject *kobj)
{
}

static const struct sysfs_ops slab_sysfs_ops = {
    .show = slab_attr_show,
    .store = slab_attr_store,
};

static struct kobj_type slab_ktype = {
    .release = kmem_cache_release,
    .sysfs_ops = &slab_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

// Hot-plug events only for the caches, not for the set itself.
static int uevent_filter(struct kset *kset, struct kobject *kobj)
{
    return get_ktype(kobj) == &slab_ktype;
}

static const struct kset_uevent_ops slab_uevent_ops = {
    .filter = uevent_filter,
    .name = nullptr,
    .uevent = nullptr,
};

static struct kset *slab_kset;

// A name merged into a cache before sysfs was up; the name is copied.
struct saved_alias {
    struct kmem_cache *s;
    const char *name;
    struct saved_alias *next;
};

// Newest first; gone once sysfs is up.
struct saved_alias *alias_list;

constexpr int ID_STR_LENGTH = 64;

// ":" with d (DMA), a (reclaimable), F (sanity checks), t, then "-" and the
// slot size: caches that could hold each other's objects share it.
static char *create_unique_id(struct kmem_cache *s)
{
    auto *name = (char *)kmalloc(ID_STR_LENGTH, GFP_KERNEL);
    if (!name)
        return nullptr;
    char *p = name;
    *p++ = ':';
    if (s->flags & SLAB_CACHE_DMA)
        *p++ = 'd';
    if (s->flags & SLAB_RECLAIM_ACCOUNT)
        *p++ = 'a';
    if (s->flags & SLAB_DEBUG_FREE)
        *p++ = 'F';
    *p++ = 't';
    *p++ = '-';
    snprintf(p, ID_STR_LENGTH - (p - name), "%07d", s->size);
    return name;
}

// Removes the link name from the slab directory; a cache's own directory
// of that name stays.
static void remove_slab_link(const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(slab_kset->kobj.sd, name);
    if (!kn)
        return;
    if (kernfs_type(kn) == KERNFS_LINK)
        kernfs_remove(kn);
    kernfs_put(kn);
}

// A cache directory's attribute files come with the first look into it:
// start-up makes a directory for every cache, and most are never read.
static void slab_dir_fill(struct kernfs_node *kn)
{
    auto *kobj = (struct kobject *)kn->priv;
    // -ENOENT: the cache went meanwhile.
    if (int err = sysfs_create_group(kobj, &slab_attr_group); err && err != -ENOENT)
        pr_err("slab: unable to make the files of %s: %d\n", kobject_name(kobj), err);
}

int sysfs_slab_add(struct kmem_cache *s)
{
    bool unmergeable = slab_unmergeable(s);
    char *id = nullptr;
    const char *name = s->name;
    if (unmergeable) {
        remove_slab_link(s->name);
    } else {
        id = create_unique_id(s);
        if (!id)
            return -ENOMEM;
        name = id;
    }
    s->kobj.kset = slab_kset;
    int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
    if (err) {
        kobject_put(&s->kobj);
        goto out;
    }
    kernfs_set_fill(s->kobj.sd, slab_dir_fill);
    kobject_uevent(&s->kobj, KOBJ_ADD);
    if (!unmergeable)
        sysfs_slab_alias(s, s->name);
out:
    kfree(id);
    return err;
}

int sysfs_slab_alias(struct kmem_cache *s, const char *name)
{
    if (slab_state == FULL) {
        remove_slab_link(name);
        return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
    }
    size_t len = strlen(name) + 1;
    auto *al = (struct saved_alias *)kmalloc(sizeof(struct saved_alias) + len, GFP_KERNEL);
    if (!al)
        return -ENOMEM;
    memcpy(al + 1, name, len);
    al->s = s;
    al->name = (const char *)(al + 1);
    al->next = alias_list;
    alias_list = al;
    return 0;
}

void sysfs_slab_remove(struct kmem_cache *s)
{
    if (!s->kobj.state_in_sysfs) {
        // Names merged into it before sysfs was up go with it.
        mutex_guard g(&slab_mutex);
        for (struct saved_alias **p = &alias_list; *p;) {
            struct saved_alias *al = *p;
            if (al->s == s) {
                *p = al->next;
                kfree(al);
            } else {
                p = &al->next;
            }
        }
        return;
    }
    kobject_uevent(&s->kobj, KOBJ_REMOVE);
    kobject_del(&s->kobj);
    kobject_put(&s->kobj);
}

static int __init slab_sysfs_init(void)
{
    mutex_guard g(&slab_mutex);
    slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
    if (!slab_kset) {
        printk(KERN_ERR "Cannot register slab subsystem.\n");
        return -ENOSYS;
    }
    slab_state = FULL;
    struct kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list) {
        if (sysfs_slab_add(s))
            printk(KERN_ERR "SLUB: Unable to add boot slab %s to sysfs\n", s->name);
    }
    while (alias_list) {
        struct saved_alias *al = alias_list;
        alias_list = alias_list->next;
        if (sysfs_slab_alias(al->s, al->name))
            printk(KERN_ERR "SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
        kfree(al);
    }
    return 0;
}

} // extern "C"

device_initcall(slab_sysfs_init);
