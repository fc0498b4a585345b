// Character-device numbers: the table of claimed ranges, the cdev objects
// that bind ranges to operations, and the open routine of every
// character-device inode.
#include <tovra/fs.h>
#include <tovra/backing-dev.h>
#include <tovra/kobj_map.h>
#include <tovra/kobject.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "file_internal.h"

namespace {

struct char_device_struct {
    struct char_device_struct *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev;          // the one __register_chrdev made
};

constexpr unsigned int major_to_index(unsigned int major)
{
    return major % CHRDEV_MAJOR_HASH_SIZE;
}

} // namespace

extern "C" {

// Guards chrdevs; also the lock of cdev_map.
DEFINE_MUTEX(chrdevs_lock);
struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
struct kobj_map *cdev_map;
// Guards every cdev's inode list and every inode's i_cdev and i_devices.
DEFINE_SPINLOCK(cdev_lock);

void chrdev_show(struct seq_file *f, long offset)
{
    if (offset < 0 || offset >= CHRDEV_MAJOR_HASH_SIZE)
        return;
    mutex_guard g(&chrdevs_lock);
    for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
        seq_printf(f, "%3d %s\n", cd->major, cd->name);
}

// Claims minors [baseminor, baseminor + minorct) of one major (0: the
// highest free one). The entry, or -ENOMEM / -EBUSY.
static struct char_device_struct *__register_chrdev_region(unsigned int major,
                                                           unsigned int baseminor,
                                                           int minorct, const char *name)
{
    struct char_device_struct **cp;
    int ret = 0;

    auto *cd = (struct char_device_struct *)kzalloc(sizeof(struct char_device_struct),
                                                    GFP_KERNEL);
    if (!cd)
        return (struct char_device_struct *)ERR_PTR(-ENOMEM);

    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        unsigned int i;
        for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--) {
            if (chrdevs[i] == nullptr)
                break;
        }
        if (i == 0) {
            ret = -EBUSY;
            goto out;
        }
        major = i;
    }

    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    strlcpy(cd->name, name, sizeof(cd->name));

    // The chain is sorted by (major, base minor) and holds no overlaps, so
    // only the entry at the insertion point can overlap the new range.
    for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
        if ((*cp)->major > major)
            break;
        if ((*cp)->major == major &&
            ((*cp)->baseminor >= baseminor ||
             (*cp)->baseminor + (unsigned int)(*cp)->minorct > baseminor))
            break;
    }
    if (*cp && (*cp)->major == major) {
        unsigned int old_min = (*cp)->baseminor;
        unsigned int old_max = old_min + (unsigned int)(*cp)->minorct - 1;
        unsigned int new_max = baseminor + (unsigned int)minorct - 1;
        if (baseminor <= old_max && new_max >= old_min) {
            ret = -EBUSY;
            goto out;
        }
    }
    cd->next = *cp;
    *cp = cd;
    mutex_unlock(&chrdevs_lock);
    return cd;

out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return (struct char_device_struct *)ERR_PTR(ret);
}

static struct char_device_struct *__unregister_chrdev_region(unsigned int major,
                                                             unsigned int baseminor,
                                                             int minorct)
{
    struct char_device_struct *cd = nullptr, **cp;

    mutex_guard g(&chrdevs_lock);
    for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
        if ((*cp)->major == major && (*cp)->baseminor == baseminor &&
            (*cp)->minorct == minorct)
            break;
    }
    if (*cp) {
        cd = *cp;
        *cp = cd->next;
    }
    return cd;
}

// The end of the per-major piece that starts at n: the next major or to.
static u64 piece_end(u64 n, u64 to)
{
    u64 next = (u64)(MAJOR((dev_t)n) + 1) << MINORBITS;
    return next > to ? to : next;
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
    struct char_device_struct *cd;
    u64 to = (u64)from + count;
    u64 n, next;

    if (to > (u64)0xffffffff + 1)
        return -EINVAL;
    for (n = from; n < to; n = next) {
        next = piece_end(n, to);
        cd = __register_chrdev_region(MAJOR((dev_t)n), MINOR((dev_t)n), (int)(next - n), name);
        if (IS_ERR(cd))
            goto fail;
    }
    return 0;

fail:
    // All or nothing: give back the pieces already claimed.
    to = n;
    for (n = from; n < to; n = next) {
        next = piece_end(n, to);
        kfree(__unregister_chrdev_region(MAJOR((dev_t)n), MINOR((dev_t)n), (int)(next - n)));
    }
    return (int)PTR_ERR(cd);
}
EXPORT_SYMBOL(register_chrdev_region);

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
    struct char_device_struct *cd = __register_chrdev_region(0, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}
EXPORT_SYMBOL(alloc_chrdev_region);

void unregister_chrdev_region(dev_t from, unsigned int count)
{
    u64 to = (u64)from + count;
    u64 next;

    for (u64 n = from; n < to; n = next) {
        next = piece_end(n, to);
        kfree(__unregister_chrdev_region(MAJOR((dev_t)n), MINOR((dev_t)n), (int)(next - n)));
    }
}
EXPORT_SYMBOL(unregister_chrdev_region);

// ---- The number map -----------------------------------------------------------------

// Asks for the driver's module; the lookup walks the map again afterwards.
static struct kobject *base_probe(dev_t dev, int *part, void *data)
{
    if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        // The major-only name as well.
        request_module("char-major-%d", MAJOR(dev));
    return nullptr;
}

static struct kobject *exact_match(dev_t dev, int *part, void *data)
{
    auto *p = (struct cdev *)data;
    return &p->kobj;
}

static int exact_lock(dev_t dev, void *data)
{
    auto *p = (struct cdev *)data;
    return cdev_get(p) ? 0 : -1;
}

// The narrowest mapped cdev holding dev, with a reference; NULL if none.
static struct cdev *cdev_lookup(dev_t dev)
{
    int idx;
    struct kobject *kobj = kobj_lookup(cdev_map, dev, &idx);
    return kobj ? container_of(kobj, struct cdev, kobj) : nullptr;
}

// ---- cdev objects ---------------------------------------------------------------------

struct cdev *cdev_get(struct cdev *p)
{
    struct module *owner = p->owner;

    if (owner && !try_module_get(owner))
        return nullptr;
    // A cdev whose last reference is gone is being released: not found.
    if (!kref_get_unless_zero(&p->kobj.kref)) {
        module_put(owner);
        return nullptr;
    }
    return p;
}

void cdev_put(struct cdev *p)
{
    if (p) {
        struct module *owner = p->owner;
        kobject_put(&p->kobj);
        module_put(owner);
    }
}

// Unbinds every inode still bound to the cdev.
static void cdev_purge(struct cdev *cdev)
{
    spin_guard g(&cdev_lock);
    while (!list_empty(&cdev->list)) {
        struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
}

// The parent reference that cdev_add took, if it took one.
static struct kobject *cdev_added_parent(struct cdev *p)
{
    return p->count ? p->kobj.parent : nullptr;
}

static void cdev_default_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = cdev_added_parent(p);
    cdev_purge(p);
    kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = cdev_added_parent(p);
    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

struct kobj_type ktype_cdev_default = {
    .release = cdev_default_release,
};

struct kobj_type ktype_cdev_dynamic = {
    .release = cdev_dynamic_release,
};

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    memset(cdev, 0, sizeof *cdev);
    INIT_LIST_HEAD(&cdev->list);
    kobject_init(&cdev->kobj, &ktype_cdev_default);
    cdev->ops = fops;
}
EXPORT_SYMBOL(cdev_init);

struct cdev *cdev_alloc(void)
{
    auto *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}
EXPORT_SYMBOL(cdev_alloc);

int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
    p->dev = dev;
    p->count = count;
    int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error) {
        // Not added: its release has no parent reference to give back.
        p->count = 0;
        return error;
    }
    // The parent (the device that embeds or owns it) outlives every open
    // file of the cdev, not just the driver's own reference.
    if (count)
        kobject_get(p->kobj.parent);
    return 0;
}
EXPORT_SYMBOL(cdev_add);

void cdev_del(struct cdev *p)
{
    kobj_unmap(cdev_map, p->dev, p->count);
    // Files already open keep the operations they copied; new opens of
    // inodes still bound to it find no operations and fail.
    WRITE_ONCE(p->ops, (const struct file_operations *)nullptr);
    kobject_put(&p->kobj);
}
EXPORT_SYMBOL(cdev_del);

void cd_forget(struct inode *inode)
{
    spin_guard g(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops)
{
    struct char_device_struct *cd;
    struct cdev *cdev;
    int err = -ENOMEM;

    cd = __register_chrdev_region(major, baseminor, (int)count, name);
    if (IS_ERR(cd))
        return (int)PTR_ERR(cd);

    cdev = cdev_alloc();
    if (!cdev)
        goto out2;
    cdev->owner = fops->owner;
    cdev->ops = fops;
    (void)kobject_set_name(&cdev->kobj, "%s", name);
    err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = cdev;
    return major ? 0 : (int)cd->major;

out:
    kobject_put(&cdev->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, (int)count));
    return err;
}
EXPORT_SYMBOL(__register_chrdev);

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name)
{
    struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, (int)count);
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}
EXPORT_SYMBOL(__unregister_chrdev);

// ---- Opening ------------------------------------------------------------------------------

int chrdev_open(struct inode *inode, struct file *filp)
{
    struct cdev *p, *new_cdev = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    if (!p) {
        spin_unlock(&cdev_lock);
        new_cdev = cdev_lookup(inode->i_rdev);
        if (!new_cdev)
            return -ENXIO;
        spin_lock(&cdev_lock);
        // Another opener may have bound the inode meanwhile.
        p = inode->i_cdev;
        if (!p) {
            inode->i_cdev = p = new_cdev;
            list_add(&inode->i_devices, &p->list);
            new_cdev = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_put(new_cdev);
    if (ret)
        return ret;

    const struct file_operations *fops = fops_get(READ_ONCE(p->ops));
    if (!fops) {
        cdev_put(p);
        return -ENXIO;
    }
    module_put(filp->f_op->owner);
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret) {
            cdev_put(p);
            return ret;
        }
    }
    return 0;
}

const struct file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};
EXPORT_SYMBOL(def_chr_fops);

// Character devices that may be mapped in every way (/dev/mem).
struct backing_dev_info directly_mappable_cdev_bdi = {
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP |
                    BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP | BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = (char *)"char",
};
EXPORT_SYMBOL_GPL(directly_mappable_cdev_bdi);

void __init chrdev_init(void)
{
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
    if (!cdev_map)
        panic("Failed to allocate the character-device map\n");
    if (bdi_init(&directly_mappable_cdev_bdi))
        panic("Failed to init directly mappable cdev bdi");
}

} // extern "C"
