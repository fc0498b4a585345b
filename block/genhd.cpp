// The disk registry: block majors, device numbers, disks in sysfs and /proc,
// and disk events.
//
// The partition table is read under RCU and replaced whole by writers that
// hold the whole disk's bd_mutex. A partition's size is read through its
// sequence count, and writers keep preemption off for the change so that a
// reader on the same CPU never spins on a preempted writer. register_blkdev
// refuses a major that a device number cannot hold.
#include <tovra/pm_runtime.h>
#include <tovra/genhd.h>
#include <tovra/backing-dev.h>
#include <tovra/blkdev.h>
#include <tovra/ctype.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kmod.h>
#include <tovra/kobj_map.h>
#include <tovra/kstrtox.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/random.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

#define NR_EXT_DEVT (1 << MINORBITS)

namespace {

class rcu_guard {
public:
    rcu_guard() { rcu_read_lock(); }
    ~rcu_guard() { rcu_read_unlock(); }
    rcu_guard(const rcu_guard &) = delete;
    rcu_guard &operator=(const rcu_guard &) = delete;
};

} // namespace

extern "C" {

// Guards major_names; also the lock of bdev_map.
DEFINE_MUTEX(block_class_lock);

struct blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];

static inline int major_to_index(unsigned major)
{
    return (int)(major % BLKDEV_MAJOR_HASH_SIZE);
}

void blkdev_show(struct seq_file *seqf, int offset)
{
    if (offset < 0 || offset >= BLKDEV_MAJOR_HASH_SIZE)
        return;
    mutex_guard g(&block_class_lock);
    for (struct blk_major_name *dp = major_names[offset]; dp; dp = dp->next)
        seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
}

int register_blkdev(unsigned int major, const char *name)
{
    // A major beyond the 12 bits of a device number could never be reached.
    if (major > MAJOR(~(dev_t)0))
        return -EINVAL;
    mutex_guard g(&block_class_lock);
    bool dynamic = major == 0;
    if (dynamic) {
        int index;
        for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--) {
            if (!major_names[index])
                break;
        }
        if (index == 0) {
            printk("register_blkdev: failed to get major for %s\n", name);
            return -EBUSY;
        }
        major = (unsigned)index;
    }

    auto *p = (struct blk_major_name *)kmalloc(sizeof(struct blk_major_name), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->major = (int)major;
    strlcpy(p->name, name, sizeof(p->name));
    p->next = nullptr;

    struct blk_major_name **n;
    for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
        if ((*n)->major == (int)major)
            break;
    }
    if (*n) {
        printk("register_blkdev: cannot get major %d for %s\n", major, name);
        kfree(p);
        return -EBUSY;
    }
    *n = p;
    return dynamic ? (int)major : 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
    struct blk_major_name *p = nullptr;
    {
        mutex_guard g(&block_class_lock);
        struct blk_major_name **n;
        for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next) {
            if ((*n)->major == (int)major)
                break;
        }
        // The name was kept cut to 15 characters: compare that much, or a
        // driver with a longer name could never give its major back.
        if (!*n || strncmp((*n)->name, name, sizeof((*n)->name) - 1)) {
            WARN_ON(1);
        } else {
            p = *n;
            *n = p->next;
        }
    }
    kfree(p);
}

} // extern "C"

// ---- Device numbers ------------------------------------------------------

extern "C" {

struct kobj_map *bdev_map;

// Extended numbers: major 259, minor an ID of this map (an hd_struct).
DEFINE_IDR(ext_devt_idr);
DEFINE_MUTEX(ext_devt_mutex);

void blk_register_region(dev_t devt, unsigned long range, struct module *module,
                         struct kobject *(*probe)(dev_t, int *, void *),
                         int (*lock)(dev_t, void *), void *data)
{
    // -ENOMEM leaves the range to the fallback probe; the disk still works
    // through its block devices already open.
    (void)kobj_map(bdev_map, devt, range, module, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range)
{
    kobj_unmap(bdev_map, devt, range);
}

static struct kobject *exact_match(dev_t devt, int *partno, void *data)
{
    struct gendisk *p = (struct gendisk *)data;
    return &disk_to_dev(p)->kobj;
}

static int exact_lock(dev_t devt, void *data)
{
    struct gendisk *p = (struct gendisk *)data;
    if (!get_disk(p))
        return -1;
    return 0;
}

static struct kobject *base_probe(dev_t devt, int *partno, void *data)
{
    if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
        request_module("block-major-%d", MAJOR(devt));
    return nullptr;
}

int blk_alloc_devt(struct hd_struct *part, dev_t *devt)
{
    struct gendisk *disk = part_to_disk(part);
    if (part->partno < disk->minors) {
        *devt = MKDEV(disk->major, disk->first_minor + part->partno);
        return 0;
    }
    int idx;
    idr_preload(GFP_KERNEL);
    {
        mutex_guard g(&ext_devt_mutex);
        idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT);
    }
    idr_preload_end();
    if (idx < 0)
        return idx == -ENOSPC ? -EBUSY : idx;
    *devt = MKDEV(BLOCK_EXT_MAJOR, idx);
    return 0;
}

void blk_free_devt(dev_t devt)
{
    if (devt == 0)
        return;
    if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
        mutex_guard g(&ext_devt_mutex);
        idr_remove(&ext_devt_idr, (int)MINOR(devt));
    }
}

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
    if (!partno)
        snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
    else if (hd->disk_name[0] && isdigit(hd->disk_name[strlen(hd->disk_name) - 1]))
        snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
    else
        snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
    return buf;
}

const char *__bdevname(dev_t dev, char *buffer)
{
    snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buffer;
}

// ---- Partition table access ----------------------------------------------

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
    if (unlikely(partno < 0))
        return nullptr;
    rcu_guard r;
    struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
    if (partno >= ptbl->len)
        return nullptr;
    struct hd_struct *part = rcu_dereference(ptbl->part[partno]);
    if (part)
        get_device(part_to_dev(part));
    return part;
}

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags)
{
    rcu_guard r;
    struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
    piter->disk = disk;
    piter->part = nullptr;
    if (flags & DISK_PITER_REVERSE)
        piter->idx = ptbl->len - 1;
    else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
        piter->idx = 0;
    else
        piter->idx = 1;
    piter->flags = flags;
}

struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter)
{
    disk_part_iter_exit(piter);
    piter->part = nullptr;

    rcu_guard r;
    struct disk_part_tbl *ptbl = rcu_dereference(piter->disk->part_tbl);
    int inc, end;
    if (piter->flags & DISK_PITER_REVERSE) {
        inc = -1;
        end = piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0) ? -1 : 0;
    } else {
        inc = 1;
        end = ptbl->len;
    }
    // A table replaced meanwhile may be shorter or longer: stay inside this one.
    for (; piter->idx != end; piter->idx += inc) {
        if (piter->idx < 0 || piter->idx >= ptbl->len)
            break;
        struct hd_struct *part = rcu_dereference(ptbl->part[piter->idx]);
        if (!part)
            continue;
        if (!part_nr_sects_read(part) && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
            !(piter->flags & DISK_PITER_INCL_EMPTY_PART0 && piter->idx == 0))
            continue;
        get_device(part_to_dev(part));
        piter->part = part;
        piter->idx += inc;
        break;
    }
    return piter->part;
}

void disk_part_iter_exit(struct disk_part_iter *piter)
{
    if (piter->part)
        put_device(part_to_dev(piter->part));
    piter->part = nullptr;
}

static inline bool sector_in_part(struct hd_struct *part, sector_t sector)
{
    return part->start_sect <= sector && sector < part->start_sect + part_nr_sects_read(part);
}

struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector)
{
    struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
    struct hd_struct *part = rcu_dereference(ptbl->last_lookup);
    if (part && sector_in_part(part, sector))
        return part;
    for (int i = 1; i < ptbl->len; i++) {
        part = rcu_dereference(ptbl->part[i]);
        if (part && sector_in_part(part, sector)) {
            rcu_assign_pointer(ptbl->last_lookup, part);
            return part;
        }
    }
    return &disk->part0;
}

static void disk_free_ptbl_rcu_cb(struct callback_head *head)
{
    kfree(container_of(head, struct disk_part_tbl, callback_head));
}

// Publishes new_ptbl and frees the old one after a grace period. Callers
// hold the whole disk's bd_mutex (or own the disk before add_disk).
static void disk_replace_part_tbl(struct gendisk *disk, struct disk_part_tbl *new_ptbl)
{
    struct disk_part_tbl *old_ptbl = disk->part_tbl;
    rcu_assign_pointer(disk->part_tbl, new_ptbl);
    if (old_ptbl) {
        rcu_assign_pointer(old_ptbl->last_lookup, (struct hd_struct *)nullptr);
        call_rcu(&old_ptbl->callback_head, disk_free_ptbl_rcu_cb);
    }
}

int disk_expand_part_tbl(struct gendisk *disk, int partno)
{
    struct disk_part_tbl *old_ptbl = disk->part_tbl;
    int len = old_ptbl ? old_ptbl->len : 0;
    // A disk with minors 0 and no extended numbers has no limit while its
    // table is being set up (alloc_disk's first slot).
    if (disk_max_parts(disk) && partno >= disk_max_parts(disk))
        return -EINVAL;
    if (partno < 0 || partno >= DISK_MAX_PARTS + 1)
        return -EINVAL;
    int target = partno + 1;
    if (target <= len)
        return 0;
    size_t size = sizeof(struct disk_part_tbl) + (size_t)target * sizeof(struct hd_struct *);
    auto *new_ptbl = (struct disk_part_tbl *)kzalloc(size, GFP_KERNEL);
    if (!new_ptbl)
        return -ENOMEM;
    new_ptbl->len = target;
    for (int i = 0; i < len; i++)
        rcu_assign_pointer(new_ptbl->part[i], old_ptbl->part[i]);
    disk_replace_part_tbl(disk, new_ptbl);
    return 0;
}

} // extern "C"

// ---- Disks -----------------------------------------------------------------

extern "C" {

struct kobject *block_depr;
unsigned long disk_events_dfl_poll_msecs;

static void disk_alloc_events(struct gendisk *disk);
static void disk_add_events(struct gendisk *disk);
static void disk_del_events(struct gendisk *disk);
static void disk_release_events(struct gendisk *disk);
static void __disk_unblock_events(struct gendisk *disk, bool check_now);

// Registers the disk's device and links; partitions are read through a
// first open of the whole disk.
static void register_disk(struct gendisk *disk)
{
    struct device *ddev = disk_to_dev(disk);
    ddev->parent = disk->driverfs_dev;
    dev_set_name(ddev, "%s", disk->disk_name);
    // Events for the disk and its partitions go out after the scan.
    ddev->kobj.uevent_suppress = 1;

    if (device_add(ddev))
        return;
    if (sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj))) {
        device_del(ddev);
        return;
    }
    // Resuming the disk's devices must not wait for I/O to this disk.
    pm_runtime_set_memalloc_noio(ddev, true);
    disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);

    if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
        struct block_device *bdev = bdget_disk(disk, 0);
        if (bdev) {
            bdev->bd_invalidated = 1;
            if (blkdev_get(bdev, FMODE_READ, nullptr) == 0)
                blkdev_put(bdev, FMODE_READ);
        }
    }

    ddev->kobj.uevent_suppress = 0;
    kobject_uevent(&ddev->kobj, KOBJ_ADD);
    struct disk_part_iter piter;
    disk_part_iter_init(&piter, disk, 0);
    while (struct hd_struct *part = disk_part_iter_next(&piter))
        kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
    disk_part_iter_exit(&piter);
}

void add_disk(struct gendisk *disk)
{
    WARN_ON(disk->minors && !(disk->major || disk->first_minor));
    WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));

    disk->flags |= GENHD_FL_UP;
    dev_t devt;
    int retval = blk_alloc_devt(&disk->part0, &devt);
    if (retval) {
        WARN_ON(1);
        return;
    }
    disk_to_dev(disk)->devt = devt;
    disk->major = (int)MAJOR(devt);
    disk->first_minor = (int)MINOR(devt);

    disk_alloc_events(disk);

    struct backing_dev_info *bdi = &disk->queue->backing_dev_info;
    WARN_ON(bdi_register_dev(bdi, disk_devt(disk)));

    blk_register_region(disk_devt(disk), (unsigned long)disk->minors, nullptr, exact_match,
                        exact_lock, disk);
    register_disk(disk);
    blk_register_queue(disk);

    // Held until disk_release: the disk's queue outlives the driver's use.
    if (!WARN_ON(!blk_get_queue(disk->queue)))
        disk->flags |= GENHD_FL_QUEUE_HELD;

    retval = bdi->dev ? sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->dev->kobj, "bdi") : 0;
    WARN_ON(retval);

    disk_add_events(disk);
}

void del_gendisk(struct gendisk *disk)
{
    disk_del_events(disk);

    struct disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
    while (struct hd_struct *part = disk_part_iter_next(&piter)) {
        invalidate_partition(disk, part->partno);
        delete_partition(disk, part->partno);
    }
    disk_part_iter_exit(&piter);

    invalidate_partition(disk, 0);
    bdev_unhash_inode(disk_devt(disk));
    disk->flags &= ~GENHD_FL_UP;
    set_capacity(disk, 0);

    sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
    bdi_unregister(&disk->queue->backing_dev_info);
    blk_unregister_queue(disk);
    blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);

    part_stat_set_all(&disk->part0, 0);
    disk->part0.stamp = 0;

    kobject_put(disk->part0.holder_dir);
    disk->part0.holder_dir = nullptr;
    kobject_put(disk->slave_dir);
    disk->slave_dir = nullptr;
    disk->driverfs_dev = nullptr;
    sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
    pm_runtime_set_memalloc_noio(disk_to_dev(disk), false);
    device_del(disk_to_dev(disk));
    blk_free_devt(disk_to_dev(disk)->devt);
}

struct gendisk *get_gendisk(dev_t devt, int *partno)
{
    struct gendisk *disk = nullptr;
    if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
        struct kobject *kobj = kobj_lookup(bdev_map, devt, partno);
        if (kobj)
            disk = dev_to_disk(kobj_to_dev(kobj));
    } else {
        mutex_guard g(&ext_devt_mutex);
        auto *part = (struct hd_struct *)idr_find(&ext_devt_idr, (int)MINOR(devt));
        if (part && get_disk(part_to_disk(part))) {
            *partno = part->partno;
            disk = part_to_disk(part);
        }
    }
    return disk;
}

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
    struct block_device *bdev = nullptr;
    struct hd_struct *part = disk_get_part(disk, partno);
    if (part)
        bdev = bdget(part_devt(part));
    if (part)
        put_device(part_to_dev(part));
    return bdev;
}

void printk_all_partitions(void)
{
    struct class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while (struct device *dev = class_dev_iter_next(&iter)) {
        struct gendisk *disk = dev_to_disk(dev);
        if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
            continue;
        struct disk_part_iter piter;
        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
        while (struct hd_struct *part = disk_part_iter_next(&piter)) {
            bool is_part0 = part == &disk->part0;
            char name_buf[BDEVNAME_SIZE], devt_buf[BDEVNAME_SIZE];
            dev_t devt = part_devt(part);
            if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
                char t[BDEVNAME_SIZE];
                snprintf(t, sizeof(t), "%02x%02x", MAJOR(devt), MINOR(devt));
                snprintf(devt_buf, sizeof(devt_buf), "%-9s", t);
            } else {
                snprintf(devt_buf, sizeof(devt_buf), "%03x:%05x", MAJOR(devt), MINOR(devt));
            }
            printk("%s%s %10llu %s %s", is_part0 ? "" : "  ", devt_buf,
                   (unsigned long long)part_nr_sects_read(part) >> 1,
                   disk_name(disk, part->partno, name_buf), part->info ? part->info->uuid : "");
            if (is_part0) {
                if (disk->driverfs_dev && disk->driverfs_dev->driver)
                    printk(KERN_CONT " driver: %s\n", disk->driverfs_dev->driver->name);
                else
                    printk(KERN_CONT " (driver?)\n");
            } else {
                printk(KERN_CONT "\n");
            }
        }
        disk_part_iter_exit(&piter);
    }
    class_dev_iter_exit(&iter);
}

dev_t blk_lookup_devt(const char *name, int partno)
{
    dev_t devt = MKDEV(0, 0);
    // The number comes from the boot line; a wrapped one would name the
    // minor of a neighbouring disk.
    if (partno < 0)
        return devt;
    struct class_dev_iter iter;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while (struct device *dev = class_dev_iter_next(&iter)) {
        struct gendisk *disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            // The disk's own numbers reach every classic minor, even one
            // without a partition yet.
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + partno);
            break;
        }
        struct hd_struct *part = disk_get_part(disk, partno);
        if (part) {
            devt = part_devt(part);
            put_device(part_to_dev(part));
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

// ---- Disk attributes -------------------------------------------------------

static ssize_t disk_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}

static ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}

static ssize_t disk_removable_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE ? 1 : 0);
}

static ssize_t disk_ro_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}

static ssize_t disk_capability_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%x\n", dev_to_disk(dev)->flags & ~GENHD_FL_QUEUE_HELD);
}

static ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *attr,
                                          char *buf)
{
    const struct queue_limits *lim = &dev_to_disk(dev)->queue->limits;
    return sprintf(buf, "%d\n", lim->misaligned ? -1 : (int)lim->alignment_offset);
}

static ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *attr,
                                           char *buf)
{
    const struct queue_limits *lim = &dev_to_disk(dev)->queue->limits;
    return sprintf(buf, "%d\n", lim->discard_misaligned ? -1 : (int)lim->discard_alignment);
}

static DEVICE_ATTR(range, 0444, disk_range_show, nullptr);
static DEVICE_ATTR(ext_range, 0444, disk_ext_range_show, nullptr);
static DEVICE_ATTR(removable, 0444, disk_removable_show, nullptr);
static DEVICE_ATTR(ro, 0444, disk_ro_show, nullptr);
static DEVICE_ATTR(size, 0444, part_size_show, nullptr);
static DEVICE_ATTR(alignment_offset, 0444, disk_alignment_offset_show, nullptr);
static DEVICE_ATTR(discard_alignment, 0444, disk_discard_alignment_show, nullptr);
static DEVICE_ATTR(capability, 0444, disk_capability_show, nullptr);
static DEVICE_ATTR(stat, 0444, part_stat_show, nullptr);
static DEVICE_ATTR(inflight, 0444, part_inflight_show, nullptr);

static struct attribute *disk_attrs[] = {
    &dev_attr_range.attr,
    &dev_attr_ext_range.attr,
    &dev_attr_removable.attr,
    &dev_attr_ro.attr,
    &dev_attr_size.attr,
    &dev_attr_alignment_offset.attr,
    &dev_attr_discard_alignment.attr,
    &dev_attr_capability.attr,
    &dev_attr_stat.attr,
    &dev_attr_inflight.attr,
    nullptr,
};

static struct attribute_group disk_attr_group = {
    .attrs = disk_attrs,
};

static const struct attribute_group *disk_attr_groups[] = {
    &disk_attr_group,
    nullptr,
};

static void disk_release(struct device *dev)
{
    struct gendisk *disk = dev_to_disk(dev);
    disk_release_events(disk);
    kfree(disk->random);
    disk_replace_part_tbl(disk, nullptr);
    free_part_stats(&disk->part0);
    free_part_info(&disk->part0);
    if (disk->queue && (disk->flags & GENHD_FL_QUEUE_HELD))
        blk_put_queue(disk->queue);
    kfree(disk);
}

static char *block_devnode(struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid)
{
    struct gendisk *disk = dev_to_disk(dev);
    if (disk->devnode)
        return disk->devnode(disk, mode);
    return nullptr;
}

struct class_ block_class = {
    .name = "block",
};

struct device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .devnode = block_devnode,
    .release = disk_release,
};

struct gendisk *alloc_disk_node(int minors, int node_id)
{
    auto *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
    if (!disk)
        return nullptr;
    if (!init_part_stats(&disk->part0)) {
        kfree(disk);
        return nullptr;
    }
    disk->node_id = node_id;
    if (disk_expand_part_tbl(disk, 0)) {
        free_part_stats(&disk->part0);
        kfree(disk);
        return nullptr;
    }
    disk->part_tbl->part[0] = &disk->part0;
    // The sequence count is zero from kzalloc: part0 is visible to nobody yet.
    atomic_set(&disk->part0.ref, 1);
    disk->minors = minors;
    rand_initialize_disk(disk);
    disk_to_dev(disk)->class_ = &block_class;
    disk_to_dev(disk)->type = &disk_type;
    device_initialize(disk_to_dev(disk));
    return disk;
}

struct gendisk *alloc_disk(int minors)
{
    return alloc_disk_node(minors, -1);
}

struct gendisk *get_disk(struct gendisk *disk)
{
    if (!disk->fops)
        return nullptr;
    struct module *owner = disk->fops->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    struct kobject *kobj = kobject_get(&disk_to_dev(disk)->kobj);
    if (!kobj) {
        module_put(owner);
        return nullptr;
    }
    return disk;
}

void put_disk(struct gendisk *disk)
{
    if (disk)
        kobject_put(&disk_to_dev(disk)->kobj);
}

static void set_disk_ro_uevent(struct gendisk *gd, int ro)
{
    char event[] = "DISK_RO=1";
    char *envp[] = { event, nullptr };
    if (!ro)
        event[8] = '0';
    kobject_uevent_env(&disk_to_dev(gd)->kobj, KOBJ_CHANGE, envp);
}

void set_device_ro(struct block_device *bdev, int flag)
{
    bdev->bd_part->policy = flag;
}

void set_disk_ro(struct gendisk *disk, int flag)
{
    if (flag != disk->part0.policy) {
        set_disk_ro_uevent(disk, flag);
        disk->part0.policy = flag;
    }
    struct disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (struct hd_struct *part = disk_part_iter_next(&piter))
        part->policy = flag;
    disk_part_iter_exit(&piter);
}

int bdev_read_only(struct block_device *bdev)
{
    if (!bdev || !bdev->bd_part)
        return 0;
    return bdev->bd_part->policy;
}

int invalidate_partition(struct gendisk *disk, int partno)
{
    int res = 0;
    struct block_device *bdev = bdget_disk(disk, partno);
    if (bdev) {
        fsync_bdev(bdev);
        res = __invalidate_device(bdev, true);
        bdput(bdev);
    }
    return res;
}

char *bdevname(struct block_device *bdev, char *buf)
{
    return disk_name(bdev->bd_disk, bdev->bd_part->partno, buf);
}

} // extern "C"

// ---- /proc/partitions and /proc/diskstats -----------------------------------

extern "C" {

// Both files walk the disks in registration order; the iterator lives in
// the seq_file's private area between start and stop.
static void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
    auto *iter = (struct class_dev_iter *)kmalloc(sizeof(struct class_dev_iter), GFP_KERNEL);
    if (!iter)
        return ERR_PTR(-ENOMEM);
    seqf->private_ = iter;
    class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
    struct device *dev;
    loff_t skip = *pos;
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

static void *disk_seqf_next(struct seq_file *seqf, void *v, loff_t *pos)
{
    (*pos)++;
    struct device *dev = class_dev_iter_next((struct class_dev_iter *)seqf->private_);
    return dev ? dev_to_disk(dev) : nullptr;
}

static void disk_seqf_stop(struct seq_file *seqf, void *v)
{
    auto *iter = (struct class_dev_iter *)seqf->private_;
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        seqf->private_ = nullptr;
    }
}

static void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
    void *p = disk_seqf_start(seqf, pos);
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(seqf, "major minor  #blocks  name\n\n");
    return p;
}

static int show_partition(struct seq_file *seqf, void *v)
{
    struct gendisk *sgp = (struct gendisk *)v;
    char buf[BDEVNAME_SIZE];

    if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)))
        return 0;
    if (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO)
        return 0;

    struct disk_part_iter piter;
    disk_part_iter_init(&piter, sgp, DISK_PITER_INCL_PART0);
    while (struct hd_struct *part = disk_part_iter_next(&piter))
        seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
                   (unsigned long long)part_nr_sects_read(part) >> 1,
                   disk_name(sgp, part->partno, buf));
    disk_part_iter_exit(&piter);
    return 0;
}

static const struct seq_operations partitions_op = {
    .start = show_partition_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = show_partition,
};

static int partitions_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &partitions_op);
}

static const struct file_operations proc_partitions_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = partitions_open,
    .release = seq_release,
};

static int diskstats_show(struct seq_file *seqf, void *v)
{
    struct gendisk *gp = (struct gendisk *)v;
    char buf[BDEVNAME_SIZE];

    struct disk_part_iter piter;
    disk_part_iter_init(&piter, gp, DISK_PITER_INCL_EMPTY_PART0);
    while (struct hd_struct *hd = disk_part_iter_next(&piter)) {
        int cpu = part_stat_lock();
        part_round_stats(cpu, hd);
        part_stat_unlock();
        seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n",
                   MAJOR(part_devt(hd)), MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf),
                   part_stat_read(hd, ios[READ]), part_stat_read(hd, merges[READ]),
                   part_stat_read(hd, sectors[READ]),
                   jiffies_to_msecs(part_stat_read(hd, ticks[READ])),
                   part_stat_read(hd, ios[WRITE]), part_stat_read(hd, merges[WRITE]),
                   part_stat_read(hd, sectors[WRITE]),
                   jiffies_to_msecs(part_stat_read(hd, ticks[WRITE])), part_in_flight(hd),
                   jiffies_to_msecs(part_stat_read(hd, io_ticks)),
                   jiffies_to_msecs(part_stat_read(hd, time_in_queue)));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

static const struct seq_operations diskstats_op = {
    .start = disk_seqf_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = diskstats_show,
};

static int diskstats_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &diskstats_op);
}

static const struct file_operations proc_diskstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = diskstats_open,
    .release = seq_release,
};

static int __init proc_genhd_init(void)
{
    proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
    proc_create("partitions", 0, nullptr, &proc_partitions_operations);
    return 0;
}

// ---- Disk events -------------------------------------------------------------

static const char *const disk_events_strs[] = {
    "media_change",
    "eject_request",
};

static const char *const disk_uevents[] = {
    "DISK_MEDIA_CHANGE=1",
    "DISK_EJECT_REQUEST=1",
};

// Guards disk_events, the disks whose events are live.
DEFINE_MUTEX(disk_events_mutex);
LIST_HEAD(disk_events);

static unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
    struct disk_events *ev = disk->ev;
    long intv_msecs = 0;
    if (ev->poll_msecs >= 0)
        intv_msecs = ev->poll_msecs;
    else if (disk->events & ~disk->async_events)
        intv_msecs = (long)READ_ONCE(disk_events_dfl_poll_msecs);
    // Longer intervals than the jiffies conversion takes are capped there.
    return msecs_to_jiffies((unsigned int)intv_msecs);
}

void disk_block_events(struct gendisk *disk)
{
    struct disk_events *ev = disk->ev;
    if (!ev)
        return;
    mutex_guard m(&ev->block_mutex);
    bool cancel;
    {
        spin_guard g(&ev->lock);
        cancel = !ev->block++;
    }
    if (cancel)
        cancel_delayed_work_sync(&ev->dwork);
}

static void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
    struct disk_events *ev = disk->ev;
    spin_guard g(&ev->lock);
    if (WARN_ON_ONCE(ev->block <= 0))
        return;
    if (--ev->block)
        return;
    unsigned long intv = disk_events_poll_jiffies(disk);
    set_timer_slack(&ev->dwork.timer, (int)(intv / 4));
    if (check_now)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    else if (intv)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

void disk_unblock_events(struct gendisk *disk)
{
    if (disk->ev)
        __disk_unblock_events(disk, false);
}

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
    struct disk_events *ev = disk->ev;
    if (!ev)
        return;
    spin_guard g(&ev->lock);
    ev->clearing |= mask;
    if (!ev->block)
        mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

static void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
    struct gendisk *disk = ev->disk;
    unsigned int clearing = *clearing_ptr;
    unsigned int events = disk->fops->check_events(disk, clearing);
    {
        spin_guard g(&ev->lock);
        events &= ~ev->pending;
        ev->pending |= events;
        *clearing_ptr &= ~clearing;
        unsigned long intv = disk_events_poll_jiffies(disk);
        if (!ev->block && intv)
            queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }

    char *envp[ARRAY_SIZE(disk_uevents) + 1] = {};
    int nr_events = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(disk_uevents); i++) {
        if (events & disk->events & (1U << i))
            envp[nr_events++] = (char *)disk_uevents[i];
    }
    if (nr_events)
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

static void disk_events_workfn(struct work_struct *work)
{
    struct disk_events *ev = container_of(to_delayed_work(work), struct disk_events, dwork);
    disk_check_events(ev, &ev->clearing);
}

unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask)
{
    const struct block_device_operations *bdops = disk->fops;
    struct disk_events *ev = disk->ev;
    if (!ev) {
        if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed &&
            bdops->media_changed(disk))
            return DISK_EVENT_MEDIA_CHANGE;
        return 0;
    }

    disk_block_events(disk);
    unsigned int clearing = mask;
    {
        spin_guard g(&ev->lock);
        clearing |= ev->clearing;
        ev->clearing = 0;
    }
    disk_check_events(ev, &clearing);
    bool flush_raced;
    {
        spin_guard g(&ev->lock);
        flush_raced = ev->clearing != 0;
    }
    __disk_unblock_events(disk, flush_raced);

    unsigned int pending;
    {
        spin_guard g(&ev->lock);
        pending = ev->pending & mask;
        ev->pending &= ~mask;
    }
    WARN_ON_ONCE(clearing & mask);
    return pending;
}

static ssize_t __disk_events_show(unsigned int events, char *buf)
{
    const char *delim = "";
    ssize_t pos = 0;
    for (unsigned i = 0; i < ARRAY_SIZE(disk_events_strs); i++) {
        if (events & (1U << i)) {
            pos += sprintf(buf + pos, "%s%s", delim, disk_events_strs[i]);
            delim = " ";
        }
    }
    if (pos)
        pos += sprintf(buf + pos, "\n");
    return pos;
}

static ssize_t disk_events_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return __disk_events_show(dev_to_disk(dev)->events, buf);
}

static ssize_t disk_events_async_show(struct device *dev, struct device_attribute *attr,
                                      char *buf)
{
    return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}

static ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *attr,
                                           char *buf)
{
    return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}

static ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *attr,
                                            const char *buf, size_t count)
{
    struct gendisk *disk = dev_to_disk(dev);
    long intv;
    if (!count || sscanf(buf, "%ld", &intv) != 1)
        return -EINVAL;
    if (intv < 0 && intv != -1)
        return -EINVAL;
    disk_block_events(disk);
    disk->ev->poll_msecs = intv;
    __disk_unblock_events(disk, true);
    return (ssize_t)count;
}

static const DEVICE_ATTR(events, 0444, disk_events_show, nullptr);
static const DEVICE_ATTR(events_async, 0444, disk_events_async_show, nullptr);
static const DEVICE_ATTR(events_poll_msecs, 0644, disk_events_poll_msecs_show,
                         disk_events_poll_msecs_store);

static const struct attribute *disk_events_attrs[] = {
    &dev_attr_events.attr,
    &dev_attr_events_async.attr,
    &dev_attr_events_poll_msecs.attr,
    nullptr,
};

static int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
    int ret = kstrtoul(val, 0, (unsigned long *)kp->arg);
    if (ret < 0)
        return ret;
    mutex_guard g(&disk_events_mutex);
    struct disk_events *ev;
    list_for_each_entry(ev, &disk_events, node)
        disk_flush_events(ev->disk, 0);
    return 0;
}

static int disk_events_get_dfl_poll_msecs(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, 4096, "%lu", *(unsigned long *)kp->arg);
}

static const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
    .set = disk_events_set_dfl_poll_msecs,
    .get = disk_events_get_dfl_poll_msecs,
};

__module_param_call("block.", events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops,
                    &disk_events_dfl_poll_msecs, 0644, -1);

static void disk_alloc_events(struct gendisk *disk)
{
    if (!disk->fops->check_events)
        return;
    auto *ev = (struct disk_events *)kzalloc(sizeof(struct disk_events), GFP_KERNEL);
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    disk->ev = ev;
}

static void disk_add_events(struct gendisk *disk)
{
    if (!disk->ev)
        return;
    if (sysfs_create_files(&disk_to_dev(disk)->kobj, disk_events_attrs) < 0)
        pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
    {
        mutex_guard g(&disk_events_mutex);
        list_add_tail(&disk->ev->node, &disk_events);
    }
    __disk_unblock_events(disk, true);
}

static void disk_del_events(struct gendisk *disk)
{
    if (!disk->ev)
        return;
    disk_block_events(disk);
    {
        mutex_guard g(&disk_events_mutex);
        list_del_init(&disk->ev->node);
    }
    sysfs_remove_files(&disk_to_dev(disk)->kobj, disk_events_attrs);
}

static void disk_release_events(struct gendisk *disk)
{
    WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
    kfree(disk->ev);
}

// ---- Start-up ------------------------------------------------------------------

static int __init genhd_device_init(void)
{
    block_class.dev_kobj = sysfs_dev_block_kobj;
    int error = class_register(&block_class);
    if (unlikely(error))
        return error;
    bdev_map = kobj_map_init(base_probe, &block_class_lock);
    blk_dev_init();
    register_blkdev(BLOCK_EXT_MAJOR, "blkext");
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}

} // extern "C"

subsys_initcall(genhd_device_init);
module_init(proc_genhd_init);
